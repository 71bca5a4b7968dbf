// The extension module _cpp_cuda: multi-phase initialisation (one exec step,
// sub-interpreters unsupported) comes from NB_MODULE; module_body registers
// everything in its fixed order.
#include <nanobind/nanobind.h>

#include "cones/array_views.hpp"
#include "cones/psd_linalg.hpp"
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
  bind_psd_cone_class(m);
  bind_exponential_cone_class(m);

  using namespace nb::literals;
  m.def("psd_smat", &psd_smat, "svec"_a.noconvert(), "dim"_a);
  m.def("psd_svec", &psd_svec, "matrix"_a.noconvert(), "dim"_a);
  m.def("psd_smat_into", &psd_smat_into, "svec"_a.noconvert(), "output"_a.noconvert(), "dim"_a,
        "stream"_a = 0);
  m.def("psd_svec_into", &psd_svec_into, "matrix"_a.noconvert(), "output"_a.noconvert(),
        "dim"_a, "stream"_a = 0);
}

}  // namespace

}  // namespace brivo::nolt::cones::cpp

NB_MODULE(_cpp_cuda, m) { brivo::nolt::cones::cpp::module_body(m); }
