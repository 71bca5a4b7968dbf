#include "cones/host/psd.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cones/host/checks.hpp"
#include "cones/host/psd_linalg.hpp"
#include "cuda/cone_formulas.cuh"

namespace brivo::nolt::cones::cpp {

// Projection and violation are homogeneous of degree one: both are formed
// from the matrix times 2^-e, its largest finite entry in [0.5, 1), where no
// square or product of entries leaves the range, and scaled back by 2^e.

void psd_project(const double* x, double* out, std::size_t n) {
  if (n == 1) {
    out[0] = 0 > x[0] ? 0.0 : x[0];
    return;
  }
  const std::size_t m = psd_svec_length(n);
  const int e = psd_svec_exponent(x, m, false);
  std::vector<double> a = psd_smat_dense_scaled(x, n, e);
  std::vector<double> v;
  jacobi_eigen(a, v, n);
  std::vector<double> projected(n * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double lambda = a[k * n + k];
    const double clipped = 0 > lambda ? 0.0 : lambda;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        projected[i * n + j] += (v[i * n + k] * clipped) * v[j * n + k];
      }
    }
  }
  psd_svec_dense(projected, out, n);
  brivo_cuda_formulas::scale_by_power_of_two(out, m, e);
}

double psd_violation_core(const double* x, std::size_t n) {
  if (n == 1) return x[0] > 0 ? 0.0 : -x[0];
  const int e = psd_svec_exponent(x, psd_svec_length(n), false);
  std::vector<double> a = psd_smat_dense_scaled(x, n, e);
  std::vector<double> v;
  jacobi_eigen(a, v, n);
  // The eigenvalues on the diagonal, stride n + 1.
  return std::ldexp(brivo_cuda_formulas::negative_part_norm(a.data(), n, n + 1), e);
}


void psd_nt_scaling_batch_cpu(const double* s, const double* z, double* out, std::size_t n,
                              std::size_t batch) {
  if (n == 1) {
    std::fill(out, out + batch, 0.0);
    for (std::size_t i = 0; i < batch; ++i) {
      if (0 >= s[i] || 0 >= z[i]) throw_runtime_error(kPsdNtInputsMessage);
      const double ratio = z[i] / s[i];
      // Finite inputs whose quotient overflows or underflows to zero.
      if ((std::isinf(ratio) && std::isfinite(z[i])) || ratio == 0.0) {
        throw_runtime_error(kPsdNtInputsMessage);
      }
      out[i] = ratio;
    }
    return;
  }
  const std::size_t m = psd_svec_length(n);
  for (std::size_t i = 0; i < batch; ++i) {
    const double* si = s + i * m;
    const double* zi = z + i * m;
    double* block = out + i * m * m;
    if (n == 2) {
      double values[9];
      if (!brivo_cuda_formulas::psd2_scaling_block(si, zi, values)) {
        throw_runtime_error(kPsdNtInputsMessage);
      }
      std::copy(values, values + 9, block);
    } else {
      const std::vector<double> h = psd_hmatrix_dense(si, zi, n);
      std::copy(h.begin(), h.end(), block);
    }
  }
}

}  // namespace brivo::nolt::cones::cpp
