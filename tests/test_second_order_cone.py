import math

import numpy as np
import pytest

from conftest import sentinel, without_cuda
from dlpack import poisoned_cuda_array

INTERIOR = "^SOC NT scaling requires strictly interior cone vectors$"
SERIAL_ELEMENTS = 8192  # multi-threaded above
PARALLEL_ROWS = 256  # multi-threaded from here on


@pytest.fixture
def cone(mod):
    return mod.SecondOrderConeCpp(3)


def interior(rng, n, margin=0.5):
    x = rng.standard_normal(n)
    x[0] = np.linalg.norm(x[1:]) + margin + rng.uniform(0.0, 1.0)
    return x


# NumPy reference of the scaling matrix with the quadratic representations
# formed as matrices: P(w) = 2 w w^T - det(w) R, R = diag(1, -1, ..., -1).
def quad_rep(w):
    det = w[0] * w[0] - w[1:] @ w[1:]
    reflection = np.diag(np.r_[1.0, -np.ones(len(w) - 1)])
    return 2.0 * np.outer(w, w) - det * reflection


def spectral_power(x, p):
    r = np.linalg.norm(x[1:])
    l1, l2 = x[0] + r, x[0] - r
    k = (l1**p - l2**p) / 2 / r if r > 0 else 0.0
    return np.r_[(l1**p + l2**p) / 2, k * x[1:]]


def reference_scaling(s, z):
    """The NT matrix P(v), v = P(s^-1/2) (P(s^1/2) z)^1/2."""
    u = quad_rep(spectral_power(s, 0.5)) @ z
    return quad_rep(quad_rep(spectral_power(s, -0.5)) @ spectral_power(u, 0.5))


def inverse(x):
    return np.r_[x[0], -x[1:]] / (x[0] * x[0] - x[1:] @ x[1:])


def reference_projection(x):
    t, r = x[0], np.linalg.norm(x[1:])
    if t >= r:
        return x.copy()
    if -t >= r:
        return np.zeros_like(x)
    a = (t + r) / 2
    return np.r_[a, x[1:] * (a / r)]


def all_scaling_forms(cone, s, z):
    """The matrix from every host form, flat: list, array, into, and the three batch members."""
    n = cone.dim
    forms = [np.array(cone.nt_scaling_matrix(s, z)), cone.nt_scaling_matrix_array(s, z).ravel()]
    out = sentinel(n * n)
    cone.nt_scaling_matrix_into(s, z, out)
    forms.append(out)
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        out = sentinel(n * n)
        member(s, z, out, 1)
        forms.append(out)
    return forms


# --- class surface ------------------------------------------------------------


def test_constructor_and_sizes(mod):
    cone = mod.SecondOrderConeCpp(5)
    assert (cone.dim, cone.rows) == (5, 5)
    with pytest.raises(RuntimeError, match="^second-order cone dim must be positive$"):
        mod.SecondOrderConeCpp(0)
    with pytest.raises(TypeError):
        mod.SecondOrderConeCpp(-1)
    with pytest.raises(AttributeError):
        cone.dim = 3


def test_bound_members(mod):
    methods = {
        "project_into", "violation", "contains", "unit_vector", "unit_vector_array",
        "unit_vector_into", "nt_scaling_matrix", "nt_scaling_matrix_array",
        "nt_scaling_matrix_into", "nt_scaling_matrix_batch_into",
        "nt_scaling_matrix_default_method", "nt_scaling_matrix_batch_custom_into",
        "nt_scaling_matrix_batch_cublas_into", "hmatrix_csr_values_into",
        "hmatrix_coo_values_into",
    }
    public = {name for name in vars(mod.SecondOrderConeCpp) if not name.startswith("_")}
    assert public == methods | {"dim", "rows"}


