// Registration helpers shared by the five cone classes. Every class registers
// __init__, the properties dim and rows, then its methods in one fixed order;
// the rows that all classes share are bound here once.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

namespace brivo::nolt::cones::cpp {

namespace nb = nanobind;

// Arrays are never converted: a float32 array must be refused, not copied.
// Integers and atol keep nanobind's implicit conversion.

// project_into .. nt_scaling_matrix_batch_into, the first methods of every class.
template <class Cone, class Bound>
void bind_core_members(nb::class_<Bound>& cls) {
  using namespace nb::literals;
  cls.def("project_into", &Cone::project_into, "input"_a.noconvert(), "output"_a.noconvert(),
          "stream"_a = 0)
      .def("violation", &Cone::violation, "input"_a.noconvert())
      .def("contains", &Cone::contains, "input"_a.noconvert(), "atol"_a = 1e-8)
      .def("unit_vector", &Cone::unit_vector, "index"_a)
      .def("unit_vector_array", &Cone::unit_vector_array, "index"_a)
      .def("unit_vector_into", &Cone::unit_vector_into, "index"_a, "output"_a.noconvert())
      .def("nt_scaling_matrix", &Cone::nt_scaling_matrix, "s"_a.noconvert(), "z"_a.noconvert())
      .def("nt_scaling_matrix_array", &Cone::nt_scaling_matrix_array, "s"_a.noconvert(),
           "z"_a.noconvert())
      .def("nt_scaling_matrix_into", &Cone::nt_scaling_matrix_into, "s"_a.noconvert(),
           "z"_a.noconvert(), "output"_a.noconvert(), "stream"_a = 0)
      .def("nt_scaling_matrix_batch_into", &Cone::nt_scaling_matrix_batch_into,
           "s"_a.noconvert(), "z"_a.noconvert(), "output"_a.noconvert(), "batch"_a,
           "stream"_a = 0);
}

// The method-choice rows, on the second-order and PSD cones only.
template <class Cone, class Bound>
void bind_method_choice_members(nb::class_<Bound>& cls) {
  using namespace nb::literals;
  cls.def("nt_scaling_matrix_default_method", &Cone::nt_scaling_matrix_default_method,
          "batch"_a = 1)
      .def("nt_scaling_matrix_batch_custom_into", &Cone::nt_scaling_matrix_batch_custom_into,
           "s"_a.noconvert(), "z"_a.noconvert(), "output"_a.noconvert(), "batch"_a,
           "stream"_a = 0)
      .def("nt_scaling_matrix_batch_cublas_into", &Cone::nt_scaling_matrix_batch_cublas_into,
           "s"_a.noconvert(), "z"_a.noconvert(), "output"_a.noconvert(), "batch"_a,
           "stream"_a = 0);
}

// The two sparse H fill rows, last on every class.
template <class Cone, class Bound>
void bind_fill_members(nb::class_<Bound>& cls) {
  using namespace nb::literals;
  cls.def("hmatrix_csr_values_into", &Cone::hmatrix_csr_values_into, "s"_a.noconvert(),
          "z"_a.noconvert(), "indptr"_a.noconvert(), "indices"_a.noconvert(),
          "values"_a.noconvert(), "row_offset"_a = 0, "stream"_a = 0)
      .def("hmatrix_coo_values_into", &Cone::hmatrix_coo_values_into, "s"_a.noconvert(),
           "z"_a.noconvert(), "row_indices"_a.noconvert(), "col_indices"_a.noconvert(),
           "values"_a.noconvert(), "row_offset"_a = 0, "stream"_a = 0);
}

void bind_zero_cone_class(nb::module_& m);
void bind_nonnegative_cone_class(nb::module_& m);
void bind_second_order_cone_class(nb::module_& m);
void bind_psd_cone_class(nb::module_& m);
void bind_exponential_cone_class(nb::module_& m);

}  // namespace brivo::nolt::cones::cpp
