"""PSD svec/smat, closed forms and scaling matrices on CUDA arrays (stand-in build)."""
import math

import numpy as np
import pytest

import _cuda_standin as standin
from dlpack import cuda_array, poisoned_cuda_array

SQRT2 = 1.4142135623730951
LIMIT_128 = "^CUDA PSD NT scaling currently supports dim <= 128$"
BATCH_MEMBERS = ("nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into",
                 "nt_scaling_matrix_batch_cublas_into")


def launches():
    """(kernel, grid x, block x) of every launch so far."""
    return [(l["kernel"], l["grid"][0], l["block"][0]) for l in standin.launches()]


def kernels():
    return [l["kernel"] for l in standin.launches()]


def rows(n):
    return n * (n + 1) // 2


def svec(mat):
    n = mat.shape[0]
    return np.array([mat[r, c] * (SQRT2 if c < r else 1.0) for r in range(n) for c in range(r + 1)])


def smat(v, n):
    out = np.zeros((n, n))
    k = 0
    for r in range(n):
        for c in range(r + 1):
            out[r, c] = out[c, r] = v[k] / SQRT2 if c < r else v[k]
            k += 1
    return out


def spd(rng, n):
    a = rng.standard_normal((n, n))
    return a @ a.T + n * np.eye(n)


def pairs(rng, n, batch):
    s = np.concatenate([svec(spd(rng, n)) for _ in range(batch)])
    z = np.concatenate([svec(spd(rng, n)) for _ in range(batch)])
    return s, z


def oracle_h(s, z, n):
    """H of X -> W X W in svec coordinates, W from NumPy's eigen-decompositions."""
    def power(a, p):
        w, v = np.linalg.eigh((a + a.T) / 2)
        return (v * w**p) @ v.T

    big_s, big_z = smat(s, n), smat(z, n)
    root, inv_root = power(big_s, 0.5), power(big_s, -0.5)
    w = inv_root @ power(root @ big_z @ root, 0.5) @ inv_root
    m = rows(n)
    h = np.zeros((m, m))
    for col in range(m):
        unit = np.zeros(m)
        unit[col] = 1.0
        x = smat(unit, n)
        h[:, col] = svec(w @ x @ w)
    return h


def gpu_batch(cone, member, s, z, batch):
    out = np.full(cone.rows * cone.rows * batch, -7.25)
    getattr(cone, member)(cuda_array(s), cuda_array(z), cuda_array(out), batch)
    return out


def host_batch(cone, s, z, batch):
    out = np.full(cone.rows * cone.rows * batch, -7.25)
    cone.nt_scaling_matrix_batch_into(s, z, out, batch)
    return out


# --- svec / smat ------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 3, 7, 16])
def test_svec_and_smat_equal_the_host_bit_for_bit(mod, n):
    rng = np.random.default_rng(n)
    matrix = rng.standard_normal(n * n)  # not symmetric: only the lower triangle counts
    packed = np.full(rows(n), -7.25)
    mod.psd_svec_into(cuda_array(matrix), cuda_array(packed), n)
    assert packed.tobytes() == mod.psd_svec(matrix, n).tobytes()
    unpacked = np.full(n * n, -7.25)
    mod.psd_smat_into(cuda_array(packed), cuda_array(unpacked), n)
    assert unpacked.tobytes() == mod.psd_smat(packed, n).ravel().tobytes()
    assert launches() == [
        ("psd_svec_kernel", math.ceil(rows(n) / 128), 128),
        ("psd_smat_kernel", math.ceil(n * n / 128), 128),
    ]


def test_svec_example(mod):
    packed = np.zeros(3)
    mod.psd_svec_into(cuda_array(np.array([1.0, 2.0, 3.0, 4.0])), cuda_array(packed), 2)
    assert packed.tolist() == [1.0, 3.0 * SQRT2, 4.0]


# --- closed forms of orders 1 and 2 -------------------------------------------

@pytest.mark.parametrize("member", BATCH_MEMBERS)
@pytest.mark.parametrize("n, batch", [(1, 3), (1, 130), (2, 1), (2, 129)])
def test_closed_forms_match_the_host_batch_path(mod, member, n, batch):
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(batch), n, batch)
    np.testing.assert_allclose(gpu_batch(cone, member, s, z, batch), host_batch(cone, s, z, batch),
                               rtol=1e-12, atol=1e-14)
    kernel = "psd1_nt_scaling_kernel" if n == 1 else "psd2_nt_scaling_kernel"
    assert launches() == [(kernel, math.ceil(batch / 128), 128)]


