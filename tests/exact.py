"""Exact references of the scaling matrices: the module's own formulas
evaluated in 60-digit arithmetic from the same float64 inputs, so that a
test measures the error of the float64 evaluation and not the conditioning
of the problem."""
import mpmath
import numpy as np

DIGITS = 60
SQRT2 = 1.4142135623730951


def relative_error(h, exact):
    """max |H - H_exact| / max |H_exact|."""
    return float(np.max(np.abs(np.asarray(h) - exact)) / np.max(np.abs(exact)))


def svec(matrix):
    n = matrix.shape[0]
    return np.array([matrix[r, c] * (SQRT2 if c < r else 1.0)
                     for r in range(n) for c in range(r + 1)])


def spd_svec(rng, n, cond):
    """svec of a random symmetric positive-definite matrix whose eigenvalues
    spread evenly (in logarithm) from 1 down to 1 / cond."""
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    eigenvalues = np.logspace(0.0, -np.log10(cond), n) if n > 1 else np.ones(1)
    a = (q * eigenvalues) @ q.T
    return svec((a + a.T) / 2)


def _psd_power(a, p):
    values, vectors = mpmath.eigsy(a)
    return vectors * mpmath.diag([v**p for v in values]) * vectors.T


def _smat(v, n):
    root2 = mpmath.sqrt(2)
    a = mpmath.matrix(n, n)
    k = 0
    for r in range(n):
        for c in range(r + 1):
            x = mpmath.mpf(float(v[k]))
            a[r, c] = a[c, r] = x if r == c else x / root2
            k += 1
    return a


def psd_h(s, z, n):
    """H with H svec(X) = svec(W X W), W = S^-1/2 (S^1/2 Z S^1/2)^1/2 S^-1/2."""
    with mpmath.workdps(DIGITS):
        big_s, big_z = _smat(s, n), _smat(z, n)
        half = mpmath.mpf(1) / 2
        root, inverse_root = _psd_power(big_s, half), _psd_power(big_s, -half)
        middle = root * big_z * root
        w = inverse_root * _psd_power((middle + middle.T) / 2, half) * inverse_root
        root2 = mpmath.sqrt(2)
        positions = [(r, c) for r in range(n) for c in range(r + 1)]
        m = len(positions)
        h = np.empty((m, m))
        for row, (i, j) in enumerate(positions):
            for col, (k, l) in enumerate(positions):
                weight = (root2 if i != j else 1) * (root2 if k != l else 1)
                h[row, col] = float(weight * (w[i, k] * w[j, l] + w[i, l] * w[j, k]) / 2)
        return h


def _soc_power(x, p):
    r = mpmath.sqrt(sum(v * v for v in x[1:]))
    l1, l2 = x[0] + r, x[0] - r
    assert l2 > 0, "not interior"
    p1, p2 = l1**p, l2**p
    k = (p1 - p2) / 2 / r if r > 0 else mpmath.mpf(0)
    return [(p1 + p2) / 2] + [k * v for v in x[1:]]


def _quad_rep(w):
    n = len(w)
    det = w[0] * w[0] - sum(v * v for v in w[1:])
    p = mpmath.matrix(n, n)
    for i in range(n):
        for j in range(n):
            p[i, j] = 2 * w[i] * w[j]
        p[i, i] += det if i > 0 else -det
    return p


def _soc_nt(s, z):
    """The 60-digit NT matrix of the float64 pair, by its definition:
    H = P(v), v = P(s^-1/2) (P(s^1/2) z)^1/2."""
    n = len(s)
    s = [mpmath.mpf(float(x)) for x in s]
    z = mpmath.matrix([mpmath.mpf(float(x)) for x in z])
    half = mpmath.mpf(1) / 2
    u = _quad_rep(_soc_power(s, half)) * z
    root = mpmath.matrix(_soc_power([u[i] for i in range(n)], half))
    v = _quad_rep(_soc_power(s, -half)) * root
    return _quad_rep([v[i] for i in range(n)])


def soc_h(s, z, digits=DIGITS):
    """H = P(v), v = P(s^-1/2) (P(s^1/2) z)^1/2: the symmetric NT matrix.
    A tail far below its head needs more digits than DIGITS to be seen."""
    with mpmath.workdps(digits):
        h = _soc_nt(s, z)
        return np.array([[float(h[i, j]) for j in range(h.cols)] for i in range(h.rows)])


def soc_residuals(h, s, z):
    """|H s - z|inf / |z|inf and |H z^-1 - s^-1|inf / |s^-1|inf, in 60 digits
    from the float64 matrix h."""
    with mpmath.workdps(DIGITS):
        n = len(s)
        hm = mpmath.matrix([[mpmath.mpf(float(h[i][j])) for j in range(n)] for i in range(n)])

        def inverse(x):
            x = [mpmath.mpf(float(t)) for t in x]
            det = x[0] * x[0] - sum(t * t for t in x[1:])
            return mpmath.matrix([x[0] / det] + [-t / det for t in x[1:]])

        def relative(got, want):
            return float(max(abs(got[i] - want[i]) for i in range(n)) /
                         max(abs(want[i]) for i in range(n)))

        sm = mpmath.matrix([mpmath.mpf(float(t)) for t in s])
        zm = mpmath.matrix([mpmath.mpf(float(t)) for t in z])
        return relative(hm * sm, zm), relative(hm * inverse(z), inverse(s))
