// cuBLAS and cuSOLVER stand-ins. Work runs at once on the host (the handle's
// stream is complete when the call returns); each call is logged with the
// stream set on its handle and the device the handle was created on.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <cublas_v2.h>
#include <cusolverDn.h>

#include "state.hpp"

// Implements a small set of cuBLAS and cuSOLVER entry points on the CPU. A handle is a heap
// context whose address goes into one set shared by both libraries, and later calls look the
// address up there before they dereference it. An entry point that is logged first asks planned()
// for an injected failure, then checks the handle and arguments, does its work and returns through
// finish(), which writes the log entry. The set, the fault plans and the log share the mutex in
// state(). finish() takes that mutex itself, so no caller may still hold it at that point.
struct cublasContext {
  cudaStream_t stream = nullptr;
  cublasPointerMode_t mode = CUBLAS_POINTER_MODE_HOST;
  int device = 0;
};

// Same role as cublasContext but without a pointer mode. The device is fixed at creation, while
// the stream stays null until cusolverDnSetStream changes it.
struct cusolverDnContext {
  cudaStream_t stream = nullptr;
  int device = 0;
};

namespace cuda_standin::detail {
namespace {

// Holds the addresses of cuBLAS and cuSOLVER contexts alike, and takes no lock itself: callers
// hold state().mutex. The set is allocated once and never deleted, so handle calls made during
// process exit still find it intact.
std::set<const void*>& live_handles() {
  static auto* handles = new std::set<const void*>;
  return *handles;
}

// Compares the address without reading through it, so a null, destroyed or unknown handle can be
// tested here before any field is touched. It takes the mutex, so it must not be called with the
// mutex held.
bool is_live(const void* handle) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return handle != nullptr && live_handles().count(handle) != 0;
}

// A planned status for this call (0 = none). Plans may name the call with or
// without the _v2 suffix of the real entry points.
int planned(std::vector<PlannedFault>& plans, const char* name) {
  // The lock covers both the renaming and the countdown, because take_fault() changes the list and
  // does no locking of its own.
  std::lock_guard<std::mutex> lock(state().mutex);
  for (auto& plan : plans) {
    const std::string& p = plan.name;
    // The suffix is cut in the stored plan, so a plan for "cublasCreate_v2" becomes "cublasCreate"
    // and matches the plain name the entry points pass in. The size test leaves a name that is
    // nothing but the suffix unchanged.
    if (p.size() > 3 && p.compare(p.size() - 3, 3, "_v2") == 0) plan.name.resize(p.size() - 3);
  }
  // This counts down each matching plan, so an entry point must call planned() exactly once per
  // call or a plan for a later call would fire too early.
  return take_fault(plans, name);
}

// Logs the call and hands the same status back, so an entry point can log and return in one
// expression. It serves both libraries by storing the status as a plain int, with kind telling
// which library's codes apply. A handle_device of -1 means that no live handle was reached.
template <class Status>
Status finish(const char* name, const char* kind, cudaStream_t stream, int handle_device,
              Status status) {
  record_library_call(name, kind, stream, static_cast<int>(status), handle_device);
  return status;
}

// ---- symmetric eigen-decomposition: cyclic Jacobi in long double -----------
// a: n x n column-major (lda), the `upper` or lower triangle read. Eigenvalues
// ascending into w; eigenvectors as the columns of a when `vectors`. Returns 0,
// or n + 1 when the rotations did not converge (non-finite input).
int jacobi_eigen(int n, double* a, int lda, double* w, bool upper, bool vectors) {
  using real = long double;
  // Indexing is done in size_t so that products such as j * lda are not computed in int.
  const std::size_t N = static_cast<std::size_t>(n);
  std::vector<real> m(N * N), v(N * N, 0.0L);
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t i = 0; i < N; ++i) {
      // Only the chosen triangle is read, and the other half is mirrored from it. With upper set,
      // entry (2, 0) is taken from a[0 + 2 * lda], so whatever the caller left in the lower half
      // has no effect.
      const bool stored = upper ? i <= j : i >= j;
      const real value = stored ? a[i + j * lda] : a[j + i * lda];
      m[i + j * N] = value;
    }
    // v starts as the identity and collects every rotation, so its columns end up as the
    // eigenvectors.
    v[j + j * N] = 1.0L;
  }
  auto at = [&](std::size_t i, std::size_t j) -> real& { return m[i + j * N]; };
  // Failure is the starting assumption: leaving the loop in any way other than the convergence
  // test keeps n + 1.
  int info = n + 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    // Both are sums of squares: off over the entries outside the diagonal, total over the whole
    // matrix. Convergence is judged by their ratio, so it does not depend on the scale of the
    // input.
    real off = 0.0L, total = 0.0L;
    for (std::size_t j = 0; j < N; ++j) {
      for (std::size_t i = 0; i < N; ++i) {
        const real sq = at(i, j) * at(i, j);
        total += sq;
        if (i != j) off += sq;
      }
    }
    // One NaN or infinity anywhere makes the total non-finite, so this single test covers the
    // whole matrix and avoids sweeps that could not converge.
    if (!std::isfinite(static_cast<double>(total))) break;
    // Epsilon appears twice because off and total are squared: the off-diagonal norm must be
    // within one epsilon of the full norm. A zero matrix, a diagonal one and n = 0 all pass before
    // any rotation.
    if (off <= total * std::numeric_limits<real>::epsilon() * std::numeric_limits<real>::epsilon() ||
        off == 0.0L) {
      info = 0;
      break;
    }
    // One sweep visits each pair above the diagonal once. The bound is written p + 1 < N because N
    // - 1 would wrap around for N = 0.
    for (std::size_t p = 0; p + 1 < N; ++p) {
      for (std::size_t q = p + 1; q < N; ++q) {
        const real apq = at(p, q);
        // The entry is already zero, and the division by 2 * apq below needs it to be nonzero.
        if (apq == 0.0L) continue;
        // theta and t define the rotation that zeroes entry (p, q). For [[2, 1], [1, 2]] theta is
        // 0, t is 1 and c = s = 0.7071, which turns the diagonal into 1 and 3.
        const real theta = (at(q, q) - at(p, p)) / (2.0L * apq);
        // This is the root of t * t + 2 * theta * t - 1 = 0 with the smaller magnitude, so |t| is
        // at most 1 and the rotation at most 45 degrees. Adding two non-negative terms in the
        // denominator also avoids cancellation.
        const real t = (theta >= 0.0L ? 1.0L : -1.0L) /
                       (std::fabs(theta) + std::sqrt(theta * theta + 1.0L));
        const real c = 1.0L / std::sqrt(t * t + 1.0L), s = t * c;
        // m <- J^T m J with J the rotation in the (p, q) plane.
        for (std::size_t k = 0; k < N; ++k) {
          // Both old values are saved first, since each new entry needs the two of them. Columns p
          // and q are updated here, and the next loop applies the same rotation to the rows of
          // that result.
          const real mkp = at(k, p), mkq = at(k, q);
          at(k, p) = c * mkp - s * mkq;
          at(k, q) = s * mkp + c * mkq;
        }
        for (std::size_t k = 0; k < N; ++k) {
          const real mpk = at(p, k), mqk = at(q, k);
          at(p, k) = c * mpk - s * mqk;
          at(q, k) = s * mpk + c * mqk;
        }
        // In exact arithmetic these entries are now zero. Storing the zero removes the rounding
        // residue, which would otherwise count towards off.
        at(p, q) = at(q, p) = 0.0L;
        for (std::size_t k = 0; k < N; ++k) {
          // The eigenvector matrix is rotated by columns only, as it becomes V * J and not J^T * V
          // * J.
          const real vkp = v[k + p * N], vkq = v[k + q * N];
          v[k + p * N] = c * vkp - s * vkq;
          v[k + q * N] = s * vkp + c * vkq;
        }
      }
    }
  }
  // Indices are sorted instead of values, so each eigenvalue keeps the link to its column in v.
  // With a diagonal of 3, 1, 2 the order becomes 1, 2, 0.
  std::vector<std::size_t> order(N);
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return at(x, x) < at(y, y); });
  for (std::size_t r = 0; r < N; ++r) {
    const std::size_t src = order[r];
    w[r] = static_cast<double>(at(src, src));
    // Without vectors, a is left as the caller passed it and only w is written. With vectors, the
    // first n rows of each column are overwritten and the padding up to lda is not touched.
    if (vectors) {
      for (std::size_t k = 0; k < N; ++k) a[k + r * lda] = static_cast<double>(v[k + src * N]);
    }
  }
  return info;
}

