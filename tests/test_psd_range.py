"""The PSD cone across the float64 range: scaling matrices, projection and
violation of inputs far from unit scale, against the same computation at unit
scale (exact powers of two), on every host path and, on the stand-in build,
every GPU path."""
import functools
import math

import numpy as np
import pytest

import exact
from conftest import HAS_CUDA

if HAS_CUDA:
    from dlpack import cuda_array

ROOT2 = math.sqrt(2.0)
INF = math.inf
TINY = 2.2250738585072014e-308  # the smallest normal double
INPUTS_MESSAGE = "PSD NT scaling requires strictly positive definite inputs"
MATRICES_MESSAGE = "PSD NT scaling requires strictly positive definite matrices"

needs_gpu = pytest.mark.skipif(not HAS_CUDA, reason="needs the GPU stand-in build")


def _dense_pattern(m):
    indptr = np.arange(0, m * m + 1, m, dtype=np.int64)
    indices = np.tile(np.arange(m, dtype=np.int64), m)
    rows = np.repeat(np.arange(m, dtype=np.int64), m)
    return indptr, indices, rows


# --- scaling-matrix paths: each returns the rows x rows H of one pair ---------

def _list(cone, s, z):
    return np.array(cone.nt_scaling_matrix(s, z))


def _array(cone, s, z):
    return cone.nt_scaling_matrix_array(s, z).ravel()


def _into(cone, s, z):
    out = np.full(cone.rows ** 2, -7.25)
    cone.nt_scaling_matrix_into(s, z, out)
    return out


def _batch(member, device):
    def run(cone, s, z):
        out = np.full(cone.rows ** 2, -7.25)
        if device:
            getattr(cone, member)(cuda_array(s), cuda_array(z), cuda_array(out), 1)
        else:
            getattr(cone, member)(s, z, out, 1)
        return out
    return run


def _fill(layout, device):
    def run(cone, s, z):
        m = cone.rows
        indptr, indices, rows = _dense_pattern(m)
        values = np.full(m * m, -7.25)
        wrap = cuda_array if device else (lambda a: a)
        if layout == "csr":
            cone.hmatrix_csr_values_into(wrap(s), wrap(z), wrap(indptr), wrap(indices),
                                         wrap(values), 0)
        else:
            cone.hmatrix_coo_values_into(wrap(s), wrap(z), wrap(rows), wrap(indices),
                                         wrap(values), 0)
        return values
    return run


HOST_PATHS = {
    "list": _list, "array": _array, "into": _into,
    "batch": _batch("nt_scaling_matrix_batch_into", False),
    "custom": _batch("nt_scaling_matrix_batch_custom_into", False),
    "csr": _fill("csr", False), "coo": _fill("coo", False),
}
GPU_PATHS = {
    "gpu batch": _batch("nt_scaling_matrix_batch_into", True),
    "gpu custom": _batch("nt_scaling_matrix_batch_custom_into", True),
    "gpu cublas": _batch("nt_scaling_matrix_batch_cublas_into", True),
    "gpu csr": _fill("csr", True), "gpu coo": _fill("coo", True),
}
PATHS = [pytest.param(run, id=name) for name, run in HOST_PATHS.items()] + [
    pytest.param(run, id=name, marks=needs_gpu) for name, run in GPU_PATHS.items()]
# The host paths that take the order-2 closed form, and those that do not.
CLOSED_FORM_HOST = ["into", "batch", "custom"]
JACOBI_HOST = ["list", "array", "csr", "coo"]


@functools.lru_cache(maxsize=None)
def _pair(n):
    rng = np.random.default_rng(4242 + n)
    return exact.spd_svec(rng, n, 10.0), exact.spd_svec(rng, n, 10.0)


def _same_bits(actual, expected):
    return np.array_equal(np.asarray(actual).view(np.int64), np.asarray(expected).view(np.int64))


# (a, b) of the factors 4^a on s and 4^b on z: both extremes, each input alone
# at either end, and a spread in between. H scales by 4^(b - a), up to 2^+-996.
SCALE_PAIRS = [(-498, -498), (498, 498), (-498, 0), (0, -498), (498, 0), (0, 498),
               (-250, 248), (248, -250), (-498, -250), (498, 250), (-137, 311),
               (311, -137), (-3, 5), (1, -1), (0, 0)]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_scaling_matrix_scales_exactly_by_powers_of_four(mod, path, n):
    cone = mod.PsdConeCpp(n)
    s, z = _pair(n)
    unit = path(cone, s, z)
    assert np.all(np.isfinite(unit)) and np.any(unit != 0.0)
    for a, b in SCALE_PAIRS:
        h = path(cone, np.ldexp(s, 2 * a), np.ldexp(z, 2 * b))
        expected = np.ldexp(unit, 2 * (b - a))
        normal = (np.abs(expected) >= TINY) & np.isfinite(expected) | (expected == 0.0)
        assert normal.mean() > 0.5, (a, b)  # the table compares what it claims to
        assert _same_bits(h[normal], expected[normal]), (a, b)