# --- projection, violation, membership ----------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [
        ([1.0, 3.0, 4.0], [3.0, 1.8, 2.4]),
        ([-6.0, 3.0, 4.0], [0.0, 0.0, 0.0]),
        ([5.0, 3.0, 4.0], [5.0, 3.0, 4.0]),  # on the boundary
        ([-5.0, 3.0, 4.0], [0.0, 0.0, 0.0]),  # on the polar boundary
        ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
        ([np.inf, 1.0, 2.0], [np.inf, 1.0, 2.0]),
        ([-np.inf, 1.0, 2.0], [0.0, 0.0, 0.0]),
        # NaN fails both tests: the head is NaN, the tail scale is NaN when the
        # tail norm is positive and 0 when it is NaN or 0.
        ([np.nan, 3.0, 4.0], [np.nan, np.nan, np.nan]),
        ([1.0, np.nan, 4.0], [np.nan, np.nan, 0.0]),
        ([np.nan, 0.0, 0.0], [np.nan, 0.0, 0.0]),
    ],
)
def test_projection_examples(cone, x, expected):
    out = sentinel(3)
    cone.project_into(np.array(x), out)
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("x0, expected", [(2.5, 2.5), (0.0, 0.0), (-3.0, 0.0), (np.nan, np.nan)])
def test_dim_one_projection_is_max_with_zero(mod, x0, expected):
    out = sentinel(1)
    mod.SecondOrderConeCpp(1).project_into(np.array([x0]), out)
    np.testing.assert_array_equal(out, [expected])


def test_projection_in_place(cone):
    buffer = np.array([1.0, 3.0, 4.0])
    cone.project_into(buffer, buffer)
    np.testing.assert_allclose(buffer, [3.0, 1.8, 2.4], rtol=1e-15)


# Only the very same array may be input and output; a shifted one is refused
# before anything is written.
@pytest.mark.parametrize(
    "buffer, source, target",
    [
        ([1.0, 3.0, 4.0, 0.0], slice(0, 3), slice(1, 4)),  # output ahead
        ([0.0, 1.0, 3.0, 4.0], slice(1, 4), slice(0, 3)),  # output behind
        ([0.0, 5.0, 3.0, 4.0], slice(1, 4), slice(0, 3)),  # an input in the cone
    ],
)
def test_projection_into_a_shifted_view_of_the_input_is_refused(cone, buffer, source, target):
    buffer = np.array(buffer)
    before = buffer.copy()
    with pytest.raises(RuntimeError, match="^output must not overlap input$"):
        cone.project_into(buffer[source], buffer[target])
    np.testing.assert_array_equal(buffer, before)


@pytest.mark.parametrize("n", [2, SERIAL_ELEMENTS, SERIAL_ELEMENTS + 1, 100_003])
def test_projection_violation_membership_across_the_threshold(mod, n):
    rng = np.random.default_rng(n)
    cone = mod.SecondOrderConeCpp(n)
    x = rng.standard_normal(n)
    x[0] = 0.3 * np.linalg.norm(x[1:])  # strictly between the cone and its polar
    out = sentinel(n)
    cone.project_into(x, out)
    expected = reference_projection(x)
    np.testing.assert_allclose(out, expected, rtol=1e-12)
    assert cone.violation(x) == pytest.approx(np.linalg.norm(x - expected), rel=1e-12)
    inside = x.copy()
    inside[0] = 1.5 * np.linalg.norm(x[1:])
    assert cone.violation(inside) == 0.0
    r = math.sqrt(np.sum(x[1:] ** 2))
    assert cone.contains(x, 0.71 * r) is True
    assert cone.contains(x, 0.69 * r) is False


def test_violation_examples(cone):
    assert cone.violation(np.array([1.0, 3.0, 4.0])) == pytest.approx(
        np.linalg.norm([-2.0, 1.2, 1.6]), rel=1e-15)
    for x in ([5.0, 3.0, 4.0], [2.0, 0.0, -1.0], [0.0, 0.0, 0.0]):
        assert cone.violation(np.array(x)) == 0.0
    assert cone.violation(np.array([-6.0, 3.0, 4.0])) == pytest.approx(np.linalg.norm([6, 3, 4]))
    assert math.isnan(cone.violation(np.array([1.0, np.nan, 4.0])))


@pytest.mark.parametrize(
    "x, atol, expected",
    [
        ([1.0, 3.0, 4.0], 4.0, True),  # 1 >= 5 - 4
        ([1.0, 3.0, 4.0], 3.9, False),
        ([5.0, 3.0, 4.0], 0.0, True),
        ([4.9, 3.0, 4.0], -0.2, False),  # a negative atol tightens the test
        ([np.nan, 0.0, 0.0], 1.0, False),
        ([1.0, np.nan, 0.0], 1.0, False),
        ([1.0, 0.0, 0.0], np.nan, False),
    ],
)
def test_contains(cone, x, atol, expected):
    assert cone.contains(np.array(x), atol) is expected


