// The PSD scaling point W on the stand-in: both methods against the host's
// psd_nt_scaling_point, and the W export's checks, limits and failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <cuda_standin/hooks.hpp>

#include "cones/host/psd_linalg.hpp"
#include "cuda/cone_cuda.h"
#include "tests/cpp/failure_message.hpp"

namespace cpp = brivo::nolt::cones::cpp;

namespace {

using Vec = std::vector<double>;

// Length of a packed triangle of order n, for example 15 for n = 5.
std::size_t rows(std::size_t n) { return n * (n + 1) / 2; }

// svec of A A^T + n I, A standard normal: comfortably positive definite.
Vec random_spd_svec(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<double> normal;
  Vec a(n * n);
  for (double& x : a) x = normal(rng);
  Vec m(n * n, 0.0);
  // A A^T has no negative eigenvalue, so adding n to the diagonal keeps the eigenvalues at n or
  // above, up to rounding.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) m[i * n + j] += a[i * n + k] * a[j * n + k];
    }
    m[i * n + i] += static_cast<double>(n);
  }
  Vec out(rows(n));
  cpp::psd_svec_dense(m, out.data(), n);
  return out;
}

// Packed items lie back to back: item b starts at b * rows(n) in both vectors.
struct Pairs {
  Vec s, z;
};

// s and z are drawn in turn from one generator, so the seed alone fixes the whole batch.
Pairs random_pairs(std::size_t n, std::size_t batch, unsigned seed) {
  std::mt19937_64 rng(seed);
  Pairs p;
  for (std::size_t b = 0; b < batch; ++b) {
    const Vec s = random_spd_svec(rng, n);
    const Vec z = random_spd_svec(rng, n);
    p.s.insert(p.s.end(), s.begin(), s.end());
    p.z.insert(p.z.end(), z.begin(), z.end());
  }
  return p;
}

// Returns one dense n by n block per item. The -7.25 fill makes an entry that the export leaves
// unwritten stand out in the comparisons.
Vec gpu_w(const Pairs& p, std::size_t n, std::size_t batch) {
  Vec w(n * n * batch, -7.25);
  brivo_psd_nt_scaling_w_cuda(p.s.data(), p.z.data(), w.data(), n, batch, 0, nullptr);
  return w;
}

using brivo::test::failure_message;

}  // namespace

// (order, batch): orders up to 7 below a batch of 16 run "custom", the others
// "cublas" (Jacobi roots up to 32, solver roots above).
class PsdWAgainstHost : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(PsdWAgainstHost, IsTheSymmetrisedHostScalingPoint) {
  const auto [n, batch] = GetParam();
  // The seed depends on the parameters, so a failing case can be repeated alone with the same
  // data.
  const Pairs p = random_pairs(n, batch, static_cast<unsigned>(n * 100 + batch));
  const Vec w = gpu_w(p, n, batch);
  const std::size_t m = rows(n);
  for (std::size_t b = 0; b < batch; ++b) {
    // The host routine takes one item at a time, so each item's packed offset is applied here.
    const Vec host = cpp::psd_nt_scaling_point(p.s.data() + b * m, p.z.data() + b * m, n);
    double scale = 0.0;
    // The largest host entry turns the tolerance below into a relative one, since entries grow
    // with the order.
    for (double x : host) scale = std::fmax(scale, std::fabs(x));
    const double* wb = w.data() + b * n * n;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        // Exact equality is intended: mirrored entries must have the same value, not merely be
        // close.
        ASSERT_EQ(wb[i * n + j], wb[j * n + i]) << "not exactly symmetric at " << i << "," << j;
        // The host result may differ slightly across the diagonal, so the average of the mirrored
        // entries is the reference.
        const double sym = 0.5 * (host[i * n + j] + host[j * n + i]);
        ASSERT_NEAR(wb[i * n + j], sym, 1e-12 * scale) << "item " << b << " at " << i << "," << j;
      }
    }
  }
}

// The first two cases stay below both limits, at order 7 and batch 15 in the second. (5, 16)
// crosses by batch and (8, 1) by order; 32 is the last Jacobi order and 40 uses the solver.
INSTANTIATE_TEST_SUITE_P(Orders, PsdWAgainstHost,
                         ::testing::Values(std::make_pair(3, 2), std::make_pair(7, 15),
                                           std::make_pair(5, 16), std::make_pair(8, 1),
                                           std::make_pair(32, 1), std::make_pair(40, 1)));

