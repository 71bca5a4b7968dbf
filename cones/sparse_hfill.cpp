/*
 * Fills the values of an existing sparse pattern with entries of a cone's scaling matrix H. Each
 * member builds checked views and then, for CUDA arrays, passes the job to the GPU. On the host it
 * first tests or prepares the cone's own data, then walks the pattern with a small functor that
 * returns H(i, j) on demand. The walkers are shared by the five cones; what changes is the functor
 * and its preparation. The functors hold bare pointers, so the data behind them must live until
 * the walk ends.
 */
#include "cones/sparse_hfill.hpp"

#include <vector>

#include "cones/exponential_cone.hpp"
#include "cones/gpu_handover.hpp"
#include "cones/host/sparse_hfill.hpp"
#include "cones/host/psd_linalg.hpp"
#include "cones/nonnegative_cone.hpp"
#include "cones/psd_cone.hpp"
#include "cones/second_order_cone.hpp"
#include "cones/zero_cone.hpp"
#include "cuda/cone_formulas.cuh"

namespace brivo::nolt::cones::cpp {

namespace {

// What both layouts check after the views: the devices, then that `values`
// shares no memory with any array the fill reads, then (CUDA arrays) the
// runtime. `first` and `second` name the index arrays in the messages.
void require_fill_arrays(const SparseHViews& v, const char* first, const char* second) {
  // Devices are compared before addresses, since an overlap test means little for memory on
  // different devices.
  require_same_device_inputs(v.s, v.z);
  require_same_device(v.s, v.values);
  // With s as the common reference, these tests put the five arrays on one device. Callers can
  // therefore branch on s alone.
  if (!same_device(v.first, v.s)) {
    throw_runtime_error("first sparse index must live on the same device as the cone vectors");
  }
  if (!same_device(v.second, v.s)) {
    throw_runtime_error("second sparse index must live on the same device as the cone vectors");
  }
  require_no_overlap(v.values, "values", v.s, "s");
  require_no_overlap(v.values, "values", v.z, "z");
  // Values overlapping an index array would rewrite the pattern while it is being walked.
  require_no_overlap(v.values, "values", v.first, first);
  require_no_overlap(v.values, "values", v.second, second);
  // Comes last, so wrong arrays are reported even where no CUDA runtime is available. The members
  // need not repeat the check in their GPU branches.
  if (is_cuda(v.s)) require_cuda_runtime();
}

// The host half of a CSR member, once the cone's H data has passed its test.
template <class Entry>
void host_csr(const SparseHViews& v, std::size_t rows, std::size_t row_offset, Entry&& entry) {
  // The length of indptr depends on row_offset and rows, so it is tested before the walk reads
  // through the pointer. The GPU branches make the same test themselves because they do not pass
  // through here.
  require_csr_indptr_length(v.first.size, row_offset, rows);
  csr_hfill(v.first.data, v.second.data, v.values.data, v.values.size, rows, row_offset, entry);
}

// Needs no counterpart to the indptr test: the view builder has already matched both index lengths
// to the length of values.
template <class Entry>
void host_coo(const SparseHViews& v, std::size_t rows, std::size_t row_offset, Entry&& entry) {
  coo_hfill(v.first.data, v.second.data, v.values.data, v.values.size, rows, row_offset, entry);
}

// A plain function is enough, as the zero cone's H is the identity whatever s and z hold.
double identity_entry(std::size_t i, std::size_t j) { return i == j ? 1.0 : 0.0; }

// The nonnegative H is diag(z / s); the quotient is formed per written entry.
struct RatioEntry {
  // Borrowed pointers to the caller's vectors; nothing is copied.
  const double* s;
  const double* z;
  // Off the diagonal nothing is divided. With s = (2, 4) and z = (6, 1), entry (0, 0) is 3, entry
  // (1, 1) is 0.25 and entry (0, 1) is 0.
  double operator()(std::size_t i, std::size_t j) const { return i == j ? z[i] / s[i] : 0.0; }
};

// Reads from a table computed beforehand, so the cost of building H does not recur per entry.
struct ExpEntry {
  const double* table;
  double operator()(std::size_t i, std::size_t j) const {
    return exp_hmatrix_entry(table, i, j);
  }
};

// Entries of the PSD H (m x m, never formed) from the unit-scale scaling
// point, each scaled once to the inputs' scale.
struct SkronEntry {
  // Points into the scaling point held by the calling member and is valid as long as that object
  // is.
  const double* w;
  // The matrix order, whereas i and j run over packed positions. For order 3 they go from 0 to 5.
  std::size_t n;
  brivo_cuda_formulas::PowerOfTwoScale scale;
  double operator()(std::size_t i, std::size_t j) const {
    // The scale is applied to the finished entry, not to w. H is quadratic in w, so scaling w by
    // the same factor would apply it twice.
    return scale(psd_skron_entry(w, n, i, j));
  }
};

// Row-major dense block of order n.
struct DenseEntry {
  const double* block;
  std::size_t n;
  // For n = 3, entry (1, 2) is block[5].
  double operator()(std::size_t i, std::size_t j) const { return block[i * n + j]; }
};

}  // namespace

// Used by the CSR member of each cone. It returns once lengths, devices and overlaps are settled,
// but indptr still needs its length test, which depends on row_offset.
SparseHViews make_csr_views(const InputArray& s, const InputArray& z, const IndexArray& indptr,
                            const IndexArray& indices, const OutputArray& values,
                            std::size_t rows) {
  const InputView sv = input_view(s, rows, "s");
  const InputView zv = input_view(z, rows, "z");
  // No expected length is given for the index arrays here; indices sets the number of stored
  // entries.
  const IndexView first = index_view(indptr, "indptr");
  const IndexView second = index_view(indices, "indices");
  // One value per column index, so this view has to be made after the one of indices.
  const OutputView out = output_view(values, second.size, "values");
  const SparseHViews views{sv, zv, first, second, out};
  require_fill_arrays(views, "indptr", "indices");
  return views;
}

// The COO counterpart. Here row_indices sets the number of entries, and the other two arrays must
// match it.
SparseHViews make_coo_views(const InputArray& s, const InputArray& z,
                            const IndexArray& row_indices, const IndexArray& col_indices,
                            const OutputArray& values, std::size_t rows) {
  const InputView sv = input_view(s, rows, "s");
  const InputView zv = input_view(z, rows, "z");
  const IndexView first = index_view(row_indices, "row_indices");
  const IndexView second = index_view(col_indices, "col_indices");
  const OutputView out = output_view(values, first.size, "values");
  // Without this test a shorter col_indices would be read past its end, since the walk counts by
  // the length of values.
  require_length(second.size, first.size, "COO col_indices");
  const SparseHViews views{sv, zv, first, second, out};
  require_fill_arrays(views, "row_indices", "col_indices");
  return views;
}

// --- zero cone ----------------------------------------------------------------

void ZeroConeCpp::hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                                          const IndexArray& indptr, const IndexArray& indices,
                                          const OutputArray& values, std::size_t row_offset,
                                          std::size_t stream) const {
  const std::size_t rows = dim_;
  const SparseHViews v = make_csr_views(s, z, indptr, indices, values, rows);
  if (is_cuda(v.s)) {
    // Tested before the GPU call, which receives the indptr pointer without its length.
    require_csr_indptr_length(v.first.size, row_offset, rows);
    brivo_zero_hmatrix_csr_cuda(v.first.data, v.second.data, v.values.data, v.values.size,
                                dim_, row_offset, v.values.device_id, as_cuda_stream(stream));
    return;
  }
  // The identity does not depend on s and z, so this call is the one use of their contents on the
  // host.
  require_zero_hfill_inputs(v.s.data, v.z.data, rows);
  // The functor has no state, so nothing has to be kept alive for the walk.
  host_csr(v, rows, row_offset, identity_entry);
}

