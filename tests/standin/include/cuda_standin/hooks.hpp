// Test hooks of the CUDA stand-in: what the back end did (launches,
// allocations, every runtime and library call in order) and faults to inject.
// Counts of injected faults ("the k-th call") start at 1 and count calls made
// after the injection. reset() returns everything to its start state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <cuda_runtime.h>
#include <cuda_standin/export.hpp>

namespace cuda_standin {

struct LaunchRecord {
  std::string kernel;
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  cudaStream_t stream;
  int device;          // current device of the launching thread
  cudaError_t status;  // cudaSuccess, or why the launch was refused
};

struct AllocationRecord {
  std::string kind;  // "cudaMalloc" or "cudaMallocAsync"
  std::size_t bytes;
  cudaStream_t stream;  // 0 for cudaMalloc
  int device;
  cudaError_t status;  // a failed allocation is logged too
};

// One entry per runtime call, kernel launch and cuBLAS/cuSOLVER call.
struct CallRecord {
  std::string name;  // the runtime function, the kernel or the library function
  std::string kind;  // "runtime", "launch", "cublas" or "cusolver"
  int device;
  cudaStream_t stream;  // the stream passed (for library calls: the handle's stream)
  int status;           // cudaError_t, cublasStatus_t or cusolverStatus_t
  int handle_device;    // library calls: the device the handle was created on, else -1
};

// Clears the logs, the injected faults and the barrier faults, releases
// blocks still live, sets the device count back to 2, device 0 current on
// the calling thread and its last error to success.
CUDA_STANDIN_API void reset();

// Devices 0 .. count-1 exist; 0 makes cudaGetDeviceCount report no device.
CUDA_STANDIN_API void set_device_count(int count);
CUDA_STANDIN_API int device_count();
// Makes every runtime call fail with `error` (a missing or too old driver:
// cudaErrorInsufficientDriver); cudaSuccess undoes it.
CUDA_STANDIN_API void set_driver_error(cudaError_t error);

CUDA_STANDIN_API std::vector<LaunchRecord> launches();
CUDA_STANDIN_API std::vector<AllocationRecord> allocations();
CUDA_STANDIN_API std::vector<CallRecord> calls();
// Blocks allocated and not yet freed, of one kind or (nullptr) of all kinds.
CUDA_STANDIN_API std::size_t live_allocations(const char* kind = nullptr);

// Misuse a real GPU would punish but the synchronous stand-in survives, one
// message each; execution goes on and tests assert the list is empty:
// - a barrier some threads of a block skipped or reached at another place;
// - a kernel argument or copy pointer into a block already freed (freed
//   blocks stay quarantined, filled with 0xff, until reset);
// - a kernel argument into a block allocated while another device was current;
// - a kernel argument or copy pointer into a block of cudaMallocAsync on
//   another stream than the one used (the legacy default stream aside, which
//   is ordered with every stream);
// - a write outside a block (each block sits between 256-byte red zones,
//   checked after every kernel that gets a pointer into it, at its release
//   and here) or into a freed block (checked at its release and here).
// Memory the stand-in did not allocate (a caller's arrays) is never judged.
CUDA_STANDIN_API std::vector<std::string> kernel_faults();

// The k-th allocation of `kind` ("cudaMalloc" or "cudaMallocAsync") fails
// with `error`, by default the runtime's out-of-memory error.
CUDA_STANDIN_API void fail_allocation(const char* kind, int k = 1,
                                      cudaError_t error = cudaErrorMemoryAllocation);
// The k-th call of the runtime function `name` returns `error` (frees and
// copies that fail have still done their work, so accounting stays exact).
CUDA_STANDIN_API void fail_call(const char* name, int k, cudaError_t error);
// The next launch (of `kernel` only, when given) is refused with `error`.
CUDA_STANDIN_API void fail_next_launch(cudaError_t error = cudaErrorLaunchOutOfResources,
                                       const char* kernel = nullptr);
// The k-th call of the cuBLAS or cuSOLVER function `name` returns `status`
// without doing its work. Library calls are named and logged without the _v2
// suffix of the real entry points ("cublasCreate", "cublasSetStream", ...).
CUDA_STANDIN_API void fail_cublas(const char* name, int k, int status);
CUDA_STANDIN_API void fail_cusolver(const char* name, int k, int status);
// The k-th matrix that cusolverDnDsyevd decomposes from now on reports `info`
// in its status word (its results are still written).
CUDA_STANDIN_API void fail_syevd_info(int k, int info);

// Handles created so far (they are never destroyed by the back end).
CUDA_STANDIN_API int cublas_handles_created();
CUDA_STANDIN_API int cusolver_handles_created();

}  // namespace cuda_standin
