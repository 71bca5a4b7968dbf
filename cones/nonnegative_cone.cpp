/*
 * Connects caller arrays to the nonnegative cone's computations. A member first turns its
 * arguments into views of the expected length, then applies the device and overlap checks it
 * needs, and finally hands raw pointers to a host routine or, for CUDA arrays, to a GPU entry
 * point. The device of the arrays picks the branch, not a flag from the caller. Members that
 * return new vectors or matrices, and the unit vector writer, take host arrays or none at all.
 */
#include "cones/nonnegative_cone.hpp"

#include "cones/gpu_handover.hpp"
#include "cones/host/nonnegative.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
// Passed as the name argument by both members that return a new matrix.
constexpr const char* kScalingName = "nonnegative NT scaling";
}  // namespace

// The numerator comes first here, while the cone's members take s first. With z = (6, 1) and s =
// (2, 4) the diagonal is 3, 0.25; swapped arguments would give the inverse.
MatrixArray diag_ratio_matrix_array(const double* z, const double* s, std::size_t n,
                                    const char* name) {
  require_positive_ratio_inputs(z, s, n, name);
  // The lambda copies the two pointers and n, not the data, so z and s must stay alive while the
  // buffer is filled.
  return owned_square_matrix(n, name, [=](double* buffer) { diag_ratio_fill(z, s, n, buffer); });
}

void NonnegativeConeCpp::project_into(const InputArray& input, const OutputArray& output,
                                      std::size_t stream) const {
  const InputView x = input_view(input, dim_, "input");
  const OutputView out = output_view(output, dim_, "output");
  require_same_device(x, out);
  // Projecting in place is allowed, so output may be the very array given as input. A partial
  // overlap is refused, because writes could then change entries still to be read.
  require_same_or_no_overlap(out, "output", x, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    brivo_nonnegative_project_cuda(x.data, out.data, dim_, x.device_id, as_cuda_stream(stream));
    return;
  }
  nonnegative_project(x.data, out.data, dim_);
}

double NonnegativeConeCpp::violation(const InputArray& input) const {
  const InputView x = input_view(input, dim_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    return brivo_nonnegative_violation_cuda(x.data, dim_, x.device_id);
  }
  return nonnegative_violation(x.data, dim_);
}

bool NonnegativeConeCpp::contains(const InputArray& input, double atol) const {
  const InputView x = input_view(input, dim_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    return brivo_nonnegative_contains_cuda(x.data, dim_, x.device_id, atol);
  }
  return nonnegative_contains(x.data, dim_, atol);
}

std::vector<double> NonnegativeConeCpp::unit_vector(std::size_t index) const {
  return make_unit_vector(dim_, index);
}

VectorArray NonnegativeConeCpp::unit_vector_array(std::size_t index) const {
  return make_unit_vector_array(dim_, index);
}

void NonnegativeConeCpp::unit_vector_into(std::size_t index, const OutputArray& output) const {
  // A host view is demanded because the entries are written directly through the pointer, with no
  // GPU branch.
  const OutputView out = cpu_output_view(output, dim_, "output");
  write_unit_vector(out.data, dim_, index);
}

std::vector<double> NonnegativeConeCpp::nt_scaling_matrix(const InputArray& s,
                                                          const InputArray& z) const {
  const InputView sv = cpu_input_view(s, dim_, "s");
  const InputView zv = cpu_input_view(z, dim_, "z");
  // z goes before s on purpose: the helper divides its first vector by its second.
  return diag_ratio_matrix(zv.data, sv.data, dim_, kScalingName);
}

MatrixArray NonnegativeConeCpp::nt_scaling_matrix_array(const InputArray& s,
                                                        const InputArray& z) const {
  const InputView sv = cpu_input_view(s, dim_, "s");
  const InputView zv = cpu_input_view(z, dim_, "z");
  return diag_ratio_matrix_array(zv.data, sv.data, dim_, kScalingName);
}

void NonnegativeConeCpp::nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                                                const OutputArray& output,
                                                std::size_t stream) const {
  // A single matrix is a batch of one, so both members share the same checks and device choice.
  nt_scaling_matrix_batch_into(s, z, output, 1, stream);
}

void NonnegativeConeCpp::nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                                      const OutputArray& output,
                                                      std::size_t batch,
                                                      std::size_t stream) const {
  // For dim 3 and batch 4, s and z hold 12 entries apiece and output holds 36.
  const std::size_t vectors = checked_product({dim_, batch}, "dim*batch");
  const std::size_t matrices = checked_product({dim_, dim_, batch}, "dim*dim*batch");
  const InputView sv = input_view(s, vectors, "s");
  const InputView zv = input_view(z, vectors, "z");
  const OutputView out = output_view(output, matrices, "output");
  require_same_device_inputs(sv, zv);
  require_same_device(sv, out);
  // Unlike projection, even an identical array is refused here: the matrices are written while s
  // and z are still needed.
  require_no_overlap(out, "output", sv, "s");
  require_no_overlap(out, "output", zv, "z");
  if (is_cuda(out)) {
    require_cuda_runtime();
    brivo_nonnegative_nt_scaling_batch_cuda(sv.data, zv.data, out.data, dim_, batch,
                                            out.device_id, as_cuda_stream(stream));
    return;
  }
  nonnegative_nt_scaling_batch(sv.data, zv.data, out.data, dim_, batch);
}

}  // namespace brivo::nolt::cones::cpp
