#include "cones/host/second_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "cones/host/checks.hpp"
#include "cones/host/parallel.hpp"
#include "cuda/cone_formulas.cuh"

namespace brivo::nolt::cones::cpp {

namespace {

namespace f = brivo_cuda_formulas;

// r(x) as root * 2^exponent (parallel_norm): the plain root, exponent 0, in
// the ordinary range.
f::ScaledRoot tail_norm(const double* x, std::size_t n, bool multi_threaded) {
  return parallel_norm(n - 1, multi_threaded, [x](std::size_t i) { return x[i + 1]; });
}

// x_0 in the scale of a tail norm.
double head_in_scale(double head, const f::ScaledRoot& norm) {
  return norm.exponent == 0 ? head : std::ldexp(head, -norm.exponent);
}

bool ranges_partially_overlap(const double* x, const double* out, std::size_t n) {
  const auto a = reinterpret_cast<std::uintptr_t>(x);
  const auto b = reinterpret_cast<std::uintptr_t>(out);
  const std::uintptr_t bytes = n * sizeof(double);
  return a != b && a < b + bytes && b < a + bytes;
}

// soc_project for out == x or disjoint ranges. The head and the tail norm are
// compared, and the factor of the tail formed, in the scale of the norm; only
// the new head is scaled back.
void project(const double* x, double* out, std::size_t n) {
  const f::ScaledRoot norm = tail_norm(x, n, n > kSocSerialElements);
  const double t = head_in_scale(x[0], norm);
  const double r = norm.root;
  if (t >= r) {
    if (out != x) std::memcpy(out, x, n * sizeof(double));
    return;
  }
  if (-t >= r) {
    std::fill(out, out + n, 0.0);
    return;
  }
  const double a = (t + r) * 0.5;
  const double k = r > 0.0 ? a / r : 0.0;
  out[0] = norm.exponent == 0 ? a : std::ldexp(a, norm.exponent);
  parallel_for(n - 1, n > kSocSerialElements,
               [x, out, k](std::size_t i) { out[i + 1] = x[i + 1] * k; });
}

// The sum over all n entries of (y_i - p_i)^2, p the projection of y = x
// scaled by 2^-e (Scaled; otherwise y = x), given y_0 = t and r(y) = r. Each
// projected entry is formed exactly as project() would write it but never
// stored: the same differences summed in the same order, without a temporary
// of n doubles to allocate, fault in and read back. `inside` tells the caller
// that p = y, where the differences are exactly 0 (NaN from an infinite or
// NaN entry), so the sum needs no rescaling.
template <bool Scaled>
double distance_sum(const double* x, std::size_t n, double t, double r, int e,
                    bool multi_threaded, bool* inside) {
  const auto entry = [x, e](std::size_t i) { return Scaled ? std::ldexp(x[i], -e) : x[i]; };
  *inside = t >= r;
  if (*inside) {
    return parallel_sum(n, multi_threaded, [entry](std::size_t i) {
      const double v = entry(i);
      const double d = v - v;
      return d * d;
    });
  }
  if (-t >= r) {
    return parallel_sum(n, multi_threaded, [entry](std::size_t i) {
      const double d = entry(i) - 0.0;
      return d * d;
    });
  }
  const double a = (t + r) * 0.5;
  const double k = r > 0.0 ? a / r : 0.0;
  return parallel_sum(n, multi_threaded, [entry, a, k](std::size_t i) {
    const double v = entry(i);
    const double projected = i == 0 ? a : v * k;
    const double d = v - projected;
    return d * d;
  });
}

std::size_t matrix_elements(std::size_t n) {
  if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n) {
    throw std::length_error("SOC NT scaling matrix size exceeds the vector's maximum size");
  }
  return n * n;
}

// Columns computed side by side by the serial path.
constexpr std::size_t kColumnGroup = 4;

// c, a, u, b, then three column buffers for each column of a group.
constexpr std::size_t kFactorVectors = 4 + 3 * kColumnGroup;

std::size_t factor_storage_elements(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() / kFactorVectors) {
    throw std::length_error("SOC NT scaling work size exceeds the vector's maximum size");
  }
  return kFactorVectors * n;
}

