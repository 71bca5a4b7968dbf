"""Sparse H fill on CUDA arrays, run on the CPU stand-in: the positions the
host fill writes, with the entries of the GPU scaling matrices; index data the
host refuses, handled without a failure; a block-diagonal matrix of all five
cones; launch shapes, streams and stream-ordered scratch; failure paths."""

import numpy as np
import pytest
import scipy.sparse as sp

import _cuda_standin as standin
from dlpack import DLPackArray, cuda_array, poisoned_cuda_array

OLD = -7.25  # no fill writes this value
STREAM = 0x5F11  # a caller's stream handle; the stand-in runs streams in order
BLOCK = (256, 1, 1)
LIMIT_128 = "^CUDA PSD NT scaling currently supports dim <= 128$"


def ints(values):
    return np.asarray(values, dtype=np.int64)


def soc_pair(rng, n):
    s, z = rng.normal(size=n), rng.normal(size=n)
    s[0] = np.linalg.norm(s[1:]) + 0.5
    z[0] = np.linalg.norm(z[1:]) + 0.25
    return s, z


def exp_pair(rng, blocks):
    def triples():
        a = rng.uniform(-2.0, 1.0, blocks)
        b = rng.uniform(0.5, 2.0, blocks)
        c = b * np.exp(a / b) + rng.uniform(0.1, 2.0, blocks)
        return np.column_stack([a, b, c]).ravel()
    return triples(), triples()


def psd_pair(mod, rng, n):
    def spd():
        a = rng.normal(size=(n, n))
        return mod.psd_svec((a @ a.T + n * np.eye(n)).ravel(), n)
    return spd(), spd()


def make_cone(mod, name, size, seed=0):
    """The cone and an interior pair (s, z) of its rows."""
    rng = np.random.default_rng(seed)
    if name == "zero":
        return mod.ZeroConeCpp(size), np.zeros(size), np.zeros(size)
    if name == "nonnegative":
        return mod.NonnegativeConeCpp(size), rng.uniform(0.5, 3, size), rng.uniform(0.5, 3, size)
    if name == "second_order":
        return (mod.SecondOrderConeCpp(size), *soc_pair(rng, size))
    if name == "exponential":
        return (mod.ExponentialConeCpp(size), *exp_pair(rng, size))
    if name == "psd":
        return (mod.PsdConeCpp(size), *psd_pair(mod, rng, size))
    raise AssertionError(name)


def pattern(total, offset, rows, seed=0):
    """CSR over `total` rows: every column, shuffled, in each cone row (so
    columns on both sides of the block too) and one entry in every other row."""
    rng = np.random.default_rng(seed)
    indptr, indices = [0], []
    for r in range(total):
        indices.extend(rng.permutation(total) if offset <= r < offset + rows else [r])
        indptr.append(len(indices))
    return ints(indptr), ints(indices)


def row_of(indptr):
    return ints(np.repeat(np.arange(len(indptr) - 1), np.diff(indptr)))


def gpu_fill(cone, layout, s, z, first, second, values, row_offset, stream=STREAM, device=0):
    """The fill member on CUDA arrays over the given NumPy arrays (written in place)."""
    member = getattr(cone, f"hmatrix_{layout}_values_into")
    s_arr = s if isinstance(s, DLPackArray) else cuda_array(s, device)
    z_arr = z if isinstance(z, DLPackArray) else cuda_array(z, device)
    member(s_arr, z_arr, cuda_array(first, device), cuda_array(second, device),
           cuda_array(values, device), row_offset, stream)


def host_fill(cone, layout, s, z, first, second, values, row_offset):
    getattr(cone, f"hmatrix_{layout}_values_into")(s, z, first, second, values, row_offset)


def gpu_matrix(cone, s, z):
    """The cone's scaling matrix from its GPU batch member, a batch of one."""
    out = np.full(cone.rows * cone.rows, OLD)
    cone.nt_scaling_matrix_batch_into(cuda_array(s.copy()), cuda_array(z.copy()),
                                      cuda_array(out), 1, STREAM)
    return out.reshape(cone.rows, cone.rows)


