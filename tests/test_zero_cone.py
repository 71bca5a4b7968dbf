import math

import numpy as np
import pytest

from conftest import sentinel, without_cuda
from dlpack import poisoned_cuda_array


@pytest.fixture
def cone(mod):
    return mod.ZeroConeCpp(3)


def test_project_writes_zeros_and_ignores_input(mod):
    for n in (0, 3, 8192, 8193, 20000):  # both sides of the OpenMP threshold
        cone = mod.ZeroConeCpp(n)
        out = sentinel(n)
        cone.project_into(np.full(n, np.nan), out)
        assert np.array_equal(out, np.zeros(n))


def test_project_in_place(cone):
    x = np.array([1.0, -2.0, np.inf])
    cone.project_into(x, x)
    assert np.array_equal(x, np.zeros(3))


@pytest.mark.parametrize("n", [0, 5, 8192, 8193, 100_000])
def test_violation_is_euclidean_norm(mod, n):
    x = np.linspace(-1.0, 2.0, n)
    assert mod.ZeroConeCpp(n).violation(x) == pytest.approx(np.linalg.norm(x), rel=1e-12)


def test_violation_propagates_nan(cone):
    assert math.isnan(cone.violation(np.array([0.0, np.nan, 1.0])))


@pytest.mark.parametrize(
    "x, atol, expected",
    [
        ([1e-8, -1e-8, 0.0], 1e-8, True),  # the bound itself is inside
        ([0.0, 1.5e-8, 0.0], 1e-8, False),
        ([np.nan, 0.0, 0.0], 1e-8, True),  # NaN never fails the comparison
        ([1.0, 2.0, 3.0], np.nan, True),   # nor does a NaN tolerance
        ([0.0, 0.0, -0.0], -1.0, False),
    ],
)
def test_contains(cone, x, atol, expected):
    assert cone.contains(np.array(x), atol) is expected


def test_contains_default_atol(cone):
    assert cone.contains(np.array([1e-8, 0.0, 0.0])) is True
    assert cone.contains(np.array([2e-8, 0.0, 0.0])) is False


def test_empty_cone(mod):
    cone = mod.ZeroConeCpp(0)
    empty = np.zeros(0)
    assert (cone.dim, cone.rows) == (0, 0)
    assert cone.violation(empty) == 0.0
    assert cone.contains(empty) is True
    assert cone.nt_scaling_matrix(empty, empty) == []
    assert cone.nt_scaling_matrix_array(empty, empty).shape == (0, 0)
    for member in (cone.unit_vector, cone.unit_vector_array):
        with pytest.raises(RuntimeError, match="^unit vector index out of range$"):
            member(0)


def test_scaling_matrix_forms(cone):
    zeros = np.zeros(3)
    assert cone.nt_scaling_matrix(zeros, zeros) == np.eye(3).ravel().tolist()
    array = cone.nt_scaling_matrix_array(zeros, zeros)
    assert array.shape == (3, 3) and array.flags.c_contiguous and array.flags.writeable
    assert np.array_equal(array, np.eye(3))
    out = sentinel(9)
    cone.nt_scaling_matrix_into(zeros, zeros, out)
    assert np.array_equal(out, np.eye(3).ravel())


@pytest.mark.parametrize("n", [2048, 2049])  # both sides of the diagonal threshold
def test_identity_array_threshold(mod, n):
    cone = mod.ZeroConeCpp(n)
    zeros = np.zeros(n)
    assert np.array_equal(cone.nt_scaling_matrix_array(zeros, zeros), np.eye(n))


@pytest.mark.parametrize(
    "s0, passes", [(1e-10, True), (2e-10, False), (np.nan, True)]
)
def test_zero_test_bound(cone, s0, passes):
    s = np.array([s0, 0.0, 0.0])
    zeros = np.zeros(3)
    members = [
        lambda: cone.nt_scaling_matrix(s, zeros),
        lambda: cone.nt_scaling_matrix_array(s, zeros),
        lambda: cone.nt_scaling_matrix_into(s, zeros, np.zeros(9)),
        lambda: cone.nt_scaling_matrix(zeros, s),  # the dual vector is tested too
    ]
    for call in members:
        if passes:
            call()
        else:
            with pytest.raises(
                RuntimeError, match="^zero-cone NT scaling requires zero primal and dual vectors$"
            ):
                call()


