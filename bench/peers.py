"""What a NumPy user would write for each benchmarked operation.

Vectorised where NumPy allows it; the formulas are the module's own, so the
results agree up to rounding.
"""

import numpy as np
import scipy.sparse as sp

SQRT2 = np.sqrt(2.0)


# --- nonnegative orthant ------------------------------------------------------

def nonnegative_project(x, out):
    np.maximum(x, 0.0, out=out)


def nonnegative_violation(x):
    return np.linalg.norm(np.minimum(x, 0.0))


# --- second-order cone --------------------------------------------------------

def soc_project(x, out):
    t = x[0]
    r = np.linalg.norm(x[1:])
    if t >= r:
        out[:] = x
    elif -t >= r:
        out[:] = 0.0
    else:
        a = (t + r) * 0.5
        out[0] = a
        np.multiply(x[1:], a / r, out=out[1:])


def soc_violation(x):
    p = np.empty_like(x)
    soc_project(x, p)
    return np.linalg.norm(x - p)


def _soc_power(x, p):
    r = np.linalg.norm(x[1:])
    l1, l2 = x[0] + r, x[0] - r
    p1, p2 = l1 ** p, l2 ** p
    out = x * (((p1 - p2) * 0.5) / r)
    out[0] = (p1 + p2) * 0.5
    return out


def _soc_quad_matrix(w):
    """P(w) = 2 w w^T - det(w) R with R = diag(1, -1, ..., -1)."""
    det = w[0] * w[0] - w[1:] @ w[1:]
    p = 2.0 * np.outer(w, w)
    p[np.diag_indices_from(p)] += det
    p[0, 0] -= 2.0 * det
    return p


def soc_nt_scaling_into(s, z, out):
    """H = P(v), v = P(s^-1/2) (P(s^1/2) z)^1/2, from the definition."""
    n = s.shape[0]
    u = _soc_quad_matrix(_soc_power(s, 0.5)) @ z
    v = _soc_quad_matrix(_soc_power(s, -0.5)) @ _soc_power(u, 0.5)
    out.reshape(n, n)[...] = _soc_quad_matrix(v)


def _soc_power_batch(x, p):
    r = np.linalg.norm(x[:, 1:], axis=1)
    l1, l2 = x[:, 0] + r, x[:, 0] - r
    p1, p2 = l1 ** p, l2 ** p
    out = x * (((p1 - p2) * 0.5) / r)[:, None]
    out[:, 0] = (p1 + p2) * 0.5
    return out


def _soc_quad_matrix_batch(w, reflect):
    det = w[:, 0] ** 2 - np.einsum("bi,bi->b", w[:, 1:], w[:, 1:])
    return 2.0 * w[:, :, None] * w[:, None, :] - det[:, None, None] * reflect


def soc_nt_scaling_batch_into(s, z, out, n, batch):
    s = s.reshape(batch, n)
    z = z.reshape(batch, n)
    reflect = np.diag(np.r_[1.0, -np.ones(n - 1)])
    pa = _soc_quad_matrix_batch(_soc_power_batch(s, 0.5), reflect)
    pc = _soc_quad_matrix_batch(_soc_power_batch(s, -0.5), reflect)
    u = np.einsum("bij,bj->bi", pa, z)
    v = np.einsum("bij,bj->bi", pc, _soc_power_batch(u, 0.5))
    out.reshape(batch, n, n)[...] = _soc_quad_matrix_batch(v, reflect)


# --- exponential cone ---------------------------------------------------------

def exp_project(x, out):
    a, b, c = x[0::3], x[1::3], x[2::3]
    with np.errstate(all="ignore"):
        t = b * np.exp(np.clip(a / b, -745.0, 709.0))
    lifted = np.maximum(t, c)
    third = np.where(b > 1e-8, np.where(c + 1e-8 >= t, c, lifted),
                     np.where(a > 1e-8, lifted, np.where(c >= -1e-8, c, lifted)))
    inside = b > 0.0
    out[0::3] = np.where(inside, a, np.minimum(a, 0.0))
    out[1::3] = np.where(inside, b, 0.0)
    out[2::3] = np.where(inside, third, np.maximum(c, 0.0))


# --- PSD cone -----------------------------------------------------------------

def svec_indices(n):
    rows, cols = np.tril_indices(n)  # row-major lower triangle: the svec order
    scale = np.where(rows == cols, 1.0, SQRT2)
    return rows, cols, scale


