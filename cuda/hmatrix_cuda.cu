// Placeholder definitions: these operations are not built yet and refuse to run.
#include "cuda/cone_cuda.h"

#include <stdexcept>
#include <string>

namespace {
[[noreturn]] void throw_not_built(const char* function) {
  throw std::runtime_error(std::string(function) + " is not available in this build yet");
}
}  // namespace

void brivo_zero_hmatrix_csr_cuda(const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_zero_hmatrix_csr_cuda"); }

void brivo_zero_hmatrix_coo_cuda(const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_zero_hmatrix_coo_cuda"); }

void brivo_nonnegative_hmatrix_csr_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_nonnegative_hmatrix_csr_cuda"); }

void brivo_nonnegative_hmatrix_coo_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_nonnegative_hmatrix_coo_cuda"); }

void brivo_soc_hmatrix_csr_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_soc_hmatrix_csr_cuda"); }

void brivo_soc_hmatrix_coo_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_soc_hmatrix_coo_cuda"); }

void brivo_exp_hmatrix_csr_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_exp_hmatrix_csr_cuda"); }

void brivo_exp_hmatrix_coo_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_exp_hmatrix_coo_cuda"); }

void brivo_psd_hmatrix_csr_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_hmatrix_csr_cuda"); }

void brivo_psd_hmatrix_coo_cuda(const double*, const double*, const std::int64_t*, const std::int64_t*, double*, std::size_t, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_hmatrix_coo_cuda"); }