void ZeroConeCpp::hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                                          const IndexArray& row_indices,
                                          const IndexArray& col_indices,
                                          const OutputArray& values, std::size_t row_offset,
                                          std::size_t stream) const {
  const std::size_t rows = dim_;
  const SparseHViews v = make_coo_views(s, z, row_indices, col_indices, values, rows);
  if (is_cuda(v.s)) {
    // No indptr is involved, so the branch goes straight to the GPU call.
    brivo_zero_hmatrix_coo_cuda(v.first.data, v.second.data, v.values.data, v.values.size,
                                dim_, row_offset, v.values.device_id, as_cuda_stream(stream));
    return;
  }
  // Runs before the walk, so rejected vectors leave values untouched.
  require_zero_hfill_inputs(v.s.data, v.z.data, rows);
  host_coo(v, rows, row_offset, identity_entry);
}

// --- nonnegative cone ---------------------------------------------------------

void NonnegativeConeCpp::hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                                                 const IndexArray& indptr,
                                                 const IndexArray& indices,
                                                 const OutputArray& values,
                                                 std::size_t row_offset,
                                                 std::size_t stream) const {
  const std::size_t rows = dim_;
  const SparseHViews v = make_csr_views(s, z, indptr, indices, values, rows);
  if (is_cuda(v.s)) {
    // Unlike the host branch, this one checks indptr before anything looks at the contents of s
    // and z.
    require_csr_indptr_length(v.first.size, row_offset, rows);
    brivo_nonnegative_hmatrix_csr_cuda(v.s.data, v.z.data, v.first.data, v.second.data,
                                       v.values.data, v.values.size, dim_, row_offset,
                                       v.values.device_id, as_cuda_stream(stream));
    return;
  }
  // Must come before the walk: the functor divides by s without a test of its own.
  require_nonnegative_hfill_inputs(v.s.data, v.z.data, rows);
  // The functor takes s first and z second, the order of its fields. Swapping them would yield s /
  // z.
  host_csr(v, rows, row_offset, RatioEntry{v.s.data, v.z.data});
}