def fill_kernels():
    fill = {"direct_csr_kernel", "direct_coo_kernel", "dense_csr_gather_kernel",
            "dense_coo_gather_kernel", "psd_w_csr_gather_kernel", "psd_w_coo_gather_kernel"}
    return [(l["kernel"], l["grid"], l["block"], l["shared_bytes"], l["stream"], l["device"])
            for l in standin.launches() if l["kernel"] in fill]


# --- agreement with the host fill and the GPU scaling matrices ----------------

# Orders of the PSD cone: 1 and 2 gather a dense block, 3 and 4 compute from W.
AGREEMENT = [("zero", 3), ("nonnegative", 4), ("second_order", 1), ("second_order", 5),
             ("exponential", 2), ("psd", 1), ("psd", 2), ("psd", 3), ("psd", 4), ("psd", 8)]


@pytest.mark.parametrize("layout", ["csr", "coo"])
@pytest.mark.parametrize("name, size", AGREEMENT)
def test_fill_writes_the_host_positions_with_the_gpu_scaling_matrix(mod, name, size, layout):
    cone, s, z = make_cone(mod, name, size, seed=size)
    rows, offset = cone.rows, 2
    total = offset + rows + 2
    indptr, indices = pattern(total, offset, rows, seed=size)
    first = indptr if layout == "csr" else row_of(indptr)
    host = np.full(len(indices), OLD)
    host_fill(cone, layout, s, z, first, indices, host, offset)
    gpu = np.full(len(indices), OLD)
    gpu_fill(cone, layout, s, z, first, indices, gpu, offset)

    written = host != OLD
    assert np.array_equal(gpu != OLD, written)
    r, c = row_of(indptr)[written] - offset, indices[written] - offset
    inside = (c >= 0) & (c < rows)
    h = gpu_matrix(cone, s, z)
    got = gpu[written]
    assert np.all(got[~inside] == 0.0)
    if name == "psd" and size >= 3:
        # entries from W in the gather, the operator kernel in the batch path
        np.testing.assert_allclose(got[inside], h[r[inside], c[inside]], rtol=1e-13, atol=1e-15)
    else:
        assert np.array_equal(got[inside], h[r[inside], c[inside]])
    np.testing.assert_allclose(gpu, host, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name, s, z", [
    ("nonnegative", [0.0, -2.0, 1.0], [1.0, 1.0, 0.0]),
    ("exponential", [0.0, 0.0, 0.0, 1.0, -1.0, 2.0], [1.0, 2.0, 3.0, 1.0, 1.0, 1.0]),
    ("second_order", [0.5, 1.0, 0.0], [1.0, 0.2, 0.3]),
])
@pytest.mark.parametrize("layout", ["csr", "coo"])
def test_no_interior_test_on_the_gpu(mod, name, s, z, layout):
    """Cone vectors the host fill refuses give the GPU matrix's own entries,
    non-finite ones included, and no failure."""
    s, z = np.array(s), np.array(z)
    cone = {"nonnegative": mod.NonnegativeConeCpp(3), "exponential": mod.ExponentialConeCpp(2),
            "second_order": mod.SecondOrderConeCpp(3)}[name]
    rows = cone.rows
    indptr, indices = pattern(rows + 1, 1, rows)
    first = indptr if layout == "csr" else row_of(indptr)
    with pytest.raises(RuntimeError, match="requires strictly"):
        host_fill(cone, layout, s, z, first, indices, np.full(len(indices), OLD), 1)
    gpu = np.full(len(indices), OLD)
    gpu_fill(cone, layout, s, z, first, indices, gpu, 1)
    r, c = row_of(indptr) - 1, indices - 1
    cone_rows = r >= 0
    inside = cone_rows & (c >= 0)
    h = gpu_matrix(cone, s, z)
    assert not np.isfinite(h).all()
    np.testing.assert_array_equal(gpu[inside], h[r[inside], c[inside]])
    assert np.all(gpu[cone_rows & (c < 0)] == 0.0) and np.all(gpu[~cone_rows] == OLD)


# --- index data the host refuses ----------------------------------------------

# The worked example: a 4 x 4 matrix, the nonnegative cone of dim 2 at row 1,
# s = (2, 4), z = (1, 1); positions 1..5 lie in the cone's rows.
EX_INDPTR = [0, 1, 4, 6, 7]
EX_INDICES = [0, 0, 1, 2, 2, 3, 3]
EX_ROWS = [0, 1, 1, 1, 2, 2, 3]
EX_VALUES = [OLD, 0.0, 0.5, 0.0, 0.25, 0.0, OLD]
K = OLD  # kept


