/*
 * Provides the length test and the overflow-checked size product, both reporting through one
 * throwing function.
 */
#include "cones/host/checks.hpp"

#include <stdexcept>

namespace brivo::nolt::cones::cpp {

void throw_runtime_error(const std::string& message) {
  throw std::runtime_error(message);
}

void require_length(std::size_t actual, std::size_t expected, const char* name) {
  if (actual != expected) {
    throw_runtime_error(std::string(name) + " expected " + std::to_string(expected) +
                        " entries, got " + std::to_string(actual));
  }
}

std::size_t checked_product(std::initializer_list<std::size_t> factors, const char* what) {
  // Zeros are looked for first: {2^63, 4, 0} has product 0, yet multiplying from the left would
  // overflow at 4 and refuse it.
  for (std::size_t factor : factors) {
    if (factor == 0) return 0;
  }
  std::size_t product = 1;
  for (std::size_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) {
      throw_runtime_error(std::string("size product ") + what + " does not fit in 64 bits");
    }
  }
  return product;
}

}  // namespace brivo::nolt::cones::cpp
