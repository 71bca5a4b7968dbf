// The GPU back end's exported interface: every function the cone classes hand
// CUDA arrays to, plus the two probes. Pointers are device pointers on `device`;
// lengths and devices were checked by the caller. Failures throw
// std::runtime_error; nothing returns a status.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

// Declares the C-linkage entry points that take the cone classes from checked array views to GPU
// work. A caller validates its arrays, confirms the runtime, then passes raw pointers, sizes and
// the device id. Entries that write an array work on the stream they are given, while those that
// return a violation or a membership flag make the host wait. C linkage keeps the symbol names
// unmangled and rules out overloads, hence one name per cone and variant; default visibility keeps
// them exported even under -fvisibility=hidden.
#define BRIVO_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

// Probes and method choice: no device selection, no runtime call except the
// device-count query of brivo_cuda_available.
BRIVO_CUDA_EXPORT bool brivo_cuda_available();
// Takes no device and, unlike the availability probe, makes no runtime call, so it can be asked
// before a device is known to exist.
BRIVO_CUDA_EXPORT const char* brivo_cuda_runtime_version();
// Only the sizes are passed in and no device is consulted, so the choice can be queried on a host
// without a GPU. Compare the text of the result, not its address.
BRIVO_CUDA_EXPORT const char* brivo_soc_nt_scaling_default_method_cuda(std::size_t dim,
                                                                       std::size_t batch);
// The size here is the matrix order n, not the number of packed entries: for 3 by 3 matrices pass
// 3, not 6.
BRIVO_CUDA_EXPORT const char* brivo_psd_nt_scaling_default_method_cuda(std::size_t n,
                                                                       std::size_t batch);

// Projection (caller's stream).
BRIVO_CUDA_EXPORT void brivo_zero_project_cuda(const double* x, double* out, std::size_t n,
                                               int device, cudaStream_t stream);
// Returning need not mean that out is filled: the work is ordered on stream, so x and out must
// stay allocated until the stream has passed it.
BRIVO_CUDA_EXPORT void brivo_nonnegative_project_cuda(const double* x, double* out,
                                                      std::size_t n, int device,
                                                      cudaStream_t stream);
// x is one cone whose n entries are coupled through a norm, so two cones of 4 need two calls, not
// one call with n = 8.
BRIVO_CUDA_EXPORT void brivo_soc_project_cuda(const double* x, double* out, std::size_t n,
                                              int device, cudaStream_t stream);
BRIVO_CUDA_EXPORT void brivo_exp_project_cuda(const double* x, double* out, std::size_t count,
                                              int device, cudaStream_t stream);
// There is no length argument: the size is fixed by the function, and the caller must have matched
// it beforehand.
BRIVO_CUDA_EXPORT void brivo_psd2_project_cuda(const double* x, double* out, int device,
                                               cudaStream_t stream);

// Violation and membership (legacy default stream; the host waits).
BRIVO_CUDA_EXPORT double brivo_zero_violation_cuda(const double* x, std::size_t n, int device);
// The legacy default stream waits for ordinary streams but not for those made with
// cudaStreamNonBlocking, so writes to x queued on such a stream must be finished before the call.
BRIVO_CUDA_EXPORT double brivo_nonnegative_violation_cuda(const double* x, std::size_t n,
                                                          int device);
BRIVO_CUDA_EXPORT double brivo_soc_violation_cuda(const double* x, std::size_t n, int device);
BRIVO_CUDA_EXPORT double brivo_exp_violation_cuda(const double* x, std::size_t count,
                                                  int device);
BRIVO_CUDA_EXPORT double brivo_psd2_violation_cuda(const double* x, int device);
BRIVO_CUDA_EXPORT bool brivo_zero_contains_cuda(const double* x, std::size_t n, int device,
                                                double atol);
// Returns the decision and not the violation, so the tolerance has to travel to the back end with
// the data.
BRIVO_CUDA_EXPORT bool brivo_nonnegative_contains_cuda(const double* x, std::size_t n,
                                                       int device, double atol);
BRIVO_CUDA_EXPORT bool brivo_soc_contains_cuda(const double* x, std::size_t n, int device,
                                               double atol);
