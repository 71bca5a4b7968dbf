"""psd_svec / psd_smat and their _into forms: the svec layout, ownership of the
new arrays, shared memory refused, argument checks and the hand-over of CUDA arrays."""

import numpy as np
import pytest

from conftest import sentinel, without_cuda
from dlpack import KDL_CUDA_HOST, DLPackArray, poisoned_cuda_array

SQRT2 = 1.4142135623730951


def reference_svec(matrix):
    """Lower triangle, row by row, off-diagonal entries times sqrt(2)."""
    n = matrix.shape[0]
    rows, cols = np.tril_indices(n)
    return np.where(rows == cols, 1.0, SQRT2) * matrix[rows, cols]


def svec_into(mod, matrix, n):
    out = sentinel(n * (n + 1) // 2)
    mod.psd_svec_into(matrix.ravel(), out, n)
    return out


def smat_into(mod, svec, n):
    out = sentinel(n * n)
    mod.psd_smat_into(svec, out, n)
    return out.reshape(n, n)


def test_example_of_order_two(mod):
    matrix = np.array([1.0, 2.0, 3.0, 4.0])  # the upper 2 is never read
    expected = np.array([1.0, 3.0 * SQRT2, 4.0])
    np.testing.assert_array_equal(mod.psd_svec(matrix, 2), expected)
    np.testing.assert_array_equal(svec_into(mod, matrix, 2), expected)
    back = mod.psd_smat(expected, 2)
    np.testing.assert_allclose(back, [[1.0, 3.0], [3.0, 4.0]], rtol=1e-15)
    assert back[0, 1] == back[1, 0] == expected[1] / SQRT2
    np.testing.assert_array_equal(smat_into(mod, expected, 2), back)


@pytest.mark.parametrize("n", [1, 3, 7])
def test_layout_and_round_trip_of_random_matrices(mod, n):
    rng = np.random.default_rng(n)
    general = rng.standard_normal((n, n))  # not symmetric: only its lower half counts
    packed = mod.psd_svec(general.ravel(), n)
    np.testing.assert_array_equal(packed, reference_svec(general))
    np.testing.assert_array_equal(svec_into(mod, general, n), packed)
    lower = np.tril(general)
    symmetric = lower + np.tril(lower, -1).T
    unpacked = mod.psd_smat(packed, n)
    np.testing.assert_allclose(unpacked, symmetric, rtol=1e-15, atol=1e-16)
    np.testing.assert_array_equal(unpacked, unpacked.T)
    np.testing.assert_array_equal(smat_into(mod, packed, n), unpacked)


def test_order_zero_gives_empty_results(mod):
    empty = np.zeros(0)
    assert mod.psd_smat(empty, 0).shape == (0, 0)
    assert mod.psd_svec(empty, 0).shape == (0,)
    mod.psd_smat_into(empty, np.zeros(0), 0)
    mod.psd_svec_into(empty, np.zeros(0), 0)


def test_new_arrays_own_their_buffers(mod):
    svec = np.array([1.0, 2.0, 3.0])
    matrix = mod.psd_smat(svec, 2)
    packed = mod.psd_svec(np.array([5.0, 0.0, 1.0, 6.0]), 2)
    del svec
    for result in (matrix, packed):
        assert result.dtype == np.float64 and result.flags.c_contiguous
        assert result.flags.writeable and result.flags.owndata is False
    packed[0] = -1.0
    np.testing.assert_array_equal(packed, [-1.0, SQRT2, 6.0])
    np.testing.assert_allclose(matrix, [[1.0, 2.0 / SQRT2], [2.0 / SQRT2, 3.0]])


def test_into_forms_refuse_shared_memory(mod):
    rng = np.random.default_rng(4)
    n, m = 4, 10
    buffer = rng.standard_normal(n * n)
    before = buffer.copy()
    with pytest.raises(RuntimeError, match="^output must not overlap matrix$"):
        mod.psd_svec_into(buffer, buffer[3:3 + m], n)  # output inside the input
    np.testing.assert_array_equal(buffer, before)

    buffer[:m] = rng.standard_normal(m)
    before = buffer.copy()
    with pytest.raises(RuntimeError, match="^output must not overlap svec$"):
        mod.psd_smat_into(buffer[:m], buffer, n)  # input inside the output
    np.testing.assert_array_equal(buffer, before)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.psd_smat(np.zeros(4), 2), "svec expected 3 entries, got 4"),
        (lambda m: m.psd_svec(np.zeros(3), 2), "matrix expected 4 entries, got 3"),
        (lambda m: m.psd_smat_into(np.zeros(2), np.zeros(3), 2), "svec expected 3 entries, got 2"),
        (lambda m: m.psd_smat_into(np.zeros(3), np.zeros(3), 2), "output expected 4 entries, got 3"),
        (lambda m: m.psd_svec_into(np.zeros(9), np.zeros(3), 2),
         "matrix expected 4 entries, got 9"),
        (lambda m: m.psd_svec_into(np.zeros(4), np.zeros(4), 2), "output expected 3 entries, got 4"),
        # Length first, then the device, then the CPU requirement.
        (lambda m: m.psd_smat(poisoned_cuda_array(4), 2), "svec expected 3 entries, got 4"),
        (lambda m: m.psd_smat(DLPackArray(size=3, device=(KDL_CUDA_HOST, 0)), 2),
         "svec must be on CPU or CUDA"),
        (lambda m: m.psd_smat(poisoned_cuda_array(3), 2),
         "svec must be a CPU vector for dense NT scaling"),
        (lambda m: m.psd_svec(poisoned_cuda_array(4), 2),
         "matrix must be a CPU vector for dense NT scaling"),
        (lambda m: m.psd_svec_into(np.zeros(4), DLPackArray(size=3, device=(KDL_CUDA_HOST, 0)),
                                   2), "output must be on CPU or CUDA"),
        (lambda m: m.psd_smat_into(np.zeros(3), poisoned_cuda_array(4), 2),
         "input and output must live on the same device"),
        (lambda m: m.psd_svec_into(poisoned_cuda_array(4, device=1), poisoned_cuda_array(3), 2),
         "input and output must live on the same device"),
        # An order whose dim*dim does not fit in 64 bits (its svec length would
        # wrap to 0 or 1) is refused before any array is looked at.
        (lambda m: m.psd_smat_into(np.zeros(0), np.zeros(1), 2**64 - 1),
         "size product dim[*]dim does not fit in 64 bits"),
        (lambda m: m.psd_svec_into(np.zeros(1), np.zeros(1), 2**64 - 2),
         "size product dim[*]dim does not fit in 64 bits"),
        (lambda m: m.psd_smat(np.zeros(1), 2**64 - 2), "size product dim[*]dim does not fit"),
        (lambda m: m.psd_svec(np.zeros(4), 2**32), "size product dim[*]dim does not fit"),
    ],
)
def test_argument_checks(mod, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}"):
        call(mod)


