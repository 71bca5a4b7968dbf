/*
 * Connects the Python-facing exponential cone to its host and CUDA kernels. Each array member
 * first turns its arguments into checked views of the expected length, then applies the device and
 * overlap rules, and only then passes raw pointers on. The device of the views picks the kernel,
 * and the stream handle matters only on the CUDA branch. The list and array forms of the scaling
 * matrix, like the unit vectors, are made on the host only.
 */
#include "cones/exponential_cone.hpp"

#include "cones/gpu_handover.hpp"
#include "cones/host/exponential.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
constexpr const char* kScalingName = "exponential scaling";
}  // namespace

// The product is formed only for its overflow test. With blocks = 6148914691236517206, 3 * blocks
// is 2^64 + 2, so rows() would wrap to 2 and two-element arrays would pass the length check.
ExponentialConeCpp::ExponentialConeCpp(std::size_t blocks) : blocks_(blocks) {
  if (blocks == 0) throw_runtime_error("exponential cone block count must be positive");
  // A wrapped row count would let the views accept arrays shorter than the blocks.
  checked_product({3, blocks}, "3*blocks");
}

void ExponentialConeCpp::project_into(const InputArray& input, const OutputArray& output,
                                      std::size_t stream) const {
  const InputView x = input_view(input, rows(), "input");
  const OutputView out = output_view(output, rows(), "output");
  require_same_device(x, out);
  require_same_or_no_overlap(out, "output", x, "input");
  // Both views are known to share a device by now, so testing one is enough.
  if (is_cuda(x)) {
    require_cuda_runtime();
    brivo_exp_project_cuda(x.data, out.data, blocks_, x.device_id, as_cuda_stream(stream));
    return;
  }
  exp_project(x.data, out.data, blocks_);
}

double ExponentialConeCpp::violation(const InputArray& input) const {
  const InputView x = input_view(input, rows(), "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    return brivo_exp_violation_cuda(x.data, blocks_, x.device_id);
  }
  return exp_violation(x.data, blocks_);
}

bool ExponentialConeCpp::contains(const InputArray& input, double atol) const {
  const InputView x = input_view(input, rows(), "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    return brivo_exp_contains_cuda(x.data, blocks_, x.device_id, atol);
  }
  return exp_contains(x.data, blocks_, atol);
}

std::vector<double> ExponentialConeCpp::unit_vector(std::size_t index) const {
  return make_unit_vector(rows(), index);
}

VectorArray ExponentialConeCpp::unit_vector_array(std::size_t index) const {
  return make_unit_vector_array(rows(), index);
}

void ExponentialConeCpp::unit_vector_into(std::size_t index, const OutputArray& output) const {
  const OutputView out = cpu_output_view(output, rows(), "output");
  write_unit_vector(out.data, rows(), index);
}

// Returns rows * rows values, row-major. The result is fresh memory, so no overlap check is
// needed.
std::vector<double> ExponentialConeCpp::nt_scaling_matrix(const InputArray& s,
                                                          const InputArray& z) const {
  const InputView sv = cpu_input_view(s, rows(), "s");
  const InputView zv = cpu_input_view(z, rows(), "z");
  return exp_nt_scaling_matrix(sv.data, zv.data, blocks_);
}

MatrixArray ExponentialConeCpp::nt_scaling_matrix_array(const InputArray& s,
                                                        const InputArray& z) const {
  const InputView sv = cpu_input_view(s, rows(), "s");
  const InputView zv = cpu_input_view(z, rows(), "z");
  // The vector is copied into a capsule-owned buffer, so for a while the matrix exists twice.
  return dense_matrix_array(exp_nt_scaling_matrix(sv.data, zv.data, blocks_), rows(),
                            kScalingName);
}

void ExponentialConeCpp::nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                                                const OutputArray& output,
                                                std::size_t stream) const {
  nt_scaling_matrix_batch_into(s, z, output, 1, stream);
}

void ExponentialConeCpp::nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                                      const OutputArray& output,
                                                      std::size_t batch,
                                                      std::size_t stream) const {
  // The products are checked before any view is built, because a wrapped count would let short
  // arrays through. For 2 blocks and batch 4, rows is 6, so s and z need 24 entries each and
  // output needs 6 * 4 * 6 = 144.
  const std::size_t vectors = checked_product({rows(), batch}, "rows*batch");
  const std::size_t matrices = checked_product({rows(), batch, rows()}, "rows*batch*rows");
  const InputView sv = input_view(s, vectors, "s");
  const InputView zv = input_view(z, vectors, "z");
  const OutputView out = output_view(output, matrices, "output");
  // Comparing s with z and then s with output puts all three on one device, so the test on out
  // below speaks for the inputs too.
  require_same_device_inputs(sv, zv);
  require_same_device(sv, out);
  // Unlike a projection, this cannot run in place: the host kernel zeroes the whole output before
  // it reads s and z.
  require_no_overlap(out, "output", sv, "s");
  require_no_overlap(out, "output", zv, "z");
  if (is_cuda(out)) {
    require_cuda_runtime();
    brivo_exp_nt_scaling_batch_cuda(sv.data, zv.data, out.data, blocks_, batch, out.device_id,
                                    as_cuda_stream(stream));
    return;
  }
  exp_nt_scaling_batch(sv.data, zv.data, out.data, blocks_, batch);
}

}  // namespace brivo::nolt::cones::cpp
