"""The rescue passes of a device sum of squares outside the band: launched only
then, on the stream of the pass they repeat, each checked, and their scratch
released on every path."""

import numpy as np
import pytest

from conftest import sentinel
from dlpack import cuda_array

STREAM = 0x5A00
LEGACY = 0
N = 300  # two reduction passes: 2 blocks, then 1


def tiny(n=N):
    """Entries near 1e-200, whose squares underflow; the head below the tail
    norm, so the second-order cone projects between."""
    x = 1e-200 * np.linspace(1.0, 2.0, n)
    x[0] = 1e-200
    return x


def run(mod, member, x):
    kind, op = member.split(".")
    n = len(x)
    cone = {"zero": mod.ZeroConeCpp, "nonnegative": mod.NonnegativeConeCpp,
            "soc": mod.SecondOrderConeCpp,
            "exp": lambda rows: mod.ExponentialConeCpp(rows // 3)}[kind](n)
    if op == "project":
        out = sentinel(n)
        cone.project_into(cuda_array(np.array(x)), cuda_array(out), STREAM)
        return out
    if op == "violation":
        return cone.violation(cuda_array(np.array(x)))
    return cone.contains(cuda_array(np.array(x)), 0.0)


def host_result(mod, member, x):
    kind, op = member.split(".")
    cone = {"zero": mod.ZeroConeCpp, "nonnegative": mod.NonnegativeConeCpp,
            "soc": mod.SecondOrderConeCpp,
            "exp": lambda rows: mod.ExponentialConeCpp(rows // 3)}[kind](len(x))
    if op == "project":
        out = sentinel(len(x))
        cone.project_into(x, out)
        return out
    if op == "violation":
        return cone.violation(x)
    return cone.contains(x, 0.0)


def launched(standin):
    return [(r["kernel"], r["grid"][0], r["stream"]) for r in standin.launches()]


def passes(kernel, stream):
    return [(kernel, 2, stream), (kernel, 1, stream)]


SUM, MAX = "reduce_sum_sq_kernel", "reduce_max_kernel"
ORDINARY = np.linspace(-1.0, 2.0, N)

LAUNCHES = [
    # In the band: the one pass alone.
    ("zero.violation", ORDINARY, passes(SUM, LEGACY)),
    ("soc.violation", ORDINARY,
     passes(SUM, LEGACY) + [("soc_violation_kernel", 2, LEGACY), (SUM, 1, LEGACY)]),
    ("exp.violation", np.resize([1.0, 1.0, 2.0], 3 * N),
     [("exp_violation_kernel", 2, LEGACY), (SUM, 1, LEGACY)]),
    # Outside it: the largest finite magnitude, then the scaled sum.
    ("zero.violation", tiny(), passes(SUM, LEGACY) + passes(MAX, LEGACY) + passes(SUM, LEGACY)),
    ("nonnegative.violation", -tiny(),
     passes(SUM, LEGACY) + passes(MAX, LEGACY) + passes(SUM, LEGACY)),
    ("soc.contains", tiny(), passes(SUM, LEGACY) + passes(MAX, LEGACY) + passes(SUM, LEGACY)),
    # The tail norm is rescued on the caller's stream, before the kernel.
    ("soc.project", tiny(),
     passes(SUM, STREAM) + passes(MAX, STREAM) + passes(SUM, STREAM)
     + [("soc_project_kernel", 2, STREAM)]),
    # A rescued tail norm sends the distances straight to the scale of the
    # largest entry.
    ("soc.violation", tiny(),
     passes(SUM, LEGACY) + passes(MAX, LEGACY) + passes(SUM, LEGACY) + passes(MAX, LEGACY)
     + [("soc_violation_kernel", 2, LEGACY), (SUM, 1, LEGACY)]),
    # A tail norm in the band (its sum 2^-1000) and distances too small to square.
    ("soc.violation", np.concatenate([[1.0 - 2.0 ** -52], np.zeros(N - 2), [1.0]]) * 2.0 ** -500,
     passes(SUM, LEGACY) + [("soc_violation_kernel", 2, LEGACY), (SUM, 1, LEGACY)]
     + passes(MAX, LEGACY) + [("soc_violation_kernel", 2, LEGACY), (SUM, 1, LEGACY)]),
    ("exp.violation", np.resize([1e-200, 1e-200, 0.0], 3 * N),
     [("exp_violation_kernel", 2, LEGACY), (SUM, 1, LEGACY),
      ("exp_violation_scale_kernel", 2, LEGACY), (MAX, 1, LEGACY),
      ("exp_violation_kernel", 2, LEGACY), (SUM, 1, LEGACY)]),
]


@pytest.mark.parametrize("member, x, expected", LAUNCHES,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(LAUNCHES)])
def test_rescue_passes_run_only_outside_the_band(mod, standin, member, x, expected):
    got = run(mod, member, x)
    assert launched(standin) == expected
    if member == "soc.project":
        # Every call of the norm step waits on the caller's stream alone.
        names = {"cudaMemcpy", "cudaMemcpyAsync", "cudaStreamSynchronize",
                 "cudaDeviceSynchronize"}
        assert {(c["name"], c["stream"]) for c in standin.calls() if c["name"] in names} == {
            ("cudaMemcpyAsync", STREAM), ("cudaStreamSynchronize", STREAM)}
    reference = host_result(mod, member, x)
    if member.endswith("contains"):
        assert got is reference
    else:
        np.testing.assert_allclose(got, reference, rtol=1e-13, atol=0.0)
        assert np.all(np.asarray(got) != 0.0)


def expect_failure(standin, name, code, call):
    with pytest.raises(RuntimeError, match=f"^{name} failed: {standin.error_string(code)}$"):
        call()
    assert standin.peek_at_last_error() == standin.cudaSuccess
    assert standin.live_allocations() == 0


TINY_EXP = np.resize([1e-200, 1e-200, 0.0], 3 * N)

# (member, input, what fails, which one). Counts are of the whole call: for the
# zero violation of 300 entries each reduction takes two cudaMalloc and two
# cudaFree, so the third cudaMalloc is the first one of the rescue.
FAULTS = [
    ("zero.violation", tiny(), "launch", MAX),
    ("zero.violation", tiny(), "cudaMalloc", 3),
    ("zero.violation", tiny(), "cudaMalloc", 6),
    ("zero.violation", tiny(), "cudaFree", 4),
    ("zero.violation", tiny(), "cudaMemcpy", 3),
    ("zero.violation", tiny(), "cudaDeviceSynchronize", 2),
    ("soc.project", tiny(), "launch", MAX),
    ("soc.project", tiny(), "cudaMalloc", 5),
    ("soc.project", tiny(), "cudaMemcpyAsync", 3),
    ("soc.project", tiny(), "cudaStreamSynchronize", 3),
    ("soc.project", tiny(), "cudaFree", 6),
    ("soc.violation", tiny(), "launch", "soc_violation_kernel"),
    ("soc.violation", tiny(), "cudaMalloc", 7),  # the block sums of the violation kernel
    ("soc.violation", tiny(), "cudaFree", 9),
    ("exp.violation", TINY_EXP, "launch", "exp_violation_scale_kernel"),
    ("exp.violation", TINY_EXP, "cudaMalloc", 3),
    ("exp.violation", TINY_EXP, "cudaFree", 4),
    ("exp.violation", TINY_EXP, "cudaDeviceSynchronize", 3),
]


@pytest.mark.parametrize("member, x, name, k", FAULTS,
                         ids=[f"{m}-{n}-{k}" for m, _, n, k in FAULTS])
def test_rescue_failures_name_the_call_and_free_the_scratch(mod, standin, member, x, name, k):
    if name == "launch":
        code = standin.cudaErrorLaunchOutOfResources
        standin.fail_next_launch(code, k)
        name = k
    elif name == "cudaMalloc":
        code = standin.cudaErrorMemoryAllocation
        standin.fail_allocation(name, k, code)
    else:
        code = standin.cudaErrorUnknown
        standin.fail_call(name, k, code)
    expect_failure(standin, name, code, lambda: run(mod, member, x))
    np.testing.assert_allclose(run(mod, member, x), host_result(mod, member, x), rtol=1e-13,
                               atol=0.0)
