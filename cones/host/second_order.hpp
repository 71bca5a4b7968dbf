// Host algorithms of the second-order cone {x : x_0 >= |(x_1, ..., x_{n-1})|}
// and the Jordan-algebra pieces its Nesterov-Todd scaling matrix is built from:
// spectral powers and the quadratic representation P(w). The sparse H fill
// builds the same matrix from these same pieces, so both give equal values.
//
// Every function takes n >= 1 (the cone refuses dim 0).
#pragma once

#include <cstddef>
#include <vector>

namespace brivo::nolt::cones::cpp {

// Loops over the tail (or the whole vector) run on one thread up to this length.
inline constexpr std::size_t kSocSerialElements = 8192;
// Scaling matrices of at least this order share their columns among threads.
inline constexpr std::size_t kSocParallelColumns = 256;

inline constexpr const char* kSocNtInteriorMessage =
    "SOC NT scaling requires strictly interior cone vectors";

// r(x): the norm of the tail, its squares summed serially in index order; 0 for
// n = 1. A sum outside the band is formed again from the scaled entries.
double soc_tail_norm(const double* x, std::size_t n);

// Projection onto the cone. x_0 and the tail norm are read before anything is
// written, so out may be x; a partial overlap of the two ranges is handled too.
// NaN follows the comparisons: a NaN anywhere gives a NaN head.
void soc_project(const double* x, double* out, std::size_t n);

// Distance of x from its projection, right wherever it is representable.
double soc_violation(const double* x, std::size_t n);

// x_0 >= r - atol, r from a parallel sum above the threshold; NaN gives false.
bool soc_contains(const double* x, std::size_t n, double atol);

// The spectral power x^p into out (n doubles; out may be x). Throws
// `failure_message` when a spectral value is not > 0; written as `0 >= l`, so
// NaN spectral values pass and give NaN entries.
void soc_power_into(const double* x, std::size_t n, double p, const char* failure_message,
                    double* out);

// x^p as a new vector, failing with the NT scaling message.
std::vector<double> soc_power(const double* x, std::size_t n, double p);

// P(w) in the form it is applied in: w and its scalars top = w_0^2 + r(w)^2,
// det = w_0^2 - r(w)^2 and two = w_0 + w_0, computed once per vector.
struct SocQuadRep {
  const double* w;
  double top;
  double det;
  double two;
};

SocQuadRep soc_quad_rep(const double* w, std::size_t n);

// out = P(w) y without forming P(w): one dot product and one pass. out must
// not be y (nor w).
void soc_quad_rep_apply(const SocQuadRep& form, const double* y, double* out,
                        std::size_t n) noexcept;

// The factors of H = P(a) P(b) P(c) for one pair (s, z): c = s^(-1/2),
// a = s^(1/2), u = P(c) z and b = u^(1/2), with the forms of a, b and c. The
// buffers (the four vectors and the column buffers) are allocated once
// and reused by every prepare(), so a batch allocates them once.
class SocScalingFactors {
 public:
  explicit SocScalingFactors(std::size_t n);
  SocScalingFactors(const SocScalingFactors&) = delete;
  SocScalingFactors& operator=(const SocScalingFactors&) = delete;

  std::size_t order() const { return n_; }

  // Interior test of s, then of z, then the factors. Throws `failure_message`
  // when a test fails (NaN included) or a spectral value of s or u is not > 0.
  // Reads s and z only here: the columns need nothing but the factors.
  void prepare(const double* s, const double* z, const char* failure_message);

  // h = H e_j through y = P(c) e_j and v = P(b) y (three distinct buffers of
  // n doubles; h holds e_j on the way in). Valid after a successful prepare().
  void column(std::size_t j, double* y, double* v, double* h) const noexcept;

  // Every column, in order, into the row-major n x n matrix out, with the
  // object's own column buffers.
  void write_columns_serial(double* out) noexcept;

 private:
  std::size_t n_;
  std::vector<double> storage_;  // c, a, u, b, then the column buffers y, v, h of a group
  double* c_;
  double* a_;
  double* u_;
  double* b_;
  SocQuadRep c_form_{};
  SocQuadRep a_form_{};
  SocQuadRep b_form_{};
};

// H = P(s^(1/2)) P((P(s^(-1/2)) z)^(1/2)) P(s^(-1/2)), row-major, n*n doubles;
// H s = z. Columns are shared among threads for n >= kSocParallelColumns.
std::vector<double> soc_nt_scaling_dense(const double* s, const double* z, std::size_t n);

// batch consecutive H_k = H(s + k n, z + k n) into out + k n n, in order. A
// failing item throws with the blocks of earlier items written and its own and
// later blocks untouched. n*n*batch must fit in 64 bits (the caller checks).
void soc_nt_scaling_batch(const double* s, const double* z, double* out, std::size_t n,
                          std::size_t batch);

}  // namespace brivo::nolt::cones::cpp
