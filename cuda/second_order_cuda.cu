// Batched Nesterov-Todd scaling matrices of the second-order cone on the GPU,
// H = P(v) = 2 v v^T - det(v) R with v = P(s^(-1/2)) (P(s^(1/2)) z)^(1/2),
// from the closed form of brivo_cuda_formulas (shared with the host), on the
// pair normalised by exact powers of two per item.
//
// "custom": one block per (item, column) forms the scalars of v with block
// reductions and writes column j from v, recomputing v_i from s and z, so no
// global scratch is needed.
// "cublas": one block per item writes v (scaled) into a buffer and -det(v) R
// into the output, and one strided batched product of rank one adds 2 v v^T;
// better for many small matrices.
//
// There is no interior test: inputs outside the cone give NaN, infinite or
// meaningless entries in their own item's matrix only.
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

// The largest of every thread's part over the block (parts are >= 0, and a
// NaN part never wins), with the barriers of block_sum.
__device__ double block_max(double* scratch, double part) {
  const unsigned t = threadIdx.x;
  scratch[t] = part;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride && scratch[t + stride] > scratch[t]) scratch[t] = scratch[t + stride];
    __syncthreads();
  }
  const double total = scratch[0];
  __syncthreads();
  return total;
}

// The number of entries first, first + T, ... below count.
__device__ std::size_t strided_count(std::size_t first, std::size_t T, std::size_t count) {
  return first < count ? (count - 1 - first) / T + 1 : 0;
}

// The largest finite magnitude of x[0..count) over the block.
__device__ double block_largest_finite(double* scratch, const double* x, std::size_t count) {
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;
  return block_max(scratch, brivo_cuda_formulas::largest_finite_magnitude(
                                x + t, strided_count(t, T, count), T));
}

// The tail norm of x 2^-e (entries 1..dim-1) over the block. A plain sum of
// squares outside the band is formed again from the entries scaled by a
// power of two; every thread takes the same branch (the sum is the block's).
__device__ double block_scaling_tail_norm(double* scratch, const double* x, int e,
                                          std::size_t dim) {
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;
  double part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) {
    const double x_i = ldexp(x[i], -e);
    part += x_i * x_i;
  }
  const double sum = block_sum(scratch, part);
  if (brivo_cuda_formulas::sum_of_squares_in_band(sum)) return sqrt(sum);
  part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) {
    const double magnitude = fabs(ldexp(x[i], -e));
    if (magnitude > part && magnitude <= 1.79769313486231570815e308) part = magnitude;
  }
  const double largest = block_max(scratch, part);
  if (!(largest > 0.0)) return sqrt(sum);
  const int f = brivo_cuda_formulas::scale_exponent(largest, false);
  part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) {
    const double x_i = ldexp(x[i], -e - f);
    part += x_i * x_i;
  }
  return ldexp(sqrt(block_sum(scratch, part)), f);
}

// What every thread of an item's block knows after soc_nt_prepare: the
// scalars of v and the exponents of the normalisation.
struct SocNtItem {
  brivo_cuda_formulas::SocNtScalars f;
  int e_s;
  int e_z;
};

// Normalisation, tail norms, tail dot product and the scalars of v for item
// sk, zk; every thread of the block takes part (block reductions and
// barriers). Thread 0 forms the scalars into block-shared storage.
__device__ SocNtItem soc_nt_prepare(const double* sk, const double* zk, std::size_t dim,
                                    double* scratch, brivo_cuda_formulas::SocNtScalars* shared) {
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;
  const int e_s = brivo_cuda_formulas::scale_exponent(block_largest_finite(scratch, sk, dim), true);
  const int e_z = brivo_cuda_formulas::scale_exponent(block_largest_finite(scratch, zk, dim), true);
  const double rs = block_scaling_tail_norm(scratch, sk, e_s, dim);
  const double rz = block_scaling_tail_norm(scratch, zk, e_z, dim);
  double part = 0.0;
  for (std::size_t i = t + 1; i < dim; i += T) part += ldexp(sk[i], -e_s) * ldexp(zk[i], -e_z);
  const double dot = block_sum(scratch, part);
  if (t == 0) {
    *shared = brivo_cuda_formulas::soc_nt_scalars(ldexp(sk[0], -e_s), rs, ldexp(zk[0], -e_z),
                                                  rz, dot);
  }
  __syncthreads();
  return {*shared, e_s, e_z};
}

// v_i of the normalised item. Not inlined, so that every block forms v_i with
// the same instructions whichever call asks, and H stays symmetric bit for
// bit whatever the compiler contracts.
__device__ __noinline__ double soc_nt_v_at(const double* sk, const double* zk,
                                           const SocNtItem& item, std::size_t i) {
  return brivo_cuda_formulas::soc_nt_v_entry(i == 0, ldexp(sk[i], -item.e_s),
                                             ldexp(zk[i], -item.e_z), item.f);
}

// Block (k, j) writes column j of item k: H_ij = 2 v_i v_j - det(v) R_ij,
// scaled by 2^(e_z - e_s).
__global__ void soc_nt_scaling_columns_kernel(const double* s, const double* z, double* out,
                                              std::size_t dim) {
  double* scratch = brivo_dynamic_shared<double>();
  __shared__ brivo_cuda_formulas::SocNtScalars shared;

  const std::size_t k = blockIdx.x;
  const std::size_t j = blockIdx.y;
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;
  const double* sk = s + k * dim;
  const double* zk = z + k * dim;
  const SocNtItem item = soc_nt_prepare(sk, zk, dim, scratch, &shared);
  const int e = item.e_z - item.e_s;
  double* column = out + k * dim * dim + j;
  if (dim == 1) {
    // P(v) = v_0^2 = det(v) = z_0 / s_0.
    if (t == 0) column[0] = ldexp(item.f.det_v, e);
    return;
  }
  const double v_j = soc_nt_v_at(sk, zk, item, j);
  for (std::size_t i = t; i < dim; i += T) {
    const double v_i = soc_nt_v_at(sk, zk, item, i);
    column[i * dim] = ldexp(brivo_cuda_formulas::soc_nt_entry(i, j, v_i, v_j, item.f.det_v), e);
  }
}