void NonnegativeConeCpp::hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                                                 const IndexArray& row_indices,
                                                 const IndexArray& col_indices,
                                                 const OutputArray& values,
                                                 std::size_t row_offset,
                                                 std::size_t stream) const {
  const std::size_t rows = dim_;
  const SparseHViews v = make_coo_views(s, z, row_indices, col_indices, values, rows);
  if (is_cuda(v.s)) {
    brivo_nonnegative_hmatrix_coo_cuda(v.s.data, v.z.data, v.first.data, v.second.data,
                                       v.values.data, v.values.size, dim_, row_offset,
                                       v.values.device_id, as_cuda_stream(stream));
    return;
  }
  require_nonnegative_hfill_inputs(v.s.data, v.z.data, rows);
  // The pointers come from views that outlive this call, so the temporary functor is enough.
  host_coo(v, rows, row_offset, RatioEntry{v.s.data, v.z.data});
}

// --- exponential cone ---------------------------------------------------------

void ExponentialConeCpp::hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                                                 const IndexArray& indptr,
                                                 const IndexArray& indices,
                                                 const OutputArray& values,
                                                 std::size_t row_offset,
                                                 std::size_t stream) const {
  // The qualifier is needed because the local variable named rows already hides the method inside
  // its own initializer.
  const std::size_t rows = this->rows();
  const SparseHViews v = make_csr_views(s, z, indptr, indices, values, rows);
  if (is_cuda(v.s)) {
    require_csr_indptr_length(v.first.size, row_offset, rows);
    // Receives the row count rather than the number of blocks.
    brivo_exp_hmatrix_csr_cuda(v.s.data, v.z.data, v.first.data, v.second.data, v.values.data,
                               v.values.size, rows, row_offset, v.values.device_id,
                               as_cuda_stream(stream));
    return;
  }
  // The table is built once from the whole of s and z, in a local that outlives the walk. If
  // building it throws, values has not been written.
  const std::vector<double> table = exp_hmatrix_blocks(v.s.data, v.z.data, blocks_);
  host_csr(v, rows, row_offset, ExpEntry{table.data()});
}

void ExponentialConeCpp::hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                                                 const IndexArray& row_indices,
                                                 const IndexArray& col_indices,
                                                 const OutputArray& values,
                                                 std::size_t row_offset,
                                                 std::size_t stream) const {
  // Taken from the method, since this cone stores blocks_ and not a dimension.
  const std::size_t rows = this->rows();
  const SparseHViews v = make_coo_views(s, z, row_indices, col_indices, values, rows);
  if (is_cuda(v.s)) {
    brivo_exp_hmatrix_coo_cuda(v.s.data, v.z.data, v.first.data, v.second.data, v.values.data,
                               v.values.size, rows, row_offset, v.values.device_id,
                               as_cuda_stream(stream));
    return;
  }
  const std::vector<double> table = exp_hmatrix_blocks(v.s.data, v.z.data, blocks_);
  // The table must stay a named local: the functor keeps its address, not its contents.
  host_coo(v, rows, row_offset, ExpEntry{table.data()});
}

// --- second-order cone --------------------------------------------------------

