// PSD cone on the device: svec/smat conversion, the closed forms of orders 1
// and 2, the scaling point W (per-thread Jacobi, or batched cuBLAS products
// with Jacobi or cuSOLVER roots) and the scaling matrices H formed from W.
// Blocks of 128 threads throughout; scratch is stream-ordered on the caller's
// stream and released on every way out.
#include "cuda/cone_cuda.h"
#include "cuda/cone_formulas.cuh"
#include "cuda/launch.cuh"
#include "cuda/runtime_checks.cuh"

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBlock = 128;
// Largest order of the per-thread Jacobi kernels.
constexpr std::size_t kJacobiMaxOrder = 32;
// n x n work matrices per batch item of the per-thread kernels, in device
// scratch: local arrays would make every thread the device can hold resident
// reserve their size, however few threads a launch has.
constexpr std::size_t kGeneralWWork = 5;  // psd_general_w_kernel
constexpr std::size_t kJacobiWork = 2;    // psd_prepare_spd_kernel, psd_matrix_sqrt_kernel
// Largest order of every path that can reach the eigen-solver.
constexpr std::size_t kMaxOrder = 128;

[[noreturn]] void throw_status_error(int /*status*/, const char* call) {
  throw std::runtime_error(std::string(call) + " failed");
}

void check_status(int status, const char* call) {
  if (status != 0) throw_status_error(status, call);
}

[[noreturn]] void throw_dim_limit_error(std::size_t limit) {
  throw std::runtime_error("CUDA PSD NT scaling currently supports dim <= " +
                           std::to_string(limit));
}

[[noreturn]] void throw_w_order_error() {
  throw std::runtime_error("CUDA PSD W output is only used for dim >= 3");
}

unsigned grid_for(std::size_t work) { return grid_blocks_for(work, kBlock); }

// Every launch of this file, with the launch check under the kernel's name.
#define PSD_LAUNCH(kernel, grid, block, stream, ...)                  \
  do {                                                                \
    BRIVO_LAUNCH(kernel, grid, block, 0, stream, __VA_ARGS__);        \
    check_call(cudaGetLastError(), #kernel);                          \
  } while (0)

// ---------------------------------------------------------------------------
// Device formulas
// ---------------------------------------------------------------------------

constexpr double kSqrt2 = 1.4142135623730951;

// 64-bit, so one launch covers work of 2^32 entries and more (the H of a
// large batch) instead of wrapping around.
__device__ __forceinline__ std::size_t global_index() {
  return static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Row r and column c <= r of svec index k, walking the row starts from row 0.
__device__ __forceinline__ void svec_position(std::size_t k, std::size_t& r, std::size_t& c) {
  std::size_t row = 0;
  std::size_t rest = k;
  while (rest > row) {
    rest -= row + 1;
    ++row;
  }
  r = row;
  c = rest;
}

// The even exponent that brings the largest finite entry of an svec of m
// entries to [0.25, 1): W(2^i S, 2^j Z) = 2^((j-i)/2) W(S, Z) exactly, so the
// per-thread kernels form W from the scaled pair and scale it back once.
__device__ __forceinline__ int svec_even_exponent(const double* v, std::size_t m) {
  return brivo_cuda_formulas::scale_exponent(
      brivo_cuda_formulas::largest_finite_magnitude(v, m), true);
}

// Cyclic-free Jacobi: each rotation removes the largest strictly-upper entry.
// a ends (nearly) diagonal with the eigenvalues; column i of v is eigenvector i.
__device__ void jacobi_local(double* a, double* v, std::size_t n) {
  for (std::size_t i = 0; i < n * n; ++i) v[i] = 0.0;
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  if (n < 2) return;
  const std::size_t max_rotations = 32 * n * n;
  const double tolerance = brivo_cuda_formulas::jacobi_tolerance(a, n * n);
  for (std::size_t iter = 0; iter < max_rotations; ++iter) {
    double best = 0.0;
    std::size_t p = 0;
    std::size_t q = 1;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double x = fabs(a[i * n + j]);
        if (x > best) {
          best = x;
          p = i;
          q = j;
        }
      }
    }
    if (brivo_cuda_formulas::jacobi_converged(best, tolerance)) return;
    const double theta = 0.5 * atan2(2.0 * a[p * n + q], a[q * n + q] - a[p * n + p]);
    double s;
    double c;
    sincos(theta, &s, &c);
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

// lambda^p, for p = +-1/2 by a square root: that scales exactly with lambda
// (by 2^(k/2) for 2^k lambda, k even), which the normalised items rely on.
__device__ __forceinline__ double eigenvalue_power(double lambda, double p) {
  if (p == 0.5) return sqrt(lambda);
  if (p == -0.5) return 1.0 / sqrt(lambda);
  return pow(lambda, p);
}

// out = V diag(lambda^p) V^T from a Jacobi result (eigenvalues on the diagonal
// of a). No positivity test: a zero eigenvalue gives 0 or +inf, a negative one
// NaN, and those travel on into W.
__device__ void power_from_jacobi(const double* a, const double* v, double* out, std::size_t n,
                                  double p) {
  for (std::size_t i = 0; i < n * n; ++i) out[i] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = eigenvalue_power(a[i * n + i], p);
    for (std::size_t r = 0; r < n; ++r) {
      const double dv = d * v[r * n + i];
      for (std::size_t c = 0; c < n; ++c) {
        out[r * n + c] = fma(dv, v[c * n + i], out[r * n + c]);
      }
    }
  }
}

// c = a b for n x n row-major matrices, each entry summed over k upwards from 0.
__device__ void matmul_local(const double* a, const double* b, double* c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double acc = 0.0;
      for (std::size_t k = 0; k < n; ++k) acc = fma(a[i * n + k], b[k * n + j], acc);
      c[i * n + j] = acc;
    }
  }
}

