// Error helpers shared by every cone: the one throw point of the host cone code,
// the length check and the size products of batched calls.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace brivo::nolt::cones::cpp {

// Throws std::runtime_error with `message`; every message of the cone code goes
// through here.
[[noreturn]] void throw_runtime_error(const std::string& message);

// "<name> expected <expected> entries, got <actual>" unless the counts agree.
void require_length(std::size_t actual, std::size_t expected, const char* name);

// The product of `factors`, refused when it does not fit in 64 bits (a zero
// factor makes it fit). `what` names the product in the message, for example
// "dim*dim*batch".
std::size_t checked_product(std::initializer_list<std::size_t> factors, const char* what);

}  // namespace brivo::nolt::cones::cpp
