"""Benchmark of the cone operations on host arrays against NumPy peers.

Run with `make bench` (or `.venv/bin/python bench/run.py`). Options:
  --quick         fewer repeats and shorter samples (a smoke run)
  --only TEXT     only the rows whose group contains TEXT
Exit status 1 when ours and a peer disagree on any row; timings never fail it.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _cpp_cuda as cc  # noqa: E402
import harness  # noqa: E402
import peers  # noqa: E402
from harness import HEADER, Settings, Table  # noqa: E402

rng = np.random.default_rng(20261219)

AT_LEAST_PEER = (1.0, ">=1x peer")
FIVE_TIMES = (5.0, ">=5x peer")
NEAR_COPY = (1 / 1.3, "<=1.3x copy")
FASTER = (1.0, "faster")
NO_TARGET = (0.0, "-")


def small_or_large(elements):
    return FIVE_TIMES if elements < 10 ** 4 else AT_LEAST_PEER


def interior_soc(n, batch=1):
    tail = rng.standard_normal((batch, n - 1))
    head = 1.5 * np.linalg.norm(tail, axis=1) + 0.1
    return np.column_stack([head, tail]).ravel()


def spd_svec(n, batch=1):
    rows, cols, scale = peers.svec_indices(n)
    out = []
    for _ in range(batch):
        a = rng.standard_normal((n, n))
        m = a @ a.T + n * np.eye(n)
        out.append(m[rows, cols] * scale)
    return np.concatenate(out)


# --- rows -----------------------------------------------------------------------

def nonnegative_rows(t):
    for n in (10 ** 3, 10 ** 5, 10 ** 7):
        cone = cc.NonnegativeConeCpp(n)
        x = rng.standard_normal(n)
        ours_out, peer_out = np.empty(n), np.empty(n)
        t.compare("nonnegative", "nonnegative project_into", n,
                  lambda: cone.project_into(x, ours_out),
                  lambda: peers.nonnegative_project(x, peer_out),
                  "np.maximum(out=)", lambda: ours_out, lambda: peer_out, small_or_large(n))
        if n >= 10 ** 5:
            copy_out = np.empty(n)
            t.bound("nonnegative", "  same bytes: nonnegative project_into", n,
                    lambda: cone.project_into(x, ours_out),
                    lambda: np.copyto(copy_out, x), "np.copyto", NEAR_COPY)
        res = {}
        t.compare("nonnegative", "nonnegative violation", n,
                  lambda: res.__setitem__("ours", cone.violation(x)),
                  lambda: res.__setitem__("peer", peers.nonnegative_violation(x)),
                  "norm(minimum(x, 0))", lambda: res["ours"], lambda: res["peer"],
                  small_or_large(n))


def second_order_rows(t):
    for n in (10 ** 3, 10 ** 5, 10 ** 7):
        cone = cc.SecondOrderConeCpp(n)
        x = rng.standard_normal(n)
        x[0] = 0.3 * np.linalg.norm(x[1:])  # the general case: neither copy nor zero
        ours_out, peer_out = np.empty(n), np.empty(n)
        t.compare("second-order", "second-order project_into", n,
                  lambda: cone.project_into(x, ours_out),
                  lambda: peers.soc_project(x, peer_out),
                  "norm + multiply(out=)", lambda: ours_out, lambda: peer_out,
                  small_or_large(n))
        if n >= 10 ** 5:
            copy_out = np.empty(n)
            t.bound("second-order", "  same bytes: second-order project_into", n,
                    lambda: cone.project_into(x, ours_out),
                    lambda: np.copyto(copy_out, x), "np.copyto", NEAR_COPY)
        res = {}
        t.compare("second-order", "second-order violation", n,
                  lambda: res.__setitem__("ours", cone.violation(x)),
                  lambda: res.__setitem__("peer", peers.soc_violation(x)),
                  "project + norm(x - p)", lambda: res["ours"], lambda: res["peer"],
                  small_or_large(n))


def exponential_rows(t):
    for blocks in (10 ** 3, 10 ** 6):
        cone = cc.ExponentialConeCpp(blocks)
        x = rng.standard_normal(3 * blocks)
        ours_out, peer_out = np.empty(3 * blocks), np.empty(3 * blocks)
        t.compare("exponential", "exponential project_into", f"{blocks} blk",
                  lambda: cone.project_into(x, ours_out),
                  lambda: peers.exp_project(x, peer_out),
                  "np.where on (a, b, c)", lambda: ours_out, lambda: peer_out,
                  small_or_large(3 * blocks))
        if blocks >= 10 ** 6:
            copy_out = np.empty(3 * blocks)
            t.bound("exponential", "  same bytes: exponential project_into", f"{blocks} blk",
                    lambda: cone.project_into(x, ours_out),
                    lambda: np.copyto(copy_out, x), "np.copyto", NEAR_COPY)


def soc_scaling_rows(t):
    for n in (3, 50, 500):
        cone = cc.SecondOrderConeCpp(n)
        s, z = interior_soc(n), interior_soc(n)
        ours_out, peer_out = np.empty(n * n), np.empty(n * n)
        t.compare("soc-scaling", "second-order nt_scaling_matrix_into", f"n={n}",
                  lambda: cone.nt_scaling_matrix_into(s, z, ours_out),
                  lambda: peers.soc_nt_scaling_into(s, z, peer_out),
                  "P(v) from its definition", lambda: ours_out, lambda: peer_out,
                  small_or_large(n * n))
    batch = 10 ** 4
    for n in (3, 10):
        cone = cc.SecondOrderConeCpp(n)
        s, z = interior_soc(n, batch), interior_soc(n, batch)
        ours_out, peer_out = np.empty(n * n * batch), np.empty(n * n * batch)
        t.compare("soc-scaling", "second-order nt_scaling_matrix_batch_into",
                  f"n={n} b=1e4",
                  lambda: cone.nt_scaling_matrix_batch_into(s, z, ours_out, batch),
                  lambda: peers.soc_nt_scaling_batch_into(s, z, peer_out, n, batch),
                  "stacked P(v)", lambda: ours_out, lambda: peer_out, FIVE_TIMES)


def overhead_rows(t):
    x = np.array([-0.5, 1.0, -2.0])
    for name, cone, peer in (
            ("nonnegative", cc.NonnegativeConeCpp(3), peers.nonnegative_violation),
            ("second-order", cc.SecondOrderConeCpp(3), peers.soc_violation)):
        res = {}
        t.compare("overhead", f"{name} violation (call overhead)", "n=3",
                  lambda: res.__setitem__("ours", cone.violation(x)),
                  lambda: res.__setitem__("peer", peer(x)),
                  "NumPy on 3 entries", lambda: res["ours"], lambda: res["peer"], FIVE_TIMES)


def psd_rows(t):
    if not hasattr(cc, "PsdConeCpp"):
        t.notes.append("PSD rows skipped: this build has no PsdConeCpp")
        return
    for n in (2, 5, 10, 20, 30, 50, 100, 200):
        cone = cc.PsdConeCpp(n)
        m = n * (n + 1) // 2
        idx = peers.svec_indices(n)
        a = rng.standard_normal((n, n))
        x = (a + a.T)[idx[0], idx[1]] * idx[2]  # indefinite: both signs of eigenvalues
        ours_out, peer_out = np.empty(m), np.empty(m)
        t.compare("psd", "PSD project_into", f"n={n}",
                  lambda: cone.project_into(x, ours_out),
                  lambda: peers.psd_project_into(x, peer_out, n, idx),
                  "eigh, clip, reassemble, svec", lambda: ours_out, lambda: peer_out,
                  FASTER if n <= 20 else NO_TARGET, rtol=1e-6, atol=1e-8)
    for n in (3, 10, 30):
        cone = cc.PsdConeCpp(n)
        idx = peers.svec_indices(n)
        s, z = spd_svec(n), spd_svec(n)
        res = {}
        t.compare("psd", "PSD nt_scaling_matrix_array", f"n={n}",
                  lambda: res.__setitem__("ours", cone.nt_scaling_matrix_array(s, z)),
                  lambda: res.__setitem__("peer", peers.psd_nt_scaling_array(s, z, n, idx)),
                  "eigh powers, W, skron", lambda: res["ours"], lambda: res["peer"],
                  FASTER, rtol=1e-6, atol=1e-9)
    batch = 10 ** 4
    saved = Settings.repeats
    for n in (2, 3):
        cone = cc.PsdConeCpp(n)
        m = n * (n + 1) // 2
        idx = peers.svec_indices(n)
        s, z = spd_svec(n, batch), spd_svec(n, batch)
        ours_out, loop_out = np.empty(m * m * batch), np.empty(m * m * batch)
        res = {}
        t.compare("psd", "PSD nt_scaling_matrix_batch_into", f"n={n} b=1e4",
                  lambda: cone.nt_scaling_matrix_batch_into(s, z, ours_out, batch),
                  lambda: res.__setitem__("peer", peers.psd_nt_scaling_batch(s, z, n, batch,
                                                                              idx)),
                  "stacked eigh", lambda: ours_out, lambda: res["peer"].ravel(), FASTER,
                  rtol=1e-6, atol=1e-9)
        # The per-item Python loop is slow: fewer repeats keep the run short.
        Settings.repeats = min(saved, 3)
        t.compare("psd", "PSD nt_scaling_matrix_batch_into", f"n={n} b=1e4",
                  lambda: cone.nt_scaling_matrix_batch_into(s, z, ours_out, batch),
                  lambda: peers.psd_nt_scaling_batch_loop(s, z, loop_out, n, batch, idx),
                  "Python loop of items", lambda: ours_out, lambda: loop_out, FASTER,
                  rtol=1e-6, atol=1e-9)
        Settings.repeats = saved


def fill_rows(t):
    if not hasattr(cc, "PsdConeCpp") or not hasattr(cc.PsdConeCpp, "hmatrix_csr_values_into") \
            or not hasattr(cc.SecondOrderConeCpp, "hmatrix_csr_values_into"):
        t.notes.append("sparse fill rows skipped: this build lacks the sparse H fills")
        return
    n_nonneg, soc_count, soc_dim, psd_count, psd_order = 10 ** 4, 10 ** 3, 5, 100, 3
    psd_rows_each = psd_order * (psd_order + 1) // 2
    nonneg_s = rng.uniform(0.5, 2.0, n_nonneg)
    nonneg_z = rng.uniform(0.5, 2.0, n_nonneg)
    soc_s = interior_soc(soc_dim, soc_count)
    soc_z = interior_soc(soc_dim, soc_count)
    psd_s = spd_svec(psd_order, psd_count)
    psd_z = spd_svec(psd_order, psd_count)
    idx = peers.svec_indices(psd_order)

    def peer(layout):
        soc = np.empty(soc_dim * soc_dim * soc_count)
        peers.soc_nt_scaling_batch_into(soc_s, soc_z, soc, soc_dim, soc_count)
        psd = peers.psd_nt_scaling_batch(psd_s, psd_z, psd_order, psd_count, idx)
        return peers.assemble_kkt(nonneg_s, nonneg_z, soc.reshape(soc_count, soc_dim, soc_dim),
                                  psd, layout)

    # The pattern: the same block-diagonal structure (nonnegative diagonal, dense
    # second-order and PSD blocks), taken from the peer so both fill one layout.
    pattern_csr = peer("csr")
    pattern_coo = peer("coo")
    nonneg = cc.NonnegativeConeCpp(n_nonneg)
    soc = cc.SecondOrderConeCpp(soc_dim)
    psd = cc.PsdConeCpp(psd_order)
    # Cone vectors per call, sliced once outside the timed loop.
    soc_parts = [(soc_s[k * soc_dim:(k + 1) * soc_dim], soc_z[k * soc_dim:(k + 1) * soc_dim],
                  n_nonneg + k * soc_dim) for k in range(soc_count)]
    psd_base = n_nonneg + soc_count * soc_dim
    psd_parts = [(psd_s[k * psd_rows_each:(k + 1) * psd_rows_each],
                  psd_z[k * psd_rows_each:(k + 1) * psd_rows_each],
                  psd_base + k * psd_rows_each) for k in range(psd_count)]
    for layout, pattern in (("csr", pattern_csr), ("coo", pattern_coo)):
        if layout == "csr":
            first, second = pattern.indptr.astype(np.int64), pattern.indices.astype(np.int64)
            member = "hmatrix_csr_values_into"
        else:
            first, second = pattern.row.astype(np.int64), pattern.col.astype(np.int64)
            member = "hmatrix_coo_values_into"
        values = np.zeros(pattern.nnz)
        nonneg_fill = getattr(nonneg, member)
        soc_fill = getattr(soc, member)
        psd_fill = getattr(psd, member)

        def ours(first=first, second=second, values=values, nonneg_fill=nonneg_fill,
                 soc_fill=soc_fill, psd_fill=psd_fill):
            nonneg_fill(nonneg_s, nonneg_z, first, second, values, 0)
            for s, z, offset in soc_parts:
                soc_fill(s, z, first, second, values, offset)
            for s, z, offset in psd_parts:
                psd_fill(s, z, first, second, values, offset)

        res = {}
        t.compare("fill", f"KKT fill, {layout.upper()} ({1 + soc_count + psd_count} calls)",
                  f"nnz={pattern.nnz}", ours,
                  lambda layout=layout: res.__setitem__("peer", peer(layout)),
                  "NumPy blocks + SciPy", lambda values=values: values,
                  lambda: res["peer"].data, FASTER, rtol=1e-6, atol=1e-9)


GROUPS = (
    ("nonnegative", nonnegative_rows),
    ("second-order", second_order_rows),
    ("exponential", exponential_rows),
    ("soc-scaling", soc_scaling_rows),
    ("overhead", overhead_rows),
    ("psd", psd_rows),
    ("fill", fill_rows),
)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="")
    args = parser.parse_args(argv)
    if args.quick:
        Settings.repeats = 3
        Settings.min_sample_seconds = 0.002
    print(harness.environment_report())
    print(f"_cpp_cuda from {cc.__file__}")
    print(f"{Settings.repeats} interleaved repeats, median, samples of "
          f">= {Settings.min_sample_seconds * 1e3:g} ms; peer/ours > 1 means ours is faster")
    print()
    print(HEADER)
    table = Table()
    for name, rows in GROUPS:
        if args.only in name:
            rows(table)
    print(table.summary())
    return 1 if table.mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
