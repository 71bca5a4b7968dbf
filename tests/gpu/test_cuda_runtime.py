"""Projection, violation and membership on CUDA arrays (cuda/cuda_runtime.cu)
through the cone members, against the host path of the same cone."""

import math

import numpy as np
import pytest

from conftest import sentinel
from dlpack import cuda_array

STREAM = 0x5A00  # a caller's stream handle; the stand-in runs every stream in order
LEGACY = 0
BLOCK = (256, 1, 1)


def gpu(x, device=0):
    return cuda_array(np.ascontiguousarray(x, dtype=float), device)


def launched(standin):
    return [(r["kernel"], r["grid"][0], r["block"], r["shared_bytes"], r["stream"])
            for r in standin.launches()]


def runtime_calls(standin):
    """Runtime calls and launches of the exported function, in order (the
    device-count query of the cone member's runtime check left out)."""
    return [c["name"] for c in standin.calls() if c["name"] != "cudaGetDeviceCount"]


def soc_data(rng, n):
    x = rng.normal(size=n)
    x[0] = rng.uniform(-1.5, 1.5) * math.sqrt(n)  # head on either side of the tail norm
    return x


def exp_data(rng, n):
    x = rng.normal(size=n)
    x[1::3][::4] = 0.0  # some b = 0 triples
    x[1::3][1::4] = 1e-9  # and some with b tiny
    return x


# Per cone: the cone of a given size, and test data of a given row count.
CONES = {
    "zero": (lambda mod, n: mod.ZeroConeCpp(n), lambda rng, n: rng.normal(size=n)),
    "nonnegative": (lambda mod, n: mod.NonnegativeConeCpp(n), lambda rng, n: rng.normal(size=n)),
    "soc": (lambda mod, n: mod.SecondOrderConeCpp(n), soc_data),
    "exp": (lambda mod, n: mod.ExponentialConeCpp(n), exp_data),
}

# Sizes cover one, two and three reduction passes (256 and 65536 elements).
CASES = [(kind, n) for kind in ("zero", "nonnegative", "soc") for n in (1, 2, 256, 257, 65537)]
CASES += [("exp", blocks) for blocks in (1, 5, 300)]


@pytest.mark.parametrize("kind, size", CASES)
def test_members_match_the_host_path(mod, standin, kind, size):
    make, data = CONES[kind]
    cone = make(mod, size)
    rows = cone.rows
    x = data(np.random.default_rng(size), rows)

    host, dev = sentinel(rows), sentinel(rows)
    cone.project_into(x, host)
    cone.project_into(gpu(x), cuda_array(dev), STREAM)
    if kind == "soc":  # the tail norm is summed in another order
        np.testing.assert_allclose(dev, host, rtol=1e-12, atol=1e-300)
    else:
        assert np.array_equal(dev, host)

    # x itself, and its projection (inside up to rounding).
    for v in (x, host):
        assert cone.violation(gpu(v)) == pytest.approx(cone.violation(v), rel=1e-12, abs=1e-13)
        for atol in (1e-8, 0.5, 4.0):
            assert cone.contains(gpu(v), atol) == cone.contains(v, atol), (v, atol)


@pytest.mark.parametrize("n, grids", [
    (1, [1]), (256, [1]), (257, [2, 1]), (65536, [256, 1]), (65537, [257, 2, 1]),
])
def test_reductions_take_one_pass_per_factor_of_256(mod, standin, n, grids):
    # Sums: k ones add up exactly.
    assert mod.ZeroConeCpp(n).violation(gpu(np.ones(n))) == math.sqrt(n)
    assert launched(standin) == [("reduce_sum_sq_kernel", g, BLOCK, 0, LEGACY) for g in grids]
    assert [(a["kind"], a["bytes"]) for a in standin.allocations()] == [
        ("cudaMalloc", 8 * g) for g in grids]
    # Each pass frees the previous pass's buffer once its reader is enqueued;
    # the last value is copied back, then the device is synchronised.
    expected = ["cudaSetDevice"]
    for p in range(len(grids)):
        expected += ["cudaMalloc", "reduce_sum_sq_kernel"] + (["cudaFree"] if p else [])
    assert runtime_calls(standin) == expected + ["cudaMemcpy", "cudaFree", "cudaDeviceSynchronize"]

    # Maxima: the one entry outside sits in the last block of the first pass.
    standin.reset()
    x = np.ones(n)
    x[-1] = -1.0
    cone = mod.NonnegativeConeCpp(n)
    assert not cone.contains(gpu(x), 0.5)
    assert cone.contains(gpu(x), 1.0)
    assert launched(standin)[: len(grids)] == [
        ("reduce_max_kernel", g, BLOCK, 0, LEGACY) for g in grids]


