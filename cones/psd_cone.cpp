/*
 * Serves the cone of positive semidefinite matrices, whose points are passed as packed vectors of
 * rows_ = dim(dim+1)/2 entries. Array lengths are therefore measured in rows_, while the numeric
 * routines are mostly given the matrix order dim_. Scaling requests that write into an output go
 * through one shared view builder and then split into host or GPU work; the automatic, custom and
 * cuBLAS variants differ in the GPU routine they call. Projection, violation and membership on
 * CUDA arrays exist for order 2 alone.
 */
#include "cones/psd_cone.hpp"

#include "cones/gpu_handover.hpp"
#include "cones/host/psd.hpp"
#include "cones/host/psd_linalg.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

// Largest order the GPU's custom batched scaling handles.
constexpr std::size_t kCudaCustomMaxDim = 32;

// Lives in an unnamed namespace, so it does not clash with the struct of the same name in the
// second-order cone's source.
struct ScalingViews {
  InputView s;
  InputView z;
  OutputView out;
};

// The views of the batch members in their order, then the device checks, then
// the overlap checks of `output`. The size products come first, so a count
// beyond 64 bits is refused before any array is looked at.
ScalingViews batch_views(const InputArray& s, const InputArray& z, const OutputArray& output,
                         std::size_t rows, std::size_t batch) {
  // Here rows is the packed length, not the matrix order. Order 3 gives rows 6, so a batch of 2
  // needs 12 entries in s and in z and 72 in output.
  const std::size_t vectors = checked_product({rows, batch}, "rows*batch");
  const std::size_t matrices = checked_product({rows, rows, batch}, "rows*rows*batch");
  ScalingViews views{input_view(s, vectors, "s"), input_view(z, vectors, "z"),
                     output_view(output, matrices, "output")};
  require_same_device_inputs(views.s, views.z);
  require_same_device(views.s, views.out);
  require_no_overlap(views.out, "output", views.s, "s");
  require_no_overlap(views.out, "output", views.z, "z");
  return views;
}

}  // namespace

// For dim 3 this gives 4 * 3 / 2 = 6. Multiplying before halving keeps the division exact, since
// one of two neighbouring integers is even. The largest order whose square fits 64 bits, 2^32 - 1,
// gives the product 2^64 - 2^32, which still fits.
PsdConeCpp::PsdConeCpp(std::size_t dim) : dim_(dim), rows_((dim + 1) * dim / 2) {
  // Zero passes the product check in the body, so it needs a test of its own.
  if (dim == 0) throw_runtime_error("PSD cone dim must be positive");
  // Every member works on dim x dim matrices; beyond this (dim + 1) * dim
  // above has wrapped and rows would not describe the cone.
  checked_product({dim, dim}, "dim*dim");
}

void PsdConeCpp::project_into(const InputArray& input, const OutputArray& output,
                              std::size_t stream) const {
  const InputView x = input_view(input, rows_, "input");
  const OutputView out = output_view(output, rows_, "output");
  require_same_device(x, out);
  // The same array may serve as input and output; a shifted overlap may not.
  require_same_or_no_overlap(out, "output", x, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    // The GPU routine takes no dimension argument and works on order 2, that is 3 packed entries,
    // so other orders have to be stopped here.
    if (dim_ != 2) throw_runtime_error("CUDA PSD projection currently supports dim=2");
    brivo_psd2_project_cuda(x.data, out.data, x.device_id, as_cuda_stream(stream));
    return;
  }
  psd_project(x.data, out.data, dim_);
}

double PsdConeCpp::violation(const InputArray& input) const {
  const InputView x = input_view(input, rows_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    // As in projection, the order is not passed on, so it must be tested first.
    if (dim_ != 2) throw_runtime_error("CUDA PSD violation currently supports dim=2");
    return brivo_psd2_violation_cuda(x.data, x.device_id);
  }
  return psd_violation_core(x.data, dim_);
}

bool PsdConeCpp::contains(const InputArray& input, double atol) const {
  const InputView x = input_view(input, rows_, "input");
  if (is_cuda(x)) {
    require_cuda_runtime();
    if (dim_ != 2) throw_runtime_error("CUDA PSD membership currently supports dim=2");
    return brivo_psd2_contains_cuda(x.data, x.device_id, atol);
  }
  // Membership is decided from the same value that violation returns on the host, so the two
  // agree. If either side is NaN the comparison is false and the point is rejected.
  return atol >= psd_violation_core(x.data, dim_);
}

std::vector<double> PsdConeCpp::unit_vector(std::size_t index) const {
  return make_unit_vector(rows_, index);
}