def test_contains_default_atol(cone):
    assert cone.contains(np.array([5.0 - 1e-8, 3.0, 4.0])) is True
    assert cone.contains(np.array([5.0 - 2e-8, 3.0, 4.0])) is False


# --- unit vectors ---------------------------------------------------------------


def test_unit_vectors(cone):
    assert cone.unit_vector(1) == [0.0, 1.0, 0.0]
    np.testing.assert_array_equal(cone.unit_vector_array(2), [0.0, 0.0, 1.0])
    out = sentinel(3)
    cone.unit_vector_into(0, out)
    np.testing.assert_array_equal(out, [1.0, 0.0, 0.0])
    for call in (lambda: cone.unit_vector(3), lambda: cone.unit_vector_array(3),
                 lambda: cone.unit_vector_into(3, out)):
        with pytest.raises(RuntimeError, match="^unit vector index out of range$"):
            call()
    np.testing.assert_array_equal(out, [1.0, 0.0, 0.0])


# --- scaling matrices -----------------------------------------------------------


def test_scaling_matrix_example(cone):
    s, z = np.array([2.0, 0.5, -0.3]), np.array([1.5, -0.2, 0.4])
    h = cone.nt_scaling_matrix_array(s, z)
    expected = [[0.878811, -0.311782, 0.339104],
                [-0.311782, 0.808143, -0.064974],
                [0.339104, -0.064974, 0.819072]]
    np.testing.assert_allclose(h, expected, atol=5e-7, rtol=0)
    np.testing.assert_array_equal(h, h.T)
    np.testing.assert_allclose(h @ s, z, rtol=0, atol=1e-14)
    np.testing.assert_allclose(h @ inverse(z), inverse(s), rtol=0, atol=1e-14)
    for form in all_scaling_forms(cone, s, z):
        np.testing.assert_array_equal(form, h.ravel())


def test_scaling_matrix_special_pairs(mod):
    assert mod.SecondOrderConeCpp(1).nt_scaling_matrix(np.array([4.0]), np.array([2.0])) == \
        [pytest.approx(0.5, rel=1e-15)]
    cone = mod.SecondOrderConeCpp(4)
    s = np.array([3.0, 1.0, -0.5, 2.0])
    np.testing.assert_allclose(cone.nt_scaling_matrix_array(s, s), np.eye(4), atol=1e-14)
    # s = e_0 makes both outer factors the identity: H = P(z^(1/2)), symmetric.
    z = np.array([2.0, 0.3, 0.1, -0.4])
    h = cone.nt_scaling_matrix_array(np.array([1.0, 0.0, 0.0, 0.0]), z)
    np.testing.assert_allclose(h, quad_rep(spectral_power(z, 0.5)), rtol=1e-14, atol=1e-15)
    # Order 2: the factors commute, so P(s^1/2) P((P(s^-1/2) z)^1/2) P(s^-1/2) is H too.
    s, z = np.array([2.0, -0.7]), np.array([1.0, 0.9])
    a, c = spectral_power(s, 0.5), spectral_power(s, -0.5)
    product = quad_rep(a) @ quad_rep(spectral_power(quad_rep(c) @ z, 0.5)) @ quad_rep(c)
    np.testing.assert_allclose(mod.SecondOrderConeCpp(2).nt_scaling_matrix_array(s, z), product,
                               rtol=1e-14, atol=0)
    np.testing.assert_array_equal(h, h.T)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 17, PARALLEL_ROWS - 1, PARALLEL_ROWS, 301])