def smat(v, n, idx):
    rows, cols, scale = idx
    m = np.zeros((n, n))
    m[rows, cols] = v / scale
    m[cols, rows] = v / scale
    return m


def psd_project_into(x, out, n, idx):
    rows, cols, scale = idx
    lam, vec = np.linalg.eigh(smat(x, n, idx))
    p = (vec * np.maximum(lam, 0.0)) @ vec.T
    out[:] = p[rows, cols] * scale


def _spd_power(m, p):
    lam, vec = np.linalg.eigh(m)
    return (vec * lam ** p) @ vec.T


def psd_scaling_point(s, z, n, idx):
    S = smat(s, n, idx)
    Z = smat(z, n, idx)
    sh = _spd_power(S, 0.5)
    sih = _spd_power(S, -0.5)
    return sih @ _spd_power(sh @ Z @ sh, 0.5) @ sih


def psd_skron(w, idx):
    """Matrix of X -> W X W in svec coordinates."""
    rows, cols, scale = idx
    i, j = rows[:, None], cols[:, None]
    k, l = rows[None, :], cols[None, :]
    sym = 0.5 * (w[i, k] * w[j, l] + w[i, l] * w[j, k])
    return scale[:, None] * scale[None, :] * sym


def psd_nt_scaling_array(s, z, n, idx):
    return psd_skron(psd_scaling_point(s, z, n, idx), idx)


def psd_nt_scaling_batch_loop(s, z, out, n, batch, idx):
    m = n * (n + 1) // 2
    blocks = out.reshape(batch, m, m)
    for k in range(batch):
        blocks[k] = psd_nt_scaling_array(s[k * m:(k + 1) * m], z[k * m:(k + 1) * m], n, idx)


def psd_nt_scaling_batch(s, z, n, batch, idx):
    """All blocks at once with NumPy's stacked eigh (the vectorised peer)."""
    rows, cols, scale = idx
    m = n * (n + 1) // 2
    S = np.zeros((batch, n, n))
    Z = np.zeros((batch, n, n))
    sv = s.reshape(batch, m) / scale
    zv = z.reshape(batch, m) / scale
    S[:, rows, cols] = sv
    S[:, cols, rows] = sv
    Z[:, rows, cols] = zv
    Z[:, cols, rows] = zv

    def power(a, p):
        lam, vec = np.linalg.eigh(a)
        return (vec * (lam ** p)[:, None, :]) @ np.swapaxes(vec, 1, 2)

    sh = power(S, 0.5)
    sih = power(S, -0.5)
    w = sih @ power(sh @ Z @ sh, 0.5) @ sih
    i, j = rows[:, None], cols[:, None]
    k, l = rows[None, :], cols[None, :]
    sym = 0.5 * (w[:, i, k] * w[:, j, l] + w[:, i, l] * w[:, j, k])
    return scale[:, None] * scale[None, :] * sym


# --- KKT assembly with SciPy ----------------------------------------------------

def assemble_kkt(nonneg_s, nonneg_z, soc_blocks, psd_blocks, layout):
    """The block-diagonal H of a KKT system as a SciPy sparse matrix.

    `soc_blocks` and `psd_blocks` are stacks of dense blocks (batch, m, m)
    computed by the peers above; the result is built the way a SciPy user
    would: coordinates of every block entry, then coo_matrix / tocsr.
    """
    parts_r, parts_c, parts_v = [], [], []
    n0 = nonneg_s.shape[0]
    diag = np.arange(n0)
    parts_r.append(diag)
    parts_c.append(diag)
    parts_v.append(nonneg_z / nonneg_s)
    offset = n0
    for blocks in (soc_blocks, psd_blocks):
        count, m, _ = blocks.shape
        base = offset + m * np.arange(count)
        local_r, local_c = np.divmod(np.arange(m * m), m)
        parts_r.append((base[:, None] + local_r[None, :]).ravel())
        parts_c.append((base[:, None] + local_c[None, :]).ravel())
        parts_v.append(blocks.reshape(-1))
        offset += count * m
    r = np.concatenate(parts_r)
    c = np.concatenate(parts_c)
    v = np.concatenate(parts_v)
    h = sp.coo_matrix((v, (r, c)), shape=(offset, offset))
    return h.tocsr() if layout == "csr" else h
