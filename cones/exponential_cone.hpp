// A product of `blocks` three-element exponential cones; vectors hold
// rows = 3*blocks entries.
#pragma once

#include <cstddef>
#include <vector>

#include "cones/array_views.hpp"

namespace brivo::nolt::cones::cpp {

// Holds nothing but the block count; the array members take their data as arguments and keep no
// results, so calls need no set order. Results come as a list, as a new NumPy array, or in the
// caller's array for the _into forms.
class ExponentialConeCpp {
 public:
  // Refuses 0 blocks, and a count whose 3*blocks rows would not fit in 64 bits.
  explicit ExponentialConeCpp(std::size_t blocks);

  // Cannot wrap, because the constructor has already refused such a count.
  std::size_t rows() const { return 3 * blocks_; }

  // Output may be the very same array as input, but must not overlap it partly.
  void project_into(const InputArray& input, const OutputArray& output,
                    std::size_t stream) const;
  double violation(const InputArray& input) const;
  bool contains(const InputArray& input, double atol) const;

  std::vector<double> unit_vector(std::size_t index) const;
  VectorArray unit_vector_array(std::size_t index) const;
  // Takes CPU output only, of exactly rows() entries.
  void unit_vector_into(std::size_t index, const OutputArray& output) const;

  std::vector<double> nt_scaling_matrix(const InputArray& s, const InputArray& z) const;
  MatrixArray nt_scaling_matrix_array(const InputArray& s, const InputArray& z) const;
  void nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                              const OutputArray& output, std::size_t stream) const;
  // Matrices lie one after another in output, rows * rows values each.
  void nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                    const OutputArray& output, std::size_t batch,
                                    std::size_t stream) const;

  // Sparse H fill (defined in sparse_hfill.cpp).
  void hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                               const IndexArray& indptr, const IndexArray& indices,
                               const OutputArray& values, std::size_t row_offset,
                               std::size_t stream) const;
  void hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                               const IndexArray& row_indices, const IndexArray& col_indices,
                               const OutputArray& values, std::size_t row_offset,
                               std::size_t stream) const;

 private:
  // Set by the constructor to at least 1.
  std::size_t blocks_;
};

}  // namespace brivo::nolt::cones::cpp