def test_order2_closed_form_examples_and_no_positivity_test(mod):
    cone = mod.PsdConeCpp(2)
    s = np.array([1.0, 0.0, 1.0, 2.0, 0.0, 2.0, -1.0, 0.0, 1.0])
    z = np.array([4.0, 0.0, 9.0, 2.0, 0.0, 2.0, 4.0, 0.0, 9.0])
    out = gpu_batch(cone, "nt_scaling_matrix_batch_into", s, z, 3)
    np.testing.assert_allclose(out[:9], np.diag([4.0, 6.0, 9.0]).ravel(), atol=1e-14)
    np.testing.assert_allclose(out[9:18], np.eye(3).ravel(), atol=1e-14)
    assert np.isnan(out[18:]).any()  # negative eigenvalue of S: NaN, no exception
    order1 = gpu_batch(mod.PsdConeCpp(1), "nt_scaling_matrix_batch_into",
                       np.array([2.0, 0.0]), np.array([8.0, 1.0]), 2)
    assert order1[0] == 4.0 and order1[1] == math.inf


# --- order 3 and more -----------------------------------------------------------

@pytest.mark.parametrize("member", BATCH_MEMBERS)
@pytest.mark.parametrize("n, batch", [(3, 2), (5, 16), (8, 1), (32, 1)])
def test_scaling_matrices_match_the_host(mod, member, n, batch):
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(n + batch), n, batch)
    np.testing.assert_allclose(gpu_batch(cone, member, s, z, batch), host_batch(cone, s, z, batch),
                               rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("member", ["nt_scaling_matrix_batch_into",
                                    "nt_scaling_matrix_batch_cublas_into"])
@pytest.mark.parametrize("n, batch", [(33, 2), (40, 1)])
def test_scaling_matrices_above_32_match_the_oracle(mod, member, n, batch):
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(n), n, batch)
    out = gpu_batch(cone, member, s, z, batch)
    m = rows(n)
    for b in range(batch):
        block = out[b * m * m:(b + 1) * m * m].reshape(m, m)
        expected = oracle_h(s[b * m:(b + 1) * m], z[b * m:(b + 1) * m], n)
        np.testing.assert_allclose(block, expected, rtol=1e-9, atol=1e-10 * np.abs(expected).max())
        np.testing.assert_allclose(block @ s[b * m:(b + 1) * m], z[b * m:(b + 1) * m], rtol=1e-9)
    # one solver wait per root: S^(1/2), S^(-1/2) and M^(1/2)
    waits = [c["name"] for c in standin.calls()].count("cudaStreamSynchronize")
    assert waits == 3


def test_custom_batch_is_its_pairs_one_at_a_time(mod):
    cone = mod.PsdConeCpp(4)
    s, z = pairs(np.random.default_rng(7), 4, 3)
    whole = gpu_batch(cone, "nt_scaling_matrix_batch_custom_into", s, z, 3)
    m = cone.rows
    singles = [gpu_batch(cone, "nt_scaling_matrix_batch_custom_into", s[b * m:(b + 1) * m],
                         z[b * m:(b + 1) * m], 1) for b in range(3)]
    assert whole.tobytes() == np.concatenate(singles).tobytes()


STREAM = 0x77


def run_on_stream(cone, member, s, z, batch, device=0):
    out = np.zeros(cone.rows * cone.rows * batch)
    getattr(cone, member)(cuda_array(s, device), cuda_array(z, device), cuda_array(out, device),
                          batch, STREAM)
    return out


def ceil128(work):
    return math.ceil(work / 128)


