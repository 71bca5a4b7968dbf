// Formulas written once as __host__ __device__ functions: the per-element
// formulas of the GPU projection, violation and membership kernels (so the
// kernels stay small and host-side tests can pin them), and the pieces of the
// scaling matrices that the host algorithms and the kernels share. Host and
// device run the same operations in the same order, but nvcc contracts a
// multiply followed by an add into one fma by default and the host compiler
// does not, so device results may differ from the host's in the last bits
// (with the same accuracy). NaN handling follows the device minimum and
// maximum: fmin/fmax return the operand that is a number.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define BRIVO_HD __host__ __device__ __forceinline__
#else
#define BRIVO_HD inline
#endif

namespace brivo_cuda_formulas {

// 1.4142135623730951, the double nearest sqrt(2).
constexpr double kSqrt2 = 1.4142135623730951;
// Below this the exponential boundary is treated as the limit b -> 0.
constexpr double kExpTiny = 1e-8;

// --- Range of float64 ----------------------------------------------------------

// A sum of squares formed in one plain pass is kept when it lies in this band;
// outside it (an infinite sum from finite entries, or one so small that
// squares were lost to underflow) it is formed again from the entries scaled
// by a power of two.
constexpr double kSumSquaresBandLow = 0x1p-1000;
constexpr double kSumSquaresBandHigh = 0x1p+1000;

// True when a plain sum of squares can be kept: inside the band, or NaN (a NaN
// entry gives NaN however the sum is formed).
BRIVO_HD bool sum_of_squares_in_band(double sum) {
  return !(sum < kSumSquaresBandLow || sum > kSumSquaresBandHigh);
}

// The largest magnitude among the finite entries of x[0], x[stride], ...
// (count entries); 0 when there is none.
BRIVO_HD double largest_finite_magnitude(const double* x, std::size_t count,
                                         std::size_t stride = 1) {
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double magnitude = fabs(x[i * stride]);
    if (magnitude > largest && magnitude <= 1.79769313486231570815e308) largest = magnitude;
  }
  return largest;
}

// The exponent e for which largest * 2^-e lies in [0.5, 1) (frexp's), raised
// by one when `even` asks for an even exponent (then in [0.25, 0.5)), so that
// a square root of the scaled value scales by 2^(e/2) exactly. 0 for a zero,
// NaN or infinite `largest`. Scaling by 2^-e and back is exact wherever no
// intermediate leaves the normal range.
BRIVO_HD int scale_exponent(double largest, bool even) {
  if (!(largest > 0.0) || !(largest <= 1.79769313486231570815e308)) return 0;
  int e = 0;
  frexp(largest, &e);
  if (even && (e & 1)) ++e;
  return e;
}

// x -> x 2^e, rounded once as ldexp rounds it: a multiplication by 2^e while
// that is a normal number (the exact product is the same), ldexp beyond.
// The factor is built from its bits: a libm call per scale would cost as much
// as the small closed forms that use it.
struct PowerOfTwoScale {
  int e;
  bool direct;
  double factor;
  BRIVO_HD explicit PowerOfTwoScale(int exponent)
      : e(exponent), direct(exponent >= -1022 && exponent <= 1023), factor(1.0) {
    if (direct) {
      const std::uint64_t bits = static_cast<std::uint64_t>(exponent + 1023) << 52;
      memcpy(&factor, &bits, sizeof factor);
    }
  }
  BRIVO_HD double operator()(double x) const { return direct ? x * factor : ldexp(x, e); }
};

// x[k] 2^e for the count entries at x, in place.
BRIVO_HD void scale_by_power_of_two(double* x, std::size_t count, int e) {
  if (e == 0) return;
  const PowerOfTwoScale scale(e);
  for (std::size_t k = 0; k < count; ++k) x[k] = scale(x[k]);
}

