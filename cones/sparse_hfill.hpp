// Argument views of the sparse H fill members (hmatrix_csr_values_into and
// hmatrix_coo_values_into of every cone class). The members themselves are
// defined in sparse_hfill.cpp, apart from the cone classes.
#pragma once

#include <cstddef>

#include "cones/array_views.hpp"

namespace brivo::nolt::cones::cpp {

// The five arrays of one fill: the cone vectors, the two sparse index arrays
// (indptr/indices in CSR, row_indices/col_indices in COO) and the values.
struct SparseHViews {
  InputView s;
  InputView z;
  IndexView first;
  IndexView second;
  OutputView values;
};

// Lengths, device types and alignment, then the same-device checks, then
// `values` against every other array for overlap, then (CUDA arrays) the
// runtime check; the first failure throws. The length of indptr is not
// checked here: it depends on the row offset.
SparseHViews make_csr_views(const InputArray& s, const InputArray& z, const IndexArray& indptr,
                            const IndexArray& indices, const OutputArray& values,
                            std::size_t rows);
SparseHViews make_coo_views(const InputArray& s, const InputArray& z,
                            const IndexArray& row_indices, const IndexArray& col_indices,
                            const OutputArray& values, std::size_t rows);

}  // namespace brivo::nolt::cones::cpp
