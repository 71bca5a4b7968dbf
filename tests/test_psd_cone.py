import math

import numpy as np
import pytest

from conftest import sentinel, with_cuda, without_cuda
from dlpack import poisoned_cuda_array

SQRT2 = 1.4142135623730951
INPUTS = "^PSD NT scaling requires strictly positive definite inputs$"
MATRICES = "^PSD NT scaling requires strictly positive definite matrices$"
RUNTIME = "^CUDA runtime is required for CUDA cone arrays$"


def rows_of(n):
    return n * (n + 1) // 2


def svec(matrix):
    r, c = np.tril_indices(matrix.shape[0])
    return np.where(r == c, 1.0, SQRT2) * matrix[r, c]


def smat(x, n):
    matrix = np.zeros((n, n))
    r, c = np.tril_indices(n)
    matrix[r, c] = np.where(r == c, 1.0, 1.0 / SQRT2) * x
    return matrix + np.tril(matrix, -1).T


def random_symmetric(rng, n):
    a = rng.standard_normal((n, n))
    return (a + a.T) / 2


def random_pd(rng, n, low=0.2):
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return q @ np.diag(rng.uniform(low, 3.0, n)) @ q.T


def power(matrix, p):
    lam, v = np.linalg.eigh(matrix)
    return (v * lam**p) @ v.T


def reference_scaling(s, z, n):
    """H from W = S^-1/2 (S^1/2 Z S^1/2)^1/2 S^-1/2: column b is svec(W E_b W)."""
    smat_s, smat_z = smat(s, n), smat(z, n)
    root, inverse_root = power(smat_s, 0.5), power(smat_s, -0.5)
    w = inverse_root @ power(root @ smat_z @ root, 0.5) @ inverse_root
    m = rows_of(n)
    return np.column_stack([svec(w @ smat(e, n) @ w) for e in np.eye(m)])


def all_scaling_forms(cone, s, z):
    """Every host form of one scaling matrix, flat: list, array, then the
    batch path through into, batch and custom."""
    m = cone.rows
    forms = [np.array(cone.nt_scaling_matrix(s, z)), cone.nt_scaling_matrix_array(s, z).ravel()]
    out = sentinel(m * m)
    cone.nt_scaling_matrix_into(s, z, out)
    forms.append(out)
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        out = sentinel(m * m)
        member(s, z, out, 1)
        forms.append(out)
    return forms


# --- class surface ------------------------------------------------------------


def test_constructor_and_sizes(mod):
    cone = mod.PsdConeCpp(3)
    assert (cone.dim, cone.rows) == (3, 6)
    assert mod.PsdConeCpp(1).rows == 1
    with pytest.raises(RuntimeError, match="^PSD cone dim must be positive$"):
        mod.PsdConeCpp(0)
    with pytest.raises(TypeError):
        mod.PsdConeCpp(-1)
    with pytest.raises(AttributeError):
        cone.rows = 7


@pytest.mark.parametrize("dim", [2**32, 2**64 - 2, 2**64 - 1])
def test_orders_beyond_64_bit_sizes_are_refused(mod, dim):
    # dim*(dim+1)/2 wraps to 1 and 0 for the last two: the cone would accept a
    # one-entry vector and then walk a matrix of order 2^64 - 2.
    with pytest.raises(RuntimeError, match=r"^size product dim\*dim does not fit in 64 bits$"):
        mod.PsdConeCpp(dim)


def test_largest_order_with_64_bit_sizes(mod):
    cone = mod.PsdConeCpp(2**32 - 1)
    assert cone.rows == (2**32 - 1) * 2**31


# --- projection, violation, membership ----------------------------------------


@pytest.mark.parametrize(
    "x, projected, violation",
    [
        ([-2.0], [0.0], 2.0),
        ([3.0], [3.0], 0.0),
        ([np.nan], [np.nan], np.nan),
        ([1.0, 0.0, -1.0], [1.0, 0.0, 0.0], 1.0),
        ([2.0, 0.5, 3.0], [2.0, 0.5, 3.0], 0.0),  # positive definite
        ([-1.0, 0.0, -4.0], [0.0, 0.0, 0.0], math.sqrt(17.0)),
        # A NaN eigenvalue is not clipped (its term spreads NaN over the whole
        # projection) and is left out of the violation.
        ([np.nan, 0.0, -1.0], [np.nan, np.nan, np.nan], 1.0),
    ],
)
def test_examples(mod, x, projected, violation):
    n = 1 if len(x) == 1 else 2
    cone = mod.PsdConeCpp(n)
    out = sentinel(len(x))
    cone.project_into(np.array(x), out)
    np.testing.assert_allclose(out, projected, rtol=1e-15, atol=1e-15)
    got = cone.violation(np.array(x))
    assert (math.isnan(got) and math.isnan(violation)) or got == pytest.approx(violation, 1e-15)