BRIVO_CUDA_EXPORT bool brivo_exp_contains_cuda(const double* x, std::size_t count, int device,
                                               double atol);
BRIVO_CUDA_EXPORT bool brivo_psd2_contains_cuda(const double* x, int device, double atol);

// Batched scaling matrices (caller's stream).
BRIVO_CUDA_EXPORT void brivo_zero_nt_scaling_batch_cuda(double* out, std::size_t dim,
                                                        std::size_t batch, int device,
                                                        cudaStream_t stream);
// Unlike the zero cone entry above, this one needs s and z, because the scaling depends on both.
// Vectors go in and matrices come out, so out cannot share storage with an input as a projection's
// can.
BRIVO_CUDA_EXPORT void brivo_nonnegative_nt_scaling_batch_cuda(const double* s, const double* z,
                                                               double* out, std::size_t dim,
                                                               std::size_t batch, int device,
                                                               cudaStream_t stream);
BRIVO_CUDA_EXPORT void brivo_exp_nt_scaling_batch_cuda(const double* s, const double* z,
                                                       double* out, std::size_t count,
                                                       std::size_t batch, int device,
                                                       cudaStream_t stream);
// This entry and the two below take the same arguments, so a caller can switch method by changing
// only the function it calls.
BRIVO_CUDA_EXPORT void brivo_soc_nt_scaling_batch_cuda(const double* s, const double* z,
                                                       double* out, std::size_t dim,
                                                       std::size_t batch, int device,
                                                       cudaStream_t stream);
BRIVO_CUDA_EXPORT void brivo_soc_nt_scaling_batch_custom_cuda(const double* s, const double* z,
                                                              double* out, std::size_t dim,
                                                              std::size_t batch, int device,
                                                              cudaStream_t stream);
// Both inputs are const, so this and the custom entry can run on the same s and z with separate
// outputs.
BRIVO_CUDA_EXPORT void brivo_soc_nt_scaling_batch_cublas_cuda(const double* s, const double* z,
                                                              double* out, std::size_t dim,
                                                              std::size_t batch, int device,
                                                              cudaStream_t stream);

// PSD conversions, scaling points and scaling matrices (caller's stream).
BRIVO_CUDA_EXPORT void brivo_psd_svec_cuda(const double* matrices, double* svecs, std::size_t n,
                                           std::size_t batch, int device, cudaStream_t stream);
// The reverse of svec. An order-3 symmetric matrix has 9 entries in full and 3 * 4 / 2 = 6 packed,
// so with batch 2 svecs holds 12 values and matrices 18.
BRIVO_CUDA_EXPORT void brivo_psd_smat_cuda(const double* svecs, double* matrices, std::size_t n,
                                           std::size_t batch, int device, cudaStream_t stream);
BRIVO_CUDA_EXPORT void brivo_psd_nt_scaling_batch_cuda(const double* s, const double* z,
                                                       double* out, std::size_t n,
                                                       std::size_t batch, int device,
                                                       cudaStream_t stream);
BRIVO_CUDA_EXPORT void brivo_psd_nt_scaling_batch_custom_cuda(const double* s, const double* z,
                                                              double* out, std::size_t n,
                                                              std::size_t batch, int device,
                                                              cudaStream_t stream);
// The default-method query for this cone takes the same n and batch, so its answer can be asked
// for before choosing between this and the custom entry.
BRIVO_CUDA_EXPORT void brivo_psd_nt_scaling_batch_cublas_cuda(const double* s, const double* z,
                                                              double* out, std::size_t n,
                                                              std::size_t batch, int device,
                                                              cudaStream_t stream);
// Writes scaling points to w_out, not the scaling matrices that the entries above write to out, so
// a buffer sized for one does not in general fit the other.
BRIVO_CUDA_EXPORT void brivo_psd_nt_scaling_w_cuda(const double* s, const double* z,
                                                   double* w_out, std::size_t n,
                                                   std::size_t batch, int device,
                                                   cudaStream_t stream);

// Sparse H fills of a caller's CSR or COO value array (caller's stream).
BRIVO_CUDA_EXPORT void brivo_zero_hmatrix_csr_cuda(const std::int64_t* indptr,
                                                   const std::int64_t* indices, double* values,
                                                   std::size_t nnz, std::size_t dim,
                                                   std::size_t row_offset, int device,
                                                   cudaStream_t stream);