def test_scaling_maps_s_to_z_in_every_form(mod, n):
    rng = np.random.default_rng(n)
    cone = mod.SecondOrderConeCpp(n)
    for _ in range(2):
        s, z = interior(rng, n), interior(rng, n)
        forms = all_scaling_forms(cone, s, z)
        h = forms[0].reshape(n, n)
        np.testing.assert_array_equal(h, h.T)
        np.testing.assert_allclose(h @ s, z, rtol=1e-11, atol=1e-11)
        np.testing.assert_allclose(h @ inverse(z), inverse(s), rtol=1e-11, atol=1e-11)
        assert np.linalg.eigvalsh(h).min() > 0.0
        np.testing.assert_allclose(h, reference_scaling(s, z), rtol=1e-9, atol=1e-12)
        for form in forms[1:]:
            np.testing.assert_array_equal(form, forms[0])


@pytest.mark.parametrize("n", [3, PARALLEL_ROWS])
def test_batch_is_the_single_matrices_in_order(mod, n):
    rng = np.random.default_rng(7)
    batch = 4
    cone = mod.SecondOrderConeCpp(n)
    s = np.concatenate([interior(rng, n) for _ in range(batch)])
    z = np.concatenate([interior(rng, n) for _ in range(batch)])
    expected = np.concatenate([
        cone.nt_scaling_matrix_array(s[k * n:(k + 1) * n], z[k * n:(k + 1) * n]).ravel()
        for k in range(batch)])
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        out = sentinel(n * n * batch)
        member(s, z, out, batch)
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("n", [3, PARALLEL_ROWS])
@pytest.mark.parametrize("bad", ["s", "z"])
def test_batch_failure_keeps_earlier_blocks(mod, n, bad):
    rng = np.random.default_rng(11)
    cone = mod.SecondOrderConeCpp(n)
    pairs = [(interior(rng, n), interior(rng, n)) for _ in range(3)]
    boundary = pairs[1][0].copy()
    boundary[0] = np.linalg.norm(boundary[1:])
    pairs[1] = (boundary, pairs[1][1]) if bad == "s" else (pairs[1][1], boundary)
    s = np.concatenate([p[0] for p in pairs])
    z = np.concatenate([p[1] for p in pairs])
    first = cone.nt_scaling_matrix_array(pairs[0][0], pairs[0][1]).ravel()
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        out = sentinel(3 * n * n)
        with pytest.raises(RuntimeError, match=INTERIOR):
            member(s, z, out, 3)
        np.testing.assert_array_equal(out[:n * n], first)
        assert np.all(out[n * n:] == -7.25)


def test_batch_zero_writes_nothing(cone):
    empty = np.zeros(0)
    cone.nt_scaling_matrix_batch_into(empty, empty, np.zeros(0), 0)
    cone.nt_scaling_matrix_batch_custom_into(empty, empty, np.zeros(0), 0)
    with pytest.raises(RuntimeError, match="^output expected 0 entries, got 9$"):
        cone.nt_scaling_matrix_batch_into(empty, empty, np.zeros(9), 0)


@pytest.mark.parametrize(
    "s, z",
    [
        ([5.0, 3.0, 4.0], [2.0, 0.0, 0.0]),  # s on the boundary
        ([2.0, 0.0, 0.0], [5.0, 3.0, 4.0]),  # z on the boundary
        ([-2.0, 0.0, 0.0], [2.0, 0.0, 0.0]),
        ([0.0, 0.0, 0.0], [2.0, 0.0, 0.0]),
        ([np.nan, 0.0, 0.0], [2.0, 0.0, 0.0]),
        ([2.0, np.nan, 0.0], [2.0, 0.0, 0.0]),
        ([2.0, 0.0, 0.0], [2.0, 0.0, np.nan]),
        # Interior, but H = 1e-400 I is not representable.
        ([1e200, 0.0, 0.0], [1e-200, 0.0, 0.0]),
        ([np.inf, 1.0, 0.0], [2.0, 0.0, 0.0]),  # det(v) = sqrt(det z / det s) = 0
        ([1.0], [np.inf]),  # H = z_0 / s_0 would be infinite
    ],
)
def test_non_interior_pairs_fail_every_host_path(mod, s, z):
    cone = mod.SecondOrderConeCpp(len(s))
    s, z = np.array(s), np.array(z)
    with pytest.raises(RuntimeError, match=INTERIOR):
        cone.nt_scaling_matrix(s, z)
    with pytest.raises(RuntimeError, match=INTERIOR):
        cone.nt_scaling_matrix_array(s, z)
    out = sentinel(len(s) ** 2)
    with pytest.raises(RuntimeError, match=INTERIOR):
        cone.nt_scaling_matrix_into(s, z, out)
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        with pytest.raises(RuntimeError, match=INTERIOR):
            member(s, z, out, 1)
    assert np.all(out == -7.25)


