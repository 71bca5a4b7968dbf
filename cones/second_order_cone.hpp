// The second-order cone {x : x_0 >= |(x_1, ..., x_{n-1})|} of order dim >= 1.
#pragma once

#include <cstddef>
#include <vector>

#include "cones/array_views.hpp"

namespace brivo::nolt::cones::cpp {

// Describes a cone by its order and gives access to projection, violation, membership, unit
// vectors and scaling matrices, dense or sparse. The object stores no array and no result, so
// calls are independent of one another and need no set order. Input vectors have dim entries, or
// dim*batch in the batch forms. The scaling members differ in where the result goes and in which
// GPU method runs.
class SecondOrderConeCpp {
 public:
  // Throws "second-order cone dim must be positive" for dim 0.
  explicit SecondOrderConeCpp(std::size_t dim);

  // Cannot be 0 for a constructed cone, because the constructor throws first.
  std::size_t dim() const { return dim_; }

  // Output may be the input array itself, but must not overlap it partly.
  void project_into(const InputArray& input, const OutputArray& output,
                    std::size_t stream) const;
  double violation(const InputArray& input) const;
  bool contains(const InputArray& input, double atol) const;

  std::vector<double> unit_vector(std::size_t index) const;
  VectorArray unit_vector_array(std::size_t index) const;
  // Host output of dim entries.
  void unit_vector_into(std::size_t index, const OutputArray& output) const;

  // Both returning forms need s and z on the host; CUDA arrays have to use a form that writes into
  // an output.
  std::vector<double> nt_scaling_matrix(const InputArray& s, const InputArray& z) const;
  MatrixArray nt_scaling_matrix_array(const InputArray& s, const InputArray& z) const;
  void nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                              const OutputArray& output, std::size_t stream) const;
  // Output holds dim*dim*batch entries apart from s and z. The GPU method is left to the automatic
  // choice.
  void nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                    const OutputArray& output, std::size_t batch,
                                    std::size_t stream) const;

  // The GPU method the automatic choice takes for (dim, batch); needs no GPU.
  const char* nt_scaling_matrix_default_method(std::size_t batch) const;
  // Also accepts host arrays, where it does the same work as the automatic form.
  void nt_scaling_matrix_batch_custom_into(const InputArray& s, const InputArray& z,
                                           const OutputArray& output, std::size_t batch,
                                           std::size_t stream) const;
  // CUDA arrays only.
  void nt_scaling_matrix_batch_cublas_into(const InputArray& s, const InputArray& z,
                                           const OutputArray& output, std::size_t batch,
                                           std::size_t stream) const;

  // Sparse H fill (defined in sparse_hfill.cpp).
  void hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                               const IndexArray& indptr, const IndexArray& indices,
                               const OutputArray& values, std::size_t row_offset,
                               std::size_t stream) const;
  // The three arrays row_indices, col_indices and values must have equal length.
  void hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                               const IndexArray& row_indices, const IndexArray& col_indices,
                               const OutputArray& values, std::size_t row_offset,
                               std::size_t stream) const;

 private:
  std::size_t dim_;
};

}  // namespace brivo::nolt::cones::cpp
