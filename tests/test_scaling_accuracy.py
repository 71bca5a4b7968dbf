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

def _soc_pairs():
    """(name, s, z): margins (s_0 - |s_1|) / s_0 from 1e-6 to 1e-10, the pair of
    nearly opposite boundary points whose u = P(s^-1/2) z has a second spectral
    value of about 1e-20 of its first, and complementary pairs (spectral values
    1 and 1e-10, swapped between s and z) as the end of an interior-point run
    makes them."""
    rng = np.random.default_rng(5)
    out = []
    for delta in (1e-8, 1e-10):
        tail = (1.0 - delta) * np.array([0.6, 0.8])
        out.append((f"opposite {delta:g}, n=3 (0.6, 0.8)", np.concatenate([[1.0], tail]),
                    np.concatenate([[1.0], -tail])))
    for n in (3, 7):
        direction = rng.standard_normal(n - 1)
        direction /= np.linalg.norm(direction)
        other = rng.standard_normal(n - 1)
        other /= np.linalg.norm(other)
        for delta in (1e-6, 1e-8, 1e-10):
            s = np.concatenate([[1.0], (1.0 - delta) * direction])
            out.append((f"margin {delta:g}, n={n}", s, np.concatenate([[2.0], 0.5 * other])))
            out.append((f"opposite {delta:g}, n={n}", s, np.concatenate([[1.0], -s[1:]])))
        for small in (1e-6, 1e-10):
            # x = l1/2 (1, d) + l2/2 (1, -d) has spectral values l1 and l2.
            def spectral(l1, l2):
                return np.concatenate([[(l1 + l2) / 2], (l1 - l2) / 2 * direction])
            out.append((f"complementary {small:g}, n={n}", spectral(1.0, small),
                        spectral(small, 1.0)))
    return out


SOC_PAIRS = _soc_pairs()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name, s, z", SOC_PAIRS, ids=[p[0] for p in SOC_PAIRS])
def test_soc_pairs_near_the_boundary_are_scaled_not_refused(mod, path, name, s, z):
    h = _matrix(mod.SecondOrderConeCpp(len(s)), path, s, z)
    assert exact.relative_error(h, exact.soc_h(s, z)) <= 1e-4