// Both triangles of smat(v 2^-e) into a (row-major, order n): each entry is
// scaled before the division by sqrt(2), so the scaling is exact.
BRIVO_HD void smat_scaled_into(const double* v, double* a, std::size_t n, int e) {
  const PowerOfTwoScale scale(-e);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t start = r * (r + 1) / 2;
    for (std::size_t c = 0; c < r; ++c) {
      const double x = scale(v[start + c]) / kSqrt2;
      a[r * n + c] = x;
      a[c * n + r] = x;
    }
    a[r * n + r] = scale(v[start + r]);
  }
}

// Whether a result whose largest finite magnitude is `largest` (formed at
// unit scale) is representable once scaled by 2^shift: no entry overflows,
// and not every one underflows to zero. A result with no nonzero finite entry
// passes (zero and non-finite results come from the inputs themselves).
BRIVO_HD bool representable_scaled(double largest, int shift) {
  if (!(largest > 0.0)) return true;
  const double scaled = PowerOfTwoScale(shift)(largest);
  return scaled > 0.0 && scaled <= 1.79769313486231570815e308;
}

// |x| when it is finite, else 0: the magnitudes that set a scale.
BRIVO_HD double finite_magnitude(double x) {
  const double magnitude = fabs(x);
  return magnitude <= 1.79769313486231570815e308 ? magnitude : 0.0;
}

// A norm as root * 2^exponent; the exponent is 0 wherever the plain sum was kept.
struct ScaledRoot {
  double root;
  int exponent;
  BRIVO_HD double value() const { return exponent == 0 ? root : ldexp(root, exponent); }
};

// The root of a sum of squares whose one plain pass gave `sum`: kept when in
// the band. Otherwise largest() gives the largest finite magnitude of the
// terms and scaled_sum(e) their sum of squares again, each term scaled by
// 2^-e, so that the largest lies in [0.5, 1) and the sum neither overflows
// nor loses the squares that matter. With no finite term but zeros the plain
// sum (0, or infinite from an infinite term) is already right. Host code: the
// cone functions and the GPU back end's reductions both pass their own passes.
template <class Largest, class ScaledSum>
inline ScaledRoot root_of_sum_of_squares(double sum, Largest&& largest, ScaledSum&& scaled_sum) {
  if (sum_of_squares_in_band(sum)) return {sqrt(sum), 0};
  const double scale = largest();
  if (!(scale > 0.0)) return {sqrt(sum), 0};
  const int e = scale_exponent(scale, false);
  return {sqrt(scaled_sum(e)), e};
}

// Entry i of the second-order projection of x, given t = x_0 and the tail norm.
// `guard_zero_norm` keeps a zero norm from dividing in the last branch (the
// projection); the violation kernel leaves it out so a NaN head stays NaN.
// Outside the ordinary range t and the norm come scaled by 2^-head_exponent:
// the tail scales by their ratio as it is, and the head is scaled back.
BRIVO_HD double soc_projected_entry(double xi, bool head, double t, double norm,
                                    bool guard_zero_norm, int head_exponent = 0) {
  if (t >= norm) return xi;
  if (-t >= norm) return 0.0;
  const double a = (t + norm) * 0.5;
  if (head) return head_exponent == 0 ? a : ldexp(a, head_exponent);
  if (guard_zero_norm && !(norm > 0.0)) return 0.0;
  return (a / norm) * xi;
}

// b * exp(r). Below r = log(2^-1022) exp(r) alone is subnormal and has lost
// digits that the product with a large b still has; there it is formed as
// (b exp(r/2)) exp(r/2) instead. The test is on r, so that it waits for no exp.
constexpr double kLogSmallestNormal = -708.3964185322641;

BRIVO_HD double times_exp(double b, double r) {
  if (!(r < kLogSmallestNormal)) return b * exp(r);
  const double half = exp(r * 0.5);
  return (b * half) * half;
}

// b * exp(clamp(a / b)) for b > 0; a NaN ratio clamps to the lower end.
BRIVO_HD double exp_boundary_clamped(double a, double b) {
  const double r = fmin(fmax(a / b, -745.0), 709.0);
  return times_exp(b, r);
}

