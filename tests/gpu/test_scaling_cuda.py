"""Batched scaling matrices on CUDA arrays, run on the CPU stand-in: the GPU
matrices against the host matrices of the same cone, launch shapes, the
second-order method choice, non-finite values kept to their own batch item,
and every failure path of the second-order cuBLAS method."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _cuda_standin as standin
from dlpack import cuda_array, poisoned_cuda_array

STREAM = 0x5C0  # a caller's stream handle; the stand-in runs every stream in order
BLOCK = (256, 1, 1)
COLUMNS = "soc_nt_scaling_columns_kernel"
FACTORS = "soc_cublas_prepare_factors_kernel"
EXAMPLE_S = [2.0, 0.5, -0.3]
EXAMPLE_Z = [1.5, -0.2, 0.4]
EXAMPLE_H = [[0.878811, -0.311782, 0.339104],
             [-0.311782, 0.808143, -0.064974],
             [0.339104, -0.064974, 0.819072]]


@pytest.fixture
def rng():
    return np.random.default_rng(20261219)


def soc_interior(rng, dim, batch):
    x = rng.standard_normal((batch, dim))
    x[:, 0] = np.linalg.norm(x[:, 1:], axis=1) + rng.uniform(0.5, 1.5, batch)
    return x.ravel()


def exp_interior(rng, blocks, batch):
    a = rng.uniform(-1.0, 1.0, (batch, blocks))
    b = rng.uniform(0.5, 2.0, (batch, blocks))
    c = b * np.exp(a / b) + rng.uniform(0.1, 1.0, (batch, blocks))
    return np.stack([a, b, c], axis=-1).ravel()


def sentinel(n):
    """An output buffer prefilled with a value no operation writes."""
    return np.full(n, -7.25)


def gpu_batch(member, s, z, rows, batch, device=0, stream=STREAM):
    """Runs a batch member on CUDA arrays over copies of s and z; returns the output."""
    out = sentinel(rows * rows * batch)
    member(cuda_array(np.array(s, dtype=float), device),
           cuda_array(np.array(z, dtype=float), device), cuda_array(out, device), batch, stream)
    return out


def host_batch(member, s, z, rows, batch):
    out = sentinel(rows * rows * batch)
    member(np.array(s, dtype=float), np.array(z, dtype=float), out, batch)
    return out


def only_launch():
    (launch,) = standin.launches()
    return launch


def shape(launch):
    return launch["kernel"], launch["grid"], launch["block"], launch["shared_bytes"], launch["stream"]


def calls_named(name):
    return [c for c in standin.calls() if c["name"] == name]


# --- zero, nonnegative and exponential cones -----------------------------------


def simple_case(mod, rng, kind, size, batch):
    """(cone, rows, host s, host z, GPU s, GPU z) for one of the three simple cones."""
    if kind == "zero":
        cone = mod.ZeroConeCpp(size)
        rows = size
        # The host path requires zero vectors; the GPU path never reads them.
        zeros = np.zeros(size * batch)
        return cone, rows, zeros, zeros, rng.standard_normal(size * batch), rng.standard_normal(size * batch)
    if kind == "nonnegative":
        cone = mod.NonnegativeConeCpp(size)
        s, z = rng.uniform(0.1, 3.0, size * batch), rng.uniform(0.1, 3.0, size * batch)
        return cone, size, s, z, s, z
    cone = mod.ExponentialConeCpp(size)
    s, z = exp_interior(rng, size, batch), exp_interior(rng, size, batch)
    return cone, 3 * size, s, z, s, z


KERNELS = {"zero": "zero_nt_scaling_kernel", "nonnegative": "nonnegative_nt_scaling_kernel",
           "exponential": "exp_nt_scaling_kernel"}


@pytest.mark.parametrize("kind, size, batch", [
    ("zero", 1, 1), ("zero", 3, 4), ("zero", 17, 2),
    ("nonnegative", 1, 1), ("nonnegative", 5, 3), ("nonnegative", 16, 2),
    ("exponential", 1, 1), ("exponential", 2, 3), ("exponential", 5, 3),
])
@pytest.mark.parametrize("device", [0, 1])
def test_simple_cones_match_the_host_in_one_launch(mod, rng, kind, size, batch, device):
    cone, rows, host_s, host_z, s, z = simple_case(mod, rng, kind, size, batch)
    expected = host_batch(cone.nt_scaling_matrix_batch_into, host_s, host_z, rows, batch)
    standin.set_current_device(1 - device)
    got = gpu_batch(cone.nt_scaling_matrix_batch_into, s, z, rows, batch, device)
    if kind == "exponential":
        # Same formula, summed in another order than the host's.
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-14)
    else:
        np.testing.assert_array_equal(got, expected)
    entries = rows * rows * batch
    launch = only_launch()
    assert shape(launch) == (KERNELS[kind], ((entries + 255) // 256, 1, 1), BLOCK, 0, STREAM)
    assert launch["device"] == device
    assert standin.current_device() == device
    assert standin.allocations() == []


@pytest.mark.parametrize("kind, size", [("zero", 4), ("nonnegative", 3), ("exponential", 2)])
def test_single_matrix_is_a_batch_of_one(mod, rng, kind, size):
    cone, rows, host_s, host_z, s, z = simple_case(mod, rng, kind, size, 1)
    out = sentinel(rows * rows)
    cone.nt_scaling_matrix_into(cuda_array(s), cuda_array(z), cuda_array(out), STREAM)
    expected = host_batch(cone.nt_scaling_matrix_batch_into, host_s, host_z, rows, 1)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-14)
    assert only_launch()["grid"] == ((rows * rows + 255) // 256, 1, 1)


def test_zero_cone_example(mod):
    out = gpu_batch(mod.ZeroConeCpp(2).nt_scaling_matrix_batch_into, [5, -1, 2, 3], [1, 1, 1, 1], 2, 2)
    np.testing.assert_array_equal(out, [1, 0, 0, 1, 1, 0, 0, 1])


def test_nonnegative_quotients_are_not_tested(mod):
    cone = mod.NonnegativeConeCpp(2)
    batch = cone.nt_scaling_matrix_batch_into
    np.testing.assert_array_equal(gpu_batch(batch, [1, 2], [3, 4], 2, 1), [3, 0, 0, 2])
    np.testing.assert_array_equal(gpu_batch(batch, [0, 2], [3, 4], 2, 1), [np.inf, 0, 0, 2])
    out = gpu_batch(batch, [-1, 2, 0, 1], [3, 4, 0, 1], 2, 2)
    np.testing.assert_array_equal(out[:4], [-3, 0, 0, 2])
    assert np.isnan(out[4]) and list(out[5:]) == [0, 0, 1]


def test_exponential_blocks_are_not_tested(mod):
    cone = mod.ExponentialConeCpp(2)
    s = [1, 1, 1, 2, 2, 2]
    out = gpu_batch(cone.nt_scaling_matrix_batch_into, s, s, 6, 1).reshape(6, 6)
    np.testing.assert_array_equal(out, np.eye(6))
    out = gpu_batch(cone.nt_scaling_matrix_batch_into, [0, 0, 0, 2, 2, 2], s, 6, 1).reshape(6, 6)
    assert np.isnan(out[:3, :3]).all()
    np.testing.assert_array_equal(out[3:, 3:], np.eye(3))
    assert (out[:3, 3:] == 0).all() and (out[3:, :3] == 0).all()
    # A triple outside the cone still gives the formula's finite values, H s = z.
    x, y = np.array([1.0, -1.0, -2.0]), np.array([0.5, 1.0, 3.0])
    block = gpu_batch(mod.ExponentialConeCpp(1).nt_scaling_matrix_batch_into, x, y, 3, 1).reshape(3, 3)
    np.testing.assert_allclose(block @ x, y, rtol=1e-14)


def test_exponential_batch_items_use_their_own_vectors(mod, rng):
    cone = mod.ExponentialConeCpp(1)
    s, z = exp_interior(rng, 1, 3), exp_interior(rng, 1, 3)
    out = gpu_batch(cone.nt_scaling_matrix_batch_into, s, z, 3, 3).reshape(3, 3, 3)
    for k in range(3):
        np.testing.assert_allclose(out[k] @ s[3 * k:3 * k + 3], z[3 * k:3 * k + 3], rtol=1e-13)


# --- empty work and device selection (all four cones) ----------------------------

EMPTY = [
    ("zero dim 0", lambda mod: mod.ZeroConeCpp(0), "nt_scaling_matrix_batch_into", 3),
    ("zero batch 0", lambda mod: mod.ZeroConeCpp(3), "nt_scaling_matrix_batch_into", 0),
    ("nonnegative dim 0", lambda mod: mod.NonnegativeConeCpp(0), "nt_scaling_matrix_batch_into", 2),
    ("nonnegative batch 0", lambda mod: mod.NonnegativeConeCpp(4), "nt_scaling_matrix_batch_into", 0),
    ("exponential batch 0", lambda mod: mod.ExponentialConeCpp(2), "nt_scaling_matrix_batch_into", 0),
    ("soc default", lambda mod: mod.SecondOrderConeCpp(3), "nt_scaling_matrix_batch_into", 0),
    ("soc custom", lambda mod: mod.SecondOrderConeCpp(3), "nt_scaling_matrix_batch_custom_into", 0),
    ("soc cublas", lambda mod: mod.SecondOrderConeCpp(3), "nt_scaling_matrix_batch_cublas_into", 0),
]


@pytest.mark.parametrize("make, member, batch", [case[1:] for case in EMPTY],
                         ids=[case[0] for case in EMPTY])
def test_empty_work_selects_the_device_and_nothing_else(mod, make, member, batch):
    cone = make(mod)
    call = getattr(cone, member)
    empty = np.empty(0)
    standin.set_current_device(0)
    call(cuda_array(empty, 1), cuda_array(empty, 1), cuda_array(empty, 1), batch, STREAM)
    assert standin.current_device() == 1
    assert standin.launches() == [] and standin.allocations() == []
    assert [c["name"] for c in standin.calls() if c["kind"] != "runtime"] == []
    # The device comes first, so a missing device fails even with nothing to do.
    with pytest.raises(RuntimeError, match="^cudaSetDevice failed: invalid device ordinal$"):
        call(cuda_array(empty, 2), cuda_array(empty, 2), cuda_array(empty, 2), batch, STREAM)


# --- second-order cone ------------------------------------------------------------

SOC_MEMBERS = ["nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into",
               "nt_scaling_matrix_batch_cublas_into"]


@pytest.mark.parametrize("dim, batch", [(1, 2), (2, 3), (3, 1), (7, 17), (33, 2), (300, 2)])
@pytest.mark.parametrize("member", SOC_MEMBERS)
def test_soc_matches_the_host_within_rounding(mod, rng, member, dim, batch):
    cone = mod.SecondOrderConeCpp(dim)
    s, z = soc_interior(rng, dim, batch), soc_interior(rng, dim, batch)
    expected = host_batch(cone.nt_scaling_matrix_batch_into, s, z, dim, batch)
    got = gpu_batch(getattr(cone, member), s, z, dim, batch)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-13)
    h = got.reshape(batch, dim, dim)
    np.testing.assert_allclose(np.einsum("kij,kj->ki", h, s.reshape(batch, dim)),
                               z.reshape(batch, dim), rtol=1e-11, atol=1e-12)
    np.testing.assert_array_equal(h, h.transpose(0, 2, 1))
    assert standin.kernel_faults() == []


@pytest.mark.parametrize("dim, batch", [(1, 1), (2, 16), (5, 3), (16, 40), (32, 16), (40, 5)])
def test_soc_custom_and_cublas_agree(mod, rng, dim, batch):
    cone = mod.SecondOrderConeCpp(dim)
    s, z = soc_interior(rng, dim, batch), soc_interior(rng, dim, batch)
    custom = gpu_batch(cone.nt_scaling_matrix_batch_custom_into, s, z, dim, batch)
    cublas = gpu_batch(cone.nt_scaling_matrix_batch_cublas_into, s, z, dim, batch)
    np.testing.assert_allclose(custom, cublas, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("member", SOC_MEMBERS)
def test_soc_worked_example(mod, member):
    cone = mod.SecondOrderConeCpp(3)
    out = gpu_batch(getattr(cone, member), EXAMPLE_S, EXAMPLE_Z, 3, 1)
    np.testing.assert_allclose(out.reshape(3, 3), EXAMPLE_H, rtol=0, atol=5e-7)


def test_soc_single_matrix_is_a_batch_of_one(mod, rng):
    cone = mod.SecondOrderConeCpp(3)
    out = sentinel(9)
    cone.nt_scaling_matrix_into(cuda_array(np.array(EXAMPLE_S)), cuda_array(np.array(EXAMPLE_Z)),
                                cuda_array(out), STREAM)
    np.testing.assert_allclose(out.reshape(3, 3), EXAMPLE_H, rtol=0, atol=5e-7)
    assert shape(only_launch()) == (COLUMNS, (1, 3, 1), BLOCK, 2048, STREAM)


@pytest.mark.parametrize("dim, batch, method", [
    (1, 16, "cublas"), (32, 16, "cublas"), (8, 100, "cublas"),
    (32, 15, "custom"), (3, 1, "custom"), (3, 0, "custom"), (33, 16, "custom"), (33, 1, "custom"),
])
def test_soc_default_method_picks_the_launch(mod, rng, dim, batch, method):
    cone = mod.SecondOrderConeCpp(dim)
    assert cone.nt_scaling_matrix_default_method(batch) == method
    if batch == 0:
        return
    s, z = soc_interior(rng, dim, batch), soc_interior(rng, dim, batch)
    gpu_batch(cone.nt_scaling_matrix_batch_into, s, z, dim, batch)
    if method == "custom":
        assert shape(only_launch()) == (COLUMNS, (batch, dim, 1), BLOCK, 2048, STREAM)
        assert standin.allocations() == []
        return
    assert shape(only_launch()) == (FACTORS, (batch, 1, 1), BLOCK, 2048, STREAM)
    allocations = standin.allocations()
    # The one buffer holds v of every item; the product adds 2 v v^T onto the output.
    assert [(a["kind"], a["bytes"]) for a in allocations] == [("cudaMalloc", 8 * dim * batch)]
    products = calls_named("cublasDgemmStridedBatched")
    assert len(products) == 1 and products[0]["stream"] == STREAM
    assert len(calls_named("cudaFree")) == 1
    assert standin.live_allocations() == 0


@pytest.mark.parametrize("member", SOC_MEMBERS)
@pytest.mark.parametrize("bad_s", [[1.0, 2.0, 0.0], [1.0, 1.0, 0.0], [-1.0, 0.0, 0.0]],
                         ids=["negative spectral value", "zero spectral value", "negative head"])
def test_soc_non_finite_values_stay_in_their_item(mod, rng, member, bad_s):
    cone = mod.SecondOrderConeCpp(3)
    s, z = soc_interior(rng, 3, 20), soc_interior(rng, 3, 20)
    s[3 * 7:3 * 8] = bad_s
    got = gpu_batch(getattr(cone, member), s, z, 3, 20).reshape(20, 9)
    assert not np.isfinite(got[7]).all()
    good = [k for k in range(20) if k != 7]
    for k in good:
        expected = host_batch(cone.nt_scaling_matrix_batch_into, s[3 * k:3 * k + 3], z[3 * k:3 * k + 3], 3, 1)
        np.testing.assert_allclose(got[k], expected, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("member", ["nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into"])
def test_soc_columns_grid_beyond_the_second_grid_limit_fails(mod, member):
    dim = 65536
    cone = mod.SecondOrderConeCpp(dim)
    message = f"^{COLUMNS} failed: {standin.error_string(standin.cudaErrorInvalidConfiguration)}$"
    with pytest.raises(RuntimeError, match=message):
        getattr(cone, member)(poisoned_cuda_array(dim), poisoned_cuda_array(dim),
                              poisoned_cuda_array(dim * dim), 1, STREAM)
    launch = only_launch()
    assert launch["grid"] == (1, dim, 1) and launch["status"] == standin.cudaErrorInvalidConfiguration


# --- failures of the cuBLAS method -----------------------------------------------------


@pytest.fixture
def soc_cublas_call(mod, rng):
    """The explicit cuBLAS member on a small batch; returns (run, expected output)."""
    cone = mod.SecondOrderConeCpp(4)
    s, z = soc_interior(rng, 4, 5), soc_interior(rng, 4, 5)
    expected = host_batch(cone.nt_scaling_matrix_batch_into, s, z, 4, 5)
    return (lambda: gpu_batch(cone.nt_scaling_matrix_batch_cublas_into, s, z, 4, 5)), expected


def test_soc_vector_allocation_failure_launches_nothing(soc_cublas_call):
    run, _ = soc_cublas_call
    standin.fail_allocation("cudaMalloc", 1)
    with pytest.raises(RuntimeError, match="^cudaMalloc failed: out of memory$"):
        run()
    assert calls_named("cudaFree") == []
    assert standin.live_allocations() == 0
    assert standin.launches() == []


@pytest.mark.parametrize("fault, message", [
    (("cublasSetStream", 1, 7), "^cublasSetStream failed with cuBLAS status 7$"),
    (("cublasDgemmStridedBatched", 1, 13), "^cublasDgemmStridedBatched failed with cuBLAS status 13$"),
])
def test_soc_cublas_failures_release_the_buffer(soc_cublas_call, fault, message):
    run, expected = soc_cublas_call
    standin.fail_cublas(*fault)
    with pytest.raises(RuntimeError, match=message):
        run()
    assert len(calls_named("cudaFree")) == 1
    assert standin.live_allocations() == 0
    # The shared handle stays usable: the next call reuses it. (The count is
    # process-wide and other files' handles add to it, so compare, not pin.)
    created = standin.cublas_handles_created()
    np.testing.assert_allclose(run(), expected, rtol=1e-12, atol=1e-13)
    assert standin.cublas_handles_created() == created


def test_soc_factor_launch_failure_releases_the_buffer(soc_cublas_call):
    run, _ = soc_cublas_call
    standin.fail_next_launch(standin.cudaErrorLaunchOutOfResources, FACTORS)
    text = standin.error_string(standin.cudaErrorLaunchOutOfResources)
    with pytest.raises(RuntimeError, match=f"^{FACTORS} failed: {text}$"):
        run()
    assert calls_named("cublasDgemmStridedBatched") == []
    assert len(calls_named("cudaFree")) == 1
    assert standin.live_allocations() == 0


# A fault of the kernel or of the product surfaces asynchronously: their
# launch and library calls succeed, and the cudaFree, which waits for them,
# returns it. The stand-in injects it there (a failed free still frees).
@pytest.mark.parametrize("code", ["cudaErrorIllegalAddress", "cudaErrorLaunchFailure"])
def test_soc_cublas_frees_the_buffer_then_reports_a_failed_release(soc_cublas_call, code):
    run, expected = soc_cublas_call
    standin.fail_call("cudaFree", 1, getattr(standin, code))
    text = standin.error_string(getattr(standin, code))
    with pytest.raises(RuntimeError, match=f"^cudaFree failed: {text}$"):
        run()
    assert len(calls_named("cudaFree")) == 1
    assert standin.live_allocations() == 0
    assert standin.peek_at_last_error() == standin.cudaSuccess
    np.testing.assert_allclose(run(), expected, rtol=1e-12, atol=1e-13)


def test_soc_columns_launch_failure_names_the_kernel(mod, rng):
    cone = mod.SecondOrderConeCpp(3)
    s, z = soc_interior(rng, 3, 2), soc_interior(rng, 3, 2)
    standin.fail_next_launch(standin.cudaErrorLaunchOutOfResources)
    text = standin.error_string(standin.cudaErrorLaunchOutOfResources)
    with pytest.raises(RuntimeError, match=f"^{COLUMNS} failed: {text}$"):
        gpu_batch(cone.nt_scaling_matrix_batch_custom_into, s, z, 3, 2)


# The handle is process-wide, so its creation is watched in a fresh process.
HANDLE_SCRIPT = textwrap.dedent("""
    import numpy as np
    import _cpp_cuda
    import _cuda_standin as standin
    from dlpack import cuda_array

    cone = _cpp_cuda.SecondOrderConeCpp(2)
    def attempt(stream, device=0):
        s, z, out = np.array([2.0, 1.0]), np.array([3.0, 0.5]), np.zeros(4)
        try:
            cone.nt_scaling_matrix_batch_cublas_into(cuda_array(s, device), cuda_array(z, device),
                                                     cuda_array(out, device), 1, stream)
            print("ok", np.allclose(out.reshape(2, 2) @ s, z))
        except RuntimeError as error:
            print(error)
        print(standin.live_allocations())

    standin.fail_cublas("cublasCreate", 1, 3)
    attempt(1)
    standin.fail_cublas("cublasSetPointerMode", 1, 8)
    attempt(2)
    attempt(3)
    attempt(4)
    print(standin.cublas_handles_created())
    attempt(5, device=1)
    attempt(6)
    attempt(7, device=1)
    print(standin.cublas_handles_created())
    print([(c["name"], c["device"]) for c in standin.calls()
           if c["name"] in ("cublasCreate", "cublasSetPointerMode")])
    print([(c["stream"], c["device"], c["handle_device"]) for c in standin.calls()
           if c["name"] == "cublasDgemmStridedBatched"])