// Block k writes, for item k, the vector V = v 2^((e_z - e_s) / 2) (the
// exponents are even) and the matrix -det(v) 2^(e_z - e_s) R into out, which
// the rank-one product then completes to H = 2 V V^T - det(v) 2^(e_z - e_s) R.
__global__ void soc_cublas_prepare_factors_kernel(const double* s, const double* z, double* V,
                                                  double* out, std::size_t dim) {
  double* scratch = brivo_dynamic_shared<double>();
  __shared__ brivo_cuda_formulas::SocNtScalars shared;

  const std::size_t k = blockIdx.x;
  const std::size_t t = threadIdx.x;
  const std::size_t T = blockDim.x;
  const double* sk = s + k * dim;
  const double* zk = z + k * dim;
  const SocNtItem item = soc_nt_prepare(sk, zk, dim, scratch, &shared);
  const int e = item.e_z - item.e_s;
  // Order 1: V = 0 and the diagonal holds det(v) itself (P(v) = det(v)).
  const double head = dim == 1 ? ldexp(item.f.det_v, e) : -ldexp(item.f.det_v, e);
  const double tail = ldexp(item.f.det_v, e);
  for (std::size_t i = t; i < dim; i += T) {
    V[k * dim + i] = dim == 1 ? 0.0 : ldexp(soc_nt_v_at(sk, zk, item, i), e / 2);
  }
  const std::size_t entries = dim * dim;
  double* block = out + k * entries;
  for (std::size_t p = t; p < entries; p += T) {
    const std::size_t i = p / dim;
    const std::size_t j = p % dim;
    block[p] = i != j ? 0.0 : (i == 0 ? head : tail);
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

// For every k < batch, c_k = 2 v_k v_k^T + c_k (v_k of n doubles at item
// stride n, c_k n x n at item stride n n; symmetric, so the layout does not
// matter): one strided batched product with k = 1 and beta = 1, on `device`,
// which the caller has made current.
void soc_batched_rank_one(const double* v, double* c, std::size_t n, std::size_t batch,
                          int device, cudaStream_t stream) {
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

  const double two = 2.0;
  const double one = 1.0;
  const int order = static_cast<int>(n);
  const long long vector_stride = static_cast<long long>(n);
  const long long matrix_stride = static_cast<long long>(n * n);
  for (std::size_t first = 0; first < batch; first += kMaxGemmBatch) {
    const std::size_t slice = batch - first < kMaxGemmBatch ? batch - first : kMaxGemmBatch;
    // A = v_k as an n x 1 matrix (lda n), B = v_k^T as a 1 x n matrix (ldb 1).
    const cublasStatus_t status = cublasDgemmStridedBatched(
        handle, CUBLAS_OP_N, CUBLAS_OP_N, order, order, 1, &two, v + first * n, order,
        vector_stride, v + first * n, 1, vector_stride, &one, c + first * n * n, order,
        matrix_stride, static_cast<int>(slice));
    if (status != CUBLAS_STATUS_SUCCESS) {
      throw_cublas_error(static_cast<int>(status), "cublasDgemmStridedBatched");
    }
  }
}

// The buffer V of the cuBLAS method (dim batch doubles). The cudaFree waits
// for the kernel and the product, so a fault of theirs comes back from it and
// is reported after the buffer is released. The destructor has the buffer
// left to free only on failure paths, where the failure in flight is the one
// reported.
struct SocVectorBuffer {
  double* data = nullptr;

  SocVectorBuffer() = default;
  SocVectorBuffer(const SocVectorBuffer&) = delete;
  SocVectorBuffer& operator=(const SocVectorBuffer&) = delete;
  ~SocVectorBuffer() {
    // An ignored status must not resurface at the next launch check.
    if (free_held() != cudaSuccess) (void)cudaGetLastError();
  }

  void allocate(std::size_t bytes) {
    void* p = nullptr;
    check_call(cudaMalloc(&p, bytes), "cudaMalloc");
    data = static_cast<double*>(p);
  }

  void release() { check_call(free_held(), "cudaFree"); }

 private:
  cudaError_t free_held() {
    if (data == nullptr) return cudaSuccess;
    const cudaError_t status = cudaFree(data);
    data = nullptr;
    return status;
  }
};

// dim batch doubles in bytes; a size that does not fit saturates, so the
// allocation fails as out of memory.
std::size_t vector_bytes(std::size_t dim, std::size_t batch) {
  const std::size_t entries = dim * batch;
  return entries > SIZE_MAX / sizeof(double) ? SIZE_MAX : entries * sizeof(double);
}

// Returns when out is complete: releasing the buffer waits for the product,
// and reports its faults.
void soc_nt_scaling_cublas(const double* s, const double* z, double* out, std::size_t dim,
                           std::size_t batch, int device, cudaStream_t stream) {
  SocVectorBuffer V;
  V.allocate(vector_bytes(dim, batch));
  BRIVO_LAUNCH(soc_cublas_prepare_factors_kernel, dim3(grid_extent(batch), 1, 1), kBlockThreads,
               kScratchBytes, stream, s, z, V.data, out, dim);
  check_launch("soc_cublas_prepare_factors_kernel");
  soc_batched_rank_one(V.data, out, dim, batch, device, stream);
  V.release();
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
