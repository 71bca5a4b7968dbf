"""Forked children of a process whose OpenMP team has run: they must not hang,
and their parallel host loops run on one thread (the serial path's results)."""

import os
import pickle
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

TESTS = Path(__file__).parent
# A child that hangs never finishes; this ends the run (and the whole process
# group: the forked child and the pool's workers too) well before pytest would.
TIMEOUT = 120


def run_workload(mode, directory, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS)] + sys.path)
    process = subprocess.Popen([sys.executable, str(TESTS / "fork_workload.py"), mode,
                                str(directory)], env=env, start_new_session=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _, stderr = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"the {mode} run did not finish in {TIMEOUT} s (a forked child hangs)")
    assert process.returncode == 0, stderr


def load(directory, name):
    with open(directory / f"{name}.pkl", "rb") as file:
        return pickle.load(file)


def test_forked_child_runs_parallel_loops_on_one_thread(tmp_path):
    # The parent's team has four threads whatever the machine, so its sums
    # split differently from the child's one-thread sums.
    run_workload("serial", tmp_path, threads=1)
    run_workload("fork", tmp_path, threads=4)
    serial, parent, child = (load(tmp_path, name) for name in ("serial", "parent", "child"))
    assert child.keys() == serial.keys() == parent.keys()
    for name, expected in serial.items():
        assert np.array_equal(child[name], expected), name  # bit for bit
        np.testing.assert_allclose(child[name], parent[name], rtol=1e-13, atol=0.0,
                                   err_msg=name)


def test_fork_pool_maps_a_parallel_projection(tmp_path):
    run_workload("pool", tmp_path, threads=4)
    result = load(tmp_path, "pool")
    assert len(result["mapped"]) == len(result["vectors"])
    for v, parent, mapped in zip(result["vectors"], result["parent"], result["mapped"]):
        assert np.array_equal(parent, np.maximum(v, 0.0))
        assert np.array_equal(mapped, parent)
