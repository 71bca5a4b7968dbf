/*
 * Implements the zero cone over arrays owned by the caller. Members that read arrays first turn
 * them into length-checked views; those that accept CUDA arrays then hand the pointers to the GPU
 * back end, and otherwise a host routine runs. The cone holds only the zero vector, so projection
 * and scaling have fixed results, and their inputs are checked without shaping what is written. A
 * single scaling matrix is handled as a batch of one.
 */
#include "cones/zero_cone.hpp"

#include "cones/host/zero.hpp"
#include "cones/gpu_handover.hpp"

namespace brivo::nolt::cones::cpp {

void ZeroConeCpp::project_into(const InputArray& input, const OutputArray& output,
                               std::size_t stream) const {
  const InputView x = input_view(input, dim_, "input");
  const OutputView out = output_view(output, dim_, "output");
  require_same_device(x, out);
  // In-place projection is allowed: output may be exactly input, but not a shifted, partly
  // overlapping view of it.
  require_same_or_no_overlap(out, "output", x, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    brivo_zero_project_cuda(x.data, out.data, dim_, x.device_id, as_cuda_stream(stream));
    return;
  }
  // The nearest point is zero whatever x holds, so x is not read here.
  zero_fill(out.data, dim_);
}

double ZeroConeCpp::violation(const InputArray& input) const {
  const InputView x = input_view(input, dim_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    return brivo_zero_violation_cuda(x.data, dim_, x.device_id);
  }
  return zero_violation(x.data, dim_);
}

bool ZeroConeCpp::contains(const InputArray& input, double atol) const {
  const InputView x = input_view(input, dim_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    return brivo_zero_contains_cuda(x.data, dim_, x.device_id, atol);
  }
  return zero_contains(x.data, dim_, atol);
}

std::vector<double> ZeroConeCpp::unit_vector(std::size_t index) const {
  return make_unit_vector(dim_, index);
}

VectorArray ZeroConeCpp::unit_vector_array(std::size_t index) const {
  return make_unit_vector_array(dim_, index);
}

void ZeroConeCpp::unit_vector_into(std::size_t index, const OutputArray& output) const {
  // Host memory only: the write below has no CUDA branch, so the view must be a CPU one.
  const OutputView out = cpu_output_view(output, dim_, "output");
  write_unit_vector(out.data, dim_, index);
}

std::vector<double> ZeroConeCpp::nt_scaling_matrix(const InputArray& s,
                                                   const InputArray& z) const {
  const InputView sv = cpu_input_view(s, dim_, "s");
  const InputView zv = cpu_input_view(z, dim_, "z");
  // The identity does not depend on s and z, yet their values are checked, so a rejected pair
  // gives an error instead of a matrix.
  require_zero_scaling_inputs(sv.data, zv.data, dim_);
  return identity_matrix(dim_);
}

MatrixArray ZeroConeCpp::nt_scaling_matrix_array(const InputArray& s,
                                                 const InputArray& z) const {
  const InputView sv = cpu_input_view(s, dim_, "s");
  const InputView zv = cpu_input_view(z, dim_, "z");
  require_zero_scaling_inputs(sv.data, zv.data, dim_);
  return identity_matrix_array(dim_);
}

void ZeroConeCpp::nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                                         const OutputArray& output, std::size_t stream) const {
  nt_scaling_matrix_batch_into(s, z, output, 1, stream);
}

void ZeroConeCpp::nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                               const OutputArray& output, std::size_t batch,
                                               std::size_t stream) const {
  // With dim 3 and batch 4, s and z must each hold 12 values and output 36.
  const std::size_t vectors = checked_product({dim_, batch}, "dim*batch");
  const std::size_t matrices = checked_product({dim_, dim_, batch}, "dim*dim*batch");
  const InputView sv = input_view(s, vectors, "s");
  const InputView zv = input_view(z, vectors, "z");
  const OutputView out = output_view(output, matrices, "output");
  require_same_device_inputs(sv, zv);
  require_same_device(sv, out);
  require_no_overlap(out, "output", sv, "s");
  require_no_overlap(out, "output", zv, "z");
  if (is_cuda(out)) {
    require_cuda_runtime();
    // Neither s nor z is passed on, as the result does not depend on them.
    brivo_zero_nt_scaling_batch_cuda(out.data, dim_, batch, out.device_id,
                                     as_cuda_stream(stream));
    return;
  }
  // Covers the whole batch before the first write, so a throw here leaves output as it was.
  require_zero_scaling_inputs(sv.data, zv.data, vectors);
  zero_nt_scaling_batch(out.data, dim_, batch);
}

}  // namespace brivo::nolt::cones::cpp
