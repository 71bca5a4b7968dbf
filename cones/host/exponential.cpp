/*
 * Works on the exponential cone one (a, b, c) triple at a time, in host memory. The projection,
 * violation, membership and interior tests all compare c with exp_boundary when b is clearly
 * positive, and the first three handle the face b = 0 separately. Scaling first demands strictly
 * interior s and z blocks, then writes a 3 x 3 secant block for each pair on the diagonal. Lengths
 * and overlap must have been checked by the caller.
 */
#include "cones/host/exponential.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "cones/host/checks.hpp"
#include "cones/host/parallel.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

constexpr double kProjectTolerance = 1e-8;
constexpr const char* kScalingName = "exponential scaling";

// t when t > c, else c: a NaN t gives c, a NaN c gives c.
inline double max_of(double t, double c) { return t > c ? t : c; }

void project_block(const double* in, double* out) {
  const double a = in[0];
  const double b = in[1];
  const double c = in[2];
  double third;
  // With b > 0, a and b are kept and only c may rise: (0, 1, 0.5) has boundary 1 and becomes (0,
  // 1, 1). A c within the tolerance below the boundary stays as it is. When b and a are both at
  // most the tolerance, c is compared with zero instead.
  if (b > 0.0) {
    if (b > kProjectTolerance) {
      const double t = exp_boundary(a, b);
      third = c + kProjectTolerance >= t ? c : max_of(t, c);
    } else if (a > kProjectTolerance) {
      third = max_of(exp_boundary(a, b), c);
    } else {
      third = c >= -kProjectTolerance ? c : max_of(exp_boundary(a, b), c);
    }
    out[0] = a;
    out[1] = b;
    out[2] = third;
    return;
  }
  // Reached for b <= 0 or NaN b. The block moves to the face b = 0 by clamping a and c, so (2, -1,
  // -3) becomes (0, 0, 0).
  out[0] = a > 0.0 ? 0.0 : a;
  out[1] = 0.0;
  out[2] = 0.0 > c ? 0.0 : c;
}

// The distance of a block from the cone, whose square the violation sums,
// with its parts scaled by 2^-e (e = 0: as they are).
double block_distance(const double* block, int e) {
  const double a = block[0];
  double b = block[1];
  double c = block[2];
  if (b > 0.0) {
    double t = exp_boundary(a, b);
    // Both parts are scaled before the subtraction: t = 1e308 and c = -1e308 differ by more than a
    // double holds, while e = 1 halves them and the difference fits.
    if (e != 0) {
      t = std::ldexp(t, -e);
      c = std::ldexp(c, -e);
    }
    const double excess = t - c;
    return excess > 0.0 ? excess : 0.0;
  }
  double positive_a = a < 0.0 ? 0.0 : a;
  double negative_c = c > 0.0 ? 0.0 : c;
  if (e != 0) {
    b = std::ldexp(b, -e);
    positive_a = std::ldexp(positive_a, -e);
    negative_c = std::ldexp(negative_c, -e);
  }
  // The distance to the face b = 0: (3, -4, 0) gives sqrt(16 + 9) = 5.
  double q = b * b;
  q += positive_a * positive_a;
  q += negative_c * negative_c;
  return std::sqrt(q);
}

// The largest finite magnitude among the parts of block_distance; 0 for a
// block at distance 0.
double block_distance_scale(const double* block) {
  const double a = block[0];
  const double b = block[1];
  const double c = block[2];
  if (b > 0.0) {
    const double t = exp_boundary(a, b);
    // Written as a negation so that a NaN difference also gives 0, in line with block_distance.
    if (!(t - c > 0.0)) return 0.0;
    const double parts[2] = {t, c};
    return brivo_cuda_formulas::largest_finite_magnitude(parts, 2);
  }
  const double parts[3] = {b, a < 0.0 ? 0.0 : a, c > 0.0 ? 0.0 : c};
  return brivo_cuda_formulas::largest_finite_magnitude(parts, 3);
}

// A b up to atol is judged against the face b = 0 rather than the curved boundary. A NaN entry
// makes a comparison false, so the block counts as outside.
bool block_within(const double* block, double atol) {
  const double a = block[0];
  const double b = block[1];
  const double c = block[2];
  if (b > atol) return c + atol >= exp_boundary(a, b);
  return atol >= a && atol >= std::fabs(b) && c >= -atol;
}

// q = sum x_i^2 and g = sum (y_i - x_i) x_i, both in index order.
double squared_norm(const double* x, std::size_t n) {
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i) q += x[i] * x[i];
  return q;
}

double dot(const double* d, const double* x, std::size_t n) {
  double g = 0.0;
  for (std::size_t i = 0; i < n; ++i) g += d[i] * x[i];
  return g;
}

// Row i, column j of the secant block at m[i * ld + j], for a matrix m that
// holds zeros there. One formula for the list, array and batched paths.
void write_secant_block(const double* x, const double* d, std::size_t n, double q, double g,
                        double* m, std::size_t ld) {
  const double qq = q * q;
  // For x = (1, 0, 0) and y = (2, 0, 0), d = (1, 0, 0) and q = g = 1, so the first entry is 1 + (1
  // + 1 - 1) = 2, and M x = y holds.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double identity = i == j ? 1.0 : 0.0;
      m[i * ld + j] = identity + (d[j] * x[i] / q + d[i] * x[j] / q - x[j] * (x[i] * g) / qq);
    }
  }
}

