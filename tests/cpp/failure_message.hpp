// The message of the std::runtime_error a call throws, or "<no exception>",
// so tests compare messages with EXPECT_EQ and see both sides on a mismatch.
#pragma once

#include <stdexcept>
#include <string>

namespace brivo::test {

template <class Call>
std::string failure_message(Call&& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "<no exception>";
}

}  // namespace brivo::test
