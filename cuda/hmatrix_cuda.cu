// Sparse H fills on the GPU: one cone's scaling block H, on the diagonal at
// row_offset, written into the stored values of a caller's CSR or COO matrix.
//
// Zero, nonnegative and exponential entries are computed in the kernel from s
// and z. The second-order block and the PSD block of order 1 or 2 come from
// the cone's batched scaling function (a batch of one) in stream-ordered
// scratch and are gathered. For PSD order 3 and more only W (n x n) is
// computed; each entry of the m x m block comes from W while gathering, since
// at order 128 the block alone would hold 8256^2 doubles.
//
// A kernel cannot throw, so index data the host fill would refuse is handled
// here without a failure: a row span that starts negative or runs backwards is
// skipped, positions from nnz on are never touched, and an entry with a
// negative index receives 0.0. No interior test runs on s and z.
#include "cuda/cone_cuda.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda/launch.cuh"
#include "cuda/runtime_checks.cuh"

namespace {

constexpr unsigned kBlockThreads = 256;
constexpr double kSqrt2 = 1.4142135623730951;

// Entry rules of direct_csr_kernel and direct_coo_kernel.
constexpr int kIdentityKind = 0;  // zero cone: s and z are not passed
constexpr int kRatioKind = 1;     // nonnegative cone: diag(z / s)
constexpr int kSecantKind = 2;    // exponential cone: 3 x 3 secant blocks

void select_device(int device) { check_call(cudaSetDevice(device), "cudaSetDevice"); }

unsigned grid_for(std::size_t items) { return grid_blocks_for(items, kBlockThreads); }

// Bytes of an order x order block of doubles; a product beyond 64 bits asks
// for more than any device has, so the allocation fails instead of wrapping.
std::size_t square_bytes(std::size_t order) {
  if (order != 0 && order > SIZE_MAX / sizeof(double) / order) return SIZE_MAX;
  return order * order * sizeof(double);
}

// --- device side --------------------------------------------------------------

// H(i, j) of the direct fills, recomputed from s and z for every entry.
struct DirectEntry {
  int kind;
  const double* s;
  const double* z;

  __device__ double operator()(std::size_t i, std::size_t j) const {
    if (kind == kIdentityKind) return i == j ? 1.0 : 0.0;
    if (kind == kRatioKind) return i == j ? z[i] / s[i] : 0.0;
    if (kind != kSecantKind) return 0.0;
    const std::size_t cone = i / 3;
    if (cone != j / 3) return 0.0;
    // The same operations in the same order as the batched exponential
    // scaling kernel, so both give the same block for the same s and z.
    const std::size_t base = 3 * cone;
    const double x[3] = {s[base], s[base + 1], s[base + 2]};
    const double d[3] = {z[base] - x[0], z[base + 1] - x[1], z[base + 2] - x[2]};
    const double q = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const double t = d[0] * x[0] + d[1] * x[1] + d[2] * x[2];
    const std::size_t a = i - base;
    const std::size_t b = j - base;
    const double identity = a == b ? 1.0 : 0.0;
    return ((identity + d[a] * x[b] / q) + x[a] * d[b] / q) - (t * x[a]) * x[b] / (q * q);
  }
};

// H(i, j) of a row-major R x R block in scratch.
struct DenseEntry {
  const double* h;
  std::size_t rows;

  __device__ double operator()(std::size_t i, std::size_t j) const { return h[i * rows + j]; }
};

// H(i, j) of the PSD block, the map X -> W X W in svec coordinates, from the
// row-major n x n scaling point W.
struct SkronEntry {
  const double* w;
  std::size_t n;

  // svec index i as its matrix position (row, col), row >= col.
  __device__ static void split(std::size_t i, std::size_t* row, std::size_t* col) {
    std::size_t r = 0;
    while ((r + 1) * (r + 2) / 2 <= i) ++r;
    *row = r;
    *col = i - r * (r + 1) / 2;
  }

