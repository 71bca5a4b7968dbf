/*
 * Checks the helpers that guard array lengths and size products: the exact message on refusal, and
 * the edge of 64-bit arithmetic, where the largest representable value still passes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "cones/host/checks.hpp"
#include "tests/cpp/failure_message.hpp"

namespace cpp = brivo::nolt::cones::cpp;

namespace {

using brivo::test::failure_message;

}  // namespace

TEST(RequireLength, MessageNamesArrayAndBothCounts) {
  EXPECT_NO_THROW(cpp::require_length(0, 0, "input"));
  EXPECT_EQ(failure_message([] { cpp::require_length(3, 4, "input"); }),
            "input expected 4 entries, got 3");
  EXPECT_EQ(failure_message([] {
              cpp::require_length(0, std::numeric_limits<std::size_t>::max(), "output");
            }),
            "output expected 18446744073709551615 entries, got 0");
}

TEST(CheckedProduct, RefusesOnlyProductsBeyond64Bits) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(cpp::checked_product({3, 4, 5}, "a*b*c"), 60u);
  EXPECT_EQ(cpp::checked_product({kMax, 1}, "a*b"), kMax);
  // The first two factors already give 2^80, so stopping at the first overflow without looking at
  // the later zero would refuse this product.
  EXPECT_EQ(cpp::checked_product({std::size_t{1} << 40, std::size_t{1} << 40, 0}, "a*a*b"), 0u)
      << "a zero factor makes the product fit even when the others overflow";
  EXPECT_EQ(failure_message([] {
              cpp::checked_product({std::size_t{1} << 32, std::size_t{1} << 32}, "dim*dim");
            }),
            "size product dim*dim does not fit in 64 bits");
  // 2^22 * 2^22 = 2^44 still fits and 2^65 arises with the last factor, so testing the first pair
  // alone would miss it.
  EXPECT_THROW(cpp::checked_product({std::size_t{1} << 22, std::size_t{1} << 22,
                                     std::size_t{1} << 21},
                                    "dim*dim*batch"),
               std::runtime_error);
}
