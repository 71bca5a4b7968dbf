#include "cones/host/psd_linalg.hpp"

#include <cmath>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cones/host/checks.hpp"
#include "cuda/cone_formulas.cuh"

namespace brivo::nolt::cones::cpp {

void psd_svec_dense(const double* matrix, double* out, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t start = r * (r + 1) / 2;
    for (std::size_t c = 0; c < r; ++c) out[start + c] = matrix[r * n + c] * kPsdSqrt2;
    out[start + r] = matrix[r * n + r];
  }
}

void psd_svec_dense(const std::vector<double>& matrix, double* out, std::size_t n) {
  psd_svec_dense(matrix.data(), out, n);
}

std::vector<double> psd_smat_dense(const double* svec, std::size_t n) {
  std::vector<double> matrix(n * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t start = r * (r + 1) / 2;
    for (std::size_t c = 0; c < r; ++c) {
      const double v = svec[start + c] / kPsdSqrt2;
      matrix[r * n + c] = v;
      matrix[c * n + r] = v;
    }
    matrix[r * n + r] = svec[start + r];
  }
  return matrix;
}

std::vector<double> psd_smat_dense_scaled(const double* svec, std::size_t n, int e) {
  if (e == 0) return psd_smat_dense(svec, n);
  std::vector<double> matrix(n * n, 0.0);
  brivo_cuda_formulas::smat_scaled_into(svec, matrix.data(), n, e);
  return matrix;
}

int psd_svec_exponent(const double* svec, std::size_t m, bool even) {
  return brivo_cuda_formulas::scale_exponent(
      brivo_cuda_formulas::largest_finite_magnitude(svec, m), even);
}

namespace {

// max(0.0, the largest |x[k]| that is a number): what a left-to-right search
// that keeps a magnitude only when it is strictly greater ends with.
// maxpd(y, m) is exactly y > m ? y : m, NaN included, so the lanes never take
// a NaN and give the same maximum.
double largest_magnitude(const double* x, std::size_t count) {
  std::size_t k = 0;
  double largest = 0.0;
#if defined(__SSE2__)
  if (count >= 4) {
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d even = _mm_setzero_pd();
    __m128d odd = _mm_setzero_pd();
    for (; k + 4 <= count; k += 4) {
      even = _mm_max_pd(_mm_andnot_pd(sign, _mm_loadu_pd(x + k)), even);
      odd = _mm_max_pd(_mm_andnot_pd(sign, _mm_loadu_pd(x + k + 2)), odd);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_max_pd(even, odd));  // no NaN in either
    largest = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
  }
#endif
  for (; k < count; ++k) {
    const double magnitude = std::fabs(x[k]);
    if (magnitude > largest) largest = magnitude;
  }
  return largest;
}

// The largest |a(i, j)| over j > i with the first column holding it, as the
// search over the whole triangle finds it: NaN never counts, and a row of
// zeros and NaN has magnitude 0.0 (its column is then meaningless, since such
// a row is never a pivot).
struct RowPivot {
  double magnitude;
  std::size_t column;
};

RowPivot scan_row(const double* row, std::size_t i, std::size_t n) {
  const double largest = largest_magnitude(row + i + 1, n - i - 1);
  if (largest == 0.0) return {0.0, n};
  std::size_t j = i + 1;
  while (!(std::fabs(row[j]) == largest)) ++j;  // it is one of them
  return {largest, j};
}

// Entry `column` of the row now has `magnitude`; every entry the row's pivot
// was taken over is otherwise unchanged or offered too. An equal magnitude in
// an earlier column wins, as it would in a left-to-right search.
void offer(RowPivot& pivot, double magnitude, std::size_t column) {
  const bool wins =
      magnitude > pivot.magnitude || (magnitude == pivot.magnitude && column < pivot.column);
  pivot.magnitude = wins ? magnitude : pivot.magnitude;
  pivot.column = wins ? column : pivot.column;
}

// Row i (i < q, i != p) after a rotation of (p, q) changed its entries in
// columns p (part of its upper triangle only when i < p) and q. A row maximum
// that sat in one of them and shrank may now be anywhere in the row: only then
// is it rescanned.
template <bool kSeesP>
void update_row_pivot(RowPivot& pivot, const double* row, std::size_t i, std::size_t p,
                      std::size_t q, std::size_t n) {
  if (pivot.column == q || (kSeesP && pivot.column == p)) {
    if (!(std::fabs(row[pivot.column]) >= pivot.magnitude)) {  // shrank, or became NaN
      pivot = scan_row(row, i, n);
      return;
    }
    // Grown or equal: still above every unchanged entry of the row and ahead
    // of those equal to it; the offer below records its new magnitude.
  }
  if (kSeesP) offer(pivot, std::fabs(row[p]), p);
  offer(pivot, std::fabs(row[q]), q);
}

// The pivot of the whole strict upper triangle: the first row pivot of
// largest magnitude, (0, 1) with 0.0 when there is none.
struct Pivot {
  double magnitude = 0.0;
  std::size_t p = 0;
  std::size_t q = 1;