void SecondOrderConeCpp::hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                                                 const IndexArray& indptr,
                                                 const IndexArray& indices,
                                                 const OutputArray& values,
                                                 std::size_t row_offset,
                                                 std::size_t stream) const {
  const std::size_t rows = dim_;
  const SparseHViews v = make_csr_views(s, z, indptr, indices, values, rows);
  if (is_cuda(v.s)) {
    require_csr_indptr_length(v.first.size, row_offset, rows);
    brivo_soc_hmatrix_csr_cuda(v.s.data, v.z.data, v.first.data, v.second.data, v.values.data,
                               v.values.size, dim_, row_offset, v.values.device_id,
                               as_cuda_stream(stream));
    return;
  }
  // The whole rows x rows block is formed even if the pattern asks for few entries. For 100 rows
  // that is 10,000 doubles, held until the member returns.
  const std::vector<double> block = soc_hmatrix_dense(v.s.data, v.z.data, rows);
  // The order goes along with the pointer because the functor needs it as row stride.
  host_csr(v, rows, row_offset, DenseEntry{block.data(), rows});
}

void SecondOrderConeCpp::hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                                                 const IndexArray& row_indices,
                                                 const IndexArray& col_indices,
                                                 const OutputArray& values,
                                                 std::size_t row_offset,
                                                 std::size_t stream) const {
  const std::size_t rows = dim_;
  const SparseHViews v = make_coo_views(s, z, row_indices, col_indices, values, rows);
  if (is_cuda(v.s)) {
    brivo_soc_hmatrix_coo_cuda(v.s.data, v.z.data, v.first.data, v.second.data, v.values.data,
                               v.values.size, dim_, row_offset, v.values.device_id,
                               as_cuda_stream(stream));
    return;
  }
  // Formed before any value is written, so a failure here leaves the output as it was.
  const std::vector<double> block = soc_hmatrix_dense(v.s.data, v.z.data, rows);
  host_coo(v, rows, row_offset, DenseEntry{block.data(), rows});
}

// --- PSD cone -----------------------------------------------------------------
// The GPU fills take the matrix order n; the traversal runs over the m svec rows.

void PsdConeCpp::hmatrix_csr_values_into(const InputArray& s, const InputArray& z,
                                         const IndexArray& indptr, const IndexArray& indices,
                                         const OutputArray& values, std::size_t row_offset,
                                         std::size_t stream) const {
  // The packed length, not the matrix order: order 4 means 10 rows in the sparse pattern.
  const std::size_t rows = rows_;
  const SparseHViews v = make_csr_views(s, z, indptr, indices, values, rows);
  if (is_cuda(v.s)) {
    require_csr_indptr_length(v.first.size, row_offset, rows);
    // Gets dim_ where the indptr test above got rows; the two agree only for order 1.
    brivo_psd_hmatrix_csr_cuda(v.s.data, v.z.data, v.first.data, v.second.data, v.values.data,
                               v.values.size, dim_, row_offset, v.values.device_id,
                               as_cuda_stream(stream));
    return;
  }
  // Keeps the point and its shift apart instead of forming H. For order 100, H would have 5050 *
  // 5050 = 25,502,500 entries.
  const PsdScaledPoint point = psd_nt_scaling_point_scaled(v.s.data, v.z.data, dim_);
  // Tested before the walk, so an H that cannot be represented is refused without leaving values
  // half filled.
  psd_require_representable_h(point, dim_);
  // Two sizes are in play: the walk covers the packed rows, while the functor needs the order dim_
  // to find its way in w.
  host_csr(v, rows, row_offset,
           SkronEntry{point.w.data(), dim_, brivo_cuda_formulas::PowerOfTwoScale(point.shift)});
}

void PsdConeCpp::hmatrix_coo_values_into(const InputArray& s, const InputArray& z,
                                         const IndexArray& row_indices,
                                         const IndexArray& col_indices,
                                         const OutputArray& values, std::size_t row_offset,
                                         std::size_t stream) const {
  const std::size_t rows = rows_;
  const SparseHViews v = make_coo_views(s, z, row_indices, col_indices, values, rows);
  if (is_cuda(v.s)) {
    brivo_psd_hmatrix_coo_cuda(v.s.data, v.z.data, v.first.data, v.second.data, v.values.data,
                               v.values.size, dim_, row_offset, v.values.device_id,
                               as_cuda_stream(stream));
    return;
  }
  // The same preparation as in the CSR member, so both layouts give the same value for the same
  // (i, j).
  const PsdScaledPoint point = psd_nt_scaling_point_scaled(v.s.data, v.z.data, dim_);
  psd_require_representable_h(point, dim_);
  // The shift becomes a scale object once, before the walk, and is then reused for the entries it
  // writes.
  host_coo(v, rows, row_offset,
           SkronEntry{point.w.data(), dim_, brivo_cuda_formulas::PowerOfTwoScale(point.shift)});
}

}  // namespace brivo::nolt::cones::cpp
