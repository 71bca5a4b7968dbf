#include "cones/host/psd_linalg.hpp"

#include <cmath>
#include <string>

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

namespace {

// The largest |a(i, j)| over j > i with the first column holding it, as a
// search with strictly-greater comparisons from 0.0 finds it: NaN never
// counts, and a row of zeros and NaN has magnitude 0.0 (its column is then
// meaningless, since such a row is never a pivot).
struct RowPivot {
  double magnitude;
  std::size_t column;
};

RowPivot scan_row(const double* row, std::size_t i, std::size_t n) {
  RowPivot best{0.0, n};
  for (std::size_t j = i + 1; j < n; ++j) {
    const double magnitude = std::fabs(row[j]);
    if (magnitude > best.magnitude) best = {magnitude, j};
  }
  return best;
}

// Entry `column` of the row now has `magnitude`; every entry the row's pivot
// was taken over is otherwise unchanged or offered too. An equal magnitude in
// an earlier column wins, as it would in a left-to-right search.
void offer(RowPivot& pivot, double magnitude, std::size_t column) {
  if (magnitude > pivot.magnitude || (magnitude == pivot.magnitude && column < pivot.column)) {
    pivot = {magnitude, column};
  }
}

// Row i (i < q, i != p) after a rotation of (p, q) changed its entries in
// columns p (seen only when i < p) and q. A row maximum that sat in one of
// them and shrank may now be anywhere in the row: only then is it rescanned.
void update_row_pivot(RowPivot& pivot, const double* row, std::size_t i, std::size_t p,
                      std::size_t q, std::size_t n) {
  const bool sees_p = i < p;
  if (pivot.column == q || (sees_p && pivot.column == p)) {
    if (!(std::fabs(row[pivot.column]) >= pivot.magnitude)) {  // shrank, or became NaN
      pivot = scan_row(row, i, n);
      return;
    }
    // Grown or equal: still above every unchanged entry of the row and ahead
    // of those equal to it; the offer below records its new magnitude.
  }
  if (sees_p) offer(pivot, std::fabs(row[p]), p);
  offer(pivot, std::fabs(row[q]), q);
}

}  // namespace

void jacobi_eigen(std::vector<double>& a, std::vector<double>& v, std::size_t n) {
  v.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  if (n < 2) return;

  const std::size_t rotations = kJacobiRotationsPerEntry * n * n;
  const double tolerance = brivo_cuda_formulas::jacobi_tolerance(a.data(), n * n);
  // The pivot of the whole strict upper triangle is the first row pivot of
  // largest magnitude. A rotation of (p, q) changes only rows p and q and
  // columns p and q, so the row pivots are kept up to date instead of
  // searching all n^2 / 2 entries for every rotation.
  std::vector<RowPivot> pivots(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) pivots[i] = scan_row(&a[i * n], i, n);
  for (std::size_t iteration = 0; iteration < rotations; ++iteration) {
    double best = 0.0;
    std::size_t p = 0;
    std::size_t q = 1;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (pivots[i].magnitude > best) {  // ties go to the first row
        best = pivots[i].magnitude;
        p = i;
        q = pivots[i].column;
      }
    }
    if (brivo_cuda_formulas::jacobi_converged(best, tolerance)) return;

    const double theta = 0.5 * std::atan2(2.0 * a[p * n + q], a[q * n + q] - a[p * n + p]);
    double s;
    double c;
    ::sincos(theta, &s, &c);

    for (std::size_t j = 0; j < n; ++j) {
      const double x = a[p * n + j];
      const double y = a[q * n + j];
      a[p * n + j] = c * x - s * y;
      a[q * n + j] = s * x + c * y;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double x = a[i * n + p];
      const double y = a[i * n + q];
      a[i * n + p] = c * x - s * y;
      a[i * n + q] = s * x + c * y;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double x = v[i * n + p];
      const double y = v[i * n + q];
      v[i * n + p] = c * x - s * y;
      v[i * n + q] = s * x + c * y;
    }

    // Rows below q are untouched in their upper part.
    for (std::size_t i = 0; i < q; ++i) {
      if (i != p) update_row_pivot(pivots[i], &a[i * n], i, p, q, n);
    }
    pivots[p] = scan_row(&a[p * n], p, n);
    if (q + 1 < n) pivots[q] = scan_row(&a[q * n], q, n);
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

std::vector<double> spd_power(const std::vector<double>& a, std::size_t n, const char* name,
                              double p) {
  std::vector<double> eigen = a;
  std::vector<double> v;
  jacobi_eigen(eigen, v, n);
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

std::vector<double> psd_nt_scaling_point(const double* s, const double* z, std::size_t n) {
  const std::vector<double> smat = psd_smat_dense(s, n);
  const std::vector<double> zmat = psd_smat_dense(z, n);
  const std::vector<double> root = spd_power(smat, n, kPsdNtName, 0.5);
  const std::vector<double> inverse_root = spd_power(smat, n, kPsdNtName, -0.5);
  const std::vector<double> middle = matmul_square(matmul_square(root, zmat, n), root, n);
  const std::vector<double> middle_root = spd_power(middle, n, kPsdNtName, 0.5);
  return matmul_square(matmul_square(inverse_root, middle_root, n), inverse_root, n);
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

}  // namespace

double psd_skron_entry(const double* w, std::size_t n, std::size_t row, std::size_t col) {
  const MatrixPosition rp = svec_position(row);
  const MatrixPosition cp = svec_position(col);
  const std::size_t i = rp.row, j = rp.col, k = cp.row, l = cp.col;
  if (k == l) {
    const double product = w[i * n + k] * w[j * n + k];
    return i == j ? product : product * kPsdSqrt2;
  }
  const double mixed = (w[j * n + l] * w[i * n + k] + w[i * n + l] * w[j * n + k]) / kPsdSqrt2;
  return i == j ? mixed : mixed * kPsdSqrt2;
}

std::vector<double> psd_hmatrix_dense(const double* s, const double* z, std::size_t n) {
  const std::vector<double> w = psd_nt_scaling_point(s, z, n);
  const std::size_t m = psd_svec_length(n);
  std::vector<double> h(m * m);
  for (std::size_t b = 0; b < m; ++b) {
    for (std::size_t a = 0; a < m; ++a) h[a * m + b] = psd_skron_entry(w, n, a, b);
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
