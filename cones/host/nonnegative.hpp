// Host algorithms of the nonnegative orthant.
#pragma once

#include <cstddef>
#include <vector>

namespace brivo::nolt::cones::cpp {

// Vectors (and batches, counted in dim*batch elements) up to this length are
// processed on one thread.
inline constexpr std::size_t kNonnegativeSerialElements = 8192;
// Rows of the diagonal ratio array filled on one thread.
inline constexpr std::size_t kDiagonalRatioSerialRows = 2048;

// out_i = x_i when x_i > 0, else +0.0 (NaN and -0.0 give +0.0); x may equal out.
void nonnegative_project(const double* x, double* out, std::size_t n);

// sqrt of the sum of x_i^2 over the entries with x_i < 0 (NaN entries count 0),
// right over the whole range (parallel_norm).
double nonnegative_violation(const double* x, std::size_t n);

// false when some x_i < -atol. Serial scan with early exit up to the threshold;
// above it the threads share one flag that stops further comparisons.
bool nonnegative_contains(const double* x, std::size_t n, double atol);

// Throws "<name> requires strictly positive interior inputs" at the first
// i = 0..n-1 where z_i, then s_i, is <= 0.0 (NaN passes).
void require_positive_ratio_inputs(const double* z, const double* s, std::size_t n,
                                   const char* name);

// diag(z_i / s_i) as n*n row-major values, after the interior test.
std::vector<double> diag_ratio_matrix(const double* z, const double* s, std::size_t n,
                                      const char* name);

// Writes z_i / s_i at element i*(n+1) of a zeroed n x n buffer (parallel above
// kDiagonalRatioSerialRows rows). The inputs must have passed the interior test.
void diag_ratio_fill(const double* z, const double* s, std::size_t n, double* out);

// batch diagonal blocks diag(z/s) into out (dim*dim*batch doubles). Tests every
// position, s_i then z_i, before anything is written.
void nonnegative_nt_scaling_batch(const double* s, const double* z, double* out,
                                  std::size_t dim, std::size_t batch);

}  // namespace brivo::nolt::cones::cpp