# situation, layout, first index, second index, what the host does (its
# message, or the values it writes), the GPU's values
DIFFERENCES = [
    ("valid data", "csr", EX_INDPTR, EX_INDICES, EX_VALUES, EX_VALUES),
    ("valid data", "coo", EX_ROWS, EX_INDICES, EX_VALUES, EX_VALUES),
    ("negative span start", "csr", [0, -1, 4, 6, 7], EX_INDICES,
     "^CSR indptr must be nonnegative$", [K, K, K, K, 0.25, 0.0, K]),
    ("negative span end", "csr", [0, 1, -4, 6, 7], EX_INDICES,
     "^CSR indptr must be nonnegative$", [K, K, K, K, K, K, K]),
    ("decreasing span", "csr", [0, 1, 4, 2, 7], EX_INDICES,
     "^CSR indptr entries must be monotone and within values length$",
     [K, 0.0, 0.5, 0.0, K, K, K]),
    ("span ending beyond nnz", "csr", [0, 1, 4, 2**62, 2**62], EX_INDICES,
     "^CSR indptr entries must be monotone and within values length$",
     [K, 0.0, 0.5, 0.0, 0.25, 0.0, 0.0]),
    ("negative column in a cone row", "csr", EX_INDPTR, [0, 0, -1, 2, 2, -3, 3],
     "^CSR indices must be nonnegative$", [K, 0.0, 0.0, 0.0, 0.25, 0.0, K]),
    ("negative column outside the cone rows", "csr", EX_INDPTR, [-1, 0, 1, 2, 2, 3, -2],
     [K, 0.0, 0.5, 0.0, 0.25, 0.0, K], [K, 0.0, 0.5, 0.0, 0.25, 0.0, K]),
    ("negative row index", "coo", [0, 1, 1, 1, 2, 2, -3], EX_INDICES,
     "^COO row_indices must be nonnegative$", [K, 0.0, 0.5, 0.0, 0.25, 0.0, 0.0]),
    ("negative column in a cone row", "coo", EX_ROWS, [0, 0, 1, 2, -2, 3, 3],
     "^COO col_indices must be nonnegative$", [K, 0.0, 0.5, 0.0, 0.0, 0.0, K]),
    ("negative column outside the cone rows", "coo", EX_ROWS, [-1, 0, 1, 2, 2, 3, 3],
     [K, 0.0, 0.5, 0.0, 0.25, 0.0, K], [0.0, 0.0, 0.5, 0.0, 0.25, 0.0, K]),
]


@pytest.mark.parametrize("situation, layout, first, second, host, gpu", DIFFERENCES,
                         ids=[f"{d[1]}: {d[0]}" for d in DIFFERENCES])
def test_gpu_and_host_on_index_data(mod, situation, layout, first, second, host, gpu):
    cone, s, z = mod.NonnegativeConeCpp(2), np.array([2.0, 4.0]), np.array([1.0, 1.0])
    values = np.full(7, OLD)
    if isinstance(host, str):
        with pytest.raises(RuntimeError, match=host):
            host_fill(cone, layout, s, z, ints(first), ints(second), values, 1)
    else:
        host_fill(cone, layout, s, z, ints(first), ints(second), values, 1)
        assert np.array_equal(values, host)
    # Guard entries after the seven: nothing beyond nnz may be written.
    backing = np.full(9, OLD)
    gpu_fill(cone, layout, s, z, ints(first), ints(second), backing[:7], 1)
    assert np.array_equal(backing[:7], gpu) and np.all(backing[7:] == OLD)


def test_zero_cone_reads_no_cone_vectors(mod):
    """The host fill needs exactly zero vectors; the GPU fill is never handed
    them, so vectors nobody may read still give the identity block."""
    cone = mod.ZeroConeCpp(2)
    nonzero = np.array([1.0, 0.0])
    with pytest.raises(RuntimeError, match="^zero-cone sparse H fill requires zero primal"):
        host_fill(cone, "csr", nonzero, nonzero, ints(EX_INDPTR), ints(EX_INDICES),
                  np.full(7, OLD), 1)
    for layout, first in (("csr", EX_INDPTR), ("coo", EX_ROWS)):
        values = np.full(7, OLD)
        gpu_fill(cone, layout, poisoned_cuda_array(2), poisoned_cuda_array(2), ints(first),
                 ints(EX_INDICES), values, 1)
        assert np.array_equal(values, [K, 0.0, 1.0, 0.0, 1.0, 0.0, K])


