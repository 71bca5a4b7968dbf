// The one place where the two builds of cuda/*.cu differ. nvcc compiles the
// kernels for the device and launches them with <<<...>>>; the host compiler
// (test builds only) compiles the same files against the CPU stand-in, whose
// executor runs every block with its threads concurrent. Every launch in
// cuda/ goes through BRIVO_LAUNCH and every use of dynamic shared memory
// through brivo_dynamic_shared<T>().
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

#if defined(__CUDACC__)

#define BRIVO_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
  kernel<<<(grid), (block), (shared_bytes), (stream)>>>(__VA_ARGS__)

template <class T>
__device__ __forceinline__ T* brivo_dynamic_shared() {
  extern __shared__ __align__(16) unsigned char brivo_dynamic_shared_bytes[];
  return reinterpret_cast<T*>(brivo_dynamic_shared_bytes);
}

#else

// The stand-in's executor: validates the configuration as the runtime does
// (setting the calling thread's last error on failure), logs the launch, and
// runs the kernel once per thread with the built-in indices set. The
// arguments are converted to the kernel's parameter types at the call site,
// as a real launch does, and every thread gets its own copy.
#include <cuda_standin/launch.hpp>

#define BRIVO_LAUNCH(kernel, grid, block, shared_bytes, stream, ...)                           \
  ::cuda_standin::launch_kernel(#kernel, kernel, dim3(grid), dim3(block), (shared_bytes), \
                                (stream), __VA_ARGS__)

template <class T>
inline T* brivo_dynamic_shared() {
  return static_cast<T*>(::cuda_standin::dynamic_shared_memory());
}

#endif