// Projection of one triple; writes nothing the caller did not read first.
BRIVO_HD void exp_project_triple(double a, double b, double c, double* out) {
  if (b > 0.0) {
    const double t = exp_boundary_clamped(a, b);
    const bool keep = (b > kExpTiny && t <= c + kExpTiny) ||
                      (b <= kExpTiny && a <= kExpTiny && c >= -kExpTiny);
    out[0] = a;
    out[1] = b;
    out[2] = keep ? c : fmax(c, t);
  } else {
    // b <= 0, and also a NaN b: the polar-side rule, so every output entry
    // is written.
    out[0] = fmin(a, 0.0);
    out[1] = 0.0;
    out[2] = fmax(c, 0.0);
  }
}

// Squared distance of one triple from the cone, its parts scaled by 2^-e
// (e = 0: as they are; the rescue pass of a sum outside the band).
BRIVO_HD double exp_distance_sq(double a, double b, double c, int e = 0) {
  double d;
  if (b > 0.0) {
    double t = exp_boundary_clamped(a, b);
    if (e != 0) {
      t = ldexp(t, -e);
      c = ldexp(c, -e);
    }
    d = fmax(0.0, t - c);
  } else {
    double pa = fmax(a, 0.0);
    double nc = fmin(c, 0.0);
    if (e != 0) {
      b = ldexp(b, -e);
      pa = ldexp(pa, -e);
      nc = ldexp(nc, -e);
    }
    d = sqrt(b * b + pa * pa + nc * nc);
  }
  return d * d;
}

// The scale of the parts of exp_distance_sq: their largest finite magnitude,
// 0 for a triple at distance 0.
BRIVO_HD double exp_distance_scale(double a, double b, double c) {
  if (b > 0.0) {
    const double t = exp_boundary_clamped(a, b);
    if (!(t - c > 0.0)) return 0.0;
    const double parts[2] = {t, c};
    return largest_finite_magnitude(parts, 2);
  }
  const double parts[3] = {b, fmax(a, 0.0), fmin(c, 0.0)};
  return largest_finite_magnitude(parts, 3);
}

// Membership of one triple within atol; every comparison is false for NaN.
BRIVO_HD bool exp_triple_inside(double a, double b, double c, double atol) {
  if (b > atol) return exp_boundary_clamped(a, b) <= c + atol;
  return a <= atol && fabs(b) <= atol && c >= -atol;
}

// sqrt of the sum of x^2 over the negative values among v[0], v[stride], ...
// (count of them; NaN skipped): one plain pass when that sum lies in the band,
// otherwise formed again from the values scaled by a power of two, so the
// result is right wherever it is representable.
BRIVO_HD double negative_part_norm(const double* v, std::size_t count, std::size_t stride) {
  double sum = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double x = v[k * stride];
    if (0 > x) sum += x * x;
  }
  if (sum_of_squares_in_band(sum)) return sqrt(sum);
  double largest = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double x = v[k * stride];
    if (0 > x && -x > largest && -x <= 1.79769313486231570815e308) largest = -x;
  }
  // None finite: the sum is 0, or infinite from an infinite value.
  if (largest == 0.0) return sqrt(sum);
  const int e = scale_exponent(largest, false);
  double scaled = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double x = v[k * stride];
    if (0 > x) {
      const double y = ldexp(x, -e);
      scaled += y * y;
    }
  }
  return ldexp(sqrt(scaled), e);
}

// Eigenvalues l1 >= l2 of [[a, b], [b, c]] (b the true off-diagonal entry).
struct Psd2Eigen {
  double l1;
  double l2;
};

BRIVO_HD Psd2Eigen psd2_eigenvalues(double a, double b, double c) {
  const double m = (a + c) * 0.5;
  const double rho = sqrt(b * b + (a - c) * ((a - c) * 0.25));
  return {rho + m, m - rho};
}

// The exponent that brings the largest finite entry of the order-2 svec x to
// [0.5, 1): projection and violation are homogeneous of degree one, so they
// are formed from x 2^-e (no square of an entry under- or overflows there)
// and scaled back by 2^e.
BRIVO_HD int psd2_svec_exponent(const double* x) {
  return scale_exponent(largest_finite_magnitude(x, 3), false);
}

