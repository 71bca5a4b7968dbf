// The runtime subset: error texts, per-thread device and last error, memory
// over host blocks, copies, and synchronisation (all work already ran when
// it was enqueued, so every stream is complete).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "state.hpp"

namespace cuda_standin::detail {

namespace {
// Each thread has its own current device, starting at 0, so cudaSetDevice on one thread does not
// move another.
thread_local int tl_device = 0;
// Holds the latest failure on this thread. A later success does not clear it; cudaGetLastError and
// reset_thread do.
thread_local cudaError_t tl_last_error = cudaSuccess;

// Fresh device memory holds no defined values: 0xff bytes read as NaN
// doubles and -1 integers, so code that reads scratch before writing it shows.
constexpr std::size_t kAlignment = 256;

// The common entry of every runtime call: the driver state, then a planned
// fault. Returns the code the call fails with, or cudaSuccess.
cudaError_t enter(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A driver error wins over planned faults and returns before take_fault(), so the plans are not
  // counted down while it is set.
  if (s.driver_error != cudaSuccess) return s.driver_error;
  return static_cast<cudaError_t>(take_fault(s.runtime_faults, name));
}

// Shared by both allocation calls, with kind being the entry point's name for faults, records and
// messages. A block is laid out as red zone, user bytes, padding to the alignment, red zone, and
// the caller gets the address after the first zone.
cudaError_t allocate(const char* kind, void** pointer, std::size_t bytes, cudaStream_t stream) {
  cudaError_t status = enter(kind);
  char* block = nullptr;
  if (status == cudaSuccess && pointer == nullptr) status = cudaErrorInvalidValue;
  // Zero bytes succeed without a block: the caller receives null and nothing is added to the live
  // map.
  if (status == cudaSuccess && bytes > 0) {
    // Rounds up to the next multiple of 256, so 100 bytes become 256 and 256 stay 256.
    // aligned_alloc expects a total that is a multiple of the alignment, so kRedZone must be one
    // as well; the user address then stays aligned too.
    const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    const std::size_t total = rounded + 2 * kRedZone;
    // Catches sizes that wrapped around. For the largest size_t, adding 255 wraps to 254, rounded
    // becomes 0, and the request is reported as out of memory.
    void* raw = rounded < bytes || total < rounded ? nullptr : std::aligned_alloc(kAlignment, total);
    if (raw == nullptr) {
      status = cudaErrorMemoryAllocation;
    } else {
      block = static_cast<char*>(raw) + kRedZone;
      std::memset(raw, kRedZoneByte, kRedZone);
      std::memset(block, kFreshByte, bytes);
      // The guard starts right after the last requested byte and not after the padding. For 100
      // bytes it covers 156 bytes of padding plus the red zone, so a write to byte 100 is already
      // noticed.
      std::memset(block + bytes, kRedZoneByte, rounded - bytes + kRedZone);
    }
  }
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded on failure as well, with the status. The lock ends with this block because
    // record_runtime_call() below takes the same mutex.
    s.allocations.push_back(AllocationRecord{kind, bytes, stream, tl_device, status});
    if (block != nullptr) s.live[block] = LiveBlock{kind, bytes, tl_device, stream};
  }
  // On failure the caller's pointer is left as it was.
  if (status == cudaSuccess) *pointer = block;
  return record_runtime_call(kind, stream, status);
}

// Freed memory is not returned at once. It is refilled with a known byte and kept in quarantine,
// so that a later write to it can be found by sweep_blocks_locked() and a later use by
// check_pointer(). A null pointer is accepted and changes nothing.
cudaError_t release(const char* name, void* pointer, cudaStream_t stream) {
  cudaError_t status = enter(name);
  if (pointer != nullptr) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.live.find(pointer);
    if (it == s.live.end()) {
      // An address that is not the start of a live block, such as one already freed, is an invalid
      // value. A failure code from enter() is kept in preference to this one.
      if (status == cudaSuccess) status = cudaErrorInvalidValue;
    } else {
      // Must come before the block leaves the live map, as this is the last check of its red zones
      // as a live block.
      check_block_locked(s, name, pointer, it->second, false);
      std::memset(pointer, kFreshByte, it->second.bytes);
      s.freed_bytes += it->second.bytes;
      // The address cannot already be in the map: a quarantined block is still held from the
      // allocator, so no new block can get it. freed, freed_order and freed_bytes have to change
      // together.
      s.freed[pointer] = it->second;
      s.freed_order.push_back(pointer);
      s.live.erase(it);
      // Evicts the oldest blocks until both limits hold. A single block larger than
      // kQuarantineBytes empties the queue, itself included, and is released at once.
      while ((s.freed_bytes > kQuarantineBytes || s.freed_order.size() > kQuarantineBlocks) &&
             !s.freed_order.empty()) {
        void* oldest = s.freed_order.front();
        s.freed_order.pop_front();
        auto old = s.freed.find(oldest);
        s.freed_bytes -= old->second.bytes;
        s.freed.erase(old);
        free_block(oldest);
      }
    }
  }
  return record_runtime_call(name, stream, status);
}

