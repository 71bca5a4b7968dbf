"""The typical calls of every member family of every cone, failing calls and
dropped results included, for the leak and memory tests (also run on its own
in a subprocess: `python workload.py ROUNDS`)."""

import sys

import numpy as np

from families import FAMILIES

from dlpack import cuda_array, poisoned_cuda_array


def typical_size(family):
    return 6 if 6 in family.sizes else family.sizes[-1]


def expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError(f"{call.__name__} did not raise {error.__name__}")


def run_family(mod, family, rng, keep=None, gpu=True):
    cls = getattr(mod, family.class_name, None)
    if cls is None:
        return
    size = typical_size(family)
    rows = family.rows(size)
    cone = cls(size)
    if family.sizes.start > 0:
        expect(RuntimeError, cls, 0)

    x = rng.standard_normal(rows)
    out = np.empty(rows)
    cone.project_into(x, out)
    cone.project_into(out, out)
    cone.violation(x)
    cone.contains(x)
    cone.contains(x, 0.5)
    expect(RuntimeError, cone.project_into, x[:-1], out)
    expect(TypeError, cone.project_into, x.astype(np.float32), out)
    expect(TypeError, cone.violation, [0.0] * rows)

    cone.unit_vector(1)
    unit = cone.unit_vector_array(1)
    cone.unit_vector_into(1, out)
    expect(RuntimeError, cone.unit_vector_array, rows)
    expect(RuntimeError, cone.unit_vector, rows)
    expect(TypeError, cone.unit_vector_into, -1, out)

    batch = 2
    s = np.concatenate([family.vector(rng, rows, 1.0) for _ in range(batch)])
    z = np.concatenate([family.vector(rng, rows, 1.0) for _ in range(batch)])
    s1, z1 = s[:rows], z[:rows]
    matrix = np.empty(rows * rows)
    cone.nt_scaling_matrix(s1, z1)
    h = cone.nt_scaling_matrix_array(s1, z1)
    cone.nt_scaling_matrix_into(s1, z1, matrix)
    matrices = np.empty(rows * rows * batch)
    for member in family.host_batch_members:
        getattr(cone, member)(s, z, matrices, batch)
    bad = s.copy()
    family.spoil(rng, bad[rows:])
    for member in family.host_batch_members:
        expect(RuntimeError, getattr(cone, member), bad, z, matrices, batch)
    expect(RuntimeError, cone.nt_scaling_matrix, bad[rows:], z1)
    expect(RuntimeError, cone.nt_scaling_matrix_array, bad[rows:], z1)
    expect(RuntimeError, cone.nt_scaling_matrix_batch_into, s, z, matrices, batch + 1)
    if gpu and mod.has_cuda():  # the stand-in build: the GPU paths too
        gx, gout, gmatrices = cuda_array(x), cuda_array(out), cuda_array(matrices)
        for call, args in ((cone.project_into, (gx, gout)), (cone.violation, (gx,)),
                           (cone.contains, (gx,))):
            try:
                call(*args)
            except RuntimeError as error:  # orders the GPU path does not take
                if "currently supports" not in str(error):
                    raise
        for member in family.batch_members:
            getattr(cone, member)(cuda_array(s), cuda_array(z), gmatrices, batch)
        expect(RuntimeError, cone.project_into, gx, cuda_array(out, device=1))
    elif not mod.has_cuda():
        expect(RuntimeError, cone.project_into, poisoned_cuda_array(rows),
               poisoned_cuda_array(rows))
        expect(RuntimeError, cone.nt_scaling_matrix_array, poisoned_cuda_array(rows), z1)

    if hasattr(cone, "hmatrix_csr_values_into"):
        # The block at row 1 of a dense (rows + 2) x (rows + 2) matrix.
        total = rows + 2
        indptr = total * np.arange(total + 1, dtype=np.int64)
        cols = np.tile(np.arange(total, dtype=np.int64), total)
        row_indices = np.repeat(np.arange(total, dtype=np.int64), total)
        values = np.zeros(total * total)
        cone.hmatrix_csr_values_into(s1, z1, indptr, cols, values, 1)
        cone.hmatrix_coo_values_into(s1, z1, row_indices, cols, values, 1)
        expect(RuntimeError, cone.hmatrix_csr_values_into, bad[rows:], z1, indptr, cols, values, 1)
        expect(RuntimeError, cone.hmatrix_csr_values_into, s1, z1, indptr[:-2], cols, values, 1)
        expect(RuntimeError, cone.hmatrix_coo_values_into, s1, z1, -row_indices, cols, values)
        expect(TypeError, cone.hmatrix_coo_values_into, s1, z1, cols.astype(np.int32), cols,
               values)

    if keep is not None:
        keep.extend([cone, unit, h, h[1:]])


def run_svec_functions(mod, rng, keep=None):
    if not hasattr(mod, "psd_svec"):
        return
    n = 6
    rows = n * (n + 1) // 2
    v = rng.standard_normal(rows)
    matrix = mod.psd_smat(v, n)
    vector = mod.psd_svec(matrix.ravel(), n)
    out_matrix, out_vector = np.empty(n * n), np.empty(rows)
    mod.psd_smat_into(v, out_matrix, n)
    mod.psd_svec_into(out_matrix, out_vector, n)
    expect(RuntimeError, mod.psd_smat, v[:-1], n)
    expect(RuntimeError, mod.psd_svec_into, out_matrix, out_vector[:-1], n)
    expect(TypeError, mod.psd_svec, matrix, n)  # two-dimensional
    if keep is not None:
        keep.extend([matrix, vector])


def run(mod, rounds, seed=0, keep=None, between_rounds=None, gpu_every=1):
    """`rounds` rounds of everything; the GPU paths (stand-in build) only every
    `gpu_every`-th round, as the stand-in runs kernels slowly."""
    rng = np.random.default_rng(seed)
    for round_ in range(rounds):
        for family in FAMILIES:
            run_family(mod, family, rng, keep, gpu=round_ % gpu_every == 0)
        run_svec_functions(mod, rng, keep)
        if between_rounds is not None:
            between_rounds()


if __name__ == "__main__":
    import _cpp_cuda

    kept = []
    run(_cpp_cuda, int(sys.argv[1]), keep=kept)
    if len(sys.argv) > 2 and sys.argv[2] == "leak-one":
        # Control: an extra reference to a bound object that nothing releases.
        import ctypes
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept[0]))
