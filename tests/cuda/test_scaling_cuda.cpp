// Batched scaling matrices called directly, with sizes the cone classes never
// pass (count or dim 0) or cannot allocate (grids beyond the launch limits).
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <cuda_runtime.h>
#include <cuda_standin/hooks.hpp>

#include "cuda/cone_cuda.h"

namespace {

class ScalingCuda : public ::testing::Test {
 protected:
  void SetUp() override { cuda_standin::reset(); }
  void TearDown() override { EXPECT_EQ(cuda_standin::live_allocations(), 0u); }
};

// A non-null handle made from an integer; no stream is created for it.
cudaStream_t caller_stream() { return reinterpret_cast<cudaStream_t>(std::uintptr_t{0x5C0}); }

// Returns the text of a runtime_error, or "no failure" when the call succeeds, so a missing error
// shows up as a text mismatch. Other exception types pass through to the test framework.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no failure";
}

TEST_F(ScalingCuda, EmptyOrdersSelectTheDeviceAndLaunchNothing) {
  // The null pointers mean that no call may touch data. Batch sizes are nonzero, so only the order
  // makes the work empty.
  const std::function<void(int)> calls[] = {
      [](int device) { brivo_exp_nt_scaling_batch_cuda(nullptr, nullptr, nullptr, 0, 4, device, caller_stream()); },
      [](int device) { brivo_soc_nt_scaling_batch_cuda(nullptr, nullptr, nullptr, 0, 20, device, caller_stream()); },
      [](int device) { brivo_soc_nt_scaling_batch_custom_cuda(nullptr, nullptr, nullptr, 0, 3, device, caller_stream()); },
      [](int device) { brivo_soc_nt_scaling_batch_cublas_cuda(nullptr, nullptr, nullptr, 0, 3, device, caller_stream()); },
  };
  for (const auto& call : calls) {
    // Goes back to device 0 before each call; otherwise device 1 could be left over from the
    // previous one.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    call(1);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 1);
  }
  EXPECT_TRUE(cuda_standin::launches().empty());
  EXPECT_TRUE(cuda_standin::allocations().empty());
  // The cublas variant must return before it sets up a library handle.
  EXPECT_EQ(cuda_standin::cublas_handles_created(), 0);
}

// Grid extents beyond 32 bits must be refused by the launch, never truncated
// into a smaller grid that covers only part of the work.
TEST_F(ScalingCuda, OversizedGridsAreRefusedNotTruncated) {
  const std::string refused = std::string(" failed: ") +
                              cudaGetErrorString(cudaErrorInvalidConfiguration);
  // Cut to 32 bits, 2^32 + 1 becomes 1: a grid that would launch happily and cover almost nothing.
  const std::size_t wraps_to_one = (std::size_t{1} << 32) + 1;
  EXPECT_EQ(failure_of([&] {
              brivo_soc_nt_scaling_batch_custom_cuda(nullptr, nullptr, nullptr, wraps_to_one, 1,
                                                     0, caller_stream());
            }),
            "soc_nt_scaling_columns_kernel" + refused);
  // The order is small and the batch is oversized here, which moves the excess from grid.y to
  // grid.x.
  EXPECT_EQ(failure_of([&] {
              brivo_soc_nt_scaling_batch_custom_cuda(nullptr, nullptr, nullptr, 40,
                                                     wraps_to_one, 0, caller_stream());
            }),
            "soc_nt_scaling_columns_kernel" + refused);
  // 2^60 entries: more blocks than any grid holds.
  const std::size_t side = std::size_t{1} << 20;
  EXPECT_EQ(failure_of([&] { brivo_zero_nt_scaling_batch_cuda(nullptr, side, side, 0, caller_stream()); }),
            "zero_nt_scaling_kernel" + refused);
  EXPECT_EQ(failure_of([&] {
              brivo_nonnegative_nt_scaling_batch_cuda(nullptr, nullptr, nullptr, side, side, 0,
                                                      caller_stream());
            }),
            "nonnegative_nt_scaling_kernel" + refused);
  EXPECT_EQ(failure_of([&] {
              brivo_exp_nt_scaling_batch_cuda(nullptr, nullptr, nullptr, side, side, 0,
                                              caller_stream());
            }),
            "exp_nt_scaling_kernel" + refused);
  // Refused launches are logged too, so the extents that were requested can be inspected.
  const auto launches = cuda_standin::launches();
  ASSERT_EQ(launches.size(), 5u);
  // An oversized extent is clamped to the largest 32-bit value, which the launch then refuses.
  EXPECT_EQ(launches[0].grid.y, UINT_MAX);
  EXPECT_EQ(launches[1].grid.x, UINT_MAX);
  for (std::size_t i = 2; i < launches.size(); ++i) EXPECT_EQ(launches[i].grid.x, UINT_MAX);
  // The failed launches must not leave a pending error that a later, unrelated call would report.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// A buffer whose byte count overflows 64 bits fails as out of memory.
TEST_F(ScalingCuda, VectorBytesBeyond64BitsFailTheAllocation) {
  // 2^62 doubles take 2^65 bytes, which wraps to 0 in 64-bit arithmetic. A plain product would
  // therefore request an empty buffer instead of failing.
  const std::size_t dim = std::size_t{1} << 31;
  const std::size_t batch = std::size_t{1} << 31;  // dim batch = 2^62 doubles
  EXPECT_EQ(failure_of([&] {
              brivo_soc_nt_scaling_batch_cublas_cuda(nullptr, nullptr, nullptr, dim, batch, 0,
                                                     caller_stream());
            }),
            std::string("cudaMalloc failed: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
  // The allocation has to fail before any kernel is started on the null inputs.
  EXPECT_TRUE(cuda_standin::launches().empty());
}

}  // namespace
