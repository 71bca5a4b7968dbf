/*
 * Exposes the zero cone to Python with the core and fill members; the method-choice helper is not
 * called here.
 */
#include "cones/zero_cone.hpp"
#include "module/bindings.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
// Inherited constructors let nb::init build this local type.
struct BoundZeroConeCpp : ZeroConeCpp {
  using ZeroConeCpp::ZeroConeCpp;
};
}  // namespace

void bind_zero_cone_class(nb::module_& m) {
  using namespace nb::literals;
  nb::class_<BoundZeroConeCpp> cls(m, "ZeroConeCpp");
  cls.def(nb::init<std::size_t>(), "dim"_a)
      .def_prop_ro("dim", &ZeroConeCpp::dim)
      .def_prop_ro("rows", &ZeroConeCpp::dim);
  bind_core_members<ZeroConeCpp>(cls);
  bind_fill_members<ZeroConeCpp>(cls);
}

}  // namespace brivo::nolt::cones::cpp
