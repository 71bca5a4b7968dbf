// Host algorithms of the second-order cone {x : x_0 >= |(x_1, ..., x_{n-1})|}:
// projection, violation, membership, the Jordan-algebra pieces (spectral
// powers, the quadratic representation P(w)) and the Nesterov-Todd scaling
// matrix. The sparse H fill builds the same matrix with the same class, so
// both give equal values.
//
// Every function takes n >= 1 (the cone refuses dim 0).
#pragma once

#include <cstddef>
#include <vector>

namespace brivo::nolt::cones::cpp {

// Loops over the tail (or the whole vector) run on one thread up to this length.
inline constexpr std::size_t kSocSerialElements = 8192;
// Scaling matrices of at least this order share their rows among threads.
inline constexpr std::size_t kSocParallelRows = 256;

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

// The Nesterov-Todd scaling matrix of one pair (s, z), H = P(v) = 2 v v^T -
// det(v) R with v = P(s^(-1/2)) (P(s^(1/2)) z)^(1/2): symmetric (bit for
// bit), H s = z and H z^-1 = s^-1. prepare() forms v once, O(n), on the pair
// normalised by exact powers of two (s 2^-e_s, z 2^-e_z, even exponents from
// the largest finite magnitudes), so no intermediate overflows or underflows;
// write() fills the n x n entries from v and scales them by 2^(e_z - e_s).
// The buffers are allocated once and reused by every prepare(), so a batch
// allocates them once.
class SocNtScaling {
 public:
  explicit SocNtScaling(std::size_t n);
  SocNtScaling(const SocNtScaling&) = delete;
  SocNtScaling& operator=(const SocNtScaling&) = delete;

  std::size_t order() const { return n_; }

  // Interior test of s, then of z (on the normalised vectors, the same
  // decision), then v. Throws `failure_message` when a test fails (NaN
  // included), when det(v) is not > 0, or when H is not representable (an
  // entry would overflow, or every entry underflows to zero). NaN and
  // infinite entries that pass the tests give non-finite entries. Reads s and
  // z only here.
  void prepare(const double* s, const double* z, const char* failure_message);

  // H into the row-major n x n matrix out. Rows are shared among threads from
  // kSocParallelRows on when `parallel`. Valid after a successful prepare().
  void write(double* out, bool parallel) const noexcept;

 private:
  std::size_t n_;
  std::vector<double> storage_;  // the normalised s and z, then v
  double* s_;
  double* z_;
  double* v_;
  double det_v_ = 0.0;
  int exponent_ = 0;  // H of the normalised pair times 2^exponent_ is H
};

// H of (s, z) as a new row-major n*n vector, rows shared among threads for
// n >= kSocParallelRows.
std::vector<double> soc_nt_scaling_dense(const double* s, const double* z, std::size_t n);

// batch consecutive H_k = H(s + k n, z + k n) into out + k n n, in order. A
// failing item throws with the blocks of earlier items written and its own and
// later blocks untouched. n*n*batch must fit in 64 bits (the caller checks).
void soc_nt_scaling_batch(const double* s, const double* z, double* out, std::size_t n,
                          std::size_t batch);

}  // namespace brivo::nolt::cones::cpp