  void consider(const RowPivot& row, std::size_t i) {
    const bool larger = row.magnitude > magnitude;  // ties go to the first row
    magnitude = larger ? row.magnitude : magnitude;
    p = larger ? i : p;
    q = larger ? row.column : q;
  }
};

// x' = c x - s y, y' = s x + c y for rows p and q of a and of v.
void rotate_rows(double* __restrict ap, double* __restrict aq, double* __restrict vp,
                 double* __restrict vq, double c, double s, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double x = ap[k];
    const double y = aq[k];
    ap[k] = c * x - s * y;
    aq[k] = s * x + c * y;
    const double vx = vp[k];
    const double vy = vq[k];
    vp[k] = c * vx - s * vy;
    vq[k] = s * vx + c * vy;
  }
}

void rotate_pair(double* row, std::size_t p, std::size_t q, double c, double s) {
  const double x = row[p];
  const double y = row[q];
  row[p] = c * x - s * y;
  row[q] = s * x + c * y;
}

}  // namespace

void jacobi_eigen(std::vector<double>& a, std::vector<double>& v, std::size_t n) {
  v.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  if (n < 2) return;

  const std::size_t rotations = kJacobiRotationsPerEntry * n * n;
  const double tolerance = brivo_cuda_formulas::jacobi_tolerance(a.data(), n * n);
  // A rotation of (p, q) changes only rows p and q and columns p and q, so
  // each row's pivot is kept up to date instead of searching all n^2 / 2
  // entries for every rotation.
  std::vector<RowPivot> pivots(n - 1);
  Pivot pivot;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    pivots[i] = scan_row(&a[i * n], i, n);
    pivot.consider(pivots[i], i);
  }
  // v holds V^T until the end, so that the eigenvector update runs along two
  // contiguous rows; every entry gets the same operations as in V.
  for (std::size_t iteration = 0; iteration < rotations; ++iteration) {
    if (brivo_cuda_formulas::jacobi_converged(pivot.magnitude, tolerance)) break;
    const std::size_t p = pivot.p;
    const std::size_t q = pivot.q;

    const double theta = 0.5 * std::atan2(2.0 * a[p * n + q], a[q * n + q] - a[p * n + p]);
    double s;
    double c;
    ::sincos(theta, &s, &c);

    rotate_rows(&a[p * n], &a[q * n], &v[p * n], &v[q * n], c, s, n);
    // The column rotation, on the rows the row rotation produced. Each row is
    // final once its two entries are rotated, so its pivot is brought up to
    // date and the next pivot chosen in the same pass; the upper part of the
    // rows below q does not change.
    pivot = Pivot{};
    for (std::size_t i = 0; i < p; ++i) {
      double* const row = &a[i * n];
      rotate_pair(row, p, q, c, s);
      update_row_pivot<true>(pivots[i], row, i, p, q, n);
      pivot.consider(pivots[i], i);
    }
    rotate_pair(&a[p * n], p, q, c, s);
    pivots[p] = scan_row(&a[p * n], p, n);
    pivot.consider(pivots[p], p);
    for (std::size_t i = p + 1; i < q; ++i) {
      double* const row = &a[i * n];
      rotate_pair(row, p, q, c, s);
      update_row_pivot<false>(pivots[i], row, i, p, q, n);
      pivot.consider(pivots[i], i);
    }
    for (std::size_t i = q; i < n; ++i) rotate_pair(&a[i * n], p, q, c, s);
    if (q + 1 < n) pivots[q] = scan_row(&a[q * n], q, n);
    for (std::size_t i = q; i + 1 < n; ++i) pivot.consider(pivots[i], i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) std::swap(v[i * n + k], v[k * n + i]);
  }
}

std::vector<double> matmul_square(const std::vector<double>& a, const std::vector<double>& b,
                                  std::size_t n) {
  std::vector<double> product(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t j = 0; j < n; ++j) product[i * n + j] += a[i * n + k] * b[k * n + j];
    }
  }
  return product;
}

namespace {

// a^p from the decomposition jacobi_eigen made of a (eigenvalues on the
// diagonal of `eigen`, eigenvectors in the columns of v).
std::vector<double> power_from_eigen(const std::vector<double>& eigen,
                                     const std::vector<double>& v, std::size_t n,
                                     const char* name, double p) {
  std::vector<double> result(n * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double lambda = eigen[k * n + k];
    if (0 >= lambda) {
      throw_runtime_error(std::string(name) + " requires strictly positive definite matrices");
    }
    const double w = std::pow(lambda, p);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) result[i * n + j] += (v[i * n + k] * w) * v[j * n + k];
    }
  }
  return result;
}

}  // namespace

std::vector<double> spd_power(const std::vector<double>& a, std::size_t n, const char* name,
                              double p) {
  std::vector<double> eigen = a;
  std::vector<double> v;
  jacobi_eigen(eigen, v, n);
  return power_from_eigen(eigen, v, n, name, p);
}

namespace {

// An infinite off-diagonal entry between two finite diagonal entries makes a
// principal 2 x 2 minor -inf: such a matrix is not positive definite, although
// its decomposition would give NaN instead of saying so.
void require_no_infinite_coupling(const std::vector<double>& a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (std::isinf(a[i * n + j]) && std::isfinite(a[i * n + i]) &&
          std::isfinite(a[j * n + j])) {
        throw_runtime_error(kPsdNtMatricesMessage);
      }
    }
  }
}

}  // namespace

