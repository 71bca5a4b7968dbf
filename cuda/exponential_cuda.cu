// Batched scaling matrices of the exponential cone on the GPU: per item a
// block-diagonal matrix of 3 x 3 secant blocks I + (d x^T + x d^T)/q - t x x^T/q^2
// (x the s triple, d = z triple - x, q = |x|^2, t = d.x), one thread per output
// entry. Nothing is tested: a zero s triple gives a NaN block and nothing else.
#include "cuda/cone_cuda.h"

#include "cuda/launch.cuh"
#include "cuda/runtime_checks.cuh"

namespace {

constexpr unsigned kBlockThreads = 256;

void select_device(int device) { check_call(cudaSetDevice(device), "cudaSetDevice"); }

unsigned grid_for(std::size_t items) { return grid_blocks_for(items, kBlockThreads); }

// Each thread reads its own triple pair again: no value is shared, so every
// store stays independent.
__global__ void exp_nt_scaling_kernel(const double* s, const double* z, double* out,
                                      std::size_t count, std::size_t batch) {
  const std::size_t e = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::size_t n = 3 * count;
  const std::size_t block = n * n;
  if (e >= block * batch) return;
  const std::size_t k = e / block;
  const std::size_t within = e % block;
  const std::size_t row = within / n;
  const std::size_t column = within % n;
  const std::size_t cone = row / 3;
  if (cone != column / 3) {
    out[e] = 0.0;
    return;
  }
  const std::size_t base = k * n + 3 * cone;
  const double x[3] = {s[base], s[base + 1], s[base + 2]};
  const double d[3] = {z[base] - x[0], z[base + 1] - x[1], z[base + 2] - x[2]};
  const double q = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  const double t = d[0] * x[0] + d[1] * x[1] + d[2] * x[2];
  const std::size_t i = row - 3 * cone;
  const std::size_t l = column - 3 * cone;
  const double identity = i == l ? 1.0 : 0.0;
  out[e] = ((identity + d[i] * x[l] / q) + x[i] * d[l] / q) - (t * x[i]) * x[l] / (q * q);
}

}  // namespace

void brivo_exp_nt_scaling_batch_cuda(const double* s, const double* z, double* out,
                                     std::size_t count, std::size_t batch, int device,
                                     cudaStream_t stream) {
  select_device(device);
  const std::size_t n = 3 * count;
  const std::size_t entries = n * n * batch;
  if (entries == 0) return;
  BRIVO_LAUNCH(exp_nt_scaling_kernel, grid_for(entries), kBlockThreads, 0, stream, s, z, out,
               count, batch);
  check_launch("exp_nt_scaling_kernel");
}
