// The probes, and projection, violation and membership of every cone on CUDA
// arrays. Projections run on the caller's stream. Violations and membership
// run on the legacy default stream through the multi-pass reductions below,
// which copy one double back after synchronising the device. The norm of the
// second-order projection is reduced on the caller's stream instead, which is
// the stream that orders x, and the host waits for that stream.
//
// A sum of squares that leaves the band (cone_formulas.cuh) is formed again,
// on the same stream, from the terms scaled by a power of two: one more
// maximum and one more sum. Sums inside the band take the one pass alone.
#include "cuda/cone_cuda.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda/cone_formulas.cuh"
#include "cuda/launch.cuh"
#include "cuda/runtime_checks.cuh"

namespace {

namespace f = brivo_cuda_formulas;

// The reduction kernels keep one shared slot per thread: they need exactly
// this block size.
constexpr unsigned kBlock = 256;
constexpr cudaStream_t kLegacyStream = nullptr;

// Transforms applied by the reduction kernels to each element they load.
constexpr int kSumSquares = 0;          // x_i^2
constexpr int kSumNegativeSquares = 1;  // x_i^2 where x_i < 0
constexpr int kSumTailSquares = 2;      // x_i^2 for i >= 1
constexpr int kSumPlain = 3;            // x_i
constexpr int kMaxAbs = 0;              // |x_i|
constexpr int kMaxNegativePart = 1;     // -x_i where x_i < 0
constexpr int kMaxFiniteAbs = 2;        // |x_i| where finite, else 0
constexpr int kMaxFiniteNegative = 3;   // -x_i where x_i < 0 and finite, else 0
constexpr int kMaxFiniteTailAbs = 4;    // |x_i| for i >= 1 where finite, else 0

void select_device(int device) { check_call(cudaSetDevice(device), "cudaSetDevice"); }

unsigned grid_for(std::size_t work) { return grid_blocks_for(work, kBlock); }

// A cudaMalloc'd buffer that is freed on every way out. release() frees it on
// the normal path and reports a failure; the destructor only runs on failure
// paths, where the failure already being thrown is the one reported.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  explicit DeviceBuffer(std::size_t count) {
    void* raw = nullptr;
    check_call(cudaMalloc(&raw, count * sizeof(double)), "cudaMalloc");
    data_ = static_cast<double*>(raw);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (data_ != nullptr) {
      (void)cudaFree(data_);
      (void)cudaGetLastError();
    }
  }

  double* get() const { return data_; }

  void swap(DeviceBuffer& other) noexcept {
    double* data = data_;
    data_ = other.data_;
    other.data_ = data;
  }

  void release() {
    double* data = data_;
    data_ = nullptr;
    check_call(cudaFree(data), "cudaFree");
  }

 private:
  double* data_ = nullptr;
};