VectorArray PsdConeCpp::unit_vector_array(std::size_t index) const {
  return make_unit_vector_array(rows_, index);
}

void PsdConeCpp::unit_vector_into(std::size_t index, const OutputArray& output) const {
  const OutputView out = cpu_output_view(output, rows_, "output");
  // The index counts packed entries and so runs over rows_, not over dim_.
  write_unit_vector(out.data, rows_, index);
}

std::vector<double> PsdConeCpp::nt_scaling_matrix(const InputArray& s,
                                                  const InputArray& z) const {
  // The result has rows_ * rows_ entries, which grows with the fourth power of dim_ and can exceed
  // 64 bits even though the constructor accepted dim*dim. Order 3 gives 36 entries.
  checked_product({rows_, rows_}, "rows*rows");
  const InputView sv = cpu_input_view(s, rows_, "s");
  const InputView zv = cpu_input_view(z, rows_, "z");
  return psd_hmatrix_dense(sv.data, zv.data, dim_);
}

MatrixArray PsdConeCpp::nt_scaling_matrix_array(const InputArray& s,
                                                const InputArray& z) const {
  checked_product({rows_, rows_}, "rows*rows");
  const InputView sv = cpu_input_view(s, rows_, "s");
  const InputView zv = cpu_input_view(z, rows_, "z");
  // The order handed over is rows_, because the matrix acts on packed vectors.
  return dense_matrix_array(psd_hmatrix_dense(sv.data, zv.data, dim_), rows_, "PSD NT scaling");
}

void PsdConeCpp::nt_scaling_matrix_into(const InputArray& s, const InputArray& z,
                                        const OutputArray& output, std::size_t stream) const {
  nt_scaling_matrix_batch_into(s, z, output, 1, stream);
}

void PsdConeCpp::nt_scaling_matrix_batch_into(const InputArray& s, const InputArray& z,
                                              const OutputArray& output, std::size_t batch,
                                              std::size_t stream) const {
  // The views are checked before the device branch, so host and CUDA callers meet the same length,
  // device and overlap rules.
  const ScalingViews v = batch_views(s, z, output, rows_, batch);
  if (is_cuda(v.out)) {
    require_cuda_runtime();
    brivo_psd_nt_scaling_batch_cuda(v.s.data, v.z.data, v.out.data, dim_, batch,
                                    v.out.device_id, as_cuda_stream(stream));
    return;
  }
  // The host routine gets the matrix order and the batch count; the stream has no part in it.
  psd_nt_scaling_batch_cpu(v.s.data, v.z.data, v.out.data, dim_, batch);
}

// Looks at dim_ and batch alone and takes no arrays, so it can be asked before any are allocated.
const char* PsdConeCpp::nt_scaling_matrix_default_method(std::size_t batch) const {
  return brivo_psd_nt_scaling_default_method_cuda(dim_, batch);
}

void PsdConeCpp::nt_scaling_matrix_batch_custom_into(const InputArray& s, const InputArray& z,
                                                     const OutputArray& output,
                                                     std::size_t batch,
                                                     std::size_t stream) const {
  const ScalingViews v = batch_views(s, z, output, rows_, batch);
  if (is_cuda(v.out)) {
    require_cuda_runtime();
    // The limit sits inside the CUDA branch. Order 33 is refused there but still runs on host
    // arrays, which use the ordinary batch routine below.
    if (dim_ > kCudaCustomMaxDim) {
      throw_runtime_error("CUDA PSD custom NT scaling currently supports dim <= 32");
    }
    brivo_psd_nt_scaling_batch_custom_cuda(v.s.data, v.z.data, v.out.data, dim_, batch,
                                           v.out.device_id, as_cuda_stream(stream));
    return;
  }
  psd_nt_scaling_batch_cpu(v.s.data, v.z.data, v.out.data, dim_, batch);
}

void PsdConeCpp::nt_scaling_matrix_batch_cublas_into(const InputArray& s, const InputArray& z,
                                                     const OutputArray& output,
                                                     std::size_t batch,
                                                     std::size_t stream) const {
  const ScalingViews v = batch_views(s, z, output, rows_, batch);
  // There is no host fallback, so host arrays are refused before the runtime is required.
  if (!is_cuda(v.out)) throw_runtime_error("PSD cuBLAS NT scaling requires CUDA arrays");
  require_cuda_runtime();
  brivo_psd_nt_scaling_batch_cublas_cuda(v.s.data, v.z.data, v.out.data, dim_, batch,
                                         v.out.device_id, as_cuda_stream(stream));
}

}  // namespace brivo::nolt::cones::cpp
