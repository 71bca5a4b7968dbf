// The module functions that convert between symmetric matrices (row-major,
// dim*dim entries) and svec vectors (dim(dim+1)/2 entries).
#pragma once

#include <cstddef>

#include "cones/array_views.hpp"

namespace brivo::nolt::cones::cpp {

// Host arrays only; new arrays that own their buffers.
MatrixArray psd_smat(const InputArray& svec, std::size_t dim);
VectorArray psd_svec(const InputArray& matrix, std::size_t dim);

// Host or CUDA arrays; on CUDA the work is only enqueued on `stream`. On the
// host the result is formed in a temporary first, so input and output may
// share memory.
void psd_smat_into(const InputArray& svec, const OutputArray& output, std::size_t dim,
                   std::size_t stream);
void psd_svec_into(const InputArray& matrix, const OutputArray& output, std::size_t dim,
                   std::size_t stream);

}  // namespace brivo::nolt::cones::cpp
