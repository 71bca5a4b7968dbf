// The stand-in's runtime: per-thread device and last error, error texts,
// allocation accounting, and injected failures as the back end will see them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime.h>
#include <cuda_standin/hooks.hpp>

#include "cuda/launch.cuh"

namespace {

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override { cuda_standin::reset(); }
  void TearDown() override { EXPECT_EQ(cuda_standin::live_allocations(), 0u); }
};

TEST_F(Runtime, DeviceAndLastErrorBelongToTheCallingThread) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // Two devices are the default, so the valid ordinals are 0 and 1.
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  int other_device = -1;
  cudaError_t other_error = cudaErrorUnknown;
  // The lambda writes to locals by reference, so the thread is joined before they are read.
  std::thread([&] {
    cudaGetDevice(&other_device);
    other_error = cudaPeekAtLastError();
  }).join();
  EXPECT_EQ(other_device, 0);          // a new thread starts on device 0
  EXPECT_EQ(other_error, cudaSuccess);  // and with no error of this thread
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);  // the failed selection left device 1 current
  // The successful call just above did not clear the error from the failed selection; the first
  // read returns it and the second finds none.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Runtime, DeviceCountSetting) {
  int count = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  cuda_standin::set_device_count(3);
  // With three devices, ordinal 2 becomes valid; under the default count it is refused.
  EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
  cuda_standin::set_device_count(0);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
  // A usable device count is restored first, so the failure that follows comes from the driver
  // error alone.
  cuda_standin::set_device_count(2);
  cuda_standin::set_driver_error(cudaErrorInsufficientDriver);
  // A nonzero start shows that the failing call writes 0 into the count.
  count = 7;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()),
               "CUDA driver version is insufficient for CUDA runtime version");
}

TEST_F(Runtime, ErrorTexts) {
  const std::pair<cudaError_t, const char*> texts[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInvalidDevice, "invalid device ordinal"},
      {cudaErrorNoDevice, "no CUDA-capable device is detected"},
      {cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {static_cast<cudaError_t>(12345), "unrecognized error code"},
  };
  for (const auto& [code, text] : texts) EXPECT_STREQ(cudaGetErrorString(code), text);
  EXPECT_STREQ(cudaGetErrorName(cudaErrorMemoryAllocation), "cudaErrorMemoryAllocation");
}

TEST_F(Runtime, AllocationsAreCountedPerKindAndStartUndefined) {
  double* plain = nullptr;
  double* ordered = nullptr;
  const auto stream = reinterpret_cast<cudaStream_t>(0x42);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&plain, 4 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&ordered, 3 * sizeof(double), stream), cudaSuccess);
  // Blocks start on a 256-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plain) % 256, 0u);
  // Fresh memory reads as NaN, so code that relies on zeroed allocations gives visibly wrong
  // results.
  EXPECT_TRUE(std::isnan(plain[3]));  // never zero-filled
  EXPECT_EQ(cuda_standin::live_allocations("cudaMalloc"), 1u);
  EXPECT_EQ(cuda_standin::live_allocations("cudaMallocAsync"), 1u);
  // The log keeps call order, so entry 1 is the asynchronous allocation, with the device that was
  // current when it was made.
  const auto log = cuda_standin::allocations();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].kind, "cudaMallocAsync");
  EXPECT_EQ(log[1].bytes, 3 * sizeof(double));
  EXPECT_EQ(log[1].stream, stream);
  EXPECT_EQ(log[1].device, 1);

  EXPECT_EQ(cudaFreeAsync(ordered, stream), cudaSuccess);
  // A second release must be refused without disturbing the live counts checked below. Releasing
  // null, by contrast, succeeds.
  EXPECT_EQ(cudaFreeAsync(ordered, stream), cudaErrorInvalidValue);  // twice
  EXPECT_EQ(cudaFree(plain), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cuda_standin::live_allocations(), 0u);
  cudaGetLastError();
}

