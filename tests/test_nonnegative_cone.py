import math

import numpy as np
import pytest

from conftest import sentinel, without_cuda
from dlpack import KDL_CUDA_HOST, DLPackArray, poisoned_cuda_array

NOT_INTERIOR = "^nonnegative NT scaling requires strictly positive interior inputs$"
SERIAL_LIMIT = 8192  # elements processed on one thread
DIAGONAL_SERIAL_ROWS = 2048


@pytest.fixture
def cone(mod):
    return mod.NonnegativeConeCpp(3)


def interior_pair(rng, n):
    return rng.uniform(0.1, 5.0, n), rng.uniform(0.1, 5.0, n)


def test_sizes(mod):
    assert (mod.NonnegativeConeCpp(5).dim, mod.NonnegativeConeCpp(5).rows) == (5, 5)
    assert mod.NonnegativeConeCpp(0).dim == 0


def test_project_clips_to_positive_zero(mod):
    cone = mod.NonnegativeConeCpp(5)
    out = sentinel(5)
    cone.project_into(np.array([-1.0, -0.0, 0.0, 2.5, np.nan]), out)
    assert np.array_equal(out, [0.0, 0.0, 0.0, 2.5, 0.0])
    assert not np.signbit(out).any()


@pytest.mark.parametrize("n", [SERIAL_LIMIT, SERIAL_LIMIT + 1, 100_003])
def test_project_on_both_sides_of_the_threshold(mod, n):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n)
    x[::97] = np.nan
    x[::89] = -0.0
    expected = np.where(x > 0, x, 0.0)
    out = sentinel(n)
    mod.NonnegativeConeCpp(n).project_into(x, out)
    assert np.array_equal(out, expected) and not np.signbit(out).any()
    mod.NonnegativeConeCpp(n).project_into(x, x)  # in place
    assert np.array_equal(x, expected)


@pytest.mark.parametrize(
    "x, expected",
    [
        ([-3.0, 4.0, -4.0], 5.0),
        ([0.0, 1.0, np.inf], 0.0),
        ([-3.0, np.nan, -4.0], 5.0),  # NaN is ignored
        ([-np.inf, 1.0, 2.0], np.inf),
    ],
)
def test_violation(cone, x, expected):
    assert cone.violation(np.array(x)) == expected


@pytest.mark.parametrize("n", [SERIAL_LIMIT, SERIAL_LIMIT + 1, 250_001])
def test_violation_on_both_sides_of_the_threshold(mod, n):
    x = np.sin(np.arange(n, dtype=float))
    expected = math.sqrt(float(np.sum(np.minimum(x, 0.0) ** 2)))
    assert mod.NonnegativeConeCpp(n).violation(x) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "x, atol, expected",
    [
        ([-1e-8, 0.0, 1.0], 1e-8, True),  # -atol itself is inside
        ([0.0, -2e-8, 1.0], 1e-8, False),
        ([np.nan, 0.0, 1.0], 1e-8, True),  # NaN is never outside
        ([-5.0, -6.0, 0.0], np.nan, True),  # nor is anything under a NaN tolerance
        ([0.0, 0.0, 0.0], -1.0, False),  # a negative tolerance demands x >= 1
        ([-np.inf, 0.0, 0.0], 1e300, False),
    ],
)
def test_contains(cone, x, atol, expected):
    assert cone.contains(np.array(x), atol) is expected


def test_contains_default_atol(cone):
    assert cone.contains(np.array([-1e-8, 0.0, 0.0])) is True
    assert cone.contains(np.array([-2e-8, 0.0, 0.0])) is False


