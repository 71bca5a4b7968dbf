// Batched scaling matrices of the nonnegative cone on the GPU: diag(z / s) per
// item, one thread per output entry. No interior test: the quotient is taken
// as it is, so a zero or negative s entry gives an infinite or NaN diagonal.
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

__global__ void nonnegative_nt_scaling_kernel(const double* s, const double* z, double* out,
                                              std::size_t dim, std::size_t batch) {
  const std::size_t e = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::size_t block = dim * dim;
  if (e >= block * batch) return;
  const std::size_t k = e / block;
  const std::size_t within = e % block;
  const std::size_t row = within / dim;
  if (row != within % dim) {
    out[e] = 0.0;
    return;
  }
  out[e] = z[k * dim + row] / s[k * dim + row];
}

}  // namespace

void brivo_nonnegative_nt_scaling_batch_cuda(const double* s, const double* z, double* out,
                                             std::size_t dim, std::size_t batch, int device,
                                             cudaStream_t stream) {
  select_device(device);
  const std::size_t entries = dim * dim * batch;
  if (entries == 0) return;
  BRIVO_LAUNCH(nonnegative_nt_scaling_kernel, grid_for(entries), kBlockThreads, 0, stream, s, z,
               out, dim, batch);
  check_launch("nonnegative_nt_scaling_kernel");
}
