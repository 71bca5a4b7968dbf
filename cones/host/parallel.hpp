// OpenMP building blocks of the host algorithms. Every region uses the static
// schedule and runs on one thread up to a per-loop size; partial results are
// combined atomically and no exception ever leaves a region.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>

#include "cuda/cone_formulas.cuh"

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

// The largest of magnitude(i) over i in [0, n), each a finite value >= 0; 0
// for n = 0. Threaded as parallel_sum, the partial maxima combined by atomic
// compare-exchange.
template <class Magnitude>
double parallel_largest(std::size_t n, bool multi_threaded, Magnitude magnitude) {
  if (!multi_threaded) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double m = magnitude(i);
      if (m > largest) largest = m;
    }
    return largest;
  }
  std::atomic<double> largest{0.0};
#pragma omp parallel
  {
    double partial = 0.0;
#pragma omp for schedule(static) nowait
    for (std::size_t i = 0; i < n; ++i) {
      const double m = magnitude(i);
      if (m > partial) partial = m;
    }
    double seen = largest.load(std::memory_order_relaxed);
    while (partial > seen &&
           !largest.compare_exchange_weak(seen, partial, std::memory_order_relaxed)) {
    }
  }
  return largest.load(std::memory_order_relaxed);
}

// The norm sqrt(sum of term(i)^2) over i in [0, n) as root * 2^exponent,
// right wherever it is representable: the one pass of parallel_sum, kept when
// its sum lies in the band (then bit for bit the plain norm, exponent 0);
// otherwise scale(i), a finite bound >= 0 on |term(i)| (0 when there is none),
// sets the exponent e and scaled_term(i, e), term(i) times 2^-e formed without
// overflow or lost digits, gives the terms again. Threaded as parallel_sum.
template <class Term, class Scale, class ScaledTerm>
brivo_cuda_formulas::ScaledRoot parallel_norm(std::size_t n, bool multi_threaded, Term term,
                                              Scale scale, ScaledTerm scaled_term) {
  const double sum = parallel_sum(n, multi_threaded, [&term](std::size_t i) {
    const double v = term(i);
    return v * v;
  });
  return brivo_cuda_formulas::root_of_sum_of_squares(
      sum, [&] { return parallel_largest(n, multi_threaded, scale); },
      [&](int e) {
        return parallel_sum(n, multi_threaded, [&scaled_term, e](std::size_t i) {
          const double v = scaled_term(i, e);
          return v * v;
        });
      });
}

// The same for terms that are entries as they are: their own magnitude sets
// the scale, and they scale exactly.
template <class Term>
brivo_cuda_formulas::ScaledRoot parallel_norm(std::size_t n, bool multi_threaded, Term term) {
  return parallel_norm(
      n, multi_threaded, term,
      [&term](std::size_t i) { return brivo_cuda_formulas::finite_magnitude(term(i)); },
      [&term](std::size_t i, int e) { return std::ldexp(term(i), -e); });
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
