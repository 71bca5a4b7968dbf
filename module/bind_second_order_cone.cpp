/*
 * Exposes the second-order cone to Python: constructor and size properties first, then the core,
 * method-choice and fill members through the shared helpers.
 */
#include "cones/second_order_cone.hpp"
#include "module/bindings.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
struct BoundSecondOrderConeCpp : SecondOrderConeCpp {
  using SecondOrderConeCpp::SecondOrderConeCpp;
};
}  // namespace

void bind_second_order_cone_class(nb::module_& m) {
  using namespace nb::literals;
  nb::class_<BoundSecondOrderConeCpp> cls(m, "SecondOrderConeCpp");
  cls.def(nb::init<std::size_t>(), "dim"_a)
      .def_prop_ro("dim", &SecondOrderConeCpp::dim)
      .def_prop_ro("rows", &SecondOrderConeCpp::dim);
  // The cone type is spelled out because only the bound type can be deduced from cls.
  bind_core_members<SecondOrderConeCpp>(cls);
  bind_method_choice_members<SecondOrderConeCpp>(cls);
  bind_fill_members<SecondOrderConeCpp>(cls);
}

}  // namespace brivo::nolt::cones::cpp