@pytest.mark.parametrize("n", [2, 3, 5, 8])
def test_projection_and_violation_against_eigh(mod, n):
    rng = np.random.default_rng(n)
    cone = mod.PsdConeCpp(n)
    for _ in range(3):
        a = random_symmetric(rng, n)
        lam, v = np.linalg.eigh(a)
        x = svec(a)
        out = sentinel(cone.rows)
        cone.project_into(x, out)
        np.testing.assert_allclose(out, svec((v * np.maximum(lam, 0.0)) @ v.T), atol=1e-12)
        expected = math.sqrt(np.sum(np.minimum(lam, 0.0) ** 2))
        assert cone.violation(x) == pytest.approx(expected, rel=1e-12, abs=1e-13)
        assert cone.violation(out) < 1e-12
        cone.project_into(x, x)  # in place
        np.testing.assert_array_equal(x, out)


@pytest.mark.parametrize(
    "negative, atol, inside",
    [(-1e-9, None, True), (-1e-7, None, False), (-1e-7, 2e-7, True), (0.0, 0.0, True),
     (-1e-7, np.nan, False)],
)
def test_contains(mod, negative, atol, inside):
    rng = np.random.default_rng(2)
    q, _ = np.linalg.qr(rng.standard_normal((3, 3)))
    x = svec(q @ np.diag([2.0, negative, 0.5]) @ q.T)
    cone = mod.PsdConeCpp(3)
    got = cone.contains(x) if atol is None else cone.contains(x, atol)
    assert got is inside


def test_nan_violation_is_refused(mod):
    assert mod.PsdConeCpp(1).contains(np.array([np.nan]), 1.0) is False


# --- unit vectors ---------------------------------------------------------------


def test_unit_vectors_have_rows_entries(mod):
    cone = mod.PsdConeCpp(2)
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


@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_scaling_maps_s_to_z_in_every_form(mod, n):
    rng = np.random.default_rng(10 + n)
    cone = mod.PsdConeCpp(n)
    for _ in range(2):
        s, z = svec(random_pd(rng, n)), svec(random_pd(rng, n))
        forms = all_scaling_forms(cone, s, z)
        h = forms[0].reshape(cone.rows, cone.rows)
        np.testing.assert_allclose(h @ s, z, rtol=1e-11, atol=1e-11)
        np.testing.assert_allclose(h, reference_scaling(s, z, n), rtol=1e-9, atol=1e-11)
        np.testing.assert_array_equal(forms[1], forms[0])
        # Orders 1 and 2 take closed forms on the batch path, the Jacobi path
        # otherwise; from order 3 every form is the same computation.
        for form in forms[2:]:
            if n >= 3:
                np.testing.assert_array_equal(form, forms[0])
            else:
                np.testing.assert_allclose(form, forms[0], rtol=1e-12, atol=1e-13)


def test_order_one_batch_is_the_quotient(mod):
    cone = mod.PsdConeCpp(1)
    out = sentinel(3)
    cone.nt_scaling_matrix_batch_into(np.array([2.0, 0.5, 3.0]), np.array([8.0, 1.0, 1.0]), out, 3)
    np.testing.assert_array_equal(out, [4.0, 2.0, 1.0 / 3.0])


def test_order_two_closed_form_example(mod):
    out = sentinel(9)
    mod.PsdConeCpp(2).nt_scaling_matrix_into(np.array([1.0, 0.0, 1.0]), np.array([4.0, 0.0, 9.0]),
                                            out)
    np.testing.assert_allclose(out.reshape(3, 3), np.diag([4.0, 6.0, 9.0]), rtol=1e-15)


@pytest.mark.parametrize("n", [2, 4])
def test_equal_pair_and_identity_against_diagonal(mod, n):
    rng = np.random.default_rng(n)
    cone = mod.PsdConeCpp(n)
    s = svec(random_pd(rng, n))
    for form in all_scaling_forms(cone, s, s):
        np.testing.assert_allclose(form.reshape(cone.rows, cone.rows), np.eye(cone.rows),
                                   atol=1e-12)
    d = rng.uniform(0.5, 4.0, n)
    r, c = np.tril_indices(n)
    expected = np.diag(np.sqrt(d[r] * d[c]))
    for form in all_scaling_forms(cone, svec(np.eye(n)), svec(np.diag(d))):
        np.testing.assert_allclose(form.reshape(cone.rows, cone.rows), expected, atol=1e-14)