// soc_quad_rep_apply on K vectors at once (vector k at y + k n, result at
// out + k n; n >= 2). Each result is formed by exactly the operations of the single
// form, in the same order; only the K dot products, each a serial chain of
// additions, are interleaved so that their latencies overlap.
template <std::size_t K>
void quad_rep_apply_group(const SocQuadRep& form, const double* __restrict y,
                          double* __restrict out, std::size_t n) noexcept {
  const double* __restrict w = form.w;
  double dot[K];
  for (std::size_t k = 0; k < K; ++k) dot[k] = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double wi = w[i];
    for (std::size_t k = 0; k < K; ++k) dot[k] += wi * y[k * n + i];
  }
  for (std::size_t k = 0; k < K; ++k) {
    const double* yk = y + k * n;
    double* ok = out + k * n;
    const double y0 = yk[0];
    ok[0] = form.top * y0 + form.two * dot[k];
    for (std::size_t i = 1; i < n; ++i) {
      ok[i] = 2.0 * w[i] * dot[k] + form.det * yk[i] + form.two * w[i] * y0;
    }
  }
}

// All n columns of the prepared H into out. From kSocParallelColumns on, the
// columns are shared among the default team, each thread with scratch of its
// own; every thread's scratch exists before any column is written, so a failed
// allocation leaves out untouched and is rethrown here.
void write_columns(SocScalingFactors& factors, double* out) {
  const std::size_t n = factors.order();
  if (n < kSocParallelColumns) {
    factors.write_columns_serial(out);
    return;
  }
  ParallelFailure failure;
  const SocScalingFactors& shared = factors;
#pragma omp parallel
  {
    std::vector<double> y, v, h;
    failure.run([&] {
      y.assign(n, 0.0);
      v.assign(n, 0.0);
      h.assign(n, 0.0);
    });
#pragma omp barrier
    // The flag is settled at the barrier, so every thread takes the same branch.
    if (!failure.failed()) {
#pragma omp for schedule(static)
      for (std::size_t j = 0; j < n; ++j) {
        shared.column(j, y.data(), v.data(), h.data());
        for (std::size_t i = 0; i < n; ++i) out[i * n + j] = h[i];
      }
      // The loop's closing barrier: no thread releases its scratch while
      // another still computes.
    }
  }
  failure.rethrow_if_failed();
}

}  // namespace

double soc_tail_norm(const double* x, std::size_t n) { return tail_norm(x, n, false).value(); }

void soc_project(const double* x, double* out, std::size_t n) {
  if (ranges_partially_overlap(x, out, n)) {
    // Writing out would overwrite entries of x that are still to be read.
    const std::vector<double> copy(x, x + n);
    project(copy.data(), out, n);
    return;
  }
  project(x, out, n);
}

double soc_violation(const double* x, std::size_t n) {
  const bool multi_threaded = n > kSocSerialElements;
  const f::ScaledRoot norm = tail_norm(x, n, multi_threaded);
  bool inside = false;
  if (norm.exponent == 0) {
    const double sum = distance_sum<false>(x, n, x[0], norm.root, 0, multi_threaded, &inside);
    if (inside || f::sum_of_squares_in_band(sum)) return std::sqrt(sum);
  }
  // Outside the band: the whole vector scaled by 2^-e so that its largest
  // finite entry lies in [0.5, 1), the tail norm moved to that scale, and the
  // differences formed and summed there.
  const double largest = parallel_largest(
      n, multi_threaded, [x](std::size_t i) { return f::finite_magnitude(x[i]); });
  const int e = f::scale_exponent(largest, false);
  const double t = std::ldexp(x[0], -e);
  const double r = std::ldexp(norm.root, norm.exponent - e);
  return std::ldexp(std::sqrt(distance_sum<true>(x, n, t, r, e, multi_threaded, &inside)), e);
}

