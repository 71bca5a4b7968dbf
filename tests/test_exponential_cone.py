import math

import numpy as np
import pytest

from conftest import sentinel, without_cuda
from dlpack import KDL_CUDA_HOST, DLPackArray, poisoned_cuda_array

E = math.e
NOT_INTERIOR = "^exponential scaling requires strictly interior cone vectors$"
NO_NORM = "^exponential scaling source vector must have nonzero finite norm$"
SERIAL_BLOCKS = 4096  # blocks (and batch work items) processed on one thread


@pytest.fixture
def cone(mod):
    return mod.ExponentialConeCpp()


def interior_blocks(rng, blocks):
    """Strictly interior triples (a, b, c) with c > b exp(a / b)."""
    a = rng.uniform(-3.0, 3.0, blocks)
    b = rng.uniform(0.2, 3.0, blocks)
    c = b * np.exp(a / b) + rng.uniform(0.1, 2.0, blocks)
    return np.column_stack([a, b, c]).ravel()


def block_diagonal(blocks_3x3):
    rows = 3 * len(blocks_3x3)
    h = np.zeros((rows, rows))
    for k, block in enumerate(blocks_3x3):
        h[3 * k:3 * k + 3, 3 * k:3 * k + 3] = block
    return h


def test_sizes(mod):
    one = mod.ExponentialConeCpp()
    assert (one.dim, one.rows) == (3, 3)
    four = mod.ExponentialConeCpp(blocks=4)
    assert (four.dim, four.rows) == (3, 12)
    largest = 2**64 // 3  # 3 * blocks is exactly 2**64 - 1
    assert mod.ExponentialConeCpp(largest).rows == 3 * largest


def test_dim_needs_a_constructed_instance(mod):
    bare = mod.ExponentialConeCpp.__new__(mod.ExponentialConeCpp)
    with pytest.warns(RuntimeWarning, match="uninitialized instance"):
        with pytest.raises(TypeError):
            bare.dim


def test_registration_order(mod):
    classes = [name for name in vars(mod) if name.endswith("ConeCpp")]
    assert classes[:2] == ["ZeroConeCpp", "NonnegativeConeCpp"]
    assert classes[-1] == "ExponentialConeCpp"