# --- a realistic matrix ---------------------------------------------------------


def test_block_diagonal_matrix_of_all_five_cones(mod):
    """A KKT-like matrix: the five cones' blocks on the diagonal, coupling
    columns to the right and coupling entries between cones in the cone rows
    (set to 0.0), rows of no cone (left alone), filled cone by cone on one
    stream."""
    cones = [make_cone(mod, "zero", 2), make_cone(mod, "nonnegative", 5, seed=1),
             make_cone(mod, "second_order", 6, seed=2), make_cone(mod, "exponential", 3, seed=3),
             make_cone(mod, "psd", 3, seed=4)]
    offsets = np.cumsum([0] + [cone.rows for cone, _, _ in cones])
    n_cone, n_extra = int(offsets[-1]), 4
    blocks = [gpu_matrix(cone, s, z) for cone, s, z in cones]
    lil = sp.block_diag([sp.coo_matrix(np.ones_like(b)) for b in blocks]).tolil()
    lil.resize(n_cone + n_extra, n_cone + n_extra)
    rng = np.random.default_rng(5)
    for r in range(n_cone):
        lil[r, n_cone + rng.integers(n_extra)] = 1.0
    for r in range(n_cone, n_cone + n_extra):
        lil[r, r] = 1.0
    lil[3, 10] = lil[24, 3] = lil[15, 0] = 1.0
    matrix = sp.csr_matrix(lil)
    indptr, indices = matrix.indptr.astype(np.int64), matrix.indices.astype(np.int64)
    csr = np.full(matrix.nnz, OLD)
    order = rng.permutation(matrix.nnz)  # COO entries in any order
    rows, cols = row_of(indptr)[order], indices[order]
    coo = np.full(matrix.nnz, OLD)
    host = np.full(matrix.nnz, OLD)
    for (cone, s, z), offset in zip(cones, offsets):
        gpu_fill(cone, "csr", s, z, indptr, indices, csr, int(offset))
        gpu_fill(cone, "coo", s, z, rows, cols, coo, int(offset))
        host_fill(cone, "csr", s, z, indptr, indices, host, int(offset))
    got = sp.csr_matrix((csr, indices, indptr), shape=matrix.shape).toarray()
    expected = np.zeros_like(got)
    for b, offset in zip(blocks, offsets):
        expected[offset:offset + len(b), offset:offset + len(b)] = b
    np.testing.assert_allclose(got[:n_cone, :n_cone], expected[:n_cone, :n_cone], rtol=1e-13,
                               atol=1e-15)
    assert got[3, 10] == got[24, 3] == got[15, 0] == 0.0
    stored = matrix.toarray() != 0  # the pattern still holds its 1.0 values
    assert stored[:n_cone, n_cone:].sum() == n_cone
    assert np.all(got[:n_cone, n_cone:][stored[:n_cone, n_cone:]] == 0.0)
    assert np.all(got[n_cone:][stored[n_cone:]] == OLD)  # rows of no cone
    assert np.array_equal(coo, csr[order])
    np.testing.assert_allclose(csr, host, rtol=1e-12, atol=1e-14)
    assert {l["stream"] for l in standin.launches()} == {STREAM}


# --- launch shapes, streams and scratch ------------------------------------------


def fill_case(mod, name, size, layout):
    """A fill of the cone's rows at offset 1 with every column stored."""
    cone, s, z = make_cone(mod, name, size)
    rows = cone.rows
    indptr, indices = pattern(rows + 2, 1, rows)
    return cone, s, z, (indptr if layout == "csr" else row_of(indptr)), indices


def dims(x):
    return (x, 1, 1)