bool soc_contains(const double* x, std::size_t n, double atol) {
  return x[0] >= tail_norm(x, n, n > kSocSerialElements).value() - atol;
}

namespace {

// x^p from its spectral values l1 and l2 and its tail norm r.
void power_from_spectral(const double* x, std::size_t n, double r, double l1, double l2,
                         double p, const char* failure_message, double* out) {
  if (0.0 >= l1 || 0.0 >= l2) throw_runtime_error(failure_message);
  const double pl1 = std::pow(l1, p);
  const double pl2 = std::pow(l2, p);
  out[0] = (pl1 + pl2) * 0.5;
  if (r > 0.0) {
    const double k = ((pl1 - pl2) * 0.5) / r;
    for (std::size_t i = 1; i < n; ++i) out[i] = k * x[i];
  } else {
    std::fill(out + 1, out + n, 0.0);
  }
}

// soc_power_into with r = r(x) already known (prepare() needs r(s) three times).
void power_with_norm(const double* x, std::size_t n, double r, double p,
                     const char* failure_message, double* out) {
  power_from_spectral(x, n, r, x[0] + r, x[0] - r, p, failure_message, out);
}

}  // namespace

void soc_power_into(const double* x, std::size_t n, double p, const char* failure_message,
                    double* out) {
  power_with_norm(x, n, soc_tail_norm(x, n), p, failure_message, out);
}

std::vector<double> soc_power(const double* x, std::size_t n, double p) {
  std::vector<double> result(n, 0.0);
  soc_power_into(x, n, p, kSocNtInteriorMessage, result.data());
  return result;
}

SocQuadRep soc_quad_rep(const double* w, std::size_t n) {
  const double r = soc_tail_norm(w, n);
  return SocQuadRep{w, w[0] * w[0] + r * r, w[0] * w[0] - r * r, w[0] + w[0]};
}

namespace {

// P(w) y; N = n known at compile time (fully unrolled loops for the
// small orders that batches are made of) or 0 for any n. One expression for
// both, so every order gives the same bits. out never aliases y or w (the
// header's contract): restrict drops the compiler's overlap checks.
template <std::size_t N>
void quad_rep_apply(const SocQuadRep& form, const double* __restrict y,
                    double* __restrict out, std::size_t runtime_n) noexcept {
  const std::size_t n = N != 0 ? N : runtime_n;
  const double* __restrict w = form.w;
  double dot = 0.0;
  for (std::size_t i = 1; i < n; ++i) dot += w[i] * y[i];
  const double y0 = y[0];
  out[0] = form.top * y0 + form.two * dot;
  for (std::size_t i = 1; i < n; ++i) {
    out[i] = 2.0 * w[i] * dot + form.det * y[i] + form.two * w[i] * y0;
  }
}

}  // namespace

void soc_quad_rep_apply(const SocQuadRep& form, const double* y, double* out,
                        std::size_t n) noexcept {
  switch (n) {
    case 1:
      // The empty tail still adds two * 0.0: an infinite two makes the head NaN.
      return quad_rep_apply<1>(form, y, out, n);
    case 2:
      return quad_rep_apply<2>(form, y, out, n);
    case 3:
      return quad_rep_apply<3>(form, y, out, n);
    case 4:
      return quad_rep_apply<4>(form, y, out, n);
    case 5:
      return quad_rep_apply<5>(form, y, out, n);
    default:
      return quad_rep_apply<0>(form, y, out, n);
  }
}

SocScalingFactors::SocScalingFactors(std::size_t n)
    : n_(n), storage_(factor_storage_elements(n), 0.0) {
  c_ = storage_.data();
  a_ = c_ + n;
  u_ = a_ + n;
  b_ = u_ + n;
}