def test_failed_checks_leave_outputs_untouched(mod):
    out = sentinel(4)
    with pytest.raises(RuntimeError):
        mod.psd_smat_into(np.zeros(2), out, 2)
    with pytest.raises(RuntimeError):
        mod.psd_svec_into(poisoned_cuda_array(4), out[:3], 2)
    assert np.all(out == -7.25)


def test_refused_argument_kinds(mod):
    with pytest.raises(TypeError):
        mod.psd_smat(np.zeros(3, dtype=np.float32), 2)
    with pytest.raises(TypeError):
        mod.psd_svec(np.zeros((2, 2)), 2)
    frozen = np.zeros(3)
    frozen.flags.writeable = False
    with pytest.raises(TypeError):
        mod.psd_svec_into(np.zeros(4), frozen, 2)
    with pytest.raises(TypeError):
        mod.psd_smat_into(np.zeros(3), np.zeros(4), 2.0)


@without_cuda
def test_cuda_arrays_need_a_cuda_runtime(mod):
    for call in (lambda: mod.psd_smat_into(poisoned_cuda_array(3), poisoned_cuda_array(4), 2),
                 lambda: mod.psd_svec_into(poisoned_cuda_array(4), poisoned_cuda_array(3), 2, 7)):
        with pytest.raises(RuntimeError, match="^CUDA runtime is required for CUDA cone arrays$"):
            call()