# name, size, layout, the fill's kernel and its grid, the fill's scratch bytes
# (None: no scratch). CSR: one block per block row. COO: one thread per stored
# entry, nnz = rows (rows + 2) + 2: 1682 for 40 rows, 17 for 3, 257 for 15.
# The dense PSD block of order 2 has 3 x 3 entries; the W of order n, n x n.
SHAPES = [
    ("zero", 3, "csr", ("direct_csr_kernel", 3), None),
    ("nonnegative", 40, "coo", ("direct_coo_kernel", 7), None),
    ("exponential", 2, "csr", ("direct_csr_kernel", 6), None),
    ("second_order", 5, "csr", ("dense_csr_gather_kernel", 5), 25 * 8),
    ("second_order", 40, "coo", ("dense_coo_gather_kernel", 7), 1600 * 8),
    ("psd", 2, "csr", ("dense_csr_gather_kernel", 3), 9 * 8),
    ("psd", 2, "coo", ("dense_coo_gather_kernel", 1), 9 * 8),
    ("psd", 3, "csr", ("psd_w_csr_gather_kernel", 6), 9 * 8),
    ("psd", 5, "coo", ("psd_w_coo_gather_kernel", 2), 25 * 8),
]


@pytest.mark.parametrize("name, size, layout, kernel, scratch", SHAPES)
def test_launch_shape_stream_device_and_scratch(mod, name, size, layout, kernel, scratch):
    cone, s, z, first, second = fill_case(mod, name, size, layout)
    nnz = len(second)
    values = np.full(nnz, OLD)
    gpu_fill(cone, layout, s, z, first, second, values, 1, device=1)
    assert fill_kernels() == [(kernel[0], dims(kernel[1]), BLOCK, 0, STREAM, 1)]
    calls = [c for c in standin.calls() if c["name"] != "cudaGetDeviceCount"]  # the hand-over's
    assert calls[0]["name"] == "cudaSetDevice" and calls[0]["device"] == 1
    assert standin.current_device() == 1
    assert all(l["stream"] == STREAM for l in standin.launches())
    own = [a for a in standin.allocations() if a["kind"] == "cudaMallocAsync"]
    if scratch is None:
        assert standin.allocations() == []
        return
    # The fill's scratch comes first, on the caller's stream, and is released
    # on it after the gather was enqueued.
    assert own[0]["bytes"] == scratch and own[0]["stream"] == STREAM and own[0]["device"] == 1
    names = [c["name"] for c in calls]
    frees = [i for i, c in enumerate(calls) if c["name"] == "cudaFreeAsync"]
    assert all(calls[i]["stream"] == STREAM for i in frees)
    assert frees[-1] > names.index(kernel[0]) and frees[-1] == len(calls) - 1
    assert len(frees) == len(own)


@pytest.mark.parametrize("name, size, layout, kernels, scaling_runs", [
    ("zero", 0, "csr", [], False), ("nonnegative", 0, "csr", [], False),
    ("nonnegative", 4, "coo", [], False), ("exponential", 1, "coo", [], False),
    ("second_order", 3, "coo", [], True), ("psd", 2, "coo", [], True),
    ("psd", 3, "coo", [], True),
    ("nonnegative", 4, "csr", ["direct_csr_kernel"], False),
    ("second_order", 3, "csr", ["dense_csr_gather_kernel"], True),
    ("psd", 3, "csr", ["psd_w_csr_gather_kernel"], True),
])
def test_empty_grids_are_skipped(mod, name, size, layout, kernels, scaling_runs):
    """A CSR cone with no rows, a COO fill with nnz = 0, or cone rows storing
    nothing: nothing is written and no fill kernel with an empty grid is
    launched; the dense and W paths still compute their block and free it."""
    cone, s, z = make_cone(mod, name, size)
    rows = cone.rows
    if layout == "coo":
        first, second = ints([]), ints([])
    else:  # cone rows with empty spans
        first, second = ints([0] * (rows + 2)), ints([])
    gpu_fill(cone, layout, s, z, first, second, np.zeros(0), 0)
    # CSR: one block per cone row even when the rows store nothing
    assert [k[0] for k in fill_kernels()] == kernels
    assert (len(standin.allocations()) > 0) == scaling_runs


# --- failures ------------------------------------------------------------------

# name, size, layout, the injected fault, message; scratch is released on
# every path and a reported failure leaves no stale last error.
def fail_the_release():
    # the fill's own release, the only one on these paths
    standin.fail_call("cudaFreeAsync", 1, standin.cudaErrorInvalidValue)


