// Host algorithms of the cone of positive-semidefinite n x n matrices, each
// held as an svec of m = n(n+1)/2 entries: projection by eigenvalue clipping,
// the distance to the cone and the batched scaling matrices. Serial; n >= 1
// (the cone refuses 0).
#pragma once

#include <cstddef>

namespace brivo::nolt::cones::cpp {

// Projection onto the cone. x is read whole before out is written, so out may
// be x. A NaN eigenvalue (or, at order 1, a NaN entry) is kept.
void psd_project(const double* x, double* out, std::size_t n);

// The Frobenius distance to the projection: sqrt of the sum of squared
// negative eigenvalues (NaN eigenvalues skipped). At order 1: -x[0] unless
// x[0] > 0.
double psd_violation_core(const double* x, std::size_t n);

// batch consecutive m x m scaling matrices into out (m*m*batch entries), items
// in order. Orders 1 and 2 use closed forms and fail with "PSD NT scaling
// requires strictly positive definite inputs"; higher orders go through
// psd_hmatrix_dense ("... definite matrices"). After a failing item: at order 1
// the earlier quotients are written and everything else is 0.0; at higher
// orders the earlier blocks are written and the rest keep their contents.
void psd_nt_scaling_batch_cpu(const double* s, const double* z, double* out, std::size_t n,
                              std::size_t batch);

}  // namespace brivo::nolt::cones::cpp
