// Array arguments of the cone members: the views built from them (length,
// device and alignment checked), the device and overlap checks, and the arrays
// the module hands back to Python, which own their buffer through a capsule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "cones/host/checks.hpp"

namespace brivo::nolt::cones::cpp {

namespace nb = nanobind;

// Array parameters as the bindings import them: one dimension, row-major, any
// device, never converted or copied.
using InputArray = nb::ndarray<const double, nb::shape<-1>, nb::c_contig>;
using OutputArray = nb::ndarray<double, nb::shape<-1>, nb::c_contig>;
using IndexArray = nb::ndarray<const std::int64_t, nb::shape<-1>, nb::c_contig>;

// New NumPy arrays returned to Python.
using VectorArray = nb::ndarray<nb::numpy, double, nb::shape<-1>, nb::c_contig>;
using MatrixArray = nb::ndarray<nb::numpy, double, nb::shape<-1, -1>, nb::c_contig>;

inline constexpr std::int32_t kDeviceCpu = 1;   // DLPack kCPU
inline constexpr std::int32_t kDeviceCuda = 2;  // DLPack kCUDA

// Non-owning view of one 1-D array argument, valid for the call that built it.
template <class T>
struct VectorView {
  T* data;                    // array data plus its byte offset
  std::size_t size;           // the only extent
  std::int32_t device_type;   // 1 (CPU) or 2 (CUDA) once built
  std::int32_t device_id;     // CUDA device ordinal for CUDA arrays
};

using InputView = VectorView<const double>;
using OutputView = VectorView<double>;
using IndexView = VectorView<const std::int64_t>;

template <class A, class B>
bool same_device(const VectorView<A>& a, const VectorView<B>& b) {
  return a.device_type == b.device_type && a.device_id == b.device_id;
}

template <class T>
bool is_cuda(const VectorView<T>& view) {
  return view.device_type == kDeviceCuda;
}

// For an input paired with an output (or the primal vector with the values).
template <class A, class B>
void require_same_device(const VectorView<A>& input, const VectorView<B>& output) {
  if (!same_device(input, output)) {
    throw_runtime_error("input and output must live on the same device");
  }
}

// For the two cone vectors s and z.
template <class A, class B>
void require_same_device_inputs(const VectorView<A>& s, const VectorView<B>& z) {
  if (!same_device(s, z)) throw_runtime_error("input vectors must live on the same device");
}

// Asks the GPU back end on every call whether a CUDA device is usable.
void require_cuda_runtime();

// Byte range [data, data + size * element size) of a view; the end saturates at
// the top of the address space, so a length no real array has cannot wrap.
struct ByteRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};

template <class T>
ByteRange byte_range(const VectorView<T>& view) {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(view.data);
  const std::uintptr_t room = (std::numeric_limits<std::uintptr_t>::max() - begin) / sizeof(T);
  const std::uintptr_t end = view.size > room ? std::numeric_limits<std::uintptr_t>::max()
                                              : begin + view.size * sizeof(T);
  return {begin, end};
}

// Whether two views share a byte. Only addresses are compared (no device
// access); an empty view shares nothing, and views on different devices never
// overlap.
template <class A, class B>
bool overlaps(const VectorView<A>& a, const VectorView<B>& b) {
  if (a.size == 0 || b.size == 0 || !same_device(a, b)) return false;
  const ByteRange ra = byte_range(a);
  const ByteRange rb = byte_range(b);
  return ra.begin < rb.end && rb.begin < ra.end;
}

// "<output> must not overlap <input>": an output that shares memory with an
// array the member reads would be read after it was (partly) written.
[[noreturn]] void throw_overlap(const char* output_name, const char* input_name);

template <class B>
void require_no_overlap(const OutputView& output, const char* output_name,
                        const VectorView<B>& input, const char* input_name) {
  if (overlaps(output, input)) throw_overlap(output_name, input_name);
}

// Projections compute each output element from the input element of the same
// index only, so the very same array (same start, same length) may be both;
// any other overlap is refused.
inline void require_same_or_no_overlap(const OutputView& output, const char* output_name,
                                       const InputView& input, const char* input_name) {
  if (output.data == input.data && output.size == input.size && same_device(output, input)) {
    return;
  }
  require_no_overlap(output, output_name, input, input_name);
}

InputView input_view(const InputArray& array, std::size_t expected, const char* name);
OutputView output_view(const OutputArray& array, std::size_t expected, const char* name);
IndexView index_view(const IndexArray& array, const char* name);
// Host-only members: the dense NT scaling results and the PSD conversions.
InputView cpu_input_view(const InputArray& array, std::size_t expected, const char* name);
// unit_vector_into.
OutputView cpu_output_view(const OutputArray& array, std::size_t expected, const char* name);

// Capability answers: constants, nothing is probed.
bool has_host_blas();
bool has_cublas();
bool has_cusolver();
const char* host_blas_backend();

// Dense builders.
std::vector<double> identity_matrix(std::size_t n);
MatrixArray identity_matrix_array(std::size_t n);
void write_unit_vector(double* out, std::size_t n, std::size_t index);
std::vector<double> make_unit_vector(std::size_t n, std::size_t index);
VectorArray make_unit_vector_array(std::size_t n, std::size_t index);
MatrixArray dense_matrix_array(const std::vector<double>& matrix, std::size_t n,
                               const char* name);

// Destructor of the capsules that own returned buffers.
void capsule_free(PyObject* capsule);

// Owned result arrays: `count` zeroed doubles from calloc, or "<name> allocation
// failed". A buffer handed to wrap_owned_* belongs to the returned array from
// then on (and is freed if wrapping fails).
double* allocate_result(std::size_t count, const char* name);
VectorArray wrap_owned_vector(double* buffer, std::size_t n);
MatrixArray wrap_owned_matrix(double* buffer, std::size_t rows, std::size_t cols);

// n*n elements, or the allocation message when the count cannot exist.
std::size_t square_count(std::size_t n, const char* name);

// Runs `fill` on a fresh zeroed buffer of n*n doubles and returns it as an
// (n, n) array; the buffer is released if `fill` throws.
template <class Fill>
MatrixArray owned_square_matrix(std::size_t n, const char* name, Fill fill) {
  double* buffer = allocate_result(square_count(n, name), name);
  try {
    fill(buffer);
  } catch (...) {
    std::free(buffer);
    throw;
  }
  return wrap_owned_matrix(buffer, n, n);
}

}  // namespace brivo::nolt::cones::cpp
