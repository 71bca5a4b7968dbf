// Batched scaling matrices of the zero cone on the GPU: identity blocks, one
// thread per output entry. The vectors s and z carry no information here.
#include "cuda/cone_cuda.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "cuda/launch.cuh"

namespace {

constexpr unsigned kBlockThreads = 256;

[[noreturn]] __attribute__((noinline)) void throw_cuda_error(cudaError_t status,
                                                             const char* call) {
  throw std::runtime_error(std::string(call) + " failed: " + cudaGetErrorString(status));
}

// A failed runtime call also leaves its code in the thread's last-error slot;
// it is taken out here so that the next launch check does not report it again
// under a kernel's name.
void check_call(cudaError_t status, const char* call) {
  if (status == cudaSuccess) return;
  (void)cudaGetLastError();
  throw_cuda_error(status, call);
}

void select_device(int device) { check_call(cudaSetDevice(device), "cudaSetDevice"); }

void check_launch(const char* kernel) {
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) throw_cuda_error(status, kernel);
}

// Blocks for one thread per item. A count beyond the grid limit is passed on
// saturated, so the launch is refused instead of silently covering less.
unsigned grid_for(std::size_t items) {
  const std::size_t blocks = (items + kBlockThreads - 1) / kBlockThreads;
  return blocks > UINT_MAX ? UINT_MAX : static_cast<unsigned>(blocks);
}

__global__ void zero_nt_scaling_kernel(double* out, std::size_t dim, std::size_t batch) {
  const std::size_t e = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::size_t block = dim * dim;
  if (e >= block * batch) return;
  const std::size_t within = e % block;
  out[e] = within / dim == within % dim ? 1.0 : 0.0;
}

}  // namespace

void brivo_zero_nt_scaling_batch_cuda(double* out, std::size_t dim, std::size_t batch,
                                      int device, cudaStream_t stream) {
  select_device(device);
  const std::size_t entries = dim * dim * batch;
  if (entries == 0) return;
  BRIVO_LAUNCH(zero_nt_scaling_kernel, grid_for(entries), kBlockThreads, 0, stream, out, dim,
               batch);
  check_launch("zero_nt_scaling_kernel");
}
