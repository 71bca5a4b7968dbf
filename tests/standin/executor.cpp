// The kernel executor: every simulated thread of a block is a fiber with a
// stack of its own, all on the launching host thread, and a fiber gives up
// the processor only at a barrier. A fiber whose thread ends without meeting
// a barrier goes straight on with the next unstarted thread of the block, so
// kernels without barriers cost two switches per block; a barrier is released
// once every thread of the block still running waits at it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <cuda_standin/launch.hpp>

#include "state.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// Takes a launch from its status and log entry to the end of its last thread. launch_with_pointers
// decides whether the launch may run, then goes through the grid block by block, and run_block
// resumes fibers until all threads of the block have finished. Scheduler and fibers share the
// thread-local Executor: run describes the block, current names the fiber holding the processor,
// and the fiber's state tells run_block why it came back. The process-wide execution mutex is held
// from the first block to the last, while the state mutex is taken briefly for logs and faults.
#define CUDA_STANDIN_ASAN 1
#endif

#if !defined(__x86_64__)
#error "the stand-in's fiber switch is written for x86-64"
#endif

// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores the stack pointer in *save_sp, and resumes the
// context whose stack pointer is load_sp.
extern "C" void cuda_standin_switch(void** save_sp, void* load_sp);
// First code of a fresh fiber: calls r13(r12) and never returns.
extern "C" void cuda_standin_fiber_start();

// The pushes, the 8 bytes for the control words and the final ret define a frame layout that
// take_idle_fiber builds by hand, so both must change together. Only callee-saved registers are
// stored, since the compiler treats the switch as an ordinary call and keeps the others itself.
// The ud2 traps if a fiber's main function ever returns.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl cuda_standin_switch
  .hidden cuda_standin_switch
  .type cuda_standin_switch, @function
cuda_standin_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size cuda_standin_switch, .-cuda_standin_switch

  .p2align 4
  .globl cuda_standin_fiber_start
  .hidden cuda_standin_fiber_start
  .type cuda_standin_fiber_start, @function
cuda_standin_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size cuda_standin_fiber_start, .-cuda_standin_fiber_start
  .popsection
)");

namespace cuda_standin {
namespace {

using detail::KernelThread;

// Used where there is no status to hand back, such as a failed mapping or an index read outside a
// kernel.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "cuda stand-in: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// syncthreads sets AtBarrier before yielding, and the fiber's main loop sets Idle when no thread
// is left to start. run_block keeps the first kind waiting and returns the second to the pool.
enum class FiberState { Running, AtBarrier, Idle };

// Owns one stack mapping. Its address must stay fixed, because the hand-built first frame carries
// a pointer to it; hence the Executor holds fibers by unique_ptr. The saved stack pointer is
// current only while the fiber is switched out.
struct Fiber {
  void* sp = nullptr;
  char* mapping = nullptr;
  std::size_t mapping_bytes = 0;
  FiberState state = FiberState::Idle;
  KernelThread builtin{};
  const char* barrier_file = nullptr;
  int barrier_line = 0;
#ifdef CUDA_STANDIN_ASAN
  void* fake_stack = nullptr;
#endif

  ~Fiber() {
    if (mapping != nullptr) munmap(mapping, mapping_bytes);
  }
};

// The block being run.
struct BlockRun {
  const char* kernel;
  const std::function<void()>* body;
  unsigned int total;
  unsigned int next_unstarted;
  unsigned int finished;
  dim3 block_dim;
  dim3 grid_dim;
  uint3 block_idx;
  // Stays set across the blocks of a launch, so a kernel that misbehaves in each block yields one
  // entry.
  bool fault_recorded;
};

struct Executor {
  std::vector<std::unique_ptr<Fiber>> fibers;
  // Borrowed pointers into fibers, used as a stack of fibers ready to take new threads.
  std::vector<Fiber*> idle;
  void* scheduler_sp = nullptr;
  Fiber* current = nullptr;
  BlockRun* run = nullptr;
  // Dynamic shared memory sits right below a guard page, so a kernel that
  // reaches past the bytes it was launched with faults at once.
  char* shared_mapping = nullptr;
  char* shared = nullptr;
#ifdef CUDA_STANDIN_ASAN
  const void* scheduler_stack_bottom = nullptr;
  std::size_t scheduler_stack_size = 0;
  void* scheduler_fake_stack = nullptr;
#endif