// ---------------------------------------------------------------------------
// Conversions and closed forms
// ---------------------------------------------------------------------------

__global__ void psd_svec_kernel(const double* mat, double* svec, std::size_t n,
                                std::size_t batch) {
  const std::size_t m = n * (n + 1) / 2;
  const std::size_t t = global_index();
  if (t >= m * batch) return;
  const std::size_t b = t / m;
  const std::size_t k = t % m;
  std::size_t r = 0;
  std::size_t start = 0;
  while (r < n && start + r + 1 <= k) {
    start += r + 1;
    ++r;
  }
  const std::size_t c = k - start;
  const double v = mat[(b * n + r) * n + c];
  svec[t] = (r == c) ? v : v * kSqrt2;
}

__global__ void psd_smat_kernel(const double* svec, double* mat, std::size_t n,
                                std::size_t batch) {
  const std::size_t nn = n * n;
  const std::size_t t = global_index();
  if (t >= nn * batch) return;
  const std::size_t m = n * (n + 1) / 2;
  const std::size_t b = t / nn;
  const std::size_t e = t % nn;
  const std::size_t i = e / n;
  const std::size_t j = e % n;
  const std::size_t r = i > j ? i : j;
  const std::size_t c = i > j ? j : i;
  double v = svec[b * m + r * (r + 1) / 2 + c];
  if (i != j) v = v / kSqrt2;
  mat[t] = v;
}

__global__ void psd1_nt_scaling_kernel(const double* s, const double* z, double* out,
                                       std::size_t batch) {
  const std::size_t t = global_index();
  if (t >= batch) return;
  out[t] = z[t] / s[t];
}

__global__ void psd2_nt_scaling_kernel(const double* s, const double* z, double* out,
                                       std::size_t batch) {
  const std::size_t t = global_index();
  if (t >= batch) return;
  // No positivity test on the device: a non-positive eigenvalue turns into NaN.
  brivo_cuda_formulas::psd2_scaling_block(s + 3 * t, z + 3 * t, out + 9 * t);
}

// ---------------------------------------------------------------------------
// Scaling point W
// ---------------------------------------------------------------------------