BATCH_MEMBERS = [
    pytest.param(member, device, id=f"{'gpu ' if device else ''}{member}",
                 marks=[needs_gpu] if device else [])
    for device, members in ((False, ["nt_scaling_matrix_batch_into",
                                     "nt_scaling_matrix_batch_custom_into"]),
                            (True, ["nt_scaling_matrix_batch_into",
                                    "nt_scaling_matrix_batch_custom_into",
                                    "nt_scaling_matrix_batch_cublas_into"]))
    for member in members]


@pytest.mark.parametrize("member, device", BATCH_MEMBERS)
@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_batch_items_are_scaled_each_on_its_own(mod, member, device, n):
    cone = mod.PsdConeCpp(n)
    s, z = _pair(n)
    unit = _batch(member, device)(cone, s, z)
    scales = [(-498, 0), (0, 0), (300, 420)]
    s_batch = np.concatenate([np.ldexp(s, 2 * a) for a, _ in scales])
    z_batch = np.concatenate([np.ldexp(z, 2 * b) for _, b in scales])
    out = np.full(cone.rows ** 2 * len(scales), -7.25)
    wrap = cuda_array if device else (lambda a: a)
    getattr(cone, member)(wrap(s_batch), wrap(z_batch), wrap(out), len(scales))
    for item, (a, b) in zip(out.reshape(len(scales), -1), scales):
        assert _same_bits(item, np.ldexp(unit, 2 * (b - a))), (a, b)


