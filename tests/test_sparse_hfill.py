"""Sparse H fill: a cone's scaling block written into the stored values of a
caller's CSR or COO matrix at the cone's row offset."""

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

from conftest import HAS_CUDA, sentinel, without_cuda
from dlpack import KDL_CUDA_HOST, DLPackArray, poisoned_cuda_array

OLD = -7.25  # the sentinel value: no fill writes it

# The worked example: a 4 x 4 matrix, the nonnegative cone of dim 2 at row 1.
EX_INDPTR = np.array([0, 1, 4, 6, 7])
EX_INDICES = np.array([0, 0, 1, 2, 2, 3, 3])
EX_ROWS = np.array([0, 1, 1, 1, 2, 2, 3])
EX_S, EX_Z = np.array([2.0, 4.0]), np.array([1.0, 1.0])
EX_VALUES = np.array([OLD, 0.0, 0.5, 0.0, 0.25, 0.0, OLD])


def ints(values):
    return np.asarray(values, dtype=np.int64)


def soc_pair(n, seed=0):
    rng = np.random.default_rng(seed)
    s, z = rng.normal(size=n), rng.normal(size=n)
    s[0] = np.linalg.norm(s[1:]) + 0.5
    z[0] = np.linalg.norm(z[1:]) + 0.25
    return s, z


def exp_pair(blocks, seed=0):
    rng = np.random.default_rng(seed)
    def triples():
        a = rng.uniform(-2.0, 1.0, blocks)
        b = rng.uniform(0.5, 2.0, blocks)
        c = b * np.exp(a / b) + rng.uniform(0.1, 2.0, blocks)
        return np.column_stack([a, b, c]).ravel()
    return triples(), triples()


def spd_svec(mod, n, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(n, n))
    return mod.psd_svec((a @ a.T + n * np.eye(n)).ravel(), n)


def psd_pair(mod, n, seed=0):
    return spd_svec(mod, n, seed), spd_svec(mod, n, seed + 100)


# name -> (constructor, (s, z) of an interior pair of `rows` entries, rows of H)
def make_case(mod, name):
    if name == "zero":
        return mod.ZeroConeCpp(3), np.zeros(3), np.array([0.0, -0.0, 0.0])
    if name == "nonnegative":
        return mod.NonnegativeConeCpp(4), np.array([2.0, 0.5, 3.0, 7.0]), np.array(
            [1.0, 3.0, 0.1, 7.0])
    if name == "second_order":
        return (mod.SecondOrderConeCpp(5), *soc_pair(5))
    if name == "exponential":
        return (mod.ExponentialConeCpp(2), *exp_pair(2))
    if name == "psd":
        return (mod.PsdConeCpp(3), *psd_pair(mod, 3))
    raise AssertionError(name)


CONES = ["zero", "nonnegative", "second_order", "exponential", "psd"]


def full_pattern(total, offset, rows):
    """Every column 0..total-1 in each cone row, shuffled within the row, plus
    one stored entry in every other row."""
    rng = np.random.default_rng(total + offset)
    indptr, indices = [0], []
    for r in range(total):
        cols = rng.permutation(total) if offset <= r < offset + rows else [r]
        indices.extend(cols)
        indptr.append(len(indices))
    return ints(indptr), ints(indices)


def csr_to_coo(indptr, indices):
    return ints(np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))), indices


def expected_values(dense, offset, row_of, indices, old):
    out = old.copy()
    rows = dense.shape[0]
    for k, (r, c) in enumerate(zip(row_of, indices)):
        if offset <= r < offset + rows:
            inside = offset <= c < offset + rows
            out[k] = dense[r - offset, c - offset] if inside else 0.0
    return out


# --- worked examples -----------------------------------------------------------


def test_worked_csr_example(mod):
    values = sentinel(7)
    mod.NonnegativeConeCpp(2).hmatrix_csr_values_into(EX_S, EX_Z, EX_INDPTR, EX_INDICES,
                                                      values, 1)
    assert np.array_equal(values, EX_VALUES)


