/*
 * Registers the positive semidefinite cone with Python, adding method-choice members to the core
 * and fill sets.
 */
#include "cones/psd_cone.hpp"
#include "module/bindings.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
struct BoundPsdConeCpp : PsdConeCpp {
  using PsdConeCpp::PsdConeCpp;
};
}  // namespace

void bind_psd_cone_class(nb::module_& m) {
  using namespace nb::literals;
  nb::class_<BoundPsdConeCpp> cls(m, "PsdConeCpp");
  // dim is the matrix order, so rows needs a getter of its own.
  cls.def(nb::init<std::size_t>(), "dim"_a)
      .def_prop_ro("dim", &PsdConeCpp::dim)
      .def_prop_ro("rows", &PsdConeCpp::rows);
  bind_core_members<PsdConeCpp>(cls);
  bind_method_choice_members<PsdConeCpp>(cls);
  bind_fill_members<PsdConeCpp>(cls);
}

}  // namespace brivo::nolt::cones::cpp
