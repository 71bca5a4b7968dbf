#include "cuda/cone_cuda.h"

#include <stdexcept>
#include <string>

namespace {
[[noreturn]] void throw_not_built(const char* function) {
  throw std::runtime_error(std::string(function) + " is not available in this build yet");
}
}  // namespace

bool brivo_cuda_available() {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  return status == cudaSuccess && count > 0;
}

const char* brivo_cuda_runtime_version() { return "cuda-runtime-13"; }

void brivo_zero_project_cuda(const double*, double*, std::size_t, int, cudaStream_t) { throw_not_built("brivo_zero_project_cuda"); }

void brivo_nonnegative_project_cuda(const double*, double*, std::size_t, int, cudaStream_t) { throw_not_built("brivo_nonnegative_project_cuda"); }

void brivo_soc_project_cuda(const double*, double*, std::size_t, int, cudaStream_t) { throw_not_built("brivo_soc_project_cuda"); }

void brivo_exp_project_cuda(const double*, double*, std::size_t, int, cudaStream_t) { throw_not_built("brivo_exp_project_cuda"); }

void brivo_psd2_project_cuda(const double*, double*, int, cudaStream_t) { throw_not_built("brivo_psd2_project_cuda"); }

double brivo_zero_violation_cuda(const double*, std::size_t, int) { throw_not_built("brivo_zero_violation_cuda"); }

double brivo_nonnegative_violation_cuda(const double*, std::size_t, int) { throw_not_built("brivo_nonnegative_violation_cuda"); }

double brivo_soc_violation_cuda(const double*, std::size_t, int) { throw_not_built("brivo_soc_violation_cuda"); }

double brivo_exp_violation_cuda(const double*, std::size_t, int) { throw_not_built("brivo_exp_violation_cuda"); }

double brivo_psd2_violation_cuda(const double*, int) { throw_not_built("brivo_psd2_violation_cuda"); }

bool brivo_zero_contains_cuda(const double*, std::size_t, int, double) { throw_not_built("brivo_zero_contains_cuda"); }

bool brivo_nonnegative_contains_cuda(const double*, std::size_t, int, double) { throw_not_built("brivo_nonnegative_contains_cuda"); }

bool brivo_soc_contains_cuda(const double*, std::size_t, int, double) { throw_not_built("brivo_soc_contains_cuda"); }

bool brivo_exp_contains_cuda(const double*, std::size_t, int, double) { throw_not_built("brivo_exp_contains_cuda"); }

bool brivo_psd2_contains_cuda(const double*, int, double) { throw_not_built("brivo_psd2_contains_cuda"); }
