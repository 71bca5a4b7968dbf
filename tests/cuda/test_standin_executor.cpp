// The stand-in's executor: real barriers, per-thread indices, block-shared
// statics, dynamic shared memory, deep per-thread stacks and the launch checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cuda_runtime.h>
#include <cuda_standin/hooks.hpp>

#include "cuda/launch.cuh"

namespace {

class Executor : public ::testing::Test {
 protected:
  void SetUp() override { cuda_standin::reset(); }
};

// Every thread writes its slot, waits, then reads its neighbour's: without a
// real barrier the early threads would read the sentinel.
__global__ void rotate_kernel(const int* in, int* out) {
  __shared__ int slots[1024];
  const unsigned int t = threadIdx.x;
  // Each thread owns the slot of its own index, so a block may not have more than 1024 threads in
  // x.
  slots[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  // The index wraps, so thread 1023 of a full block reads slot 0. Reads cross thread boundaries
  // here, which is what makes the barrier above necessary.
  out[blockIdx.x * blockDim.x + t] = slots[(t + 1) % blockDim.x];
}

TEST_F(Executor, BarrierOrdersWritesBeforeReadsInEveryBlock) {
  const unsigned int blocks = 3, threads = 1024;
  std::vector<int> in(blocks * threads), out(blocks * threads, -1);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i * 7);
  BRIVO_LAUNCH(rotate_kernel, blocks, threads, 0, nullptr, in.data(), out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned int b = 0; b < blocks; ++b) {
    for (unsigned int t = 0; t < threads; ++t) {
      ASSERT_EQ(out[b * threads + t], in[b * threads + (t + 1) % threads]) << b << " " << t;
    }
  }
  EXPECT_TRUE(cuda_standin::kernel_faults().empty());
}

// A halving tree reduction in dynamic shared memory, barrier per level.
__global__ void block_sum_kernel(const double* x, double* sums) {
  double* scratch = brivo_dynamic_shared<double>();
  const unsigned int t = threadIdx.x;
  scratch[t] = x[blockIdx.x * blockDim.x + t];
  __syncthreads();
  // The block size must be a power of two. With 256 threads the strides run 128, 64, down to 1;
  // with 6 they would be 3 and 1, and the partial sum left in slot 2 would be lost.
  for (unsigned int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) scratch[t] += scratch[t + stride];
    // Threads outside the lower half add nothing but must still arrive here, or the executor
    // records them as missing the barrier. The next level reads slots that this level wrote.
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = scratch[0];
}

TEST_F(Executor, TreeReductionInDynamicSharedMemory) {
  std::vector<double> x(4 * 256);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  std::vector<double> sums(4, 0.0);
  BRIVO_LAUNCH(block_sum_kernel, 4, 256, 256 * sizeof(double), nullptr, x.data(), sums.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int b = 0; b < 4; ++b) {
    // Each block sums 256 consecutive integers. Block 1 covers 256 to 511, so its sum is (256 +
    // 511) * 128 = 98176, which a double holds exactly.
    const double first = 256.0 * b, last = first + 255.0;
    EXPECT_EQ(sums[b], (first + last) * 128.0);
  }
}

__global__ void index_kernel(unsigned int* out) {
  const unsigned int tx = threadIdx.x, ty = threadIdx.y, tz = threadIdx.z;
  const unsigned int block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  // x varies fastest. In a 4 x 3 x 2 block, thread (3, 2, 1) gets (1 * 3 + 2) * 4 + 3 = 23, the
  // last of 24.
  const unsigned int thread = (tz * blockDim.y + ty) * blockDim.x + tx;
  const unsigned int per_block = blockDim.x * blockDim.y * blockDim.z;
  out[block * per_block + thread] = block * 1000 + thread;
}

TEST_F(Executor, EveryThreadOfAThreeDimensionalGridRunsOnceWithItsIndices) {
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  // The fill value is larger than the highest expected entry, 11 * 1000 + 23 = 11023, so a slot
  // that no thread wrote is noticed.
  std::vector<unsigned int> out(12 * 24, 0xffffffffu);
  BRIVO_LAUNCH(index_kernel, grid, block, 0, nullptr, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned int b = 0; b < 12; ++b) {
    for (unsigned int t = 0; t < 24; ++t) ASSERT_EQ(out[b * 24 + t], b * 1000 + t);
  }
}

// 32x32 doubles per thread (8 KiB) times four, touched after a barrier so
// every thread's array is live at once.
__global__ void deep_stack_kernel(double* out) {
  double a[4][32 * 32];
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 32 * 32; ++i) a[k][i] = threadIdx.x + k + i;
  }
  // Every thread parks here with its 32 KiB array filled, so 128 threads hold 4 MiB of live stack.
  // Stacks that overlapped would spoil the sums taken afterwards.
  __syncthreads();
  double sum = 0.0;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 32 * 32; ++i) sum += a[k][i];
  }
  out[threadIdx.x] = sum;
}

