"""Property tests across every cone: projections on arbitrary values (NaN,
infinities, huge, tiny and subnormal numbers, empty vectors, in place or not),
H s = z on every host scaling path, what a failing batch leaves behind, and
arguments of the wrong kind. Every output lives inside a guard-padded buffer,
so a write outside it is caught."""

import re

import numpy as np
import pytest
from hypothesis import given, note, settings
from hypothesis import strategies as st

from conftest import HAS_CUDA
from dlpack import KDL_CUDA_HOST, DLPackArray, cuda_array, poisoned_cuda_array
from families import FAMILIES, family_params

GUARD = 8
GUARD_VALUE = -7.25

SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -1e-310, 1e-300, -1e-300,
           1e-8, -1e-8, 1e300, -1e300, 1.7976931348623157e308, -1.7976931348623157e308,
           np.inf, -np.inf, np.nan]
VALUES = st.one_of(st.floats(), st.sampled_from(SPECIAL))


class Guarded:
    """An output of `size` doubles in the middle of a larger buffer."""

    def __init__(self, size, fill=GUARD_VALUE):
        self.buffer = np.full(size + 2 * GUARD, GUARD_VALUE)
        self.view = self.buffer[GUARD:GUARD + size]
        self.view[...] = fill
        self.before = self.buffer.copy()

    def guards_intact(self):
        return (np.all(self.buffer[:GUARD] == GUARD_VALUE)
                and np.all(self.buffer[GUARD + self.view.size:] == GUARD_VALUE))

    def untouched(self):
        return np.array_equal(self.buffer, self.before, equal_nan=True)


@st.composite
def sizes(draw, family):
    # Mostly small sizes, sometimes one past the parallel thresholds.
    return draw(st.one_of(st.sampled_from(family.sizes), st.just(family.large_size)))


@st.composite
def vectors(draw, length):
    """`length` values drawn as a short pattern spread by a seeded shuffle, so
    long vectors stay cheap to generate."""
    pattern = draw(st.lists(VALUES, min_size=1, max_size=12))
    seed = draw(st.integers(0, 2**32 - 1))
    return np.random.default_rng(seed).choice(np.array(pattern), size=length)


def same_values(a, b):
    return np.array_equal(a, b, equal_nan=True)


# GPU functions not written yet, and orders a GPU path does not take, are
# skipped: each GPU path joins these tests as it lands.
NOT_ON_GPU = re.compile("is not available in this build yet|currently supports")


def on_gpu(call):
    """Runs a call on stand-in CUDA arrays; False when the GPU path is absent."""
    try:
        return True, call()
    except RuntimeError as error:
        if NOT_ON_GPU.search(str(error)):
            return False, None
        raise


@family_params
@given(data=st.data())
def test_projection_violation_membership(mod, family, data):
    size = data.draw(sizes(family), label="size")
    rows = family.rows(size)
    cone = family.make(mod, size)
    x = data.draw(vectors(rows), label="x")
    in_place = data.draw(st.booleans(), label="in_place")

    separate = Guarded(rows)
    cone.project_into(x, separate.view)
    assert separate.guards_intact()
    if in_place:
        aliased = Guarded(rows)
        aliased.view[...] = x
        cone.project_into(aliased.view, aliased.view)
        assert aliased.guards_intact()
        # In place == out of place; above the thresholds parallel sums may
        # round differently from run to run.
        if size == family.large_size:
            np.testing.assert_allclose(aliased.view, separate.view, rtol=1e-13, atol=0.0)
        else:
            assert same_values(aliased.view, separate.view)
    p = separate.view.copy()
    # Rounding of another path or a second pass grows with the vector
    # (eigen-decompositions, reductions in another order).
    atol = rows * 1e-13 * np.max(np.abs(p), initial=0.0)

    violation = cone.violation(x)
    assert np.isnan(violation) or violation >= 0.0
    assert type(cone.contains(x, data.draw(VALUES, label="atol"))) is bool

    finite = np.all(np.isfinite(x)) and (rows == 0 or np.max(np.abs(x)) < 1e150)
    if HAS_CUDA:  # the GPU path on the stand-in: same answers up to rounding
        gpu = Guarded(rows)
        ran, _ = on_gpu(lambda: cone.project_into(cuda_array(x), cuda_array(gpu.view)))
        assert gpu.guards_intact()
        if ran and finite:
            np.testing.assert_allclose(gpu.view, p, rtol=1e-12, atol=atol)
        ran, gpu_violation = on_gpu(lambda: cone.violation(cuda_array(x)))
        if ran and finite:
            assert gpu_violation == pytest.approx(violation, rel=1e-9, abs=atol)
    if not finite:
        return
    scale = max(1.0, float(np.max(np.abs(x)))) if rows else 1.0
    if family.distance_violation:
        assert violation == pytest.approx(np.linalg.norm(x - p), rel=1e-9, abs=1e-12 * scale)
    if family.in_cone is not None and rows:
        note(f"projection {p}")
        # Norms summed in another order (numpy, or the module's threads) differ
        # in the last bits, more so for long vectors.
        rtol = 1e-12 + 1e-14 * rows
        assert family.in_cone(p, rtol)
        assert cone.contains(p, rtol * max(scale, float(np.linalg.norm(p))))
        again = Guarded(rows)
        cone.project_into(p, again.view)
        np.testing.assert_allclose(again.view, p, rtol=1e-12, atol=atol)


