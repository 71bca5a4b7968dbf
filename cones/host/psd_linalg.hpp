// Dense host linear algebra of the PSD cone: the svec layout, a Jacobi
// eigen-decomposition, powers of positive-definite matrices, the
// Nesterov-Todd scaling point and the symmetric Kronecker product in svec
// coordinates. The GPU kernels reproduce these formulas step by step, so the
// evaluation order below is part of the contract (host and device results are
// compared in tests).
//
// Matrices are row-major std::vector<double> of n*n entries (entry (r, c) at
// r*n + c); an svec of order n has m = n(n+1)/2 entries. Everything is serial.
#pragma once

#include <cstddef>
#include <vector>

namespace brivo::nolt::cones::cpp {

// The one svec constant: packing multiplies by it, unpacking divides by it.
inline constexpr double kPsdSqrt2 = 1.4142135623730951;

// At most this many rotations per n*n entries.
inline constexpr std::size_t kJacobiRotationsPerEntry = 32;

inline constexpr const char* kPsdNtName = "PSD NT scaling";
inline constexpr const char* kPsdNtInputsMessage =
    "PSD NT scaling requires strictly positive definite inputs";
inline constexpr const char* kPsdNtMatricesMessage =
    "PSD NT scaling requires strictly positive definite matrices";

// n(n+1)/2. Callers make sure n*n fits in 64 bits, which makes this fit too.
inline std::size_t psd_svec_length(std::size_t n) {
  return n % 2 == 0 ? (n / 2) * (n + 1) : n * ((n + 1) / 2);
}

// out[r(r+1)/2 + c] = matrix(r, c), times sqrt(2) off the diagonal, for c <= r:
// only the lower triangle is read.
void psd_svec_dense(const std::vector<double>& matrix, double* out, std::size_t n);
void psd_svec_dense(const double* matrix, double* out, std::size_t n);

// The symmetric matrix of an svec, both triangles filled.
std::vector<double> psd_smat_dense(const double* svec, std::size_t n);

// The symmetric matrix of svec 2^-e: each entry is scaled before the division
// by sqrt(2), so that the scaling is exact also for subnormal entries.
std::vector<double> psd_smat_dense_scaled(const double* svec, std::size_t n, int e);

// The exponent that brings the largest finite entry of the m entries of an
// svec to [0.5, 1), or, with `even`, to [0.25, 1) by an even exponent (square
// roots then scale exactly). 0 when no entry is finite and nonzero.
int psd_svec_exponent(const double* svec, std::size_t m, bool even);

// One rotation per step, removing the largest |a(p, q)| of the strict upper
// triangle (first in row-major order on ties; NaN is never chosen). Stops when
// that entry is below a 2^-52 fraction of the input's largest entry, but never
// below 2^-1071 (jacobi_tolerance), or zero, or after 32 n^2 rotations. On return the
// diagonal of a holds the eigenvalues in index order (unsorted) and column k of
// v (resized to n*n) eigenvector k: input = V diag(a) V^T. The lower triangle
// is rotated along but never examined, so the input is not symmetrised. The
// pivot comes from each row's largest entry, kept up to date as rows and
// columns rotate, so a rotation costs O(n) rather than a search of n^2 / 2.
void jacobi_eigen(std::vector<double>& a, std::vector<double>& v, std::size_t n);

// a * b, each entry summed over k in ascending order from 0.0.
std::vector<double> matmul_square(const std::vector<double>& a, const std::vector<double>& b,
                                  std::size_t n);

// a^p through jacobi_eigen of a copy of a. Throws "<name> requires strictly
// positive definite matrices" at the first eigenvalue l with 0 >= l (NaN passes).
std::vector<double> spd_power(const std::vector<double>& a, std::size_t n, const char* name,
                              double p);

// W = S^(-1/2) (S^(1/2) Z S^(1/2))^(1/2) S^(-1/2), so W S W = Z, for the
// svec vectors s and z; not symmetrised. W(2^i S, 2^j Z) = 2^((j-i)/2) W(S, Z)
// exactly, so it is formed from s and z brought to the unit range by even
// powers of two and scaled back once per entry.
std::vector<double> psd_nt_scaling_point(const double* s, const double* z, std::size_t n);

// The same W at unit scale: W = 2^(shift/2) w, and H = 2^shift (w (*) w), so H
// is formed from w and scaled once per entry, never from a W whose entries
// may under- or overflow. Throws "PSD NT scaling requires strictly positive
// definite matrices" as psd_nt_scaling_point does.
struct PsdScaledPoint {
  std::vector<double> w;
  int shift;  // even
};
PsdScaledPoint psd_nt_scaling_point_scaled(const double* s, const double* z, std::size_t n);

// Throws "PSD NT scaling requires strictly positive definite matrices" when
// the H of this unit-scale point is not representable at its shift: an entry
// would overflow, or every entry would underflow to zero.
void psd_require_representable_h(const PsdScaledPoint& point, std::size_t n);

// Entry (row, col) of the m x m matrix of X -> W X W in svec coordinates
// (row, col < m; not checked). Reads only the four entries of W it needs.
double psd_skron_entry(const double* w, std::size_t n, std::size_t row, std::size_t col);
inline double psd_skron_entry(const std::vector<double>& w, std::size_t n, std::size_t row,
                              std::size_t col) {
  return psd_skron_entry(w.data(), n, row, col);
}

// H with H svec(X) = svec(W X W), row-major m x m, W from psd_nt_scaling_point;
// H s = z.
std::vector<double> psd_hmatrix_dense(const double* s, const double* z, std::size_t n);

// [[a, b], [b, c]]^p in closed form into (a_out, b_out, c_out); b is the true
// off-diagonal entry. The smaller eigenvalue comes from the determinant, so it
// keeps its relative accuracy (spd2_power_closed_form). Throws
// kPsdNtInputsMessage when an eigenvalue l has 0 >= l (NaN passes).
void spd2_power(double a, double b, double c, double p, double& a_out, double& b_out,
                double& c_out);

}  // namespace brivo::nolt::cones::cpp
