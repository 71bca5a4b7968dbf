// CPU stand-in for the dense cuSOLVER subset cuda/ uses (test builds only):
// handles, stream, and the symmetric eigen-decomposition with its workspace
// query and per-call status word, by a cyclic Jacobi solver in long double.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cuda_standin/export.hpp>

// Numbered differently from cublasStatus_t: 7 is an internal error here but an invalid value
// there. A status logged as a plain int therefore has to be read together with its record's kind.
typedef enum : int {
  CUSOLVER_STATUS_SUCCESS = 0,
  CUSOLVER_STATUS_NOT_INITIALIZED = 1,
  CUSOLVER_STATUS_ALLOC_FAILED = 2,
  CUSOLVER_STATUS_INVALID_VALUE = 3,
  CUSOLVER_STATUS_ARCH_MISMATCH = 4,
  CUSOLVER_STATUS_MAPPING_ERROR = 5,
  CUSOLVER_STATUS_EXECUTION_FAILED = 6,
  CUSOLVER_STATUS_INTERNAL_ERROR = 7,
  CUSOLVER_STATUS_MATRIX_TYPE_NOT_SUPPORTED = 8,
  CUSOLVER_STATUS_NOT_SUPPORTED = 9,
} cusolverStatus_t;

typedef enum : int { CUSOLVER_EIG_MODE_NOVECTOR = 0, CUSOLVER_EIG_MODE_VECTOR = 1 } cusolverEigMode_t;

typedef struct cusolverDnContext* cusolverDnHandle_t;

extern "C" {
CUDA_STANDIN_API cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle);
CUDA_STANDIN_API cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle);
CUDA_STANDIN_API cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle,
                                                      cudaStream_t stream);
CUDA_STANDIN_API cusolverStatus_t cusolverDnGetStream(cusolverDnHandle_t handle,
                                                      cudaStream_t* stream);
// The size returned in lwork counts doubles, so a result of 100 needs an 800-byte workspace.
CUDA_STANDIN_API cusolverStatus_t cusolverDnDsyevd_bufferSize(
    cusolverDnHandle_t handle, cusolverEigMode_t jobz, cublasFillMode_t uplo, int n,
    const double* A, int lda, const double* W, int* lwork);
// Two results need checking: the returned status covers the call itself, while devInfo receives
// the numerical outcome, and can be nonzero although the call succeeded. With
// CUSOLVER_EIG_MODE_VECTOR the eigenvectors overwrite A, so a caller that still needs the matrix
// must copy it first.
CUDA_STANDIN_API cusolverStatus_t cusolverDnDsyevd(cusolverDnHandle_t handle,
                                                   cusolverEigMode_t jobz, cublasFillMode_t uplo,
                                                   int n, double* A, int lda, double* W,
                                                   double* work, int lwork, int* devInfo);
}
