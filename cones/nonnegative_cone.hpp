// The nonnegative orthant of dimension dim.
#pragma once

#include <cstddef>
#include <vector>

#include "cones/array_views.hpp"

namespace brivo::nolt::cones::cpp {

// Holds nothing but a dimension and offers projection, distance, membership, unit vectors and
// scaling matrices for the cone of that size. The members are const and keep no results between
// calls, so they can be called in any order. Vectors are checked against the stored dimension on
// each call, and the batch forms expect that length times the batch count.
class NonnegativeConeCpp {
 public:
  explicit NonnegativeConeCpp(std::size_t dim) : dim_(dim) {}

  std::size_t dim() const { return dim_; }

  // The stream argument matters for CUDA arrays; the host branch ignores it.
  void project_into(const InputArray& input, const OutputArray& output,
                    std::size_t stream) const;
  double violation(const InputArray& input) const;
  bool contains(const InputArray& input, double atol) const;

  std::vector<double> unit_vector(std::size_t index) const;
  VectorArray unit_vector_array(std::size_t index) const;
  // Writes into a host array of length dim; a CUDA output is not accepted.
  void unit_vector_into(std::size_t index, const OutputArray& output) const;

  std::vector<double> nt_scaling_matrix(const InputArray& s, const InputArray& z) const;
  MatrixArray nt_scaling_matrix_array(const InputArray& s, const InputArray& z) const;
  void nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                              const OutputArray& output, std::size_t stream) const;
  // Output takes dim*dim*batch entries and must not overlap s or z.
  void nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                    const OutputArray& output, std::size_t batch,
                                    std::size_t stream) const;

  // Sparse H fill (defined in sparse_hfill.cpp).
  void hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                               const IndexArray& indptr, const IndexArray& indices,
                               const OutputArray& values, std::size_t row_offset,
                               std::size_t stream) const;
  // Needs one row index and one column index per entry of values.
  void hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                               const IndexArray& row_indices, const IndexArray& col_indices,
                               const OutputArray& values, std::size_t row_offset,
                               std::size_t stream) const;

 private:
  // There is no setter, so it keeps the constructor's value unless the whole object is assigned.
  std::size_t dim_;
};

// diag(z_i / s_i) as a new (n, n) array; the interior test runs before anything
// is allocated.
MatrixArray diag_ratio_matrix_array(const double* z, const double* s, std::size_t n,
                                    const char* name);

}  // namespace brivo::nolt::cones::cpp
