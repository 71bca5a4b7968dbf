// CPU stand-in for the cuBLAS subset cuda/ uses (test builds only): handles,
// stream, pointer mode and the strided batched double GEMM, column-major, by a
// plain reference loop.
#pragma once

#include <cuda_runtime.h>
#include <cuda_standin/export.hpp>

// The fixed int type makes every int a valid value, so a test can inject a status that has no
// enumerator here.
typedef enum : int {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
  CUBLAS_STATUS_NOT_SUPPORTED = 15,
  CUBLAS_STATUS_LICENSE_ERROR = 16,
} cublasStatus_t;

// For the real matrices of DGEMM, conjugation changes nothing, so C means the same as T.
typedef enum : int { CUBLAS_OP_N = 0, CUBLAS_OP_T = 1, CUBLAS_OP_C = 2 } cublasOperation_t;
// Tells the library whether alpha and beta are host or device addresses.
typedef enum : int { CUBLAS_POINTER_MODE_HOST = 0, CUBLAS_POINTER_MODE_DEVICE = 1 } cublasPointerMode_t;
typedef enum : int {
  CUBLAS_FILL_MODE_LOWER = 0,
  CUBLAS_FILL_MODE_UPPER = 1,
  CUBLAS_FILL_MODE_FULL = 2,
} cublasFillMode_t;

typedef struct cublasContext* cublasHandle_t;

extern "C" {
CUDA_STANDIN_API cublasStatus_t cublasCreate_v2(cublasHandle_t* handle);
CUDA_STANDIN_API cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);
CUDA_STANDIN_API cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream);
CUDA_STANDIN_API cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream);
CUDA_STANDIN_API cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle,
                                                        cublasPointerMode_t mode);
// Computes C = alpha * op(A) * op(B) + beta * C for each matrix of the batch. Strides and leading
// dimensions count doubles, not bytes: with lda = 3 and strideA = 9, row 2, column 1 of matrix 1
// is A[9 + 1 * 3 + 2] = A[14].
CUDA_STANDIN_API cublasStatus_t cublasDgemmStridedBatched(
    cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
    int k, const double* alpha, const double* A, int lda, long long int strideA,
    const double* B, int ldb, long long int strideB, const double* beta, double* C, int ldc,
    long long int strideC, int batchCount);
}

// Sources written with the plain names link to the _v2 symbols. The macros do not touch string
// literals, so a name passed to fail_cublas() stays unsuffixed.
#define cublasCreate cublasCreate_v2
#define cublasDestroy cublasDestroy_v2
#define cublasSetStream cublasSetStream_v2
#define cublasGetStream cublasGetStream_v2
#define cublasSetPointerMode cublasSetPointerMode_v2
