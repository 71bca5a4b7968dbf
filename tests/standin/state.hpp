// State shared by the stand-in's sources: logs, fault plans, live blocks.
#pragma once

#include <cstddef>
#include <deque>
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
  cudaStream_t stream;  // the allocating stream of cudaMallocAsync, else 0
};

// Freed blocks stay mapped (and filled with 0xff) until reset or until the
// quarantine is full, so their addresses are not handed out again while a
// test may still hold them: a pointer into one is a use after free.
inline constexpr std::size_t kQuarantineBytes = std::size_t{256} << 20;
inline constexpr std::size_t kQuarantineBlocks = 1 << 16;
// Every block sits between two red zones of this pattern; a changed byte there
// is a write out of bounds.
inline constexpr std::size_t kRedZone = 256;
inline constexpr unsigned char kRedZoneByte = 0xa5;
// Fresh and freed device memory holds no defined values: 0xff bytes read as
// NaN doubles and -1 integers, so code that reads scratch before writing it
// shows.
inline constexpr unsigned char kFreshByte = 0xff;

struct State {
  std::mutex mutex;
  int device_count = 2;
  cudaError_t driver_error = cudaSuccess;
  std::vector<LaunchRecord> launches;
  std::vector<AllocationRecord> allocations;
  std::vector<CallRecord> calls;
  std::vector<std::string> kernel_faults;
  std::map<void*, LiveBlock> live;
  std::map<void*, LiveBlock> freed;
  std::deque<void*> freed_order;
  std::size_t freed_bytes = 0;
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
// Records a kernel fault when p lies in a freed block, or (kernel arguments)
// in a block of another device, or in a stream-ordered block of another
// non-default stream than `stream`. `user` names the kernel or the call.
void check_pointer(const char* user, const void* p, std::size_t index, cudaStream_t stream,
                   bool kernel);
// Releases a block's memory, red zones included.
void free_block(void* block);
// Records a kernel fault for a written red zone of a block, or for a changed
// byte of a freed one, naming `user`; restores the pattern so each is reported
// once. Caller holds state().mutex.
void check_block_locked(State& s, const char* user, void* block, const LiveBlock& b,
                        bool freed);
// check_block_locked over every live and quarantined block.
void sweep_blocks_locked(State& s);
// After a kernel ran: the red zones of the blocks its pointer arguments lie in.
void check_argument_blocks(const char* kernel, const void* const* pointers, std::size_t count);
// Frees the quarantined blocks. Caller holds state().mutex.
void clear_quarantine(State& s);
void set_last_error(cudaError_t error);
// The runtime's record of a call: logs it and, on failure, keeps the error as
// the thread's last error. Returns `status`.
cudaError_t record_runtime_call(const char* name, cudaStream_t stream, cudaError_t status);
void record_library_call(const char* name, const char* kind, cudaStream_t stream, int status,
                         int handle_device);

}  // namespace cuda_standin::detail
