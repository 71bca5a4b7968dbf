// The extension module _cpp_cuda: multi-phase initialisation (one exec step,
// sub-interpreters unsupported) comes from NB_MODULE; module_body registers
// everything in its fixed order.
#include <omp.h>
#include <pthread.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

#include "cones/array_views.hpp"
#include "cones/psd_linalg.hpp"
#include "cuda/cone_cuda.h"
#include "module/bindings.hpp"

namespace brivo::nolt::cones::cpp {

namespace {

// libgomp cannot run a parallel region in a child forked from a thread that
// has used its team: the child's pool still names the parent's threads, which
// the child does not have, and the region waits for them for ever. A forked
// child therefore runs its parallel loops on one thread; the parent keeps its
// team.
void serial_in_forked_child() { omp_set_num_threads(1); }

void register_fork_handler() {
  // Once per process, however often the module is imported (the interpreter
  // lock serialises imports).
  static bool registered = false;
  if (registered) return;
  if (const int error = pthread_atfork(nullptr, nullptr, &serial_in_forked_child)) {
    throw std::runtime_error(std::string("pthread_atfork failed: ") + std::strerror(error));
  }
  registered = true;
}

void module_body(nb::module_& m) {
  register_fork_handler();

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