def scaling_paths(cone, family, s, z, rows, batch):
    """Every scaling path for `batch` pairs (the GPU ones on the stand-in):
    (name, flat output) pairs,
    outputs written inside guarded buffers."""
    results = []
    for member in family.host_batch_members:
        out = Guarded(rows * rows * batch)
        getattr(cone, member)(s, z, out.view, batch)
        assert out.guards_intact(), member
        results.append((member, out.view.copy()))
    for k in range(batch):
        sk, zk = s[k * rows:(k + 1) * rows], z[k * rows:(k + 1) * rows]
        out = Guarded(rows * rows)
        cone.nt_scaling_matrix_into(sk, zk, out.view)
        assert out.guards_intact()
        results.append((f"into[{k}]", out.view.copy()))
        results.append((f"list[{k}]", np.array(cone.nt_scaling_matrix(sk, zk))))
        results.append((f"array[{k}]", cone.nt_scaling_matrix_array(sk, zk).ravel()))
    if HAS_CUDA:
        for member in family.batch_members:
            out = Guarded(rows * rows * batch)
            ran, _ = on_gpu(lambda: getattr(cone, member)(cuda_array(s), cuda_array(z),
                                                          cuda_array(out.view), batch))
            assert out.guards_intact(), member
            if ran:
                results.append((f"gpu {member}", out.view.copy()))
    return results


@family_params
@given(data=st.data())
def test_scaling_maps_s_to_z_and_failures_leave_what_they_should(mod, family, data):
    size = data.draw(st.sampled_from(family.sizes), label="size")
    rows = family.rows(size)
    batch = data.draw(st.integers(0, 3), label="batch")
    s_scale = data.draw(st.sampled_from(family.scales), label="s_scale")
    z_scale = s_scale * data.draw(st.sampled_from(family.ratios), label="ratio")
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    cone = family.make(mod, size)
    s = np.concatenate([family.vector(rng, rows, s_scale) for _ in range(batch)] + [[]])
    z = np.concatenate([family.vector(rng, rows, z_scale) for _ in range(batch)] + [[]])
    if data.draw(st.booleans(), label="s_is_z"):
        z = s  # one array for both vectors: H = I

    paths = scaling_paths(cone, family, s, z, rows, batch)
    batched = paths[0][1]
    for name, h in paths:
        k = int(name[name.index("[") + 1]) if "[" in name else None
        blocks = [h] if k is not None else np.split(h, batch) if batch else []
        for j, block in enumerate(blocks):
            item = k if k is not None else j
            sk, zk = s[item * rows:(item + 1) * rows], z[item * rows:(item + 1) * rows]
            hk = block.reshape(rows, rows)
            # H s = z up to rounding, relative to the sizes involved.
            bound = 1e-10 * (np.abs(hk) @ np.abs(sk) + np.abs(zk))
            assert np.all(np.abs(hk @ sk - zk) <= bound), name
            # Every path gives the same matrix up to rounding (some orders take
            # a closed form in the batch).
            np.testing.assert_allclose(
                hk, batched[item * rows * rows:(item + 1) * rows * rows].reshape(rows, rows),
                rtol=1e-10, atol=1e-12 * np.max(np.abs(hk), initial=0.0), err_msg=name)

    if batch == 0 or rows == 0:
        return
    bad = data.draw(st.integers(0, batch - 1), label="bad")
    s_bad, z_bad = s.copy(), z.copy()
    family.spoil(rng, (s_bad if data.draw(st.booleans(), label="spoil_s") else z_bad)[
        bad * rows:(bad + 1) * rows])
    for member in family.host_batch_members:
        out = Guarded(rows * rows * batch, fill=np.nan)
        with pytest.raises(RuntimeError):
            getattr(cone, member)(s_bad, z_bad, out.view, batch)
        assert out.guards_intact()
        assert family.after_failure(out.before[GUARD:-GUARD], out.view, batched, rows, bad), member
    one = slice(bad * rows, (bad + 1) * rows)
    out = Guarded(rows * rows, fill=np.nan)
    with pytest.raises(RuntimeError):
        cone.nt_scaling_matrix_into(s_bad[one], z_bad[one], out.view)
    assert out.guards_intact()
    expected = batched[bad * rows * rows:(bad + 1) * rows * rows]
    assert family.after_failure(out.before[GUARD:-GUARD], out.view, expected, rows, 0)
    for member in (cone.nt_scaling_matrix, cone.nt_scaling_matrix_array):
        with pytest.raises(RuntimeError):
            member(s_bad[one], z_bad[one])