def test_infinite_z_passes_the_interior_test(mod):
    # z_0 = inf passes the interior test; det(z) = inf makes z / sqrt(det z)
    # NaN, which spreads through the matrix.
    cone = mod.SecondOrderConeCpp(3)
    for form in all_scaling_forms(cone, np.array([2.0, 0.0, 0.0]), np.array([np.inf, 1.0, 0.0])):
        assert np.all(np.isnan(form))


def test_dim_one_interior_test(mod):
    cone = mod.SecondOrderConeCpp(1)
    for s, z in (([0.0], [1.0]), ([1.0], [-1.0]), ([np.nan], [1.0])):
        with pytest.raises(RuntimeError, match=INTERIOR):
            cone.nt_scaling_matrix(np.array(s), np.array(z))


# --- method choice ---------------------------------------------------------------


@pytest.mark.parametrize(
    "dim, batch, expected",
    [
        (1, None, "custom"), (32, None, "custom"), (500, None, "custom"),
        (32, 16, "cublas"), (1, 16, "cublas"), (3, 10_000, "cublas"),
        (32, 15, "custom"), (3, 0, "custom"),
        (33, 16, "custom"), (33, 1000, "custom"),
    ],
)
def test_default_method(mod, dim, batch, expected):
    cone = mod.SecondOrderConeCpp(dim)
    answer = cone.nt_scaling_matrix_default_method() if batch is None else \
        cone.nt_scaling_matrix_default_method(batch)
    assert answer == expected


def test_cublas_member_refuses_host_arrays_after_the_checks(cone):
    s = np.array([2.0, 0.0, 0.0])
    with pytest.raises(RuntimeError, match="^SOC cuBLAS NT scaling requires CUDA arrays$"):
        cone.nt_scaling_matrix_batch_cublas_into(s, s, np.zeros(9), 1)
    empty = np.zeros(0)
    with pytest.raises(RuntimeError, match="^SOC cuBLAS NT scaling requires CUDA arrays$"):
        cone.nt_scaling_matrix_batch_cublas_into(empty, empty, empty, 0)
    with pytest.raises(RuntimeError, match="^output expected 9 entries, got 8$"):
        cone.nt_scaling_matrix_batch_cublas_into(s, s, np.zeros(8), 1)
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        cone.nt_scaling_matrix_batch_cublas_into(s, s, poisoned_cuda_array(9), 1)


# --- argument checks ---------------------------------------------------------------

