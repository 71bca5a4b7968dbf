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

// The normalised s and z, then v.
constexpr std::size_t kScalingVectors = 3;

std::size_t factor_storage_elements(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() / kScalingVectors) {
    throw std::length_error("SOC NT scaling work size exceeds the vector's maximum size");
  }
  return kScalingVectors * n;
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

namespace {

double magnitude_max(double a, double b) { return std::fabs(b) > a ? std::fabs(b) : a; }

// out[j] = x[j] 2^e for j < count (out may be x).
void scale_entries(const double* x, double* out, std::size_t count, int e) {
  const brivo_cuda_formulas::PowerOfTwoScale scale(e);
  for (std::size_t j = 0; j < count; ++j) out[j] = scale(x[j]);
}

}  // namespace

SocNtScaling::SocNtScaling(std::size_t n) : n_(n), storage_(factor_storage_elements(n), 0.0) {
  s_ = storage_.data();
  z_ = s_ + n;
  v_ = z_ + n;
}

void SocNtScaling::prepare(const double* s, const double* z, const char* failure_message) {
  namespace f = brivo_cuda_formulas;
  const std::size_t n = n_;
  const int e_s = f::soc_vector_exponent(s, n);
  const int e_z = f::soc_vector_exponent(z, n);
  scale_entries(s, s_, n, -e_s);
  scale_entries(z, z_, n, -e_z);
  // Strict and written so that NaN fails; for n = 1 the tail norm is 0.
  // Serial and range-safe: on normalised vectors its rescaled pass runs only
  // for an empty or zero tail, or one below 2^-500 of the head.
  const double rs = soc_tail_norm(s_, n);
  const double rz = soc_tail_norm(z_, n);
  if (!(s_[0] > rs)) throw_runtime_error(failure_message);
  if (!(z_[0] > rz)) throw_runtime_error(failure_message);
  double dot = 0.0;
  for (std::size_t i = 1; i < n; ++i) dot += s_[i] * z_[i];
  const f::SocNtScalars scalars = f::soc_nt_scalars(s_[0], rs, z_[0], rz, dot);
  // Written so that NaN passes; 0 for an infinite s.
  if (0.0 >= scalars.det_v) throw_runtime_error(failure_message);
  det_v_ = scalars.det_v;
  exponent_ = e_z - e_s;
  // The largest entry is H_00, (0, i) or (i, i) at the largest |v_i|: the
  // entries are monotone in |v_i| and formed by the same operations here.
  double largest = std::fabs(det_v_);
  if (n > 1) {
    double tail = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      v_[i] = f::soc_nt_v_entry(i == 0, s_[i], z_[i], scalars);
      if (i > 0) tail = magnitude_max(tail, v_[i]);
    }
    largest = std::fabs(f::soc_nt_entry(0, 0, v_[0], v_[0], det_v_));
    largest = magnitude_max(largest, f::soc_nt_entry(0, 1, v_[0], tail, det_v_));
    largest = magnitude_max(largest, f::soc_nt_entry(1, 1, tail, tail, det_v_));
  }
  // Where H itself is not representable, refuse rather than return infinite
  // or all-zero entries (an infinite z_0 of order 1 makes H infinite). A NaN
  // from non-finite inputs is left to spread as before.
  if (std::isinf(largest)) throw_runtime_error(failure_message);
  if (std::isfinite(largest)) {
    const double scaled = std::ldexp(largest, exponent_);
    if (std::isinf(scaled) || (scaled == 0.0 && largest != 0.0)) {
      throw_runtime_error(failure_message);
    }
  }
}

void SocNtScaling::write(double* out, bool parallel) const noexcept {
  const std::size_t n = n_;
  if (n == 1) {
    out[0] = std::ldexp(det_v_, exponent_);
    return;
  }
  const double* v = v_;
  const double det_v = det_v_;
  const int e = exponent_;
  parallel_for(n, parallel && n >= kSocParallelRows, [=](std::size_t i) {
    double* row = out + i * n;
    const double twice = 2.0 * v[i];
    // Entry (i, j) as brivo_cuda_formulas::soc_nt_entry forms it: (2 v_i) v_j,
    // and the diagonal with -det(v) R.
    for (std::size_t j = 0; j < n; ++j) row[j] = twice * v[j];
    row[i] = brivo_cuda_formulas::soc_nt_entry(i, i, v[i], v[i], det_v);
    if (e != 0) scale_entries(row, row, n, e);
  });
}

std::vector<double> soc_nt_scaling_dense(const double* s, const double* z, std::size_t n) {
  SocNtScaling scaling(n);
  scaling.prepare(s, z, kSocNtInteriorMessage);
  std::vector<double> h(matrix_elements(n), 0.0);
  scaling.write(h.data(), true);
  return h;
}

void soc_nt_scaling_batch(const double* s, const double* z, double* out, std::size_t n,
                          std::size_t batch) {
  if (batch == 0) return;
  SocNtScaling scaling(n);
  const std::size_t block = n * n;
  for (std::size_t k = 0; k < batch; ++k) {
    scaling.prepare(s + k * n, z + k * n, kSocNtInteriorMessage);
    scaling.write(out + k * block, true);
  }
}

}  // namespace brivo::nolt::cones::cpp
