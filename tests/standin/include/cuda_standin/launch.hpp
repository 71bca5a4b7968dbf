// The stand-in's kernel executor. A launch is validated as the runtime does
// (a refused configuration sets the calling thread's last error and runs
// nothing), logged, and then run at once: blocks one after another, the
// threads of a block as fibers on the calling thread that switch only at
// __syncthreads(), so a barrier is real and block-shared statics are safe.
#pragma once

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cuda_runtime.h>
#include <cuda_standin/export.hpp>

namespace cuda_standin {

// Limits the executor enforces, those of every supported device.
inline constexpr unsigned int kMaxThreadsPerBlock = 1024;
inline constexpr unsigned int kMaxBlockDimX = 1024;
inline constexpr unsigned int kMaxBlockDimY = 1024;
inline constexpr unsigned int kMaxBlockDimZ = 64;
inline constexpr unsigned int kMaxGridDimX = 2147483647u;
inline constexpr unsigned int kMaxGridDimYZ = 65535;
inline constexpr std::size_t kMaxDynamicSharedBytes = 48 * 1024;
// Every simulated thread gets a stack of its own of this size.
inline constexpr std::size_t kFiberStackBytes = 256 * 1024;

CUDA_STANDIN_API void launch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes,
                             cudaStream_t stream, std::function<void()> thread_body);

// launch() that first checks the kernel's pointer arguments against the
// stand-in's blocks: a pointer into a freed block, into a block of another
// device, or into a stream-ordered block of another (non-default) stream is
// recorded as a kernel fault (see hooks.hpp).
CUDA_STANDIN_API void launch_with_pointers(const char* name, dim3 grid, dim3 block,
                                           std::size_t shared_bytes, cudaStream_t stream,
                                           const void* const* pointers, std::size_t count,
                                           std::function<void()> thread_body);

namespace detail {
template <class T>
const void* pointer_argument(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<const void*>(value);
  } else {
    return nullptr;
  }
}
}  // namespace detail

// What BRIVO_LAUNCH expands to: the arguments become the kernel's parameters
// here, once; each simulated thread calls the kernel with copies of them.
template <class... Params, class... Args>
void launch_kernel(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block,
                   std::size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
  const std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
  const void* pointers[sizeof...(Params) + 1] = {nullptr};
  std::apply(
      [&pointers](const auto&... p) {
        std::size_t i = 0;
        ((pointers[i++] = detail::pointer_argument(p)), ...);
      },
      params);
  launch_with_pointers(name, grid, block, shared_bytes, stream, pointers, sizeof...(Params),
                       [kernel, &params]() { std::apply(kernel, params); });
}

// The running block's dynamic shared memory (nullptr outside a kernel). It is
// filled with 0xff bytes (NaN doubles) before each block, as real shared
// memory holds no defined values.
CUDA_STANDIN_API void* dynamic_shared_memory();

}  // namespace cuda_standin