BATCH_MEMBERS = ["nt_scaling_matrix_batch_into", "nt_scaling_matrix_batch_custom_into",
                 "nt_scaling_matrix_batch_cublas_into"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.project_into(np.zeros(4), np.zeros(3)), "input expected 3 entries, got 4"),
        (lambda c: c.project_into(np.zeros(3), np.zeros(2)), "output expected 3 entries, got 2"),
        (lambda c: c.violation(np.zeros(2)), "input expected 3 entries, got 2"),
        (lambda c: c.contains(np.zeros(0)), "input expected 3 entries, got 0"),
        (lambda c: c.unit_vector_into(0, np.zeros(4)), "output expected 3 entries, got 4"),
        (lambda c: c.nt_scaling_matrix(np.zeros(2), np.zeros(2)), "s expected 3 entries, got 2"),
        (lambda c: c.nt_scaling_matrix_array(np.zeros(3), np.zeros(4)),
         "z expected 3 entries, got 4"),
        (lambda c: c.nt_scaling_matrix_into(np.zeros(3), np.zeros(2), np.zeros(1)),
         "z expected 3 entries, got 2"),
        (lambda c: c.nt_scaling_matrix_into(np.zeros(3), np.zeros(3), np.zeros(3)),
         "output expected 9 entries, got 3"),
        # A wrong length on a device the views refuse reports the length.
        (lambda c: c.violation(poisoned_cuda_array(4)), "input expected 3 entries, got 4"),
    ] + [
        (lambda c, m=m: getattr(c, m)(np.zeros(3), np.zeros(3), np.zeros(18), 2),
         "s expected 6 entries, got 3") for m in BATCH_MEMBERS
    ] + [
        (lambda c, m=m: getattr(c, m)(np.zeros(6), np.zeros(6), np.zeros(9), 2),
         "output expected 18 entries, got 9") for m in BATCH_MEMBERS
    ],
)
def test_length_messages_in_view_order(cone, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(cone)


def test_failed_checks_leave_outputs_untouched(cone):
    out = sentinel(9)
    good = np.array([2.0, 0.5, 0.0])
    with pytest.raises(RuntimeError):
        cone.nt_scaling_matrix_into(good, np.zeros(2), out)
    with pytest.raises(RuntimeError):
        cone.nt_scaling_matrix_batch_into(good, poisoned_cuda_array(3), out, 1)
    projected = sentinel(3)
    with pytest.raises(RuntimeError):
        cone.project_into(poisoned_cuda_array(3), projected)
    assert np.all(out == -7.25) and np.all(projected == -7.25)


@pytest.mark.parametrize("member", ["nt_scaling_matrix_into"] + BATCH_MEMBERS)
def test_device_checks_of_scaling_members(cone, member):
    host = np.array([2.0, 0.0, 0.0])
    args = (1,) if member != "nt_scaling_matrix_into" else ()
    call = getattr(cone, member)
    with pytest.raises(RuntimeError, match="^input vectors must live on the same device$"):
        call(host, poisoned_cuda_array(3), np.zeros(9), *args)
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        call(host, host, poisoned_cuda_array(9), *args)
    with pytest.raises(RuntimeError, match="^input vectors must live on the same device$"):
        call(poisoned_cuda_array(3, device=0), poisoned_cuda_array(3, device=1),
             poisoned_cuda_array(9), *args)


def test_device_check_of_projection(cone):
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        cone.project_into(np.zeros(3), poisoned_cuda_array(3))
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        cone.project_into(poisoned_cuda_array(3, device=1), poisoned_cuda_array(3, device=0))


def test_host_only_members_refuse_cuda_arrays(cone):
    host = np.array([2.0, 0.0, 0.0])
    with pytest.raises(RuntimeError, match="^s must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix(poisoned_cuda_array(3), host)
    with pytest.raises(RuntimeError, match="^z must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix_array(host, poisoned_cuda_array(3))
    with pytest.raises(RuntimeError, match="^output must be a CPU vector for dense helper output$"):
        cone.unit_vector_into(9, poisoned_cuda_array(3))  # before the index test


@without_cuda
def test_cuda_arrays_need_a_cuda_runtime(cone):
    x = poisoned_cuda_array(3)
    calls = [
        lambda: cone.project_into(x, poisoned_cuda_array(3)),
        lambda: cone.violation(x),
        lambda: cone.contains(x),
        lambda: cone.nt_scaling_matrix_into(x, x, poisoned_cuda_array(9)),
    ] + [
        lambda m=m: getattr(cone, m)(x, x, poisoned_cuda_array(9), 1) for m in BATCH_MEMBERS
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^CUDA runtime is required for CUDA cone arrays$"):
            call()


@pytest.mark.parametrize(
    "dim, batch, member, product",
    [
        (2**32, None, "nt_scaling_matrix_into", "dim*dim"),
        (3, 2**63, "nt_scaling_matrix_batch_into", "dim*batch"),
        (3, 2**62, "nt_scaling_matrix_batch_custom_into", "dim*dim*batch"),
        (2**21, 2**22, "nt_scaling_matrix_batch_cublas_into", "dim*dim*batch"),
    ],
)
def test_size_products_beyond_64_bits_are_refused_first(mod, dim, batch, member, product):
    cone = mod.SecondOrderConeCpp(dim)
    # Arrays of the wrong length: the product is refused before any view.
    args = (poisoned_cuda_array(3), poisoned_cuda_array(3), poisoned_cuda_array(9))
    call = getattr(cone, member)
    with pytest.raises(RuntimeError, match=rf"^size product {product.replace('*', '[*]')} "
                                           "does not fit in 64 bits$"):
        call(*args) if batch is None else call(*args, batch)