@pytest.mark.parametrize(
    "blocks, message",
    [
        (0, "exponential cone block count must be positive"),
        (2**64 // 3 + 1, "size product 3\\*blocks does not fit in 64 bits"),
    ],
)
def test_constructor_refuses(mod, blocks, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        mod.ExponentialConeCpp(blocks)


@pytest.mark.parametrize(
    "block, expected",
    [
        ((1.0, 1.0, 5.0), (1.0, 1.0, 5.0)),
        ((1.0, 1.0, 2.0), (1.0, 1.0, E)),
        ((0.0, 1.0, 1.0 - 5e-9), (0.0, 1.0, 1.0 - 5e-9)),  # within 1e-8 of the boundary
        ((1.0, 0.0, -2.0), (0.0, 0.0, 0.0)),
        ((-1.0, -3.0, 4.0), (-1.0, 0.0, 4.0)),
        ((2.0, 1e-9, 3.0), (2.0, 1e-9, 1e-9 * math.exp(709.0))),  # ratio clamped to 709
        ((-1.0, 1e-9, -2.0), (-1.0, 1e-9, 0.0)),  # ratio clamped to -745, t underflows
        ((-1.0, 1e-9, -5e-9), (-1.0, 1e-9, -5e-9)),  # tiny b, a <= 1e-8, c >= -1e-8
        ((710.0, 1.0, 0.0), (710.0, 1.0, math.exp(709.0))),  # finite, not exp(710) = inf
        ((-1000.0, 1.0, -1.0), (-1000.0, 1.0, math.exp(-745.0))),  # not exp(-1000) = 0
        ((np.nan, 1.0, 2.0), (np.nan, 1.0, 2.0)),  # NaN a with b > 0: c is kept
        ((1.0, 1.0, np.nan), (1.0, 1.0, np.nan)),
        ((1.0, np.nan, 2.0), (0.0, 0.0, 2.0)),  # a NaN b is "not > 0"
        ((np.nan, 0.0, np.nan), (np.nan, 0.0, np.nan)),
        ((-np.inf, 1.0, -np.inf), (-np.inf, 1.0, math.exp(-745.0))),
    ],
)
def test_project_block(cone, block, expected):
    out = sentinel(3)
    cone.project_into(np.array(block), out)
    assert np.array_equal(out, expected, equal_nan=True)
    x = np.array(block)
    cone.project_into(x, x)  # in place
    assert np.array_equal(x, expected, equal_nan=True)


def mixed_blocks(blocks, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(scale=2.0, size=3 * blocks)
    x[1::3][rng.random(blocks) < 0.3] *= 1e-9  # tiny b
    x[1::3][rng.random(blocks) < 0.1] = 0.0
    x[rng.random(3 * blocks) < 0.01] = np.nan
    return x


@pytest.mark.parametrize("blocks", [SERIAL_BLOCKS + 1, 30_011])
def test_parallel_projection_and_violation_agree_with_serial_chunks(mod, blocks):
    x = mixed_blocks(blocks, blocks)
    out = sentinel(3 * blocks)
    mod.ExponentialConeCpp(blocks).project_into(x, out)
    chunk = mod.ExponentialConeCpp(SERIAL_BLOCKS)
    expected = np.empty(0)
    chunk_violations = []
    finite = np.nan_to_num(x, nan=0.5)
    for start in range(0, 3 * blocks, 3 * SERIAL_BLOCKS):
        part = x[start:start + 3 * SERIAL_BLOCKS]
        small = chunk if part.size == 3 * SERIAL_BLOCKS else mod.ExponentialConeCpp(part.size // 3)
        projected = sentinel(part.size)
        small.project_into(part, projected)
        expected = np.concatenate([expected, projected])
        chunk_violations.append(small.violation(finite[start:start + 3 * SERIAL_BLOCKS]))
    assert np.array_equal(out, expected, equal_nan=True)
    # The clamped ratios of tiny b give distances near 1e300: hypot, not a sum
    # of Python float squares, which would overflow.
    assert mod.ExponentialConeCpp(blocks).violation(finite) == pytest.approx(
        math.hypot(*chunk_violations), rel=1e-12)


@pytest.mark.parametrize(
    "block, expected",
    [
        ((1.0, 1.0, 2.0), E - 2.0),
        ((1.0, 0.0, -2.0), math.sqrt(5.0)),
        ((-1.0, -3.0, 4.0), 3.0),
        ((1.0, 1.0, 5.0), 0.0),
        ((0.0, 0.0, 0.0), 0.0),
        ((1e-297, 1e-300, 0.0), 1e-300 * math.exp(709.0)),  # ratio 1000 clamped: finite
        ((np.nan, 1.0, 2.0), 0.0),  # a NaN excess counts 0
        ((np.nan, 0.0, 0.0), np.nan),  # ... but a NaN a with b = 0 is squared
    ],
)
def test_violation(cone, block, expected):
    result = cone.violation(np.array(block))
    if math.isnan(expected):
        assert math.isnan(result)
    else:
        assert result == pytest.approx(expected, rel=1e-15, abs=0)


def test_violation_sums_blocks(mod):
    x = np.array([1.0, 1.0, 2.0, 1.0, 0.0, -2.0, 1.0, 1.0, 5.0])
    assert mod.ExponentialConeCpp(3).violation(x) == pytest.approx(
        math.sqrt((E - 2.0) ** 2 + 5.0), rel=1e-15)


@pytest.mark.parametrize(
    "block, atol, expected",
    [
        ((0.0, 0.0, 0.0), 1e-8, True),
        ((1.0, 0.0, 0.0), 1e-8, False),
        ((0.0, 1e-9, 0.0), 1e-8, True),
        ((0.0, -1e-9, 0.0), 1e-8, True),  # |b| <= atol
        ((0.0, -2e-8, 0.0), 1e-8, False),
        ((0.0, 0.0, -2e-8), 1e-8, False),
        ((1.0, 1.0, E - 1e-9), 1e-8, True),
        ((1.0, 1.0, E - 1e-9), 0.0, False),
        ((np.nan, 1.0, 5.0), 1e-8, False),
        ((0.0, np.nan, 5.0), 1e-8, False),
        ((0.0, 1.0, np.nan), 1e-8, False),
        ((0.0, 0.0, 0.0), np.nan, False),
    ],
)
def test_contains(cone, block, atol, expected):
    assert cone.contains(np.array(block), atol) is expected


def test_contains_default_atol_and_every_block(mod):
    cone = mod.ExponentialConeCpp(3)
    inside = np.array([1.0, 1.0, E - 1e-9, 0.0, 0.0, 0.0, -1.0, 2.0, 5.0])
    assert cone.contains(inside) is True
    outside_last = inside.copy()
    outside_last[8] = -1.0
    assert cone.contains(outside_last) is False


def test_scaling_identity_for_equal_vectors(mod):
    cone = mod.ExponentialConeCpp(3)
    s = interior_blocks(np.random.default_rng(0), 3)
    assert cone.nt_scaling_matrix(s, s) == np.eye(9).ravel().tolist()


def test_scaling_example(cone):
    s, z = np.array([0.0, 1.0, 2.0]), np.array([0.0, 1.0, 3.0])
    h = cone.nt_scaling_matrix_array(s, z)
    expected = [[1.0, 0.0, 0.0], [0.0, 0.92, 0.04], [0.0, 0.04, 1.48]]
    assert np.allclose(h, expected, rtol=0, atol=1e-15)
    assert np.array_equal(h, h.T)
    assert np.allclose(h @ s, z, rtol=1e-15, atol=0)


def test_scaling_maps_s_to_z_on_random_interior_pairs(mod):
    rng = np.random.default_rng(7)
    blocks = 5
    cone = mod.ExponentialConeCpp(blocks)
    for _ in range(20):
        s, z = interior_blocks(rng, blocks), interior_blocks(rng, blocks)
        listed = cone.nt_scaling_matrix(s, z)
        h = cone.nt_scaling_matrix_array(s, z)
        assert h.shape == (3 * blocks, 3 * blocks) and h.flags.c_contiguous
        assert h.ravel().tolist() == listed
        assert np.allclose(h @ s, z, rtol=1e-12, atol=1e-12)
        assert np.allclose(h, h.T, rtol=1e-12, atol=1e-14 * np.abs(h).max())
        diagonal_blocks = [h[3 * k:3 * k + 3, 3 * k:3 * k + 3] for k in range(blocks)]
        assert np.array_equal(h, block_diagonal(diagonal_blocks))  # zero off the blocks
        out = sentinel(h.size)
        cone.nt_scaling_matrix_into(s, z, out)
        assert np.array_equal(out, h.ravel())


@pytest.mark.parametrize(
    "blocks, batch",
    [(2, 2), (1, SERIAL_BLOCKS), (1, SERIAL_BLOCKS + 1), (3, 1400), (4, 0)],
)
def test_batch_matches_single_matrices(mod, blocks, batch):
    cone = mod.ExponentialConeCpp(blocks)
    rows = 3 * blocks
    rng = np.random.default_rng(blocks * 10_000 + batch)
    s, z = interior_blocks(rng, blocks * batch), interior_blocks(rng, blocks * batch)
    out = sentinel(rows * rows * batch)
    cone.nt_scaling_matrix_batch_into(s, z, out, batch)
    matrices = out.reshape(batch, rows, rows)
    for k in range(batch):
        item = slice(k * rows, (k + 1) * rows)
        assert np.array_equal(matrices[k], cone.nt_scaling_matrix_array(s[item], z[item]))


BAD_BLOCKS = [
    (-1.0, 0.0, 1.0),  # on the boundary: b = 0
    (0.0, -1.0, 5.0),
    (0.0, 1.0, 1.0),  # c equal to t is not strictly interior
    (np.nan, 1.0, 5.0),
    (0.0, np.nan, 5.0),
    (0.0, 1.0, np.nan),
]


@pytest.mark.parametrize("bad", BAD_BLOCKS)
@pytest.mark.parametrize("which", ["s", "z"])
def test_interior_test_on_every_host_scaling_path(mod, bad, which):
    cone = mod.ExponentialConeCpp(2)
    good = np.array([0.0, 1.0, 2.0, 1.0, 1.0, 4.0])
    broken = good.copy()
    broken[3:] = bad
    s, z = (broken, good) if which == "s" else (good, broken)
    calls = [
        lambda: cone.nt_scaling_matrix(s, z),
        lambda: cone.nt_scaling_matrix_array(s, z),
        lambda: cone.nt_scaling_matrix_into(s, z, np.zeros(36)),
        lambda: cone.nt_scaling_matrix_batch_into(s, z, np.zeros(36), 1),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=NOT_INTERIOR):
            call()


def test_norm_test_only_on_list_and_array_paths(cone):
    s = np.array([0.0, 1e200, 1e300])  # interior, but |s|^2 overflows
    z = np.array([0.0, 1e200, 2e300])
    for call in (cone.nt_scaling_matrix, cone.nt_scaling_matrix_array):
        with pytest.raises(RuntimeError, match=NO_NORM):
            call(s, z)
    out = sentinel(9)
    cone.nt_scaling_matrix_batch_into(s, z, out, 1)
    assert np.isnan(out).any()


def test_batch_failure_keeps_earlier_items(mod):
    cone = mod.ExponentialConeCpp(2)
    rng = np.random.default_rng(5)
    s, z = interior_blocks(rng, 6), interior_blocks(rng, 6)
    z[6 + 3:6 + 6] = (1.0, 0.0, 1.0)  # block 1 of item 1
    out = sentinel(36 * 3)
    with pytest.raises(RuntimeError, match=NOT_INTERIOR):
        cone.nt_scaling_matrix_batch_into(s, z, out, 3)
    assert np.array_equal(out[:36], cone.nt_scaling_matrix_array(s[:6], z[:6]).ravel())
    assert not np.any(out == -7.25)  # the whole output was cleared first
    assert np.all(out[36 + 3 * 6:72] == 0.0)  # the failing block is not written


def test_parallel_batch_failures_are_raised_after_the_loop(mod):
    batch = 3 * SERIAL_BLOCKS
    cone = mod.ExponentialConeCpp()
    rng = np.random.default_rng(11)
    s, z = interior_blocks(rng, batch), interior_blocks(rng, batch)
    s[1::3][::97] = -1.0  # failures spread over every thread's share
    for _ in range(3):
        with pytest.raises(RuntimeError, match=NOT_INTERIOR):
            cone.nt_scaling_matrix_batch_into(s, z, np.zeros(9 * batch), batch)


def test_batch_zero_writes_nothing(cone):
    empty = np.zeros(0)
    cone.nt_scaling_matrix_batch_into(empty, empty, empty, 0)


def test_unit_vectors(mod):
    cone = mod.ExponentialConeCpp(2)
    assert cone.unit_vector(5) == [0.0] * 5 + [1.0]
    assert np.array_equal(cone.unit_vector_array(3), np.eye(6)[3])
    out = sentinel(6)
    cone.unit_vector_into(0, out)
    assert np.array_equal(out, np.eye(6)[0])
    for call in (lambda: cone.unit_vector(6), lambda: cone.unit_vector_array(6),
                 lambda: cone.unit_vector_into(6, out)):
        with pytest.raises(RuntimeError, match="^unit vector index out of range$"):
            call()
    assert np.array_equal(out, np.eye(6)[0])
    with pytest.raises(RuntimeError, match="^output expected 6 entries, got 3$"):
        cone.unit_vector_into(9, np.zeros(3))
    with pytest.raises(RuntimeError, match="^output must be a CPU vector for dense helper output$"):
        cone.unit_vector_into(9, poisoned_cuda_array(6))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.project_into(np.zeros(3), np.zeros(6)), "input expected 6 entries, got 3"),
        (lambda c: c.project_into(np.zeros(6), np.zeros(5)), "output expected 6 entries, got 5"),
        (lambda c: c.violation(np.zeros(2)), "input expected 6 entries, got 2"),
        (lambda c: c.contains(np.zeros(7)), "input expected 6 entries, got 7"),
        (lambda c: c.nt_scaling_matrix(np.zeros(3), np.zeros(3)), "s expected 6 entries, got 3"),
        (lambda c: c.nt_scaling_matrix_array(np.zeros(6), np.zeros(3)),
         "z expected 6 entries, got 3"),
        (lambda c: c.nt_scaling_matrix_into(np.zeros(6), np.zeros(6), np.zeros(6)),
         "output expected 36 entries, got 6"),
        (lambda c: c.nt_scaling_matrix_batch_into(np.zeros(6), np.zeros(12), np.zeros(72), 2),
         "s expected 12 entries, got 6"),
        # the lengths come before the interior test
        (lambda c: c.nt_scaling_matrix_batch_into(np.zeros(12), np.zeros(12), np.zeros(36), 2),
         "output expected 72 entries, got 36"),
        (lambda c: c.violation(DLPackArray(size=3, device=(KDL_CUDA_HOST, 0))),
         "input expected 6 entries, got 3"),
        (lambda c: c.contains(DLPackArray(size=6, device=(KDL_CUDA_HOST, 0))),
         "input must be on CPU or CUDA"),
        (lambda c: c.nt_scaling_matrix_batch_into(
            np.zeros(6), np.zeros(6), DLPackArray(size=36, device=(KDL_CUDA_HOST, 0)), 1),
         "output must be on CPU or CUDA"),
    ],
)
def test_check_messages(mod, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(mod.ExponentialConeCpp(2))


def test_device_checks(cone):
    host = np.array([0.0, 1.0, 2.0])
    same_output = "^input and output must live on the same device$"
    with pytest.raises(RuntimeError, match=same_output):
        cone.project_into(host, poisoned_cuda_array(3))
    with pytest.raises(RuntimeError, match=same_output):
        cone.project_into(poisoned_cuda_array(3, device=1), poisoned_cuda_array(3, device=0))
    with pytest.raises(RuntimeError, match="^input vectors must live on the same device$"):
        cone.nt_scaling_matrix_into(poisoned_cuda_array(3, device=0),
                                    poisoned_cuda_array(3, device=1), poisoned_cuda_array(9))
    with pytest.raises(RuntimeError, match=same_output):
        cone.nt_scaling_matrix_batch_into(host, host, poisoned_cuda_array(9), 1)
    with pytest.raises(RuntimeError, match="^s must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix(poisoned_cuda_array(3), host)
    with pytest.raises(RuntimeError, match="^z must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix_array(host, poisoned_cuda_array(3))


@without_cuda
def test_cuda_arrays_need_a_cuda_runtime(mod):
    cone = mod.ExponentialConeCpp(2)
    x = poisoned_cuda_array(6)
    calls = [
        lambda: cone.project_into(x, poisoned_cuda_array(6)),
        lambda: cone.violation(x),
        lambda: cone.contains(x, 0.5),
        lambda: cone.nt_scaling_matrix_into(x, x, poisoned_cuda_array(36)),
        lambda: cone.nt_scaling_matrix_batch_into(poisoned_cuda_array(18), poisoned_cuda_array(18),
                                                  poisoned_cuda_array(108), 3),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^CUDA runtime is required for CUDA cone arrays$"):
            call()


@pytest.mark.parametrize(
    "blocks, batch, product",
    [(1, 2**63, "rows\\*batch"), (2**31, 1, "rows\\*batch\\*rows"), (2**20, 2**22, "rows\\*batch\\*rows")],
)
def test_batch_size_products_beyond_64_bits_are_refused(mod, blocks, batch, product):
    cone = mod.ExponentialConeCpp(blocks)
    x = poisoned_cuda_array(0)  # never read: the sizes are refused first
    with pytest.raises(RuntimeError, match=f"^size product {product} does not fit in 64 bits$"):
        cone.nt_scaling_matrix_batch_into(x, x, poisoned_cuda_array(0), batch)
