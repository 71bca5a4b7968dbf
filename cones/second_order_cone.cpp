/*
 * Routes the second-order cone's operations to host or GPU routines after checking the arrays.
 * Members that accept both kinds of memory build views, confirm that the devices match, refuse
 * harmful overlaps and then branch on where the data lives. Scaling members with an output share
 * one view builder, so their errors come in the same order whichever GPU method is chosen. Members
 * that return new matrices, and the unit vector writer, work on host arrays alone.
 */
#include "cones/second_order_cone.hpp"

#include "cones/gpu_handover.hpp"
#include "cones/host/second_order.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

// Carries the checked views as one value, so a scaling member cannot use an array that skipped the
// checks.
struct ScalingViews {
  InputView s;
  InputView z;
  OutputView out;
};

// The views of every scaling member that writes into `output`, in their order,
// then the device checks, then the overlap checks of `output`.
ScalingViews scaling_views(const InputArray& s, const InputArray& z, const OutputArray& output,
                           std::size_t vectors, std::size_t matrices) {
  // Braced initialization runs left to right, so a problem with s is reported before one with z,
  // and z before output.
  ScalingViews views{input_view(s, vectors, "s"), input_view(z, vectors, "z"),
                     output_view(output, matrices, "output")};
  // Once both device checks pass, the three arrays share a device, which is why callers need to
  // test just the output.
  require_same_device_inputs(views.s, views.z);
  require_same_device(views.s, views.out);
  require_no_overlap(views.out, "output", views.s, "s");
  require_no_overlap(views.out, "output", views.z, "z");
  return views;
}

// The size products come first, so an overflowing count is refused before any
// array is looked at.
ScalingViews batch_views(const InputArray& s, const InputArray& z, const OutputArray& output,
                         std::size_t dim, std::size_t batch) {
  // With dim 3 and batch 5, s and z hold 15 entries apiece and output holds 45.
  const std::size_t vectors = checked_product({dim, batch}, "dim*batch");
  const std::size_t matrices = checked_product({dim, dim, batch}, "dim*dim*batch");
  return scaling_views(s, z, output, vectors, matrices);
}

}  // namespace

SecondOrderConeCpp::SecondOrderConeCpp(std::size_t dim) : dim_(dim) {
  // The cone needs its leading entry x_0. Dimension 1 is allowed: the tail is empty and the
  // condition becomes x_0 >= 0.
  if (dim == 0) throw_runtime_error("second-order cone dim must be positive");
}

void SecondOrderConeCpp::project_into(const InputArray& input, const OutputArray& output,
                                      std::size_t stream) const {
  const InputView x = input_view(input, dim_, "input");
  const OutputView out = output_view(output, dim_, "output");
  require_same_device(x, out);
  // Permits projection in place but not a partly shifted output, where a write could destroy input
  // not yet read.
  require_same_or_no_overlap(out, "output", x, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    // The stream is handed on here and has no use on the host path.
    brivo_soc_project_cuda(x.data, out.data, dim_, x.device_id, as_cuda_stream(stream));
    return;
  }
  soc_project(x.data, out.data, dim_);
}

double SecondOrderConeCpp::violation(const InputArray& input) const {
  const InputView x = input_view(input, dim_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    // The result is returned by value, and no stream is taken, unlike projection.
    return brivo_soc_violation_cuda(x.data, dim_, x.device_id);
  }
  return soc_violation(x.data, dim_);
}

bool SecondOrderConeCpp::contains(const InputArray& input, double atol) const {
  const InputView x = input_view(input, dim_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    return brivo_soc_contains_cuda(x.data, dim_, x.device_id, atol);
  }
  return soc_contains(x.data, dim_, atol);
}

std::vector<double> SecondOrderConeCpp::unit_vector(std::size_t index) const {
  return make_unit_vector(dim_, index);
}

VectorArray SecondOrderConeCpp::unit_vector_array(std::size_t index) const {
  return make_unit_vector_array(dim_, index);
}

void SecondOrderConeCpp::unit_vector_into(std::size_t index, const OutputArray& output) const {
  // The entries are written by host code, so the view must be of host memory.
  const OutputView out = cpu_output_view(output, dim_, "output");
  write_unit_vector(out.data, dim_, index);
}