// Projection of the svec x = (a, sqrt(2) b, c) onto the PSD cone of order 2.
BRIVO_HD void psd2_project_svec(const double* x, double* out) {
  const double x0 = x[0];
  const double x1 = x[1];
  const double x2 = x[2];
  const int e = psd2_svec_exponent(x);
  const PowerOfTwoScale to_unit(-e);
  const double a = to_unit(x0);
  const double b = to_unit(x1) / kSqrt2;
  const double c = to_unit(x2);
  const Psd2Eigen eig = psd2_eigenvalues(a, b, c);
  if (eig.l2 >= 0.0) {
    out[0] = x0;
    out[1] = x1;
    out[2] = x2;
    return;
  }
  if (eig.l1 <= 0.0) {
    out[0] = 0.0;
    out[1] = 0.0;
    out[2] = 0.0;
    return;
  }
  // l1 * u u^T with u the unit eigenvector of l1, the direction of (b, gap);
  // NaN eigenvalues land here. Only a zero (b, gap), b = 0 with l1 = a, has
  // no direction: then u is the unit vector of the larger diagonal entry.
  const double gap = eig.l1 - a;
  double u1 = 1.0;
  double u2 = 0.0;
  const double nu_sq = gap * gap + b * b;
  if (sum_of_squares_in_band(nu_sq)) {
    const double nu = sqrt(nu_sq);
    u1 = b / nu;
    u2 = gap / nu;
  } else {
    // Both far below the matrix: their squares lost bits, so the direction is
    // taken from them scaled by a power of two.
    const int k = scale_exponent(fmax(fabs(gap), fabs(b)), false);
    const double g = ldexp(gap, -k);
    const double h = ldexp(b, -k);
    const double nu = sqrt(g * g + h * h);
    if (nu > 0.0) {
      u1 = h / nu;
      u2 = g / nu;
    } else if (c > a) {
      u1 = 0.0;
      u2 = 1.0;
    }
  }
  const PowerOfTwoScale back(e);
  out[0] = back(u1 * (eig.l1 * u1));
  out[1] = back(((eig.l1 * kSqrt2) * u1) * u2);
  out[2] = back(u2 * (eig.l1 * u2));
}

// Frobenius norm of the negative eigenvalues; a NaN eigenvalue counts as 0.
BRIVO_HD double psd2_violation_svec(const double* x) {
  const int e = psd2_svec_exponent(x);
  const PowerOfTwoScale to_unit(-e);
  const Psd2Eigen eig = psd2_eigenvalues(to_unit(x[0]), to_unit(x[1]) / kSqrt2, to_unit(x[2]));
  const double values[2] = {eig.l1, eig.l2};
  return PowerOfTwoScale(e)(negative_part_norm(values, 2, 1));
}

// --- Scaling matrices ---------------------------------------------------------

// Jacobi stops once every off-diagonal entry of the strict upper triangle is
// below this fraction of the largest entry of its input: one rounding unit of
// that entry, so the decomposition does not depend on the scale of the matrix
// and small eigenvalues keep their relative accuracy.
constexpr double kJacobiRelativeTolerance = 2.220446049250313e-16;  // 2^-52

// Never below eight units of the subnormal spacing: rotations among subnormal
// entries leave off-diagonal entries of a few units (rounding to the spacing)
// instead of zero, and a threshold that underflowed to 0 (or one of a unit or
// two) would keep rotating to the limit.
constexpr double kJacobiSmallestTolerance = 0x1p-1071;

// The stopping threshold of a Jacobi decomposition of the `count` entries at
// a, taken once before the first rotation. NaN entries are skipped; an
// infinite entry makes the threshold infinite.
BRIVO_HD double jacobi_tolerance(const double* a, std::size_t count) {
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double magnitude = fabs(a[i]);
    if (magnitude > largest) largest = magnitude;
  }
  return fmax(kJacobiRelativeTolerance * largest, kJacobiSmallestTolerance);
}

