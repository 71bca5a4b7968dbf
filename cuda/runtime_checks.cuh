// Failure and launch-size helpers shared by the device source files. Everything
// here has internal linkage, so each file that includes it keeps its own
// private copy of the thrower, as the files share no code at link time.
#pragma once

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <cuda_runtime.h>

namespace {

// "<call> failed: <runtime text>". A failed runtime call also sits in the
// calling thread's last-error slot; it is cleared here so that the next launch
// check (of this or a later operation) does not report it again under a
// kernel's name.
[[noreturn]] __attribute__((noinline, cold)) void throw_cuda_error(cudaError_t status,
                                                                   const char* call) {
  (void)cudaGetLastError();
  throw std::runtime_error(std::string(call) + " failed: " + cudaGetErrorString(status));
}

inline void check_call(cudaError_t status, const char* call) {
  if (status != cudaSuccess) throw_cuda_error(status, call);
}

// Right after a launch: a refused configuration names the kernel.
inline void check_launch(const char* kernel) { check_call(cudaGetLastError(), kernel); }

// Grid extents are passed on saturated, so work beyond the grid limit is
// refused by the launch instead of being silently truncated.
inline unsigned grid_extent(std::size_t blocks) {
  return blocks > UINT_MAX ? UINT_MAX : static_cast<unsigned>(blocks);
}

// Blocks of block_threads threads for one thread per item.
inline unsigned grid_blocks_for(std::size_t items, unsigned block_threads) {
  return grid_extent(items / block_threads + (items % block_threads != 0 ? 1 : 0));
}

}  // namespace