  __device__ double operator()(std::size_t i, std::size_t j) const {
    std::size_t a, b, p, q;
    split(i, &a, &b);
    split(j, &p, &q);
    const double h =
        p == q ? w[a * n + p] * w[b * n + p]
               : (w[a * n + p] * w[b * n + q] + w[a * n + q] * w[b * n + p]) / kSqrt2;
    return a == b ? h : h * kSqrt2;
  }
};

// Block r fills local row r; its threads stride over the row's positions.
template <class Entry>
__device__ void csr_fill_row(const std::int64_t* indptr, const std::int64_t* indices,
                             double* values, std::size_t nnz, std::size_t rows,
                             std::size_t row_offset, const Entry& entry) {
  const std::size_t r = blockIdx.x;
  if (r >= rows) return;
  const std::int64_t start = indptr[row_offset + r];
  const std::int64_t end = indptr[row_offset + r + 1];
  if (start < 0 || end < start) return;
  const std::size_t stop =
      static_cast<std::size_t>(end) < nnz ? static_cast<std::size_t>(end) : nnz;
  for (std::size_t k = static_cast<std::size_t>(start) + threadIdx.x; k < stop;
       k += blockDim.x) {
    const std::int64_t c = indices[k];
    if (c < 0) {
      values[k] = 0.0;
      continue;
    }
    const std::size_t col = static_cast<std::size_t>(c);
    values[k] =
        col < row_offset || col - row_offset >= rows ? 0.0 : entry(r, col - row_offset);
  }
}

// One thread per stored entry of the whole matrix; the index is 64-bit, so a
// launch covers 2^32 entries and more.
template <class Entry>
__device__ void coo_fill_entry(const std::int64_t* row_indices, const std::int64_t* col_indices,
                               double* values, std::size_t nnz, std::size_t rows,
                               std::size_t row_offset, const Entry& entry) {
  const std::size_t k = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (k >= nnz) return;
  const std::int64_t r = row_indices[k];
  const std::int64_t c = col_indices[k];
  if (r < 0 || c < 0) {
    values[k] = 0.0;
    return;
  }
  const std::size_t row = static_cast<std::size_t>(r);
  if (row < row_offset || row - row_offset >= rows) return;
  const std::size_t col = static_cast<std::size_t>(c);
  values[k] = col < row_offset || col - row_offset >= rows
                  ? 0.0
                  : entry(row - row_offset, col - row_offset);
}

__global__ void direct_csr_kernel(int kind, const double* s, const double* z,
                                  const std::int64_t* indptr, const std::int64_t* indices,
                                  double* values, std::size_t nnz, std::size_t dim,
                                  std::size_t row_offset) {
  csr_fill_row(indptr, indices, values, nnz, dim, row_offset, DirectEntry{kind, s, z});
}

__global__ void direct_coo_kernel(int kind, const double* s, const double* z,
                                  const std::int64_t* row_indices,
                                  const std::int64_t* col_indices, double* values,
                                  std::size_t nnz, std::size_t dim, std::size_t row_offset) {
  coo_fill_entry(row_indices, col_indices, values, nnz, dim, row_offset,
                 DirectEntry{kind, s, z});
}

__global__ void dense_csr_gather_kernel(const double* h, const std::int64_t* indptr,
                                        const std::int64_t* indices, double* values,
                                        std::size_t nnz, std::size_t rows,
                                        std::size_t row_offset) {
  csr_fill_row(indptr, indices, values, nnz, rows, row_offset, DenseEntry{h, rows});
}

__global__ void dense_coo_gather_kernel(const double* h, const std::int64_t* row_indices,
                                        const std::int64_t* col_indices, double* values,
                                        std::size_t nnz, std::size_t rows,
                                        std::size_t row_offset) {
  coo_fill_entry(row_indices, col_indices, values, nnz, rows, row_offset, DenseEntry{h, rows});
}

__global__ void psd_w_csr_gather_kernel(const double* w, const std::int64_t* indptr,
                                        const std::int64_t* indices, double* values,
                                        std::size_t nnz, std::size_t m, std::size_t n,
                                        std::size_t row_offset) {
  csr_fill_row(indptr, indices, values, nnz, m, row_offset, SkronEntry{w, n});
}

__global__ void psd_w_coo_gather_kernel(const double* w, const std::int64_t* row_indices,
                                        const std::int64_t* col_indices, double* values,
                                        std::size_t nnz, std::size_t m, std::size_t n,
                                        std::size_t row_offset) {
  coo_fill_entry(row_indices, col_indices, values, nnz, m, row_offset, SkronEntry{w, n});
}

// --- host side ----------------------------------------------------------------

// The batched scaling functions of the second-order and PSD cones.
using ScalingBatch = void (*)(const double*, const double*, double*, std::size_t, std::size_t,
                              int, cudaStream_t);

void direct_csr(int kind, const double* s, const double* z, const std::int64_t* indptr,
                const std::int64_t* indices, double* values, std::size_t nnz, std::size_t dim,
                std::size_t row_offset, int device, cudaStream_t stream) {
  select_device(device);
  if (dim == 0) return;
  BRIVO_LAUNCH(direct_csr_kernel, grid_extent(dim), kBlockThreads, 0, stream, kind, s, z,
               indptr, indices, values, nnz, dim, row_offset);
  check_launch("direct_csr_kernel");
}

void direct_coo(int kind, const double* s, const double* z, const std::int64_t* row_indices,
                const std::int64_t* col_indices, double* values, std::size_t nnz,
                std::size_t dim, std::size_t row_offset, int device, cudaStream_t stream) {
  select_device(device);
  if (nnz == 0) return;
  BRIVO_LAUNCH(direct_coo_kernel, grid_for(nnz), kBlockThreads, 0, stream, kind, s, z,
               row_indices, col_indices, values, nnz, dim, row_offset);
  check_launch("direct_coo_kernel");
}

// The dense path: the whole R x R block H from `scaling` (order `size`, a
// batch of one) into scratch, then the needed entries gathered.
void hmatrix_dense_csr(ScalingBatch scaling, const double* s, const double* z,
                       const std::int64_t* indptr, const std::int64_t* indices, double* values,
                       std::size_t nnz, std::size_t size, std::size_t rows,
                       std::size_t row_offset, int device, cudaStream_t stream) {
  select_device(device);
  StreamScratch h(square_bytes(rows), stream);
  scaling(s, z, h.data(), size, 1, device, stream);
  if (rows != 0) {
    BRIVO_LAUNCH(dense_csr_gather_kernel, grid_extent(rows), kBlockThreads, 0, stream,
                 h.data(), indptr, indices, values, nnz, rows, row_offset);
    check_launch("dense_csr_gather_kernel");
  }
  h.release();
}

void hmatrix_dense_coo(ScalingBatch scaling, const double* s, const double* z,
                       const std::int64_t* row_indices, const std::int64_t* col_indices,
                       double* values, std::size_t nnz, std::size_t size, std::size_t rows,
                       std::size_t row_offset, int device, cudaStream_t stream) {
  select_device(device);
  StreamScratch h(square_bytes(rows), stream);
  scaling(s, z, h.data(), size, 1, device, stream);
  if (nnz != 0) {
    BRIVO_LAUNCH(dense_coo_gather_kernel, grid_for(nnz), kBlockThreads, 0, stream, h.data(),
                 row_indices, col_indices, values, nnz, rows, row_offset);
    check_launch("dense_coo_gather_kernel");
  }
  h.release();
}

// svec length of order n; only called once W exists, so n is within the
// order limit and the product cannot overflow.
std::size_t svec_rows(std::size_t n) { return n * (n + 1) / 2; }

void hmatrix_psd_w_csr(const double* s, const double* z, const std::int64_t* indptr,
                       const std::int64_t* indices, double* values, std::size_t nnz,
                       std::size_t n, std::size_t row_offset, int device, cudaStream_t stream) {
  select_device(device);
  StreamScratch w(square_bytes(n), stream);
  brivo_psd_nt_scaling_w_cuda(s, z, w.data(), n, 1, device, stream);
  const std::size_t m = svec_rows(n);
  BRIVO_LAUNCH(psd_w_csr_gather_kernel, grid_extent(m), kBlockThreads, 0, stream, w.data(),
               indptr, indices, values, nnz, m, n, row_offset);
  check_launch("psd_w_csr_gather_kernel");
  w.release();
}

void hmatrix_psd_w_coo(const double* s, const double* z, const std::int64_t* row_indices,
                       const std::int64_t* col_indices, double* values, std::size_t nnz,
                       std::size_t n, std::size_t row_offset, int device, cudaStream_t stream) {
  select_device(device);
  StreamScratch w(square_bytes(n), stream);
  brivo_psd_nt_scaling_w_cuda(s, z, w.data(), n, 1, device, stream);
  if (nnz != 0) {
    BRIVO_LAUNCH(psd_w_coo_gather_kernel, grid_for(nnz), kBlockThreads, 0, stream, w.data(),
                 row_indices, col_indices, values, nnz, svec_rows(n), n, row_offset);
    check_launch("psd_w_coo_gather_kernel");
  }
  w.release();
}

// Orders 1 and 2 have a closed-form H of at most 3 x 3 entries; from order 3
// on only W is formed.
constexpr std::size_t kPsdDenseMaxOrder = 2;

}  // namespace