TEST(PsdW, IdentityAndDiagonalPairs) {
  const std::size_t n = 4;
  // Packed row by row, the diagonal entries of order 4 sit at positions 0, 2, 5 and 9.
  const Vec eye = {1, 0, 1, 0, 0, 1, 0, 0, 0, 1};
  const Vec diag = {4, 0, 9, 0, 0, 16, 0, 0, 0, 25};
  for (std::size_t batch : {1, 16}) {  // custom, then cublas
    Pairs p;
    for (std::size_t b = 0; b < batch; ++b) {
      p.s.insert(p.s.end(), eye.begin(), eye.end());
      p.z.insert(p.z.end(), diag.begin(), diag.end());
    }
    const Vec w = gpu_w(p, n, batch);
    const double root[] = {2, 3, 4, 5};
    for (std::size_t b = 0; b < batch; ++b) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          EXPECT_NEAR(w[b * n * n + i * n + j], i == j ? root[i] : 0.0, 1e-13);
        }
      }
    }
  }
}

// The W export's automatic choice, told apart by the first kernel it runs.
TEST(PsdW, AutomaticChoice) {
  // The first two cases differ only in batch, 15 against 16, which pins the switch exactly. Order
  // 8 switches even with a single item.
  const struct {
    std::size_t n, batch;
    const char* first_kernel;
  } cases[] = {{5, 15, "psd_general_w_kernel"},
               {5, 16, "psd_prepare_spd_kernel"},
               {8, 1, "psd_prepare_spd_kernel"},
               {40, 1, "psd_smat_kernel"}};
  for (const auto& c : cases) {
    // Clears the launch log, so that its front entry belongs to this call.
    cuda_standin::reset();
    gpu_w(random_pairs(c.n, c.batch, 3), c.n, c.batch);
    const auto log = cuda_standin::launches();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().kernel, c.first_kernel) << c.n << "," << c.batch;
    EXPECT_EQ(cuda_standin::live_allocations(), 0u);
  }
  cuda_standin::reset();
}

TEST(PsdW, ChecksInOrder) {
  const Vec none;
  double* out = nullptr;
  // batch 0 returns after the device selection, whatever the order
  cuda_standin::reset();
  // Orders 0 and 2 are too small and 200 is too large for this export, yet with batch 0 none of
  // them may be reported.
  for (std::size_t n : {0, 2, 200}) {
    EXPECT_NO_THROW(brivo_psd_nt_scaling_w_cuda(none.data(), none.data(), out, n, 0, 1, nullptr));
  }
  EXPECT_TRUE(cuda_standin::launches().empty());
  EXPECT_TRUE(cuda_standin::allocations().empty());
  // Starts at a value that is no device number, so reading 1 shows that the call selected its
  // device before returning.
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 1);
  cuda_standin::reset();
  // Batch is still 0, so this error shows that device selection comes before the early return.
  EXPECT_EQ(failure_message([&] { brivo_psd_nt_scaling_w_cuda(none.data(), none.data(), out, 2, 0, 7, nullptr); }),
            "cudaSetDevice failed: invalid device ordinal");
  // 129 is the first order over the limit. The null output is harmless because the check fires
  // before any data is used.
  EXPECT_EQ(failure_message([&] { brivo_psd_nt_scaling_w_cuda(none.data(), none.data(), out, 129, 1, 0, nullptr); }),
            "CUDA PSD NT scaling currently supports dim <= 128");
  for (std::size_t n : {1, 2}) {
    EXPECT_EQ(failure_message([&] { brivo_psd_nt_scaling_w_cuda(none.data(), none.data(), out, n, 1, 0, nullptr); }),
              "CUDA PSD W output is only used for dim >= 3");
  }
}

// The automatic, custom and cublas exports must all return early: 200 is beyond the limit and the
// output is null, but with no items neither matters.
TEST(PsdH, BatchZeroComesBeforeTheLimits) {
  const Vec none;
  for (std::size_t n : {0, 2, 5, 200}) {
    EXPECT_NO_THROW(brivo_psd_nt_scaling_batch_cuda(none.data(), none.data(), nullptr, n, 0, 0, nullptr));
    EXPECT_NO_THROW(brivo_psd_nt_scaling_batch_custom_cuda(none.data(), none.data(), nullptr, n, 0, 0, nullptr));
    EXPECT_NO_THROW(brivo_psd_nt_scaling_batch_cublas_cuda(none.data(), none.data(), nullptr, n, 0, 0, nullptr));
  }
}

TEST(PsdH, CustomExportLimit) {
  const Vec none;
  // 33 is the first refused order; the custom export stops at 32 while the W export goes up to
  // 128.
  for (std::size_t n : {33, 200}) {
    EXPECT_EQ(failure_message([&] {
                brivo_psd_nt_scaling_batch_custom_cuda(none.data(), none.data(), nullptr, n, 1, 0,
                                                       nullptr);
              }),
              "CUDA PSD NT scaling currently supports dim <= 32");
  }
}

