// Formulas written once as __host__ __device__ functions: the per-element
// formulas of the GPU projection, violation and membership kernels (so the
// kernels stay small and host-side tests can pin them), and the pieces of the
// scaling matrices that the host algorithms and the kernels must evaluate
// alike. NaN handling follows the device minimum and maximum: fmin/fmax return
// the operand that is a number.
#pragma once

#include <cmath>
#include <cstddef>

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

// Projection of the svec x = (a, sqrt(2) b, c) onto the PSD cone of order 2.
BRIVO_HD void psd2_project_svec(const double* x, double* out) {
  const double a = x[0];
  const double b = x[1] / kSqrt2;
  const double c = x[2];
  const double x1 = x[1];
  const Psd2Eigen e = psd2_eigenvalues(a, b, c);
  if (e.l2 >= 0.0) {
    out[0] = a;
    out[1] = x1;
    out[2] = c;
    return;
  }
  if (e.l1 <= 0.0) {
    out[0] = 0.0;
    out[1] = 0.0;
    out[2] = 0.0;
    return;
  }
  // l1 * u u^T with u the unit eigenvector of l1; NaN eigenvalues land here.
  const double gap = e.l1 - a;
  double u1 = 1.0;
  double u2 = 0.0;
  if (fabs(b) > 1e-14 || fabs(gap) > 1e-14) {
    const double nu = sqrt(gap * gap + b * b);
    u1 = b / nu;
    u2 = gap / nu;
  } else if (c > a) {
    u1 = 0.0;
    u2 = 1.0;
  }
  out[0] = u1 * (e.l1 * u1);
  out[1] = ((e.l1 * kSqrt2) * u1) * u2;
  out[2] = u2 * (e.l1 * u2);
}

// Frobenius norm of the negative eigenvalues; a NaN eigenvalue counts as 0.
BRIVO_HD double psd2_violation_svec(const double* x) {
  const Psd2Eigen e = psd2_eigenvalues(x[0], x[1] / kSqrt2, x[2]);
  const double n1 = fmin(e.l1, 0.0);
  const double n2 = fmin(e.l2, 0.0);
  return sqrt(n1 * n1 + n2 * n2);
}

// --- Scaling matrices ---------------------------------------------------------

// Jacobi stops once every off-diagonal entry of the strict upper triangle is
// below this fraction of the largest entry of its input: one rounding unit of
// that entry, so the decomposition does not depend on the scale of the matrix
// and small eigenvalues keep their relative accuracy.
constexpr double kJacobiRelativeTolerance = 2.220446049250313e-16;  // 2^-52

// The stopping threshold of a Jacobi decomposition of the `count` entries at
// a, taken once before the first rotation. NaN entries are skipped; an
// infinite entry makes the threshold infinite.
BRIVO_HD double jacobi_tolerance(const double* a, std::size_t count) {
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double magnitude = fabs(a[i]);
    if (magnitude > largest) largest = magnitude;
  }
  return kJacobiRelativeTolerance * largest;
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

BRIVO_HD bool spd2_power_closed_form(double a, double b, double c, double det, double p,
                                     double* out) {
  const double mid = (a + c) * 0.5;
  const double x = ((0.25 * (a - c)) * (a - c)) + b * b;
  const double r = sqrt(x);
  double l1;
  double l2;
  if (mid >= 0.0) {
    l1 = mid + r;
    l2 = det / l1;
  } else {
    l2 = mid - r;
    l1 = det / l2;
  }
  const bool positive = !(0 >= l1 || 0 >= l2);
  if (r <= kSpd2RelativeSpread * (fabs(mid) + r)) {
    const double p1 = pow(l1, p);
    out[0] = p1;
    out[1] = 0.0;
    out[2] = p1;
    return positive;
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
  return positive;
}

// The 3 x 3 H block of one order-2 PSD pair (svec vectors s and z), row-major
// into block: W = S^(-1/2) (S^(1/2) Z S^(1/2))^(1/2) S^(-1/2) by closed forms,
// then the symmetric Kronecker product of W in svec coordinates. The middle
// matrix's determinant is det(S) det(Z), exactly so, rather than what its
// rounded entries give. Returns false when S or the middle matrix is not
// positive definite (NaN passes); the block is written in every case.
BRIVO_HD bool psd2_scaling_block(const double* s, const double* z, double* block) {
  const double a = s[0];
  const double b = s[1] / kSqrt2;
  const double c = s[2];
  const double za = z[0];
  const double zb = z[1] / kSqrt2;
  const double zc = z[2];
  const double det_s = psd2_determinant(a, b, c);
  const double det_z = psd2_determinant(za, zb, zc);

  double root[3];          // S^(1/2)
  double inverse_root[3];  // S^(-1/2)
  bool positive = spd2_power_closed_form(a, b, c, det_s, 0.5, root);
  positive = spd2_power_closed_form(a, b, c, det_s, -0.5, inverse_root) && positive;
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
  block[0] = wa * wa;
  block[1] = edge_ab;
  block[2] = wb * wb;
  block[3] = edge_ab;
  block[4] = wa * wc + wb * wb;
  block[5] = edge_bc;
  block[6] = wb * wb;
  block[7] = edge_bc;
  block[8] = wc * wc;
  return positive;
}

// The second spectral value of u = P(s^(-1/2)) z, given the spectral values
// of s and z and the first one of u. u_0 - r(u) cancels completely near the
// boundary; det(u) = det(z) / det(s) holds exactly and is formed here from
// the ratios of the spectral values, which neither cancel nor overflow.
BRIVO_HD double soc_scaled_second_spectral(double s_l1, double s_l2, double z_l1, double z_l2,
                                           double u_l1) {
  return ((z_l2 / s_l2) * (z_l1 / s_l1)) / u_l1;
}

}  // namespace brivo_cuda_formulas
