// Host algorithms of the zero cone {0}.
#pragma once

#include <cstddef>

namespace brivo::nolt::cones::cpp {

// Vectors up to this length are processed on one thread.
inline constexpr std::size_t kZeroSerialElements = 8192;

// out[0..n) = 0.0 (memset, or one contiguous share per thread above the threshold).
void zero_fill(double* out, std::size_t n);

// Sum of x_i^2 in parallel above the threshold (atomic partials). The plain
// sum: it overflows or underflows with the squares.
double sum_of_squares(const double* x, std::size_t n);

// The Euclidean norm of x, its distance from {0}: sqrt of sum_of_squares
// wherever that sum lies in the band, else formed from the scaled entries.
double zero_violation(const double* x, std::size_t n);

// true unless some |x_i| > atol; serial with early exit. NaN entries never fail.
bool zero_contains(const double* x, std::size_t n, double atol);

// Throws "zero-cone NT scaling requires zero primal and dual vectors" when the
// norm of s, then of z (n entries each), is strictly above 1e-10.
void require_zero_scaling_inputs(const double* s, const double* z, std::size_t n);

// batch consecutive dim x dim identities into out.
void zero_nt_scaling_batch(double* out, std::size_t dim, std::size_t batch);

}  // namespace brivo::nolt::cones::cpp