def test_worked_example_in_coo_in_any_order(mod):
    order = np.array([6, 3, 0, 5, 1, 4, 2])
    values = sentinel(7)
    mod.NonnegativeConeCpp(2).hmatrix_coo_values_into(EX_S, EX_Z, EX_ROWS[order],
                                                      EX_INDICES[order], values, row_offset=1)
    assert np.array_equal(values, EX_VALUES[order])


def test_second_order_worked_example(mod):
    # Rows 1..3 of a 5 x 5 pattern storing columns 0..4.
    indptr = ints([0, 0, 5, 10, 15, 15])
    indices = ints(list(range(5)) * 3)
    values = sentinel(15)
    mod.SecondOrderConeCpp(3).hmatrix_csr_values_into(
        np.array([2.0, 0.5, -0.3]), np.array([1.5, -0.2, 0.4]), indptr, indices, values, 1)
    block = values.reshape(3, 5)
    assert np.array_equal(block[:, [0, 4]], np.zeros((3, 2)))
    np.testing.assert_allclose(block[:, 1:4], [[0.878811, -0.311782, 0.339104],
                                               [-0.311782, 0.808143, -0.064974],
                                               [0.339104, -0.064974, 0.819072]], atol=5e-7)
    assert np.array_equal(block[:, 1:4], block[:, 1:4].T)


def test_exponential_block_on_the_b_zero_face(mod):
    # s is refused by the dense scaling matrix but accepted by the fill
    cone = mod.ExponentialConeCpp(1)
    s, z = np.array([-1.0, 0.0, 0.0]), np.array([-0.5, 0.5, 1.0])
    values = sentinel(9)
    cone.hmatrix_coo_values_into(s, z, ints(np.repeat(range(3), 3)), ints(list(range(3)) * 3),
                                 values)
    assert np.array_equal(values, [0.5, -0.5, -1.0, -0.5, 1.0, 0.0, -1.0, 0.0, 1.0])
    with pytest.raises(RuntimeError):
        cone.nt_scaling_matrix(s, z)


# --- agreement with the dense scaling matrices ----------------------------------


@pytest.mark.parametrize("name", CONES)
@pytest.mark.parametrize("offset", [0, 2])
def test_fill_equals_dense_scaling_matrix(mod, name, offset):
    cone, s, z = make_case(mod, name)
    rows = cone.rows
    dense = cone.nt_scaling_matrix_array(s, z)
    total = offset + rows + 2  # columns on both sides of the block
    indptr, indices = full_pattern(total, offset, rows)
    row_of, _ = csr_to_coo(indptr, indices)
    old = sentinel(len(indices))
    csr, coo = old.copy(), old.copy()
    cone.hmatrix_csr_values_into(s, z, indptr, indices, csr, offset)
    perm = np.random.default_rng(1).permutation(len(indices))
    coo_perm = old[perm].copy()
    cone.hmatrix_coo_values_into(s, z, row_of[perm], indices[perm], coo_perm, offset)
    coo[perm] = coo_perm
    want = expected_values(dense, offset, row_of, indices, old)
    assert np.array_equal(csr, coo)
    if name == "exponential":  # the fill forms its secant blocks in its own order
        np.testing.assert_allclose(csr, want, rtol=1e-13, atol=1e-15)
    else:  # diag(z/s), the identity, the second-order and PSD blocks bit for bit
        assert np.array_equal(csr, want)


@pytest.mark.parametrize("n", [1, 2, 7, 300])  # 300: the dense matrix shares its columns
def test_second_order_fill_is_bit_exact(mod, n):
    cone = mod.SecondOrderConeCpp(n)
    s, z = soc_pair(n, seed=n)
    values = sentinel(n * n)
    cone.hmatrix_coo_values_into(s, z, ints(np.repeat(range(n), n)), ints(np.tile(range(n), n)),
                                 values)
    assert np.array_equal(values, np.asarray(cone.nt_scaling_matrix(s, z)))
    if n == 1:
        assert values[0] == pytest.approx(z[0] / s[0], rel=1e-15)


