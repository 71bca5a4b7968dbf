"""Host calls that reach an OpenMP parallel region, of every cone class that has
one, for the fork tests. Run as `python fork_workload.py MODE DIRECTORY`:

- "serial": the calls once, saved to DIRECTORY/serial.pkl (run it with
  OMP_NUM_THREADS=1 for the one-thread results);
- "fork": the calls in this process (its OpenMP team now exists), then again
  in a child of os.fork(); saved to parent.pkl and child.pkl;
- "pool": one parallel projection here, then a "fork" multiprocessing pool
  maps the same projection over several vectors; saved to pool.pkl.

A child that hangs makes the run hang; the caller's timeout ends it.
"""

import multiprocessing
import os
import pickle
import sys
from pathlib import Path

import numpy as np

import _cpp_cuda
from families import exp_vector, positive_vector, soc_vector

ELEMENTS = 8193       # above the 8192-element thresholds
EXP_BLOCKS = 4097     # above the 4096-block thresholds
DIAGONAL_ROWS = 2049  # above the 2048-row thresholds of the diagonal builders
SOC_ROWS = 256        # the second-order H shares its rows from here on


def parallel_calls(mod):
    """name -> float64 array, for one fixed set of inputs."""
    rng = np.random.default_rng(16)
    x = rng.standard_normal(ELEMENTS)
    x_exp = rng.standard_normal(3 * EXP_BLOCKS)
    positive = positive_vector(rng, ELEMENTS, 1.0)
    results = {}

    def record(name, value):
        results[name] = np.atleast_1d(np.asarray(value, dtype=np.float64)).copy()

    def projection(cone, v):
        out = np.empty_like(v)
        cone.project_into(v, out)
        return out

    zero = mod.ZeroConeCpp(ELEMENTS)
    nonnegative = mod.NonnegativeConeCpp(ELEMENTS)
    soc = mod.SecondOrderConeCpp(ELEMENTS)
    exp = mod.ExponentialConeCpp(EXP_BLOCKS)
    for name, cone, v in (("zero", zero, x), ("nonnegative", nonnegative, x),
                          ("second_order", soc, x), ("exponential", exp, x_exp)):
        record(f"{name}.project_into", projection(cone, v))
        record(f"{name}.violation", cone.violation(v))
    record("nonnegative.contains", [nonnegative.contains(x), nonnegative.contains(positive)])
    inside = x.copy()
    inside[0] = 2.0 * np.linalg.norm(x[1:])
    record("second_order.contains", [soc.contains(x), soc.contains(inside)])

    n = DIAGONAL_ROWS
    record("zero.nt_scaling_matrix_array",
           mod.ZeroConeCpp(n).nt_scaling_matrix_array(np.zeros(n), np.zeros(n)))
    s, z = positive_vector(rng, n, 1.0), positive_vector(rng, n, 1.0)
    record("nonnegative.nt_scaling_matrix_array",
           mod.NonnegativeConeCpp(n).nt_scaling_matrix_array(s, z))
    s, z = soc_vector(rng, SOC_ROWS, 1.0), soc_vector(rng, SOC_ROWS, 1.0)
    record("second_order.nt_scaling_matrix_array",
           mod.SecondOrderConeCpp(SOC_ROWS).nt_scaling_matrix_array(s, z))

    # Batches of one-entry (one-block) cones, long enough to run in parallel.
    out = np.empty(ELEMENTS)
    mod.ZeroConeCpp(1).nt_scaling_matrix_batch_into(np.zeros(ELEMENTS), np.zeros(ELEMENTS),
                                                    out, ELEMENTS)
    record("zero.nt_scaling_matrix_batch_into", out)
    out = np.empty(ELEMENTS)
    mod.NonnegativeConeCpp(1).nt_scaling_matrix_batch_into(
        positive, positive_vector(rng, ELEMENTS, 1.0), out, ELEMENTS)
    record("nonnegative.nt_scaling_matrix_batch_into", out)
    s, z = exp_vector(rng, 3 * EXP_BLOCKS, 1.0), exp_vector(rng, 3 * EXP_BLOCKS, 1.0)
    out = np.empty(9 * EXP_BLOCKS)
    mod.ExponentialConeCpp(1).nt_scaling_matrix_batch_into(s, z, out, EXP_BLOCKS)
    record("exponential.nt_scaling_matrix_batch_into", out)
    return results


def save(directory, name, value):
    with open(directory / f"{name}.pkl", "wb") as file:
        pickle.dump(value, file)


def run_forked(directory):
    save(directory, "parent", parallel_calls(_cpp_cuda))
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            save(directory, "child", parallel_calls(_cpp_cuda))
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def project_nonnegative(v):
    out = np.empty_like(v)
    _cpp_cuda.NonnegativeConeCpp(v.size).project_into(v, out)
    return out


def run_pool(directory):
    rng = np.random.default_rng(7)
    vectors = [rng.standard_normal(ELEMENTS) for _ in range(4)]
    parent = [project_nonnegative(v) for v in vectors]  # the team starts here
    with multiprocessing.get_context("fork").Pool(2) as pool:
        mapped = pool.map(project_nonnegative, vectors, chunksize=1)
    save(directory, "pool", {"vectors": vectors, "parent": parent, "mapped": mapped})
    return 0


if __name__ == "__main__":
    mode, directory = sys.argv[1], Path(sys.argv[2])
    if mode == "serial":
        save(directory, "serial", parallel_calls(_cpp_cuda))
        sys.exit(0)
    sys.exit({"fork": run_forked, "pool": run_pool}[mode](directory))
