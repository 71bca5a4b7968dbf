// Placeholder definitions: these operations are not built yet and refuse to run.
#include "cuda/cone_cuda.h"

#include <stdexcept>
#include <string>

namespace {
[[noreturn]] void throw_not_built(const char* function) {
  throw std::runtime_error(std::string(function) + " is not available in this build yet");
}
}  // namespace

const char* brivo_psd_nt_scaling_default_method_cuda(std::size_t n, std::size_t batch) {
  if (n <= 2) return "analytic";
  if (n <= 128 && (batch >= 16 || (n >= 8 && batch >= 1))) return "cublas";
  return "custom";
}

void brivo_psd_svec_cuda(const double*, double*, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_svec_cuda"); }

void brivo_psd_smat_cuda(const double*, double*, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_smat_cuda"); }

void brivo_psd_nt_scaling_batch_cuda(const double*, const double*, double*, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_nt_scaling_batch_cuda"); }

void brivo_psd_nt_scaling_batch_custom_cuda(const double*, const double*, double*, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_nt_scaling_batch_custom_cuda"); }

void brivo_psd_nt_scaling_batch_cublas_cuda(const double*, const double*, double*, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_nt_scaling_batch_cublas_cuda"); }

void brivo_psd_nt_scaling_w_cuda(const double*, const double*, double*, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_psd_nt_scaling_w_cuda"); }
