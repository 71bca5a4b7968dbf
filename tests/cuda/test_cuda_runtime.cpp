// Exported functions of cuda/cuda_runtime.cu that the cone classes never reach
// with these arguments: a block count of 0 (the exponential cone refuses it)
// and a second-order length of 0.
#include <gtest/gtest.h>

#include <vector>

#include <cuda_standin/hooks.hpp>

#include "cuda/cone_cuda.h"

namespace {

class EmptyInput : public ::testing::Test {
 protected:
  void SetUp() override { cuda_standin::reset(); }
  void TearDown() override {
    // Only the device selection ran: nothing enqueued, nothing allocated.
    EXPECT_TRUE(cuda_standin::launches().empty());
    EXPECT_TRUE(cuda_standin::allocations().empty());
    for (const auto& call : cuda_standin::calls()) EXPECT_EQ(call.name, "cudaSetDevice");
    EXPECT_EQ(cuda_standin::live_allocations(), 0u);
    cuda_standin::reset();
  }
};

// Any read through this pointer would be a fault.
const double* const kNoData = nullptr;
const cudaStream_t kStream = reinterpret_cast<cudaStream_t>(0x5A00);

TEST_F(EmptyInput, ExponentialWithoutBlocks) {
  brivo_exp_project_cuda(kNoData, nullptr, 0, 1, kStream);
  EXPECT_EQ(brivo_exp_violation_cuda(kNoData, 0, 1), 0.0);
  EXPECT_TRUE(brivo_exp_contains_cuda(kNoData, 0, 1, -1.0));
}

TEST_F(EmptyInput, SecondOrderOfLengthZeroReadsNoHead) {
  brivo_soc_project_cuda(kNoData, nullptr, 0, 1, kStream);
  EXPECT_EQ(brivo_soc_violation_cuda(kNoData, 0, 1), 0.0);
  EXPECT_TRUE(brivo_soc_contains_cuda(kNoData, 0, 1, 0.0));
  EXPECT_FALSE(brivo_soc_contains_cuda(kNoData, 0, 1, -1e-300));
}

}  // namespace
