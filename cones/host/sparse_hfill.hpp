// Host side of the sparse H fill: a cone's scaling block H is written into the
// stored values of a caller-owned CSR or COO matrix, at the cone's row offset
// on the diagonal. The pattern arrays are only read. The traversals take the
// cone's entry rule H(i, j) (local indices) as a callable, so no cone ever forms
// a matrix just for the fill unless its rule needs one (the second-order cone).
//
// Everything runs serially on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cones/host/checks.hpp"

namespace brivo::nolt::cones::cpp {

inline constexpr const char* kCsrIndptrTooShort =
    "CSR indptr is too short for the requested cone row range";
inline constexpr const char* kCsrIndptrNegative = "CSR indptr must be nonnegative";
inline constexpr const char* kCsrIndptrSpan =
    "CSR indptr entries must be monotone and within values length";
inline constexpr const char* kCsrIndicesNegative = "CSR indices must be nonnegative";
inline constexpr const char* kCooRowsNegative = "COO row_indices must be nonnegative";
inline constexpr const char* kCooColsNegative = "COO col_indices must be nonnegative";
inline constexpr const char* kSocHfillInteriorMessage =
    "SOC sparse H fill requires strictly interior cone vectors";

// indptr must reach entry row_offset + rows, the sum taken exactly: a sum past
// 64 bits fails too. The GPU fills get no indptr length, so CUDA arrays are
// checked here as well.
void require_csr_indptr_length(std::size_t indptr_length, std::size_t row_offset,
                               std::size_t rows);

// Every entry of s and z must compare equal to 0.0 (-0.0 passes, NaN fails).
void require_zero_hfill_inputs(const double* s, const double* z, std::size_t n);

// An entry of s or z that is <= 0.0 fails; NaN passes.
void require_nonnegative_hfill_inputs(const double* s, const double* z, std::size_t n);

// Row-major 3x3 secant block per exponential triple (9*blocks doubles), after
// each triple of s, then of z, passed the fill's own interior test (b > 0 with
// c > exp(a/b) b, the exponent unclamped, or b = 0, a < 0, c >= 0).
std::vector<double> exp_hmatrix_blocks(const double* s, const double* z, std::size_t blocks);

// Entry (i, j) of the block-diagonal exponential H from the table above.
inline double exp_hmatrix_entry(const double* table, std::size_t i, std::size_t j) {
  const std::size_t k = i / 3;
  if (j / 3 != k) return 0.0;
  return table[9 * k + 3 * (i % 3) + (j % 3)];
}

// The dense second-order H, n x n row-major, by the very operations of the
// cone's dense scaling matrix (bit-identical values), rows in order on this
// thread, failing with the fill's own message.
std::vector<double> soc_hmatrix_dense(const double* s, const double* z, std::size_t n);

// CSR traversal of the cone's local rows 0..rows-1 (global row_offset + i).
// nnz is the length of indices and values. Each row's span is checked before
// any of its positions is written; a negative column fails after the earlier
// positions of its row were written. The caller has made the indptr length
// check.
template <class Entry>
void csr_hfill(const std::int64_t* indptr, const std::int64_t* indices, double* values,
               std::size_t nnz, std::size_t rows, std::size_t row_offset, Entry&& entry) {
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t start = indptr[row_offset + i];
    if (start < 0) throw_runtime_error(kCsrIndptrNegative);
    const std::int64_t end = indptr[row_offset + i + 1];
    if (end < 0) throw_runtime_error(kCsrIndptrNegative);
    const auto first = static_cast<std::size_t>(start);
    const auto last = static_cast<std::size_t>(end);
    if (last < first || last > nnz) throw_runtime_error(kCsrIndptrSpan);
    for (std::size_t k = first; k < last; ++k) {
      const std::int64_t c = indices[k];
      if (c < 0) throw_runtime_error(kCsrIndicesNegative);
      const auto column = static_cast<std::size_t>(c);
      // column - row_offset is exact once column >= row_offset, so a huge
      // row_offset cannot wrap the block's end.
      values[k] = column >= row_offset && column - row_offset < rows
                      ? entry(i, column - row_offset)
                      : 0.0;
    }
  }
}

// The COO traversal proper over positions [begin, end).
template <class Entry>
void coo_hfill_exact(const std::int64_t* row_indices, const std::int64_t* col_indices,
                     double* values, std::size_t begin, std::size_t end, std::size_t rows,
                     std::size_t row_offset, Entry& entry) {
  for (std::size_t k = begin; k < end; ++k) {
    const std::int64_t r = row_indices[k];
    if (r < 0) throw_runtime_error(kCooRowsNegative);
    const auto row = static_cast<std::size_t>(r);
    if (row < row_offset || row - row_offset >= rows) continue;
    const std::int64_t c = col_indices[k];
    if (c < 0) throw_runtime_error(kCooColsNegative);
    const auto column = static_cast<std::size_t>(c);
    values[k] = column >= row_offset && column - row_offset < rows
                    ? entry(row - row_offset, column - row_offset)
                    : 0.0;
  }
}

// COO traversal of every stored entry once, in position order. A negative row
// index fails at any position; a negative column only in the cone's rows.
// Positions of other rows are left as they are.
template <class Entry>
void coo_hfill(const std::int64_t* row_indices, const std::int64_t* col_indices,
               double* values, std::size_t nnz, std::size_t rows, std::size_t row_offset,
               Entry&& entry) {
  // Every cone of a matrix scans the whole pattern, so most chunks hold no
  // entry of this cone's rows: a branch-free pass over a chunk finds those and
  // skips them. A chunk with a negative row or a row of the cone (or a false
  // alarm from the wrapped subtraction) goes through the exact loop above, so
  // writes and failures happen at the same positions in the same order.
  constexpr std::size_t kChunk = 256;
  std::size_t chunk_start = 0;
  while (chunk_start < nnz) {
    const std::size_t chunk_end = nnz - chunk_start > kChunk ? chunk_start + kChunk : nnz;
    bool busy = false;
    for (std::size_t k = chunk_start; k < chunk_end; ++k) {
      const std::int64_t r = row_indices[k];
      busy |= (r < 0) | (static_cast<std::size_t>(r) - row_offset < rows);
    }
    if (busy) {
      coo_hfill_exact(row_indices, col_indices, values, chunk_start, chunk_end, rows,
                      row_offset, entry);
    }
    chunk_start = chunk_end;
  }
}

}  // namespace brivo::nolt::cones::cpp