__device__ __forceinline__ std::size_t thread_index() {
  return static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Tree reductions over the block's shared slots; every thread of the block
// must call them. The maximum replaces only on a strictly greater value, so a
// NaN never replaces and is never replaced.
__device__ __forceinline__ void block_sum_to(double* shared, double* partial) {
  const unsigned t = threadIdx.x;
  __syncthreads();
  for (unsigned s = kBlock / 2; s > 0; s >>= 1) {
    if (t < s) shared[t] = shared[t + s] + shared[t];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = shared[0];
}

__device__ __forceinline__ void block_max_to(double* shared, double* partial) {
  const unsigned t = threadIdx.x;
  __syncthreads();
  for (unsigned s = kBlock / 2; s > 0; s >>= 1) {
    if (t < s && shared[t + s] > shared[t]) shared[t] = shared[t + s];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = shared[0];
}

// `exponent` scales each element by 2^-exponent before the transform (0 but
// on the rescue pass of a sum outside the band).
__global__ void reduce_sum_sq_kernel(const double* x, double* partial, std::size_t n,
                                     int mode, int exponent) {
  __shared__ double shared[kBlock];
  const std::size_t i = thread_index();
  double value = 0.0;
  if (i < n) {
    double xi = x[i];
    if (exponent != 0) xi = ldexp(xi, -exponent);
    switch (mode) {
      case kSumSquares: value = xi * xi; break;
      case kSumNegativeSquares: value = xi < 0.0 ? xi * xi : 0.0; break;
      case kSumTailSquares: value = i == 0 ? 0.0 : xi * xi; break;
      case kSumPlain: value = xi; break;
      default: break;
    }
  }
  shared[threadIdx.x] = value;
  block_sum_to(shared, partial);
}

__global__ void reduce_max_kernel(const double* x, double* partial, std::size_t n, int mode) {
  __shared__ double shared[kBlock];
  const std::size_t i = thread_index();
  double value = 0.0;
  if (i < n) {
    const double xi = x[i];
    switch (mode) {
      case kMaxAbs: value = fabs(xi); break;
      case kMaxNegativePart: value = xi < 0.0 ? -xi : 0.0; break;
      case kMaxFiniteAbs: value = f::finite_magnitude(xi); break;
      case kMaxFiniteNegative: value = xi < 0.0 ? f::finite_magnitude(xi) : 0.0; break;
      case kMaxFiniteTailAbs: value = i == 0 ? 0.0 : f::finite_magnitude(xi); break;
      default: break;
    }
  }
  shared[threadIdx.x] = value;
  block_max_to(shared, partial);
}

__global__ void nonnegative_kernel(const double* x, double* out, std::size_t n) {
  const std::size_t i = thread_index();
  if (i < n) out[i] = fmax(x[i], 0.0);
}

__global__ void nonnegative2_kernel(const double2* x, double2* out, std::size_t pairs) {
  const std::size_t i = thread_index();
  if (i < pairs) {
    const double2 v = x[i];
    out[i] = make_double2(fmax(v.x, 0.0), fmax(v.y, 0.0));
  }
}

__global__ void nonnegative4_kernel(const double2* x, double2* out, std::size_t quads) {
  const std::size_t i = thread_index();
  if (i < quads) {
    const double2 lo = x[2 * i];
    const double2 hi = x[2 * i + 1];
    out[2 * i] = make_double2(fmax(lo.x, 0.0), fmax(lo.y, 0.0));
    out[2 * i + 1] = make_double2(fmax(hi.x, 0.0), fmax(hi.y, 0.0));
  }
}

// The head comes in as an argument: with out == x, thread 0 overwrites x[0]
// while other threads may still have to read it. Head and norm are scaled by
// 2^-exponent (0 in the ordinary range), and the new head is scaled back.
__global__ void soc_project_kernel(const double* x, double* out, std::size_t n, double head,
                                   double norm, int exponent) {
  const std::size_t i = thread_index();
  if (i < n) out[i] = f::soc_projected_entry(x[i], i == 0, head, norm, true, exponent);
}

// Squared distances of x scaled by 2^-exponent from its projection, given
// the tail norm in that scale.
__global__ void soc_violation_kernel(const double* x, double* partial, std::size_t n,
                                     double norm, int exponent) {
  __shared__ double shared[kBlock];
  const std::size_t i = thread_index();
  double value = 0.0;
  if (i < n) {
    double xi = x[i];
    double head = x[0];
    if (exponent != 0) {
      xi = ldexp(xi, -exponent);
      head = ldexp(head, -exponent);
    }
    const double d = xi - f::soc_projected_entry(xi, i == 0, head, norm, false);
    value = d * d;
  }
  shared[threadIdx.x] = value;
  block_sum_to(shared, partial);
}

__global__ void exp_project_kernel(const double* x, double* out, std::size_t count) {
  const std::size_t k = thread_index();
  if (k < count) {
    const double* in = x + 3 * k;
    f::exp_project_triple(in[0], in[1], in[2], out + 3 * k);
  }
}

// The parts of each squared distance scaled by 2^-exponent (0 in the ordinary range).
__global__ void exp_violation_kernel(const double* x, double* partial, std::size_t count,
                                     int exponent) {
  __shared__ double shared[kBlock];
  const std::size_t k = thread_index();
  double value = 0.0;
  if (k < count) value = f::exp_distance_sq(x[3 * k], x[3 * k + 1], x[3 * k + 2], exponent);
  shared[threadIdx.x] = value;
  block_sum_to(shared, partial);
}

// Block maxima of the scale of each triple's distance, for the rescue pass.
__global__ void exp_violation_scale_kernel(const double* x, double* partial, std::size_t count) {
  __shared__ double shared[kBlock];
  const std::size_t k = thread_index();
  double value = 0.0;
  if (k < count) value = f::exp_distance_scale(x[3 * k], x[3 * k + 1], x[3 * k + 2]);
  shared[threadIdx.x] = value;
  block_max_to(shared, partial);
}

__global__ void exp_contains_kernel(const double* x, double* partial, std::size_t count,
                                    double atol) {
  __shared__ double shared[kBlock];
  const std::size_t k = thread_index();
  double value = 0.0;
  if (k < count) value = f::exp_triple_inside(x[3 * k], x[3 * k + 1], x[3 * k + 2], atol) ? 0.0 : 1.0;
  shared[threadIdx.x] = value;
  block_max_to(shared, partial);
}

__global__ void psd2_project_kernel(const double* x, double* out) {
  f::psd2_project_svec(x, out);
}

__global__ void psd2_violation_kernel(const double* x, double* result) {
  result[0] = f::psd2_violation_svec(x);
}

enum class Reduction { kSum, kMax };

// Reduces n >= 1 elements of x on `stream`: one pass per factor of 256, each
// into a fresh `partial` of one value per block, until a single block is
// left, whose one-double buffer is handed over in `last`, not yet read. Later
// passes take the block results as they are: sums plainly, maxima with the abs
// transform, which keeps them since every block maximum is >= 0 or NaN. A sum
// scales the elements of its first pass by 2^-exponent.
void reduce_on(Reduction kind, const double* x, std::size_t n, int mode, int exponent,
               cudaStream_t stream, DeviceBuffer& last) {
  DeviceBuffer previous;  // the current pass's input, from the second pass on
  const double* input = x;
  std::size_t length = n;
  int transform = mode;
  int scale = exponent;
  for (;;) {
    const unsigned blocks = grid_for(length);
    DeviceBuffer partial(blocks);
    double* result = partial.get();
    if (kind == Reduction::kSum) {
      BRIVO_LAUNCH(reduce_sum_sq_kernel, blocks, kBlock, 0, stream, input, result, length,
                   transform, scale);
      check_launch("reduce_sum_sq_kernel");
    } else {
      BRIVO_LAUNCH(reduce_max_kernel, blocks, kBlock, 0, stream, input, result, length,
                   transform);
      check_launch("reduce_max_kernel");
    }
    // cudaFree waits for the kernel just enqueued that reads this buffer.
    if (previous.get() != nullptr) previous.release();
    if (blocks == 1) {
      last.swap(partial);
      return;
    }
    previous.swap(partial);
    input = result;
    length = blocks;
    transform = kind == Reduction::kSum ? kSumPlain : kMaxAbs;
    scale = 0;
  }
}

// reduce_on on the legacy default stream, the value copied back after the
// device is synchronised.
double reduce(Reduction kind, const double* x, std::size_t n, int mode, int exponent = 0) {
  DeviceBuffer last;
  reduce_on(kind, x, n, mode, exponent, kLegacyStream, last);
  double value = 0.0;
  check_call(cudaMemcpy(&value, last.get(), sizeof(double), cudaMemcpyDeviceToHost),
             "cudaMemcpy");
  last.release();
  check_call(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
  return value;
}

// reduce_on on a caller's stream, the value copied back on that stream after
// the host has waited for it.
double reduce_on_stream(Reduction kind, const double* x, std::size_t n, int mode, int exponent,
                        cudaStream_t stream) {
  DeviceBuffer last;
  reduce_on(kind, x, n, mode, exponent, stream, last);
  double value = 0.0;
  check_call(cudaMemcpyAsync(&value, last.get(), sizeof(double), cudaMemcpyDeviceToHost, stream),
             "cudaMemcpyAsync");
  check_call(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
  last.release();
  return value;
}

double reduce_sum_squares(const double* x, std::size_t n, int mode) {
  return reduce(Reduction::kSum, x, n, mode);
}

double reduce_max(const double* x, std::size_t n, int mode) {
  return reduce(Reduction::kMax, x, n, mode);
}

// The norm behind a sum-of-squares transform on the legacy default stream,
// `largest_mode` the maximum transform that gives its scale.
f::ScaledRoot reduce_norm(const double* x, std::size_t n, int sum_mode, int largest_mode) {
  return f::root_of_sum_of_squares(
      reduce_sum_squares(x, n, sum_mode), [&] { return reduce_max(x, n, largest_mode); },
      [&](int e) { return reduce(Reduction::kSum, x, n, sum_mode, e); });
}

// Norm of x_1 .. x_(n-1), needed on the host before the second-order kernels.
f::ScaledRoot soc_tail_norm(const double* x, std::size_t n) {
  if (n > 1) return reduce_norm(x, n, kSumTailSquares, kMaxFiniteTailAbs);
  return {0.0, 0};
}

}  // namespace

bool brivo_cuda_available() {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  return status == cudaSuccess && count > 0;
}

const char* brivo_cuda_runtime_version() { return "cuda-runtime-13"; }

void brivo_zero_project_cuda(const double*, double* out, std::size_t n, int device,
                             cudaStream_t stream) {
  select_device(device);
  if (n == 0) return;
  check_call(cudaMemsetAsync(out, 0, n * sizeof(double), stream), "cudaMemsetAsync");
}

void brivo_nonnegative_project_cuda(const double* x, double* out, std::size_t n, int device,
                                    cudaStream_t stream) {
  select_device(device);
  if (n == 0) return;
  const auto x_addr = reinterpret_cast<std::uintptr_t>(x);
  const auto out_addr = reinterpret_cast<std::uintptr_t>(out);
  if (n % 4 == 0 && x_addr % 32 == 0 && out_addr % 32 == 0) {
    const std::size_t quads = n / 4;
    const auto* in2 = reinterpret_cast<const double2*>(x);
    auto* out2 = reinterpret_cast<double2*>(out);
    BRIVO_LAUNCH(nonnegative4_kernel, grid_for(quads), kBlock, 0, stream, in2, out2, quads);
    check_launch("nonnegative4_kernel");
  } else if (n % 2 == 0 && x_addr % 16 == 0 && out_addr % 16 == 0) {
    const std::size_t pairs = n / 2;
    const auto* in2 = reinterpret_cast<const double2*>(x);
    auto* out2 = reinterpret_cast<double2*>(out);
    BRIVO_LAUNCH(nonnegative2_kernel, grid_for(pairs), kBlock, 0, stream, in2, out2, pairs);
    check_launch("nonnegative2_kernel");
  } else {
    BRIVO_LAUNCH(nonnegative_kernel, grid_for(n), kBlock, 0, stream, x, out, n);
    check_launch("nonnegative_kernel");
  }
}

// x may come from work on a non-blocking stream, which the legacy default
// stream does not wait for, so the tail norm is reduced on the caller's stream
// and copied back there with the head; the host waits for that stream, and the
// kernel gets both as arguments.
void brivo_soc_project_cuda(const double* x, double* out, std::size_t n, int device,
                            cudaStream_t stream) {
  select_device(device);
  if (n == 0) return;
  double sum = 0.0;
  DeviceBuffer tail_sum;
  if (n > 1) {
    reduce_on(Reduction::kSum, x, n, kSumTailSquares, 0, stream, tail_sum);
    check_call(cudaMemcpyAsync(&sum, tail_sum.get(), sizeof(double), cudaMemcpyDeviceToHost,
                               stream),
               "cudaMemcpyAsync");
  }
  double head = 0.0;
  check_call(cudaMemcpyAsync(&head, x, sizeof(double), cudaMemcpyDeviceToHost, stream),
             "cudaMemcpyAsync");
  check_call(cudaStreamSynchronize(stream), "cudaStreamSynchronize");
  f::ScaledRoot norm{std::sqrt(sum), 0};
  if (tail_sum.get() != nullptr) {
    tail_sum.release();
    norm = f::root_of_sum_of_squares(
        sum,
        [&] { return reduce_on_stream(Reduction::kMax, x, n, kMaxFiniteTailAbs, 0, stream); },
        [&](int e) {
          return reduce_on_stream(Reduction::kSum, x, n, kSumTailSquares, e, stream);
        });
  }
  const double t = norm.exponent == 0 ? head : std::ldexp(head, -norm.exponent);
  BRIVO_LAUNCH(soc_project_kernel, grid_for(n), kBlock, 0, stream, x, out, n, t, norm.root,
               norm.exponent);
  check_launch("soc_project_kernel");
}

void brivo_exp_project_cuda(const double* x, double* out, std::size_t count, int device,
                            cudaStream_t stream) {
  select_device(device);
  if (count == 0) return;
  BRIVO_LAUNCH(exp_project_kernel, grid_for(count), kBlock, 0, stream, x, out, count);
  check_launch("exp_project_kernel");
}

void brivo_psd2_project_cuda(const double* x, double* out, int device, cudaStream_t stream) {
  select_device(device);
  BRIVO_LAUNCH(psd2_project_kernel, 1, 1, 0, stream, x, out);
  check_launch("psd2_project_kernel");
}

double brivo_zero_violation_cuda(const double* x, std::size_t n, int device) {
  select_device(device);
  if (n == 0) return 0.0;
  return reduce_norm(x, n, kSumSquares, kMaxFiniteAbs).value();
}

double brivo_nonnegative_violation_cuda(const double* x, std::size_t n, int device) {
  select_device(device);
  if (n == 0) return 0.0;
  return reduce_norm(x, n, kSumNegativeSquares, kMaxFiniteNegative).value();
}

double brivo_soc_violation_cuda(const double* x, std::size_t n, int device) {
  select_device(device);
  if (n == 0) return 0.0;
  const f::ScaledRoot norm = soc_tail_norm(x, n);
  const unsigned blocks = grid_for(n);
  DeviceBuffer partial(blocks);
  double* sums = partial.get();
  const auto distance_sum = [&](double scaled_norm, int exponent) {
    BRIVO_LAUNCH(soc_violation_kernel, blocks, kBlock, 0, kLegacyStream, x, sums, n,
                 scaled_norm, exponent);
    check_launch("soc_violation_kernel");
    return reduce_sum_squares(sums, blocks, kSumPlain);
  };
  double total = 0.0;
  bool kept = false;
  if (norm.exponent == 0) {
    total = distance_sum(norm.root, 0);
    kept = f::sum_of_squares_in_band(total);
  }
  double distance = std::sqrt(total);
  if (!kept) {
    // Again with x scaled so that its largest finite entry lies in [0.5, 1),
    // the tail norm moved to that scale. Without a finite nonzero entry the
    // tail norm was kept and so was the plain total.
    const double largest = reduce_max(x, n, kMaxFiniteAbs);
    if (largest > 0.0) {
      const int e = f::scale_exponent(largest, false);
      distance = std::ldexp(
          std::sqrt(distance_sum(std::ldexp(norm.root, norm.exponent - e), e)), e);
    }
  }
  partial.release();
  return distance;
}

double brivo_exp_violation_cuda(const double* x, std::size_t count, int device) {
  select_device(device);
  if (count == 0) return 0.0;
  const unsigned blocks = grid_for(count);
  DeviceBuffer partial(blocks);
  double* sums = partial.get();
  const auto distance_sum = [&](int exponent) {
    BRIVO_LAUNCH(exp_violation_kernel, blocks, kBlock, 0, kLegacyStream, x, sums, count,
                 exponent);
    check_launch("exp_violation_kernel");
    return reduce_sum_squares(sums, blocks, kSumPlain);
  };
  const f::ScaledRoot distance = f::root_of_sum_of_squares(
      distance_sum(0),
      [&] {
        BRIVO_LAUNCH(exp_violation_scale_kernel, blocks, kBlock, 0, kLegacyStream, x, sums,
                     count);
        check_launch("exp_violation_scale_kernel");
        return reduce_max(sums, blocks, kMaxAbs);
      },
      distance_sum);
  partial.release();
  return distance.value();
}

double brivo_psd2_violation_cuda(const double* x, int device) {
  select_device(device);
  DeviceBuffer buffer(1);
  double* result = buffer.get();
  BRIVO_LAUNCH(psd2_violation_kernel, 1, 1, 0, kLegacyStream, x, result);
  check_launch("psd2_violation_kernel");
  double value = 0.0;
  check_call(cudaMemcpy(&value, result, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
  buffer.release();
  check_call(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
  return value;
}

bool brivo_zero_contains_cuda(const double* x, std::size_t n, int device, double atol) {
  select_device(device);
  const double largest = n == 0 ? 0.0 : reduce_max(x, n, kMaxAbs);
  return atol >= largest;
}

bool brivo_nonnegative_contains_cuda(const double* x, std::size_t n, int device, double atol) {
  select_device(device);
  const double largest = n == 0 ? 0.0 : reduce_max(x, n, kMaxNegativePart);
  return atol >= largest;
}

bool brivo_soc_contains_cuda(const double* x, std::size_t n, int device, double atol) {
  select_device(device);
  if (n == 0) return atol >= 0.0;
  double head = 0.0;
  check_call(cudaMemcpy(&head, x, sizeof(double), cudaMemcpyDeviceToHost), "cudaMemcpy");
  return head >= soc_tail_norm(x, n).value() - atol;
}

bool brivo_exp_contains_cuda(const double* x, std::size_t count, int device, double atol) {
  select_device(device);
  if (count == 0) return true;
  const unsigned blocks = grid_for(count);
  DeviceBuffer partial(blocks);
  double* flags = partial.get();
  BRIVO_LAUNCH(exp_contains_kernel, blocks, kBlock, 0, kLegacyStream, x, flags, count, atol);
  check_launch("exp_contains_kernel");
  const double outside = reduce_max(flags, blocks, kMaxAbs);
  partial.release();
  return outside == 0.0;
}

bool brivo_psd2_contains_cuda(const double* x, int device, double atol) {
  return atol >= brivo_psd2_violation_cuda(x, device);
}
