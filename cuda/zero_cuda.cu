// Placeholder definitions: these operations are not built yet and refuse to run.
#include "cuda/cone_cuda.h"

#include <stdexcept>
#include <string>

namespace {
[[noreturn]] void throw_not_built(const char* function) {
  throw std::runtime_error(std::string(function) + " is not available in this build yet");
}
}  // namespace

void brivo_zero_nt_scaling_batch_cuda(double*, std::size_t, std::size_t, int, cudaStream_t) { throw_not_built("brivo_zero_nt_scaling_batch_cuda"); }