# Launch shapes and stream-ordered scratch (bytes; the solver workspace, whose
# size the solver chooses, is left out) of each path, n = 5 or 33 with 2 pairs;
# library calls: four products, and above 32 per root a workspace query and
# one decomposition per pair. The per-thread kernels work in n x n matrices of
# that scratch: five per pair for W (after W itself), two per pair for the
# Jacobi roots (after the six slices of the products).
@pytest.mark.parametrize("n, member, expected_launches, expected_scratch, library_calls", [
    (5, "nt_scaling_matrix_batch_custom_into",
     [("psd_general_w_kernel", 2, 1), ("psd_general_operator_from_w_kernel", ceil128(225 * 2), 128)],
     [(1 + 5) * 25 * 2 * 8], 0),
    (5, "nt_scaling_matrix_batch_cublas_into",
     [("psd_prepare_spd_kernel", 1, 128), ("psd_matrix_sqrt_kernel", 1, 128),
      ("psd_symmetrize_kernel", 1, 128),
      ("psd_general_operator_from_w_kernel", ceil128(225 * 2), 128)],
     [25 * 2 * 8, (6 + 2) * 25 * 2 * 8], 4),
    (33, "nt_scaling_matrix_batch_cublas_into",
     [("psd_smat_kernel", ceil128(1089 * 2), 128)] * 2
     + [("psd_reconstruct_power_from_eigh_kernel", ceil128(1089), 128)] * 6
     + [("psd_symmetrize_kernel", ceil128(1089 * 2), 128),
        ("psd_general_operator_from_w_kernel", ceil128(561 * 561 * 2), 128)],
     [1089 * 2 * 8, 7 * 1089 * 2 * 8] + [1089 * 8, 33 * 8, 2 * 4] * 3, 4 + 3 * (1 + 2)),
])
def test_launch_shapes_stream_and_scratch(mod, n, member, expected_launches, expected_scratch,
                                          library_calls):
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(10), n, 2)
    run_on_stream(cone, member, s, z, 2, device=1)
    assert launches() == expected_launches
    assert all(l["stream"] == STREAM and l["shared_bytes"] == 0 and l["device"] == 1
               for l in standin.launches())
    scratch = standin.allocations()
    assert all(a["kind"] == "cudaMallocAsync" and a["stream"] == STREAM for a in scratch)
    sizes = [a["bytes"] for a in scratch]
    if n > 32:  # each root's fourth block is the workspace the solver asked for
        del sizes[5::4]
    assert sizes == expected_scratch
    work_calls = {"cublasDgemmStridedBatched", "cusolverDnDsyevd_bufferSize", "cusolverDnDsyevd"}
    library = [c for c in standin.calls() if c["name"] in work_calls]
    assert len(library) == library_calls
    assert all(c["stream"] == STREAM for c in library)
    frees = [c for c in standin.calls() if c["name"] == "cudaFreeAsync"]
    assert len(frees) == len(scratch) and all(c["stream"] == STREAM for c in frees)
    assert standin.current_device() == 1


def test_library_handles_are_kept_per_device(mod):
    cone = mod.PsdConeCpp(33)
    s, z = pairs(np.random.default_rng(11), 33, 1)
    for device in (0, 1):
        run_on_stream(cone, "nt_scaling_matrix_batch_cublas_into", s, z, 1, device)
    created = (standin.cublas_handles_created(), standin.cusolver_handles_created())
    standin.reset()
    for device in (1, 0):
        run_on_stream(cone, "nt_scaling_matrix_batch_cublas_into", s, z, 1, device)
    assert (standin.cublas_handles_created(), standin.cusolver_handles_created()) == created
    library = [c for c in standin.calls() if c["kind"] in ("cublas", "cusolver")]
    assert {c["device"] for c in library} == {0, 1}
    assert all(c["handle_device"] == c["device"] for c in library)


# --- method choice ------------------------------------------------------------

@pytest.mark.parametrize("n, batch, expected", [
    (1, 0, "analytic"), (2, 1000, "analytic"), (3, 1, "custom"), (3, 16, "cublas"),
    (7, 15, "custom"), (8, 1, "cublas"), (8, 0, "custom"), (128, 1, "cublas"),
    (129, 100, "custom"),
])
def test_default_method(mod, n, batch, expected):
    assert mod.PsdConeCpp(n).nt_scaling_matrix_default_method(batch) == expected


