"""Leaks and ownership: the binding library's leak report at interpreter exit,
and resident memory over many rounds of every member family (failing calls
and dropped result arrays included)."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import workload
from conftest import UNDER_ASAN

TESTS = Path(__file__).parent


def run_workload(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS)] + sys.path)
    return subprocess.run([sys.executable, str(TESTS / "workload.py"), *args],
                          capture_output=True, text=True, timeout=300, env=env)


@pytest.mark.parametrize("args, leaked", [(("3",), False), (("1", "leak-one"), True)],
                         ids=["typical-calls", "control-one-leaked-object"])
def test_leak_report_at_exit(args, leaked):
    result = run_workload(*args)
    assert result.returncode == 0, result.stderr
    if leaked:  # the report is live: an object kept by a stray reference shows up
        assert "nanobind: leaked 1 instances!" in result.stderr, result.stderr
    else:
        assert result.stderr == "", result.stderr


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine keeps freed memory "
                                       "resident; it checks the heap itself there")
def test_resident_memory_stays_flat(mod, capsys):
    try:  # the stand-in logs every runtime call until it is reset
        from _cuda_standin import reset
    except ImportError:
        reset = None
    rounds = 2000
    workload.run(mod, 50, between_rounds=reset)  # warm-up: caches, first allocations
    before = resident_bytes()
    workload.run(mod, rounds, seed=1, between_rounds=reset, gpu_every=20)
    growth = resident_bytes() - before
    with capsys.disabled():
        print(f"\nresident memory growth over {rounds} rounds of every member family: "
              f"{growth / 1024:.0f} KiB")
    # One leaked result matrix per round would be several MiB by now.
    assert growth < 2 * 1024 * 1024
