// Batched Nesterov-Todd scaling matrices of the second-order cone on the GPU,
// H = P(a) P(b) P(c) with a = s^(1/2), c = s^(-1/2), u = P(c) z, b = u^(1/2).
//
// "custom": one block per (item, column) builds H e_j through three
// applications of the quadratic representation, recomputing every vector from
// s, z and a few block-shared scalars, so no global scratch is needed.
// "cublas": one block per item writes the three factor matrices, and two
// strided batched products multiply them; better for many small matrices.
//
// There is no interior test: inputs outside the cone give NaN or infinite
// entries in their own item's matrix only.
#include "cuda/cone_cuda.h"
#include "cuda/cone_formulas.cuh"

#include <cublas_v2.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cuda/launch.cuh"
#include "cuda/runtime_checks.cuh"

namespace {

constexpr unsigned kBlockThreads = 256;
// One double per thread: the block reductions' scratch.
constexpr std::size_t kScratchBytes = kBlockThreads * sizeof(double);
// The automatic choice takes cuBLAS only for small orders in large batches.
constexpr std::size_t kCublasMaxDim = 32;
constexpr std::size_t kCublasMinBatch = 16;

[[noreturn]] __attribute__((noinline)) void throw_cublas_error(int status, const char* call) {
  throw std::runtime_error(std::string(call) + " failed with cuBLAS status " +
                           std::to_string(status));
}

void check_cublas(int status, const char* call) {
  if (status != 0) throw_cublas_error(status, call);
}

void select_device(int device) { check_call(cudaSetDevice(device), "cudaSetDevice"); }

// --- device side --------------------------------------------------------------

// Sum of every thread's part over the block. Each thread gets the total, and
// the closing barrier keeps the next reduction from overwriting scratch while
// another thread still reads scratch[0].
__device__ double block_sum(double* scratch, double part) {
  const unsigned t = threadIdx.x;
  scratch[t] = part;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) scratch[t] += scratch[t + stride];
    __syncthreads();
  }
  const double total = scratch[0];
  __syncthreads();
  return total;
}

// x^p as its head and the scale of the tail of x, from l1^p and l2^p of the
// spectral values and the tail norm r.
__device__ void spectral_power(double pl1, double pl2, double r, double* head, double* scale) {
  *head = (pl1 + pl2) * 0.5;
  *scale = r > 0.0 ? ((pl1 - pl2) * 0.5) / r : 0.0;
}

// The second spectral value of u = P(s^(-1/2)) z from the heads and squared
// tail norms of s and z: u_0 - r(u) would cancel near the boundary.
__device__ double u_second_spectral(double s0, double s_tail_sq, double z0, double z_tail_sq,
                                    double u_l1) {
  const double r_s = sqrt(s_tail_sq);
  const double r_z = sqrt(z_tail_sq);
  return brivo_cuda_formulas::soc_scaled_second_spectral(s0 + r_s, s0 - r_s, z0 + r_z, z0 - r_z,
                                                         u_l1);
}

// Entry (i, j) of P(w) for tail entries w_i, w_j (ignored at index 0).
__device__ double quad_rep_entry(std::size_t i, std::size_t j, double w_i, double w_j,
                                 double top, double det, double two) {
  if (i == 0 && j == 0) return top;
  if (i == 0) return w_j * two;
  if (j == 0) return w_i * two;
  return i == j ? 2.0 * w_i * w_j + det : 2.0 * w_i * w_j;
}

// The scalars of a = s^(1/2), c = s^(-1/2) and b = u^(1/2), u = P(c) z, of
// one item: thread 0 writes them into block-shared storage.
struct SocFactorScalars {
  double a_head;
  double a_scale;
  double c_head;
  double c_scale;
  double c_top;
  double c_beta;
  double c_two_head;
  double b_head;
  double b_scale;
};

// The block sums every thread of the block holds: |s_tail|^2, c_tail . z_tail
// and |u_tail|^2.
struct SocFactorSums {
  double S;
  double D1;
  double U;
};

// u_i = (P(c) z)_i for i >= 1.
__device__ double soc_u_entry(const SocFactorScalars& f, const double* sk, const double* zk,
                              double D1, std::size_t i) {
  const double c_i = f.c_scale * sk[i];
  return 2.0 * c_i * D1 + f.c_two_head * c_i * zk[0] + f.c_beta * zk[i];
}