@pytest.mark.parametrize("n", [SERIAL_LIMIT, SERIAL_LIMIT + 1, 100_000])
def test_contains_on_both_sides_of_the_threshold(mod, n):
    cone = mod.NonnegativeConeCpp(n)
    x = np.abs(np.sin(np.arange(n, dtype=float)))
    x[::7] = np.nan
    assert cone.contains(x) is True
    for position in (0, 1, n // 3, n // 2, n - 1):
        y = x.copy()
        y[position] = -2e-8
        assert cone.contains(y) is False, position
        y[position] = -1e-8
        assert cone.contains(y) is True, position


def test_scaling_matrix_forms(mod):
    cone = mod.NonnegativeConeCpp(2)
    s, z = np.array([1.0, 2.0]), np.array([3.0, 4.0])
    assert cone.nt_scaling_matrix(s, z) == [3.0, 0.0, 0.0, 2.0]
    array = cone.nt_scaling_matrix_array(s, z)
    assert array.shape == (2, 2) and array.flags.c_contiguous and array.flags.writeable
    assert np.array_equal(array, [[3.0, 0.0], [0.0, 2.0]])
    out = sentinel(4)
    cone.nt_scaling_matrix_into(s, z, out)
    assert np.array_equal(out, [3.0, 0.0, 0.0, 2.0])


def test_scaling_maps_s_to_z(mod):
    rng = np.random.default_rng(3)
    cone = mod.NonnegativeConeCpp(7)
    for _ in range(20):
        s, z = interior_pair(rng, 7)
        h = cone.nt_scaling_matrix_array(s, z)
        assert np.allclose(h @ s, z, rtol=1e-14, atol=0)
        assert np.array_equal(h, np.diag(z / s))


@pytest.mark.parametrize("n", [DIAGONAL_SERIAL_ROWS, DIAGONAL_SERIAL_ROWS + 1])
def test_diagonal_array_threshold(mod, n):
    s, z = interior_pair(np.random.default_rng(n), n)
    cone = mod.NonnegativeConeCpp(n)
    assert np.array_equal(cone.nt_scaling_matrix_array(s, z), np.diag(z / s))


def test_nan_entries_pass_the_interior_test(cone):
    s = np.array([1.0, np.nan, 2.0])
    z = np.array([1.0, 1.0, np.nan])
    diagonal = np.diag(np.array(cone.nt_scaling_matrix(s, z)).reshape(3, 3))
    assert diagonal[0] == 1.0 and np.isnan(diagonal[1:]).all()
    out = sentinel(9)
    cone.nt_scaling_matrix_into(s, z, out)
    assert np.isnan(np.diag(out.reshape(3, 3))[1:]).all()


@pytest.mark.parametrize("bad", [0.0, -0.0, -1.0, -np.inf])
@pytest.mark.parametrize("which", ["s", "z"])
def test_interior_test_on_every_host_scaling_path(cone, bad, which):
    good = np.array([1.0, 2.0, 3.0])
    broken = good.copy()
    broken[2] = bad
    s, z = (broken, good) if which == "s" else (good, broken)
    for call in (cone.nt_scaling_matrix, cone.nt_scaling_matrix_array):
        with pytest.raises(RuntimeError, match=NOT_INTERIOR):
            call(s, z)
    out = sentinel(9)
    with pytest.raises(RuntimeError, match=NOT_INTERIOR):
        cone.nt_scaling_matrix_into(s, z, out)
    assert np.all(out == -7.25)


def test_batch_failure_in_last_block_leaves_output_untouched(mod):
    dim, batch = 4, 3000  # dim*batch above the serial limit
    cone = mod.NonnegativeConeCpp(dim)
    s, z = interior_pair(np.random.default_rng(1), dim * batch)
    z[-1] = 0.0
    out = sentinel(dim * dim * batch)
    with pytest.raises(RuntimeError, match=NOT_INTERIOR):
        cone.nt_scaling_matrix_batch_into(s, z, out, batch)
    assert np.all(out == -7.25)


@pytest.mark.parametrize(
    "dim, batch",
    [(3, 1), (1, 5), (2, SERIAL_LIMIT // 2), (2, SERIAL_LIMIT // 2 + 1), (16, 600), (0, 4), (4, 0)],
)
def test_batch_blocks(mod, dim, batch):
    cone = mod.NonnegativeConeCpp(dim)
    s, z = interior_pair(np.random.default_rng(dim * 1000 + batch), dim * batch)
    out = sentinel(dim * dim * batch)
    cone.nt_scaling_matrix_batch_into(s, z, out, batch)
    blocks = out.reshape(batch, dim, dim)
    for b in range(batch):
        assert np.array_equal(blocks[b], np.diag(z[b * dim:(b + 1) * dim] / s[b * dim:(b + 1) * dim]))


def test_empty_cone(mod):
    cone = mod.NonnegativeConeCpp(0)
    empty = np.zeros(0)
    cone.project_into(empty, empty)
    assert cone.violation(empty) == 0.0
    assert cone.contains(empty) is True
    assert cone.nt_scaling_matrix(empty, empty) == []
    assert cone.nt_scaling_matrix_array(empty, empty).shape == (0, 0)
    cone.nt_scaling_matrix_batch_into(empty, empty, empty, 3)
    for member in (cone.unit_vector, cone.unit_vector_array):
        with pytest.raises(RuntimeError, match="^unit vector index out of range$"):
            member(0)


def test_unit_vectors(cone):
    assert cone.unit_vector(2) == [0.0, 0.0, 1.0]
    array = cone.unit_vector_array(0)
    assert array.shape == (3,) and np.array_equal(array, [1.0, 0.0, 0.0])
    out = sentinel(3)
    cone.unit_vector_into(1, out)
    assert np.array_equal(out, [0.0, 1.0, 0.0])
    for call in (lambda: cone.unit_vector(3), lambda: cone.unit_vector_array(3),
                 lambda: cone.unit_vector_into(3, out)):
        with pytest.raises(RuntimeError, match="^unit vector index out of range$"):
            call()
    assert np.array_equal(out, [0.0, 1.0, 0.0])


def test_unit_vector_into_checks_output_before_index(cone):
    with pytest.raises(RuntimeError, match="^output expected 3 entries, got 2$"):
        cone.unit_vector_into(7, np.zeros(2))
    with pytest.raises(RuntimeError, match="^output must be a CPU vector for dense helper output$"):
        cone.unit_vector_into(7, poisoned_cuda_array(3))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.project_into(np.zeros(4), np.zeros(3)), "input expected 3 entries, got 4"),
        (lambda c: c.project_into(np.zeros(3), np.zeros(2)), "output expected 3 entries, got 2"),
        (lambda c: c.violation(np.zeros(0)), "input expected 3 entries, got 0"),
        (lambda c: c.contains(np.zeros(5)), "input expected 3 entries, got 5"),
        (lambda c: c.nt_scaling_matrix(np.zeros(2), np.zeros(2)), "s expected 3 entries, got 2"),
        (lambda c: c.nt_scaling_matrix_array(np.ones(3), np.zeros(2)), "z expected 3 entries, got 2"),
        (lambda c: c.nt_scaling_matrix_into(np.zeros(3), np.zeros(3), np.zeros(3)),
         "output expected 9 entries, got 3"),
        (lambda c: c.nt_scaling_matrix_batch_into(np.zeros(3), np.zeros(3), np.zeros(9), 2),
         "s expected 6 entries, got 3"),
        (lambda c: c.nt_scaling_matrix_batch_into(np.zeros(6), np.zeros(3), np.zeros(9), 2),
         "z expected 6 entries, got 3"),
        # the lengths come before the interior test
        (lambda c: c.nt_scaling_matrix_batch_into(np.zeros(6), np.zeros(6), np.zeros(9), 2),
         "output expected 18 entries, got 9"),
        # a wrong length is reported before an unsupported device
        (lambda c: c.violation(DLPackArray(size=2, device=(KDL_CUDA_HOST, 0))),
         "input expected 3 entries, got 2"),
        (lambda c: c.violation(DLPackArray(size=3, device=(KDL_CUDA_HOST, 0))),
         "input must be on CPU or CUDA"),
        (lambda c: c.project_into(np.zeros(3), DLPackArray(size=3, device=(KDL_CUDA_HOST, 0))),
         "output must be on CPU or CUDA"),
    ],
)
def test_check_messages(cone, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(cone)


def test_device_checks(cone):
    host = np.ones(3)
    same_output = "^input and output must live on the same device$"
    with pytest.raises(RuntimeError, match=same_output):
        cone.project_into(host, poisoned_cuda_array(3))
    with pytest.raises(RuntimeError, match=same_output):
        cone.project_into(poisoned_cuda_array(3, device=0), poisoned_cuda_array(3, device=1))
    with pytest.raises(RuntimeError, match="^input vectors must live on the same device$"):
        cone.nt_scaling_matrix_batch_into(host, poisoned_cuda_array(3), poisoned_cuda_array(9), 1)
    with pytest.raises(RuntimeError, match=same_output):
        cone.nt_scaling_matrix_batch_into(host, host, poisoned_cuda_array(9), 1)
    with pytest.raises(RuntimeError, match="^s must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix(poisoned_cuda_array(3), host)
    with pytest.raises(RuntimeError, match="^z must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix_array(host, poisoned_cuda_array(3))


@without_cuda
def test_cuda_arrays_need_a_cuda_runtime(cone):
    x, x6 = poisoned_cuda_array(3), poisoned_cuda_array(6)
    calls = [
        lambda: cone.project_into(x, poisoned_cuda_array(3)),
        lambda: cone.violation(x),
        lambda: cone.contains(x, 0.5),
        lambda: cone.nt_scaling_matrix_into(x, x, poisoned_cuda_array(9)),
        lambda: cone.nt_scaling_matrix_batch_into(x6, x6, poisoned_cuda_array(18), 2),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^CUDA runtime is required for CUDA cone arrays$"):
            call()


@pytest.mark.parametrize(
    "dim, batch, product",
    [(3, 2**63, "dim\\*batch"), (2**32, 1, "dim\\*dim\\*batch"), (2**22, 2**21, "dim\\*dim\\*batch")],
)
def test_batch_size_products_beyond_64_bits_are_refused(mod, dim, batch, product):
    cone = mod.NonnegativeConeCpp(dim)
    x = poisoned_cuda_array(0)  # never read: the sizes are refused first
    with pytest.raises(RuntimeError, match=f"^size product {product} does not fit in 64 bits$"):
        cone.nt_scaling_matrix_batch_into(x, x, poisoned_cuda_array(0), batch)
