// OpenMP building blocks of the host algorithms. Every region uses the static
// schedule and runs on one thread up to a per-loop size; partial results are
// combined atomically and no exception ever leaves a region.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

namespace brivo::nolt::cones::cpp {

// Sum of term(i) over i in [0, n): each thread adds its contiguous share in
// increasing i into a private partial, then adds the partial to the total
// atomically. Runs on the default team only when `multi_threaded`; `term` must
// not throw.
template <class Term>
double parallel_sum(std::size_t n, bool multi_threaded, Term term) {
  double total = 0.0;
  if (!multi_threaded) {
    // The one-thread region without entering libgomp: a team of one still
    // costs a futex wake per region, which dominates small calls. Same
    // additions in the same order, so the same bits.
    double partial = 0.0;
    for (std::size_t i = 0; i < n; ++i) partial += term(i);
    total += partial;
    return total;
  }
#pragma omp parallel
  {
    double partial = 0.0;
#pragma omp for schedule(static) nowait
    for (std::size_t i = 0; i < n; ++i) partial += term(i);
#pragma omp atomic
    total += partial;
  }
  return total;
}

// body(i) for i in [0, n), on the default team only when `multi_threaded`.
// `body` must not throw; wrap throwing work in a ParallelFailure.
template <class Body>
void parallel_for(std::size_t n, bool multi_threaded, Body body) {
  if (!multi_threaded) {
    // Serial without a team of one (see parallel_sum).
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < n; ++i) body(i);
}

// Records the first exception raised inside a parallel region so that the
// calling thread can rethrow it once the region has ended.
class ParallelFailure {
 public:
  // Runs `work`, capturing any exception it throws.
  template <class Work>
  void run(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      record(std::current_exception());
    }
  }

  bool failed() const noexcept { return claimed_.load(std::memory_order_relaxed); }

  // Call after the region: the region's closing barrier publishes `first_`.
  void rethrow_if_failed() const {
    if (failed()) std::rethrow_exception(first_);
  }

 private:
  void record(std::exception_ptr error) noexcept {
    if (!claimed_.exchange(true, std::memory_order_relaxed)) first_ = error;
  }

  std::atomic<bool> claimed_{false};
  std::exception_ptr first_;
};

}  // namespace brivo::nolt::cones::cpp