@pytest.mark.parametrize("n", [2, 3])
def test_batch_is_the_single_matrices_in_order(mod, n):
    rng = np.random.default_rng(30 + n)
    cone, m, batch = mod.PsdConeCpp(n), rows_of(n), 4
    pairs = [(svec(random_pd(rng, n)), svec(random_pd(rng, n))) for _ in range(batch)]
    s = np.concatenate([p[0] for p in pairs])
    z = np.concatenate([p[1] for p in pairs])
    singles = []
    for ps, pz in pairs:
        out = sentinel(m * m)
        cone.nt_scaling_matrix_into(ps, pz, out)
        singles.append(out)
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        out = sentinel(m * m * batch)
        member(s, z, out, batch)
        np.testing.assert_array_equal(out, np.concatenate(singles))


def test_order_one_batch_failure_zeroes_the_rest(mod):
    cone = mod.PsdConeCpp(1)
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        out = sentinel(3)
        with pytest.raises(RuntimeError, match=INPUTS):
            member(np.array([1.0, -1.0, 2.0]), np.array([3.0, 1.0, 1.0]), out, 3)
        np.testing.assert_array_equal(out, [3.0, 0.0, 0.0])


@pytest.mark.parametrize("n, message", [(2, INPUTS), (3, MATRICES)])
@pytest.mark.parametrize("bad", ["s", "z"])
def test_batch_failure_keeps_later_blocks(mod, n, message, bad):
    rng = np.random.default_rng(5)
    cone, m = mod.PsdConeCpp(n), rows_of(n)
    pairs = [[svec(random_pd(rng, n)), svec(random_pd(rng, n))] for _ in range(3)]
    indefinite = np.diag(np.r_[1.0, -0.5, np.ones(n - 2)])
    pairs[1][0 if bad == "s" else 1] = svec(indefinite)
    s = np.concatenate([p[0] for p in pairs])
    z = np.concatenate([p[1] for p in pairs])
    first = sentinel(m * m)
    cone.nt_scaling_matrix_into(pairs[0][0], pairs[0][1], first)
    for member in (cone.nt_scaling_matrix_batch_into, cone.nt_scaling_matrix_batch_custom_into):
        out = sentinel(3 * m * m)
        with pytest.raises(RuntimeError, match=message):
            member(s, z, out, 3)
        np.testing.assert_array_equal(out[:m * m], first)
        assert np.all(out[m * m:] == -7.25)


@pytest.mark.parametrize(
    "n, s, z",
    [
        (1, [0.0], [1.0]),
        (1, [1.0], [-1.0]),
        (2, [1.0, 2.0 * SQRT2, 1.0], [1.0, 0.0, 1.0]),  # indefinite S
        (2, [1.0, 0.0, 1.0], [1.0, 0.0, -2.0]),  # indefinite Z
        (3, svec(np.diag([1.0, 1.0, 0.0])), svec(np.eye(3))),
    ],
)
def test_non_definite_pairs_fail_with_the_message_of_each_path(mod, n, s, z):
    cone = mod.PsdConeCpp(n)
    s, z = np.array(s, dtype=float), np.array(z, dtype=float)
    for call in (cone.nt_scaling_matrix, cone.nt_scaling_matrix_array):
        with pytest.raises(RuntimeError, match=MATRICES):
            call(s, z)
    out = sentinel(cone.rows ** 2)
    with pytest.raises(RuntimeError, match=INPUTS if n <= 2 else MATRICES):
        cone.nt_scaling_matrix_into(s, z, out)
    if n > 1:  # at order 1 the output is cleared first
        assert np.all(out == -7.25)


def test_nan_passes_the_closed_form_tests(mod):
    out = sentinel(9)
    mod.PsdConeCpp(2).nt_scaling_matrix_into(np.array([np.nan, 0.0, 1.0]), np.ones(3), out)
    assert np.all(np.isnan(out))
    out = sentinel(2)
    mod.PsdConeCpp(1).nt_scaling_matrix_batch_into(np.array([np.nan, 2.0]),
                                                   np.array([1.0, np.nan]), out, 2)
    assert np.all(np.isnan(out))


def test_batch_zero_computes_nothing(mod):
    cone, empty = mod.PsdConeCpp(3), np.zeros(0)
    cone.nt_scaling_matrix_batch_into(empty, empty, empty, 0)
    cone.nt_scaling_matrix_batch_custom_into(empty, empty, empty, 0)
    with pytest.raises(RuntimeError, match="^output expected 0 entries, got 36$"):
        cone.nt_scaling_matrix_batch_into(empty, empty, np.zeros(36), 0)