FAILURES = [
    ("nonnegative", 3, "csr", lambda: standin.fail_next_launch(kernel="direct_csr_kernel"),
     "^direct_csr_kernel failed: too many resources requested for launch$"),
    ("zero", 3, "coo", lambda: standin.fail_next_launch(kernel="direct_coo_kernel"),
     "^direct_coo_kernel failed: "),
    ("second_order", 4, "csr", lambda: standin.fail_allocation("cudaMallocAsync", 1),
     "^cudaMallocAsync failed: out of memory$"),
    ("second_order", 4, "coo", lambda: standin.fail_next_launch(kernel="dense_coo_gather_kernel"),
     "^dense_coo_gather_kernel failed: "),
    ("second_order", 4, "csr",
     lambda: standin.fail_next_launch(kernel="soc_nt_scaling_columns_kernel"),
     "^soc_nt_scaling_columns_kernel failed: "),
    ("psd", 2, "csr", lambda: standin.fail_next_launch(kernel="dense_csr_gather_kernel"),
     "^dense_csr_gather_kernel failed: "),
    ("psd", 2, "coo", lambda: standin.fail_next_launch(kernel="psd2_nt_scaling_kernel"),
     "^psd2_nt_scaling_kernel failed: "),
    ("psd", 4, "csr", lambda: standin.fail_next_launch(kernel="psd_w_csr_gather_kernel"),
     "^psd_w_csr_gather_kernel failed: "),
    ("psd", 8, "coo", lambda: standin.fail_allocation("cudaMallocAsync", 2),  # W's own scratch
     "^cudaMallocAsync failed: out of memory$"),
    ("psd", 4, "coo", lambda: standin.fail_next_launch(kernel="psd_general_w_kernel"),
     "^psd_general_w_kernel failed: "),
    ("second_order", 4, "csr", fail_the_release, "^cudaFreeAsync failed: invalid argument$"),
    ("second_order", 4, "coo", fail_the_release, "^cudaFreeAsync failed: invalid argument$"),
    ("psd", 4, "csr", fail_the_release, "^cudaFreeAsync failed: invalid argument$"),
    ("psd", 4, "coo", fail_the_release, "^cudaFreeAsync failed: invalid argument$"),
    ("psd", 3, "coo", lambda: standin.fail_call("cudaSetDevice", 1, standin.cudaErrorInvalidDevice),
     "^cudaSetDevice failed: invalid device ordinal$"),
]


@pytest.mark.parametrize("name, size, layout, inject, message", FAILURES)
def test_failures_are_reported_and_release_the_scratch(mod, name, size, layout, inject,
                                                       message):
    cone, s, z, first, second = fill_case(mod, name, size, layout)
    inject()
    values = np.full(len(second), OLD)
    with pytest.raises(RuntimeError, match=message):
        gpu_fill(cone, layout, s, z, first, second, values, 1)
    assert standin.live_allocations() == 0
    assert standin.peek_at_last_error() == 0
    released = [c for c in standin.calls() if c["name"] == "cudaFreeAsync"]
    allocated = [a for a in standin.allocations() if a["status"] == 0]
    assert len(released) == len(allocated)


@pytest.mark.parametrize("layout", ["csr", "coo"])
def test_order_129_fails_with_the_psd_limit(mod, layout):
    cone = mod.PsdConeCpp(129)
    rows = cone.rows
    s = poisoned_cuda_array(rows)  # refused before anything reads it
    first = ints([0] * (rows + 2)) if layout == "csr" else ints([0, 5])
    second = ints([0, 5] if layout == "coo" else [])
    values = np.full(len(second), OLD)
    with pytest.raises(RuntimeError, match=LIMIT_128):
        gpu_fill(cone, layout, s, s, first, second, values, 0)
    assert np.all(values == OLD) and standin.launches() == []
    (scratch,) = standin.allocations()
    assert scratch["bytes"] == 129 * 129 * 8 and standin.live_allocations() == 0


def test_a_missing_device_fails_before_any_work(mod):
    standin.set_device_count(1)
    cone, s, z, first, second = fill_case(mod, "second_order", 3, "csr")
    values = np.full(len(second), OLD)
    with pytest.raises(RuntimeError, match="^cudaSetDevice failed: invalid device ordinal$"):
        gpu_fill(cone, "csr", s, z, first, second, values, 1, device=1)
    assert standin.launches() == [] and standin.allocations() == [] and np.all(values == OLD)