# Kernels that tell the paths apart: the per-thread W kernel ("custom"), the
# Jacobi root kernels of the batched products, and the eigen-solver's rebuild.
@pytest.mark.parametrize("n, batch, first_kernel", [
    (5, 15, "psd_general_w_kernel"), (5, 16, "psd_prepare_spd_kernel"),
    (8, 1, "psd_prepare_spd_kernel"), (33, 1, "psd_smat_kernel"),
])
def test_automatic_choice(mod, n, batch, first_kernel):
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(1), n, batch)
    gpu_batch(cone, "nt_scaling_matrix_batch_into", s, z, batch)
    names = kernels()
    assert names[0] == first_kernel
    assert names[-1] == "psd_general_operator_from_w_kernel"
    assert ("psd_reconstruct_power_from_eigh_kernel" in names) == (n > 32)


# --- limits, empty work and inputs that are not positive definite ----------------

@pytest.mark.parametrize("member", ["nt_scaling_matrix_batch_into",
                                    "nt_scaling_matrix_batch_cublas_into"])
def test_order_limit_128(mod, member):
    cone = mod.PsdConeCpp(129)
    m = cone.rows
    with pytest.raises(RuntimeError, match=LIMIT_128):
        getattr(cone, member)(poisoned_cuda_array(m), poisoned_cuda_array(m),
                              poisoned_cuda_array(m * m), 1)
    assert launches() == [] and standin.allocations() == []


# (the custom member refuses orders above 32 before the GPU is reached)
@pytest.mark.parametrize("member, n", [(member, n) for member in BATCH_MEMBERS for n in (2, 5, 200)
                                       if not (n > 32 and "custom" in member)])
def test_batch_zero_does_nothing(mod, member, n):
    cone = mod.PsdConeCpp(n)
    empty = np.zeros(0)
    getattr(cone, member)(cuda_array(empty), cuda_array(empty), cuda_array(empty), 0)
    assert launches() == [] and standin.allocations() == []


@pytest.mark.parametrize("member", BATCH_MEMBERS)
def test_zero_eigenvalue_up_to_32_gives_non_finite_entries(mod, member):
    n = 4
    cone = mod.PsdConeCpp(n)
    s = svec(np.diag([1.0, 0.0, 1.0, 1.0]))
    z = svec(spd(np.random.default_rng(3), n))
    out = gpu_batch(cone, member, s, z, 1)
    assert not np.isfinite(out).all()


def test_zero_eigenvalue_above_32_is_floored(mod):
    n = 33
    cone = mod.PsdConeCpp(n)
    diag = np.ones(n)
    diag[1] = 0.0
    out = gpu_batch(cone, "nt_scaling_matrix_batch_cublas_into", svec(np.diag(diag)),
                    svec(spd(np.random.default_rng(4), n)), 1)
    assert np.isfinite(out).all()


# --- failures: solver status, injected faults, scratch release ------------------

def test_nonzero_solver_status_is_reported_after_the_whole_batch(mod):
    n, batch = 33, 3
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(5), n, batch)
    standin.fail_syevd_info(2, 5)  # the second matrix of the first root
    with pytest.raises(RuntimeError, match="^cusolverDnDsyevd reported nonzero devInfo$"):
        gpu_batch(cone, "nt_scaling_matrix_batch_cublas_into", s, z, batch)
    names = kernels()
    assert names.count("psd_reconstruct_power_from_eigh_kernel") == batch
    assert standin.live_allocations() == 0


@pytest.mark.parametrize("n, member", [
    (5, "nt_scaling_matrix_batch_custom_into"), (5, "nt_scaling_matrix_batch_cublas_into"),
    (33, "nt_scaling_matrix_batch_cublas_into"),
])
def test_scratch_is_released_after_each_failed_allocation(mod, n, member):
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(6), n, 1)
    gpu_batch(cone, member, s, z, 1)
    total = len(standin.allocations())
    assert total >= 1
    for k in range(1, total + 1):
        standin.reset()
        standin.fail_allocation("cudaMallocAsync", k)
        with pytest.raises(RuntimeError, match="^cudaMallocAsync failed: out of memory$"):
            gpu_batch(cone, member, s, z, 1)
        assert standin.live_allocations() == 0