def test_custom_member_has_no_order_limit_on_the_host(mod):
    n = 33
    cone = mod.PsdConeCpp(n)
    rng = np.random.default_rng(33)
    s, z = svec(random_pd(rng, n, low=0.5)), svec(random_pd(rng, n, low=0.5))
    out = sentinel(cone.rows ** 2)
    cone.nt_scaling_matrix_batch_custom_into(s, z, out, 1)
    np.testing.assert_allclose(out.reshape(cone.rows, cone.rows) @ s, z, atol=1e-9)


# --- method choice ---------------------------------------------------------------


@pytest.mark.parametrize(
    "dim, batch, expected",
    [
        (1, 0, "analytic"), (2, 1000, "analytic"), (1, None, "analytic"),
        (3, 1, "custom"), (3, None, "custom"), (7, 15, "custom"), (3, 16, "cublas"),
        (8, 1, "cublas"), (8, None, "cublas"), (8, 0, "custom"), (128, 1, "cublas"),
        (128, 0, "custom"), (129, 100, "custom"),
    ],
)
def test_default_method(mod, dim, batch, expected):
    cone = mod.PsdConeCpp(dim)
    answer = cone.nt_scaling_matrix_default_method() if batch is None else \
        cone.nt_scaling_matrix_default_method(batch)
    assert answer == expected