// best is the largest off-diagonal magnitude (never NaN). A zero best has
// nothing left to rotate, also when the threshold itself is zero.
BRIVO_HD bool jacobi_converged(double best, double tolerance) {
  return best < tolerance || best == 0.0;
}

// a c - b b with the error of the product b b recovered by fma, so the
// determinant of a nearly singular 2 x 2 matrix keeps its relative accuracy
// instead of cancelling.
BRIVO_HD double psd2_determinant(double a, double b, double c) {
  const double bb = b * b;
  const double bb_error = fma(-b, b, bb);  // bb - b b, exactly
  return fma(a, c, -bb) + bb_error;
}

// [[a, b], [b, c]]^p in closed form into out[0..2] = (a', b', c'), with
// det = a c - b^2 given by the caller (it may know it more accurately than
// these entries tell). The eigenvalue of larger magnitude comes from mid and
// r, the other from det over it, so neither cancels. The matrix counts as a
// multiple of I when r is within kSpd2RelativeSpread of the larger
// eigenvalue's magnitude. For p = +-1/2 the divided differences of the
// eigenvalue powers are taken in a form without cancellation (the only
// exponents the scaling paths use). Returns false when an eigenvalue l has
// 0 >= l; NaN passes, and the entries are written in every case.
constexpr double kSpd2RelativeSpread = 1e-14;

// The eigenvalues l1, l2 of [[a, b], [b, c]] as spd2_power_closed_form takes
// them, whether it counts as a multiple of I, and whether both are positive.
struct Spd2Spectrum {
  double l1;
  double l2;
  bool isotropic;
  bool positive;
};

BRIVO_HD Spd2Spectrum spd2_spectrum(double a, double b, double c, double det) {
  const double mid = (a + c) * 0.5;
  const double x = ((0.25 * (a - c)) * (a - c)) + b * b;
  const double r = sqrt(x);
  double l1;
  double l2;
  if (mid >= 0.0) {
    l1 = mid + r;
    // An infinite entry leaves det NaN (inf - inf) where mid - r still says
    // whether the matrix can be positive definite.
    l2 = det == det ? det / l1 : mid - r;
  } else {
    l2 = mid - r;
    l1 = det == det ? det / l2 : mid + r;
  }
  return {l1, l2, r <= kSpd2RelativeSpread * (fabs(mid) + r), !(0 >= l1 || 0 >= l2)};
}

// [[a, b], [b, c]]^p from its spectrum e (spd2_spectrum of the same entries).
BRIVO_HD void spd2_power_of_spectrum(const Spd2Spectrum& e, double a, double b, double c,
                                     double p, double* out) {
  const double l1 = e.l1;
  const double l2 = e.l2;
  if (e.isotropic) {
    const double p1 = pow(l1, p);
    out[0] = p1;
    out[1] = 0.0;
    out[2] = p1;
    return;
  }
  double alpha;
  double beta;
  if (p == 0.5 || p == -0.5) {
    // sqrt(l1) - sqrt(l2) = (l1 - l2) / (sqrt(l1) + sqrt(l2)).
    const double r1 = sqrt(l1);
    const double r2 = sqrt(l2);
    const double sum = r1 + r2;
    const double root_product = r1 * r2;
    if (p == 0.5) {
      alpha = 1.0 / sum;
      beta = root_product / sum;
    } else {
      alpha = -1.0 / (root_product * sum);
      beta = (l1 + root_product + l2) / (root_product * sum);
    }
  } else {
    const double p1 = pow(l1, p);
    const double p2 = pow(l2, p);
    alpha = (p1 - p2) / (l1 - l2);
    beta = (l1 * p2 - l2 * p1) / (l1 - l2);
  }
  out[0] = a * alpha + beta;
  out[1] = b * alpha;
  out[2] = c * alpha + beta;
}