// One thread (one block) per batch item, in the item's kGeneralWWork work
// matrices (from work + b kGeneralWWork n n).
__global__ void psd_general_w_kernel(const double* s, const double* z, double* w, double* work,
                                     std::size_t n, std::size_t batch) {
  const std::size_t b = blockIdx.x;
  if (b >= batch || threadIdx.x != 0) return;
  const std::size_t m = n * (n + 1) / 2;
  const std::size_t nn = n * n;
  double* const m0 = work + b * kGeneralWWork * nn;
  double* const m1 = m0 + nn;
  double* const m2 = m1 + nn;
  double* const m3 = m2 + nn;
  double* const m4 = m3 + nn;
  // Five matrices hold the eleven below: each later one takes the place of
  // one that is no longer read.
  double* const smat = m0;
  double* const zmat = m1;
  double* const vecs = m2;
  double* const root = m3;
  double* const inv_root = m4;
  double* const q = m0;         // smat and vecs are done once both roots exist
  double* const mid = m1;       // zmat is done once q exists
  double* const mid_vecs = m2;
  double* const mid_root = m0;  // q is done once mid exists
  double* const p = m3;         // root is done once mid exists
  double* const wp = m2;        // mid_vecs is done once mid_root exists

  const int es = svec_even_exponent(s + b * m, m);
  const int ez = svec_even_exponent(z + b * m, m);
  brivo_cuda_formulas::smat_scaled_into(s + b * m, smat, n, es);
  brivo_cuda_formulas::smat_scaled_into(z + b * m, zmat, n, ez);
  jacobi_local(smat, vecs, n);
  power_from_jacobi(smat, vecs, root, n, 0.5);
  power_from_jacobi(smat, vecs, inv_root, n, -0.5);
  matmul_local(root, zmat, q, n);
  matmul_local(q, root, mid, n);
  jacobi_local(mid, mid_vecs, n);
  power_from_jacobi(mid, mid_vecs, mid_root, n, 0.5);
  matmul_local(inv_root, mid_root, p, n);
  matmul_local(p, inv_root, wp, n);

  const brivo_cuda_formulas::PowerOfTwoScale scale((ez - es) / 2);
  double* wb = w + b * n * n;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      wb[i * n + j] = scale(0.5 * (wp[i * n + j] + wp[j * n + i]));
    }
  }
}

// Z = smat(z), S^(1/2) and S^(-1/2) of one batch item, for the batched
// products; the decomposition in the item's kJacobiWork work matrices. S and
// Z are taken at unit scale, by exponents es (even) and ez = es mod 4, so
// that W = 2^((ez - es) / 2) W' is restored exactly by writing S^(-1/2),
// which stands on both sides of W, times 2^((ez - es) / 4).
__global__ void psd_prepare_spd_kernel(const double* s, const double* z, double* zmat,
                                       double* root, double* inv_root, double* work,
                                       std::size_t n, std::size_t batch) {
  const std::size_t b = global_index();
  if (b >= batch) return;
  const std::size_t m = n * (n + 1) / 2;
  const std::size_t nn = n * n;
  double* const a = work + b * kJacobiWork * nn;
  double* const v = a + nn;
  const int es = svec_even_exponent(s + b * m, m);
  const int ez0 = brivo_cuda_formulas::scale_exponent(
      brivo_cuda_formulas::largest_finite_magnitude(z + b * m, m), false);
  const int ez = ez0 + ((es - ez0) % 4 + 4) % 4;  // largest scaled entry in [1/16, 1)
  brivo_cuda_formulas::smat_scaled_into(z + b * m, zmat + b * nn, n, ez);
  brivo_cuda_formulas::smat_scaled_into(s + b * m, a, n, es);
  jacobi_local(a, v, n);
  power_from_jacobi(a, v, root + b * nn, n, 0.5);
  power_from_jacobi(a, v, inv_root + b * nn, n, -0.5);
  brivo_cuda_formulas::scale_by_power_of_two(inv_root + b * nn, nn, (ez - es) / 4);
}

// Square root of one matrix; the input is taken as it is, not symmetrised.
// The decomposition runs in the item's kJacobiWork work matrices.
__global__ void psd_matrix_sqrt_kernel(const double* in, double* out, double* work,
                                       std::size_t n, std::size_t batch) {
  const std::size_t b = global_index();
  if (b >= batch) return;
  const std::size_t nn = n * n;
  double* const a = work + b * kJacobiWork * nn;
  double* const v = a + nn;
  for (std::size_t i = 0; i < nn; ++i) a[i] = in[b * nn + i];
  jacobi_local(a, v, n);
  power_from_jacobi(a, v, out + b * nn, n, 0.5);
}