// The block of `blocks` that holds address p, if any.
const std::pair<void* const, LiveBlock>* holder(const std::map<void*, LiveBlock>& blocks,
                                               const void* p) {
  // upper_bound gives the first block starting after p, so the one before it is the only
  // candidate. Blocks do not overlap, which makes one step back enough.
  auto it = blocks.upper_bound(const_cast<void*>(p));
  if (it == blocks.begin()) return nullptr;
  --it;
  const auto* start = static_cast<const char*>(it->first);
  const auto* q = static_cast<const char*>(p);
  // The end is exclusive: for a block of 100 bytes, start + 99 is inside and start + 100 is not.
  // Padding and red zones therefore belong to no block.
  return q < start + it->second.bytes ? &*it : nullptr;
}

std::string address_text(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

cudaError_t copy(const char* name, void* dst, const void* src, std::size_t bytes,
                 cudaMemcpyKind kind, cudaStream_t stream) {
  cudaError_t status = enter(name);
  // Beyond this range check the direction is ignored, because host and device addresses are both
  // ordinary host memory.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
    // A code already set by enter() takes precedence over the argument error.
    if (status == cudaSuccess) status = cudaErrorInvalidMemcpyDirection;
  } else if (bytes > 0 && (dst == nullptr || src == nullptr)) {
    if (status == cudaSuccess) status = cudaErrorInvalidValue;
  } else if (bytes > 0) {
    // Faults found here are added to a list and do not change the status. Addresses outside the
    // tracked blocks, such as host buffers, pass without a report. Index 0 is the destination and
    // 1 the source.
    check_pointer(name, dst, 0, stream, false);
    check_pointer(name, src, 1, stream, false);
    // memmove keeps overlapping ranges well defined, which memcpy would not.
    std::memmove(dst, src, bytes);
  }
  return record_runtime_call(name, stream, status);
}

cudaError_t fill(const char* name, void* pointer, int value, std::size_t bytes,
                 cudaStream_t stream) {
  cudaError_t status = enter(name);
  // A null pointer is an error only when there is something to write; zero bytes succeed.
  if (bytes > 0 && pointer == nullptr) {
    if (status == cudaSuccess) status = cudaErrorInvalidValue;
  } else if (bytes > 0) {
    check_pointer(name, pointer, 0, stream, false);
    std::memset(pointer, value, bytes);
  }
  return record_runtime_call(name, stream, status);
}
}  // namespace

// The one State of the process, created on first use. Its mutex is not recursive. Functions ending
// in _locked, and take_fault(), expect the caller to hold it, while enter(), check_pointer() and
// the two record functions lock it themselves and must be called without it.
State& state() {
  static State* s = new State;  // never destroyed: kernels may log at exit
  return *s;
}

// Undoes the offset added in allocate(), since free() needs the address that aligned_alloc
// returned. Pass only the start of a block.
void free_block(void* block) { std::free(static_cast<char*>(block) - kRedZone); }

