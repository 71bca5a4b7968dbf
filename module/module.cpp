// The extension module _cpp_cuda: multi-phase initialisation (one exec step,
// sub-interpreters unsupported) comes from NB_MODULE; module_body registers
// everything in its fixed order.
#include <nanobind/nanobind.h>

#include "cones/array_views.hpp"
#include "cuda/cone_cuda.h"
#include "module/bindings.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

void module_body(nb::module_& m) {
  m.attr("__doc__") = "nanobind C++/CUDA cone classes for brivo.nolt.cones.cpp";

  m.def("has_cuda", &brivo_cuda_available);
  m.def("cuda_runtime_version", &brivo_cuda_runtime_version);
  m.def("has_host_blas", &has_host_blas);
  m.def("has_cublas", &has_cublas);
  m.def("has_cusolver", &has_cusolver);
  m.def("host_blas_backend", &host_blas_backend);

  bind_zero_cone_class(m);
  bind_nonnegative_cone_class(m);
  bind_second_order_cone_class(m);
  bind_exponential_cone_class(m);
}

}  // namespace

}  // namespace brivo::nolt::cones::cpp

NB_MODULE(_cpp_cuda, m) { brivo::nolt::cones::cpp::module_body(m); }