PsdScaledPoint psd_nt_scaling_point_scaled(const double* s, const double* z, std::size_t n) {
  const std::size_t m = psd_svec_length(n);
  const int es = psd_svec_exponent(s, m, true);
  const int ez = psd_svec_exponent(z, m, true);
  const std::vector<double> smat = psd_smat_dense_scaled(s, n, es);
  const std::vector<double> zmat = psd_smat_dense_scaled(z, n, ez);
  require_no_infinite_coupling(smat, n);
  // Both powers of S from one decomposition: a second one would repeat the
  // same rotations bit for bit.
  std::vector<double> eigen = smat;
  std::vector<double> v;
  jacobi_eigen(eigen, v, n);
  const std::vector<double> root = power_from_eigen(eigen, v, n, kPsdNtName, 0.5);
  const std::vector<double> inverse_root = power_from_eigen(eigen, v, n, kPsdNtName, -0.5);
  require_no_infinite_coupling(zmat, n);
  const std::vector<double> middle = matmul_square(matmul_square(root, zmat, n), root, n);
  const std::vector<double> middle_root = spd_power(middle, n, kPsdNtName, 0.5);
  return {matmul_square(matmul_square(inverse_root, middle_root, n), inverse_root, n), ez - es};
}

std::vector<double> psd_nt_scaling_point(const double* s, const double* z, std::size_t n) {
  PsdScaledPoint point = psd_nt_scaling_point_scaled(s, z, n);
  brivo_cuda_formulas::scale_by_power_of_two(point.w.data(), n * n, point.shift / 2);
  return std::move(point.w);
}

namespace {

struct MatrixPosition {
  std::size_t row;
  std::size_t col;  // <= row
};

MatrixPosition svec_position(std::size_t index) {
  std::size_t r = 0;
  while (index > r) {
    index -= r + 1;
    ++r;
  }
  return {r, index};
}

double skron_at(const double* w, std::size_t n, MatrixPosition rp, MatrixPosition cp) {
  const std::size_t i = rp.row, j = rp.col, k = cp.row, l = cp.col;
  if (k == l) {
    const double product = w[i * n + k] * w[j * n + k];
    return i == j ? product : product * kPsdSqrt2;
  }
  const double mixed = (w[j * n + l] * w[i * n + k] + w[i * n + l] * w[j * n + k]) / kPsdSqrt2;
  return i == j ? mixed : mixed * kPsdSqrt2;
}

}  // namespace

double psd_skron_entry(const double* w, std::size_t n, std::size_t row, std::size_t col) {
  return skron_at(w, n, svec_position(row), svec_position(col));
}

void psd_require_representable_h(const PsdScaledPoint& point, std::size_t n) {
  namespace f = brivo_cuda_formulas;
  // The largest |H| entry lies between that of W squared (an entry W_ik^2)
  // and twice it; only near the ends of the range is it formed exactly.
  const double largest_w = f::largest_finite_magnitude(point.w.data(), n * n);
  const double square = largest_w * largest_w;
  if (f::representable_scaled(4.0 * square, point.shift) &&
      f::representable_scaled(0.25 * square, point.shift)) {
    return;
  }
  const std::size_t m = psd_svec_length(n);
  double largest = 0.0;
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = 0; b < m; ++b) {
      const double h = std::fabs(psd_skron_entry(point.w, n, a, b));
      if (h > largest && h <= 1.79769313486231570815e308) largest = h;
    }
  }
  if (!f::representable_scaled(largest, point.shift)) throw_runtime_error(kPsdNtMatricesMessage);
}

std::vector<double> psd_hmatrix_dense(const double* s, const double* z, std::size_t n) {
  const PsdScaledPoint point = psd_nt_scaling_point_scaled(s, z, n);
  psd_require_representable_h(point, n);
  const double* const w = point.w.data();
  const std::size_t m = psd_svec_length(n);
  // The matrix position of every svec index once, in svec order, instead of
  // walking the rows again for each of the m^2 entries.
  std::vector<MatrixPosition> positions;
  positions.reserve(m);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c <= r; ++c) positions.push_back({r, c});
  }
  const brivo_cuda_formulas::PowerOfTwoScale scale(point.shift);
  std::vector<double> h(m * m);
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = 0; b < m; ++b) {
      h[a * m + b] = scale(skron_at(w, n, positions[a], positions[b]));
    }
  }
  return h;
}

void spd2_power(double a, double b, double c, double p, double& a_out, double& b_out,
                double& c_out) {
  double out[3];
  const bool positive = brivo_cuda_formulas::spd2_power_closed_form(
      a, b, c, brivo_cuda_formulas::psd2_determinant(a, b, c), p, out);
  if (!positive) throw_runtime_error(kPsdNtInputsMessage);
  a_out = out[0];
  b_out = out[1];
  c_out = out[2];
}

}  // namespace brivo::nolt::cones::cpp