namespace {
// The first offset in [begin, end) of p whose byte is not `expected`, or -1.
long long first_changed(const unsigned char* p, std::size_t begin, std::size_t end,
                        unsigned char expected) {
  for (std::size_t i = begin; i < end; ++i) {
    if (p[i] != expected) return static_cast<long long>(i);
  }
  return -1;
}
}  // namespace

// Scans the guard bytes on both sides of a block and, for a freed block, its contents too. Each
// damaged region adds one message giving its first changed byte, and is then restored so the next
// check does not report it again. The caller holds the mutex.
void check_block_locked(State& s, const char* user, void* pointer, const LiveBlock& b,
                        bool freed) {
  auto* block = static_cast<unsigned char*>(pointer);
  // Must match the rounding in allocate(), or the scan would miss or overrun the rear red zone.
  const std::size_t rounded = (b.bytes + kAlignment - 1) / kAlignment * kAlignment;
  const std::string what = std::string(user) + ": the " + b.kind + " block " +
                           address_text(pointer) + " of " + std::to_string(b.bytes) +
                           " bytes was written ";
  const long long before = first_changed(block - kRedZone, 0, kRedZone, kRedZoneByte);
  if (before >= 0) {
    // The scan index counts from the start of the red zone. Subtracting kRedZone gives an offset
    // from the block, so the byte just before the start is reported as -1.
    s.kernel_faults.push_back(what + "before its start (byte " +
                              std::to_string(before - static_cast<long long>(kRedZone)) + ")");
    std::memset(block - kRedZone, kRedZoneByte, kRedZone);  // report once
  }
  // Offsets here count from the block's start, so for 100 bytes the first one past the end is byte
  // 100.
  const long long after = first_changed(block, b.bytes, rounded + kRedZone, kRedZoneByte);
  if (after >= 0) {
    s.kernel_faults.push_back(what + "past its end (byte " + std::to_string(after) + ")");
    std::memset(block + b.bytes, kRedZoneByte, rounded - b.bytes + kRedZone);
  }
  // The contents have a known value only after release() has refilled them. In a live block any
  // byte is legitimate.
  if (freed) {
    const long long changed = first_changed(block, 0, b.bytes, kFreshByte);
    if (changed >= 0) {
      s.kernel_faults.push_back(what + "after it was freed (byte " + std::to_string(changed) +
                                ")");
      std::memset(block, kFreshByte, b.bytes);
    }
  }
}

// Covers live and quarantined blocks, and finds damage that no later call on the block would have
// revealed.
void sweep_blocks_locked(State& s) {
  for (const auto& [pointer, block] : s.live) check_block_locked(s, "check", pointer, block, false);
  for (const auto& [pointer, block] : s.freed) check_block_locked(s, "check", pointer, block, true);
}

void check_argument_blocks(const char* kernel, const void* const* pointers, std::size_t count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (std::size_t i = 0; i < count; ++i) {
    if (pointers[i] == nullptr) continue;
    // An argument may point into the middle of a block; holder() finds the start, and the whole
    // block is checked. Null and untracked addresses are skipped.
    if (const auto* block = holder(s.live, pointers[i])) {
      check_block_locked(s, kernel, block->first, block->second, false);
    }
  }
}

// Takes no lock itself. The order list names each quarantined block once, so each is freed once,
// and all three fields are reset together to stay consistent.
void clear_quarantine(State& s) {
  for (void* pointer : s.freed_order) free_block(pointer);
  s.freed.clear();
  s.freed_order.clear();
  s.freed_bytes = 0;
}

