/*
 * Checks the array arguments of the cone members and builds the arrays they return. Arguments pass
 * through build_view, which tests length, device type and alignment before a pointer is given out;
 * the cpu_ variants then refuse CUDA memory as well. Results take the opposite path:
 * allocate_result hands out a zeroed buffer, the caller fills it, and wrap_owned ties it to a
 * capsule that frees it. Until the wrap call the buffer has no owner, so code that can throw in
 * between must free it, as owned_square_matrix does.
 */
#include "cones/array_views.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "cones/host/parallel.hpp"
#include "cuda/cone_cuda.h"

namespace brivo::nolt::cones::cpp {

namespace {

// Rows of identity_matrix_array and diagonal fills kept on one thread.
constexpr std::size_t kDiagonalSerialRows = 2048;

// Every element access through a view is a typed load or store (on a GPU a
// misaligned one is a kernel fault), so the data pointer plus byte offset must
// be a multiple of the element size. An empty array is never accessed and may
// sit anywhere, null included.
template <class T>
void require_aligned(const T* data, std::size_t size, const char* name) {
  if (size != 0 && reinterpret_cast<std::uintptr_t>(data) % sizeof(T) != 0) {
    throw_runtime_error(std::string(name) + " must be aligned to " + std::to_string(sizeof(T)) +
                        " bytes");
  }
}

// Length, then device type, then alignment; the pointer is not used before.
template <class View, class Array>
View build_view(const Array& array, std::size_t expected, const char* name) {
  const std::size_t size = array.shape(0);
  require_length(size, expected, name);
  const std::int32_t device_type = array.device_type();
  // Other device types stop here, which lets the members treat a view that is not CUDA as plain
  // host memory.
  if (device_type != kDeviceCpu && device_type != kDeviceCuda) {
    throw_runtime_error(std::string(name) + " must be on CPU or CUDA");
  }
  const auto data = array.data();
  require_aligned(data, size, name);
  return View{data, size, device_type, array.device_id()};
}

}  // namespace

void throw_overlap(const char* output_name, const char* input_name) {
  throw_runtime_error(std::string(output_name) + " must not overlap " + input_name);
}

// Members call this only on their CUDA branch, so CPU arrays work without a usable GPU.
void require_cuda_runtime() {
  if (!brivo_cuda_available()) {
    throw_runtime_error("CUDA runtime is required for CUDA cone arrays");
  }
}

InputView input_view(const InputArray& array, std::size_t expected, const char* name) {
  return build_view<InputView>(array, expected, name);
}

OutputView output_view(const OutputArray& array, std::size_t expected, const char* name) {
  return build_view<OutputView>(array, expected, name);
}

// The array's own length serves as the expected one, so the length test cannot fail here; a caller
// that needs a certain length must compare it itself.
IndexView index_view(const IndexArray& array, const char* name) {
  return build_view<IndexView>(array, array.shape(0), name);
}

InputView cpu_input_view(const InputArray& array, std::size_t expected, const char* name) {
  const InputView view = input_view(array, expected, name);
  if (is_cuda(view)) {
    throw_runtime_error(std::string(name) + " must be a CPU vector for dense NT scaling");
  }
  return view;
}

OutputView cpu_output_view(const OutputArray& array, std::size_t expected, const char* name) {
  const OutputView view = output_view(array, expected, name);
  if (is_cuda(view)) {
    throw_runtime_error(std::string(name) + " must be a CPU vector for dense helper output");
  }
  return view;
}

bool has_host_blas() { return true; }
bool has_cublas() { return true; }
bool has_cusolver() { return true; }
const char* host_blas_backend() { return "AUTO"; }

std::vector<double> identity_matrix(std::size_t n) {
  // Dividing avoids the wrap it looks for: n = 2^32 would make n * n wrap to 0, but max / n is
  // 2^32 - 1, which is below n, so it is refused.
  if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n) {
    throw std::length_error("identity matrix size exceeds the vector's maximum size");
  }
  std::vector<double> matrix(n * n, 0.0);
  // A step of n + 1 moves one row down and one column right: n = 3 sets elements 0, 4 and 8 of 9.
  for (std::size_t i = 0; i < n; ++i) matrix[i * (n + 1)] = 1.0;
  return matrix;
}

