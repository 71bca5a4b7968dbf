// State shared by the stand-in's sources: logs, fault plans, live blocks.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cuda_standin/hooks.hpp>

namespace cuda_standin::detail {

struct PlannedFault {
  std::string name;  // call name; empty matches any (launches only)
  int remaining;     // calls left until the failing one (1 = the next)
  int code;
};

struct LiveBlock {
  std::string kind;
  std::size_t bytes;
  int device;
};

struct State {
  std::mutex mutex;
  int device_count = 2;
  cudaError_t driver_error = cudaSuccess;
  std::vector<LaunchRecord> launches;
  std::vector<AllocationRecord> allocations;
  std::vector<CallRecord> calls;
  std::vector<std::string> kernel_faults;
  std::map<void*, LiveBlock> live;
  std::vector<PlannedFault> runtime_faults;
  std::vector<PlannedFault> launch_faults;
  std::vector<PlannedFault> cublas_faults;
  std::vector<PlannedFault> cusolver_faults;
  std::vector<PlannedFault> syevd_infos;  // name unused
  int cublas_handles = 0;
  int cusolver_handles = 0;
};

State& state();

// Counts one call of `name` against the plans and returns the injected code,
// or 0 when this call goes through. Caller holds state().mutex.
int take_fault(std::vector<PlannedFault>& plans, const std::string& name);

int current_device();
void set_last_error(cudaError_t error);
// The runtime's record of a call: logs it and, on failure, keeps the error as
// the thread's last error. Returns `status`.
cudaError_t record_runtime_call(const char* name, cudaStream_t stream, cudaError_t status);
void record_library_call(const char* name, const char* kind, cudaStream_t stream, int status,
                         int handle_device);

}  // namespace cuda_standin::detail
