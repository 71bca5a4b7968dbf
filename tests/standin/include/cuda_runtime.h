// CPU stand-in for the CUDA runtime, test builds only. It declares the part of
// the runtime that cuda/*.cu uses, with the same names, codes and texts, so the
// device sources compile unchanged as C++; kernels run on the CPU through the
// executor of <cuda_standin/launch.hpp>.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cuda_standin/export.hpp>

// ---- error codes (the runtime's numbering) -----------------------------------
// A fixed underlying type: any code a caller or an injected fault uses is valid.
enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorLaunchFailure = 719,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

typedef struct CUstream_st* cudaStream_t;
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

// ---- vector types ------------------------------------------------------------
struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
struct alignas(16) double2 {
  double x, y;
};
struct double3 {
  double x, y, z;
};
struct alignas(16) double4 {
  double x, y, z, w;
};
struct alignas(8) int2 {
  int x, y;
};
struct alignas(8) float2 {
  float x, y;
};
inline double2 make_double2(double x, double y) { return double2{x, y}; }
inline double3 make_double3(double x, double y, double z) { return double3{x, y, z}; }
inline double4 make_double4(double x, double y, double z, double w) {
  return double4{x, y, z, w};
}
inline int2 make_int2(int x, int y) { return int2{x, y}; }

// ---- execution-space keywords ------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// One block runs at a time, so function-local statics are the block's shared
// memory.
#define __shared__ static

// ---- built-in indices: per simulated thread, set by the executor -------------
namespace cuda_standin::detail {
struct KernelThread {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
};
// Aborts with a message when called outside a running kernel.
CUDA_STANDIN_API const KernelThread& kernel_thread();
CUDA_STANDIN_API void syncthreads(const char* file, int line);
}  // namespace cuda_standin::detail

#define threadIdx (::cuda_standin::detail::kernel_thread().thread_idx)
#define blockIdx (::cuda_standin::detail::kernel_thread().block_idx)
#define blockDim (::cuda_standin::detail::kernel_thread().block_dim)
#define gridDim (::cuda_standin::detail::kernel_thread().grid_dim)
#define warpSize 32
// A real barrier among the threads of the running block.
#define __syncthreads() ::cuda_standin::detail::syncthreads(__FILE__, __LINE__)
// One block runs at a time on one host thread: memory is always coherent.
inline void __threadfence() {}
inline void __threadfence_block() {}

// ---- device math -------------------------------------------------------------
// <cmath> provides sqrt, exp, pow, atan2, fma, fmin, fmax, sin, cos, frexp,
// ldexp and scalbn; the C library provides sincos.
using std::atan2;
using std::cos;
using std::exp;
using std::fabs;
using std::fma;
using std::fmax;
using std::fmin;
using std::frexp;
using std::isfinite;
using std::isinf;
using std::isnan;
using std::ldexp;
using std::log;
using std::pow;
using std::scalbn;
using std::sin;
using std::sqrt;
extern "C" void sincos(double, double*, double*) noexcept;
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a < b ? b : a; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a < b ? b : a; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a < b ? b : a; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a < b ? b : a; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a < b ? b : a; }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }

// Blocks run one at a time and their threads switch only at barriers, so a
// plain read-modify-write is atomic.
inline double atomicAdd(double* address, double value) {
  const double old = *address;
  *address = old + value;
  return old;
}
inline int atomicAdd(int* address, int value) {
  const int old = *address;
  *address = old + value;
  return old;
}
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
  const unsigned int old = *address;
  *address = old + value;
  return old;
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
  const unsigned long long old = *address;
  *address = old + value;
  return old;
}
inline int atomicMax(int* address, int value) {
  const int old = *address;
  if (value > old) *address = value;
  return old;
}
inline int atomicOr(int* address, int value) {
  const int old = *address;
  *address = old | value;
  return old;
}
inline int atomicExch(int* address, int value) {
  const int old = *address;
  *address = value;
  return old;
}

// ---- runtime API -------------------------------------------------------------
extern "C" {
CUDA_STANDIN_API const char* cudaGetErrorString(cudaError_t error);
CUDA_STANDIN_API const char* cudaGetErrorName(cudaError_t error);
CUDA_STANDIN_API cudaError_t cudaGetLastError(void);
CUDA_STANDIN_API cudaError_t cudaPeekAtLastError(void);

CUDA_STANDIN_API cudaError_t cudaGetDeviceCount(int* count);
CUDA_STANDIN_API cudaError_t cudaSetDevice(int device);
CUDA_STANDIN_API cudaError_t cudaGetDevice(int* device);
CUDA_STANDIN_API cudaError_t cudaDeviceSynchronize(void);
CUDA_STANDIN_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);

CUDA_STANDIN_API cudaError_t cudaMalloc(void** pointer, size_t bytes);
CUDA_STANDIN_API cudaError_t cudaFree(void* pointer);
CUDA_STANDIN_API cudaError_t cudaMallocAsync(void** pointer, size_t bytes, cudaStream_t stream);
CUDA_STANDIN_API cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream);

CUDA_STANDIN_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes,
                                        enum cudaMemcpyKind kind);
CUDA_STANDIN_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes,
                                             enum cudaMemcpyKind kind, cudaStream_t stream);
CUDA_STANDIN_API cudaError_t cudaMemset(void* pointer, int value, size_t bytes);
CUDA_STANDIN_API cudaError_t cudaMemsetAsync(void* pointer, int value, size_t bytes,
                                             cudaStream_t stream);
}

// The runtime's typed conveniences.
template <class T>
inline cudaError_t cudaMalloc(T** pointer, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** pointer, size_t bytes, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void**>(pointer), bytes, stream);
}
