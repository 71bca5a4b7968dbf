"""Scaling matrices where an interior-point solver asks for them: small,
large and ill-conditioned PSD pairs and second-order pairs close to the
boundary, on every path, against the exact matrix of the same formula.
The GPU paths run on the stand-in build only."""
import functools
import math

import numpy as np
import pytest

import exact
from conftest import HAS_CUDA

if HAS_CUDA:
    from dlpack import cuda_array


def _dense_pattern(m):
    indptr = np.arange(0, m * m + 1, m, dtype=np.int64)
    indices = np.tile(np.arange(m, dtype=np.int64), m)
    return indptr, indices


def _host_array(cone, s, z):
    return cone.nt_scaling_matrix_array(s, z)


def _host_batch(cone, s, z):
    out = np.full(cone.rows * cone.rows, -7.25)
    cone.nt_scaling_matrix_batch_into(s, z, out, 1)
    return out


def _host_fill(cone, s, z):
    values = np.full(cone.rows * cone.rows, -7.25)
    cone.hmatrix_csr_values_into(s, z, *_dense_pattern(cone.rows), values, 0)
    return values


def _gpu_batch(member):
    def run(cone, s, z):
        out = np.full(cone.rows * cone.rows, -7.25)
        getattr(cone, member)(cuda_array(s), cuda_array(z), cuda_array(out), 1)
        return out
    return run


def _gpu_fill(cone, s, z):
    values = np.full(cone.rows * cone.rows, -7.25)
    indptr, indices = _dense_pattern(cone.rows)
    cone.hmatrix_csr_values_into(cuda_array(s), cuda_array(z), cuda_array(indptr),
                                 cuda_array(indices), cuda_array(values), 0)
    return values


HOST_PATHS = {"array": _host_array, "batch": _host_batch, "fill": _host_fill}
GPU_PATHS = {"gpu batch": _gpu_batch("nt_scaling_matrix_batch_into"),
             "gpu custom": _gpu_batch("nt_scaling_matrix_batch_custom_into"),
             "gpu cublas": _gpu_batch("nt_scaling_matrix_batch_cublas_into"),
             "gpu fill": _gpu_fill}
PATHS = [pytest.param(run, id=name) for name, run in HOST_PATHS.items()] + [
    pytest.param(run, id=name, marks=pytest.mark.skipif(not HAS_CUDA, reason="needs the "
                                                        "GPU stand-in build"))
    for name, run in GPU_PATHS.items()]


def _matrix(cone, path, s, z):
    return np.asarray(path(cone, s, z)).reshape(cone.rows, cone.rows)


# --- PSD -----------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _psd_case(n, cond):
    """A pair with cond(S) = cond(Z) = cond at unit scale, and its exact H."""
    rng = np.random.default_rng(1000 * n + int(math.log10(cond)))
    s, z = exact.spd_svec(rng, n, cond), exact.spd_svec(rng, n, cond)
    return s, z, exact.psd_h(s, z, n)


# (cond, exponents k of the scales 4^k, bound on eH, bound on the difference
# from the matrix at scale 1). Powers of two scale the inputs exactly, and the
# exact H does not depend on the scale; what is left of a difference is the
# last bit of pow amplified by the conditioning.
PSD_ACCURACY = [
    (10.0, (-30, -13, 13, 30), 1e-11, 1e-13),  # 4^30 ~ 1.2e18
    (1e3, (-13, 13), 1e-10, 1e-11),           # 4^13 ~ 6.7e7
    (1e6, (-13, 13), 1e-5, 1e-6),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 12])
@pytest.mark.parametrize("cond, exponents, bound, spread", PSD_ACCURACY,
                         ids=[f"cond{c:g}" for c, *_ in PSD_ACCURACY])
def test_psd_scaling_is_accurate_at_every_scale(mod, path, n, cond, exponents, bound, spread):
    s, z, h_exact = _psd_case(n, cond)
    cone = mod.PsdConeCpp(n)
    unscaled = _matrix(cone, path, s, z)
    assert exact.relative_error(unscaled, h_exact) <= bound
    for k in exponents:
        h = _matrix(cone, path, s * 4.0**k, z * 4.0**k)
        assert exact.relative_error(h, h_exact) <= bound, k
        assert exact.relative_error(h, unscaled) <= spread, k


