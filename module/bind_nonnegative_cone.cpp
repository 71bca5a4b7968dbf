/*
 * Registers the nonnegative cone with Python through a derived type that inherits its
 * constructors, then adds the shared member sets.
 */
#include "cones/nonnegative_cone.hpp"
#include "module/bindings.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
struct BoundNonnegativeConeCpp : NonnegativeConeCpp {
  using NonnegativeConeCpp::NonnegativeConeCpp;
};
}  // namespace

void bind_nonnegative_cone_class(nb::module_& m) {
  using namespace nb::literals;
  nb::class_<BoundNonnegativeConeCpp> cls(m, "NonnegativeConeCpp");
  // dim has no default; rows reuses its getter because each entry is one row.
  cls.def(nb::init<std::size_t>(), "dim"_a)
      .def_prop_ro("dim", &NonnegativeConeCpp::dim)
      .def_prop_ro("rows", &NonnegativeConeCpp::dim);
  bind_core_members<NonnegativeConeCpp>(cls);
  bind_fill_members<NonnegativeConeCpp>(cls);
}

}  // namespace brivo::nolt::cones::cpp