// The factors both scaling kernels start from, for item sk, zk; every thread
// of the block takes part (block sums and barriers) and returns with f set.
__device__ SocFactorSums soc_prepare_factor_scalars(const double* sk, const double* zk,
                                                    std::size_t dim, double* scratch,
                                                    SocFactorScalars* f) {
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;

  double part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) part += sk[i] * sk[i];
  const double S = block_sum(scratch, part);
  part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) part += zk[i] * zk[i];
  const double Z = block_sum(scratch, part);

  if (t == 0) {
    const double r = sqrt(S);
    const double l1 = sk[0] + r;
    const double l2 = sk[0] - r;
    spectral_power(pow(l1, 0.5), pow(l2, 0.5), r, &f->a_head, &f->a_scale);
    spectral_power(pow(l1, -0.5), pow(l2, -0.5), r, &f->c_head, &f->c_scale);
    f->c_top = S * f->c_scale * f->c_scale + f->c_head * f->c_head;
    f->c_beta = f->c_head * f->c_head - S * f->c_scale * f->c_scale;
    f->c_two_head = f->c_head + f->c_head;
  }
  __syncthreads();

  part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) part += f->c_scale * sk[i] * zk[i];
  const double D1 = block_sum(scratch, part);

  part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) {
    const double u_i = soc_u_entry(*f, sk, zk, D1, i);
    part += u_i * u_i;
  }
  const double U = block_sum(scratch, part);

  if (t == 0) {
    const double u0 = f->c_top * zk[0] + f->c_two_head * D1;
    const double r_u = sqrt(U);
    const double u_l1 = u0 + r_u;
    const double u_l2 = u_second_spectral(sk[0], S, zk[0], Z, u_l1);
    spectral_power(pow(u_l1, 0.5), pow(u_l2, 0.5), r_u, &f->b_head, &f->b_scale);
  }
  __syncthreads();
  return {S, D1, U};
}

// Block (k, j) writes column j of item k.
__global__ void soc_nt_scaling_columns_kernel(const double* s, const double* z, double* out,
                                              std::size_t dim) {
  double* scratch = brivo_dynamic_shared<double>();
  __shared__ SocFactorScalars f;
  __shared__ double temp2_head;

  const std::size_t k = blockIdx.x;
  const std::size_t j = blockIdx.y;
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;
  const double* sk = s + k * dim;
  const double* zk = z + k * dim;

  const SocFactorSums sums = soc_prepare_factor_scalars(sk, zk, dim, scratch, &f);
  const double S = sums.S;
  const double D1 = sums.D1;
  const double U = sums.U;
  const double a_head = f.a_head, a_scale = f.a_scale;
  const double c_scale = f.c_scale, c_top = f.c_top, c_beta = f.c_beta;
  const double c_two_head = f.c_two_head;
  const double b_head = f.b_head, b_scale = f.b_scale;
  const double b_top = U * b_scale * b_scale + b_head * b_head;
  const double b_beta = b_head * b_head - U * b_scale * b_scale;
  const double b_two_head = b_head + b_head;
  auto u_at = [&](std::size_t i) { return soc_u_entry(f, sk, zk, D1, i); };

  // y = P(c) e_j.
  const double c_j = j > 0 ? c_scale * sk[j] : 0.0;
  const double y0 = j == 0 ? c_top : c_j * c_two_head;
  auto y_at = [&](std::size_t i) {
    const double c_i = c_scale * sk[i];
    if (j == 0) return c_two_head * c_i;
    return i == j ? 2.0 * c_i * c_j + c_beta : 2.0 * c_i * c_j;
  };
  double part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) part += b_scale * u_at(i) * y_at(i);
  const double D2 = block_sum(scratch, part);

  if (t == 0) temp2_head = b_top * y0 + b_two_head * D2;
  __syncthreads();

  // v = P(b) y.
  const double v0 = temp2_head;
  auto v_at = [&](std::size_t i) {
    const double b_i = b_scale * u_at(i);
    return 2.0 * b_i * D2 + b_two_head * b_i * y0 + b_beta * y_at(i);
  };
  part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) part += a_scale * sk[i] * v_at(i);
  const double D3 = block_sum(scratch, part);

  // h = P(a) v, the column itself.
  const double a_top = a_head * a_head + S * a_scale * a_scale;
  const double a_det = a_head * a_head - S * a_scale * a_scale;
  const double a_two = 2.0 * a_head;
  double* column = out + k * dim * dim + j;
  for (std::size_t i = t; i < dim; i += T) {
    double h;
    if (i == 0) {
      h = a_top * v0 + a_two * D3;
    } else {
      const double a_i = a_scale * sk[i];
      h = 2.0 * a_i * D3 + a_det * v_at(i) + a_two * a_i * v0;
    }
    column[i * dim] = h;
  }
}

