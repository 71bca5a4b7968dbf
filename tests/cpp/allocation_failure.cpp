/*
 * Replaces the global operator new and delete and fails chosen allocations on request.
 * InjectedAllocationFailure arms process-wide atomics that operator new consults through
 * should_fail, so a second live instance would overwrite the first one's state.
 */
#include "allocation_failure.hpp"

#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> fail_bytes{0};
std::atomic<int> failures_left{0};
std::atomic<int> failures_injected{0};

bool should_fail(std::size_t size) {
  if (failures_left.load(std::memory_order_relaxed) <= 0) return false;
  if (size != fail_bytes.load(std::memory_order_relaxed) || omp_get_level() == 0) return false;
  // Several threads can pass the test above with one failure left; fetch_sub then returns 1 to one
  // of them and 0 or less to the others, so no extra allocation fails.
  if (failures_left.fetch_sub(1) <= 0) return false;
  failures_injected.fetch_add(1);
  return true;
}

}  // namespace

void* operator new(std::size_t size) {
  if (should_fail(size)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brivo::test {

InjectedAllocationFailure::InjectedAllocationFailure(std::size_t bytes, int count) {
  failures_injected.store(0);
  fail_bytes.store(bytes);
  failures_left.store(count);
}

InjectedAllocationFailure::~InjectedAllocationFailure() {
  failures_left.store(0);
  fail_bytes.store(0);
}

int InjectedAllocationFailure::injected() const { return failures_injected.load(); }

}  // namespace brivo::test
