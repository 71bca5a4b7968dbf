// Batched scaling matrices of the nonnegative cone on the GPU: diag(z / s) per
// item, one thread per output entry. No interior test: the quotient is taken
// as it is, so a zero or negative s entry gives an infinite or NaN diagonal.
#include "cuda/cone_cuda.h"

#include "cuda/launch.cuh"
#include "cuda/runtime_checks.cuh"

namespace {

constexpr unsigned kBlockThreads = 256;

void select_device(int device) { check_call(cudaSetDevice(device), "cudaSetDevice"); }

unsigned grid_for(std::size_t items) { return grid_blocks_for(items, kBlockThreads); }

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
