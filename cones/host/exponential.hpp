// Host algorithms of the exponential cone, a product of `blocks` triples
// (a, b, c): b > 0 and c >= b exp(a / b), or b = 0, a <= 0 and c >= 0.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "cuda/cone_formulas.cuh"

namespace brivo::nolt::cones::cpp {

// Blocks up to this count are projected and summed on one thread.
inline constexpr std::size_t kExpSerialBlocks = 4096;
// (batch item, block) work items of the batched scaling kept on one thread.
inline constexpr std::size_t kExpBatchSerialItems = 4096;

// exp(a / b) would overflow above 709 and underflow to 0 below -745; the
// comparisons are written so that a NaN ratio stays NaN.
inline double exp_clamp_ratio(double ratio) {
  if (-745.0 > ratio) return -745.0;
  if (709.0 < ratio) return 709.0;
  return ratio;
}

// t(a, b) = b exp(clamp(a / b)), the smallest c that puts (a, b, c) in the
// cone when b > 0.
inline double exp_boundary(double a, double b) {
  return brivo_cuda_formulas::times_exp(b, exp_clamp_ratio(a / b));
}

// Block-wise projection; each block is read whole before it is written, so x
// may equal out.
void exp_project(const double* x, double* out, std::size_t blocks);

// sqrt of the sum over blocks of the squared distance from the cone, right
// wherever it is representable.
double exp_violation(const double* x, std::size_t blocks);

// Serial, stopping at the first block outside the tolerance `atol`.
bool exp_contains(const double* x, std::size_t blocks, double atol);

// True when (a, b, c) = block[0..2] is strictly interior: b > 0 and c > t(a, b).
// NaN anywhere fails.
bool exp_block_is_interior(const double* block);

// M = I + (x d^T + d x^T) / q - (d.x) x x^T / q^2 with d = y - x and q = |x|^2,
// n x n row-major: symmetric, and M x = y. Throws "<name> source vector must
// have nonzero finite norm" unless q is positive and finite.
std::vector<double> secant_scaling_matrix(const double* x, const double* y, std::size_t n,
                                          const char* name);

// The block-diagonal scaling matrix of one pair (rows*rows values, rows =
// 3*blocks): interior test of each s block, then z block, then its secant block.
std::vector<double> exp_nt_scaling_matrix(const double* s, const double* z,
                                          std::size_t blocks);

// batch consecutive block-diagonal scaling matrices into out (rows*rows*batch
// doubles). The secant blocks are computed without the norm test. A block that
// is not interior raises "exponential scaling requires strictly interior cone
// vectors" after the parallel loop; out is then zero apart from blocks written
// by items that passed.
void exp_nt_scaling_batch(const double* s, const double* z, double* out, std::size_t blocks,
                          std::size_t batch);

}  // namespace brivo::nolt::cones::cpp