""")


def test_soc_cublas_handle_is_created_once_per_device_and_process():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(here)] + sys.path))
    result = subprocess.run([sys.executable, "-c", HANDLE_SCRIPT], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:9] == [
        "cublasCreate failed with cuBLAS status 3", "0",
        "cublasSetPointerMode failed with cuBLAS status 8", "0",
        "ok True", "0",
        "ok True", "0",
        "1",
    ]
    assert lines[9:15] == ["ok True", "0"] * 3
    assert lines[15] == "2"
    # A failed creation is retried; a failed pointer mode is retried on the same handle.
    assert lines[16] == str([("cublasCreate", 0), ("cublasCreate", 0),
                             ("cublasSetPointerMode", 0), ("cublasSetPointerMode", 0),
                             ("cublasCreate", 1), ("cublasSetPointerMode", 1)])
    # Each product runs on the caller's stream with the handle of its own device.
    assert lines[17] == str([(stream, device, device) for stream, device in
                             [(3, 0), (4, 0), (5, 1), (6, 0), (7, 1)]])


def run_each_member_once(mod, rng):
    for cone, rows in [(mod.ZeroConeCpp(2), 2), (mod.NonnegativeConeCpp(2), 2),
                       (mod.ExponentialConeCpp(1), 3)]:
        s = exp_interior(rng, 1, 1) if rows == 3 else np.ones(2)
        gpu_batch(cone.nt_scaling_matrix_batch_into, s, s, rows, 1)
    cone = mod.SecondOrderConeCpp(3)
    s = soc_interior(rng, 3, 2)
    for member in SOC_MEMBERS:
        gpu_batch(getattr(cone, member), s, s, 3, 2)


@pytest.mark.parametrize("failure", ["device", "release"])
def test_an_earlier_failed_call_is_not_blamed_on_a_later_launch(mod, rng, failure):
    cone = mod.SecondOrderConeCpp(3)
    s = soc_interior(rng, 3, 1)
    if failure == "device":
        with pytest.raises(RuntimeError, match="^cudaSetDevice failed"):
            gpu_batch(cone.nt_scaling_matrix_batch_into, s, s, 3, 1, device=2)
    else:
        standin.fail_call("cudaFree", 1, standin.cudaErrorInvalidValue)
        with pytest.raises(RuntimeError, match="^cudaFree failed: invalid argument$"):
            gpu_batch(cone.nt_scaling_matrix_batch_cublas_into, s, s, 3, 1)
    run_each_member_once(mod, rng)
    assert standin.peek_at_last_error() == standin.cudaSuccess