// out = V diag(max(lambda, 1e-300)^power) V^T from the solver's output, whose
// eigenvector k is the contiguous run vectors[k n .. k n + n - 1]. fmax also
// turns a NaN eigenvalue into the floor.
__global__ void psd_reconstruct_power_from_eigh_kernel(const double* vectors,
                                                       const double* values, double* out,
                                                       std::size_t n, double power) {
  const std::size_t e = global_index();
  if (e >= n * n) return;
  const std::size_t r = e / n;
  const std::size_t c = e % n;
  double acc = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double f = pow(fmax(values[k], 1e-300), power);
    acc = fma(f * vectors[k * n + r], vectors[k * n + c], acc);
  }
  out[e] = acc;
}

// Each mirrored pair is averaged by exactly one thread, so the result is
// exactly symmetric.
__global__ void psd_symmetrize_kernel(double* a, std::size_t n, std::size_t batch) {
  const std::size_t nn = n * n;
  const std::size_t e = global_index();
  if (e >= nn * batch) return;
  const std::size_t local = e % nn;
  double* block = a + (e - local);
  const std::size_t i = local / n;
  const std::size_t j = e % n;
  if (i > j) return;
  if (i == j) {
    block[i * n + i] = block[i * n + i];
    return;
  }
  const double mean = 0.5 * (block[i * n + j] + block[j * n + i]);
  block[i * n + j] = mean;
  block[j * n + i] = mean;
}

// ---------------------------------------------------------------------------
// Scaling matrices H from W
// ---------------------------------------------------------------------------

__global__ void psd_general_operator_from_w_kernel(const double* w, double* out, std::size_t n,
                                                   std::size_t batch) {
  const std::size_t m = n * (n + 1) / 2;
  const std::size_t mm = m * m;
  const std::size_t e = global_index();
  if (e >= mm * batch) return;
  const std::size_t b = e / mm;
  const std::size_t row = (e % mm) / m;
  const std::size_t col = e % m;
  std::size_t i, j, k, l;
  svec_position(row, i, j);
  svec_position(col, k, l);
  const double* wb = w + b * n * n;
  double t;
  if (k == l) {
    t = wb[i * n + k] * wb[j * n + k];
  } else {
    t = (wb[j * n + l] * wb[i * n + k] + wb[i * n + l] * wb[j * n + k]) / kSqrt2;
  }
  out[e] = (i == j) ? t : t * kSqrt2;
}

// ---------------------------------------------------------------------------
// Library handles: created on first use and kept for the process, one pair per
// device (a handle belongs to the device current at its creation), apart from
// the second-order cone's handle.
// ---------------------------------------------------------------------------

struct PsdHandles {
  cublasHandle_t psd_cublas_handle{};
  bool cublas_created = false;
  bool pointer_mode_set = false;
  cusolverDnHandle_t psd_cusolver_handle{};
  bool cusolver_created = false;
};

// The device the running export selected; every export selects one first.
int psd_device = 0;

PsdHandles& handles_of_current_device() {
  static std::vector<PsdHandles> per_device;
  const std::size_t index = static_cast<std::size_t>(psd_device);
  if (index >= per_device.size()) per_device.resize(index + 1);
  return per_device[index];
}

// c_k = a_k b_k (row-major) for every item: cuBLAS is column-major, so the
// operands go in swapped order.
void psd_batched_gemm(const double* a, const double* b, double* c, std::size_t n,
                      std::size_t batch, cudaStream_t stream) {
  PsdHandles& handles = handles_of_current_device();
  cublasHandle_t& psd_cublas_handle = handles.psd_cublas_handle;
  if (!handles.cublas_created) {
    check_status(static_cast<int>(cublasCreate_v2(&psd_cublas_handle)), "cublasCreate");
    handles.cublas_created = true;
  }
  if (!handles.pointer_mode_set) {
    check_status(static_cast<int>(cublasSetPointerMode_v2(psd_cublas_handle,
                                                          CUBLAS_POINTER_MODE_HOST)),
                 "cublasSetPointerMode");
    handles.pointer_mode_set = true;
  }
  check_status(static_cast<int>(cublasSetStream_v2(psd_cublas_handle, stream)),
               "cublasSetStream");
  const double one = 1.0;
  const double zero = 0.0;
  const int order = static_cast<int>(n);
  const long long stride = static_cast<long long>(n * n);
  check_status(static_cast<int>(cublasDgemmStridedBatched(
                   psd_cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, order, order, order, &one, b,
                   order, stride, a, order, stride, &zero, c, order, stride,
                   static_cast<int>(batch))),
               "cublasDgemmStridedBatched");
}