// No positivity test on the Jacobi paths; the solver path floors at 1e-300.
TEST(PsdW, ZeroEigenvalue) {
  // One order per path: 3 runs custom, 8 runs cublas with Jacobi roots and 33 uses the solver.
  for (std::size_t n : {3, 8, 33}) {
    Vec s(rows(n), 0.0);
    // Row r of the packed triangle has its diagonal at r(r+1)/2 + r, so S is the identity with
    // entry (1, 1) set to 0, an exact zero eigenvalue.
    for (std::size_t r = 0; r < n; ++r) s[r * (r + 1) / 2 + r] = r == 1 ? 0.0 : 1.0;
    std::mt19937_64 rng(n);
    Pairs p{s, random_spd_svec(rng, n)};
    Vec w;
    ASSERT_NO_THROW(w = gpu_w(p, n, 1));
    bool finite = true;
    for (double x : w) finite = finite && std::isfinite(x);
    // A singular S is not reported as an error. It shows up as a non-finite entry in W up to order
    // 32, while the floor keeps W finite at 33.
    EXPECT_EQ(finite, n > 32) << "order " << n;
  }
}

// At the order limit the host reference is too slow to be worth it; W S W = Z
// is the defining property and needs no reference.
TEST(PsdW, SatisfiesWSWEqualsZAtTheLimit) {
  const std::size_t n = 128;
  const Pairs p = random_pairs(n, 1, 128);
  const Vec w = gpu_w(p, n, 1);
  const Vec s = cpp::psd_smat_dense(p.s.data(), n);
  const Vec z = cpp::psd_smat_dense(p.z.data(), n);
  // Forms (W S) W with full matrices, which is why s and z are unpacked first.
  const Vec wsw = cpp::matmul_square(cpp::matmul_square(w, s, n), w, n);
  double scale = 0.0;
  for (double x : z) scale = std::fmax(scale, std::fabs(x));
  for (std::size_t e = 0; e < n * n; ++e) ASSERT_NEAR(wsw[e], z[e], 1e-10 * scale) << e;
}

// Batches of conversions: item b reads and writes only its own block, with
// the host's bits.
TEST(PsdConversions, BatchesMatchTheHostPerItem) {
  const std::size_t n = 5, batch = 3, m = rows(n);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  Vec matrices(n * n * batch);
  // The matrices are not symmetric, so the comparison also covers how the two triangles are
  // combined when packing.
  for (double& x : matrices) x = normal(rng);
  Vec packed(m * batch, -7.25);
  brivo_psd_svec_cuda(matrices.data(), packed.data(), n, batch, 0, nullptr);
  Vec unpacked(n * n * batch, -7.25);
  // Unpacks the device's own packed output. The packed values are compared with the host first, so
  // a later mismatch points to the unpacking.
  brivo_psd_smat_cuda(packed.data(), unpacked.data(), n, batch, 0, nullptr);
  for (std::size_t b = 0; b < batch; ++b) {
    Vec host(m);
    cpp::psd_svec_dense(matrices.data() + b * n * n, host.data(), n);
    const Vec host_matrix = cpp::psd_smat_dense(host.data(), n);
    for (std::size_t k = 0; k < m; ++k) ASSERT_EQ(packed[b * m + k], host[k]) << b << "," << k;
    for (std::size_t e = 0; e < n * n; ++e) {
      ASSERT_EQ(unpacked[b * n * n + e], host_matrix[e]) << b << "," << e;
    }
  }
}

// Empty conversions (order 0 or batch 0) still select the device but launch
// nothing: a grid of no blocks is a launch error on a real device.
TEST(PsdConversions, EmptyWorkSelectsTheDeviceAndLaunchesNothing) {
  // Serves as input and output of both calls, so a stray write would change one of its values.
  Vec guard(4, -7.25);
  const struct {
    std::size_t n, batch;
  } cases[] = {{0, 3}, {3, 0}};
  for (const auto& c : cases) {
    cuda_standin::reset();
    brivo_psd_svec_cuda(guard.data(), guard.data(), c.n, c.batch, 1, nullptr);
    brivo_psd_smat_cuda(guard.data(), guard.data(), c.n, c.batch, 1, nullptr);
    EXPECT_TRUE(cuda_standin::launches().empty()) << c.n << "," << c.batch;
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 1);
    for (double x : guard) EXPECT_EQ(x, -7.25);
  }
  cuda_standin::reset();
}
