// The stand-in's cuBLAS GEMM and cuSOLVER eigen-decomposition against
// products and reconstructions computed here, plus their injected failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <cublas_v2.h>
#include <cusolverDn.h>
#include <cuda_standin/hooks.hpp>

namespace {

class Libraries : public ::testing::Test {
 protected:
  void SetUp() override { cuda_standin::reset(); }
};

// The generator starts from the given seed on each call, so equal arguments give equal values in
// [-1, 1) and a failing case can be repeated.
std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

TEST_F(Libraries, StridedBatchedGemmIsColumnMajorWithTransposes) {
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  // Host mode makes the library read alpha and beta through ordinary host addresses, here those of
  // local variables.
  ASSERT_EQ(cublasSetPointerMode(handle, CUBLAS_POINTER_MODE_HOST), CUBLAS_STATUS_SUCCESS);
  const int m = 3, n = 2, k = 4, batch = 2;
  const int lda = 5, ldb = 6, ldc = 4;  // padded leading dimensions
  for (cublasOperation_t ta : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    for (cublasOperation_t tb : {CUBLAS_OP_N, CUBLAS_OP_T}) {
      // The strides must fit both transpose settings. A is 3 x 4 or, transposed, 4 x 3, so four
      // columns of five entries, 20 in all, cover either shape; B needs 24 in the same way.
      const long long sa = lda * 4, sb = ldb * 4, sc = ldc * n;
      const auto A = random_values(sa * batch, 1), B = random_values(sb * batch, 2);
      auto C = random_values(sc * batch, 3);
      // The call overwrites C, and the beta term needs the old values, so they are kept for the
      // expected result.
      const auto C0 = C;
      const double alpha = 1.5, beta = -0.5;
      ASSERT_EQ(cublasDgemmStridedBatched(handle, ta, tb, m, n, k, &alpha, A.data(), lda, sa,
                                          B.data(), ldb, sb, &beta, C.data(), ldc, sc, batch),
                CUBLAS_STATUS_SUCCESS);
      for (int b = 0; b < batch; ++b) {
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < m; ++i) {
            double sum = 0.0;
            for (int p = 0; p < k; ++p) {
              // With the transpose, row and column swap roles in the stored array. For i = 1, p =
              // 2 the plain case reads offset 1 + 2 * 5 = 11 and the transposed one 2 + 1 * 5 = 7.
              const double a = ta == CUBLAS_OP_N ? A[b * sa + i + p * lda] : A[b * sa + p + i * lda];
              const double bb = tb == CUBLAS_OP_N ? B[b * sb + p + j * ldb] : B[b * sb + j + p * ldb];
              sum += a * bb;
            }
            EXPECT_NEAR(C[b * sc + i + j * ldc], alpha * sum + beta * C0[b * sc + i + j * ldc],
                        1e-14);
          }
        }
        // Padding rows of C stay untouched.
        EXPECT_EQ(C[b * sc + 3], C0[b * sc + 3]);
      }
    }
  }
  ASSERT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
}

TEST_F(Libraries, RowMajorProductBySwappedOperandsAndBetaZeroNeverReadsC) {
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  // Row-major a = [[1, 2], [3, 4]], b = [[5, 6], [7, 8]]: a b = [[19, 22], [43, 50]].
  const double a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  double c[4];
  // Zero times NaN is NaN, so if old contents of c entered the sum even with beta at zero, the
  // checks below would fail.
  for (double& x : c) x = std::numeric_limits<double>::quiet_NaN();
  const double one = 1.0, zero = 0.0;
  // A row-major array read as column-major is its transpose, and the transpose of a b is b
  // transposed times a transposed. Passing b first therefore leaves the row-major product in c:
  // c[0] = 5 * 1 + 7 * 2 = 19.
  ASSERT_EQ(cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, b, 2, 4,
                                      a, 2, 4, &zero, c, 2, 4, 1),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(c[0], 19);
  EXPECT_EQ(c[1], 22);
  EXPECT_EQ(c[2], 43);
  EXPECT_EQ(c[3], 50);
  EXPECT_EQ(cublasDgemmStridedBatched(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, b, 1, 4,
                                      a, 2, 4, &zero, c, 2, 4, 1),
            CUBLAS_STATUS_INVALID_VALUE);  // lda < m
  cublasDestroy(handle);
  EXPECT_EQ(cublasSetStream(handle, nullptr), CUBLAS_STATUS_NOT_INITIALIZED);
}

TEST_F(Libraries, InjectedCublasStatusesAndTheCallLog) {
  // The number picks which matching call fails, counted from here: the first and third calls to
  // set the stream succeed. The plan takes the _v2 name, while the call log below shows the name
  // without it.
  cuda_standin::fail_cublas("cublasSetStream_v2", 2, CUBLAS_STATUS_EXECUTION_FAILED);
  cuda_standin::fail_cublas("cublasCreate", 1, CUBLAS_STATUS_ALLOC_FAILED);
  cublasHandle_t handle = nullptr;
  EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(handle, nullptr);
  // Read after the refused creation, so the difference of one belongs to the successful call
  // alone.
  const int before = cuda_standin::cublas_handles_created();
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cuda_standin::cublas_handles_created(), before + 1);
  // An invented handle value, which is only passed along and compared.
  const auto stream = reinterpret_cast<cudaStream_t>(0x77);
  EXPECT_EQ(cublasSetStream(handle, stream), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSetStream(handle, stream), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cublasSetStream(handle, stream), CUBLAS_STATUS_SUCCESS);

  const auto calls = cuda_standin::calls();
  // Two creations and three stream calls make five entries; the lower bound leaves room for other
  // logged calls.
  ASSERT_GE(calls.size(), 5u);
  const auto& last = calls.back();
  EXPECT_EQ(last.name, "cublasSetStream");
  EXPECT_EQ(last.kind, "cublas");
  EXPECT_EQ(last.stream, stream);
  EXPECT_EQ(last.handle_device, 1);
  EXPECT_EQ(calls[calls.size() - 2].status, CUBLAS_STATUS_EXECUTION_FAILED);
  cublasDestroy(handle);
}