// out_k = in_k^power for every item by the eigen-solver, one matrix after
// another through one work matrix and workspace; the host waits once, then
// checks every status word.
void psd_eigh_power(const double* in, double* out, std::size_t n, std::size_t batch,
                    cudaStream_t stream, double power) {
  PsdHandles& handles = handles_of_current_device();
  cusolverDnHandle_t& psd_cusolver_handle = handles.psd_cusolver_handle;
  if (!handles.cusolver_created) {
    check_status(static_cast<int>(cusolverDnCreate(&psd_cusolver_handle)), "cusolverDnCreate");
    handles.cusolver_created = true;
  }
  check_status(static_cast<int>(cusolverDnSetStream(psd_cusolver_handle, stream)),
               "cusolverDnSetStream");
  std::vector<int> host_status(batch, 0);
  const std::size_t nn = n * n;
  StreamScratch work(nn * sizeof(double), stream);
  StreamScratch values(n * sizeof(double), stream);
  StreamScratch status(batch * sizeof(int), stream);
  const int order = static_cast<int>(n);
  int lwork = 0;
  check_status(static_cast<int>(cusolverDnDsyevd_bufferSize(
                   psd_cusolver_handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, order,
                   work.data<double>(), order, values.data<double>(), &lwork)),
               "cusolverDnDsyevd_bufferSize");
  StreamScratch workspace(static_cast<std::size_t>(lwork) * sizeof(double), stream);
  // Plain pointers: the stand-in's launch captures its arguments by value.
  double* const work_matrix = work.data<double>();
  double* const eigenvalues = values.data<double>();
  for (std::size_t k = 0; k < batch; ++k) {
    check_call(cudaMemcpyAsync(work.data<double>(), in + k * nn, nn * sizeof(double),
                               cudaMemcpyDeviceToDevice, stream),
               "cudaMemcpyAsync");
    check_status(static_cast<int>(cusolverDnDsyevd(
                     psd_cusolver_handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER,
                     order, work.data<double>(), order, values.data<double>(),
                     workspace.data<double>(), lwork, status.data<int>() + k)),
                 "cusolverDnDsyevd");
    PSD_LAUNCH(psd_reconstruct_power_from_eigh_kernel, grid_for(nn), kBlock, stream,
               work_matrix, eigenvalues, out + k * nn, n, power);
  }
  check_call(cudaMemcpyAsync(host_status.data(), status.data<int>(), batch * sizeof(int),
                             cudaMemcpyDeviceToHost, stream),
             "cudaMemcpyAsync");
  check_call(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
  for (const int word : host_status) {
    if (word != 0) throw std::runtime_error("cusolverDnDsyevd reported nonzero devInfo");
  }
  workspace.release();
  status.release();
  values.release();
  work.release();
}

// W by batched products: Jacobi roots per thread up to order 32, solver roots
// above. Up to order 32 each item is taken at unit scale by the Jacobi kernel
// (psd_prepare_spd_kernel); the solver path works at the inputs' own scale.
void psd_w_cublas(const double* s, const double* z, double* w_out, std::size_t n,
                  std::size_t batch, cudaStream_t stream) {
  const std::size_t nn = n * n * batch;
  if (n <= kJacobiMaxOrder) {
    StreamScratch scratch((6 + kJacobiWork) * nn * sizeof(double), stream);
    double* zmat = scratch.data<double>();
    double* root = zmat + nn;
    double* inv_root = root + nn;
    double* t = inv_root + nn;
    double* mid = t + nn;
    double* mid_root = mid + nn;
    double* jacobi_work = mid_root + nn;  // both Jacobi kernels', one after the other
    PSD_LAUNCH(psd_prepare_spd_kernel, grid_for(batch), kBlock, stream, s, z, zmat, root,
               inv_root, jacobi_work, n, batch);
    psd_batched_gemm(root, zmat, t, n, batch, stream);
    psd_batched_gemm(t, root, mid, n, batch, stream);
    PSD_LAUNCH(psd_matrix_sqrt_kernel, grid_for(batch), kBlock, stream, mid, mid_root,
               jacobi_work, n, batch);
    psd_batched_gemm(inv_root, mid_root, t, n, batch, stream);
    psd_batched_gemm(t, inv_root, w_out, n, batch, stream);
    PSD_LAUNCH(psd_symmetrize_kernel, grid_for(nn), kBlock, stream, w_out, n, batch);
    scratch.release();
    return;
  }
  StreamScratch scratch(7 * nn * sizeof(double), stream);
  double* smat = scratch.data<double>();
  double* zmat = smat + nn;
  double* root = zmat + nn;
  double* inv_root = root + nn;
  double* t = inv_root + nn;
  double* mid = t + nn;
  double* mid_root = mid + nn;
  PSD_LAUNCH(psd_smat_kernel, grid_for(nn), kBlock, stream, s, smat, n, batch);
  PSD_LAUNCH(psd_smat_kernel, grid_for(nn), kBlock, stream, z, zmat, n, batch);
  psd_eigh_power(smat, root, n, batch, stream, 0.5);
  psd_eigh_power(smat, inv_root, n, batch, stream, -0.5);
  psd_batched_gemm(root, zmat, t, n, batch, stream);
  psd_batched_gemm(t, root, mid, n, batch, stream);
  psd_eigh_power(mid, mid_root, n, batch, stream, 0.5);
  psd_batched_gemm(inv_root, mid_root, t, n, batch, stream);
  psd_batched_gemm(t, inv_root, w_out, n, batch, stream);
  PSD_LAUNCH(psd_symmetrize_kernel, grid_for(nn), kBlock, stream, w_out, n, batch);
  scratch.release();
}

// Automatic choice for a batch of at least one and an order up to 128.
const char* psd_choose_method(std::size_t n, std::size_t batch) {
  if (n <= 2) return "analytic";
  if (batch >= 16) return "cublas";
  return n <= 7 ? "custom" : "cublas";
}

bool is_cublas(const char* method) { return std::strcmp(method, "cublas") == 0; }

void psd_w_dispatch(const double* s, const double* z, double* w_out, std::size_t n,
                    std::size_t batch, cudaStream_t stream, const char* method) {
  if (n < 3) throw_w_order_error();
  if (is_cublas(method)) {
    psd_w_cublas(s, z, w_out, n, batch, stream);
    return;
  }
  if (n > kJacobiMaxOrder) throw_dim_limit_error(kJacobiMaxOrder);
  StreamScratch work(kGeneralWWork * n * n * batch * sizeof(double), stream);
  double* const w_work = work.data<double>();
  PSD_LAUNCH(psd_general_w_kernel, grid_extent(batch), 1, stream, s, z, w_out, w_work, n,
             batch);
  work.release();
}

// One scratch block: W of every item, then the W kernel's work matrices.
void psd_custom_operator(const double* s, const double* z, double* out, std::size_t n,
                         std::size_t batch, cudaStream_t stream) {
  const std::size_t m = n * (n + 1) / 2;
  const std::size_t nn = n * n * batch;
  StreamScratch w((1 + kGeneralWWork) * nn * sizeof(double), stream);
  double* const w_scratch = w.data<double>();
  double* const w_work = w_scratch + nn;
  PSD_LAUNCH(psd_general_w_kernel, grid_extent(batch), 1, stream, s, z,
             w_scratch, w_work, n, batch);
  PSD_LAUNCH(psd_general_operator_from_w_kernel, grid_for(m * m * batch), kBlock, stream,
             w_scratch, out, n, batch);
  w.release();
}

void psd_cublas_operator(const double* s, const double* z, double* out, std::size_t n,
                         std::size_t batch, cudaStream_t stream) {
  const std::size_t m = n * (n + 1) / 2;
  StreamScratch w(n * n * batch * sizeof(double), stream);
  double* const w_scratch = w.data<double>();
  psd_w_cublas(s, z, w_scratch, n, batch, stream);
  PSD_LAUNCH(psd_general_operator_from_w_kernel, grid_for(m * m * batch), kBlock, stream,
             w_scratch, out, n, batch);
  w.release();
}

// Orders 1 and 2 take their closed forms whatever the method; returns whether
// it handled the call.
bool psd_closed_form(const double* s, const double* z, double* out, std::size_t n,
                     std::size_t batch, cudaStream_t stream) {
  if (n == 1) {
    PSD_LAUNCH(psd1_nt_scaling_kernel, grid_for(batch), kBlock, stream, s, z, out, batch);
    return true;
  }
  if (n == 2) {
    PSD_LAUNCH(psd2_nt_scaling_kernel, grid_for(batch), kBlock, stream, s, z, out, batch);
    return true;
  }
  return false;
}

void psd_nt_scaling_dispatch(const double* s, const double* z, double* out, std::size_t n,
                             std::size_t batch, cudaStream_t stream, const char* method) {
  if (psd_closed_form(s, z, out, n, batch, stream)) return;
  if (is_cublas(method)) {
    psd_cublas_operator(s, z, out, n, batch, stream);
    return;
  }
  if (n > kJacobiMaxOrder) throw_dim_limit_error(kJacobiMaxOrder);
  psd_custom_operator(s, z, out, n, batch, stream);
}

void select_device(int device) {
  check_call(cudaSetDevice(device), "cudaSetDevice");
  psd_device = device;
}

}  // namespace