// Reports misuse of an address without stopping the call. With kernel set, the device is checked
// as well; copies and fills skip that test and may touch a block of another device.
void check_pointer(const char* user, const void* p, std::size_t index, cudaStream_t stream,
                   bool kernel) {
  if (p == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string where = std::string(user) + ", " + (kernel ? "argument " : "pointer ") +
                            std::to_string(index) + " (" + address_text(p) + "): ";
  if (const auto* block = holder(s.live, p)) {
    const LiveBlock& b = block->second;
    if (kernel && b.device != tl_device) {
      s.kernel_faults.push_back(where + "a block of device " + std::to_string(b.device) +
                                " used on device " + std::to_string(tl_device));
    }
    // Null and the legacy handle both count as the default stream, which is exempt from the
    // ordering test below.
    const auto ordinary = [](cudaStream_t x) {
      return x == nullptr || x == cudaStreamLegacy;
    };
    // Reported only when both sides name their own stream and the two differ. A block from
    // cudaMalloc has a null stream, so it is never reported here.
    if (!ordinary(b.stream) && !ordinary(stream) && b.stream != stream) {
      s.kernel_faults.push_back(where + "a block allocated in the order of stream " +
                                address_text(b.stream) + " used on stream " +
                                address_text(stream));
    }
  } else if (holder(s.freed, p) != nullptr) {
    s.kernel_faults.push_back(where + "a block that was already freed (" +
                              holder(s.freed, p)->second.kind + ")");
  }
}

// Counts down the plans that match this call and returns the code of one that reaches zero, or 0.
// A plan with an empty name matches any call. With remaining at 3, two matching calls pass and the
// third fails. The caller holds the mutex.
int take_fault(std::vector<PlannedFault>& plans, const std::string& name) {
  int code = 0;
  for (auto it = plans.begin(); it != plans.end();) {
    if (!it->name.empty() && it->name != name) {
      ++it;
    } else if (--it->remaining == 0) {
      // If several plans fall due on one call, the first in the list gives the code and the others
      // are removed as well.
      if (code == 0) code = it->code;
      it = plans.erase(it);
    } else {
      ++it;
    }
  }
  return code;
}

int current_device() { return tl_device; }

void set_last_error(cudaError_t error) { tl_last_error = error; }

cudaError_t record_runtime_call(const char* name, cudaStream_t stream, cudaError_t status) {
  // Set only on failure, so a success does not hide an earlier error from cudaGetLastError.
  if (status != cudaSuccess) tl_last_error = status;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.push_back(CallRecord{name, "runtime", tl_device, stream, status, -1});
  return status;
}

// Unlike the runtime version, this leaves the thread's last error alone, as library statuses are
// not cudaError_t codes.
void record_library_call(const char* name, const char* kind, cudaStream_t stream, int status,
                         int handle_device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.push_back(CallRecord{name, kind, tl_device, stream, status, handle_device});
}

// Affects the calling thread only; other threads keep their device and last error.
void reset_thread() {
  tl_device = 0;
  tl_last_error = cudaSuccess;
}

}  // namespace cuda_standin::detail

using namespace cuda_standin::detail;

extern "C" {

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorCudartUnloading: return "driver shutting down";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorUnknown: return "unknown error";
  }
  // Reached for values outside the cases above, so the caller gets a text and never null.
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
// The label and the string come from one token, so a name cannot differ from its code.
#define CUDA_STANDIN_NAME(code) \
  case code: return #code;
    CUDA_STANDIN_NAME(cudaSuccess)
    CUDA_STANDIN_NAME(cudaErrorInvalidValue)
    CUDA_STANDIN_NAME(cudaErrorMemoryAllocation)
    CUDA_STANDIN_NAME(cudaErrorInitializationError)
    CUDA_STANDIN_NAME(cudaErrorCudartUnloading)
    CUDA_STANDIN_NAME(cudaErrorInvalidConfiguration)
    CUDA_STANDIN_NAME(cudaErrorInvalidDevicePointer)
    CUDA_STANDIN_NAME(cudaErrorInvalidMemcpyDirection)
    CUDA_STANDIN_NAME(cudaErrorInsufficientDriver)
    CUDA_STANDIN_NAME(cudaErrorNoDevice)
    CUDA_STANDIN_NAME(cudaErrorInvalidDevice)
    CUDA_STANDIN_NAME(cudaErrorNoKernelImageForDevice)
    CUDA_STANDIN_NAME(cudaErrorInvalidResourceHandle)
    CUDA_STANDIN_NAME(cudaErrorNotReady)
    CUDA_STANDIN_NAME(cudaErrorIllegalAddress)
    CUDA_STANDIN_NAME(cudaErrorLaunchOutOfResources)
    CUDA_STANDIN_NAME(cudaErrorLaunchTimeout)
    CUDA_STANDIN_NAME(cudaErrorLaunchFailure)
    CUDA_STANDIN_NAME(cudaErrorUnknown)