# Order-2 pairs whose determinants under- or overflow, and a pair at 1e-300.
REPRODUCERS = {
    "det S underflows": (np.array([1e-200, 0.0, 1e-200]), np.array([1.0, 0.0, 1.0])),
    "det S det Z underflows": (np.array([1e-82, 0.0, 1e-82]), np.array([1e-82, 0.0, 1e-82])),
    "det S det Z overflows": (np.array([2.0, 0.5 * ROOT2, 1.0]) * 1e160,
                              np.array([1.0, 0.0, 1.0])),
    "skewed at 1e-300": (np.array([2.0, 0.5 * ROOT2, 1.0]) * 1e-300,
                         np.array([1.0, -0.3 * ROOT2, 3.0]) * 1e-300),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("s, z", REPRODUCERS.values(), ids=REPRODUCERS.keys())
def test_order_two_pairs_far_from_unit_scale(mod, path, s, z):
    h = path(mod.PsdConeCpp(2), s, z)
    assert exact.relative_error(h, exact.psd_h(s, z, 2).ravel()) <= 1e-14


@pytest.mark.parametrize("path", [pytest.param(HOST_PATHS[p], id=p) for p in HOST_PATHS])
def test_order_one_pair_at_1e_minus_300(mod, path):
    h = path(mod.PsdConeCpp(1), np.array([1e-300]), np.array([1e-300]))
    assert h.tolist() == [1.0]


# (n, s, z) whose H is not representable: every entry underflows, or overflows.
def _diag(n, value):
    return exact.svec(value * np.eye(n))


UNREPRESENTABLE = [(n, _diag(n, big), _diag(n, small))
                   for n in (1, 2, 3) for big, small in ((1e200, 1e-200), (1e-200, 1e200))]


@pytest.mark.parametrize("name", list(HOST_PATHS))
@pytest.mark.parametrize("n, s, z", UNREPRESENTABLE)
def test_unrepresentable_h_is_refused_on_the_host(mod, name, n, s, z):
    closed_form = n <= 2 and name in CLOSED_FORM_HOST
    with pytest.raises(RuntimeError, match=INPUTS_MESSAGE if closed_form else MATRICES_MESSAGE):
        HOST_PATHS[name](mod.PsdConeCpp(n), s, z)


INFINITE = {"s = [0.5, inf, 0.5]": np.array([0.5, INF, 0.5]),
            "s = [2, -inf, 1]": np.array([2.0, -INF, 1.0])}


@pytest.mark.parametrize("name", list(HOST_PATHS))
@pytest.mark.parametrize("infinite", INFINITE.values(), ids=INFINITE.keys())
@pytest.mark.parametrize("side", ["s", "z"])
def test_infinite_off_diagonal_entry_is_refused(mod, name, infinite, side):
    unit = np.array([1.0, 0.0, 1.0])
    s, z = (infinite, unit) if side == "s" else (unit, infinite)
    message = INPUTS_MESSAGE if name in CLOSED_FORM_HOST else MATRICES_MESSAGE
    with pytest.raises(RuntimeError, match=message):
        HOST_PATHS[name](mod.PsdConeCpp(2), s, z)


def test_infinite_entry_of_a_larger_matrix_is_refused(mod):
    s = exact.svec(np.eye(3))
    s[4] = INF  # (2, 1)
    with pytest.raises(RuntimeError, match=MATRICES_MESSAGE):
        mod.PsdConeCpp(3).nt_scaling_matrix_array(s, exact.svec(np.eye(3)))


# --- projection and violation ----------------------------------------------------

def _project(cone, x, device):
    out = np.full(cone.rows, -7.25)
    if device:
        cone.project_into(cuda_array(x), cuda_array(out))
    else:
        cone.project_into(x, out)
    return out


def _violation(cone, x, device):
    return cone.violation(cuda_array(x) if device else x)


DEVICES = [pytest.param(False, id="host"), pytest.param(True, id="gpu", marks=needs_gpu)]


def _indefinite(n):
    """An indefinite svec with entries k / 1024, so that every power of two
    down to 2^-1064 scales it exactly."""
    rng = np.random.default_rng(77 + n)
    x = rng.integers(-1024, 1025, size=n * (n + 1) // 2).astype(float) / 1024.0
    x[0] = -abs(x[0]) - 0.5  # one negative and one positive diagonal entry
    x[-1] = abs(x[-1]) + 0.5
    return x


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("n", [2, 3, 5])
@pytest.mark.parametrize("k", [996, -996, -1060])
def test_projection_scales_exactly(mod, device, n, k):
    if device and n != 2:
        pytest.skip("the GPU projects order 2 only")
    cone = mod.PsdConeCpp(n)
    x = _indefinite(n)
    unit = _project(cone, x, device)
    assert np.any(unit != x) and np.any(unit != 0.0)  # a real projection
    assert _same_bits(_project(cone, np.ldexp(x, k), device), np.ldexp(unit, k))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("n", [2, 3, 5])
@pytest.mark.parametrize("k", [996, 600, -600, -996, -1060])
def test_violation_scales_exactly(mod, device, n, k):
    if device and n != 2:
        pytest.skip("the GPU measures order 2 only")
    cone = mod.PsdConeCpp(n)
    x = _indefinite(n)
    unit = _violation(cone, x, device)
    assert unit > 0.0
    assert _same_bits(_violation(cone, np.ldexp(x, k), device), np.ldexp(unit, k))


# (svec, violation): a negative eigenvalue far below the matrix, whose square
# is lost in a plain sum, and eigenvalues whose squares overflow.
# The GPU's closed-form eigenvalues lose a negative eigenvalue below the
# rounding of the larger one (mid - rho cancels), so the second case is the
# host's only.
SMALL_NEGATIVE = {
    "1e-170 [[1, 2], [2, 1]]": ((exact.svec(1e-170 * np.array([[1.0, 2.0], [2.0, 1.0]])),
                                 1e-170), DEVICES),
    "diag(1, -1e-170)": ((np.array([1.0, 0.0, -1e-170]), 1e-170), DEVICES[:1]),
    "diag(-3e200, -4e200)": ((np.array([-3e200, 0.0, -4e200]), 5e200), DEVICES),
}


@pytest.mark.parametrize("x, expected, device", [
    pytest.param(x, expected, device.values[0], id=f"{name}-{device.id}", marks=device.marks)
    for name, ((x, expected), devices) in SMALL_NEGATIVE.items() for device in devices])
def test_violation_and_membership_where_squares_leave_the_range(mod, device, x, expected):
    cone = mod.PsdConeCpp(2)
    assert _violation(cone, x, device) == pytest.approx(expected, rel=1e-15, abs=0.0)
    assert cone.contains(cuda_array(x) if device else x, 0.0) is False


@needs_gpu
@pytest.mark.parametrize("x", [np.array([0.0, 1e-14, 0.0]), np.array([1e-20, 3e-20, -2e-20]),
                               np.array([1e160, 2e160, -1e160]),
                               np.array([3.0, 1e-200, -1.0])],
                         ids=["[0, 1e-14, 0]", "1e-20", "1e160", "tiny coupling"])
def test_gpu_order_two_projection_agrees_with_the_host(mod, x):
    cone = mod.PsdConeCpp(2)
    gpu, host = _project(cone, x, True), _project(cone, x, False)
    assert np.all(np.isfinite(gpu))
    assert np.allclose(gpu, host, rtol=1e-14, atol=1e-15 * np.max(np.abs(host)))


def test_subnormal_matrix_of_order_60_projects_as_its_unit_scale_copy(mod):
    # svec entries in {-3 ... 3} times the smallest subnormal: the
    # decomposition runs on the matrix brought to unit range, so it stops as
    # at unit scale (instead of rotating to its limit) and scales back.
    n = 60
    ints = np.random.default_rng(60).integers(-3, 4, size=n * (n + 1) // 2).astype(float)
    cone = mod.PsdConeCpp(n)
    unit = _project(cone, ints, False)
    assert _same_bits(_project(cone, np.ldexp(ints, -1074), False), np.ldexp(unit, -1074))
    assert _same_bits(_violation(cone, np.ldexp(ints, -1074), False),
                      np.ldexp(_violation(cone, ints, False), -1074))