const char* brivo_psd_nt_scaling_default_method_cuda(std::size_t n, std::size_t batch) {
  if (n <= 2) return "analytic";
  if (n <= 128 && (batch >= 16 || (n >= 8 && batch >= 1))) return "cublas";
  return "custom";
}

void brivo_psd_svec_cuda(const double* matrices, double* svecs, std::size_t n,
                         std::size_t batch, int device, cudaStream_t stream) {
  select_device(device);
  const std::size_t work = n * (n + 1) / 2 * batch;
  if (work == 0) return;
  PSD_LAUNCH(psd_svec_kernel, grid_for(work), kBlock, stream, matrices, svecs, n, batch);
}

void brivo_psd_smat_cuda(const double* svecs, double* matrices, std::size_t n,
                         std::size_t batch, int device, cudaStream_t stream) {
  select_device(device);
  const std::size_t work = n * n * batch;
  if (work == 0) return;
  PSD_LAUNCH(psd_smat_kernel, grid_for(work), kBlock, stream, svecs, matrices, n, batch);
}

void brivo_psd_nt_scaling_w_cuda(const double* s, const double* z, double* w_out, std::size_t n,
                                 std::size_t batch, int device, cudaStream_t stream) {
  select_device(device);
  if (batch == 0) return;
  if (n > kMaxOrder) throw_dim_limit_error(kMaxOrder);
  psd_w_dispatch(s, z, w_out, n, batch, stream, psd_choose_method(n, batch));
}