TEST_F(Runtime, InjectedAllocationFailureIsTheRuntimesOutOfMemory) {
  // Only calls of the named kind are counted: the plain allocation below does not bring the
  // failure closer, and the second asynchronous one fails.
  cuda_standin::fail_allocation("cudaMallocAsync", 2);
  void* first = nullptr;
  void* second = nullptr;
  void* plain = nullptr;
  EXPECT_EQ(cudaMalloc(&plain, 8), cudaSuccess);  // another kind does not count
  EXPECT_EQ(cudaMallocAsync(&first, 8, nullptr), cudaSuccess);
  EXPECT_EQ(cudaMallocAsync(&second, 8, nullptr), cudaErrorMemoryAllocation);
  EXPECT_EQ(second, nullptr);
  EXPECT_STREQ(cudaGetErrorString(cudaPeekAtLastError()), "out of memory");
  // The plain block and the first asynchronous block are alive; the failed attempt adds a log
  // entry but no allocation.
  EXPECT_EQ(cuda_standin::live_allocations(), 2u);
  EXPECT_EQ(cuda_standin::allocations().back().status, cudaErrorMemoryAllocation);
  void* third = nullptr;
  EXPECT_EQ(cudaMallocAsync(&third, 8, nullptr), cudaSuccess);  // only the second one
  cudaFreeAsync(first, nullptr);
  cudaFreeAsync(third, nullptr);
  cudaFree(plain);
  cudaGetLastError();
}

TEST_F(Runtime, InjectedCallFailuresStillDoTheWork) {
  double value = 2.5, copy = 0.0;
  cuda_standin::fail_call("cudaMemcpy", 1, cudaErrorIllegalAddress);
  cuda_standin::fail_call("cudaDeviceSynchronize", 1, cudaErrorLaunchFailure);
  EXPECT_EQ(cudaMemcpy(&copy, &value, sizeof(double), cudaMemcpyDeviceToHost),
            cudaErrorIllegalAddress);
  // The copy took place although the call reported an error, so an error status does not prove
  // that the destination is unchanged.
  EXPECT_EQ(copy, 2.5);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Taken before the calls below, so it holds just the copy and the two synchronisations.
  const auto calls = cuda_standin::calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "cudaMemcpy");
  EXPECT_EQ(calls[0].status, cudaErrorIllegalAddress);
  EXPECT_EQ(cudaMemcpy(&copy, &value, 8, static_cast<cudaMemcpyKind>(9)),
            cudaErrorInvalidMemcpyDirection);
  double zeros[2] = {1.0, 1.0};
  EXPECT_EQ(cudaMemsetAsync(zeros, 0, sizeof(zeros), nullptr), cudaSuccess);
  EXPECT_EQ(zeros[1], 0.0);
  cudaGetLastError();
}

__global__ void count_kernel(int* hits) { ++*hits; }

TEST_F(Runtime, InjectedLaunchFailureIsLoggedAndRunsNothing) {
  // The plan is limited to the named kernel and is spent by the first match, so the same launch
  // goes through the second time.
  cuda_standin::fail_next_launch(cudaErrorLaunchOutOfResources, "count_kernel");
  int hits = 0;
  const auto stream = reinterpret_cast<cudaStream_t>(0x9);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  BRIVO_LAUNCH(count_kernel, 2, 3, 16, stream, &hits);
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  BRIVO_LAUNCH(count_kernel, 2, 3, 16, stream, &hits);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Two blocks of three threads give six increments, all from the second launch.
  EXPECT_EQ(hits, 6);
  // Refused launches are logged too, with their status, so both attempts appear.
  const auto log = cuda_standin::launches();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kernel, "count_kernel");
  EXPECT_EQ(log[0].status, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(log[1].grid.x, 2u);
  EXPECT_EQ(log[1].block.x, 3u);
  EXPECT_EQ(log[1].shared_bytes, 16u);
  EXPECT_EQ(log[1].stream, stream);
  EXPECT_EQ(log[1].device, 1);
}

__global__ void touch_kernel(double* block, int) { block[0] = 1.0; }