TEST_F(Executor, ThreadsKeepLargeLocalArraysAcrossBarriers) {
  std::vector<double> out(128, 0.0);
  BRIVO_LAUNCH(deep_stack_kernel, 1, 128, 0, nullptr, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Thread 0 must give 6144 + 2095104 = 2101248, and each later thread 4096 more. All terms are
  // whole numbers, so exact comparison is fine.
  for (unsigned int t = 0; t < 128; ++t) {
    // sum over k, i of (t + k + i) = 4096 t + 1024 (0+1+2+3) + 4 * 1023 * 1024 / 2
    EXPECT_EQ(out[t], 4096.0 * t + 1024.0 * 6 + 4.0 * 1023 * 512);
  }
}

__global__ void early_exit_kernel(int* out, unsigned int n) {
  __shared__ int value;
  const unsigned int t = threadIdx.x;
  if (t >= n) return;  // skips the barrier below
  // The value is block-shared, so one write by thread 0 serves the whole block once the barrier
  // has let the others past.
  if (t == 0) value = 5;
  __syncthreads();
  out[t] = value;
}

TEST_F(Executor, ThreadsThatSkipABarrierAreReportedAsAKernelFault) {
  std::vector<int> out(64, 0);
  BRIVO_LAUNCH(early_exit_kernel, 1, 64, 0, nullptr, out.data(), 32u);
  // A skipped barrier does not fail the launch: it goes to the fault list and leaves the last
  // error alone.
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const auto faults = cuda_standin::kernel_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("early_exit_kernel"), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find("32 of 64 threads ended without reaching the barrier"),
            std::string::npos)
      << faults[0];
  EXPECT_EQ(out[31], 5);  // the waiting threads still went on
}

// The plain increment loses no counts, because simulated threads share one host thread and switch
// only at barriers.
__global__ void noop_kernel(int* hits) { ++*hits; }

struct Config {
  dim3 grid, block;
  std::size_t shared;
};

TEST_F(Executor, RefusedConfigurationsSetTheLastErrorAndRunNothing) {
  // Several entries sit one step past a limit. 32 x 33 has small sides but makes 1056 threads,
  // more than the 1024 accepted below, so the product has to be checked as well as each axis.
  const Config refused[] = {
      {dim3(1), dim3(1025), 0},          {dim3(1), dim3(32, 33), 0},
      {dim3(1), dim3(1, 1, 65), 0},      {dim3(1), dim3(2048, 1), 0},
      {dim3(1, 65536), dim3(1), 0},      {dim3(1, 1, 65536), dim3(1), 0},
      {dim3(0), dim3(1), 0},             {dim3(1), dim3(0), 0},
      {dim3(2147483648u), dim3(1), 0},   {dim3(1), dim3(1), 48 * 1024 + 1},
  };
  int hits = 0;
  for (const Config& c : refused) {
    BRIVO_LAUNCH(noop_kernel, c.grid, c.block, c.shared, nullptr, &hits);
    // Peeking must leave the error in place, so the read on the next line still finds it.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // read and cleared
  }
  EXPECT_EQ(hits, 0);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration),
               "invalid configuration argument");

  // These sit exactly on the limits that the refused list oversteps, which pins the comparisons as
  // inclusive.
  const Config accepted[] = {
      {dim3(1), dim3(1024), 48 * 1024}, {dim3(1, 65535), dim3(1), 0},
      {dim3(1), dim3(1, 1, 64), 0},     {dim3(1), dim3(32, 32), 0},
  };
  for (const Config& c : accepted) {
    hits = 0;
    BRIVO_LAUNCH(noop_kernel, c.grid, c.block, c.shared, nullptr, &hits);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(hits, static_cast<int>(c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y *
                                     c.block.z));
  }
}

__global__ void shared_reader_kernel(unsigned char* out, std::size_t bytes) {
  const unsigned char* shared = brivo_dynamic_shared<unsigned char>();
  if (threadIdx.x == 0) std::memcpy(out, shared, bytes);
}

__global__ void shared_writer_kernel(std::size_t bytes) {
  unsigned char* shared = brivo_dynamic_shared<unsigned char>();
  if (threadIdx.x == 0) std::memset(shared, 0, bytes);
}

TEST_F(Executor, DynamicSharedMemoryStartsUndefinedInEveryBlock) {
  // The first launch zeroes the area, so stale bytes would read as 0 in the second. The executor
  // refills the area with 0xff before each block.
  BRIVO_LAUNCH(shared_writer_kernel, 1, 1, 2048, nullptr, std::size_t{2048});
  std::vector<unsigned char> out(2048, 0);
  BRIVO_LAUNCH(shared_reader_kernel, 1, 1, 2048, nullptr, out.data(), out.size());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned char byte : out) ASSERT_EQ(byte, 0xff);
}

}  // namespace