// Order 0 is empty work for the H exports (no caller passes it).
void brivo_psd_nt_scaling_batch_cuda(const double* s, const double* z, double* out,
                                     std::size_t n, std::size_t batch, int device,
                                     cudaStream_t stream) {
  select_device(device);
  if (batch == 0) return;
  if (n > kMaxOrder) throw_dim_limit_error(kMaxOrder);
  if (n == 0) return;
  psd_nt_scaling_dispatch(s, z, out, n, batch, stream, psd_choose_method(n, batch));
}

void brivo_psd_nt_scaling_batch_custom_cuda(const double* s, const double* z, double* out,
                                            std::size_t n, std::size_t batch, int device,
                                            cudaStream_t stream) {
  select_device(device);
  if (batch == 0) return;
  if (n > kJacobiMaxOrder) throw_dim_limit_error(kJacobiMaxOrder);
  if (n == 0 || psd_closed_form(s, z, out, n, batch, stream)) return;
  psd_custom_operator(s, z, out, n, batch, stream);
}

void brivo_psd_nt_scaling_batch_cublas_cuda(const double* s, const double* z, double* out,
                                            std::size_t n, std::size_t batch, int device,
                                            cudaStream_t stream) {
  select_device(device);
  if (batch == 0) return;
  if (n > kMaxOrder) throw_dim_limit_error(kMaxOrder);
  if (n == 0 || psd_closed_form(s, z, out, n, batch, stream)) return;
  psd_cublas_operator(s, z, out, n, batch, stream);
}