MatrixArray identity_matrix_array(std::size_t n) {
  return owned_square_matrix(n, "identity matrix", [n](double* buffer) {
    // The buffer arrives zeroed, so only the diagonal is written, and each i has its own element,
    // so threads never share one.
    parallel_for(n, n > kDiagonalSerialRows, [=](std::size_t i) { buffer[i * (n + 1)] = 1.0; });
  });
}

void write_unit_vector(double* out, std::size_t n, std::size_t index) {
  // This also refuses n = 0, since no index is below it.
  if (index >= n) throw_runtime_error("unit vector index out of range");
  std::memset(out, 0, n * sizeof(double));  // n >= 1 here
  out[index] = 1.0;
}

std::vector<double> make_unit_vector(std::size_t n, std::size_t index) {
  if (index >= n) throw_runtime_error("unit vector index out of range");
  std::vector<double> vector(n, 0.0);
  vector[index] = 1.0;
  return vector;
}

VectorArray make_unit_vector_array(std::size_t n, std::size_t index) {
  // Tested before allocating, so a bad index leaves no buffer behind.
  if (index >= n) throw_runtime_error("unit vector index out of range");
  double* buffer = allocate_result(n, "unit vector");
  buffer[index] = 1.0;
  return wrap_owned_vector(buffer, n);
}

MatrixArray dense_matrix_array(const std::vector<double>& matrix, std::size_t n,
                               const char* name) {
  // Compares size with n * n without forming the product, and tests n = 0 first to avoid dividing
  // by it. For n = 3, size 9 passes (remainder 0, quotient 3) and size 10 fails on remainder 1.
  const bool square = n == 0 ? matrix.empty()
                            : matrix.size() % n == 0 && matrix.size() / n == n;
  if (!square) {
    throw_runtime_error(std::string(name) + " internal dense matrix size mismatch");
  }
  double* buffer = allocate_result(matrix.size(), name);
  if (!matrix.empty()) std::memcpy(buffer, matrix.data(), matrix.size() * sizeof(double));
  return wrap_owned_matrix(buffer, n, n);
}

// The null name must match the one given to PyCapsule_New, or the pointer lookup fails; free pairs
// with the calloc in allocate_result.
void capsule_free(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, nullptr)); }

std::size_t square_count(std::size_t n, const char* name) {
  if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n) {
    throw_runtime_error(std::string(name) + " allocation failed");
  }
  return n * n;
}

// calloc checks the byte count itself. With n = 2^31, square_count accepts 2^62 elements, but
// their 2^65 bytes cannot exist, so calloc returns null and the allocation message is raised.
double* allocate_result(std::size_t count, const char* name) {
  // calloc(0) may legitimately return null; an empty result still gets a
  // buffer so that the capsule always owns something.
  void* buffer = std::calloc(count == 0 ? 1 : count, sizeof(double));
  if (buffer == nullptr) throw_runtime_error(std::string(name) + " allocation failed");
  return static_cast<double*>(buffer);
}

namespace {

template <class Array>
Array wrap_owned(double* buffer, std::size_t ndim, const std::size_t* shape) {
  PyObject* capsule = PyCapsule_New(buffer, nullptr, capsule_free);
  // No capsule owns the buffer yet, so it is freed directly; python_error then carries on the
  // Python exception already set.
  if (capsule == nullptr) {
    std::free(buffer);
    throw nb::python_error();
  }
  try {
    Array array(buffer, ndim, shape, nb::handle(capsule));
    Py_DECREF(capsule);  // the array's handle holds its own reference
    return array;
  } catch (...) {
    Py_DECREF(capsule);  // frees the buffer through capsule_free
    throw;
  }
}

}  // namespace

VectorArray wrap_owned_vector(double* buffer, std::size_t n) {
  const std::size_t shape[1] = {n};
  return wrap_owned<VectorArray>(buffer, 1, shape);
}

MatrixArray wrap_owned_matrix(double* buffer, std::size_t rows, std::size_t cols) {
  const std::size_t shape[2] = {rows, cols};
  return wrap_owned<MatrixArray>(buffer, 2, shape);
}

}  // namespace brivo::nolt::cones::cpp
