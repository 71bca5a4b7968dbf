/*
 * Converts between a full symmetric matrix and its packed vector. Each function derives both
 * lengths from dim, takes views of those lengths and then runs the conversion. The two that return
 * arrays work on host memory; the two that write into an output also accept CUDA arrays and pass
 * the stream on.
 */
#include "cones/psd_linalg.hpp"

#include <algorithm>
#include <vector>

#include "cones/gpu_handover.hpp"
#include "cones/host/psd_linalg.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

// For order 3 the two lengths are 9 and 6.
struct Sizes {
  std::size_t matrix;  // dim*dim
  std::size_t svec;    // dim(dim+1)/2
};

// Refuses an order whose dim*dim entries cannot be counted before any array is
// looked at; svec lengths are then exact too.
Sizes sizes_of(std::size_t dim) {
  const std::size_t matrix = checked_product({dim, dim}, "dim*dim");
  return {matrix, psd_svec_length(dim)};
}

}  // namespace

MatrixArray psd_smat(const InputArray& svec, std::size_t dim) {
  const Sizes sizes = sizes_of(dim);
  const InputView in = cpu_input_view(svec, sizes.svec, "svec");
  return dense_matrix_array(psd_smat_dense(in.data, dim), dim, "PSD smat");
}

VectorArray psd_svec(const InputArray& matrix, std::size_t dim) {
  const Sizes sizes = sizes_of(dim);
  const InputView in = cpu_input_view(matrix, sizes.matrix, "matrix");
  // The packing routine takes a std::vector, so the caller's entries are copied first.
  const std::vector<double> copy(in.data, in.data + sizes.matrix);
  std::vector<double> packed(sizes.svec);
  psd_svec_dense(copy, packed.data(), dim);
  // The raw buffer is requested after the conversion is done. An exception in the steps above
  // therefore cannot leak it, and nothing between here and the wrapping call can throw.
  double* buffer = allocate_result(sizes.svec, "PSD svec");
  std::copy(packed.begin(), packed.end(), buffer);
  return wrap_owned_vector(buffer, sizes.svec);
}

void psd_smat_into(const InputArray& svec, const OutputArray& output, std::size_t dim,
                   std::size_t stream) {
  const Sizes sizes = sizes_of(dim);
  const InputView in = input_view(svec, sizes.svec, "svec");
  const OutputView out = output_view(output, sizes.matrix, "output");
  require_same_device(in, out);
  require_no_overlap(out, "output", in, "svec");
  if (is_cuda(out)) {
    require_cuda_runtime();
    // The 1 is the batch count: one matrix per call.
    brivo_psd_smat_cuda(in.data, out.data, dim, 1, out.device_id, as_cuda_stream(stream));
    return;
  }
  const std::vector<double> matrix = psd_smat_dense(in.data, dim);
  // The conversion returns a fresh vector, so its entries still have to be moved into the caller's
  // array.
  std::copy(matrix.begin(), matrix.end(), out.data);
}

void psd_svec_into(const InputArray& matrix, const OutputArray& output, std::size_t dim,
                   std::size_t stream) {
  const Sizes sizes = sizes_of(dim);
  const InputView in = input_view(matrix, sizes.matrix, "matrix");
  const OutputView out = output_view(output, sizes.svec, "output");
  require_same_device(in, out);
  require_no_overlap(out, "output", in, "matrix");
  if (is_cuda(out)) {
    require_cuda_runtime();
    brivo_psd_svec_cuda(in.data, out.data, dim, 1, out.device_id, as_cuda_stream(stream));
    return;
  }
  const std::vector<double> copy(in.data, in.data + sizes.matrix);
  // Packs straight into the output; the copy above holds the input.
  psd_svec_dense(copy, out.data, dim);
}

}  // namespace brivo::nolt::cones::cpp