@pytest.mark.parametrize("n", [1, 2, 4])
def test_psd_fill_equals_dense_scaling_matrix_at_every_order(mod, n):
    cone = mod.PsdConeCpp(n)
    m = cone.rows
    s, z = psd_pair(mod, n, seed=n)
    values = sentinel(m * m)
    # column-major order, offset 3: the entry rule does not depend on the order
    cone.hmatrix_coo_values_into(s, z, ints(np.tile(range(m), m) + 3),
                                 ints(np.repeat(range(m), m) + 3), values, 3)
    dense = np.asarray(cone.nt_scaling_matrix(s, z)).reshape(m, m)
    assert np.array_equal(values.reshape(m, m).T, dense)
    if n == 1:
        assert values[0] == pytest.approx(z[0] / s[0], rel=1e-14)


# --- traversal rules -----------------------------------------------------------


def test_csr_traversal_edges(mod):
    cone = mod.NonnegativeConeCpp(2)
    s, z = np.array([1.0, 2.0]), np.array([3.0, 8.0])
    # indptr entries outside rows 1..3 may hold anything; row 1 is empty, row 2
    # holds the diagonal twice, a column one past the block and one below it,
    # and its span ends exactly at nnz
    indptr = ints([-5, 0, 0, 5, 99])
    indices = ints([2, 3, 0, 2, 2])
    values = sentinel(5)
    cone.hmatrix_csr_values_into(s, z, indptr, indices, values, 1)
    assert np.array_equal(values, [4.0, 0.0, 0.0, 4.0, 4.0])
    with pytest.raises(RuntimeError, match="^CSR indptr entries must be monotone and within"):
        cone.hmatrix_csr_values_into(s, z, ints([-5, 0, 0, 6, 99]), indices, sentinel(5), 1)


def test_coo_traversal_edges(mod):
    cone = mod.NonnegativeConeCpp(2)
    s, z = np.array([1.0, 2.0]), np.array([3.0, 8.0])
    rows = ints([0, 1, 1, 2, 3, 2, 7])
    cols = ints([-4, 1, 1, 3, 2, 0, -1])  # negative columns outside the cone rows are fine
    values = sentinel(7)
    cone.hmatrix_coo_values_into(s, z, rows, cols, values, 1)
    assert np.array_equal(values, [OLD, 3.0, 3.0, 0.0, OLD, 0.0, OLD])


@pytest.mark.parametrize("negative_at", [None, 1100])
def test_coo_long_pattern_with_few_cone_rows(mod, negative_at):
    """Cone rows and a bad row index far apart in a long pattern: every cone
    entry is written, and a negative row in a stretch without cone rows still
    fails at its own position, after the earlier cone entries."""
    rng = np.random.default_rng(11)
    nnz = 2000
    rows = ints(rng.choice([r for r in range(100) if r not in (50, 51)], nnz))
    cols = ints(rng.integers(0, 100, nnz))
    cone_positions = [10, 700, 1499, 1501, 1999]
    rows[cone_positions] = [50, 51, 50, 51, 50]
    cols[cone_positions] = [50, 51, 51, 3, 50]
    if negative_at is not None:
        rows[negative_at] = -1
    s, z = np.array([2.0, 4.0]), np.array([1.0, 1.0])
    values = sentinel(nnz)
    full = [0.5, 0.25, 0.0, 0.0, 0.5]
    call = lambda: mod.NonnegativeConeCpp(2).hmatrix_coo_values_into(s, z, rows, cols, values,
                                                                       50)
    if negative_at is None:
        call()
        expected = full
    else:
        with pytest.raises(RuntimeError, match="^COO row_indices must be nonnegative$"):
            call()
        expected = full[:2] + [OLD, OLD, OLD]
    assert np.array_equal(values[cone_positions], expected)
    untouched = np.ones(nnz, dtype=bool)
    untouched[cone_positions] = False
    assert np.all(values[untouched] == OLD)


