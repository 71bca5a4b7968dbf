/*
 * Checks the inputs of the sparse H fill and builds the blocks for cones whose entries are read
 * from a table. The zero and nonnegative cones only have their s and z tested here. The
 * exponential cone gets one 3x3 block per triple, and the second-order cone one dense block
 * through SocNtScaling. Both come back as new vectors, so a refused pair leaves nothing half-built
 * with the caller.
 */
#include "cones/host/sparse_hfill.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "cones/host/second_order.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

constexpr const char* kZeroInputs = "zero-cone sparse H fill requires zero primal and dual inputs";
constexpr const char* kNonnegativeInputs =
    "nonnegative sparse H fill requires strictly positive inputs";
constexpr const char* kExpInputs = "exponential sparse H fill requires strictly interior inputs";

// Written so that a NaN anywhere fails. Unlike the dense scaling test, the
// exponent is not clamped and the b = 0 face with a < 0 is accepted.
bool exp_triple_passes(const double* t) {
  const double a = t[0];
  const double b = t[1];
  const double c = t[2];
  // An exponent above about 709 makes exp infinite, so the triple fails whatever c is. A negative
  // or NaN b falls to the next line and fails there.
  if (b > 0.0) return c > std::exp(a / b) * b;
  return b == 0.0 && a < 0.0 && c >= 0.0;
}

}  // namespace

void require_csr_indptr_length(std::size_t indptr_length, std::size_t row_offset,
                               std::size_t rows) {
  std::size_t needed = 0;
  // The builtins report a wrapped sum, which could otherwise pass as a small one. The extra 1 is
  // for the end of the last row: row_offset 4 and rows 3 need 8 entries.
  if (__builtin_add_overflow(row_offset, rows, &needed) ||
      __builtin_add_overflow(needed, std::size_t{1}, &needed) || indptr_length < needed) {
    throw_runtime_error(kCsrIndptrTooShort);
  }
}

void require_zero_hfill_inputs(const double* s, const double* z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(s[i] == 0.0)) throw_runtime_error(kZeroInputs);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(z[i] == 0.0)) throw_runtime_error(kZeroInputs);
  }
}

void require_nonnegative_hfill_inputs(const double* s, const double* z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] <= 0.0) throw_runtime_error(kNonnegativeInputs);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (z[i] <= 0.0) throw_runtime_error(kNonnegativeInputs);
  }
}

std::vector<double> exp_hmatrix_blocks(const double* s, const double* z, std::size_t blocks) {
  if (blocks > std::numeric_limits<std::size_t>::max() / 9) {
    throw std::length_error("exponential sparse H block table exceeds the vector's maximum size");
  }
  std::vector<double> table(9 * blocks, 0.0);
  for (std::size_t k = 0; k < blocks; ++k) {
    const double* x = s + 3 * k;
    const double* y = z + 3 * k;
    if (!exp_triple_passes(x) || !exp_triple_passes(y)) throw_runtime_error(kExpInputs);
    const double d[3] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]};
    // q is not tested: a q that underflows to 0 gives a non-finite block.
    const double q = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const double t = d[0] * x[0] + d[1] * x[1] + d[2] * x[2];
    double* block = table.data() + 9 * k;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        const double identity = i == j ? 1.0 : 0.0;
        // With q = x.x and t = d.x, the block takes x to x + (t/q) x + d - (t/q) x = x + d = y, so
        // H s = z for the triple.
        block[3 * i + j] = identity + (x[i] * d[j]) / q + (d[i] * x[j]) / q -
                           (t * x[i] * x[j]) / (q * q);
      }
    }
  }
  return table;
}

std::vector<double> soc_hmatrix_dense(const double* s, const double* z, std::size_t n) {
  if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n) {
    throw std::length_error("SOC sparse H block size exceeds the vector's maximum size");
  }
  SocNtScaling scaling(n);
  // Runs before the n x n allocation, so a refused pair never pays for the block.
  scaling.prepare(s, z, kSocHfillInteriorMessage);
  std::vector<double> block(n * n, 0.0);
  scaling.write(block.data(), false);
  return block;
}

}  // namespace brivo::nolt::cones::cpp