#undef CUDA_STANDIN_NAME
  }
  return "cudaErrorUnknown";
}

cudaError_t cudaGetLastError(void) {
  // Reading clears the error, so a second call returns cudaSuccess. Neither this nor the peek is
  // logged or open to planned faults.
  const cudaError_t error = tl_last_error;
  tl_last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError(void) { return tl_last_error; }

cudaError_t cudaGetDeviceCount(int* count) {
  cudaError_t status = enter("cudaGetDeviceCount");
  int devices = 0;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    devices = s.device_count;
  }
  if (count == nullptr) {
    // From here on, the first failure found is the one returned. With a valid pointer, count is
    // written on every path, as 0 when the call failed.
    if (status == cudaSuccess) status = cudaErrorInvalidValue;
  } else if (status != cudaSuccess) {
    *count = 0;
  } else {
    *count = devices;
    // Having no devices is itself an error, even though the count was written correctly.
    if (devices == 0) status = cudaErrorNoDevice;
  }
  return record_runtime_call("cudaGetDeviceCount", nullptr, status);
}

cudaError_t cudaSetDevice(int device) {
  cudaError_t status = enter("cudaSetDevice");
  if (status == cudaSuccess) {
    const int devices = cuda_standin::device_count();
    if (devices == 0) {
      status = cudaErrorNoDevice;
    } else if (device < 0 || device >= devices) {
      // Valid ordinals run from 0 to devices - 1; with 2 devices, 2 is refused and the current
      // device stays as it was.
      status = cudaErrorInvalidDevice;
    } else {
      tl_device = device;
    }
  }
  // The record takes the thread's device after the change, so a successful call is logged under
  // the new device.
  return record_runtime_call("cudaSetDevice", nullptr, status);
}

cudaError_t cudaGetDevice(int* device) {
  cudaError_t status = enter("cudaGetDevice");
  // On failure the output is left unwritten, so callers should initialise it.
  if (status == cudaSuccess) {
    if (device == nullptr) {
      status = cudaErrorInvalidValue;
    } else {
      *device = tl_device;
    }
  }
  return record_runtime_call("cudaGetDevice", nullptr, status);
}

cudaError_t cudaDeviceSynchronize(void) {
  // enter() is evaluated as an argument and has released the mutex before record_runtime_call()
  // locks it.
  return record_runtime_call("cudaDeviceSynchronize", nullptr, enter("cudaDeviceSynchronize"));
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  return record_runtime_call("cudaStreamSynchronize", stream, enter("cudaStreamSynchronize"));
}

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
  return allocate("cudaMalloc", pointer, bytes, nullptr);
}

cudaError_t cudaMallocAsync(void** pointer, size_t bytes, cudaStream_t stream) {
  return allocate("cudaMallocAsync", pointer, bytes, stream);
}

// Both free calls accept blocks from either allocation call, since release() looks only at the
// address.
cudaError_t cudaFree(void* pointer) { return release("cudaFree", pointer, nullptr); }

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) {
  return release("cudaFreeAsync", pointer, stream);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, enum cudaMemcpyKind kind) {
  // The null stream means the copy is never reported for using a block out of its stream's order.
  return copy("cudaMemcpy", dst, src, bytes, kind, nullptr);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
  return copy("cudaMemcpyAsync", dst, src, bytes, kind, stream);
}

cudaError_t cudaMemset(void* pointer, int value, size_t bytes) {
  return fill("cudaMemset", pointer, value, bytes, nullptr);
}

cudaError_t cudaMemsetAsync(void* pointer, int value, size_t bytes, cudaStream_t stream) {
  return fill("cudaMemsetAsync", pointer, value, bytes, stream);
}

}  // extern "C"