def aligned_pair(n, x_offset, out_offset):
    """x and out of n doubles starting x_offset and out_offset bytes past a
    32-byte boundary."""
    def at(offset):
        raw = np.zeros(n + 8)
        start = (-raw.ctypes.data % 32 + offset) // 8
        return raw[start:start + n]
    return at(x_offset), at(out_offset)


WIDTH_CASES = [(n, off, off) for n in range(1, 10) for off in (0, 8, 16, 24)]
WIDTH_CASES += [(8, 0, 16), (8, 16, 0), (4, 0, 8)]


@pytest.mark.parametrize("n, x_offset, out_offset", WIDTH_CASES)
def test_nonnegative_projection_widths(mod, standin, n, x_offset, out_offset):
    x, out = aligned_pair(n, x_offset, out_offset)
    x[:] = np.linspace(-2.0, 2.0, n)
    x[n // 2] = np.nan
    out[:] = -7.25
    mod.NonnegativeConeCpp(n).project_into(cuda_array(x), cuda_array(out), STREAM)
    expected = np.where(x > 0, x, 0.0)
    assert np.array_equal(out, expected)

    if n % 4 == 0 and x_offset % 32 == 0 and out_offset % 32 == 0:
        kernel, items = "nonnegative4_kernel", n // 4
    elif n % 2 == 0 and x_offset % 16 == 0 and out_offset % 16 == 0:
        kernel, items = "nonnegative2_kernel", n // 2
    else:
        kernel, items = "nonnegative_kernel", n
    assert launched(standin) == [(kernel, (items + 255) // 256, BLOCK, 0, STREAM)]


@pytest.mark.parametrize("n", [1000, 4096 * 256 + 4])
def test_nonnegative_projection_grid_covers_every_item(mod, standin, n):
    x, out = aligned_pair(n, 0, 0)
    x[:] = -1.0
    x[-1] = 3.0
    out[:] = -7.25
    mod.NonnegativeConeCpp(n).project_into(cuda_array(x), cuda_array(out))
    assert out[-1] == 3.0 and not out[:-1].any()
    assert launched(standin) == [("nonnegative4_kernel", (n // 4 + 255) // 256, BLOCK, 0, LEGACY)]


def test_projections_run_on_the_callers_stream(mod, standin):
    x = np.array([1.0, 3.0, 4.0])
    out = sentinel(3)
    mod.ZeroConeCpp(3).project_into(gpu(x), cuda_array(out), STREAM)
    assert np.array_equal(out, np.zeros(3)) and not np.signbit(out).any()
    memsets = [c for c in standin.calls() if c["name"] == "cudaMemsetAsync"]
    assert [(c["stream"], c["device"]) for c in memsets] == [(STREAM, 0)]
    assert standin.launches() == [] and standin.allocations() == []

    standin.reset()
    mod.ExponentialConeCpp(300).project_into(gpu(np.ones(900)), cuda_array(sentinel(900)), STREAM)
    assert launched(standin) == [("exp_project_kernel", 2, BLOCK, 0, STREAM)]


@pytest.mark.parametrize("n, grids", [(1, []), (3, [1]), (300, [2, 1])])
def test_soc_projection_is_ordered_on_the_callers_stream(mod, standin, n, grids):
    # x may come from work on a non-blocking stream, which the legacy default
    # stream would not wait for: the tail norm's passes, the copies of its sum
    # and of the head, and the host's wait all go to the caller's stream,
    # before the kernel. A length of 1 has no tail, only the head to fetch.
    cone = mod.SecondOrderConeCpp(n)
    x = np.linspace(-1.0, 2.0, n)
    x[0] = 0.5 * np.linalg.norm(x[1:])
    host, dev = sentinel(n), sentinel(n)
    cone.project_into(x, host)
    cone.project_into(gpu(x), cuda_array(dev), STREAM)
    np.testing.assert_allclose(dev, host, rtol=1e-14)
    assert launched(standin) == [("reduce_sum_sq_kernel", g, BLOCK, 0, STREAM) for g in grids] + [
        ("soc_project_kernel", 1 + (n - 1) // 256, BLOCK, 0, STREAM)]
    expected = ["cudaSetDevice"]
    for p in range(len(grids)):
        expected += ["cudaMalloc", "reduce_sum_sq_kernel"] + (["cudaFree"] if p else [])
    expected += ["cudaMemcpyAsync"] * (2 if grids else 1) + ["cudaStreamSynchronize"]
    expected += ["cudaFree"] * bool(grids) + ["soc_project_kernel"]
    assert runtime_calls(standin) == expected
    ordered = {"reduce_sum_sq_kernel", "cudaMemcpyAsync", "cudaStreamSynchronize",
               "soc_project_kernel"}
    assert {c["stream"] for c in standin.calls() if c["name"] in ordered} == {STREAM}


def test_host_results_use_the_legacy_default_stream(mod, standin):
    x = gpu(np.arange(600.0) - 300.0)
    for cone in (mod.ZeroConeCpp(600), mod.NonnegativeConeCpp(600), mod.SecondOrderConeCpp(600),
                 mod.ExponentialConeCpp(200)):
        cone.violation(x)
        cone.contains(x, 1e-8)
    assert {r["stream"] for r in standin.launches()} == {LEGACY}
    assert {c["stream"] for c in standin.calls()} == {LEGACY}
    kernels = {r["kernel"] for r in standin.launches()}
    assert kernels == {"reduce_sum_sq_kernel", "reduce_max_kernel", "soc_violation_kernel",
                       "exp_violation_kernel", "exp_contains_kernel"}


@pytest.mark.parametrize("x, expected", [
    ([-2.0, 0.0, 0.0], 2.0),
    ([0.0, 3.0, 4.0], math.sqrt(12.5)),
    ([0.0, 3.0, 4.0] + [0.0] * 400, math.sqrt(12.5)),  # two passes over the block sums' input
    ([5.0, 3.0, 4.0], 0.0),
])
def test_soc_violation_examples(mod, x, expected):
    assert mod.SecondOrderConeCpp(len(x)).violation(gpu(x)) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("x", [[np.nan, 0.0, 0.0], [np.nan, 3.0, 4.0], [np.nan, -3.0, 0.0],
                               [0.0, 0.0, 0.0]])
def test_soc_projection_takes_the_host_decisions_on_nan_and_zero(mod, x):
    cone = mod.SecondOrderConeCpp(3)
    host, dev = sentinel(3), sentinel(3)
    cone.project_into(np.array(x), host)
    cone.project_into(gpu(x), cuda_array(dev))
    np.testing.assert_array_equal(dev, host)  # a zero tail norm scales the tail by 0


# One block and several: every thread must see the head as it was before
# thread 0 overwrites it.
@pytest.mark.parametrize("n", [3, 256, 257, 1000])
@pytest.mark.parametrize("head_over_norm", [0.25, -2.0])  # projected between, or to 0
def test_soc_projection_in_place_equals_out_of_place(mod, n, head_over_norm):
    cone = mod.SecondOrderConeCpp(n)
    x = np.random.default_rng(n).normal(size=n)
    x[0] = head_over_norm * np.linalg.norm(x[1:])
    apart = sentinel(n)
    cone.project_into(gpu(x), cuda_array(apart), STREAM)
    buffer = np.array(x)
    both = cuda_array(buffer)
    cone.project_into(both, both, STREAM)
    assert buffer.tobytes() == apart.tobytes()


@pytest.mark.parametrize("x0, atol, expected", [
    (-1e-9, 1e-8, True), (-2e-8, 1e-8, False), (0.0, 0.0, True), (np.nan, 1.0, False),
])
def test_soc_contains_of_length_one(mod, standin, x0, atol, expected):
    assert mod.SecondOrderConeCpp(1).contains(gpu([x0]), atol) is expected
    assert standin.launches() == []  # no tail, no reduction


# The device maximum and minimum return the operand that is a number, so NaN
# takes other turns on the GPU than on the host; these are the GPU's answers.
@pytest.mark.parametrize("x, expected", [
    ([1.0, 0.0, -1.0], [0.0, 0.0, 0.0]),
    ([-1.0, 0.0, 2.0], [-1.0, 0.0, 2.0]),
    ([np.nan, -1.0, np.nan], [0.0, 0.0, 0.0]),
    ([1.0, 1.0, np.nan], [1.0, 1.0, math.e]),
    ([np.nan, 1.0, 0.5], [np.nan, 1.0, 0.5]),  # NaN ratio clamps to -745: t is tiny
    ([2.0, np.nan, 3.0], [0.0, 0.0, 3.0]),  # a NaN b takes the b <= 0 rule
])
def test_exp_projection_examples(mod, x, expected):
    out = sentinel(3)
    mod.ExponentialConeCpp(1).project_into(gpu(x), cuda_array(out))
    np.testing.assert_allclose(out, expected, rtol=1e-15)


@pytest.mark.parametrize("kind, x, expected", [
    ("exp_violation", [1.0, 1.0, np.nan], 0.0),  # a NaN difference counts 0
    ("exp_violation", [np.nan, 0.0, -2.0], 2.0),
    ("zero_contains", [np.nan, 0.0, 0.0], False),  # a NaN maximum in slot 0
    ("nonnegative_contains", [np.nan, -1.0, 0.0], True),
])
def test_nan_rules_of_the_reductions(mod, kind, x, expected):
    if kind == "exp_violation":
        assert mod.ExponentialConeCpp(1).violation(gpu(x)) == expected
    elif kind == "zero_contains":
        assert mod.ZeroConeCpp(3).contains(gpu(x), 1e-8) is expected
    else:
        assert mod.NonnegativeConeCpp(3).contains(gpu(x), 1.0) is expected


@pytest.mark.parametrize("make", [lambda mod: mod.ZeroConeCpp(0),
                                  lambda mod: mod.NonnegativeConeCpp(0)])
def test_empty_inputs_enqueue_nothing(mod, standin, make):
    cone = make(mod)
    empty = gpu(np.zeros(0))
    cone.project_into(empty, cuda_array(np.zeros(0)), STREAM)
    assert cone.violation(empty) == 0.0
    assert cone.contains(empty, 1e-8) is True
    assert cone.contains(empty, 0.0) is True
    assert cone.contains(empty, -1e-300) is False
    assert standin.launches() == [] and standin.allocations() == []
    assert set(runtime_calls(standin)) == {"cudaSetDevice"}


def svec2(a, b, c):
    return np.array([a, math.sqrt(2.0) * b, c])


PSD2_MATRICES = [
    (1.0, 0.0, -1.0),  # diag(1, -1): projection diag(1, 0), violation 1
    (-1.0, 0.0, 2.0),  # the eigenvector of the positive eigenvalue is e2
    (2.0, 0.0, -1.0),
    (3.0, 1.0, 2.0),  # positive definite: unchanged
    (1.0, 2.0, 1.0),  # indefinite, eigenvalues 3 and -1
    (-2.0, 0.5, -1.0),  # negative definite: projection 0
    (0.0, 1e-15, -1e-15),
    (0.5, -3.0, 0.25),
    (0.0, 0.0, 0.0),
]


@pytest.mark.parametrize("a, b, c", PSD2_MATRICES)
def test_psd2_members_match_the_host_path(mod, standin, a, b, c):
    cone = mod.PsdConeCpp(2)
    x = svec2(a, b, c)
    host, dev = sentinel(3), sentinel(3)
    cone.project_into(x, host)
    cone.project_into(gpu(x), cuda_array(dev), STREAM)
    # The host decomposes by Jacobi rotations, the kernel in closed form.
    np.testing.assert_allclose(dev, host, rtol=1e-13, atol=1e-15)
    for v in (x, host):
        assert cone.violation(gpu(v)) == pytest.approx(cone.violation(v), rel=1e-13, abs=1e-15)
        for atol in (1e-8, 0.5, 1.5):
            assert cone.contains(gpu(v), atol) == cone.contains(v, atol), (v, atol)
    # One thread each: the projection on the caller's stream, the violation on
    # the legacy default stream with a one-double result copied back.
    assert set(launched(standin)) == {("psd2_project_kernel", 1, (1, 1, 1), 0, STREAM),
                                      ("psd2_violation_kernel", 1, (1, 1, 1), 0, LEGACY)}
    assert {(r["kind"], r["bytes"]) for r in standin.allocations()} == {("cudaMalloc", 8)}


def test_psd2_violation_copies_back_after_the_kernel(mod, standin):
    cone = mod.PsdConeCpp(2)
    assert cone.violation(gpu(svec2(1.0, 0.0, -1.0))) == 1.0
    assert not cone.contains(gpu(svec2(1.0, 0.0, -1.0)), 0.5)
    once = ["cudaSetDevice", "cudaMalloc", "psd2_violation_kernel", "cudaMemcpy", "cudaFree",
            "cudaDeviceSynchronize"]
    assert runtime_calls(standin) == once + once


def test_the_requested_device_is_made_current_and_left_current(mod, standin):
    cone = mod.SecondOrderConeCpp(300)
    x = gpu(np.ones(300), device=1)
    cone.violation(x)
    assert standin.current_device() == 1
    standin.reset()  # device 0 current again, logs cleared
    cone.project_into(x, cuda_array(sentinel(300), device=1), STREAM)
    assert standin.current_device() == 1
    assert {r["device"] for r in standin.launches()} == {1}
    assert {c["device"] for c in standin.calls() if c["name"] != "cudaGetDeviceCount"} == {1}


def run(mod, member, n=300, device=0, x=None):
    """One member of one cone on CUDA arrays of n entries on `device`."""
    kind, op = member.split(".")
    cone = {"zero": mod.ZeroConeCpp, "nonnegative": mod.NonnegativeConeCpp,
            "soc": mod.SecondOrderConeCpp,
            "exp": lambda n: mod.ExponentialConeCpp(n // 3),
            "psd": lambda n: mod.PsdConeCpp(2)}[kind](n)
    x = cuda_array(np.linspace(-1.0, 2.0, n) if x is None else x, device)
    if op == "project":
        return cone.project_into(x, cuda_array(sentinel(n), device), STREAM)
    if op == "violation":
        return cone.violation(x)
    return cone.contains(x, 1.0)


MEMBERS = [f"{kind}.{op}" for kind in ("zero", "nonnegative", "soc", "exp", "psd")
           for op in ("project", "violation", "contains")]


@pytest.mark.parametrize("member", MEMBERS)
def test_an_unknown_device_fails_before_anything_is_enqueued(mod, standin, member):
    with pytest.raises(RuntimeError, match="^cudaSetDevice failed: invalid device ordinal$"):
        run(mod, member, n=3 if member.startswith("psd") else 300, device=2)
    assert runtime_calls(standin) == ["cudaSetDevice"]
    assert standin.peek_at_last_error() == standin.cudaSuccess


def expect_failure(standin, name, code, call):
    message = f"^{name} failed: {standin.error_string(code)}$"
    with pytest.raises(RuntimeError, match=message):
        call()
    # Nothing stale is left for the next launch check to report.
    assert standin.peek_at_last_error() == standin.cudaSuccess
    assert standin.live_allocations() == 0


@pytest.mark.parametrize("member, n, kernel", [
    ("zero.violation", 70000, "reduce_sum_sq_kernel"),
    ("zero.contains", 70000, "reduce_max_kernel"),
    ("soc.project", 300, "soc_project_kernel"),
    ("soc.violation", 300, "soc_violation_kernel"),
    ("soc.violation", 300, "reduce_sum_sq_kernel"),
    ("exp.project", 300, "exp_project_kernel"),
    ("exp.violation", 300, "exp_violation_kernel"),
    ("exp.contains", 300, "exp_contains_kernel"),
    ("exp.contains", 300, "reduce_max_kernel"),
    ("psd.project", 3, "psd2_project_kernel"),
    ("psd.violation", 3, "psd2_violation_kernel"),
    ("psd.contains", 3, "psd2_violation_kernel"),
])
def test_launch_failures_name_the_kernel(mod, standin, member, n, kernel):
    code = standin.cudaErrorLaunchOutOfResources
    standin.fail_next_launch(code, kernel)
    expect_failure(standin, kernel, code, lambda: run(mod, member, n))
    run(mod, member, n)  # the next call runs cleanly


@pytest.mark.parametrize("n, offset, kernel", [
    (8, 0, "nonnegative4_kernel"), (8, 16, "nonnegative2_kernel"), (7, 0, "nonnegative_kernel"),
])
def test_nonnegative_launch_failures_name_the_kernel(mod, standin, n, offset, kernel):
    x, out = aligned_pair(n, offset, offset)
    standin.fail_next_launch(standin.cudaErrorInvalidConfiguration)
    expect_failure(standin, kernel, standin.cudaErrorInvalidConfiguration,
                   lambda: mod.NonnegativeConeCpp(n).project_into(cuda_array(x), cuda_array(out)))


# (member, n, runtime call, which call of it fails). 70000 entries take three
# reduction passes: cudaMalloc x3, cudaFree x3 (two previous inputs, then the
# last buffer), one cudaMemcpy, one cudaDeviceSynchronize.
RUNTIME_FAULTS = [
    ("zero.project", 300, "cudaMemsetAsync", 1),
    ("zero.violation", 70000, "cudaMalloc", 1),
    ("zero.violation", 70000, "cudaMalloc", 3),
    ("zero.violation", 70000, "cudaFree", 1),
    ("zero.violation", 70000, "cudaFree", 3),
    ("zero.violation", 70000, "cudaMemcpy", 1),
    ("zero.violation", 70000, "cudaDeviceSynchronize", 1),
    ("nonnegative.contains", 70000, "cudaMalloc", 2),
    ("soc.project", 300, "cudaMalloc", 2),
    ("soc.project", 300, "cudaMemcpyAsync", 1),  # the tail's sum
    ("soc.project", 300, "cudaMemcpyAsync", 2),  # the head
    ("soc.project", 300, "cudaStreamSynchronize", 1),
    ("soc.project", 300, "cudaFree", 2),
    ("soc.violation", 300, "cudaMalloc", 3),  # the block sums of the violation kernel
    ("soc.violation", 300, "cudaFree", 4),
    ("soc.contains", 300, "cudaMemcpy", 1),  # the head, copied first
    ("exp.violation", 900, "cudaMalloc", 1),
    ("exp.violation", 900, "cudaFree", 2),
    ("exp.contains", 900, "cudaMalloc", 2),
    ("exp.contains", 900, "cudaDeviceSynchronize", 1),
    ("psd.violation", 3, "cudaMalloc", 1),
    ("psd.violation", 3, "cudaMemcpy", 1),
    ("psd.violation", 3, "cudaFree", 1),
    ("psd.contains", 3, "cudaDeviceSynchronize", 1),
]


@pytest.mark.parametrize("member, n, name, k", RUNTIME_FAULTS)
def test_runtime_failures_name_the_call_and_free_the_scratch(mod, standin, member, n, name, k):
    code = standin.cudaErrorUnknown
    if name == "cudaMalloc":
        standin.fail_allocation(name, k, standin.cudaErrorMemoryAllocation)
        code = standin.cudaErrorMemoryAllocation
    else:
        standin.fail_call(name, k, code)
    expect_failure(standin, name, code, lambda: run(mod, member, n))
    run(mod, member, n)