// The workspace size in doubles, used both to answer the size query and to check lwork in the
// solver, so the two cannot disagree. For n = 3 it is 1 + 18 + 18 = 37 with vectors and 1 + 6 = 7
// without.
int syevd_lwork(cusolverEigMode_t jobz, int n) {
  // An n of 0 is sized as 1, so the answer is still positive: 9 with vectors, 3 without.
  const long long nn = n < 1 ? 1 : n;
  const long long need = jobz == CUSOLVER_EIG_MODE_VECTOR ? 1 + 6 * nn + 2 * nn * nn : 1 + 2 * nn;
  // The result has to fit the int of the API. With vectors the formula passes the int maximum from
  // n = 32767 on, and the clamp applies from there.
  return static_cast<int>(std::min<long long>(need, std::numeric_limits<int>::max()));
}

}  // namespace
}  // namespace cuda_standin::detail

using namespace cuda_standin::detail;

extern "C" {

// ---- cuBLAS ------------------------------------------------------------------

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  cublasStatus_t status = static_cast<cublasStatus_t>(planned(state().cublas_faults, "cublasCreate"));
  // Read before the null check so that a failed creation is also logged with the calling thread's
  // device.
  const int device = current_device();
  if (status == CUBLAS_STATUS_SUCCESS) {
    if (handle == nullptr) {
      status = CUBLAS_STATUS_INVALID_VALUE;
    } else {
      auto* context = new cublasContext;
      context->device = device;
      // The lock lives only in this block, so it is released before finish() takes the same mutex.
      std::lock_guard<std::mutex> lock(state().mutex);
      live_handles().insert(context);
      // Counts creations, not live handles: destroying a handle does not lower it.
      ++state().cublas_handles;
      *handle = context;
    }
  }
  return finish("cublasCreate", "cublas", nullptr, device, status);
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  // A planned failure skips the whole body, so the handle stays registered and can be destroyed by
  // a later call.
  cublasStatus_t status = static_cast<cublasStatus_t>(planned(state().cublas_faults, "cublasDestroy"));
  int device = -1;
  if (status == CUBLAS_STATUS_SUCCESS) {
    if (!is_live(handle)) {
      status = CUBLAS_STATUS_NOT_INITIALIZED;
    } else {
      // The device is copied out now because the log entry is written after the context has been
      // deleted.
      device = handle->device;
      {
        // The address leaves the set before the memory is freed. In the other order, another
        // thread could still find it registered while the context is already gone.
        std::lock_guard<std::mutex> lock(state().mutex);
        live_handles().erase(handle);
      }
      delete handle;
    }
  }
  return finish("cublasDestroy", "cublas", nullptr, device, status);
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
  cublasStatus_t status = static_cast<cublasStatus_t>(planned(state().cublas_faults, "cublasSetStream"));
  int device = -1;
  if (status == CUBLAS_STATUS_SUCCESS) {
    if (!is_live(handle)) {
      status = CUBLAS_STATUS_NOT_INITIALIZED;
    } else {
      handle->stream = stream;
      device = handle->device;
    }
  }
  // The stream asked for is logged even when the call failed, while the device stays -1 unless the
  // handle was live.
  return finish("cublasSetStream", "cublas", stream, device, status);
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream) {
  // This getter takes no planned fault and writes no log entry, so tests may query a stream
  // without disturbing either.
  if (!is_live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (stream == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *stream = handle->stream;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  cublasStatus_t status =
      static_cast<cublasStatus_t>(planned(state().cublas_faults, "cublasSetPointerMode"));
  int device = -1;
  // Stays null in the log unless the mode was accepted, as the handle's stream is read only on
  // that path.
  cudaStream_t stream = nullptr;
  if (status == CUBLAS_STATUS_SUCCESS) {
    if (!is_live(handle)) {
      status = CUBLAS_STATUS_NOT_INITIALIZED;
    } else if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE) {
      status = CUBLAS_STATUS_INVALID_VALUE;
    } else {
      handle->mode = mode;
      device = handle->device;
      stream = handle->stream;
    }
  }
  return finish("cublasSetPointerMode", "cublas", stream, device, status);
}

// C_i = alpha op(A_i) op(B_i) + beta C_i for i < batchCount, column-major;
// with beta 0, C is written without being read.
cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const double* alpha, const double* A, int lda,
                                         long long int strideA, const double* B, int ldb,
                                         long long int strideB, const double* beta, double* C,
                                         int ldc, long long int strideC, int batchCount) {
  const char* name = "cublasDgemmStridedBatched";
  cublasStatus_t status = static_cast<cublasStatus_t>(planned(state().cublas_faults, name));
  // On this path and the next the handle is not dereferenced, so the log gets a null stream and
  // device -1.
  if (status != CUBLAS_STATUS_SUCCESS) return finish(name, "cublas", nullptr, -1, status);
  if (!is_live(handle)) return finish(name, "cublas", nullptr, -1, CUBLAS_STATUS_NOT_INITIALIZED);
  const auto valid_op = [](cublasOperation_t op) {
    return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
  };
  // For real matrices the conjugate transpose equals the transpose, so OP_C and OP_T share one
  // path.
  const bool ta = transa != CUBLAS_OP_N, tb = transb != CUBLAS_OP_N;
  // The leading dimension is checked against the rows as stored, before op is applied. With A
  // transposed, m = 2 and k = 5, A is stored with 5 rows, so lda must be at least 5.
  const int rows_a = ta ? k : m, rows_b = tb ? n : k;
  if (!valid_op(transa) || !valid_op(transb) || m < 0 || n < 0 || k < 0 || batchCount < 0 ||
      lda < std::max(1, rows_a) || ldb < std::max(1, rows_b) || ldc < std::max(1, m) ||
      alpha == nullptr || beta == nullptr) {
    return finish(name, "cublas", handle->stream, handle->device, CUBLAS_STATUS_INVALID_VALUE);
  }
  // Device memory is host memory here, so the scalars can be read directly whichever pointer mode
  // is set. They are read once, before any C is written.
  const double a_scale = *alpha, b_scale = *beta;
  // A batchCount, m or n of 0 writes nothing and still succeeds. With k = 0 the sum stays 0, so C
  // is only scaled by beta.
  for (long long b = 0; b < batchCount; ++b) {
    const double* Ab = A + b * strideA;
    const double* Bb = B + b * strideB;
    double* Cb = C + b * strideC;
    for (long long j = 0; j < n; ++j) {
      for (long long i = 0; i < m; ++i) {
        double sum = 0.0;
        for (long long p = 0; p < k; ++p) {
          const double aip = ta ? Ab[p + i * lda] : Ab[i + p * lda];
          const double bpj = tb ? Bb[j + p * ldb] : Bb[p + j * ldb];
          sum += aip * bpj;
        }
        double& c = Cb[i + j * ldc];
        // The separate case for beta 0 matters because 0 * NaN is NaN: fresh device memory is
        // filled with NaN bytes, which would otherwise spread into the result.
        c = b_scale == 0.0 ? a_scale * sum : a_scale * sum + b_scale * c;
      }
    }
  }
  return finish(name, "cublas", handle->stream, handle->device, CUBLAS_STATUS_SUCCESS);
}

