/*
 * Exposes the exponential cone to Python under its base class name, adding the size properties
 * first and then the member sets shared by the cone bindings.
 */
#include "cones/exponential_cone.hpp"
#include "module/bindings.hpp"

namespace brivo::nolt::cones::cpp {

namespace {
struct BoundExponentialConeCpp : ExponentialConeCpp {
  using ExponentialConeCpp::ExponentialConeCpp;
};

// dim is the order of one block, whatever the block count.
std::size_t exponential_block_dim(const BoundExponentialConeCpp&) { return 3; }
}  // namespace

void bind_exponential_cone_class(nb::module_& m) {
  using namespace nb::literals;
  nb::class_<BoundExponentialConeCpp> cls(m, "ExponentialConeCpp");
  // The block count defaults to one; with 4 blocks dim still reads 3.
  cls.def(nb::init<std::size_t>(), "blocks"_a = 1)
      .def_prop_ro("dim", &exponential_block_dim)
      .def_prop_ro("rows", &ExponentialConeCpp::rows);
  bind_core_members<ExponentialConeCpp>(cls);
  bind_fill_members<ExponentialConeCpp>(cls);
}

}  // namespace brivo::nolt::cones::cpp