// Symmetric test matrix, column-major, with garbage in the triangle the
// solver must not read.
std::vector<double> symmetric(int n, bool upper, unsigned seed) {
  auto a = random_values(static_cast<std::size_t>(n) * n, seed);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // A value this large would swamp the result if the solver read the wrong triangle.
      if (upper ? i > j : i < j) a[i + j * n] = 1e300;
    }
  }
  return a;
}

// Reads entry (i, j) of the full matrix from the valid triangle by swapping the indices when
// needed. With n = 3 and the upper triangle, (2, 0) comes from offset 0 + 2 * 3 = 6.
double entry(const std::vector<double>& a, int n, int i, int j, bool upper) {
  return (upper ? i <= j : i >= j) ? a[i + j * n] : a[j + i * n];
}

TEST_F(Libraries, SyevdDecomposesFromTheRequestedTriangle) {
  cusolverDnHandle_t handle = nullptr;
  ASSERT_EQ(cusolverDnCreate(&handle), CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(cusolverDnSetStream(handle, reinterpret_cast<cudaStream_t>(0x5)),
            CUSOLVER_STATUS_SUCCESS);
  for (int n : {1, 2, 7, 40}) {
    for (bool upper : {true, false}) {
      const auto original = symmetric(n, upper, 10 + n);
      // The solver replaces its input with the eigenvectors, so the source matrix is kept for
      // comparison.
      auto a = original;
      std::vector<double> w(n);
      const cublasFillMode_t uplo = upper ? CUBLAS_FILL_MODE_UPPER : CUBLAS_FILL_MODE_LOWER;
      int lwork = 0;
      ASSERT_EQ(cusolverDnDsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, uplo, n, a.data(),
                                            n, w.data(), &lwork),
                CUSOLVER_STATUS_SUCCESS);
      std::vector<double> work(lwork);
      // Starts nonzero so that a solver that never writes the status word fails the check.
      int info = -1;
      ASSERT_EQ(cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, uplo, n, a.data(), n,
                                 w.data(), work.data(), lwork, &info),
                CUSOLVER_STATUS_SUCCESS);
      ASSERT_EQ(info, 0);
      for (int r = 1; r < n; ++r) EXPECT_LE(w[r - 1], w[r]);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          double recon = 0.0, gram = 0.0;
          for (int r = 0; r < n; ++r) {
            // Rebuilds the matrix as V diag(w) V^T with the eigenvectors in columns. An
            // eigenvector's sign is arbitrary but cancels here, so this holds where comparing
            // vectors directly might not.
            recon += a[i + r * n] * w[r] * a[j + r * n];
            // Dot product of eigenvector columns i and j, expected to be 1 on the diagonal and 0
            // elsewhere.
            gram += a[r + i * n] * a[r + j * n];
          }
          EXPECT_NEAR(recon, entry(original, n, i, j, upper), 1e-13) << n << " " << i << j;
          EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-13);
        }
      }
    }
  }
}

TEST_F(Libraries, SyevdStatusWordsAndInjectedFailures) {
  cusolverDnHandle_t handle = nullptr;
  ASSERT_EQ(cusolverDnCreate(&handle), CUSOLVER_STATUS_SUCCESS);
  const int n = 3;
  auto a = symmetric(n, true, 3);
  std::vector<double> w(n);
  int lwork = 0;
  ASSERT_EQ(cusolverDnDsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER,
                                        n, a.data(), n, w.data(), &lwork),
            CUSOLVER_STATUS_SUCCESS);
  std::vector<double> work(lwork);
  int info = 0;
  // A workspace below the query's answer is refused in the status word.
  ASSERT_EQ(cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n,
                             a.data(), n, w.data(), work.data(), lwork - 1, &info),
            CUSOLVER_STATUS_SUCCESS);
  // A negative status word names the offending argument, not counting the handle; lwork is the
  // eighth. The call itself still returns success, so callers must look at both.
  EXPECT_EQ(info, -8);
  // Non-finite input does not converge.
  auto bad = a;
  bad[0] = std::numeric_limits<double>::quiet_NaN();
  ASSERT_EQ(cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n,
                             bad.data(), n, w.data(), work.data(), lwork, &info),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_GT(info, 0);

  // Counting starts here, so the two solves above do not use up the plan: of the next three, only
  // the second reports 5.
  cuda_standin::fail_syevd_info(2, 5);
  for (int expected : {0, 5, 0}) {
    // Each round needs a fresh copy, since a solve overwrites its matrix.
    auto m = a;
    ASSERT_EQ(cusolverDnDsyevd(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n,
                               m.data(), n, w.data(), work.data(), lwork, &info),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(info, expected);
  }
  cuda_standin::fail_cusolver("cusolverDnDsyevd_bufferSize", 1, CUSOLVER_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(cusolverDnDsyevd_bufferSize(handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER,
                                        n, a.data(), n, w.data(), &lwork),
            CUSOLVER_STATUS_INTERNAL_ERROR);
  cuda_standin::fail_cusolver("cusolverDnCreate", 1, CUSOLVER_STATUS_ALLOC_FAILED);
  cusolverDnHandle_t second = nullptr;
  EXPECT_EQ(cusolverDnCreate(&second), CUSOLVER_STATUS_ALLOC_FAILED);
  EXPECT_EQ(cusolverDnDestroy(handle), CUSOLVER_STATUS_SUCCESS);
}

}  // namespace