  ~Executor() {
    if (shared_mapping != nullptr) munmap(shared_mapping, kMaxDynamicSharedBytes + page_size());
  }
};

// Each launching host thread has its own fibers and shared area, and a fiber is resumed only by
// the host thread that made it.
thread_local Executor tl_exec;
std::mutex g_exec_mutex;  // one block at a time in the process: statics are block storage

// Switches from a fiber back to the scheduler of its host thread.
void yield_to_scheduler(Fiber* f) {
  Executor& ex = tl_exec;
#ifdef CUDA_STANDIN_ASAN
  __sanitizer_start_switch_fiber(&f->fake_stack, ex.scheduler_stack_bottom,
                                 ex.scheduler_stack_size);
#endif
  // Returns only when run_block resumes this fiber, which for a waiting thread means the barrier
  // was released.
  cuda_standin_switch(&f->sp, ex.scheduler_sp);
#ifdef CUDA_STANDIN_ASAN
  __sanitizer_finish_switch_fiber(f->fake_stack, nullptr, nullptr);
#endif
}

extern "C" [[noreturn]] void cuda_standin_fiber_main(void* arg) {
  Fiber* f = static_cast<Fiber*>(arg);
#ifdef CUDA_STANDIN_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &tl_exec.scheduler_stack_bottom,
                                  &tl_exec.scheduler_stack_size);
#endif
  for (;;) {
    // Read again after each wake-up, because an idle fiber may be reused for a later block or a
    // later launch with another BlockRun.
    BlockRun* run = tl_exec.run;
    while (run->next_unstarted < run->total) {
      // The thread is claimed before its body runs, so if the body stops at a barrier, the next
      // fiber goes on with the following index. No atomic is needed, as fibers of one run share a
      // host thread.
      const unsigned int t = run->next_unstarted++;
      const dim3 b = run->block_dim;
      // Splits the flat index with x fastest. For a 4 x 3 x 2 block, t = 23 gives x = 3, y = 5 % 3
      // = 2 and z = 23 / 12 = 1.
      f->builtin.thread_idx = uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)};
      f->builtin.block_idx = run->block_idx;
      f->builtin.block_dim = b;
      f->builtin.grid_dim = run->grid_dim;
      f->state = FiberState::Running;
      // The fiber's stack has no caller that could catch an exception, so it is turned into an
      // abort naming the kernel.
      try {
        (*run->body)();
      } catch (const std::exception& e) {
        die(std::string("exception thrown inside kernel ") + run->kernel + ": " + e.what());
      } catch (...) {
        die(std::string("exception thrown inside kernel ") + run->kernel);
      }
      ++run->finished;
    }
    f->state = FiberState::Idle;
    yield_to_scheduler(f);
  }
}

Fiber* take_idle_fiber(Executor& ex) {
  if (!ex.idle.empty()) {
    Fiber* f = ex.idle.back();
    ex.idle.pop_back();
    return f;
  }
  auto fiber = std::make_unique<Fiber>();
  const std::size_t guard = page_size();
  // The extra page goes at the low end, since x86-64 stacks grow downwards.
  fiber->mapping_bytes = kFiberStackBytes + guard;
  void* mapping = mmap(nullptr, fiber->mapping_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) die("cannot map a fiber stack");
  fiber->mapping = static_cast<char*>(mapping);
  mprotect(fiber->mapping, guard, PROT_NONE);  // overflow faults instead of corrupting

  // The frame cuda_standin_switch pops on the first switch into the fiber.
  char* top = fiber->mapping + fiber->mapping_bytes;
  // With top 16-byte aligned, ret leaves the stack pointer at top - 16 and the call in the start
  // routine pushes 8 more, which is the alignment the ABI expects on function entry.
  auto* slot = reinterpret_cast<std::uint64_t*>(top - 24);  // return address
  slot[0] = reinterpret_cast<std::uint64_t>(&cuda_standin_fiber_start);
  slot[-1] = 0;                                                          // rbp
  slot[-2] = 0;                                                          // rbx
  // The start routine moves r12 into the first argument register and calls r13, so these two slots
  // supply the argument and the function.
  slot[-3] = reinterpret_cast<std::uint64_t>(fiber.get());               // r12
  slot[-4] = reinterpret_cast<std::uint64_t>(&cuda_standin_fiber_main);  // r13
  slot[-5] = 0;                                                          // r14
  slot[-6] = 0;                                                          // r15
  // A new fiber starts with the creator's rounding and exception settings. A zeroed control word
  // would unmask floating-point exceptions.
  std::uint32_t control[2] = {__builtin_ia32_stmxcsr(), 0};
  std::uint16_t fpu_control = 0;
  asm volatile("fnstcw %0" : "=m"(fpu_control));
  control[1] = fpu_control;
  std::memcpy(&slot[-7], control, sizeof(control));
  fiber->sp = &slot[-7];

  Fiber* f = fiber.get();
  ex.fibers.push_back(std::move(fiber));
  return f;
}