// Block k writes P(a), P(b) and P(c) of item k.
__global__ void soc_cublas_prepare_factors_kernel(const double* s, const double* z, double* P_a,
                                                  double* P_b, double* P_c, std::size_t dim) {
  double* scratch = brivo_dynamic_shared<double>();
  __shared__ SocFactorScalars f;

  const std::size_t k = blockIdx.x;
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;
  const double* sk = s + k * dim;
  const double* zk = z + k * dim;

  const SocFactorSums sums = soc_prepare_factor_scalars(sk, zk, dim, scratch, &f);
  const double S = sums.S;
  const double D1 = sums.D1;
  const double U = sums.U;
  const double a_head = f.a_head, a_scale = f.a_scale;
  const double c_scale = f.c_scale, c_top = f.c_top, c_beta = f.c_beta;
  const double c_two_head = f.c_two_head;
  const double b_head = f.b_head, b_scale = f.b_scale;
  auto u_at = [&](std::size_t i) { return soc_u_entry(f, sk, zk, D1, i); };

  const double a_top = a_head * a_head + S * a_scale * a_scale;
  const double a_det = a_head * a_head - S * a_scale * a_scale;
  const double a_two = 2.0 * a_head;
  const double b_top = b_head * b_head + U * b_scale * b_scale;
  const double b_det = b_head * b_head - U * b_scale * b_scale;
  const double b_two = 2.0 * b_head;
  const std::size_t entries = dim * dim;
  const std::size_t offset = k * entries;
  for (std::size_t e = t; e < entries; e += T) {
    const std::size_t i = e / dim;
    const std::size_t j = e % dim;
    const double s_i = i > 0 ? sk[i] : 0.0;
    const double s_j = j > 0 ? sk[j] : 0.0;
    const double u_i = i > 0 ? u_at(i) : 0.0;
    const double u_j = j > 0 ? u_at(j) : 0.0;
    P_a[offset + e] = quad_rep_entry(i, j, a_scale * s_i, a_scale * s_j, a_top, a_det, a_two);
    P_b[offset + e] = quad_rep_entry(i, j, b_scale * u_i, b_scale * u_j, b_top, b_det, b_two);
    P_c[offset + e] =
        quad_rep_entry(i, j, c_scale * s_i, c_scale * s_j, c_top, c_beta, c_two_head);
  }
}

// --- host side ------------------------------------------------------------------

// A cuBLAS handle works only on the device that was current at its creation,
// so there is one per device, each created on first use there and kept for
// the life of the process. A process on one device creates exactly one.
struct SocCublasHandle {
  cublasHandle_t handle = nullptr;
  bool pointer_mode_set = false;
};
std::map<int, SocCublasHandle> soc_cublas_handles;
std::mutex soc_cublas_mutex;

// cuBLAS takes 32-bit counts: larger batches go in slices.
constexpr std::size_t kMaxGemmBatch = INT_MAX;

// For every k < batch, c_k = a_k b_k (n x n, row-major, item stride n n), on
// `device`, which the caller has made current.
void soc_batched_gemm(const double* a, const double* b, double* c, std::size_t n,
                      std::size_t batch, int device, cudaStream_t stream) {
  std::lock_guard<std::mutex> lock(soc_cublas_mutex);
  SocCublasHandle& entry = soc_cublas_handles[device];
  if (entry.handle == nullptr) {
    cublasHandle_t created = nullptr;
    check_cublas(static_cast<int>(cublasCreate_v2(&created)), "cublasCreate");
    entry.handle = created;
  }
  // Retried on the next call if it failed, without creating a second handle.
  if (!entry.pointer_mode_set) {
    check_cublas(
        static_cast<int>(cublasSetPointerMode_v2(entry.handle, CUBLAS_POINTER_MODE_HOST)),
        "cublasSetPointerMode");
    entry.pointer_mode_set = true;
  }
  const cublasHandle_t handle = entry.handle;
  const cublasStatus_t set = cublasSetStream_v2(handle, stream);
  if (set != CUBLAS_STATUS_SUCCESS) throw_cublas_error(static_cast<int>(set), "cublasSetStream");

  const double one = 1.0;
  const double zero = 0.0;
  const int order = static_cast<int>(n);
  const long long stride = static_cast<long long>(n * n);
  for (std::size_t first = 0; first < batch; first += kMaxGemmBatch) {
    const std::size_t slice = batch - first < kMaxGemmBatch ? batch - first : kMaxGemmBatch;
    const std::size_t offset = first * n * n;
    // Column-major cuBLAS sees each row-major matrix transposed, so swapping
    // the operands gives the row-major product a_k b_k.
    const cublasStatus_t status = cublasDgemmStridedBatched(
        handle, CUBLAS_OP_N, CUBLAS_OP_N, order, order, order, &one, b + offset,
        order, stride, a + offset, order, stride, &zero, c + offset, order, stride,
        static_cast<int>(slice));
    if (status != CUBLAS_STATUS_SUCCESS) {
      throw_cublas_error(static_cast<int>(status), "cublasDgemmStridedBatched");
    }
  }
}