// ---- cuSOLVER ----------------------------------------------------------------

cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle) {
  cusolverStatus_t status =
      static_cast<cusolverStatus_t>(planned(state().cusolver_faults, "cusolverDnCreate"));
  const int device = current_device();
  if (status == CUSOLVER_STATUS_SUCCESS) {
    if (handle == nullptr) {
      status = CUSOLVER_STATUS_INVALID_VALUE;
    } else {
      auto* context = new cusolverDnContext;
      context->device = device;
      std::lock_guard<std::mutex> lock(state().mutex);
      live_handles().insert(context);
      // Kept apart from the cuBLAS count, although both kinds of handle share one live set.
      ++state().cusolver_handles;
      *handle = context;
    }
  }
  return finish("cusolverDnCreate", "cusolver", nullptr, device, status);
}

cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle) {
  cusolverStatus_t status =
      static_cast<cusolverStatus_t>(planned(state().cusolver_faults, "cusolverDnDestroy"));
  int device = -1;
  if (status == CUSOLVER_STATUS_SUCCESS) {
    if (!is_live(handle)) {
      status = CUSOLVER_STATUS_NOT_INITIALIZED;
    } else {
      // Same order as in cublasDestroy_v2: save the device, unregister the address, then delete
      // the context.
      device = handle->device;
      {
        std::lock_guard<std::mutex> lock(state().mutex);
        live_handles().erase(handle);
      }
      delete handle;
    }
  }
  return finish("cusolverDnDestroy", "cusolver", nullptr, device, status);
}

cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t stream) {
  cusolverStatus_t status =
      static_cast<cusolverStatus_t>(planned(state().cusolver_faults, "cusolverDnSetStream"));
  int device = -1;
  if (status == CUSOLVER_STATUS_SUCCESS) {
    if (!is_live(handle)) {
      status = CUSOLVER_STATUS_NOT_INITIALIZED;
    } else {
      // Later calls on this handle are logged with this stream, which is how a test can see where
      // the work was sent.
      handle->stream = stream;
      device = handle->device;
    }
  }
  return finish("cusolverDnSetStream", "cusolver", stream, device, status);
}

cusolverStatus_t cusolverDnGetStream(cusolverDnHandle_t handle, cudaStream_t* stream) {
  // Neither logged nor open to planned faults, like the cuBLAS getter.
  if (!is_live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  if (stream == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  *stream = handle->stream;
  return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDsyevd_bufferSize(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                             cublasFillMode_t uplo, int n, const double*,
                                             int lda, const double*, int* lwork) {
  // The matrix and eigenvalue pointers are unnamed because the answer depends on jobz and n alone.
  // They may be null here.
  const char* name = "cusolverDnDsyevd_bufferSize";
  cusolverStatus_t status = static_cast<cusolverStatus_t>(planned(state().cusolver_faults, name));
  if (status != CUSOLVER_STATUS_SUCCESS) return finish(name, "cusolver", nullptr, -1, status);
  if (!is_live(handle)) {
    return finish(name, "cusolver", nullptr, -1, CUSOLVER_STATUS_NOT_INITIALIZED);
  }
  // These are the conditions cusolverDnDsyevd checks too, with lwork in the place of devInfo. An
  // lda of 0 is refused even for n = 0.
  if ((jobz != CUSOLVER_EIG_MODE_VECTOR && jobz != CUSOLVER_EIG_MODE_NOVECTOR) ||
      (uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER) || n < 0 ||
      lda < std::max(1, n) || lwork == nullptr) {
    return finish(name, "cusolver", handle->stream, handle->device,
                  CUSOLVER_STATUS_INVALID_VALUE);
  }
  *lwork = syevd_lwork(jobz, n);
  return finish(name, "cusolver", handle->stream, handle->device, CUSOLVER_STATUS_SUCCESS);
}

// On success devInfo is 0, -8 for a workspace smaller than the query's answer
// (nothing computed), or n + 1 when the input held non-finite values.
cusolverStatus_t cusolverDnDsyevd(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                  cublasFillMode_t uplo, int n, double* A, int lda, double* W,
                                  double* work, int lwork, int* devInfo) {
  const char* name = "cusolverDnDsyevd";
  cusolverStatus_t status = static_cast<cusolverStatus_t>(planned(state().cusolver_faults, name));
  if (status != CUSOLVER_STATUS_SUCCESS) return finish(name, "cusolver", nullptr, -1, status);
  if (!is_live(handle)) {
    return finish(name, "cusolver", nullptr, -1, CUSOLVER_STATUS_NOT_INITIALIZED);
  }
  // Bad arguments are reported through the status and leave devInfo unwritten. Problems found
  // later go to devInfo while the status stays success, so a caller has to check both.
  if ((jobz != CUSOLVER_EIG_MODE_VECTOR && jobz != CUSOLVER_EIG_MODE_NOVECTOR) ||
      (uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER) || n < 0 ||
      lda < std::max(1, n) || devInfo == nullptr) {
    return finish(name, "cusolver", handle->stream, handle->device,
                  CUSOLVER_STATUS_INVALID_VALUE);
  }
  int info = 0;
  // A missing workspace is treated like a short one. For n = 3 with vectors, an lwork of 36 gives
  // -8 and leaves A and W unchanged.
  if (lwork < syevd_lwork(jobz, n) || work == nullptr) {
    info = -8;
  } else {
    // The workspace holds nothing useful afterwards.
    std::memset(work, 0xff, static_cast<std::size_t>(lwork) * sizeof(double));
    // The solver keeps its own long double copies and never reads work, so filling the workspace
    // beforehand cannot affect the result.
    info = jacobi_eigen(n, A, lda, W, uplo == CUBLAS_FILL_MODE_UPPER,
                        jobz == CUSOLVER_EIG_MODE_VECTOR);
  }
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Runs after the computation, so an injected value replaces the reported info while A and W
    // keep what the solver wrote. A short workspace also uses up one count of the plan.
    const int injected = take_fault(state().syevd_infos, "");
    if (injected != 0) info = injected;
  }
  *devInfo = info;
  return finish(name, "cusolver", handle->stream, handle->device, CUSOLVER_STATUS_SUCCESS);
}

}  // extern "C"