// Both S^(1/2) and S^(-1/2) from the spectrum e of S = [[a, b], [b, c]]: the
// values of spd2_power_of_spectrum for p = 1/2 and p = -1/2, with the square
// roots of the eigenvalues taken once.
BRIVO_HD void spd2_root_and_inverse_root(const Spd2Spectrum& e, double a, double b, double c,
                                         double* root, double* inverse_root) {
  if (e.isotropic) {
    spd2_power_of_spectrum(e, a, b, c, 0.5, root);
    spd2_power_of_spectrum(e, a, b, c, -0.5, inverse_root);
    return;
  }
  const double r1 = sqrt(e.l1);
  const double r2 = sqrt(e.l2);
  const double sum = r1 + r2;
  const double root_product = r1 * r2;
  const double alpha = 1.0 / sum;
  const double beta = root_product / sum;
  root[0] = a * alpha + beta;
  root[1] = b * alpha;
  root[2] = c * alpha + beta;
  const double inverse_alpha = -1.0 / (root_product * sum);
  const double inverse_beta = (e.l1 + root_product + e.l2) / (root_product * sum);
  inverse_root[0] = a * inverse_alpha + inverse_beta;
  inverse_root[1] = b * inverse_alpha;
  inverse_root[2] = c * inverse_alpha + inverse_beta;
}

BRIVO_HD bool spd2_power_closed_form(double a, double b, double c, double det, double p,
                                     double* out) {
  const Spd2Spectrum e = spd2_spectrum(a, b, c, det);
  spd2_power_of_spectrum(e, a, b, c, p, out);
  return e.positive;
}

// x -> x factor: PowerOfTwoScale where every factor is a normal number, so the
// closed form below runs without a call in reach of its registers.
struct MultiplyScale {
  double factor;
  BRIVO_HD double operator()(double x) const { return x * factor; }
};

// x -> x, for inputs that are taken as they are.
struct UnitScale {
  BRIVO_HD double operator()(double x) const { return x; }
};

// psd2_scaling_block with its three scales: s and z to unit range, and the
// block back by 2^shift.
template <class Scale>
BRIVO_HD bool psd2_scaling_block_scaled(const double* s, const double* z, double* block,
                                        Scale to_unit_s, Scale to_unit_z, Scale back,
                                        int shift) {
  const double a = to_unit_s(s[0]);
  const double b = to_unit_s(s[1]) / kSqrt2;
  const double c = to_unit_s(s[2]);
  const double za = to_unit_z(z[0]);
  const double zb = to_unit_z(z[1]) / kSqrt2;
  const double zc = to_unit_z(z[2]);
  const double det_s = psd2_determinant(a, b, c);
  const double det_z = psd2_determinant(za, zb, zc);

  // S^(1/2) and S^(-1/2) from one spectrum of S.
  const Spd2Spectrum spectrum_s = spd2_spectrum(a, b, c, det_s);
  double root[3];
  double inverse_root[3];
  spd2_root_and_inverse_root(spectrum_s, a, b, c, root, inverse_root);
  bool positive = spectrum_s.positive;
  const double ha = root[0], hb = root[1], hc = root[2];
  const double ia = inverse_root[0], ib = inverse_root[1], ic = inverse_root[2];

  const double t00 = za * ha + zb * hb;
  const double t01 = zb * ha + zc * hb;
  const double t10 = za * hb + zb * hc;
  const double t11 = zc * hc + zb * hb;
  const double m00 = ha * t00 + hb * t01;
  const double m01 = hb * t00 + hc * t01;
  const double m10 = ha * t10 + hb * t11;
  const double m11 = hc * t11 + hb * t10;

  double middle_root[3];  // (S^(1/2) Z S^(1/2))^(1/2), its off-diagonal averaged
  positive = spd2_power_closed_form(m00, (m01 + m10) * 0.5, m11, det_s * det_z, 0.5,
                                    middle_root) &&
             positive;
  // An infinite entry of Z makes the middle matrix NaN (inf times a zero
  // entry of S^(1/2)); Z itself still shows whether it can be definite.
  if (!(det_z == det_z)) positive = spd2_spectrum(za, zb, zc, det_z).positive && positive;
  const double ma = middle_root[0], mb = middle_root[1], mc = middle_root[2];

  const double u00 = ia * ma + ib * mb;
  const double u01 = ia * mb + ib * mc;
  const double u10 = ma * ib + mb * ic;
  const double u11 = mc * ic + ib * mb;
  const double w00 = ia * u00 + ib * u01;
  const double w01 = u00 * ib + ic * u01;
  const double w10 = ia * u10 + ib * u11;
  const double w11 = ib * u10 + ic * u11;

  const double wa = w00;
  const double wb = (w01 + w10) * 0.5;
  const double wc = w11;
  const double edge_ab = (wa * kSqrt2) * wb;
  const double edge_bc = (wb * kSqrt2) * wc;
  const double unit[9] = {wa * wa, edge_ab, wb * wb,
                          edge_ab, wa * wc + wb * wb, edge_bc,
                          wb * wb, edge_bc, wc * wc};
  for (int k = 0; k < 9; ++k) block[k] = back(unit[k]);
  // The largest entry lies between a third of q = wa^2 + wb^2 + wc^2 and
  // twice q; only when q comes near the ends of the range (or is not a
  // number) are the entries themselves looked at.
  const double q = (unit[0] + unit[2]) + unit[8];
  const bool clear = shift == 0 ? (q >= 0x1p-1020 && q <= 0x1p+1020)
                                : (representable_scaled(4.0 * q, shift) &&
                                   representable_scaled(0.25 * q, shift));
  return (clear || representable_scaled(largest_finite_magnitude(unit, 9), shift)) && positive;
}

