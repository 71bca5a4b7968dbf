
/*
 * Lets a test steer one shared state object and read back what it has recorded. Setters and fault
 * planners write into it, readers return copies taken under its mutex, and reset() empties the
 * logs and planned faults between tests. The mutex is a plain std::mutex taken inside these
 * functions, directly or through plan(), so a caller must not already hold it.
 */
#include "state.hpp"

namespace cuda_standin {

namespace detail {
void reset_thread();
}

using detail::state;

void reset() {
  detail::State& s = state();
  {
    // The inner scope ends the lock before reset_thread() is called.
    std::lock_guard<std::mutex> lock(s.mutex);
    // Entries stay in the map until the loop ends, since erasing one here would invalidate the
    // iteration.
    for (auto& [pointer, block] : s.live) detail::free_block(pointer);
    s.live.clear();
    detail::clear_quarantine(s);
    s.device_count = 2;
    s.driver_error = cudaSuccess;
    s.launches.clear();
    s.allocations.clear();
    s.calls.clear();
    s.kernel_faults.clear();
    s.runtime_faults.clear();
    s.launch_faults.clear();
    s.cublas_faults.clear();
    s.cusolver_faults.clear();
    s.syevd_infos.clear();
  }
  detail::reset_thread();
}

void set_device_count(int count) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().device_count = count < 0 ? 0 : count;
}

int device_count() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().device_count;
}

void set_driver_error(cudaError_t error) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().driver_error = error;
}

std::vector<LaunchRecord> launches() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().launches;
}

std::vector<AllocationRecord> allocations() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().allocations;
}

std::vector<CallRecord> calls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().calls;
}

std::size_t live_allocations(const char* kind) {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::size_t count = 0;
  for (const auto& [pointer, block] : state().live) {
    if (kind == nullptr || block.kind == kind) ++count;
  }
  return count;
}

std::vector<std::string> kernel_faults() {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Sweeping first lets the copy below include stray writes that no earlier check has recorded. It
  // runs under the lock already held.
  detail::sweep_blocks_locked(state());
  return state().kernel_faults;
}

namespace {
// Callers pass only a reference to the list; the append happens under the lock taken here, so they
// must not lock themselves. A k of 0 or -3 is stored as 1, the next match.
void plan(std::vector<detail::PlannedFault>& plans, const char* name, int k, int code) {
  std::lock_guard<std::mutex> lock(state().mutex);
  plans.push_back(detail::PlannedFault{name == nullptr ? "" : name, k < 1 ? 1 : k, code});
}
}  // namespace

void fail_allocation(const char* kind, int k, cudaError_t error) {
  // Shares the list fail_call() uses, so a kind is matched as a runtime function name.
  plan(state().runtime_faults, kind, k, error);
}

void fail_call(const char* name, int k, cudaError_t error) {
  plan(state().runtime_faults, name, k, error);
}

void fail_next_launch(cudaError_t error, const char* kernel) {
  plan(state().launch_faults, kernel, 1, error);
}

void fail_cublas(const char* name, int k, int status) {
  plan(state().cublas_faults, name, k, status);
}

void fail_cusolver(const char* name, int k, int status) {
  plan(state().cusolver_faults, name, k, status);
}

void fail_syevd_info(int k, int info) { plan(state().syevd_infos, nullptr, k, info); }

int cublas_handles_created() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().cublas_handles;
}

int cusolver_handles_created() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().cusolver_handles;
}

}  // namespace cuda_standin
