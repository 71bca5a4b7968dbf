/*
 * Tests the dense host routines behind the PSD cone: packing of the lower triangle, Jacobi
 * eigendecomposition, powers of positive definite matrices, the scaling point W and the entries of
 * H built from it. Matrices are row-major vectors of n * n doubles. spectral_matrix supplies
 * inputs whose eigenvalues are known in advance, and jacobi_full_search is the reference that
 * jacobi_eigen has to match bit for bit. Each random engine has a fixed seed, so a failure
 * repeats, but a draw added early in a test changes that test's later inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cones/host/psd_linalg.hpp"
#include "cuda/cone_formulas.cuh"
#include "tests/cpp/failure_message.hpp"

namespace cpp = brivo::nolt::cones::cpp;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Matrix = std::vector<double>;

Matrix transpose(const Matrix& a, std::size_t n) {
  Matrix t(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) t[j * n + i] = a[i * n + j];
  }
  return t;
}

// Q diag(eigenvalues) Q^T with Q a random orthogonal matrix (Gram-Schmidt).
Matrix spectral_matrix(std::mt19937_64& rng, const std::vector<double>& eigenvalues) {
  const std::size_t n = eigenvalues.size();
  std::normal_distribution<double> normal;
  Matrix q(n * n);
  for (double& x : q) x = normal(rng);
  for (std::size_t k = 0; k < n; ++k) {  // columns
    // Modified Gram-Schmidt: dot is taken from column k as already reduced by the earlier passes,
    // which loses less orthogonality to rounding than projecting the original column. No division
    // by a squared length is needed because the columns before k are normalised.
    for (std::size_t prev = 0; prev < k; ++prev) {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += q[i * n + k] * q[i * n + prev];
      for (std::size_t i = 0; i < n; ++i) q[i * n + k] -= dot * q[i * n + prev];
    }
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) norm += q[i * n + k] * q[i * n + k];
    for (std::size_t i = 0; i < n; ++i) q[i * n + k] /= std::sqrt(norm);
  }
  Matrix d(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) d[i * n + i] = eigenvalues[i];
  Matrix a = cpp::matmul_square(cpp::matmul_square(q, d, n), transpose(q, n), n);
  // The two products round a[i][j] and a[j][i] independently, so they can differ in the last bits;
  // the lower triangle supplies the value for both.
  for (std::size_t i = 0; i < n; ++i) {  // exactly symmetric
    for (std::size_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
  }
  return a;
}

void expect_near_matrix(const Matrix& actual, const Matrix& expected, double tolerance) {
  // ASSERT_EQ leaves this helper at once on a size mismatch, so the loop cannot index past the
  // shorter matrix; the calling test itself carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "entry " << i;
  }
}

using brivo::test::failure_message;

}  // namespace

TEST(PsdSvec, LowerTriangleIsPackedAndUnpackedSymmetrically) {
  const Matrix m = {1.0, 2.0, 3.0, 4.0};  // the upper 2 is ignored
  double packed[3];
  cpp::psd_svec_dense(m, packed, 2);
  // The factor is sqrt(2). An off-diagonal entry is stored once but occurs twice in the matrix, so
  // with this scaling the dot product of two packed vectors equals the entrywise inner product of
  // the two symmetric matrices.
  EXPECT_EQ(packed[0], 1.0);
  EXPECT_EQ(packed[1], 3.0 * 1.4142135623730951);
  EXPECT_EQ(packed[2], 4.0);
  const Matrix unpacked = cpp::psd_smat_dense(packed, 2);
  expect_near_matrix(unpacked, {1.0, 3.0, 3.0, 4.0}, 1e-15);
  EXPECT_EQ(unpacked[1], unpacked[2]);

  // Unpacking divides by the constant: for this value a multiplication by its
  // reciprocal gives a different double.
  const double stored[3] = {0.0, 7.0, 0.0};
  EXPECT_EQ(cpp::psd_smat_dense(stored, 2)[1], 7.0 / 1.4142135623730951);
  EXPECT_NE(7.0 / 1.4142135623730951, 7.0 * (1.0 / 1.4142135623730951));

  double single = -1.0;
  cpp::psd_svec_dense(Matrix{-2.5}, &single, 1);
  EXPECT_EQ(single, -2.5);
  EXPECT_EQ(cpp::psd_smat_dense(&single, 1), Matrix{-2.5});

  double untouched = 7.0;
  // Order 0 has no entries: the output is left unwritten, and unpacking accepts a null pointer
  // because there is nothing to read.
  cpp::psd_svec_dense(Matrix{}, &untouched, 0);
  EXPECT_EQ(untouched, 7.0);
  EXPECT_TRUE(cpp::psd_smat_dense(nullptr, 0).empty());
}

TEST(PsdSvec, LayoutOfOrderFour) {
  Matrix m(16);
  // Each entry holds its own row-major position, so a packed value tells which place it was read
  // from, up to the sqrt(2) factor off the diagonal.
  for (std::size_t i = 0; i < 16; ++i) m[i] = static_cast<double>(i);
  double packed[10];
  cpp::psd_svec_dense(m, packed, 4);
  const std::size_t positions[10] = {0, 4, 5, 8, 9, 10, 12, 13, 14, 15};  // row-major lower
  const bool diagonal[10] = {true, false, true, false, false, true, false, false, false, true};
  for (std::size_t k = 0; k < 10; ++k) {
    const double value = static_cast<double>(positions[k]);
    EXPECT_EQ(packed[k], diagonal[k] ? value : value * 1.4142135623730951) << k;
  }
  EXPECT_EQ(cpp::psd_svec_length(4), 10u);
  EXPECT_EQ(cpp::psd_svec_length(7), 28u);
  // For n = 2^32 - 1 the length is 2^63 - 2^31. The product n * (n + 1) = 2^64 - 2^32 still fits
  // in 64 bits, but 32-bit arithmetic would wrap.
  EXPECT_EQ(cpp::psd_svec_length(4294967295u), 9223372034707292160u);
}

TEST(JacobiEigen, TrivialOrdersAndDiagonalInputsMakeNoRotation) {
  Matrix a;
  // v starts with stale contents of another size, because jacobi_eigen has to replace the matrix
  // and not add to it.
  Matrix v = {5.0};
  cpp::jacobi_eigen(a, v, 0);
  EXPECT_TRUE(v.empty());

  a = {-3.0};
  v = {9.0, 9.0};
  cpp::jacobi_eigen(a, v, 1);
  EXPECT_EQ(a, Matrix{-3.0});
  EXPECT_EQ(v, Matrix{1.0});

  // Diagonal, off-diagonal entries below the threshold (2^-52 of the largest
  // entry, 5 here), NaN never chosen as pivot, and a lower triangle that is
  // never examined: nothing moves. A zero matrix has nothing to rotate.
  const Matrix untouched[] = {
      {3.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 2.0},
      {3.0, 1.1e-15, -1.1e-15, 5.0, -1.0, 0.0, 0.5, 0.0, 2.0},
      {1e-30, 1.1e-46, 0.0, 0.0, 1e-30, 0.0, 0.0, 0.0, 1e-30},
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {1.0, kNaN, kNaN, 2.0},
  };
  // In the second matrix 2^-52 * 5 is about 1.1102e-15, just above the entries of 1.1e-15. In the
  // third 2^-52 * 1e-30 is about 2.2e-46, above 1.1e-46, which an absolute threshold could not
  // tell apart from the scale of the matrix.
  for (const Matrix& input : untouched) {
    const std::size_t n = input.size() == 9 ? 3 : 2;
    a = input;
    cpp::jacobi_eigen(a, v, n);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::isnan(input[i])) {
        EXPECT_TRUE(std::isnan(a[i]));
      } else {
        EXPECT_EQ(a[i], input[i]);
      }
    }
    Matrix identity(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    EXPECT_EQ(v, identity);
  }
}

TEST(JacobiEigen, ThresholdIsStrictAndRelativeToTheLargestEntry) {
  // Exactly 2^-52 of the largest entry still rotates, at any scale.
  for (double scale : {1.0, 0x1p-500, 0x1p+500}) {
    // The largest entry is 2 * scale, and 2^-52 of that is 2^-51 * scale: the off-diagonal entry
    // sits exactly on the limit, so convergence has to mean strictly below it.
    const double threshold = 0x1p-51 * scale;
    Matrix a = {2.0 * scale, threshold, threshold, scale};
    Matrix v;
    cpp::jacobi_eigen(a, v, 2);
    // V starts as the identity, so a nonzero off-diagonal entry shows that a rotation was made.
    EXPECT_NE(v[1], 0.0) << scale;
    EXPECT_LT(std::fabs(a[1]), threshold) << scale;
  }
}

TEST(JacobiEigen, ScalingByAPowerOfTwoScalesTheEigenvaluesOnly) {
  // Every rotation is the same at 4^k times the matrix, so the eigenvalues
  // scale exactly and the eigenvectors stay bit for bit.
  std::mt19937_64 rng(5);
  for (std::size_t n : {2u, 3u, 5u, 8u}) {
    std::vector<double> eigenvalues(n);
    for (std::size_t i = 0; i < n; ++i) eigenvalues[i] = std::pow(10.0, -6.0 * i / n);
    const Matrix input = spectral_matrix(rng, eigenvalues);
    Matrix a = input;
    Matrix v;
    cpp::jacobi_eigen(a, v, n);
    for (int k : {-30, -7, 7, 30}) {
      // The factor 2^(2k) runs from 2^-60 to 2^60. Multiplying by a power of two changes only the
      // exponent here, so the scaled input carries no new rounding and exact comparison is fair.
      const double scale = std::ldexp(1.0, 2 * k);
      Matrix scaled = input;
      for (double& e : scaled) e *= scale;
      Matrix vs;
      cpp::jacobi_eigen(scaled, vs, n);
      EXPECT_EQ(vs, v) << n << " " << k;
      for (std::size_t i = 0; i < n * n; ++i) EXPECT_EQ(scaled[i], a[i] * scale) << n << k;
    }
  }
}

TEST(JacobiEigen, DecomposesRandomSymmetricMatrices) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {2u, 3u, 5u, 9u}) {
    std::vector<double> eigenvalues(n);
    // The spectrum mixes signs and can contain zero: order 3 gives -3, -1.5 and 0, order 5 goes up
    // to 3. The decomposition must not assume a positive definite matrix.
    for (std::size_t i = 0; i < n; ++i) eigenvalues[i] = -3.0 + 1.5 * static_cast<double>(i);
    const Matrix input = spectral_matrix(rng, eigenvalues);
    Matrix a = input;
    Matrix v;
    cpp::jacobi_eigen(a, v, n);
    Matrix d(n * n, 0.0);
    std::vector<double> found(n);
    for (std::size_t i = 0; i < n; ++i) {
      d[i * n + i] = found[i] = a[i * n + i];
      for (std::size_t j = 0; j < n; ++j) {
        if (i != j) EXPECT_LT(std::fabs(a[i * n + j]), 1e-11);
      }
    }
    // The columns of V are the eigenvectors, so V D V^T has to rebuild the input; the product V^T
    // V below checks separately that they are orthonormal.
    expect_near_matrix(cpp::matmul_square(cpp::matmul_square(v, d, n), transpose(v, n), n),
                       input, 1e-12);
    Matrix identity(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    expect_near_matrix(cpp::matmul_square(transpose(v, n), v, n), identity, 1e-13);
    // jacobi_eigen leaves the eigenvalues in diagonal order, not sorted, while the expected list
    // was built in ascending order.
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(found[i], eigenvalues[i], 1e-12);
  }
}

TEST(JacobiEigen, EigenvaluesStayInDiagonalOrder) {
  // One rotation of the (0, 1) pair only: the larger eigenvalue lands where the
  // larger diagonal entry was, and the untouched entry keeps its place.
  Matrix a = {1.0, 0.5, 0.0, 0.5, 3.0, 0.0, 0.0, 0.0, -4.0};
  Matrix v;
  cpp::jacobi_eigen(a, v, 3);
  // The leading block {1, 0.5; 0.5, 3} has mean 2 and half-gap 1, so its eigenvalues are 2 -+
  // sqrt(1 + 0.5^2), about 0.882 and 3.118.
  const double r = std::sqrt(1.0 + 0.25);
  EXPECT_NEAR(a[0], 2.0 - r, 1e-15);
  EXPECT_NEAR(a[4], 2.0 + r, 1e-15);
  EXPECT_EQ(a[8], -4.0);
}

TEST(JacobiEigen, RotationLimitEndsAMatrixThatNeverConverges) {
  // An antisymmetric pair is mapped onto itself by every rotation, each of
  // which turns V by 45 degrees: only the limit of 32 n^2 = 128 rotations ends
  // the loop, leaving V at I after 16 full turns (a count off by one would not).
  Matrix a = {0.0, 1.0, -1.0, 0.0};
  Matrix v;
  cpp::jacobi_eigen(a, v, 2);
  expect_near_matrix(a, {0.0, 1.0, -1.0, 0.0}, 1e-12);
  expect_near_matrix(v, {1.0, 0.0, 0.0, 1.0}, 1e-12);
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The plain Jacobi loop that searches the whole strict upper triangle for
// every rotation; returns the number of rotations made.
std::size_t jacobi_full_search(Matrix& a, Matrix& v, std::size_t n) {
  v.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  // Orders 0 and 1 have no off-diagonal entry, and the default pivot (0, 1) below would be out of
  // range for them.
  if (n < 2) return 0;
  const std::size_t rotations = cpp::kJacobiRotationsPerEntry * n * n;
  // The tolerance is taken once, from the input, so the stopping level does not drift as the
  // rotations change the entries.
  const double tolerance = brivo_cuda_formulas::jacobi_tolerance(a.data(), n * n);
  for (std::size_t iteration = 0; iteration < rotations; ++iteration) {
    // Starting at zero with a strict comparison fixes two rules: among equal magnitudes the first
    // in row-major order wins, and NaN is never chosen, since it compares false. Another choice
    // between ties would change the order of rotations and with it the final bits.
    double best = 0.0;
    std::size_t p = 0;
    std::size_t q = 1;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double magnitude = std::fabs(a[i * n + j]);
        if (magnitude > best) {
          best = magnitude;
          p = i;
          q = j;
        }
      }
    }
    // The check comes before the rotation, so iteration equals the number of rotations already
    // made; an input that is already diagonal returns 0.
    if (brivo_cuda_formulas::jacobi_converged(best, tolerance)) return iteration;
    // For a symmetric matrix the new pivot entry is cos(2 theta) a_pq - sin(2 theta) (a_qq - a_pp)
    // / 2, which this angle makes zero. With diagonal 1 and 3 and pivot 0.5, theta = atan2(1, 2) /
    // 2, about 0.232. atan2 also covers equal diagonal entries, where a quotient would divide by
    // zero: a positive pivot then gives 45 degrees.
    const double theta = 0.5 * std::atan2(2.0 * a[p * n + q], a[q * n + q] - a[p * n + p]);
    double s;
    double c;
    ::sincos(theta, &s, &c);
    // Rows first, then columns: together they form R A R^T, and the column pass reads what the row
    // pass wrote. Both triangles are updated in full, never mirrored, so rounding differences
    // between them survive. Swapping the passes could change the last bits.
    for (std::size_t j = 0; j < n; ++j) {
      const double x = a[p * n + j];
      const double y = a[q * n + j];
      a[p * n + j] = c * x - s * y;
      a[q * n + j] = s * x + c * y;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double x = a[i * n + p];
      const double y = a[i * n + q];
      a[i * n + p] = c * x - s * y;
      a[i * n + q] = s * x + c * y;
    }
    // V takes the column rotation alone, so it accumulates the product of the rotations, and its
    // column k belongs to the eigenvalue at a[k * n + k].
    for (std::size_t i = 0; i < n; ++i) {
      const double x = v[i * n + p];
      const double y = v[i * n + q];
      v[i * n + p] = c * x - s * y;
      v[i * n + q] = s * x + c * y;
    }
  }
  // Reached when the limit is used up. There is no convergence check after the last rotation, so a
  // matrix that became diagonal exactly there also reports the limit.
  return rotations;
}

// Bit patterns, so that NaN compares equal to the same NaN.
void expect_same_bits(const Matrix& actual, const Matrix& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  // The comparison of raw bytes is stricter than == for zeros: 0.0 and -0.0 count as different.
  if (std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(double)) == 0) return;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::memcmp(&actual[i], &expected[i], sizeof(double)) != 0) {
      // One report is enough: after a differing rotation many entries usually differ, and the
      // first already names the matrix and the place.
      ADD_FAILURE() << what << " differs first at entry " << i << ": " << actual[i] << " vs "
                    << expected[i];
      return;
    }
  }
}

Matrix symmetric_from(std::size_t n, const std::function<double(std::size_t, std::size_t)>& entry) {
  Matrix a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    // entry is called once per pair with j <= i, row by row, and mirrored. A random entry
    // therefore costs n (n + 1) / 2 draws, and the two triangles are exactly equal.
    for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = entry(i, j);
  }
  return a;
}

Matrix random_symmetric(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<double> normal;
  return symmetric_from(n, [&](std::size_t, std::size_t) { return normal(rng); });
}

// How the reference search is expected to stop: by tolerance, or by using up the rotation limit.
// The test asserts it, so a case cannot quietly stop exercising the path it was written for.
enum class Ends { kConverging, kAtTheLimit };

// One family of inputs for the comparison with the full search. make is called once per order with
// a generator shared by the whole table, so adding or reordering random cases changes the matrices
// of the random cases after them.
struct JacobiCase {
  const char* name;
  std::vector<std::size_t> orders;
  Ends ends;
  std::function<Matrix(std::mt19937_64&, std::size_t)> make;
};

}  // namespace

TEST(JacobiEigen, SameRotationsAsTheFullPivotSearch) {
  const JacobiCase cases[] = {
      {"random symmetric", {2, 3, 4, 5, 8, 13, 21, 32, 40}, Ends::kConverging, random_symmetric},
      {"rounding-level asymmetry", {3, 9, 25, 40}, Ends::kConverging,
       [](std::mt19937_64& rng, std::size_t n) {
         Matrix a = random_symmetric(rng, n);
         std::uniform_real_distribution<double> wobble(-1e-13, 1e-13);
         // Each entry gets its own relative factor, so a[i][j] and a[j][i] differ by up to about
         // 2e-13 of their size. An implementation that mirrored one triangle onto the other would
         // part from the reference here.
         for (double& x : a) x *= 1.0 + wobble(rng);
         return a;
       }},
      {"repeated eigenvalues", {6, 12}, Ends::kConverging,
       [](std::mt19937_64& rng, std::size_t n) {
         std::vector<double> eigenvalues(n);
         // Order 6 gets three eigenvalues 2 and three of -1. Eigenvectors of a repeated eigenvalue
         // are not unique, so V can agree only if the rotations themselves agree.
         for (std::size_t i = 0; i < n; ++i) eigenvalues[i] = i < n / 2 ? 2.0 : -1.0;
         return spectral_matrix(rng, eigenvalues);
       }},
      {"small integers", {4, 7, 16, 30}, Ends::kConverging,
       [](std::mt19937_64& rng, std::size_t n) {
         std::uniform_int_distribution<int> small(-2, 2);
         // With five possible values, equal magnitudes and zeros are frequent, so the rule for
         // ties matters from the first pivot on.
         return symmetric_from(n, [&](std::size_t, std::size_t) { return double(small(rng)); });
       }},
      // Equal entries everywhere: each rotation leaves equal values in many
      // rows and columns, so ties recur between rows and inside a row.
      {"all ones", {3, 5, 10, 24}, Ends::kConverging,
       [](std::mt19937_64&, std::size_t n) {
         return symmetric_from(n, [](std::size_t, std::size_t) { return 1.0; });
       }},
      {"repeated pattern", {6, 17, 33}, Ends::kConverging,
       [](std::mt19937_64&, std::size_t n) {
         return symmetric_from(n, [](std::size_t i, std::size_t j) {
           // The remainder becomes an int before 1 is subtracted; in std::size_t, 0 - 1 would wrap
           // around. Off the diagonal the values are -1, 0 and 1.
           return i == j ? 3.0 : double(int((i + j) % 3) - 1);
         });
       }},
      // Row 0 coupled alike to 2 x 2 blocks that are equal up to a factor 2:
      // each block's rotation leaves the same values in row 0, which then tie
      // with those of blocks rotated before, in earlier and in later columns.
      {"row 0 tied across blocks", {5, 9, 17}, Ends::kConverging,
       [](std::mt19937_64&, std::size_t n) {
         const double scales[4] = {1.0, 2.0, 2.0, 1.0};  // the larger blocks go first
         Matrix a(n * n, 0.0);
         for (std::size_t k = 1; k < n; ++k) a[k] = a[k * n] = 0.125;
         // Block b covers rows 2b + 1 and 2b + 2, so order 5 has the blocks (1, 2) and (3, 4). The
         // orders are odd, which leaves no column after the first outside a block.
         for (std::size_t b = 0; 2 * b + 2 < n; ++b) {
           const std::size_t p = 2 * b + 1;
           // Each block is scale * {1, 1; 1, 3}. Its angle is atan2(2 scale, 2 scale) / 2 = 22.5
           // degrees whatever the scale, which is why the rotations leave equal values in row 0.
           const double scale = scales[b % 4];
           a[p * n + p] = scale;
           a[(p + 1) * n + p + 1] = 3.0 * scale;
           a[p * n + p + 1] = a[(p + 1) * n + p] = scale;
         }
         return a;
       }},
      {"NaN entries", {4, 10, 23}, Ends::kConverging,
       [](std::mt19937_64& rng, std::size_t n) {
         Matrix a = random_symmetric(rng, n);
         a[0 * n + n - 1] = kNaN;        // upper triangle: never a pivot
         a[1 * n + 2] = kNaN;            // at the start of a row
         a[(n - 1) * n + 1] = kNaN;      // lower triangle only
         a[(n / 2) * n + n / 2] = kNaN;  // diagonal
         return a;
       }},
      {"infinite entries", {3, 8}, Ends::kConverging,
       [](std::mt19937_64& rng, std::size_t n) {
         Matrix a = random_symmetric(rng, n);
         a[1 * n + 2] = a[2 * n + 1] = kInf;
         a[0] = -kInf;
         return a;
       }},
      // Rotations of an antisymmetric pair map it onto itself, and a general
      // non-symmetric matrix has no orthogonal diagonalisation: neither ends
      // before the limit.
      {"antisymmetric pairs", {2, 4, 6}, Ends::kAtTheLimit,
       [](std::mt19937_64&, std::size_t n) {
         Matrix a(n * n, 0.0);
         for (std::size_t k = 0; k + 1 < n; k += 2) {
           a[k * n + k + 1] = 1.0 + static_cast<double>(k);
           a[(k + 1) * n + k] = -1.0 - static_cast<double>(k);
         }
         return a;
       }},
      {"random non-symmetric", {3, 7, 12}, Ends::kAtTheLimit,
       [](std::mt19937_64& rng, std::size_t n) {
         std::normal_distribution<double> normal;
         Matrix a(n * n);
         for (double& x : a) x = normal(rng);
         return a;
       }},
  };
  std::mt19937_64 rng(15);
  for (const JacobiCase& test : cases) {
    for (std::size_t n : test.orders) {
      SCOPED_TRACE(std::string(test.name) + ", order " + std::to_string(n));
      const Matrix input = test.make(rng, n);
      // Both routines start from the same bits: input stays untouched and each gets its own copy,
      // since they work in place.
      Matrix expected_a = input;
      Matrix expected_v;
      const std::size_t rotations = jacobi_full_search(expected_a, expected_v, n);
      // The table covers what it claims: rotations happen, and end where said.
      EXPECT_GT(rotations, 0u);
      const std::size_t limit = cpp::kJacobiRotationsPerEntry * n * n;
      if (test.ends == Ends::kConverging) {
        EXPECT_LT(rotations, limit);
      } else {
        EXPECT_EQ(rotations, limit);
      }

      Matrix a = input;
      Matrix v = {4.0};  // any contents
      cpp::jacobi_eigen(a, v, n);
      expect_same_bits(a, expected_a, "a");
      expect_same_bits(v, expected_v, "V");
    }
  }
}

TEST(JacobiEigen, SubnormalMatricesStopLongBeforeTheLimit) {
  // A threshold of 2^-52 times a subnormal largest entry underflows; the
  // floor of 2^-1071 stops the rotations once only rounding-level entries of
  // a few subnormal units are left, and the result is jacobi_eigen's.
  constexpr double kUnit = std::numeric_limits<double>::denorm_min();
  std::size_t most = 0;
  // 7^6 = 117649: the six free entries of a symmetric order-3 matrix are the base-7 digits of
  // code, each shifted from 0 ... 6 to -3 ... 3.
  for (int code = 0; code < 117649; ++code) {  // every order-3 matrix over {-3 ... 3}
    int rest = code;
    double e[6];
    for (double& x : e) {
      x = (rest % 7 - 3) * kUnit;
      rest /= 7;
    }
    Matrix a = {e[0], e[1], e[2], e[1], e[3], e[4], e[2], e[4], e[5]};
    Matrix v;
    most = std::max(most, jacobi_full_search(a, v, 3));
  }
  EXPECT_LT(most, cpp::kJacobiRotationsPerEntry * 9);

  std::mt19937_64 rng(1074);
  for (std::size_t n : {5u, 20u, 60u}) {
    for (int span : {3, 1000}) {
      SCOPED_TRACE("order " + std::to_string(n) + ", entries up to " + std::to_string(span));
      std::uniform_int_distribution<int> entry(-span, span);
      const Matrix input = symmetric_from(n, [&](std::size_t, std::size_t) {
        // Small integer multiples of the smallest subnormal are exact, so no rounding enters the
        // input. Even 1000 units stay far below the smallest normal double, which is 2^52 units.
        return entry(rng) * kUnit;
      });
      EXPECT_GT(brivo_cuda_formulas::jacobi_tolerance(input.data(), n * n), 0.0);
      Matrix expected_a = input;
      Matrix expected_v;
      // The bound of 2 n^2 is far tighter than the limit of 32 n^2 that the exhaustive part uses:
      // for order 5 it is 50 rotations against 800.
      EXPECT_LT(jacobi_full_search(expected_a, expected_v, n), 2 * n * n);
      Matrix a = input;
      Matrix v;
      cpp::jacobi_eigen(a, v, n);
      expect_same_bits(a, expected_a, "a");
      expect_same_bits(v, expected_v, "V");
    }
  }
}

TEST(NegativePartNorm, OnePassInTheBandAndScaledOutsideIt) {
  constexpr double kUnit = std::numeric_limits<double>::denorm_min();
  const struct {
    std::vector<double> values;
    double expected;
  } cases[] = {
      {{-3.0, 2.0, -4.0}, 5.0},
      {{-3e200, -4e200}, 5e200},  // the plain sum overflows
      {{-3e-200, -4e-200}, 5e-200},  // the plain sum underflows
      {{1.0, -1e-170}, 1e-170},
      {{-3 * kUnit, -4 * kUnit}, 5 * kUnit},
      {{kNaN, -3e-300, -4e-300}, 5e-300},  // NaN is skipped
      {{-std::numeric_limits<double>::infinity(), -1.0}, std::numeric_limits<double>::infinity()},
      {{1.0, 0.0, 2.0}, 0.0},
  };
  for (const auto& test : cases) {
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, which leaves room for the rounding of a
    // scaled sum; the loop below demands exact equality instead.
    EXPECT_DOUBLE_EQ(brivo_cuda_formulas::negative_part_norm(test.values.data(),
                                                             test.values.size(), 1),
                     test.expected)
        << test.values[0];
  }
  // In the band the value is the plain one-pass sum's, bit for bit; stride
  // walks a diagonal.
  std::mt19937_64 rng(9);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 200; ++trial) {
    Matrix diagonal(16, 7.0);
    double sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Stride 5 is n + 1 for order 4, so the routine reads entries 0, 5, 10 and 15. When none of
      // them is negative the expected norm is 0.
      diagonal[k * 5] = normal(rng);
      if (0 > diagonal[k * 5]) sum += diagonal[k * 5] * diagonal[k * 5];
    }
    EXPECT_EQ(brivo_cuda_formulas::negative_part_norm(diagonal.data(), 4, 5), std::sqrt(sum));
  }
}

TEST(MatmulSquare, ProductOfNonSymmetricMatrices) {
  const Matrix a = {1.0, 2.0, 3.0, 4.0};
  const Matrix b = {0.5, -1.0, 2.0, 0.25};
  // The values are exact in binary, so no tolerance is needed. The factors do not commute: the
  // first entry is 1 * 0.5 + 2 * 2 = 4.5, but b times a would give -2.5.
  EXPECT_EQ(cpp::matmul_square(a, b, 2), (Matrix{4.5, -0.5, 9.5, -2.0}));
  EXPECT_TRUE(cpp::matmul_square({}, {}, 0).empty());
}

TEST(SpdPower, RootsAndInverseRootsOfRandomMatrices) {
  std::mt19937_64 rng(5);
  const std::size_t n = 6;
  const Matrix a = spectral_matrix(rng, {0.1, 0.5, 1.0, 2.0, 4.0, 9.0});
  const Matrix root = cpp::spd_power(a, n, "PSD NT scaling", 0.5);
  const Matrix inverse_root = cpp::spd_power(a, n, "PSD NT scaling", -0.5);
  expect_near_matrix(cpp::matmul_square(root, root, n), a, 1e-12);
  Matrix identity(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) identity[i * n + i] = 1.0;
  expect_near_matrix(cpp::matmul_square(root, inverse_root, n), identity, 1e-12);
  EXPECT_EQ(cpp::spd_power({2.0}, 1, "x", 3.0), Matrix{8.0});
  // A NaN eigenvalue has to get past the positivity test, so that test must be written as a
  // comparison that is false for NaN, and the NaN reaches the result.
  EXPECT_TRUE(std::isnan(cpp::spd_power({kNaN}, 1, "x", 0.5)[0]));  // NaN passes
}

TEST(SpdPower, NonPositiveEigenvaluesThrowWhateverThePower) {
  const Matrix singular = {2.0, 0.0, 0.0, 0.0};
  const Matrix indefinite = {1.0, 2.0, 2.0, 1.0};  // -1 and 3
  // Powers 2 and 0 would be defined for these matrices too, yet they are refused: the eigenvalues
  // are judged before the power matters.
  for (double p : {0.5, -0.5, 2.0, 0.0}) {
    for (const Matrix* a : {&singular, &indefinite}) {
      try {
        cpp::spd_power(*a, 2, "PSD NT scaling", p);
        // ADD_FAILURE records the failure without throwing std::runtime_error, so the remaining
        // powers and matrices are still tried.
        ADD_FAILURE() << "no exception for p = " << p;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "PSD NT scaling requires strictly positive definite matrices");
      }
    }
  }
  EXPECT_EQ(failure_message([] { cpp::spd_power({-1.0}, 1, "named", 1.0); }),
            "named requires strictly positive definite matrices");
  EXPECT_EQ(failure_message([] { cpp::spd_power({0.0}, 1, "named", 1.0); }),
            "named requires strictly positive definite matrices");
}

TEST(PsdScalingPoint, MapsSToZ) {
  std::mt19937_64 rng(8);
  for (std::size_t n : {1u, 2u, 3u, 6u}) {
    const std::size_t m = n * (n + 1) / 2;
    std::vector<double> ls(n), lz(n);
    for (std::size_t i = 0; i < n; ++i) {
      ls[i] = 0.3 + static_cast<double>(i);
      lz[i] = 2.0 / (1.0 + static_cast<double>(i));
    }
    // The two matrices get separate random eigenvectors, so for n > 1 they do not commute in
    // general, and a shortcut such as taking the root of Z S^-1 would fail.
    const Matrix smat = spectral_matrix(rng, ls);
    const Matrix zmat = spectral_matrix(rng, lz);
    std::vector<double> s(m), z(m);
    cpp::psd_svec_dense(smat, s.data(), n);
    cpp::psd_svec_dense(zmat, z.data(), n);
    const Matrix w = cpp::psd_nt_scaling_point(s.data(), z.data(), n);
    // W S W = Z is the equation that defines the scaling point; the checks on H below are the same
    // statement in packed coordinates.
    expect_near_matrix(cpp::matmul_square(cpp::matmul_square(w, smat, n), w, n), zmat, 1e-12);

    // H s = z through the entries of W.
    const Matrix h = cpp::psd_hmatrix_dense(s.data(), z.data(), n);
    ASSERT_EQ(h.size(), m * m);
    for (std::size_t a = 0; a < m; ++a) {
      double sum = 0.0;
      for (std::size_t b = 0; b < m; ++b) sum += h[a * m + b] * s[b];
      EXPECT_NEAR(sum, z[a], 1e-11);
      // Equality is exact although w comes from a separate call: psd_hmatrix_dense has to arrive
      // at the same W and use the same entry formula. The sparse fill could not share entries with
      // the dense matrix otherwise.
      for (std::size_t b = 0; b < m; ++b) EXPECT_EQ(h[a * m + b], cpp::psd_skron_entry(w, n, a, b));
    }
  }
}

TEST(PsdScalingPoint, IdentityAgainstDiagonal) {
  const double s[6] = {1.0, 0.0, 1.0, 0.0, 0.0, 1.0};
  const double z[6] = {4.0, 0.0, 9.0, 0.0, 0.0, 0.25};
  expect_near_matrix(cpp::psd_nt_scaling_point(s, z, 3),
                     {2.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 0.5}, 1e-15);
  // A dual input that is not positive definite fails in the third power.
  const double bad_z[6] = {1.0, 0.0, -1.0, 0.0, 0.0, 1.0};
  try {
    cpp::psd_nt_scaling_point(s, bad_z, 3);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "PSD NT scaling requires strictly positive definite matrices");
  }
}

TEST(PsdSkronEntry, OrderTwoTable) {
  const double wa = 1.5, wb = -0.4, wc = 0.7;
  const Matrix w = {wa, wb, wb, wc};
  const double r2 = 1.4142135623730951;
  // Column 0 is the image of X = e0 e0^T: W X W = {wa wa, wa wb; wa wb, wb wb}, whose packed
  // off-diagonal entry gains the factor sqrt(2). In the middle entry the factors from row and
  // column combine, which leaves wa wc + wb wb.
  const double expected[9] = {wa * wa,      r2 * wa * wb,      wb * wb,
                              r2 * wa * wb, wa * wc + wb * wb, r2 * wb * wc,
                              wb * wb,      r2 * wb * wc,      wc * wc};
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < 3; ++col) {
      EXPECT_NEAR(cpp::psd_skron_entry(w, 2, row, col), expected[row * 3 + col], 1e-15)
          << row << "," << col;
    }
  }
}

TEST(PsdSkronEntry, MapsSvecOfXToSvecOfWXW) {
  std::mt19937_64 rng(21);
  std::normal_distribution<double> normal;
  const std::size_t n = 4, m = 10;
  Matrix w(n * n), x(n * n);
  for (double& e : w) e = normal(rng);  // not symmetric: the formula reads W as given
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) x[i * n + j] = x[j * n + i] = normal(rng);
  }
  // For symmetric W the map is X -> W X W; symmetrise W for the reference.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) w[j * n + i] = w[i * n + j];
  }
  double sx[m], expected[m];
  cpp::psd_svec_dense(x, sx, n);
  cpp::psd_svec_dense(cpp::matmul_square(cpp::matmul_square(w, x, n), w, n), expected, n);
  for (std::size_t a = 0; a < m; ++a) {
    double sum = 0.0;
    // The sum is one row of the packed map times svec(X). Because packing is linear, agreement
    // here ties the entry formula to the dense product W X W.
    for (std::size_t b = 0; b < m; ++b) sum += cpp::psd_skron_entry(w, n, a, b) * sx[b];
    EXPECT_NEAR(sum, expected[a], 1e-12) << a;
  }
}

TEST(Spd2Power, MatchesTheGeneralPowerAndItsSpecialCases) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    const double b = uniform(rng);
    const double a = std::fabs(b) + 0.1 + uniform(rng) * uniform(rng) + 1.0;
    // Since c exceeds b^2 / a by at least 0.05 and a is positive, the determinant a c - b^2 is at
    // least 0.05 a: the matrix is positive definite by construction.
    const double c = b * b / a + 0.05 + std::fabs(uniform(rng));
    for (double p : {0.5, -0.5, 3.0}) {
      double ra, rb, rc;
      cpp::spd2_power(a, b, c, p, ra, rb, rc);
      const Matrix general = cpp::spd_power({a, b, b, c}, 2, "x", p);
      EXPECT_NEAR(ra, general[0], 1e-12 * std::fabs(general[0]) + 1e-13);
      // rb can be close to zero, so its tolerance is scaled by the diagonal entry general[0] and
      // not by its own size.
      EXPECT_NEAR(rb, general[1], 1e-12 * std::fabs(general[0]) + 1e-13);
      EXPECT_NEAR(rc, general[3], 1e-12 * std::fabs(general[3]) + 1e-13);
    }
  }
  double ra, rb, rc;
  cpp::spd2_power(4.0, 0.0, 4.0, 0.5, ra, rb, rc);  // r = 0: a multiple of I
  EXPECT_EQ(ra, 2.0);
  EXPECT_EQ(rb, 0.0);
  EXPECT_EQ(rc, 2.0);
  // r just above 1e-14 takes the general formula: b is scaled, not dropped.
  cpp::spd2_power(1.0, 2e-14, 1.0, 0.5, ra, rb, rc);
  EXPECT_NE(rb, 0.0);
  // The eigenvalues are 1 +- 2e-14, and to first order the square root halves the deviation from
  // I, so b becomes 1e-14.
  EXPECT_NEAR(rb, 1e-14, 1e-16);
  cpp::spd2_power(1.0, 5e-15, 1.0, 0.5, ra, rb, rc);
  EXPECT_EQ(rb, 0.0);

  cpp::spd2_power(kNaN, 0.0, 1.0, 0.5, ra, rb, rc);  // NaN passes the test
  EXPECT_TRUE(std::isnan(ra));
}

TEST(Spd2Power, ScaleInvariantAndNearlySingularMatricesAccepted) {
  // Eigenvalues 1 and 1e-9 (cancelled in mid - r), an isotropic matrix and
  // one just off it: the tests are relative, so 4^k times the matrix gives
  // exactly 2^(k p) times the power for p = +-1/2.
  const double matrices[][3] = {{0.5 + 0.5e-9, 0.5 - 0.5e-9, 0.5 + 0.5e-9},
                                {3.0, 0.0, 3.0},
                                {1.0, 2e-14, 1.0},
                                {2.0, 0.25, 1.0}};
  for (const auto& m : matrices) {
    for (double p : {0.5, -0.5}) {
      double base[3];
      cpp::spd2_power(m[0], m[1], m[2], p, base[0], base[1], base[2]);
      for (int k : {-30, -1, 1, 30}) {
        const double scale = std::ldexp(1.0, 2 * k);
        // (4^k)^(1/2) = 2^k and (4^k)^(-1/2) = 2^-k: for k = 30 the input grows by 2^60 and the
        // result by 2^30 or 2^-30.
        const double factor = std::ldexp(1.0, p > 0 ? k : -k);
        double out[3];
        cpp::spd2_power(m[0] * scale, m[1] * scale, m[2] * scale, p, out[0], out[1], out[2]);
        // Exact equality is the point: an absolute threshold in the isotropic or positivity test
        // would send the scaled matrix down another branch and change the bits.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], base[i] * factor) << m[0] << " " << k;
      }
    }
  }
}

TEST(Spd2Power, NonPositiveEigenvaluesThrow) {
  // The wording differs from spd_power, which ends in "matrices" where this routine ends in
  // "inputs"; the exact comparison keeps the two messages apart.
  const char* message = "PSD NT scaling requires strictly positive definite inputs";
  EXPECT_EQ(failure_message([] {
              double a, b, c;
              cpp::spd2_power(1.0, 1.0, 1.0, 0.5, a, b, c);  // eigenvalue 0
            }),
            message);
  EXPECT_EQ(failure_message([] {
              double a, b, c;
              cpp::spd2_power(1.0, 0.0, -1.0, -0.5, a, b, c);
            }),
            message);
  EXPECT_EQ(failure_message([] {
              double a, b, c;
              cpp::spd2_power(-2.0, 0.0, -2.0, 0.5, a, b, c);  // the isotropic case too
            }),
            message);
}