void resume(Executor& ex, Fiber* f) {
  // Index reads, barriers and shared-memory lookups find their fiber through current. It is
  // cleared after the switch back, so such calls outside a kernel can be recognised.
  ex.current = f;
#ifdef CUDA_STANDIN_ASAN
  __sanitizer_start_switch_fiber(&ex.scheduler_fake_stack, f->mapping + page_size(),
                                 kFiberStackBytes);
#endif
  cuda_standin_switch(&ex.scheduler_sp, f->sp);
#ifdef CUDA_STANDIN_ASAN
  __sanitizer_finish_switch_fiber(ex.scheduler_fake_stack, nullptr, nullptr);
#endif
  ex.current = nullptr;
}

std::string block_text(const BlockRun& run) {
  return "(" + std::to_string(run.block_idx.x) + ", " + std::to_string(run.block_idx.y) + ", " +
         std::to_string(run.block_idx.z) + ")";
}

void record_fault(BlockRun& run, const std::string& message) {
  if (run.fault_recorded) return;  // one per launch is enough to fail a test
  run.fault_recorded = true;
  detail::State& s = detail::state();
  // The launch has already let go of this non-recursive mutex before any block runs, so taking it
  // here cannot deadlock.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.kernel_faults.push_back(std::string(run.kernel) + ", block " + block_text(run) + ": " +
                            message);
}

// All threads still running wait at a barrier: note what real hardware would
// not promise, then let them all go on.
void release_barrier(BlockRun& run, std::vector<Fiber*>& waiting) {
  // The list is never empty here: no thread is ready or unstarted, yet some are unfinished, so
  // those must all be waiting.
  const Fiber* first = waiting.front();
  for (const Fiber* f : waiting) {
    // File names are compared by content, since equal names may sit at different addresses. This
    // check comes first, so a block with both problems records the mismatch.
    if (f->barrier_line != first->barrier_line ||
        std::strcmp(f->barrier_file, first->barrier_file) != 0) {
      record_fault(run, std::string("threads wait at different barriers (") +
                            first->barrier_file + ":" + std::to_string(first->barrier_line) +
                            " and " + f->barrier_file + ":" + std::to_string(f->barrier_line) +
                            ")");
      break;
    }
  }
  // A thread that has finished by now can no longer arrive. With 64 threads of which 32 returned
  // early, the text reads 32 of 64.
  if (run.finished > 0) {
    record_fault(run, std::to_string(run.finished) + " of " + std::to_string(run.total) +
                          " threads ended without reaching the barrier at " +
                          first->barrier_file + ":" + std::to_string(first->barrier_line));
  }
  for (Fiber* f : waiting) f->state = FiberState::Running;
}

void run_block(Executor& ex, BlockRun& run) {
  std::deque<Fiber*> ready;
  std::vector<Fiber*> waiting;
  while (run.finished < run.total) {
    if (ready.empty()) {
      // A new fiber is taken only when nothing can run. Without barriers the first fiber works
      // through all threads; with one, 64 threads end up on 64 fibers, which are released in order
      // of arrival.
      if (run.next_unstarted < run.total) {
        ready.push_back(take_idle_fiber(ex));
      } else {
        release_barrier(run, waiting);
        ready.assign(waiting.begin(), waiting.end());
        waiting.clear();
      }
    }
    Fiber* f = ready.front();
    ready.pop_front();
    resume(ex, f);
    if (f->state == FiberState::AtBarrier) {
      waiting.push_back(f);
    } else {
      ex.idle.push_back(f);
    }
  }
}