def test_cublas_member_refuses_host_arrays_after_the_checks(mod):
    cone = mod.PsdConeCpp(2)
    s = np.array([1.0, 0.0, 1.0])
    with pytest.raises(RuntimeError, match="^PSD cuBLAS NT scaling requires CUDA arrays$"):
        cone.nt_scaling_matrix_batch_cublas_into(s, s, np.zeros(9), 1)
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
        (lambda c: c.project_into(np.zeros(3), np.zeros(6)), "input expected 6 entries, got 3"),
        (lambda c: c.project_into(np.zeros(6), np.zeros(9)), "output expected 6 entries, got 9"),
        (lambda c: c.violation(np.zeros(9)), "input expected 6 entries, got 9"),
        (lambda c: c.contains(np.zeros(3)), "input expected 6 entries, got 3"),
        (lambda c: c.unit_vector_into(0, np.zeros(3)), "output expected 6 entries, got 3"),
        (lambda c: c.nt_scaling_matrix(np.zeros(3), np.zeros(3)), "s expected 6 entries, got 3"),
        (lambda c: c.nt_scaling_matrix_array(np.zeros(6), np.zeros(9)),
         "z expected 6 entries, got 9"),
        (lambda c: c.nt_scaling_matrix_into(np.zeros(6), np.zeros(6), np.zeros(6)),
         "output expected 36 entries, got 6"),
        (lambda c: c.violation(poisoned_cuda_array(9)), "input expected 6 entries, got 9"),
    ] + [
        (lambda c, m=m: getattr(c, m)(np.zeros(6), np.zeros(6), np.zeros(72), 2),
         "s expected 12 entries, got 6") for m in BATCH_MEMBERS
    ] + [
        (lambda c, m=m: getattr(c, m)(np.zeros(12), np.zeros(6), np.zeros(72), 2),
         "z expected 12 entries, got 6") for m in BATCH_MEMBERS
    ] + [
        (lambda c, m=m: getattr(c, m)(np.zeros(12), np.zeros(12), np.zeros(36), 2),
         "output expected 72 entries, got 36") for m in BATCH_MEMBERS
    ],
)
def test_length_messages_in_view_order(mod, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(mod.PsdConeCpp(3))


@pytest.mark.parametrize("member", ["nt_scaling_matrix_into"] + BATCH_MEMBERS)
def test_device_checks_of_scaling_members(mod, member):
    cone = mod.PsdConeCpp(2)
    host = np.array([1.0, 0.0, 1.0])
    args = (1,) if member != "nt_scaling_matrix_into" else ()
    call = getattr(cone, member)
    with pytest.raises(RuntimeError, match="^input vectors must live on the same device$"):
        call(host, poisoned_cuda_array(3), np.zeros(9), *args)
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        call(host, host, poisoned_cuda_array(9), *args)
    with pytest.raises(RuntimeError, match="^input vectors must live on the same device$"):
        call(poisoned_cuda_array(3, device=0), poisoned_cuda_array(3, device=1),
             poisoned_cuda_array(9), *args)


def test_device_check_of_projection_and_host_only_members(mod):
    cone = mod.PsdConeCpp(2)
    host = np.array([1.0, 0.0, 1.0])
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        cone.project_into(host, poisoned_cuda_array(3))
    with pytest.raises(RuntimeError, match="^s must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix(poisoned_cuda_array(3), host)
    with pytest.raises(RuntimeError, match="^z must be a CPU vector for dense NT scaling$"):
        cone.nt_scaling_matrix_array(host, poisoned_cuda_array(3))
    with pytest.raises(RuntimeError, match="^output must be a CPU vector for dense helper output$"):
        cone.unit_vector_into(0, poisoned_cuda_array(3))


def test_failed_checks_leave_outputs_untouched(mod):
    cone = mod.PsdConeCpp(2)
    good = np.array([1.0, 0.0, 1.0])
    out, projected = sentinel(9), sentinel(3)
    with pytest.raises(RuntimeError):
        cone.nt_scaling_matrix_into(good, np.zeros(2), out)
    with pytest.raises(RuntimeError):
        cone.nt_scaling_matrix_batch_into(good, poisoned_cuda_array(3), out, 1)
    with pytest.raises(RuntimeError):
        cone.project_into(np.zeros(4), projected)
    with pytest.raises(RuntimeError):
        cone.project_into(poisoned_cuda_array(3), projected)
    assert np.all(out == -7.25) and np.all(projected == -7.25)


@pytest.mark.parametrize(
    "dim, batch, member, product",
    [
        (3, 2**62, "nt_scaling_matrix_batch_into", "rows*batch"),
        (3, 2**61, "nt_scaling_matrix_batch_custom_into", "rows*rows*batch"),
        (2**31, 2, "nt_scaling_matrix_batch_cublas_into", "rows*rows*batch"),
        (92682, None, "nt_scaling_matrix_into", "rows*rows*batch"),  # rows just above 2^32
        (92682, None, "nt_scaling_matrix", "rows*rows"),
        (92682, None, "nt_scaling_matrix_array", "rows*rows"),
    ],
)
def test_size_products_beyond_64_bits_are_refused_first(mod, dim, batch, member, product):
    cone = mod.PsdConeCpp(dim)
    call = getattr(cone, member)
    arrays = (poisoned_cuda_array(3), poisoned_cuda_array(3), poisoned_cuda_array(9))
    pattern = rf"^size product {product.replace('*', '[*]')} does not fit in 64 bits$"
    with pytest.raises(RuntimeError, match=pattern):
        if member in ("nt_scaling_matrix", "nt_scaling_matrix_array"):
            call(*arrays[:2])
        else:
            call(*arrays) if batch is None else call(*arrays, batch)


@without_cuda
@pytest.mark.parametrize("dim", [2, 3, 33])
def test_cuda_arrays_need_a_cuda_runtime_before_any_order_test(mod, dim):
    cone = mod.PsdConeCpp(dim)
    m = cone.rows
    x = poisoned_cuda_array(m)
    calls = [
        lambda: cone.project_into(x, poisoned_cuda_array(m)),
        lambda: cone.violation(x),
        lambda: cone.contains(x),
        lambda: cone.nt_scaling_matrix_into(x, x, poisoned_cuda_array(m * m)),
    ] + [
        lambda name=name: getattr(cone, name)(x, x, poisoned_cuda_array(m * m), 1)
        for name in BATCH_MEMBERS
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=RUNTIME):
            call()
    assert cone.nt_scaling_matrix_default_method(4) in ("analytic", "cublas", "custom")


@with_cuda
@pytest.mark.parametrize("dim", [1, 3])
def test_cuda_projection_violation_membership_are_for_order_two(mod, dim):
    # The order test comes after the runtime test and before any GPU work: the
    # poisoned arrays are never read.
    cone = mod.PsdConeCpp(dim)
    x = poisoned_cuda_array(cone.rows)
    with pytest.raises(RuntimeError, match="^CUDA PSD projection currently supports dim=2$"):
        cone.project_into(x, poisoned_cuda_array(cone.rows))
    with pytest.raises(RuntimeError, match="^CUDA PSD violation currently supports dim=2$"):
        cone.violation(x)
    with pytest.raises(RuntimeError, match="^CUDA PSD membership currently supports dim=2$"):
        cone.contains(x, 0.5)


@with_cuda
def test_cuda_custom_scaling_stops_above_order_32(mod):
    cone = mod.PsdConeCpp(33)
    x = poisoned_cuda_array(cone.rows)
    with pytest.raises(RuntimeError,
                       match="^CUDA PSD custom NT scaling currently supports dim <= 32$"):
        cone.nt_scaling_matrix_batch_custom_into(x, x, poisoned_cuda_array(cone.rows ** 2), 1)