// The factor buffers P_a, P_b, P_c and the product Q. Released Q first, then
// P_c, P_b and P_a, on the normal path and on every failure path alike. The
// first cudaFree waits for the factor kernel and the products, so a fault of
// theirs comes back from it: release() frees all four and then reports the
// first failure. The destructor has buffers left to free only on failure
// paths, where the failure in flight is the one reported.
struct SocFactorBuffers {
  double* buffers[4] = {nullptr, nullptr, nullptr, nullptr};  // P_a, P_b, P_c, Q

  SocFactorBuffers() = default;
  SocFactorBuffers(const SocFactorBuffers&) = delete;
  SocFactorBuffers& operator=(const SocFactorBuffers&) = delete;
  ~SocFactorBuffers() {
    // An ignored status must not resurface at the next launch check.
    if (free_all() != cudaSuccess) (void)cudaGetLastError();
  }

  void allocate(std::size_t bytes) {
    for (double*& buffer : buffers) {
      void* p = nullptr;
      check_call(cudaMalloc(&p, bytes), "cudaMalloc");
      buffer = static_cast<double*>(p);
    }
  }

  void release() { check_call(free_all(), "cudaFree"); }

 private:
  // Frees every buffer still held; returns the first failure, or success.
  cudaError_t free_all() {
    cudaError_t first = cudaSuccess;
    for (int i = 3; i >= 0; --i) {
      if (buffers[i] != nullptr) {
        const cudaError_t status = cudaFree(buffers[i]);
        if (first == cudaSuccess) first = status;
      }
      buffers[i] = nullptr;
    }
    return first;
  }
};

// dim dim batch doubles in bytes; a size that does not fit saturates, so the
// allocation fails as out of memory.
std::size_t factor_bytes(std::size_t dim, std::size_t batch) {
  const std::size_t entries = dim * dim * batch;
  return entries > SIZE_MAX / sizeof(double) ? SIZE_MAX : entries * sizeof(double);
}

// Returns when out is complete: releasing the buffers waits for the products,
// and reports their faults.
void soc_nt_scaling_cublas(const double* s, const double* z, double* out, std::size_t dim,
                           std::size_t batch, int device, cudaStream_t stream) {
  SocFactorBuffers factors;
  factors.allocate(factor_bytes(dim, batch));
  double* P_a = factors.buffers[0];
  double* P_b = factors.buffers[1];
  double* P_c = factors.buffers[2];
  double* Q = factors.buffers[3];
  BRIVO_LAUNCH(soc_cublas_prepare_factors_kernel, dim3(grid_extent(batch), 1, 1), kBlockThreads,
               kScratchBytes, stream, s, z, P_a, P_b, P_c, dim);
  check_launch("soc_cublas_prepare_factors_kernel");
  soc_batched_gemm(P_a, P_b, Q, dim, batch, device, stream);
  soc_batched_gemm(Q, P_c, out, dim, batch, device, stream);
  factors.release();
}

void launch_columns(const double* s, const double* z, double* out, std::size_t dim,
                    std::size_t batch, cudaStream_t stream) {
  BRIVO_LAUNCH(soc_nt_scaling_columns_kernel, dim3(grid_extent(batch), grid_extent(dim)),
               kBlockThreads, kScratchBytes, stream, s, z, out, dim);
  check_launch("soc_nt_scaling_columns_kernel");
}

bool is_empty(std::size_t dim, std::size_t batch) { return dim == 0 || batch == 0; }

}  // namespace

const char* brivo_soc_nt_scaling_default_method_cuda(std::size_t dim, std::size_t batch) {
  if (dim > kCublasMaxDim) return "custom";
  return batch >= kCublasMinBatch ? "cublas" : "custom";
}

void brivo_soc_nt_scaling_batch_cuda(const double* s, const double* z, double* out,
                                     std::size_t dim, std::size_t batch, int device,
                                     cudaStream_t stream) {
  select_device(device);
  if (is_empty(dim, batch)) return;
  if (std::strcmp(brivo_soc_nt_scaling_default_method_cuda(dim, batch), "cublas") == 0) {
    soc_nt_scaling_cublas(s, z, out, dim, batch, device, stream);
  } else {
    launch_columns(s, z, out, dim, batch, stream);
  }
}

void brivo_soc_nt_scaling_batch_custom_cuda(const double* s, const double* z, double* out,
                                            std::size_t dim, std::size_t batch, int device,
                                            cudaStream_t stream) {
  select_device(device);
  if (is_empty(dim, batch)) return;
  launch_columns(s, z, out, dim, batch, stream);
}

void brivo_soc_nt_scaling_batch_cublas_cuda(const double* s, const double* z, double* out,
                                            std::size_t dim, std::size_t batch, int device,
                                            cudaStream_t stream) {
  select_device(device);
  if (is_empty(dim, batch)) return;
  soc_nt_scaling_cublas(s, z, out, dim, batch, device, stream);
}