def test_empty_cones(mod):
    for cone in (mod.ZeroConeCpp(0), mod.NonnegativeConeCpp(0)):
        values = sentinel(2)
        cone.hmatrix_csr_values_into(np.zeros(0), np.zeros(0), ints([-1, -9]), ints([0, 0]),
                                     values, 1)  # indptr needs row_offset + 1 entries
        cone.hmatrix_coo_values_into(np.zeros(0), np.zeros(0), ints([0, 0]), ints([-1, -1]),
                                     values)
        assert np.array_equal(values, sentinel(2))
        with pytest.raises(RuntimeError, match="^CSR indptr is too short"):
            cone.hmatrix_csr_values_into(np.zeros(0), np.zeros(0), ints([0]), ints([0, 0]),
                                         values, 1)
        with pytest.raises(RuntimeError, match="^COO row_indices must be nonnegative$"):
            cone.hmatrix_coo_values_into(np.zeros(0), np.zeros(0), ints([0, -1]), ints([0, 0]),
                                         values)


def test_row_offsets_near_the_top_of_the_range(mod):
    cone = mod.NonnegativeConeCpp(2)
    s = z = np.ones(2)
    top = 2**64 - 1
    # row_offset + rows + 1 does not fit in 64 bits: too short, not wrapped
    with pytest.raises(RuntimeError, match="^CSR indptr is too short"):
        cone.hmatrix_csr_values_into(s, z, ints([0, 0, 0, 0]), ints([]), np.zeros(0), top - 1)
    # the block's end lies past 2^64: entries below the offset are no cone rows
    values = sentinel(2)
    cone.hmatrix_coo_values_into(s, z, ints([0, 2**63 - 1]), ints([0, 0]), values, top)
    assert np.array_equal(values, sentinel(2))


# --- interior tests ------------------------------------------------------------

ZERO_MSG = "^zero-cone sparse H fill requires zero primal and dual inputs$"
NONNEG_MSG = "^nonnegative sparse H fill requires strictly positive inputs$"
EXP_MSG = "^exponential sparse H fill requires strictly interior inputs$"
SOC_MSG = "^SOC sparse H fill requires strictly interior cone vectors$"
PSD_MSG = "^PSD NT scaling requires strictly positive definite matrices$"