void brivo_zero_hmatrix_csr_cuda(const std::int64_t* indptr, const std::int64_t* indices,
                                 double* values, std::size_t nnz, std::size_t dim,
                                 std::size_t row_offset, int device, cudaStream_t stream) {
  direct_csr(kIdentityKind, nullptr, nullptr, indptr, indices, values, nnz, dim, row_offset,
             device, stream);
}

void brivo_zero_hmatrix_coo_cuda(const std::int64_t* row_indices,
                                 const std::int64_t* col_indices, double* values,
                                 std::size_t nnz, std::size_t dim, std::size_t row_offset,
                                 int device, cudaStream_t stream) {
  direct_coo(kIdentityKind, nullptr, nullptr, row_indices, col_indices, values, nnz, dim,
             row_offset, device, stream);
}

void brivo_nonnegative_hmatrix_csr_cuda(const double* s, const double* z,
                                        const std::int64_t* indptr,
                                        const std::int64_t* indices, double* values,
                                        std::size_t nnz, std::size_t dim,
                                        std::size_t row_offset, int device,
                                        cudaStream_t stream) {
  direct_csr(kRatioKind, s, z, indptr, indices, values, nnz, dim, row_offset, device, stream);
}

void brivo_nonnegative_hmatrix_coo_cuda(const double* s, const double* z,
                                        const std::int64_t* row_indices,
                                        const std::int64_t* col_indices, double* values,
                                        std::size_t nnz, std::size_t dim,
                                        std::size_t row_offset, int device,
                                        cudaStream_t stream) {
  direct_coo(kRatioKind, s, z, row_indices, col_indices, values, nnz, dim, row_offset, device,
             stream);
}

