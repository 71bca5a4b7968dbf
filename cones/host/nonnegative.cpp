/*
 * Computes the projection, distance and membership test for vectors with entries >= 0, and builds
 * diagonal matrices of the ratios z_i / s_i. Element loops go through parallel_for or
 * parallel_norm, which stay on the calling thread up to a size threshold. The ratio builders
 * either test for positive inputs themselves or, in diag_ratio_fill, rely on the caller having
 * done so. That test can throw, so it runs in serial loops outside the parallel regions.
 */
#include "cones/host/nonnegative.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "cones/host/checks.hpp"
#include "cones/host/parallel.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

constexpr const char* kScalingName = "nonnegative NT scaling";

// The interior test of the scaling paths: NaN compares false and passes.
inline bool not_positive(double value) { return value <= 0.0; }

[[noreturn]] void throw_not_interior(const char* name) {
  throw_runtime_error(std::string(name) + " requires strictly positive interior inputs");
}

}  // namespace

void nonnegative_project(const double* x, double* out, std::size_t n) {
  parallel_for(n, n > kNonnegativeSerialElements, [=](std::size_t i) {
    const double value = x[i];
    out[i] = value > 0.0 ? value : 0.0;
  });
}

double nonnegative_violation(const double* x, std::size_t n) {
  return parallel_norm(n, n > kNonnegativeSerialElements, [x](std::size_t i) {
           const double value = x[i];
           return value < 0.0 ? value : 0.0;
         }).value();
}

bool nonnegative_contains(const double* x, std::size_t n, double atol) {
  // The comparison is strict, so an entry equal to -atol is still contained.
  const double bound = -atol;
  if (n <= kNonnegativeSerialElements) {
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] < bound) return false;
    }
    return true;
  }
  // Threads only ever set the flag; the end of the region publishes it.
  std::atomic<bool> found{false};
#pragma omp parallel for schedule(static)
  // An OpenMP loop cannot return early, so after a hit the remaining iterations still run but skip
  // the comparison.
  for (std::size_t i = 0; i < n; ++i) {
    if (!found.load(std::memory_order_relaxed) && x[i] < bound) {
      found.store(true, std::memory_order_relaxed);
    }
  }
  return !found.load(std::memory_order_relaxed);
}

void require_positive_ratio_inputs(const double* z, const double* s, std::size_t n,
                                   const char* name) {
  for (std::size_t i = 0; i < n; ++i) {
    if (not_positive(z[i]) || not_positive(s[i])) throw_not_interior(name);
  }
}

std::vector<double> diag_ratio_matrix(const double* z, const double* s, std::size_t n,
                                      const char* name) {
  // Dividing avoids a wrapped n * n: for n = 2^32 the quotient is 2^32 - 1, so this throws. The
  // zero test guards the division.
  if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n) {
    throw std::length_error(std::string(name) + " matrix size exceeds the vector's maximum size");
  }
  std::vector<double> matrix(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (not_positive(z[i]) || not_positive(s[i])) throw_not_interior(name);
    // The stride n + 1 walks the diagonal: for n = 3 it hits elements 0, 4 and 8.
    matrix[i * (n + 1)] = z[i] / s[i];
  }
  return matrix;
}

void diag_ratio_fill(const double* z, const double* s, std::size_t n, double* out) {
  parallel_for(n, n > kDiagonalRatioSerialRows,
               [=](std::size_t i) { out[i * (n + 1)] = z[i] / s[i]; });
}

void nonnegative_nt_scaling_batch(const double* s, const double* z, double* out,
                                  std::size_t dim, std::size_t batch) {
  const std::size_t positions = dim * batch;
  for (std::size_t i = 0; i < positions; ++i) {
    if (not_positive(s[i]) || not_positive(z[i])) throw_not_interior(kScalingName);
  }
  const std::size_t block = dim * dim;
  if (block * batch == 0) return;
  std::memset(out, 0, block * batch * sizeof(double));
  // Threading depends on total elements, not batch: 100 items of dim 100 give 10000 > 8192 and run
  // threaded. Each item writes only its own block, so threads share no output element.
  parallel_for(batch, positions > kNonnegativeSerialElements, [=](std::size_t b) {
    const double* sb = s + b * dim;
    const double* zb = z + b * dim;
    double* matrix = out + b * block;
    for (std::size_t i = 0; i < dim; ++i) matrix[i * (dim + 1)] = zb[i] / sb[i];
  });
}

}  // namespace brivo::nolt::cones::cpp