[[noreturn]] void throw_not_interior() {
  throw_runtime_error(std::string(kScalingName) + " requires strictly interior cone vectors");
}

void require_interior_pair(const double* s_block, const double* z_block) {
  if (!exp_block_is_interior(s_block) || !exp_block_is_interior(z_block)) throw_not_interior();
}

}  // namespace

void exp_project(const double* x, double* out, std::size_t blocks) {
  parallel_for(blocks, blocks > kExpSerialBlocks,
               [=](std::size_t k) { project_block(x + 3 * k, out + 3 * k); });
}

double exp_violation(const double* x, std::size_t blocks) {
  // Squaring plain distances can overflow though the root is representable, as with 1e200. The
  // other two callbacks therefore supply a block's magnitude and its distance scaled by 2^-e.
  return parallel_norm(
             blocks, blocks > kExpSerialBlocks,
             [x](std::size_t k) { return block_distance(x + 3 * k, 0); },
             [x](std::size_t k) { return block_distance_scale(x + 3 * k); },
             [x](std::size_t k, int e) { return block_distance(x + 3 * k, e); })
      .value();
}

bool exp_contains(const double* x, std::size_t blocks, double atol) {
  for (std::size_t k = 0; k < blocks; ++k) {
    if (!block_within(x + 3 * k, atol)) return false;
  }
  return true;
}

bool exp_block_is_interior(const double* block) {
  const double a = block[0];
  const double b = block[1];
  const double c = block[2];
  // A NaN b slips past this test, but makes the boundary NaN, and the comparison below then fails.
  if (0.0 >= b) return false;
  return c > exp_boundary(a, b);
}

std::vector<double> secant_scaling_matrix(const double* x, const double* y, std::size_t n,
                                          const char* name) {
  const double q = squared_norm(x, n);
  // The second test is negated to catch NaN along with infinity. Entries near 1e200 are refused
  // because their squares overflow, and n = 0 is refused because q is 0.
  if (0.0 >= q || !(std::numeric_limits<double>::max() >= std::fabs(q))) {
    throw_runtime_error(std::string(name) + " source vector must have nonzero finite norm");
  }
  if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n) {
    throw std::length_error(std::string(name) + " matrix size exceeds the vector's maximum size");
  }
  std::vector<double> matrix(n * n, 0.0);
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = y[i] - x[i];
  write_secant_block(x, d.data(), n, q, dot(d.data(), x, n), matrix.data(), n);
  return matrix;
}

std::vector<double> exp_nt_scaling_matrix(const double* s, const double* z,
                                          std::size_t blocks) {
  const std::size_t rows = 3 * blocks;
  if (rows != 0 && rows > std::numeric_limits<std::size_t>::max() / rows) {
    throw std::length_error(std::string(kScalingName) +
                            " matrix size exceeds the vector's maximum size");
  }
  std::vector<double> matrix(rows * rows, 0.0);
  for (std::size_t k = 0; k < blocks; ++k) {
    const double* s_block = s + 3 * k;
    const double* z_block = z + 3 * k;
    // Runs before the secant block, so a bad pair gets the interior message rather than the norm
    // one.
    require_interior_pair(s_block, z_block);
    const std::vector<double> block = secant_scaling_matrix(s_block, z_block, 3, kScalingName);
    // Start of diagonal block k: with 2 blocks, rows is 6 and block 1 starts at 18 + 3 = 21, which
    // is row 3, column 3.
    double* corner = matrix.data() + 3 * k * rows + 3 * k;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) corner[i * rows + j] = block[3 * i + j];
    }
  }
  return matrix;
}

void exp_nt_scaling_batch(const double* s, const double* z, double* out, std::size_t blocks,
                          std::size_t batch) {
  const std::size_t rows = 3 * blocks;
  const std::size_t items = blocks * batch;
  if (items == 0) return;
  // Only the diagonal blocks are written below, so the zeros elsewhere come from here.
  std::memset(out, 0, rows * rows * batch * sizeof(double));
  ParallelFailure failure;
  parallel_for(items, items > kExpBatchSerialItems, [&](std::size_t item) {
    // Once an item has failed the call fails; later items are skipped.
    if (failure.failed()) return;
    failure.run([&] {
      // Splits the flat index into matrix k and block m. With 2 blocks, item 5 is k = 2, m = 1: it
      // reads from entry 2 * 6 + 3 = 15 and writes from 2 * 36 + 18 + 3 = 93. Items write separate
      // blocks, so they need no locking.
      const std::size_t k = item / blocks;
      const std::size_t m = item % blocks;
      const double* x = s + k * rows + 3 * m;
      const double* y = z + k * rows + 3 * m;
      require_interior_pair(x, y);
      const double d[3] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]};
      write_secant_block(x, d, 3, squared_norm(x, 3), dot(d, x, 3),
                         out + k * rows * rows + 3 * m * rows + 3 * m, rows);
    });
  });
  // The stored failure leaves only after the loop, when no item is still writing to out.
  failure.rethrow_if_failed();
}

}  // namespace brivo::nolt::cones::cpp
