// What the cone members need to hand CUDA arrays to the GPU back end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cuda/cone_cuda.h"

namespace brivo::nolt::cones::cpp {

// The stream argument arrives from Python as an unsigned integer handle.
inline cudaStream_t as_cuda_stream(std::size_t handle) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(handle));
}

}  // namespace brivo::nolt::cones::cpp