# --- sparse H fill ------------------------------------------------------------------

def random_pattern(rng, total, density):
    """Stored positions of a total x total sparse matrix, row by row, columns
    shuffled within each row: (rows, cols) as int64 arrays."""
    mask = rng.random((total, total)) < density
    rows, cols = [], []
    for r in range(total):
        c = rng.permutation(np.flatnonzero(mask[r]))
        rows.extend([r] * c.size)
        cols.extend(c)
    return np.array(rows, dtype=np.int64), np.array(cols, dtype=np.int64)


@family_params
@given(data=st.data())
def test_sparse_fill_writes_the_block_and_nothing_else(mod, family, data):
    size = data.draw(st.sampled_from(family.sizes), label="size")
    rows = family.rows(size)
    offset = data.draw(st.integers(0, 4), label="row_offset")
    total = offset + rows + data.draw(st.integers(0, 3), label="rows_after")
    density = data.draw(st.sampled_from([0.0, 0.3, 0.8, 1.0]), label="density")
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    cone = family.make(mod, size)
    s, z = family.vector(rng, rows, 1.0), family.vector(rng, rows, 1.0)
    h = cone.nt_scaling_matrix_array(s, z) if rows else np.zeros((0, 0))
    r, c = random_pattern(rng, total, density)
    indptr = np.searchsorted(r, np.arange(total + 1)).astype(np.int64)
    order = rng.permutation(r.size)  # COO in any order
    inside = (r >= offset) & (r < offset + rows)
    in_block = inside & (c >= offset) & (c < offset + rows)

    for layout in ("csr", "coo"):
        if layout == "csr":
            first, second, rr, cc = indptr, c, r, c
            member = cone.hmatrix_csr_values_into
        else:
            first, second, rr, cc = r[order], c[order], r[order], c[order]
            member = cone.hmatrix_coo_values_into
        ins, blk = (inside, in_block) if layout == "csr" else (inside[order], in_block[order])
        values = Guarded(r.size, fill=np.nan)
        member(s, z, first, second, values.view, offset)
        assert values.guards_intact()
        v = values.view
        assert np.all(np.isnan(v[~ins]))       # other rows keep their values
        assert np.all(v[ins & ~blk] == 0.0)    # cone rows outside the block get zeros
        expected = h[rr[blk] - offset, cc[blk] - offset]
        np.testing.assert_allclose(v[blk], expected, rtol=1e-10,
                                   atol=1e-12 * np.max(np.abs(h), initial=0.0))

        if rows == 0:
            continue
        s_bad, z_bad = s.copy(), z.copy()
        family.spoil(rng, s_bad if data.draw(st.booleans(), label="spoil_s") else z_bad)
        values = Guarded(r.size)
        with pytest.raises(RuntimeError):
            member(s_bad, z_bad, first, second, values.view, offset)
        assert values.untouched()  # the cone's test runs before the traversal


# --- arguments of the wrong kind -----------------------------------------------

def wrong_arrays(rows, output):
    """Array arguments that must be refused (TypeError or RuntimeError); a
    Guarded one is an output of the wrong length whose buffer is checked."""
    kinds = {
        "float32": lambda: np.zeros(rows, np.float32),
        "int64": lambda: np.zeros(rows, np.int64),
        "two_dimensional": lambda: np.zeros((rows, 1)),
        "list": lambda: [0.0] * rows,
        "none": lambda: None,
        "string": lambda: "input",
        "pinned_host": lambda: DLPackArray(np.zeros(rows), device=(KDL_CUDA_HOST, 0)),
        "shorter": lambda: Guarded(rows - 1) if rows else None,
        "longer": lambda: Guarded(rows + 1),
    }
    if rows >= 2:
        kinds["strided"] = lambda: np.zeros(2 * rows)[::2]
    if output:
        read_only = np.zeros(rows)
        read_only.flags.writeable = False
        kinds["read_only"] = lambda: read_only
    if not HAS_CUDA:  # a poisoned CUDA array must never be read: product build only
        kinds["cuda"] = lambda: poisoned_cuda_array(rows)
    return kinds