ROOT2 = math.sqrt(2.0)
# Order-2 pairs that absolute thresholds get wrong or refuse: (s, z, bound).
PSD2_PAIRS = {
    "small scale": (1e-6 * np.array([2.0, 0.5 * ROOT2, 2.0]), 1e-6 * np.array([1.0, 0.0, 1.0]),
                    1e-13),
    "small, skewed": (1e-8 * np.array([2.0, 0.5 * ROOT2, 1.0]),
                      1e-8 * np.array([1.0, -0.3 * ROOT2, 3.0]), 1e-13),
    # Eigenvalues 1 and 1e-9 in S (cond 1e9), and Z = I.
    "nearly singular": (exact.svec(np.array([[0.5 + 0.5e-9, 0.5 - 0.5e-9],
                                             [0.5 - 0.5e-9, 0.5 + 0.5e-9]])),
                        np.array([1.0, 0.0, 1.0]), 1e-6),
    # Near the central path Z ~ mu S^-1: the middle matrix is almost a
    # multiple of I, where a divided difference of its eigenvalues cancels.
    "nearly isotropic middle": (np.array([2.0, 0.5 * ROOT2, 1.0]),
                                1e-6 * exact.svec(np.linalg.inv(
                                    np.array([[2.0, 0.5], [0.5, 1.0]])) + 1e-9 * np.eye(2)),
                                1e-13),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("s, z, bound", PSD2_PAIRS.values(), ids=PSD2_PAIRS.keys())
def test_psd_order_two_pairs_near_the_boundary(mod, path, s, z, bound):
    h = _matrix(mod.PsdConeCpp(2), path, s, z)
    assert exact.relative_error(h, exact.psd_h(s, z, 2)) <= bound


def _rotated_svec(angle, l1, l2):
    q = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    return exact.svec((q * [l1, l2]) @ q.T)


CLOSED_FORM_PATHS = [p for p in PATHS if p.id in ("batch", "gpu batch", "gpu custom",
                                                  "gpu cublas", "gpu fill")]


@pytest.mark.parametrize("path", CLOSED_FORM_PATHS)
def test_psd_order_two_closed_form_keeps_tiny_eigenvalues(mod, path):
    # S and Z with eigenvalues 1 and 1e-9 each: the middle matrix has an
    # eigenvalue near 1e-18 of its largest, which only det(S) det(Z) resolves.
    s, z = _rotated_svec(0.3, 1.0, 1e-9), _rotated_svec(1.1, 1.0, 1e-9)
    h = _matrix(mod.PsdConeCpp(2), path, s, z)
    assert exact.relative_error(h, exact.psd_h(s, z, 2)) <= 1e-7


# --- Second-order --------------------------------------------------------------

def _spectral(l1, l2, direction):
    """x = l1/2 (1, d) + l2/2 (1, -d): spectral values l1 and l2."""
    return np.concatenate([[(l1 + l2) / 2], (l1 - l2) / 2 * direction])


def _soc_pairs():
    """(name, margin, s, z) with margin the smaller of (x_0 - |x_1|) / x_0 of s
    and z: a boundary s with an interior z, nearly opposite boundary points
    (u = P(s^1/2) z then has a second spectral value of about margin^2 of its
    first), complementary pairs (spectral values 1 and margin, swapped between
    s and z, as the end of an interior-point run makes them), and the pair
    s = (1, 1 - margin, 0), z = (1, 0, 0.5) whose three quadratic
    representations multiply to 1e15 where |H| is 1e8."""
    rng = np.random.default_rng(5)
    out = []
    for n in (3, 7):
        direction = rng.standard_normal(n - 1)
        direction /= np.linalg.norm(direction)
        other = rng.standard_normal(n - 1)
        other /= np.linalg.norm(other)
        for delta in (1e-1, 1e-2, 1e-4, 1e-6, 1e-8, 1e-10):
            s = np.concatenate([[1.0], (1.0 - delta) * direction])
            out.append((f"margin {delta:g}, n={n}", delta, s,
                        np.concatenate([[2.0], 0.5 * other])))
            out.append((f"opposite {delta:g}, n={n}", delta, s, np.concatenate([[1.0], -s[1:]])))
            l2 = delta / (2 - delta)  # the margin 2 l2 / (1 + l2) is delta
            out.append((f"complementary {delta:g}, n={n}", delta, _spectral(1.0, l2, direction),
                        _spectral(l2, 1.0, direction)))
    for delta in (1e-2, 1e-8, 1e-10):
        out.append((f"issue pair {delta:g}", delta, np.array([1.0, 1.0 - delta, 0.0]),
                    np.array([1.0, 0.0, 0.5])))
        tail = (1.0 - delta) * np.array([0.6, 0.8])
        out.append((f"opposite {delta:g}, n=3 (0.6, 0.8)", delta, np.concatenate([[1.0], tail]),
                    np.concatenate([[1.0], -tail])))
    return out


SOC_PAIRS = _soc_pairs()


def _soc_bound(margin):
    """eH allowed: the tail norm of a float64 input carries about 2^-53 / margin
    into s_0 - |s_1|."""
    return 1e-13 if margin >= 0.1 else 1e-10 if margin >= 1e-4 else 1e-5


def _soc_residual_bound(name, margin):
    if margin >= 1e-2:
        return 1e-12
    if name.startswith("issue pair"):
        return 1e-6 if margin >= 1e-8 else 1e-4
    return None


@functools.lru_cache(maxsize=None)
def _soc_exact(index):
    _, _, s, z = SOC_PAIRS[index]
    return exact.soc_h(s, z)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("index", range(len(SOC_PAIRS)), ids=[p[0] for p in SOC_PAIRS])
def test_soc_nt_matrix_near_the_boundary(mod, path, index):
    name, margin, s, z = SOC_PAIRS[index]
    cone = mod.SecondOrderConeCpp(len(s))
    h = _matrix(cone, path, s, z)
    np.testing.assert_array_equal(h, h.T)
    assert exact.relative_error(h, _soc_exact(index)) <= _soc_bound(margin)
    bound = _soc_residual_bound(name, margin)
    if bound is not None:
        maps_s, maps_inverse = exact.soc_residuals(h, s, z)
        assert maps_s <= bound and maps_inverse <= bound
    if margin >= 1e-2:  # every path gives the host array's matrix to rounding
        assert exact.relative_error(h, _matrix(cone, _host_array, s, z)) <= 1e-13


# --- Second-order over the whole float64 range ------------------------------------

def _soc_unit_pair(n):
    rng = np.random.default_rng(300 + n)
    s, z = rng.standard_normal(n), rng.standard_normal(n)
    s[0] = np.linalg.norm(s[1:]) + 0.5
    z[0] = np.linalg.norm(z[1:]) + 0.3
    return s, z


# Exponents a, b of the factors 4^a (s) and 4^b (z): the extremes of the range
# and a spread in between.
RANGE_EXPONENTS = (-498, -497, -300, -64, -1, 0, 1, 37, 256, 497, 498)


def _all_normal(h):
    return bool(np.all(np.isfinite(h)) and np.all(np.abs(h) >= np.finfo(float).tiny))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("n", [1, 3, 6])
def test_soc_scaling_is_exact_over_the_range(mod, path, n):
    # H(4^a s, 4^b z) = 4^(b-a) H(s, z) holds exactly; every path normalises
    # by exact powers of two, so wherever the entries are normal numbers it
    # holds bit for bit.
    s, z = _soc_unit_pair(n)
    cone = mod.SecondOrderConeCpp(n)
    unscaled = _matrix(cone, path, s, z)
    host = path in HOST_PATHS.values()
    checked = 0
    for a in RANGE_EXPONENTS:
        for b in RANGE_EXPONENTS:
            with np.errstate(over="ignore", under="ignore"):
                expected = np.ldexp(unscaled, 2 * (b - a))
                largest = np.ldexp(np.max(np.abs(unscaled)), 2 * (b - a))
            if host and (np.isinf(largest) or largest == 0.0):
                # H itself is not representable: refused, never inf or 0.
                with pytest.raises(RuntimeError, match="requires strictly interior"):
                    _matrix(cone, path, np.ldexp(s, 2 * a), np.ldexp(z, 2 * b))
                continue
            if not _all_normal(expected):
                continue
            h = _matrix(cone, path, np.ldexp(s, 2 * a), np.ldexp(z, 2 * b))
            np.testing.assert_array_equal(h, expected, err_msg=f"a={a} b={b}")
            checked += 1
    assert checked > 40


def _soc_range_cases():
    """(name, s, z): pairs whose det(z) / det(s), H itself or z's tail squares
    leave the float64 range although H is representable."""
    return [
        ("det ratio underflows", [1.0, 0.0, 0.0], [1e-170, 0.0, 0.0]),
        ("det ratio underflows, n=1", [1.0], [1e-320]),
        ("H near 1e160", [1e-80, 0.0, 0.0], [1e80, 0.0, 0.0]),
        ("H near 1e180, n=1", [1e-100], [1e80]),
        ("tiny z", [1.5e-100, 0.5e-100, 0.5e-100], [1.3e-200, 0.6e-200, 0.5e-200]),
        ("tiny tails", [1.0, 1e-170, -2e-170], [2.0, 3e-170, 1e-170]),
        ("huge s, tiny z", [1.5e150, 0.5e150, -0.4e150, 0.2e150], [1.3e-150, 0.6e-150, 0.5e-150, 0.0]),
    ]


SOC_RANGE = _soc_range_cases()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name, s, z", SOC_RANGE, ids=[c[0] for c in SOC_RANGE])
def test_soc_pairs_beyond_the_range_of_their_squares(mod, path, name, s, z):
    s, z = np.array(s), np.array(z)
    h = _matrix(mod.SecondOrderConeCpp(len(s)), path, s, z)
    h_exact = exact.soc_h(s, z, digits=400)
    assert exact.relative_error(h, h_exact) <= 4e-15
    if len(s) == 1:
        assert h[0, 0] == z[0] / s[0]
    # Row 0 holds 2 v_0 v_i: each entry right to its own scale, tiny ones too.
    np.testing.assert_allclose(h[0], h_exact[0], rtol=4e-15, atol=0)


@pytest.mark.parametrize("path", [p for p in PATHS if p.id in HOST_PATHS])
@pytest.mark.parametrize("s, z", [([1e-200, 0.0, 0.0], [1e200, 0.0, 0.0]),
                                  ([1e-200], [1e200]),
                                  ([1e200, 0.0, 0.0], [1e-200, 0.0, 0.0]),
                                  ([1e300], [1e-100])],
                         ids=["overflows", "overflows, n=1", "underflows", "underflows, n=1"])
def test_soc_host_paths_refuse_an_unrepresentable_matrix(mod, path, s, z):
    cone = mod.SecondOrderConeCpp(len(s))
    with pytest.raises(RuntimeError, match="^SOC (NT scaling|sparse H fill) requires strictly "
                                           "interior cone vectors$"):
        path(cone, np.array(s), np.array(z))
