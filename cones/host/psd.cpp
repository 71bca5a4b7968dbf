#include "cones/host/psd.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cones/host/checks.hpp"
#include "cones/host/psd_linalg.hpp"

namespace brivo::nolt::cones::cpp {

void psd_project(const double* x, double* out, std::size_t n) {
  if (n == 1) {
    out[0] = 0 > x[0] ? 0.0 : x[0];
    return;
  }
  std::vector<double> a = psd_smat_dense(x, n);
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
}

double psd_violation_core(const double* x, std::size_t n) {
  if (n == 1) return x[0] > 0 ? 0.0 : -x[0];
  std::vector<double> a = psd_smat_dense(x, n);
  std::vector<double> v;
  jacobi_eigen(a, v, n);
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double lambda = a[k * n + k];
    if (0 > lambda) sum += lambda * lambda;
  }
  return std::sqrt(sum);
}

namespace {

// The closed-form 3 x 3 block of one order-2 pair; the GPU kernel evaluates
// the same expressions in the same order.
void psd2_scaling_block(const double* s, const double* z, double* block) {
  const double a = s[0], b = s[1] / kPsdSqrt2, c = s[2];
  double ra, rb, rc;  // S^(1/2)
  spd2_power(a, b, c, 0.5, ra, rb, rc);
  double ia, ib, ic;  // S^(-1/2)
  spd2_power(a, b, c, -0.5, ia, ib, ic);

  const double za = z[0], zb = z[1] / kPsdSqrt2, zc = z[2];
  const double t00 = za * ra + zb * rb;
  const double t01 = zb * ra + zc * rb;
  const double t10 = za * rb + zb * rc;
  const double t11 = zc * rc + zb * rb;
  const double m00 = ra * t00 + rb * t01;
  const double m01 = rb * t00 + rc * t01;
  const double m10 = ra * t10 + rb * t11;
  const double m11 = rc * t11 + rb * t10;

  double ma, mb, mc;  // (S^(1/2) Z S^(1/2))^(1/2), its off-diagonal averaged
  spd2_power(m00, (m01 + m10) * 0.5, m11, 0.5, ma, mb, mc);

  const double u00 = ia * ma + ib * mb;
  const double u01 = ia * mb + ib * mc;
  const double u10 = ma * ib + mb * ic;
  const double u11 = mc * ic + ib * mb;
  const double w00 = ia * u00 + ib * u01;
  const double w01 = u00 * ib + ic * u01;
  const double w10 = ia * u10 + ib * u11;
  const double w11 = ib * u10 + ic * u11;

  const double wa = w00, wb = (w01 + w10) * 0.5, wc = w11;
  const double edge_ab = (wa * kPsdSqrt2) * wb;
  const double edge_bc = (wb * kPsdSqrt2) * wc;
  const double values[9] = {wa * wa, edge_ab, wb * wb,
                            edge_ab, wa * wc + wb * wb, edge_bc,
                            wb * wb, edge_bc, wc * wc};
  std::copy(values, values + 9, block);
}

}  // namespace

void psd_nt_scaling_batch_cpu(const double* s, const double* z, double* out, std::size_t n,
                              std::size_t batch) {
  if (n == 1) {
    std::fill(out, out + batch, 0.0);
    for (std::size_t i = 0; i < batch; ++i) {
      if (0 >= s[i] || 0 >= z[i]) throw_runtime_error(kPsdNtInputsMessage);
      out[i] = z[i] / s[i];
    }
    return;
  }
  const std::size_t m = psd_svec_length(n);
  for (std::size_t i = 0; i < batch; ++i) {
    const double* si = s + i * m;
    const double* zi = z + i * m;
    double* block = out + i * m * m;
    if (n == 2) {
      psd2_scaling_block(si, zi, block);
    } else {
      const std::vector<double> h = psd_hmatrix_dense(si, zi, n);
      std::copy(h.begin(), h.end(), block);
    }
  }
}

}  // namespace brivo::nolt::cones::cpp