def wrong_index_arrays(size, may_be_longer):
    kinds = {
        "float64": lambda: np.zeros(size),
        "int32": lambda: np.zeros(size, np.int32),
        "two_dimensional": lambda: np.zeros((size, 1), np.int64),
        "list": lambda: [0] * size,
        "none": lambda: None,
        "pinned_host": lambda: DLPackArray(np.zeros(size, np.int64), device=(KDL_CUDA_HOST, 0)),
        "shorter": lambda: np.zeros(size - 1, np.int64) if size else None,
    }
    if may_be_longer:
        kinds["longer"] = lambda: np.zeros(size + 1, np.int64)
    if size >= 2:
        kinds["strided"] = lambda: np.zeros(2 * size, np.int64)[::2]
    if not HAS_CUDA:
        kinds["cuda"] = lambda: poisoned_cuda_array(size, dtype=np.int64)
    return kinds


WRONG_COUNTS = {"negative": -1, "too_big": 2**64, "float": 1.5, "text": "three", "none": None,
                "list": [1]}
WRONG_ATOL = {"text": "tight", "none": None, "list": [1e-8]}


def members(rows, s, z):
    """Each member with its arguments: (name, args, kinds of the args); the
    kind is "in", "out", "count", "atol", "index", or "indptr" / "indices" for
    the sparse index arrays (a longer indptr is no fault)."""
    block = np.arange(rows, dtype=np.int64)
    indptr = rows * np.arange(rows + 1, dtype=np.int64)
    row_indices, col_indices = np.repeat(block, rows), np.tile(block, rows)
    return [
        ("hmatrix_csr_values_into", [s, z, indptr, col_indices, rows * rows],
         ["in", "in", "indptr", "indices", "out"]),
        ("hmatrix_coo_values_into", [s, z, row_indices, col_indices, rows * rows],
         ["in", "in", "indices", "indices", "out"]),
        ("project_into", [s, rows], ["in", "out"]),
        ("violation", [s], ["in"]),
        ("contains", [s, 1e-8], ["in", "atol"]),
        ("unit_vector", [0], ["index"]),
        ("unit_vector_array", [0], ["index"]),
        ("unit_vector_into", [0, rows], ["index", "out"]),
        ("nt_scaling_matrix", [s, z], ["in", "in"]),
        ("nt_scaling_matrix_array", [s, z], ["in", "in"]),
        ("nt_scaling_matrix_into", [s, z, rows * rows], ["in", "in", "out"]),
        ("nt_scaling_matrix_batch_into", [s, z, rows * rows, 1], ["in", "in", "out", "count"]),
    ]


@family_params
@settings(max_examples=max(200, settings().max_examples))  # cheap: many more combinations
@given(data=st.data())
def test_wrong_arguments_are_refused_without_writing(mod, family, data):
    size = data.draw(st.sampled_from(family.sizes), label="size")
    rows = family.rows(size)
    cone = family.make(mod, size)
    rng = np.random.default_rng(0)
    s, z = family.vector(rng, rows, 1.0), family.vector(rng, rows, 1.0)
    name, args, kinds = data.draw(st.sampled_from(members(rows, s, z)), label="member")
    position = data.draw(st.integers(0, len(args) - 1), label="position")
    outputs = []
    call = []
    for i, (arg, kind) in enumerate(zip(args, kinds)):
        if kind == "out":
            out = Guarded(arg)
            outputs.append(out)
            arg = out.view
        if i != position:
            call.append(arg)
            continue
        if kind in ("in", "out"):
            table = wrong_arrays(rows, kind == "out")
            wrong = data.draw(st.sampled_from(sorted(table)), label="wrong")
            arg = table[wrong]()
            if isinstance(arg, Guarded):
                outputs.append(arg)
                arg = arg.view
        elif kind in ("indptr", "indices"):
            table = wrong_index_arrays(len(arg), kind == "indices")
            arg = table[data.draw(st.sampled_from(sorted(table)), label="wrong")]()
        elif kind == "atol":
            arg = WRONG_ATOL[data.draw(st.sampled_from(sorted(WRONG_ATOL)), label="wrong")]
        else:
            wrong = data.draw(st.sampled_from(sorted(WRONG_COUNTS) + ["out_of_range"]),
                              label="wrong")
            arg = rows if wrong == "out_of_range" else WRONG_COUNTS[wrong]
            if kind == "count" and wrong == "out_of_range":
                arg = 2  # a batch of 2 needs twice the lengths given
        call.append(arg)
    with pytest.raises((TypeError, RuntimeError)):
        getattr(cone, name)(*call)
    for out in outputs:
        assert out.untouched()
