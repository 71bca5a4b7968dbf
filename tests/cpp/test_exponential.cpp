/*
 * Tests two host helpers of the exponential cone: the secant matrix, a symmetric M with M x = y,
 * and the clamp that bounds a ratio before exp is taken. Refusals are compared as full messages,
 * obtained through secant_failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cones/host/exponential.hpp"
#include "tests/cpp/failure_message.hpp"

namespace cpp = brivo::nolt::cones::cpp;

namespace {

std::string secant_failure(const std::vector<double>& x, const char* name) {
  // y is all ones and as long as x, so a refusal can be traced to x.
  const std::vector<double> y(x.size(), 1.0);
  return brivo::test::failure_message(
      [&] { cpp::secant_scaling_matrix(x.data(), y.data(), x.size(), name); });
}

}  // namespace

// The sparse H fill reuses the secant block, so it must hold for any order.
TEST(SecantScalingMatrix, IsSymmetricAndMapsXToYForEveryOrder) {
  for (std::size_t n : {1u, 2u, 3u, 7u}) {
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // These vectors do not keep x . y positive: for n = 2 it is about 0.27 - 0.59 = -0.32, so
      // the construction cannot lean on a positive inner product.
      x[i] = std::cos(1.0 + static_cast<double>(i));
      y[i] = 0.5 + std::sin(2.0 * static_cast<double>(i));
    }
    const std::vector<double> m = cpp::secant_scaling_matrix(x.data(), y.data(), n, "test");
    ASSERT_EQ(m.size(), n * n);
    for (std::size_t i = 0; i < n; ++i) {
      double mx = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        mx += m[i * n + j] * x[j];
        EXPECT_NEAR(m[i * n + j], m[j * n + i], 1e-14) << "n=" << n;
      }
      EXPECT_NEAR(mx, y[i], 1e-13) << "n=" << n << " i=" << i;
    }
  }
}

TEST(SecantScalingMatrix, RefusesSourceVectorsWithoutPositiveFiniteNorm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string message = "block source vector must have nonzero finite norm";
  EXPECT_EQ(secant_failure({0.0, 0.0, -0.0}, "block"), message);
  EXPECT_EQ(secant_failure({}, "block"), message);
  EXPECT_EQ(secant_failure({1.0, inf, 0.0}, "block"), message);
  EXPECT_EQ(secant_failure({1e200, 1e200}, "block"), message) << "the squared norm overflows";
  EXPECT_EQ(secant_failure({nan, 1.0}, "block"), message);
  // 1e-160 squared is 1e-320, a subnormal but nonzero double, whereas 1e200 squared exceeds the
  // largest double, about 1.8e308.
  EXPECT_EQ(secant_failure({1e-160, 0.0}, "block"), "<no exception>")
      << "a tiny but positive squared norm passes";
}

TEST(ExpClampRatio, ClampsBothEndsAndKeepsNaN) {
  EXPECT_EQ(cpp::exp_clamp_ratio(-1e300), -745.0);
  EXPECT_EQ(cpp::exp_clamp_ratio(-745.0), -745.0);
  EXPECT_EQ(cpp::exp_clamp_ratio(1.5), 1.5);
  // exp(709) is about 8.2e307 and still finite, while exp(710) overflows.
  EXPECT_EQ(cpp::exp_clamp_ratio(709.0), 709.0);
  EXPECT_EQ(cpp::exp_clamp_ratio(std::numeric_limits<double>::infinity()), 709.0);
  EXPECT_TRUE(std::isnan(cpp::exp_clamp_ratio(std::nan(""))));
  EXPECT_TRUE(std::isfinite(cpp::exp_boundary(1.0, 1e-300))) << "exp(1e300) is clamped";
}