void SocScalingFactors::prepare(const double* s, const double* z, const char* failure_message) {
  const std::size_t n = n_;
  // Strict and written so that NaN fails; for n = 1 the tail norm is 0.
  const double rs = soc_tail_norm(s, n);
  const double rz = soc_tail_norm(z, n);
  if (!(s[0] > rs)) throw_runtime_error(failure_message);
  if (!(z[0] > rz)) throw_runtime_error(failure_message);
  power_with_norm(s, n, rs, -0.5, failure_message, c_);
  power_with_norm(s, n, rs, 0.5, failure_message, a_);
  c_form_ = soc_quad_rep(c_, n);
  soc_quad_rep_apply(c_form_, z, u_, n);
  // u_0 - r(u) cancels for pairs near the boundary; det(u) = det(z) / det(s)
  // gives the second spectral value instead, so an interior pair stays interior.
  const double ru = soc_tail_norm(u_, n);
  const double u_l1 = u_[0] + ru;
  const double u_l2 = brivo_cuda_formulas::soc_scaled_second_spectral(s[0] + rs, s[0] - rs,
                                                                     z[0] + rz, z[0] - rz, u_l1);
  power_from_spectral(u_, n, ru, u_l1, u_l2, 0.5, failure_message, b_);
  a_form_ = soc_quad_rep(a_, n);
  b_form_ = soc_quad_rep(b_, n);
}

void SocScalingFactors::column(std::size_t j, double* y, double* v, double* h) const noexcept {
  const std::size_t n = n_;
  // e_j, written entry by entry: a memset call costs more at batch orders.
  for (std::size_t i = 0; i < n; ++i) h[i] = i == j ? 1.0 : 0.0;
  soc_quad_rep_apply(c_form_, h, y, n);
  soc_quad_rep_apply(b_form_, y, v, n);
  soc_quad_rep_apply(a_form_, v, h, n);
}

void SocScalingFactors::write_columns_serial(double* out) noexcept {
  const std::size_t n = n_;
  double* y = b_ + n;
  double* v = y + kColumnGroup * n;
  double* h = v + kColumnGroup * n;
  std::size_t j = 0;
  // Groups of columns side by side, each column by the same operations as
  // column(j); the remainder one by one.
  for (; j + kColumnGroup <= n; j += kColumnGroup) {
    std::fill(h, h + kColumnGroup * n, 0.0);
    for (std::size_t k = 0; k < kColumnGroup; ++k) h[k * n + j + k] = 1.0;
    quad_rep_apply_group<kColumnGroup>(c_form_, h, y, n);
    quad_rep_apply_group<kColumnGroup>(b_form_, y, v, n);
    quad_rep_apply_group<kColumnGroup>(a_form_, v, h, n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < kColumnGroup; ++k) out[i * n + j + k] = h[k * n + i];
    }
  }
  for (; j < n; ++j) {
    column(j, y, v, h);
    for (std::size_t i = 0; i < n; ++i) out[i * n + j] = h[i];
  }
}

std::vector<double> soc_nt_scaling_dense(const double* s, const double* z, std::size_t n) {
  SocScalingFactors factors(n);
  factors.prepare(s, z, kSocNtInteriorMessage);
  std::vector<double> h(matrix_elements(n), 0.0);
  write_columns(factors, h.data());
  return h;
}

void soc_nt_scaling_batch(const double* s, const double* z, double* out, std::size_t n,
                          std::size_t batch) {
  if (batch == 0) return;
  SocScalingFactors factors(n);
  const std::size_t block = n * n;
  for (std::size_t k = 0; k < batch; ++k) {
    factors.prepare(s + k * n, z + k * n, kSocNtInteriorMessage);
    write_columns(factors, out + k * block);
  }
}

}  // namespace brivo::nolt::cones::cpp