@pytest.mark.parametrize("n, member, kernel", [
    (5, "nt_scaling_matrix_batch_custom_into", "psd_general_operator_from_w_kernel"),
    (5, "nt_scaling_matrix_batch_cublas_into", "psd_symmetrize_kernel"),
    (33, "nt_scaling_matrix_batch_cublas_into", "psd_reconstruct_power_from_eigh_kernel"),
    (2, "nt_scaling_matrix_batch_into", "psd2_nt_scaling_kernel"),
])
def test_launch_failure_names_the_kernel(mod, n, member, kernel):
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(8), n, 1)
    standin.fail_next_launch(kernel=kernel)
    with pytest.raises(RuntimeError, match=f"^{kernel} failed: "):
        gpu_batch(cone, member, s, z, 1)
    assert standin.live_allocations() == 0


# Runtime and library failures inside the eigen-solver path, in their message
# forms; a failing release on the way out is reported too.
@pytest.mark.parametrize("inject, message", [
    (lambda: standin.fail_call("cudaMemcpyAsync", 2, standin.cudaErrorInvalidValue),
     "^cudaMemcpyAsync failed: invalid argument$"),
    (lambda: standin.fail_call("cudaStreamSynchronize", 1, standin.cudaErrorLaunchFailure),
     "^cudaStreamSynchronize failed: unspecified launch failure$"),
    (lambda: standin.fail_call("cudaFreeAsync", 1, standin.cudaErrorInvalidValue),
     "^cudaFreeAsync failed: invalid argument$"),
    (lambda: standin.fail_cublas("cublasDgemmStridedBatched", 1, 13),
     "^cublasDgemmStridedBatched failed$"),
    (lambda: standin.fail_cusolver("cusolverDnDsyevd_bufferSize", 1, 7),
     "^cusolverDnDsyevd_bufferSize failed$"),
    (lambda: standin.fail_cusolver("cusolverDnDsyevd", 2, 7), "^cusolverDnDsyevd failed$"),
])
def test_failures_on_the_solver_path_release_the_scratch(mod, inject, message):
    n = 33
    cone = mod.PsdConeCpp(n)
    s, z = pairs(np.random.default_rng(9), n, 2)
    inject()
    with pytest.raises(RuntimeError, match=message):
        gpu_batch(cone, "nt_scaling_matrix_batch_cublas_into", s, z, 2)
    assert standin.live_allocations() == 0


@pytest.mark.parametrize("member", BATCH_MEMBERS + ("psd_svec_into",))
def test_a_missing_device_fails_at_the_device_selection(mod, member):
    standin.set_device_count(1)
    n = 3
    s, z = pairs(np.random.default_rng(12), n, 1)
    out = np.full(36, -7.25)
    with pytest.raises(RuntimeError, match="^cudaSetDevice failed: invalid device ordinal$"):
        if member == "psd_svec_into":
            mod.psd_svec_into(cuda_array(np.eye(n).ravel(), 1), cuda_array(out[:6], 1), n)
        else:
            getattr(mod.PsdConeCpp(n), member)(cuda_array(s, 1), cuda_array(z, 1),
                                               cuda_array(out, 1), 1)
    assert launches() == [] and (out == -7.25).all()


# A failed runtime call also sets the thread's last error; once reported it
# must not resurface as a launch failure of the next, healthy call.
@pytest.mark.parametrize("inject, message", [
    (lambda: standin.fail_allocation("cudaMallocAsync", 1), "^cudaMallocAsync failed: "),
    (lambda: standin.fail_call("cudaFreeAsync", 1, standin.cudaErrorInvalidValue),
     "^cudaFreeAsync failed: "),
    (lambda: (standin.fail_next_launch(kernel="psd_general_operator_from_w_kernel"),
              standin.fail_call("cudaFreeAsync", 1, standin.cudaErrorInvalidValue)),
     "^psd_general_operator_from_w_kernel failed: "),
])
def test_a_reported_failure_leaves_no_stale_error(mod, inject, message):
    cone = mod.PsdConeCpp(4)
    s, z = pairs(np.random.default_rng(13), 4, 1)
    inject()
    with pytest.raises(RuntimeError, match=message):
        gpu_batch(cone, "nt_scaling_matrix_batch_custom_into", s, z, 1)
    assert standin.peek_at_last_error() == 0
    np.testing.assert_allclose(gpu_batch(cone, "nt_scaling_matrix_batch_custom_into", s, z, 1),
                               host_batch(cone, s, z, 1), rtol=1e-9, atol=1e-11)
