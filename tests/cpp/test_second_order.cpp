/*
 * Checks the host second-order cone routines: powers of a vector, the quadratic representation,
 * and the scaling matrix H that maps s to z. Expected values come from hand-computed spectral
 * values, from an explicit matrix form, or from comparing two routes to the same matrix bit for
 * bit. The spectral values of x are x[0] plus and minus the norm of the tail, and x is interior
 * when the smaller one is positive. A SocNtScaling object must be prepared with a pair before it
 * writes its matrix.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cones/host/second_order.hpp"
#include "tests/cpp/failure_message.hpp"

namespace cpp = brivo::nolt::cones::cpp;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Puts the head 0.75 above the tail norm, so the smaller spectral value is about 0.75 whatever the
// draw. For n = 1 the sum stays 0 and x is (0.75); n must be at least 1 because x[0] is written.
std::vector<double> interior(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<double> normal;
  std::vector<double> x(n);
  double sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    x[i] = normal(rng);
    sum += x[i] * x[i];
  }
  x[0] = std::sqrt(sum) + 0.75;
  return x;
}

std::string power_failure(const std::vector<double>& x, double p, const char* message) {
  std::vector<double> out(x.size());
  return brivo::test::failure_message(
      [&] { cpp::soc_power_into(x.data(), x.size(), p, message, out.data()); });
}

// Runs the body with `threads` OpenMP threads, so that the column region has a
// real team on any machine.
template <class Body>
void with_threads(int threads, Body body) {
  // Saved so that later tests get the thread count they started with.
  const int previous = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(previous);
}

}  // namespace

TEST(SocPower, InteriorTestIsWrittenSoThatNaNPasses) {
  const char* message = "custom message";
  EXPECT_EQ(power_failure({5.0, 3.0, 4.0}, 0.5, message), "custom message");  // l2 = 0
  EXPECT_EQ(power_failure({-1.0}, -0.5, message), "custom message");
  // The tail norm is 5, so the spectral values are 6 and -4.
  const double outside[] = {1.0, 3.0, 4.0};
  EXPECT_THROW(cpp::soc_power(outside, 3, -0.5), std::runtime_error);
  // Ordered comparisons with NaN are false, so a check of the form l2 <= 0 lets NaN through, and
  // it spreads from the head into the tail.
  const std::vector<double> nan_power = cpp::soc_power(std::vector<double>{kNaN, 1.0, 0.0}.data(), 3, 0.5);
  EXPECT_TRUE(std::isnan(nan_power[0]));
  EXPECT_TRUE(std::isnan(nan_power[1]));
  // This call passes no message, so the default text must appear; EXPECT_THROW would check only
  // the type.
  try {
    cpp::soc_power(std::vector<double>{0.0}.data(), 1, 0.5);
    FAIL() << "a zero spectral value must fail";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), cpp::kSocNtInteriorMessage);
  }
}

TEST(SocPower, ValuesAndAZeroTail) {
  // (2, 0) has spectral values 2 and 2: the power is (sqrt 2, 0).
  EXPECT_EQ(cpp::soc_power(std::vector<double>{2.0, 0.0}.data(), 2, 0.5),
            (std::vector<double>{std::sqrt(2.0), 0.0}));
  // (13, 3, 4) has spectral values 18 and 8.
  const std::vector<double> x{13.0, 3.0, 4.0};
  const std::vector<double> root = cpp::soc_power(x.data(), 3, 0.5);
  // The tail keeps its direction: half the difference of the roots, divided by the tail norm 5.
  // Here k is about 0.1414, giving the root (3.5355, 0.4243, 0.5657).
  const double k = (std::sqrt(18.0) - std::sqrt(8.0)) * 0.5 / 5.0;
  EXPECT_DOUBLE_EQ(root[0], (std::sqrt(18.0) + std::sqrt(8.0)) * 0.5);
  EXPECT_DOUBLE_EQ(root[1], 3.0 * k);
  EXPECT_DOUBLE_EQ(root[2], 4.0 * k);
}

// The identity is algebraic, so w may lie outside the cone and det may be negative. For n = 1 it
// reduces to P(w) = 2 w0^2 - w0^2 = w0^2.
TEST(SocQuadRep, ApplyEqualsTheMatrixForm) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  for (std::size_t n : {1u, 2u, 5u}) {
    std::vector<double> w(n), y(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = normal(rng);
      y[i] = normal(rng);
    }
    const cpp::SocQuadRep form = cpp::soc_quad_rep(w.data(), n);
    cpp::soc_quad_rep_apply(form, y.data(), out.data(), n);
    // P(w) = 2 w w^T - det R, R = diag(1, -1, ..., -1).
    for (std::size_t i = 0; i < n; ++i) {
      double expected = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double reflection = i != j ? 0.0 : (i == 0 ? 1.0 : -1.0);
        expected += (2.0 * w[i] * w[j] - form.det * reflection) * y[j];
      }
      EXPECT_NEAR(out[i], expected, 1e-12) << "n=" << n << " i=" << i;
    }
  }
}

// The sparse H fill writes its block serially with the same class; the dense
// matrix must hold exactly those values, also when threads share the rows.
TEST(SocNtScaling, SerialRowsMatchTheDenseMatrixExactly) {
  std::mt19937_64 rng(5);
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, cpp::kSocParallelRows - 1,
                        cpp::kSocParallelRows, std::size_t{300}}) {
    const std::vector<double> s = interior(rng, n), z = interior(rng, n);
    std::vector<double> dense;
    with_threads(4, [&] { dense = cpp::soc_nt_scaling_dense(s.data(), z.data(), n); });
    cpp::SocNtScaling scaling(n);
    scaling.prepare(s.data(), z.data(), "unused");
    // No entry may keep the -1 fill: write has to set the full square, not just one triangle.
    std::vector<double> serial(n * n, -1.0);
    scaling.write(serial.data(), false);
    ASSERT_EQ(serial, dense) << "n=" << n;
    for (std::size_t i = 0; i < n; ++i) {
      // H s = z defines the scaling, so this checks the values themselves and not only that both
      // routes agree.
      double hs = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(dense[i * n + j], dense[j * n + i]) << "n=" << n << " symmetric";
        hs += dense[i * n + j] * s[j];
      }
      EXPECT_NEAR(hs, z[i], 1e-10) << "n=" << n << " i=" << i;
    }
  }
}

TEST(SocNtScaling, PrepareReportsTheCallersMessage) {
  cpp::SocNtScaling scaling(3);
  const double boundary[] = {5.0, 3.0, 4.0};
  const double inside[] = {2.0, 0.0, 0.0};
  const double tiny[] = {1e-200, 0.0, 0.0};
  const double huge[] = {1e200, 0.0, 0.0};
  const double infinite[] = {std::numeric_limits<double>::infinity(), 1.0, 0.0};
  // The last two: H = 1e-400 I is not representable; det(v) = 0 for s_0 = inf.
  for (auto [s, z] : {std::pair{boundary, inside}, std::pair{inside, boundary},
                      std::pair{huge, tiny}, std::pair{infinite, inside}}) {
    try {
      scaling.prepare(s, z, "SOC sparse H fill requires strictly interior cone vectors");
      // Non-fatal, so the remaining pairs still run.
      ADD_FAILURE() << "prepare must fail";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "SOC sparse H fill requires strictly interior cone vectors");
    }
  }
  // A failed prepare leaves the object usable for the next pair.
  const double z[] = {1.5, -0.2, 0.4};
  // The tail norm of z is about 0.447, so its smaller spectral value is about 1.05 and the pair is
  // valid.
  scaling.prepare(inside, z, "unused");
  std::vector<double> h(9);
  scaling.write(h.data(), false);
  EXPECT_EQ(h, cpp::soc_nt_scaling_dense(inside, z, 3));
}
