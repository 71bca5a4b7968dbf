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

void jacobi_eigen(std::vector<double>& a, std::vector<double>& v, std::size_t n) {
  v.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  if (n < 2) return;

  const std::size_t rotations = kJacobiRotationsPerEntry * n * n;
  const double tolerance = brivo_cuda_formulas::jacobi_tolerance(a.data(), n * n);
  for (std::size_t iteration = 0; iteration < rotations; ++iteration) {
    double best = 0.0;
    std::size_t p = 0;
    std::size_t q = 1;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double magnitude = std::fabs(a[i * n + j]);
        if (magnitude > best) {  // false for NaN, so NaN is never the pivot
          best = magnitude;
          p = i;
          q = j;
        }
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
