/*
 * Checks the host zero-cone helpers: clearing a range, summing squares, validating scaling inputs
 * and writing zero-cone scaling blocks. Sizes are chosen around the element count where the code
 * changes path, so that both paths must give the same result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cones/host/zero.hpp"

namespace cpp = brivo::nolt::cones::cpp;

TEST(ZeroFill, ClearsExactlyTheRangeOnBothSidesOfTheThreshold) {
  for (std::size_t n : {std::size_t{1}, cpp::kZeroSerialElements, cpp::kZeroSerialElements + 1,
                        std::size_t{100003}}) {
    // One extra element at each end keeps the value 5 and exposes a write outside the range.
    std::vector<double> buffer(n + 2, 5.0);
    cpp::zero_fill(buffer.data() + 1, n);
    EXPECT_EQ(buffer.front(), 5.0);
    EXPECT_EQ(buffer.back(), 5.0);
    for (std::size_t i = 1; i <= n; ++i) ASSERT_EQ(buffer[i], 0.0) << "n=" << n << " i=" << i;
  }
}

TEST(SumOfSquares, ParallelPathAgreesWithSerialSum) {
  for (std::size_t n : {cpp::kZeroSerialElements, cpp::kZeroSerialElements + 1,
                        std::size_t{250001}}) {
    std::vector<double> x(n);
    double serial = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::sin(static_cast<double>(i));
      serial += x[i] * x[i];
    }
    // The tolerance is relative because a parallel sum adds in another order and rounds
    // differently.
    EXPECT_NEAR(cpp::sum_of_squares(x.data(), n), serial, 1e-9 * serial);
  }
  const double nan_entry[] = {1.0, std::nan(""), 2.0};
  EXPECT_TRUE(std::isnan(cpp::zero_violation(nan_entry, 3)));
}

TEST(ZeroScalingInputs, BoundIsOnTheNormOfAllEntries) {
  // Every entry alone is far below the bound; 200 of them together are not.
  std::vector<double> s(200, 1e-11), z(200, 0.0);
  // The norm is sqrt(50) * 1e-11, about 7.1e-11, for 50 entries and about 1.4e-10 for 200, so the
  // bound lies between the two.
  EXPECT_NO_THROW(cpp::require_zero_scaling_inputs(s.data(), z.data(), 50));
  EXPECT_THROW(cpp::require_zero_scaling_inputs(s.data(), z.data(), 200), std::runtime_error);
  EXPECT_THROW(cpp::require_zero_scaling_inputs(z.data(), s.data(), 200), std::runtime_error);
  z[0] = std::numeric_limits<double>::quiet_NaN();  // a NaN norm passes
  EXPECT_NO_THROW(cpp::require_zero_scaling_inputs(z.data(), z.data(), 200));
}

TEST(ZeroScalingBatch, WritesIdentityBlocksOnBothSidesOfTheThreshold) {
  for (auto [dim, batch] : {std::pair<std::size_t, std::size_t>{3, 4}, {4, 2048}, {4, 2049}}) {
    std::vector<double> out(dim * dim * batch, -1.0);
    cpp::zero_nt_scaling_batch(out.data(), dim, batch);
    for (std::size_t e = 0; e < out.size(); ++e) {
      // Position inside its own block: with dim = 4, e = 21 gives local 5, row 1 and column 1, so
      // a one is expected.
      const std::size_t local = e % (dim * dim);
      ASSERT_EQ(out[e], local / dim == local % dim ? 1.0 : 0.0) << "dim=" << dim << " e=" << e;
    }
  }
}
