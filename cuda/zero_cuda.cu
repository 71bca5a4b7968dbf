// Batched scaling matrices of the zero cone on the GPU: identity blocks, one
// thread per output entry. The vectors s and z carry no information here.
#include "cuda/cone_cuda.h"

#include "cuda/launch.cuh"
#include "cuda/runtime_checks.cuh"

namespace {

constexpr unsigned kBlockThreads = 256;

void select_device(int device) { check_call(cudaSetDevice(device), "cudaSetDevice"); }

unsigned grid_for(std::size_t items) { return grid_blocks_for(items, kBlockThreads); }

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