def test_batch_bound_applies_to_the_whole_batch(mod):
    dim, batch = 3, 200
    cone = mod.ZeroConeCpp(dim)
    s = np.zeros(dim * batch)
    s[::dim] = 1e-11  # each block alone would pass
    out = sentinel(dim * dim * batch)
    with pytest.raises(RuntimeError, match="zero-cone NT scaling requires"):
        cone.nt_scaling_matrix_batch_into(s, np.zeros(dim * batch), out, batch)
    assert np.all(out == -7.25)  # nothing written on failure


@pytest.mark.parametrize("dim, batch", [(2, 2), (3, 1), (1, 5), (0, 4), (4, 0), (100, 100)])
def test_batch_identities(mod, dim, batch):
    cone = mod.ZeroConeCpp(dim)
    out = sentinel(dim * dim * batch)
    cone.nt_scaling_matrix_batch_into(np.zeros(dim * batch), np.zeros(dim * batch), out, batch)
    assert np.array_equal(out, np.tile(np.eye(dim).ravel(), batch))


def test_unit_vectors(cone):
    assert cone.unit_vector(2) == [0.0, 0.0, 1.0]
    array = cone.unit_vector_array(0)
    assert array.shape == (3,) and np.array_equal(array, [1.0, 0.0, 0.0])
    out = sentinel(3)
    cone.unit_vector_into(1, out)
    assert np.array_equal(out, [0.0, 1.0, 0.0])
    with pytest.raises(RuntimeError, match="^unit vector index out of range$"):
        cone.unit_vector_into(3, out)
    assert np.array_equal(out, [0.0, 1.0, 0.0])  # untouched by the failing call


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
        (lambda c: c.nt_scaling_matrix(np.zeros(2), np.zeros(3)), "s expected 3 entries, got 2"),
        (lambda c: c.nt_scaling_matrix_array(np.zeros(3), np.zeros(2)), "z expected 3 entries, got 2"),
        (lambda c: c.nt_scaling_matrix_into(np.zeros(3), np.zeros(3), np.zeros(3)),
         "output expected 9 entries, got 3"),
        (lambda c: c.nt_scaling_matrix_batch_into(np.zeros(6), np.zeros(6), np.zeros(9), 2),
         "output expected 18 entries, got 9"),
        (lambda c: c.nt_scaling_matrix_batch_into(np.zeros(3), np.zeros(6), np.zeros(18), 2),
         "s expected 6 entries, got 3"),
    ],
)
def test_length_messages(cone, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(cone)


@without_cuda
def test_cuda_arrays_need_a_cuda_runtime(cone):
    x = poisoned_cuda_array(3)
    message = "^CUDA runtime is required for CUDA cone arrays$"
    calls = [
        lambda: cone.project_into(x, poisoned_cuda_array(3)),
        lambda: cone.violation(x),
        lambda: cone.contains(x),
        lambda: cone.nt_scaling_matrix_into(x, x, poisoned_cuda_array(9)),
        lambda: cone.nt_scaling_matrix_batch_into(x, x, poisoned_cuda_array(9), 1),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=message):
            call()


def test_cuda_arrays_on_host_only_members(cone):
    x = poisoned_cuda_array(3)
    with pytest.raises(RuntimeError, match="^s must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix(x, np.zeros(3))
    with pytest.raises(RuntimeError, match="^z must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix_array(np.zeros(3), x)


def test_device_checks(cone):
    host = np.zeros(3)
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        cone.project_into(host, poisoned_cuda_array(3))
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        cone.project_into(poisoned_cuda_array(3, device=0), poisoned_cuda_array(3, device=1))
    with pytest.raises(RuntimeError, match="^input vectors must live on the same device$"):
        cone.nt_scaling_matrix_batch_into(host, poisoned_cuda_array(3), np.zeros(9), 1)
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        cone.nt_scaling_matrix_batch_into(host, host, poisoned_cuda_array(9), 1)


def test_huge_counts_fail_cleanly(mod):
    huge = mod.ZeroConeCpp(2**64 - 1)
    empty = np.zeros(0)
    with pytest.raises(ValueError):  # std::length_error of the list result
        huge.unit_vector(0)
    with pytest.raises(RuntimeError, match="^unit vector allocation failed$"):
        huge.unit_vector_array(0)
    huge.nt_scaling_matrix_batch_into(empty, empty, empty, 0)  # a batch of 0 fits
    with pytest.raises(RuntimeError, match="^size product dim\\*batch does not fit in 64 bits$"):
        huge.nt_scaling_matrix_batch_into(empty, empty, empty, 2)
    with pytest.raises(RuntimeError, match="^size product dim\\*dim\\*batch does not fit"):
        mod.ZeroConeCpp(2**32).nt_scaling_matrix_batch_into(empty, empty, empty, 1)