// Looks for the text anywhere in the faults recorded so far, so a match may come from an earlier
// launch. The exact counts in the tests guard against extra entries.
bool has_fault(const std::string& text) {
  for (const std::string& fault : cuda_standin::kernel_faults()) {
    if (fault.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Runtime, KernelArgumentsIntoFreedOrForeignBlocksAreKernelFaults) {
  const auto a = reinterpret_cast<cudaStream_t>(0xa), b = reinterpret_cast<cudaStream_t>(0xb);
  double* scratch = nullptr;
  ASSERT_EQ(cudaMallocAsync(&scratch, 64, a), cudaSuccess);
  BRIVO_LAUNCH(touch_kernel, 1, 1, 0, a, scratch, 0);
  // Byte 24 lies inside the 64-byte block, so a pointer need not be the block's start to be
  // matched to it.
  BRIVO_LAUNCH(touch_kernel, 1, 1, 0, nullptr, scratch + 3, 0);  // legacy stream: ordered
  EXPECT_TRUE(cuda_standin::kernel_faults().empty());

  // This points at the last double, byte 56, on a stream other than the allocating one; nothing
  // has ordered the two.
  BRIVO_LAUNCH(touch_kernel, 1, 1, 0, b, scratch + 7, 0);
  EXPECT_TRUE(has_fault("touch_kernel, argument 0")) << cuda_standin::kernel_faults().size();
  EXPECT_TRUE(has_fault("allocated in the order of stream 0xa used on stream 0xb"));

  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // The stream matches again, leaving the device as the only mismatch.
  BRIVO_LAUNCH(touch_kernel, 1, 1, 0, a, scratch, 0);
  EXPECT_TRUE(has_fault("a block of device 0 used on device 1"));

  ASSERT_EQ(cudaFreeAsync(scratch, a), cudaSuccess);
  EXPECT_TRUE(std::isnan(scratch[1]));  // freed blocks read as NaN
  // Besides passing a freed pointer, this kernel stores 1.0 into the first entry, which later
  // surfaces as a separate fault for byte 0.
  BRIVO_LAUNCH(touch_kernel, 1, 1, 0, a, scratch, 0);
  EXPECT_TRUE(has_fault("touch_kernel, argument 0"));
  EXPECT_TRUE(has_fault("a block that was already freed (cudaMallocAsync)"));
  double host = 0.0;
  // Pointers are numbered by parameter position, so the source is pointer 1.
  cudaMemcpyAsync(&host, scratch + 2, sizeof(double), cudaMemcpyDeviceToHost, a);
  EXPECT_TRUE(has_fault("cudaMemcpyAsync, pointer 1"));
  EXPECT_TRUE(has_fault("was written after it was freed (byte 0)"));  // the kernel's store
  // The five are the foreign stream, the foreign device, the freed kernel argument, the freed copy
  // source and the write after release.
  EXPECT_EQ(cuda_standin::kernel_faults().size(), 5u);

  // Memory the stand-in did not allocate (a caller's array) is never judged.
  cuda_standin::reset();
  std::vector<double> caller(4);
  BRIVO_LAUNCH(touch_kernel, 1, 1, 0, b, caller.data(), 0);
  EXPECT_TRUE(cuda_standin::kernel_faults().empty());
}

__global__ void write_at_kernel(double* block, long long index) { block[index] = 1.0; }

TEST_F(Runtime, WritesOutsideABlockOrAfterItsReleaseAreKernelFaults) {
  double* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 3 * sizeof(double)), cudaSuccess);
  BRIVO_LAUNCH(write_at_kernel, 1, 1, 0, nullptr, block, 2LL);  // last entry: fine
  EXPECT_TRUE(cuda_standin::kernel_faults().empty());
  // Entry 3 begins at byte 24, the first byte beyond the three doubles.
  BRIVO_LAUNCH(write_at_kernel, 1, 1, 0, nullptr, block, 3LL);  // one past the end
  EXPECT_TRUE(has_fault("write_at_kernel: the cudaMalloc block"));
  EXPECT_TRUE(has_fault("of 24 bytes was written past its end (byte 24)"));
  // Starting one entry in and going back two lands at byte -8, just ahead of the block.
  BRIVO_LAUNCH(write_at_kernel, 1, 1, 0, nullptr, block + 1, -2LL);
  EXPECT_TRUE(has_fault("was written before its start (byte -8)"));
  EXPECT_EQ(cuda_standin::kernel_faults().size(), 2u);  // each reported once

  ASSERT_EQ(cudaFree(block), cudaSuccess);
  // The host makes this store directly, with no launch to trigger a check, so asking for the fault
  // list has to uncover it. Entry 1 begins at byte 8.
  block[1] = 4.0;  // as a kernel still running after the release would
  EXPECT_TRUE(has_fault("was written after it was freed (byte 8)"));
  EXPECT_EQ(cuda_standin::kernel_faults().size(), 3u);
}

TEST_F(Runtime, ResetReleasesLeakedBlocksAndClearsPlans) {
  void* leaked = nullptr;
  ASSERT_EQ(cudaMalloc(&leaked, 64), cudaSuccess);
  // This plan is never used before the reset; if it survived, the allocation at the end of the
  // test would fail.
  cuda_standin::fail_allocation("cudaMalloc", 1);
  cuda_standin::set_device_count(1);
  cuda_standin::reset();
  EXPECT_EQ(cuda_standin::live_allocations(), 0u);
  EXPECT_TRUE(cuda_standin::calls().empty());
  EXPECT_EQ(cuda_standin::device_count(), 2);
  void* block = nullptr;
  EXPECT_EQ(cudaMalloc(&block, 64), cudaSuccess);
  cudaFree(block);
}

}  // namespace
