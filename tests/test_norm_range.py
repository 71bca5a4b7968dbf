"""Projection, violation and membership of the zero, nonnegative, second-order
and exponential cones over the whole float64 range, on host arrays and (on the
stand-in build) CUDA arrays.

The operations are homogeneous: at 2^k x they give 2^k times their result at x.
The unit-scale vectors below have small integer entries, so 2^k x is exact
for k = 600, -600 and -1060 (subnormal), and every sum of squares at k = +-600
leaves the float64 range: the results there must equal the scaled unit-scale
results bit for bit. At -1060 the results themselves are subnormal and
rounded once more, which the reference rounds in its own way: one or two
units of 2^-1074 apart at most.
"""

import math

import mpmath
import numpy as np
import pytest

from conftest import sentinel, with_cuda
from dlpack import cuda_array

DEVICES = ["host", pytest.param("cuda", marks=with_cuda)]
STREAM = 0x5A00
SUBNORMAL_ULP = 2.0 ** -1074

CONES = {
    "zero": lambda mod, rows: mod.ZeroConeCpp(rows),
    "nonnegative": lambda mod, rows: mod.NonnegativeConeCpp(rows),
    "soc": lambda mod, rows: mod.SecondOrderConeCpp(rows),
    "exp": lambda mod, rows: mod.ExponentialConeCpp(rows // 3),
}

# Unit-scale vectors on every branch: inside, on the boundary, projected between,
# projected to 0; exponential blocks with b > 0 outside and inside, b = 0, b < 0.
UNIT = [
    ("zero", [3, -4, 12, 0]),
    ("nonnegative", [-3, 4, -4, 0, 2]),
    ("soc", [2, 1]),
    ("soc", [1, 2]),
    ("soc", [5, 3, 4]),
    ("soc", [1, 3, 4]),
    ("soc", [-6, 3, 4]),
    ("soc", [1, -1, 2, 2, -4, 0, 1]),
    ("exp", [1, 1, 2, 1, 0, -2, -1, -3, 4, 1, 1, 5, 0, 0, 0]),
]


def on(device, x):
    x = np.ascontiguousarray(x, dtype=float)
    return x if device == "host" else cuda_array(x)


def evaluate(mod, kind, op, x, device):
    cone = CONES[kind](mod, len(x))
    if op == "project":
        out = sentinel(len(x))
        cone.project_into(on(device, x), out if device == "host" else cuda_array(out), STREAM)
        return out
    if op == "violation":
        return cone.violation(on(device, x))
    return cone.contains(on(device, x), 0.0)


def check_scaled(mod, kind, op, unit, k, device, rel=0.0):
    x = np.ldexp(np.asarray(unit, dtype=float), k)
    assert np.array_equal(np.ldexp(x, -k), unit)  # the scaled input is exact
    got = evaluate(mod, kind, op, x, device)
    reference = evaluate(mod, kind, op, np.asarray(unit, dtype=float), device)
    if op == "contains":
        assert got is reference
        return
    expected = np.ldexp(reference, k)
    if k < -1022:
        ulps = 2 if kind == "exp" else 1
        np.testing.assert_allclose(got, expected, rtol=0, atol=ulps * SUBNORMAL_ULP)
    elif rel:
        np.testing.assert_allclose(got, expected, rtol=rel, atol=0)
    else:
        assert np.array_equal(got, expected), (got, expected)


def scaled_cases():
    for index, (kind, unit) in enumerate(UNIT):
        for op in ("project", "violation", "contains"):
            for k in (600, -600, -1060):
                # The exponential projection tests b and c against an absolute
                # 1e-8, so it scales only upwards.
                if kind == "exp" and op == "project" and k < 0:
                    continue
                yield pytest.param(kind, op, unit, k, id=f"{kind}{index}-{op}-{k}")


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("kind, op, unit, k", list(scaled_cases()))
def test_results_scale_with_the_input(mod, kind, op, unit, k, device):
    check_scaled(mod, kind, op, unit, k, device)


def tiled(kind, unit, rows):
    x = np.resize(np.asarray(unit, dtype=float), rows)
    if kind == "soc":
        x[0] = -np.floor(0.5 * np.linalg.norm(x[1:]))  # projected between
    return x


# Above the host's thresholds (8192 entries, 4096 blocks: OpenMP sums with
# atomic partials) and three reduction passes on the GPU. The exponential
# block outside with b > 0 has a = 0, so that its boundary value b exp(a / b)
# stays exact at the subnormal scale too: the distances of many equal blocks
# would otherwise share one rounding error.
LARGE = [("zero", [3, -4, 12, 0]), ("nonnegative", [-3, 4, -4, 0, 2]),
         ("soc", [1, 3, -4, 2]), ("exp", [0, 1, -3, 1, 0, -2, -1, -3, 4, 1, 1, 5])]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("k", [600, -600, -1060])
@pytest.mark.parametrize("op", ["project", "violation", "contains"])
@pytest.mark.parametrize("kind, unit", LARGE, ids=[kind for kind, _ in LARGE])
def test_large_vectors_scale_with_the_input(mod, kind, unit, op, k, device):
    if kind == "exp" and op == "project" and k < 0:
        pytest.skip("absolute thresholds of the exponential projection")
    x = tiled(kind, unit, 70002)
    # Threads add their partial sums in any order; only sums of integers
    # (the zero and nonnegative cones, and every host tail norm) are exact then.
    rel = 1e-14 if device == "host" and kind in ("soc", "exp") and op == "violation" else 0.0
    check_scaled(mod, kind, op, x, k, device, rel)


@pytest.mark.parametrize("device", DEVICES)
def test_reproducers(mod, device):
    soc = mod.SecondOrderConeCpp(2)
    inside = np.array([2e200, 1e200])
    assert evaluate(mod, "soc", "project", inside, device).tolist() == inside.tolist()
    assert soc.contains(on(device, inside)) is True
    assert soc.violation(on(device, inside)) == 0.0

    outside = np.array([1e-200, 2e-200])
    projected = evaluate(mod, "soc", "project", outside, device)
    np.testing.assert_allclose(projected, [1.5e-200, 1.5e-200], rtol=1e-15)
    assert soc.violation(on(device, outside)) == pytest.approx(0.5e-200 * math.sqrt(2.0),
                                                               rel=1e-15, abs=0.0)
    assert soc.contains(on(device, outside), 0.0) is False

    assert mod.ZeroConeCpp(1).violation(on(device, [1e-200])) == 1e-200
    assert mod.ExponentialConeCpp(1).violation(on(device, [45.0, 0.125, 0.0])) == pytest.approx(
        0.125 * math.exp(360.0), rel=1e-14, abs=0.0)


@pytest.mark.parametrize("device", DEVICES)
def test_soc_distance_too_small_to_square_beside_an_ordinary_tail_norm(mod, device):
    # The tail's sum of squares is 2^-1000, kept; the distance (r - t) / sqrt(2)
    # just outside the boundary is 2^-552 / sqrt(2), its square subnormal.
    x = np.array([1.0 - 2.0 ** -52, 1.0]) * 2.0 ** -500
    assert mod.SecondOrderConeCpp(2).violation(on(device, x)) == pytest.approx(
        2.0 ** -552 / math.sqrt(2.0), rel=1e-15, abs=0.0)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("kind, x, expected", [
    ("zero", [math.inf, 1e-200], math.inf),  # a rescued sum keeps an infinite entry
    ("zero", [1e300, math.nan], math.nan),
    ("nonnegative", [-1e-200, -math.inf], math.inf),
    ("nonnegative", [1e-200, math.nan, -1e200], 1e200),  # NaN entries count 0
    ("soc", [math.inf, 1e-200, 0.0], math.nan),  # inside: inf - inf
    ("soc", [-math.inf, 1e-200, 0.0], math.inf),
    ("exp", [1e300, 1e-300, 0.0, 0.0, -math.inf, 1.0], math.inf),
])
def test_non_finite_entries(mod, kind, x, expected, device):
    got = evaluate(mod, kind, "violation", np.array(x), device)
    assert got == expected or (math.isnan(expected) and math.isnan(got))


@pytest.mark.parametrize("device", DEVICES)
def test_exponential_boundary_where_exp_alone_is_subnormal(mod, device):
    # a / b = -730: exp(-730) is subnormal with about 20 significant bits,
    # b exp(-730) a normal number with all of them.
    b = 2.0 ** 600
    with mpmath.workdps(40):
        t = float(mpmath.mpf(b) * mpmath.exp(-730))
    cone = mod.ExponentialConeCpp(1)
    assert cone.violation(on(device, [-730 * b, b, 0.0])) == pytest.approx(t, rel=1e-15, abs=0.0)
    out = evaluate(mod, "exp", "project", np.array([-730 * b, b, -1.0]), device)
    assert out[2] == pytest.approx(t, rel=1e-15, abs=0.0)
