// Failure, launch-size and scratch helpers shared by the device source files. Everything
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

// One stream-ordered allocation on the caller's stream. release() is the
// normal way out and reports a failing cudaFreeAsync; the destructor runs only
// on failure paths, where the error already in flight is the one reported, so
// it frees quietly.
class StreamScratch {
 public:
  StreamScratch(std::size_t bytes, cudaStream_t stream) : stream_(stream) {
    check_call(cudaMallocAsync(&ptr_, bytes, stream), "cudaMallocAsync");
  }
  StreamScratch(const StreamScratch&) = delete;
  StreamScratch& operator=(const StreamScratch&) = delete;
  ~StreamScratch() {
    if (ptr_ != nullptr && cudaFreeAsync(ptr_, stream_) != cudaSuccess) {
      (void)cudaGetLastError();  // see throw_cuda_error
    }
  }
  template <class T = double>
  T* data() const {
    return static_cast<T*>(ptr_);
  }
  void release() {
    void* ptr = ptr_;
    ptr_ = nullptr;
    check_call(cudaFreeAsync(ptr, stream_), "cudaFreeAsync");
  }

 private:
  void* ptr_ = nullptr;
  cudaStream_t stream_;
};

}  // namespace
