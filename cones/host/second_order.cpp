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

// Sum of the tail's squares; parallel above the threshold.
double tail_sum_of_squares(const double* x, std::size_t n) {
  return parallel_sum(n - 1, n > kSocSerialElements, [x](std::size_t i) {
    const double v = x[i + 1];
    return v * v;
  });
}

bool ranges_partially_overlap(const double* x, const double* out, std::size_t n) {
  const auto a = reinterpret_cast<std::uintptr_t>(x);
  const auto b = reinterpret_cast<std::uintptr_t>(out);
  const std::uintptr_t bytes = n * sizeof(double);
  return a != b && a < b + bytes && b < a + bytes;
}

// soc_project for out == x or disjoint ranges.
void project(const double* x, double* out, std::size_t n) {
  const double t = x[0];
  const double r = std::sqrt(tail_sum_of_squares(x, n));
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
  out[0] = a;
  parallel_for(n - 1, n > kSocSerialElements,
               [x, out, k](std::size_t i) { out[i + 1] = x[i + 1] * k; });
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

double soc_tail_norm(const double* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) sum += x[i] * x[i];
  return std::sqrt(sum);
}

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
  // The distance to the projection, with each projected entry formed exactly
  // as project() would write it but never stored: the same differences summed
  // in the same order, without a temporary of n doubles to allocate, fault in
  // and read back.
  const double t = x[0];
  const double r = std::sqrt(tail_sum_of_squares(x, n));
  const bool multi_threaded = n > kSocSerialElements;
  double sum;
  if (t >= r) {
    sum = parallel_sum(n, multi_threaded, [x](std::size_t i) {
      const double d = x[i] - x[i];
      return d * d;
    });
  } else if (-t >= r) {
    sum = parallel_sum(n, multi_threaded, [x](std::size_t i) {
      const double d = x[i] - 0.0;
      return d * d;
    });
  } else {
    const double a = (t + r) * 0.5;
    const double k = r > 0.0 ? a / r : 0.0;
    sum = parallel_sum(n, multi_threaded, [x, a, k](std::size_t i) {
      const double projected = i == 0 ? a : x[i] * k;
      const double d = x[i] - projected;
      return d * d;
    });
  }
  return std::sqrt(sum);
}

bool soc_contains(const double* x, std::size_t n, double atol) {
  return x[0] >= std::sqrt(tail_sum_of_squares(x, n)) - atol;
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

// The tail norm of the scaling computation. A plain sum of squares outside
// the band (squares lost to underflow, or an overflow) is formed again from
// the entries scaled by a power of two; on normalised vectors that happens
// only for a tail below 2^-500 of the largest entry (or an empty tail), so the
// plain pass is what runs.
double scaling_tail_norm(const double* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) sum += x[i] * x[i];
  if (brivo_cuda_formulas::sum_of_squares_in_band(sum)) return std::sqrt(sum);
  const double largest = brivo_cuda_formulas::largest_finite_magnitude(x + 1, n - 1);
  if (!(largest > 0.0)) return std::sqrt(sum);
  const int e = brivo_cuda_formulas::scale_exponent(largest, false);
  double scaled = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double t = std::ldexp(x[i], -e);
    scaled += t * t;
  }
  return std::ldexp(std::sqrt(scaled), e);
}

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
  const double rs = scaling_tail_norm(s_, n);
  const double rz = scaling_tail_norm(z_, n);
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
