"""Timing, agreement checks and the result table of the benchmark.

Every row times our call and a NumPy peer on the same data in the same run:
both are warmed up, then measured in interleaved repeats (the order flips each
repeat so that neither side always runs on a warm cache), and the median of the
repeats is reported. Before timing, both are run once into their own outputs
and compared with np.allclose; a mismatch is a bug in one of them.
"""

import math
import os
import statistics
import time

import numpy as np


class Settings:
    repeats = 7
    # Each timed sample loops a call until it takes at least this long.
    min_sample_seconds = 0.02


def _calls_per_sample(fn):
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= Settings.min_sample_seconds or n >= 1 << 22:
            return n
        n = n * 2 if elapsed <= 0 else max(n + 1, int(n * 1.5 * Settings.min_sample_seconds / elapsed))


def measure(*fns):
    """Median seconds per call of every fn, measured interleaved."""
    for fn in fns:
        fn()
    counts = [_calls_per_sample(fn) for fn in fns]
    samples = [[] for _ in fns]
    order = list(range(len(fns)))
    for _ in range(Settings.repeats):
        for i in order:
            fn, n = fns[i], counts[i]
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            samples[i].append((time.perf_counter() - t0) / n)
        order.reverse()
    return [statistics.median(s) for s in samples]


class Row:
    def __init__(self, group, operation, size, ours, peer, peer_name, agree, target, met):
        self.group = group
        self.operation = operation
        self.size = size
        self.ours = ours
        self.peer = peer
        self.peer_name = peer_name
        self.agree = agree
        self.target = target
        self.met = met

    @property
    def ratio(self):
        return self.peer / self.ours


class Table:
    def __init__(self):
        self.rows = []
        self.mismatches = []
        self.notes = []

    def compare(self, group, operation, size, ours, peer, peer_name, result_ours, result_peer,
                target, rtol=1e-7, atol=1e-10):
        """Checks that ours and peer agree, then times them.

        `ours` and `peer` are zero-argument callables; `result_*` return what
        the last call produced (called after one run of each).
        """
        ours()
        peer()
        a = np.asarray(result_ours(), dtype=float)
        b = np.asarray(result_peer(), dtype=float)
        agree = a.shape == b.shape and bool(np.allclose(a, b, rtol=rtol, atol=atol))
        if not agree:
            worst = float(np.max(np.abs(a - b))) if a.shape == b.shape else math.nan
            self.mismatches.append(f"{operation} [{size}]: ours and {peer_name} differ "
                                   f"(shapes {a.shape} / {b.shape}, max |diff| {worst:.3g})")
        t_ours, t_peer = measure(ours, peer)
        self._add(group, operation, size, t_ours, t_peer, peer_name, "yes" if agree else "NO",
                  target)

    def bound(self, group, operation, size, ours, peer, peer_name, target):
        """A row without a result check: peer is a lower bound (a plain copy)."""
        t_ours, t_peer = measure(ours, peer)
        self._add(group, operation, size, t_ours, t_peer, peer_name, "-", target)

    def _add(self, group, operation, size, t_ours, t_peer, peer_name, agree, target):
        ratio = t_peer / t_ours
        met = "yes" if ratio >= target[0] else "MISSED"
        row = Row(group, operation, size, t_ours, t_peer, peer_name, agree,
                  target[1], met)
        self.rows.append(row)
        print(_format_row(row), flush=True)

    def summary(self):
        missed = [r for r in self.rows if r.met != "yes"]
        lines = ["", f"{len(self.rows)} rows, {len(missed)} targets missed, "
                 f"{len(self.mismatches)} mismatches"]
        for r in missed:
            lines.append(f"  missed: {r.operation} [{r.size}]: peer/ours {r.ratio:.2f}, "
                         f"target {r.target}")
        for note in self.notes:
            lines.append(f"  note: {note}")
        if self.mismatches:
            lines.append("")
            lines.append("!" * 78)
            lines.append("!!! MISMATCH: ours and the NumPy peer disagree; one of them has a bug")
            for m in self.mismatches:
                lines.append(f"!!!   {m}")
            lines.append("!" * 78)
        return "\n".join(lines)


def _seconds(t):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if t >= scale:
            return f"{t / scale:8.3f} {unit:>2}"
    return f"{t / 1e-9:8.1f} ns"


HEADER = (f"{'operation':<44} {'size':>12} {'ours':>11} {'peer':>11} {'peer/ours':>9} "
          f"{'agree':>5} {'target':>12} {'met':>6}  peer")


def _format_row(r):
    return (f"{r.operation:<44} {r.size:>12} {_seconds(r.ours)} {_seconds(r.peer)} "
            f"{r.ratio:9.2f} {r.agree:>5} {r.target:>12} {r.met:>6}  {r.peer_name}")


def environment_report():
    lines = [f"numpy {np.__version__}"]
    try:
        import scipy
        lines.append(f"scipy {scipy.__version__}")
    except ImportError:
        pass
    keys = ("OMP_NUM_THREADS", "OMP_PROC_BIND", "OMP_PLACES", "OMP_WAIT_POLICY",
            "GOMP_SPINCOUNT", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
    lines.append("env: " + ", ".join(f"{k}={os.environ.get(k, '(unset)')}" for k in keys))
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    lines.append(f"cpus usable: {len(os.sched_getaffinity(0))}, load average {load} "
                 "(multi-threaded rows suffer on a loaded machine)")
    try:
        from threadpoolctl import threadpool_info
        for pool in threadpool_info():
            lines.append(f"thread pool: {pool.get('internal_api')} "
                         f"{pool.get('version')} threads={pool.get('num_threads')} "
                         f"({os.path.basename(pool.get('filepath', ''))})")
    except ImportError:
        lines.append("threadpoolctl not installed; numpy build configuration:")
        import contextlib
        import io
        buffer = io.StringIO()
        with contextlib.redirect_stdout(buffer):
            np.show_config()
        lines.extend("  " + line for line in buffer.getvalue().splitlines())
    return "\n".join(lines)