void brivo_exp_hmatrix_csr_cuda(const double* s, const double* z, const std::int64_t* indptr,
                                const std::int64_t* indices, double* values, std::size_t nnz,
                                std::size_t dim, std::size_t row_offset, int device,
                                cudaStream_t stream) {
  direct_csr(kSecantKind, s, z, indptr, indices, values, nnz, dim, row_offset, device, stream);
}

void brivo_exp_hmatrix_coo_cuda(const double* s, const double* z,
                                const std::int64_t* row_indices,
                                const std::int64_t* col_indices, double* values,
                                std::size_t nnz, std::size_t dim, std::size_t row_offset,
                                int device, cudaStream_t stream) {
  direct_coo(kSecantKind, s, z, row_indices, col_indices, values, nnz, dim, row_offset, device,
             stream);
}

void brivo_soc_hmatrix_csr_cuda(const double* s, const double* z, const std::int64_t* indptr,
                                const std::int64_t* indices, double* values, std::size_t nnz,
                                std::size_t dim, std::size_t row_offset, int device,
                                cudaStream_t stream) {
  hmatrix_dense_csr(brivo_soc_nt_scaling_batch_cuda, s, z, indptr, indices, values, nnz, dim,
                    dim, row_offset, device, stream);
}

void brivo_soc_hmatrix_coo_cuda(const double* s, const double* z,
                                const std::int64_t* row_indices,
                                const std::int64_t* col_indices, double* values,
                                std::size_t nnz, std::size_t dim, std::size_t row_offset,
                                int device, cudaStream_t stream) {
  hmatrix_dense_coo(brivo_soc_nt_scaling_batch_cuda, s, z, row_indices, col_indices, values,
                    nnz, dim, dim, row_offset, device, stream);
}

void brivo_psd_hmatrix_csr_cuda(const double* s, const double* z, const std::int64_t* indptr,
                                const std::int64_t* indices, double* values, std::size_t nnz,
                                std::size_t dim, std::size_t row_offset, int device,
                                cudaStream_t stream) {
  if (dim <= kPsdDenseMaxOrder) {
    hmatrix_dense_csr(brivo_psd_nt_scaling_batch_cuda, s, z, indptr, indices, values, nnz, dim,
                      svec_rows(dim), row_offset, device, stream);
  } else {
    hmatrix_psd_w_csr(s, z, indptr, indices, values, nnz, dim, row_offset, device, stream);
  }
}

void brivo_psd_hmatrix_coo_cuda(const double* s, const double* z,
                                const std::int64_t* row_indices,
                                const std::int64_t* col_indices, double* values,
                                std::size_t nnz, std::size_t dim, std::size_t row_offset,
                                int device, cudaStream_t stream) {
  if (dim <= kPsdDenseMaxOrder) {
    hmatrix_dense_coo(brivo_psd_nt_scaling_batch_cuda, s, z, row_indices, col_indices, values,
                      nnz, dim, svec_rows(dim), row_offset, device, stream);
  } else {
    hmatrix_psd_w_coo(s, z, row_indices, col_indices, values, nnz, dim, row_offset, device,
                      stream);
  }
}