std::vector<double> SecondOrderConeCpp::nt_scaling_matrix(const InputArray& s,
                                                          const InputArray& z) const {
  const InputView sv = cpu_input_view(s, dim_, "s");
  const InputView zv = cpu_input_view(z, dim_, "z");
  // Returns a plain vector of dim * dim entries; the array variant below wraps this same result.
  return soc_nt_scaling_dense(sv.data, zv.data, dim_);
}

MatrixArray SecondOrderConeCpp::nt_scaling_matrix_array(const InputArray& s,
                                                        const InputArray& z) const {
  const InputView sv = cpu_input_view(s, dim_, "s");
  const InputView zv = cpu_input_view(z, dim_, "z");
  // The dense result is computed before the array is made, so inputs that fail in the computation
  // never reach the wrapping step.
  return dense_matrix_array(soc_nt_scaling_dense(sv.data, zv.data, dim_), dim_,
                            "SOC NT scaling");
}

void SecondOrderConeCpp::nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                                                const OutputArray& output,
                                                std::size_t stream) const {
  // The single form builds its own sizes instead of going through the batch helper. An overflow is
  // thus labelled dim*dim, without a batch count the caller never gave.
  const std::size_t matrix = checked_product({dim_, dim_}, "dim*dim");
  const ScalingViews v = scaling_views(s, z, output, dim_, matrix);
  if (is_cuda(v.out)) {
    require_cuda_runtime();
    // The same GPU routine as the batch member, with a count of 1.
    brivo_soc_nt_scaling_batch_cuda(v.s.data, v.z.data, v.out.data, dim_, 1, v.out.device_id,
                                    as_cuda_stream(stream));
    return;
  }
  soc_nt_scaling_batch(v.s.data, v.z.data, v.out.data, dim_, 1);
}

void SecondOrderConeCpp::nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                                      const OutputArray& output,
                                                      std::size_t batch,
                                                      std::size_t stream) const {
  // With a batch of 1 this asks for the same lengths as the single form.
  const ScalingViews v = batch_views(s, z, output, dim_, batch);
  if (is_cuda(v.out)) {
    require_cuda_runtime();
    brivo_soc_nt_scaling_batch_cuda(v.s.data, v.z.data, v.out.data, dim_, batch,
                                    v.out.device_id, as_cuda_stream(stream));
    return;
  }
  soc_nt_scaling_batch(v.s.data, v.z.data, v.out.data, dim_, batch);
}

// Depends on the dimension and batch count alone, so no arrays are needed to ask.
const char* SecondOrderConeCpp::nt_scaling_matrix_default_method(std::size_t batch) const {
  return brivo_soc_nt_scaling_default_method_cuda(dim_, batch);
}

void SecondOrderConeCpp::nt_scaling_matrix_batch_custom_into(const InputArray& s,
                                                             const InputArray& z,
                                                             const OutputArray& output,
                                                             std::size_t batch,
                                                             std::size_t stream) const {
  const ScalingViews v = batch_views(s, z, output, dim_, batch);
  // Choosing the custom method affects CUDA arrays alone. Host arrays take the same routine as the
  // automatic member, so results there do not depend on which of the two is called.
  if (is_cuda(v.out)) {
    require_cuda_runtime();
    brivo_soc_nt_scaling_batch_custom_cuda(v.s.data, v.z.data, v.out.data, dim_, batch,
                                           v.out.device_id, as_cuda_stream(stream));
    return;
  }
  soc_nt_scaling_batch(v.s.data, v.z.data, v.out.data, dim_, batch);
}

void SecondOrderConeCpp::nt_scaling_matrix_batch_cublas_into(const InputArray& s,
                                                             const InputArray& z,
                                                             const OutputArray& output,
                                                             std::size_t batch,
                                                             std::size_t stream) const {
  const ScalingViews v = batch_views(s, z, output, dim_, batch);
  // This member has no host branch. The test comes after the shared view checks, so a wrong length
  // is reported before the wrong kind of memory.
  if (!is_cuda(v.out)) throw_runtime_error("SOC cuBLAS NT scaling requires CUDA arrays");
  require_cuda_runtime();
  brivo_soc_nt_scaling_batch_cublas_cuda(v.s.data, v.z.data, v.out.data, dim_, batch,
                                         v.out.device_id, as_cuda_stream(stream));
}

}  // namespace brivo::nolt::cones::cpp