// The 3 x 3 H block of one order-2 PSD pair (svec vectors s and z), row-major
// into block: W = S^(-1/2) (S^(1/2) Z S^(1/2))^(1/2) S^(-1/2) by closed forms,
// then the symmetric Kronecker product of W in svec coordinates. The middle
// matrix's determinant is det(S) det(Z), exactly so, rather than what its
// rounded entries give. H(2^i s, 2^j z) = 2^(j-i) H(s, z) exactly, so the
// block is formed from s and z brought to the unit range by even powers of two
// (every square root then scales exactly) and scaled back once per entry.
// Returns false when S or the middle matrix is not positive definite (NaN
// passes), or when H is not representable (an entry overflows, or every one
// underflows to zero); the block is written in every case.
BRIVO_HD bool psd2_scaling_block(const double* s, const double* z, double* block) {
  // Inputs whose largest entries lie in [2^-64, 2^64) (or are 0) are taken as
  // they are: the closed form squares them a few times over, far from the ends
  // of the range, and at unit scale it would give the same bits.
  const double fs0 = fabs(s[0]), fs1 = fabs(s[1]), fs2 = fabs(s[2]);
  const double fz0 = fabs(z[0]), fz1 = fabs(z[1]), fz2 = fabs(z[2]);
  const double fs01 = fs0 > fs1 ? fs0 : fs1;
  const double fz01 = fz0 > fz1 ? fz0 : fz1;
  const double largest_s = fs01 > fs2 ? fs01 : fs2;
  const double largest_z = fz01 > fz2 ? fz01 : fz2;
  const bool near_s = (largest_s >= 0x1p-64 && largest_s < 0x1p+64) || largest_s == 0.0;
  const bool near_z = (largest_z >= 0x1p-64 && largest_z < 0x1p+64) || largest_z == 0.0;
  if (near_s && near_z) {
    return psd2_scaling_block_scaled(s, z, block, UnitScale{}, UnitScale{}, UnitScale{}, 0);
  }
  const int es = scale_exponent(largest_finite_magnitude(s, 3), true);
  const int ez = scale_exponent(largest_finite_magnitude(z, 3), true);
  const PowerOfTwoScale to_unit_s(-es);
  const PowerOfTwoScale to_unit_z(-ez);
  const PowerOfTwoScale back(ez - es);
  if (to_unit_s.direct && to_unit_z.direct && back.direct) {
    return psd2_scaling_block_scaled(s, z, block, MultiplyScale{to_unit_s.factor},
                                     MultiplyScale{to_unit_z.factor}, MultiplyScale{back.factor},
                                     ez - es);
  }
  return psd2_scaling_block_scaled(s, z, block, to_unit_s, to_unit_z, back, ez - es);
}

