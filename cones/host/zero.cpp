/*
 * Fills vectors with zeros, measures and tests how far a vector is from zero, and writes identity
 * matrices as the scaling. Above kZeroSerialElements the fills and sums may use several threads.
 * zero_nt_scaling_batch never sees s or z, so their test is the separate call
 * require_zero_scaling_inputs.
 */
#include "cones/host/zero.hpp"

#include <omp.h>

#include <cmath>
#include <cstring>

#include "cones/host/checks.hpp"
#include "cones/host/parallel.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
constexpr double kZeroScalingTolerance = 1e-10;
}  // namespace

void zero_fill(double* out, std::size_t n) {
  if (n == 0) return;
  if (n <= kZeroSerialElements) {
    std::memset(out, 0, n * sizeof(double));
    return;
  }
#pragma omp parallel
  {
    // Asked inside the region, since outside it the team size is 1.
    const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
    const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
    // Static-schedule share: n / T each, the first n mod T threads one more.
    const std::size_t base = n / threads;
    const std::size_t extra = n % threads;
    // For n = 10 and 4 threads the shares start at 0, 3, 6, 8 with lengths 3, 3, 2, 2.
    const std::size_t begin = thread * base + (thread < extra ? thread : extra);
    const std::size_t count = base + (thread < extra ? 1 : 0);
    std::memset(out + begin, 0, count * sizeof(double));
  }
}

double sum_of_squares(const double* x, std::size_t n) {
  return parallel_sum(n, n > kZeroSerialElements, [x](std::size_t i) { return x[i] * x[i]; });
}

double zero_violation(const double* x, std::size_t n) {
  return parallel_norm(n, n > kZeroSerialElements, [x](std::size_t i) { return x[i]; }).value();
}

// Tests entry by entry, not by the norm: four entries equal to atol pass, though zero_violation
// gives 2 atol.
bool zero_contains(const double* x, std::size_t n, double atol) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(x[i]) > atol) return false;
  }
  return true;
}

void require_zero_scaling_inputs(const double* s, const double* z, std::size_t n) {
  // Only a norm strictly above the bound fails; a NaN norm passes.
  if (std::sqrt(sum_of_squares(s, n)) > kZeroScalingTolerance ||
      std::sqrt(sum_of_squares(z, n)) > kZeroScalingTolerance) {
    throw_runtime_error("zero-cone NT scaling requires zero primal and dual vectors");
  }
}

void zero_nt_scaling_batch(double* out, std::size_t dim, std::size_t batch) {
  const std::size_t block = dim * dim;
  // Covers dim 0 as well as batch 0.
  if (block * batch == 0) return;
  std::memset(out, 0, block * batch * sizeof(double));
  parallel_for(batch, dim * batch > kZeroSerialElements, [=](std::size_t b) {
    double* matrix = out + b * block;
    // A step of dim + 1 walks the diagonal: 0, 4, 8 for dim 3.
    for (std::size_t i = 0; i < dim; ++i) matrix[i * (dim + 1)] = 1.0;
  });
}

}  // namespace brivo::nolt::cones::cpp