@pytest.mark.parametrize(
    "name, s, z, message",
    [
        ("zero", [0.0, 5e-324], [0.0, 0.0], ZERO_MSG),
        ("zero", [0.0, 0.0], [np.nan, 0.0], ZERO_MSG),
        ("nonnegative", [1.0, 0.0], [1.0, 1.0], NONNEG_MSG),
        ("nonnegative", [1.0, 1.0], [-0.0, 1.0], NONNEG_MSG),
        ("nonnegative", [1.0, np.nan], [1.0, 1.0], None),  # NaN passes
        ("exponential", [-1.0, 0.0, 0.0], [-1.0, -0.0, 2.0], None),  # the b = 0 face
        ("exponential", [0.0, 0.0, 1.0], [-1.0, 0.0, 0.0], EXP_MSG),  # a not negative
        ("exponential", [-1.0, 0.0, 0.0], [-1.0, 0.0, -1e-300], EXP_MSG),
        ("exponential", [800.0, 1.0, 1e308], [-1.0, 0.0, 0.0], EXP_MSG),  # exp overflows
        ("exponential", [-1.0, 1.0, np.nan], [-1.0, 0.0, 0.0], EXP_MSG),
        ("exponential", [-1.0, 1.0, 1.0], [-1.0, -1.0, 1.0], EXP_MSG),  # b < 0
        ("second_order", [5.0, 3.0, 4.0], [2.0, 0.0, 0.0], SOC_MSG),  # on the boundary
        ("second_order", [2.0, 0.0, 0.0], [2.0, np.nan, 0.0], SOC_MSG),
        ("second_order", [-1.0], [1.0], SOC_MSG),
        ("second_order", [1.0], [0.0], SOC_MSG),
        ("psd", [1.0, 0.0, -1e-300], [1.0, 0.0, 1.0], PSD_MSG),  # s not definite
        ("psd", [1.0, 0.0, 1.0], [1.0, 2.0, 1.0], PSD_MSG),  # z indefinite
        ("psd", [0.0], [1.0], PSD_MSG),
        ("psd", [2.0], [-1.0], PSD_MSG),
    ],
)
def test_interior_tests(mod, name, s, z, message):
    n = len(s)
    cone = {"zero": mod.ZeroConeCpp, "nonnegative": mod.NonnegativeConeCpp,
            "second_order": mod.SecondOrderConeCpp,
            "exponential": lambda n: mod.ExponentialConeCpp(n // 3),
            "psd": lambda m: mod.PsdConeCpp({1: 1, 3: 2}[m])}[name](n)
    s, z = np.array(s), np.array(z)
    rows, cols = ints(np.repeat(range(n), n)), ints(np.tile(range(n), n))
    values = sentinel(n * n)
    if message is None:
        cone.hmatrix_coo_values_into(s, z, rows, cols, values)
        assert not np.any(values == OLD)
        return
    for layout_call in (
        lambda: cone.hmatrix_csr_values_into(s, z, ints(range(0, n * n + 1, n)), cols, values),
        lambda: cone.hmatrix_coo_values_into(s, z, rows, cols, values),
        # no stored entry in the cone rows: the H data is still computed
        lambda: cone.hmatrix_coo_values_into(s, z, ints([]), ints([]), np.zeros(0)),
    ):
        with pytest.raises(RuntimeError, match=message):
            layout_call()
    assert np.array_equal(values, sentinel(n * n))


def test_nonnegative_nan_and_exponential_underflow_give_non_finite_values(mod):
    values = sentinel(1)
    mod.NonnegativeConeCpp(1).hmatrix_coo_values_into(np.array([np.nan]), np.ones(1), ints([0]),
                                                      ints([0]), values)
    assert np.isnan(values[0])
    # a b = 0 triple so small that q underflows to 0 is not refused
    values = sentinel(9)
    mod.ExponentialConeCpp(1).hmatrix_coo_values_into(
        np.array([-1e-200, 0.0, 0.0]), np.array([-1.0, 0.0, 1.0]), ints(np.repeat(range(3), 3)),
        ints(np.tile(range(3), 3)), values)
    assert not np.all(np.isfinite(values))


# --- check order and messages -----------------------------------------------------

# Each array is described by its size change and its device; a fault changes
# one attribute. Case i applies faults i, i+1, ... together, so the message
# of fault i must win over every later check.
CPU, PINNED = ("cpu", 0), ("pinned", 0)
CUDA0, CUDA1 = ("cuda", 0), ("cuda", 1)
VIEW_FAULTS = [
    (("s", "size", 1), "s expected 2 entries, got 3"),
    (("s", "device", PINNED), "s must be on CPU or CUDA"),
    (("z", "size", 1), "z expected 2 entries, got 3"),
    (("z", "device", PINNED), "z must be on CPU or CUDA"),
    (("first", "device", PINNED), "{first} must be on CPU or CUDA"),
    (("second", "device", PINNED), "{second} must be on CPU or CUDA"),
    (("values", "size", -1), "values expected 7 entries, got 6"),
    (("second", "size", -1), "COO col_indices expected 7 entries, got 6"),  # COO only
    (("z", "device", CUDA1), "input vectors must live on the same device"),
    (("values", "device", CUDA1), "input and output must live on the same device"),
    (("first", "device", CUDA1), "first sparse index must live on the same device as the cone "
                                 "vectors"),
    (("second", "device", CUDA1), "second sparse index must live on the same device as the "
                                  "cone vectors"),
    (("all", "device", CUDA0), "CUDA runtime is required for CUDA cone arrays"),
]


def build_arrays(faults, layout):
    spec = {name: {"size": 0, "device": CPU} for name in ("s", "z", "first", "second", "values")}
    for (target, attribute, value), _ in reversed(faults):
        for name in spec if target == "all" else [target]:
            if attribute == "size":
                spec[name]["size"] = value
            else:
                spec[name]["device"] = value
    base = {"s": EX_S, "z": EX_Z, "first": EX_INDPTR if layout == "csr" else EX_ROWS,
            "second": EX_INDICES, "values": sentinel(7)}
    arrays = {}
    for name, want in spec.items():
        size = len(base[name]) + want["size"]
        kind, device = want["device"]
        dtype = base[name].dtype
        if kind == "cpu":
            arrays[name] = np.resize(base[name], size).astype(dtype)
        elif kind == "pinned":
            arrays[name] = DLPackArray(size=size, dtype=dtype, device=(KDL_CUDA_HOST, 0))
        else:
            arrays[name] = poisoned_cuda_array(size, device=device, dtype=dtype)
    return arrays


def fill(cone, layout, arrays, row_offset=1):
    method = cone.hmatrix_csr_values_into if layout == "csr" else cone.hmatrix_coo_values_into
    method(arrays["s"], arrays["z"], arrays["first"], arrays["second"], arrays["values"],
           row_offset)


@pytest.mark.parametrize("layout", ["csr", "coo"])
@pytest.mark.parametrize("index", range(len(VIEW_FAULTS)))
def test_view_checks_in_order(mod, layout, index):
    faults = VIEW_FAULTS[index:]
    (target, attribute, _), message = faults[0]
    if "COO col_indices" in message and layout == "csr":
        pytest.skip("COO only")
    if target == "all" and HAS_CUDA:
        pytest.skip("needs a build without a usable CUDA runtime")
    if layout == "csr":
        faults = [f for f in faults if "COO col_indices" not in f[1]]
    names = ("indptr", "indices") if layout == "csr" else ("row_indices", "col_indices")
    arrays = build_arrays(faults, layout)
    with pytest.raises(RuntimeError) as error:
        fill(mod.NonnegativeConeCpp(2), layout, arrays)
    assert str(error.value) == message.format(first=names[0], second=names[1])
    if isinstance(arrays["values"], np.ndarray):
        assert np.array_equal(arrays["values"], sentinel(7))


@pytest.mark.parametrize(
    "layout, s, first, second, message, survivors",
    [
        # the interior test comes first, then the indptr length, then the traversal
        ("csr", [0.0, 4.0], [0, 1, 4], [-1] * 7, NONNEG_MSG, 0),
        ("csr", EX_S, [0, 1, 4], [-1] * 7, "^CSR indptr is too short for the requested "
                                           "cone row range$", 0),
        ("csr", EX_S, [0, -1, 4, 6, 7], [-1] * 7, "^CSR indptr must be nonnegative$", 0),
        # a later row fails its span after the earlier row was written in full
        ("csr", EX_S, [0, 1, 4, -6, 7], EX_INDICES, "^CSR indptr must be nonnegative$", 4),
        ("csr", EX_S, [0, 1, 4, 3, 7], EX_INDICES, "^CSR indptr entries must be monotone", 4),
        ("csr", EX_S, [0, 1, 4, 8, 7], EX_INDICES, "^CSR indptr entries must be monotone", 4),
        # a negative column fails after the earlier positions of its row
        ("csr", EX_S, EX_INDPTR, [0, 0, 1, -2, 2, 3, 3], "^CSR indices must be nonnegative$", 3),
        ("coo", [0.0, 4.0], [-1] * 7, [-1] * 7, NONNEG_MSG, 0),
        ("coo", EX_S, EX_ROWS, [-1] * 7, "^COO col_indices must be nonnegative$", 1),
        ("coo", EX_S, [0, 1, 1, 1, 2, -2, 3], EX_INDICES, "^COO row_indices must be nonnegative$",
         5),
    ],
)
def test_host_checks_in_order_and_what_survives(mod, layout, s, first, second, message,
                                                survivors):
    values = sentinel(7)
    call = (mod.NonnegativeConeCpp(2).hmatrix_csr_values_into if layout == "csr"
            else mod.NonnegativeConeCpp(2).hmatrix_coo_values_into)
    with pytest.raises(RuntimeError, match=message):
        call(np.array(s, dtype=float), EX_Z, ints(first), ints(second), values, 1)
    # the first `survivors` positions hold what a full fill gives them; the
    # failing position and every later one keep their old values
    assert np.array_equal(values[:survivors], EX_VALUES[:survivors])
    assert np.array_equal(values[survivors:], sentinel(7 - survivors))


# --- CUDA arrays ---------------------------------------------------------------


@without_cuda
@pytest.mark.parametrize("name", CONES)
def test_cuda_arrays_need_a_cuda_runtime(mod, name):
    cone = make_case(mod, name)[0]
    rows = cone.rows
    x = poisoned_cuda_array(rows)
    index = poisoned_cuda_array(4, dtype=np.int64)
    short = poisoned_cuda_array(1, dtype=np.int64)
    for call in (lambda: cone.hmatrix_csr_values_into(x, x, short, index, poisoned_cuda_array(4)),
                 lambda: cone.hmatrix_coo_values_into(x, x, index, index,
                                                      poisoned_cuda_array(4), 3)):
        with pytest.raises(RuntimeError, match="^CUDA runtime is required for CUDA cone arrays$"):
            call()


# --- a realistic matrix ----------------------------------------------------------


def test_block_diagonal_scipy_matrix_filled_cone_by_cone(mod):
    """A KKT-like matrix: the cones' H blocks on the diagonal of the first rows,
    coupling columns to the right and two off-diagonal entries inside the cone
    rows (all outside every block, so written 0.0), and rows of no cone below
    (left alone by every fill)."""
    soc_s, soc_z = soc_pair(6, seed=3)
    exp_s, exp_z = exp_pair(3, seed=4)
    cones = [
        (mod.ZeroConeCpp(2), np.zeros(2), np.zeros(2)),
        (mod.NonnegativeConeCpp(5), np.linspace(0.5, 3.0, 5), np.linspace(4.0, 0.2, 5)),
        (mod.SecondOrderConeCpp(6), soc_s, soc_z),
        (mod.ExponentialConeCpp(3), exp_s, exp_z),
        (mod.PsdConeCpp(3), *psd_pair(mod, 3, seed=6)),
    ]
    offsets = np.cumsum([0] + [cone.rows for cone, _, _ in cones])
    assert list(offsets) == [0, 2, 7, 13, 22, 28]
    n_cone, n_extra = int(offsets[-1]), 4
    blocks = [cone.nt_scaling_matrix_array(s, z) for cone, s, z in cones]
    pattern = sp.block_diag([sp.coo_matrix(np.ones_like(b)) for b in blocks]).tolil()
    pattern.resize(n_cone + n_extra, n_cone + n_extra)
    rng = np.random.default_rng(5)
    for r in range(n_cone):
        pattern[r, n_cone + rng.integers(n_extra)] = 1.0  # coupling columns
    for r in range(n_cone, n_cone + n_extra):
        pattern[r, rng.integers(n_cone + n_extra)] = 1.0  # rows of no cone
    pattern[3, 10] = 1.0  # a nonnegative row, a second-order column
    pattern[24, 3] = 1.0  # a PSD row, a nonnegative column
    matrix = sp.csr_matrix(pattern)
    matrix.indices = matrix.indices.astype(np.int64)
    matrix.indptr = matrix.indptr.astype(np.int64)
    matrix.data[:] = OLD
    stored = matrix.toarray() != 0
    coo = matrix.tocoo()
    coo_values = coo.data.copy()
    for (cone, s, z), offset in zip(cones, offsets):
        cone.hmatrix_csr_values_into(s, z, matrix.indptr, matrix.indices, matrix.data, int(offset))
        cone.hmatrix_coo_values_into(s, z, coo.row.astype(np.int64), coo.col.astype(np.int64),
                                     coo_values, int(offset))
    dense = np.zeros((n_cone + n_extra,) * 2)
    dense[:n_cone, :n_cone] = scipy.linalg.block_diag(*blocks)
    got = matrix.toarray()
    coupling = got[:n_cone, n_cone:][stored[:n_cone, n_cone:]]
    assert coupling.size == n_cone and np.all(coupling == 0.0)
    outside_cones = got[n_cone:][stored[n_cone:]]
    assert outside_cones.size == n_extra and np.all(outside_cones == OLD)
    np.testing.assert_allclose(got[:n_cone, :n_cone], dense[:n_cone, :n_cone], rtol=1e-13,
                               atol=1e-15)
    assert got[3, 10] == 0.0 and got[24, 3] == 0.0
    coo_matrix = sp.coo_matrix((coo_values, (coo.row, coo.col)), shape=matrix.shape)
    assert np.array_equal(coo_matrix.toarray(), got)
