// Per-element formulas of the GPU projection, violation and membership
// kernels, written once as __host__ __device__ functions so the kernels stay
// small and host-side tests can pin the formulas directly. NaN handling follows
// the device minimum and maximum: fmin/fmax return the operand that is a number.
#pragma once

#include <cmath>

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

// Entry i of the second-order projection of x, given t = x_0 and the tail norm.
// `guard_zero_norm` keeps a zero norm from dividing in the last branch (the
// projection); the violation kernel leaves it out so a NaN head stays NaN.
BRIVO_HD double soc_projected_entry(double xi, bool head, double t, double norm,
                                    bool guard_zero_norm) {
  if (t >= norm) return xi;
  if (-t >= norm) return 0.0;
  const double a = (t + norm) * 0.5;
  if (head) return a;
  if (guard_zero_norm && !(norm > 0.0)) return 0.0;
  return (a / norm) * xi;
}

// b * exp(clamp(a / b)) for b > 0; a NaN ratio clamps to the lower end.
BRIVO_HD double exp_boundary_clamped(double a, double b) {
  const double r = fmin(fmax(a / b, -745.0), 709.0);
  return b * exp(r);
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

// Squared distance of one triple from the cone.
BRIVO_HD double exp_distance_sq(double a, double b, double c) {
  double d;
  if (b > 0.0) {
    d = fmax(0.0, exp_boundary_clamped(a, b) - c);
  } else {
    const double pa = fmax(a, 0.0);
    const double nc = fmin(c, 0.0);
    d = sqrt(b * b + pa * pa + nc * nc);
  }
  return d * d;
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

}  // namespace brivo_cuda_formulas
