// Allocation failures on demand for tests of OpenMP regions: the test binary
// replaces the global operator new with one that can be told to fail.
#pragma once

#include <cstddef>

namespace brivo::test {

// While alive, the next `count` allocations through operator new of exactly
// `bytes` bytes made inside an OpenMP parallel region (of any team size) throw
// std::bad_alloc. Allocations of other sizes, or outside regions, are untouched.
class InjectedAllocationFailure {
 public:
  InjectedAllocationFailure(std::size_t bytes, int count);
  ~InjectedAllocationFailure();
  InjectedAllocationFailure(const InjectedAllocationFailure&) = delete;
  InjectedAllocationFailure& operator=(const InjectedAllocationFailure&) = delete;

  // How many allocations have been failed so far.
  int injected() const;
};

}  // namespace brivo::test