// No s or z, since the zero cone's block does not depend on them. COO gives a row and a column for
// each value, so both index arrays and values have nnz entries.
BRIVO_CUDA_EXPORT void brivo_zero_hmatrix_coo_cuda(const std::int64_t* row_indices,
                                                   const std::int64_t* col_indices,
                                                   double* values, std::size_t nnz,
                                                   std::size_t dim, std::size_t row_offset,
                                                   int device, cudaStream_t stream);

// indptr is indexed by rows of the whole matrix: with row_offset 5 and dim 3 the cone owns rows 5
// to 7, and finding the end of row 7 takes indptr[8], so at least 9 entries are needed.
BRIVO_CUDA_EXPORT void brivo_nonnegative_hmatrix_csr_cuda(const double* s, const double* z,
                                                          const std::int64_t* indptr,
                                                          const std::int64_t* indices, double* values,
                                                          std::size_t nnz, std::size_t dim,
                                                          std::size_t row_offset, int device,
                                                          cudaStream_t stream);
// Without row pointers, row_offset is what ties a row index to the cone: with offset 5, row index
// 6 is the cone's second row.
BRIVO_CUDA_EXPORT void brivo_nonnegative_hmatrix_coo_cuda(const double* s, const double* z,
                                                          const std::int64_t* row_indices,
                                                          const std::int64_t* col_indices, double* values,
                                                          std::size_t nnz, std::size_t dim,
                                                          std::size_t row_offset, int device,
                                                          cudaStream_t stream);

// The sparsity pattern is the caller's and const: the call writes numbers into values and cannot
// add an entry the pattern lacks.
BRIVO_CUDA_EXPORT void brivo_soc_hmatrix_csr_cuda(const double* s, const double* z,
                                                  const std::int64_t* indptr,
                                                  const std::int64_t* indices, double* values,
                                                  std::size_t nnz, std::size_t dim,
                                                  std::size_t row_offset, int device,
                                                  cudaStream_t stream);
// Indices are 64-bit, so a 32-bit index array must be converted first, not reinterpreted.
BRIVO_CUDA_EXPORT void brivo_soc_hmatrix_coo_cuda(const double* s, const double* z,
                                                  const std::int64_t* row_indices,
                                                  const std::int64_t* col_indices, double* values,
                                                  std::size_t nnz, std::size_t dim,
                                                  std::size_t row_offset, int device,
                                                  cudaStream_t stream);

// dim = 3 * blocks
BRIVO_CUDA_EXPORT void brivo_exp_hmatrix_csr_cuda(const double* s, const double* z,
                                                  const std::int64_t* indptr,
                                                  const std::int64_t* indices, double* values,
                                                  std::size_t nnz, std::size_t dim,
                                                  std::size_t row_offset, int device,
                                                  cudaStream_t stream);
// Four blocks make dim 12, the total order, and not the 3 that the Python dim property reports.
BRIVO_CUDA_EXPORT void brivo_exp_hmatrix_coo_cuda(const double* s, const double* z,
                                                  const std::int64_t* row_indices,
                                                  const std::int64_t* col_indices, double* values,
                                                  std::size_t nnz, std::size_t dim,
                                                  std::size_t row_offset, int device,
                                                  cudaStream_t stream);

// dim = the matrix order n
BRIVO_CUDA_EXPORT void brivo_psd_hmatrix_csr_cuda(const double* s, const double* z,
                                                  const std::int64_t* indptr,
                                                  const std::int64_t* indices, double* values,
                                                  std::size_t nnz, std::size_t dim,
                                                  std::size_t row_offset, int device,
                                                  cudaStream_t stream);
// dim is not the row count here: order 3 covers 3 * 4 / 2 = 6 rows, so with row_offset 5 they run
// from 5 to 10.
BRIVO_CUDA_EXPORT void brivo_psd_hmatrix_coo_cuda(const double* s, const double* z,
                                                  const std::int64_t* row_indices,
                                                  const std::int64_t* col_indices, double* values,
                                                  std::size_t nnz, std::size_t dim,
                                                  std::size_t row_offset, int device,
                                                  cudaStream_t stream);