// --- Second-order Nesterov-Todd scaling -------------------------------------------
//
// H = P(v) = 2 v v^T - det(v) R, R = diag(1, -1, ..., -1), with
// v = P(s^(-1/2)) (P(s^(1/2)) z)^(1/2): symmetric, H s = z and H z^-1 = s^-1.
// v is formed in closed form from the pair normalised to determinant one,
// s' = s / sqrt(det s) and z' = z / sqrt(det z):
//   v = sqrt(det v) (R s' + z') / sqrt(2 (1 + s'^T z')),  det v = sqrt(det z / det s),
// (the midpoint of R s' and z' on the hyperboloid), so no quadratic
// representation is formed or applied and nothing cancels but the inputs'
// own tail norms. Every path evaluates it on s 2^-e_s and z 2^-e_z with even
// exponents from each vector's largest finite magnitude, where no
// intermediate can overflow or underflow, and scales H back by 2^(e_z - e_s).

// The normalising exponent of one cone vector (count entries).
BRIVO_HD int soc_vector_exponent(const double* x, std::size_t count) {
  return scale_exponent(largest_finite_magnitude(x, count), true);
}

// The scalars of v for a normalised pair with heads s0, z0, tail norms rs, rz
// and tail dot product tail_dot (the sum of s_i z_i over i >= 1). det_v is
// det(v); sigma and zeta are 1 / sqrt(det s) and 1 / sqrt(det z); v_0 =
// (s0 sigma + z0 zeta) kappa and v_i = (z_i zeta - s_i sigma) kappa. For
// order 1, H is the single entry det_v = z0 / s0 exactly (P(v) = v0^2 =
// det v there), and the other scalars are unused.
struct SocNtScalars {
  double det_v;
  double sigma;
  double zeta;
  double kappa;
};

BRIVO_HD SocNtScalars soc_nt_scalars(double s0, double rs, double z0, double rz,
                                     double tail_dot) {
  const double s_l1 = s0 + rs;
  const double s_l2 = s0 - rs;
  const double z_l1 = z0 + rz;
  const double z_l2 = z0 - rz;
  SocNtScalars f;
  // From the ratios of the spectral values: for order 1 (rs = rz = 0) the
  // square root of q q is q itself, so H = z0 / s0 bit for bit. A pair
  // outside the cone (a spectral value not > 0, which only the GPU paths let
  // through) gets NaN rather than a finite matrix of no meaning.
  f.det_v = (0.0 >= s_l2 || 0.0 >= z_l2) ? NAN : sqrt((z_l1 / s_l1) * (z_l2 / s_l2));
  f.sigma = 1.0 / sqrt(s_l1 * s_l2);
  f.zeta = 1.0 / sqrt(z_l1 * z_l2);
  // s'^T z' >= 1 for interior pairs; rounding may leave it below only where
  // the pair is at the limit of float64, and the bound is the better value.
  // NaN stays NaN.
  double cosh = (s0 * z0 + tail_dot) * (f.sigma * f.zeta);
  if (cosh < 1.0) cosh = 1.0;
  f.kappa = sqrt(f.det_v / (2.0 * (1.0 + cosh)));
  return f;
}

// Entry i of v from the normalised entries s_i and z_i.
BRIVO_HD double soc_nt_v_entry(bool head, double s_i, double z_i, const SocNtScalars& f) {
  return head ? (s_i * f.sigma + z_i * f.zeta) * f.kappa
              : (z_i * f.zeta - s_i * f.sigma) * f.kappa;
}

// Entry (i, j) of H = 2 v v^T - det(v) R from v_i and v_j; (2 v_i) v_j is
// (2 v_j) v_i exactly, so H is symmetric bit for bit.
BRIVO_HD double soc_nt_entry(std::size_t i, std::size_t j, double v_i, double v_j,
                             double det_v) {
  const double product = (2.0 * v_i) * v_j;
  if (i != j) return product;
  return i == 0 ? product - det_v : product + det_v;
}

}  // namespace brivo_cuda_formulas