cudaError_t validate(dim3 grid, dim3 block, std::size_t shared_bytes) {
  // Widened before multiplying, because 65536 * 65536 would wrap to 0 in 32 bits and slip under
  // the thread limit.
  const unsigned long long threads =
      static_cast<unsigned long long>(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 ||
      block.z == 0 || threads > kMaxThreadsPerBlock || block.x > kMaxBlockDimX ||
      block.y > kMaxBlockDimY || block.z > kMaxBlockDimZ || grid.x > kMaxGridDimX ||
      grid.y > kMaxGridDimYZ || grid.z > kMaxGridDimYZ || shared_bytes > kMaxDynamicSharedBytes) {
    return cudaErrorInvalidConfiguration;
  }
  return cudaSuccess;
}

}  // namespace

namespace detail {

// The reference points into the fiber, whose values are overwritten when it takes its next thread.
const KernelThread& kernel_thread() {
  const Fiber* f = tl_exec.current;
  if (f == nullptr) die("a thread or block index was read outside a running kernel");
  return f->builtin;
}

void syncthreads(const char* file, int line) {
  Fiber* f = tl_exec.current;
  if (f == nullptr) die("__syncthreads() called outside a running kernel");
  f->state = FiberState::AtBarrier;
  f->barrier_file = file;
  f->barrier_line = line;
  yield_to_scheduler(f);
}

}  // namespace detail

void* dynamic_shared_memory() {
  return tl_exec.current == nullptr ? nullptr : tl_exec.shared;
}

void launch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes,
            cudaStream_t stream, std::function<void()> thread_body) {
  launch_with_pointers(name, grid, block, shared_bytes, stream, nullptr, 0,
                       std::move(thread_body));
}

void launch_with_pointers(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes,
                          cudaStream_t stream, const void* const* pointers, std::size_t count,
                          std::function<void()> thread_body) {
  Executor& ex = tl_exec;
  // Checked before any lock is taken: a nested launch would otherwise block on the execution mutex
  // its own thread holds.
  if (ex.current != nullptr) die(std::string("kernel ") + name + " launched from a kernel");
  cudaError_t status = cudaSuccess;
  {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The order sets precedence: a driver error leaves planned launch faults unspent, and a
    // planned fault wins over an invalid configuration.
    status = s.driver_error;
    if (status == cudaSuccess) {
      status = static_cast<cudaError_t>(detail::take_fault(s.launch_faults, name));
    }
    if (status == cudaSuccess) status = validate(grid, block, shared_bytes);
    const int device = detail::current_device();
    // Logged before the status is acted on, so refused launches appear as well.
    s.launches.push_back(LaunchRecord{name, grid, block, shared_bytes, stream, device, status});
    s.calls.push_back(CallRecord{name, "launch", device, stream, status, -1});
  }
  if (status != cudaSuccess) {
    detail::set_last_error(status);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    detail::check_pointer(name, pointers[i], i, stream, true);
  }

  // Held for the whole launch, because the kernels' static variables stand for the storage of a
  // single block.
  std::lock_guard<std::mutex> exec_lock(g_exec_mutex);
  const std::size_t guard = page_size();
  if (ex.shared_mapping == nullptr) {
    void* mapping = mmap(nullptr, kMaxDynamicSharedBytes + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) die("cannot map shared memory");
    ex.shared_mapping = static_cast<char*>(mapping);
    mprotect(ex.shared_mapping + kMaxDynamicSharedBytes, guard, PROT_NONE);
  }
  // Rounding up keeps the start 16-byte aligned while the area ends at the guard page: 100 bytes
  // take 112. With 0 bytes the pointer is the guard page itself, so any access faults.
  const std::size_t rounded = (shared_bytes + 15) / 16 * 16;
  ex.shared = ex.shared_mapping + kMaxDynamicSharedBytes - rounded;

  BlockRun run{};
  run.kernel = name;
  run.body = &thread_body;
  // Cannot overflow, since validate has already bounded the product.
  run.total = block.x * block.y * block.z;
  run.block_dim = block;
  run.grid_dim = grid;
  ex.run = &run;
  for (unsigned int z = 0; z < grid.z; ++z) {
    for (unsigned int y = 0; y < grid.y; ++y) {
      for (unsigned int x = 0; x < grid.x; ++x) {
        run.block_idx = uint3{x, y, z};
        // The counters start afresh for each block; the fibers stay in the pool and are reused.
        run.next_unstarted = 0;
        run.finished = 0;
        std::memset(ex.shared, 0xff, shared_bytes);
        run_block(ex, run);
      }
    }
  }
  // The BlockRun is a local, so the pointer is dropped before it goes out of scope.
  ex.run = nullptr;
  detail::check_argument_blocks(name, pointers, count);
}

}  // namespace cuda_standin
