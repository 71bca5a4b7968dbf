"""One entry per cone class for the tests that run across every cone (the
property, size-product, leak and memory tests). A new cone plugs in with one
`Family` entry in FAMILIES.

An entry knows how to build the cone from a size, how long its vectors are,
how to make a strictly interior pair (s, z) and spoil one item of it, which
batched scaling members it has, and what a failing host batch leaves in
`output`.
"""

from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

BATCH = "nt_scaling_matrix_batch_into"
BATCH_CUSTOM = "nt_scaling_matrix_batch_custom_into"
BATCH_CUBLAS = "nt_scaling_matrix_batch_cublas_into"


# --- strictly interior vectors (scale multiplies the whole vector) -----------

def zero_vector(rng, rows, scale):
    return np.zeros(rows)


def positive_vector(rng, rows, scale):
    return scale * rng.uniform(0.5, 2.0, rows)


def soc_vector(rng, rows, scale):
    tail = rng.uniform(-1.0, 1.0, rows - 1)
    head = np.linalg.norm(tail) * rng.uniform(1.05, 3.0) + rng.uniform(0.1, 1.0)
    return scale * np.concatenate([[head], tail])


def exp_vector(rng, rows, scale):
    blocks = rows // 3
    a = rng.uniform(-3.0, 3.0, blocks)
    b = rng.uniform(0.2, 3.0, blocks)
    c = b * np.exp(a / b) + rng.uniform(0.1, 2.0, blocks)
    return scale * np.column_stack([a, b, c]).ravel()


# --- spoilers: make one item (its s or z, chosen by rng) fail the host test ---

def svec(matrix):
    n = matrix.shape[0]
    rows, cols = np.tril_indices(n)
    return np.where(rows == cols, 1.0, np.sqrt(2.0)) * matrix[rows, cols]


def smat(v, n):
    rows, cols = np.tril_indices(n)
    m = np.zeros((n, n))
    m[rows, cols] = np.where(rows == cols, 1.0, 1.0 / np.sqrt(2.0)) * v
    return m + np.tril(m, -1).T


def psd_order(rows):
    return int((np.sqrt(8 * rows + 1) - 1) / 2)


def psd_vector(rng, rows, scale):
    n = psd_order(rows)
    b = rng.uniform(-1.0, 1.0, (n, n))
    return scale * svec(b @ b.T + rng.uniform(0.2, 1.0) * np.eye(n))


def spoil_zero(rng, v):
    v[rng.integers(v.size)] = 1.0  # far above the 1e-10 norm bound


def spoil_nonnegative(rng, v):
    v[rng.integers(v.size)] = -0.0  # "at or below 0.0" includes -0.0


def spoil_soc(rng, v):
    v[0] = -v[0]


def spoil_exp(rng, v):
    v[3 * rng.integers(v.size // 3) + 1] = -1.0  # b <= 0: one block only


def spoil_psd(rng, v):
    v[0] = -abs(v[0]) - 1.0  # a negative diagonal entry: not positive definite


# --- what a failing host batch leaves in `output` ------------------------------
# Each takes (before, after, expected, rows, bad): the output before the call,
# after the failed call, the output of the same batch without the spoiled item,
# the vector length and the index of the failing item.

def untouched(before, after, expected, rows, bad):
    """The value tests of the whole batch run before anything is written."""
    return np.array_equal(before, after, equal_nan=True)


def earlier_items_written(before, after, expected, rows, bad):
    """Items run in order: blocks before the failing item hold their matrices,
    the failing and later blocks keep their previous contents."""
    cut = bad * rows * rows
    return (np.array_equal(after[:cut], expected[:cut])
            and np.array_equal(after[cut:], before[cut:], equal_nan=True))


def zero_but_passed_blocks(before, after, expected, rows, bad):
    """Output is zeroed first; each 3 x 3 diagonal block then holds its matrix or
    zeros (items after a failure may be skipped), the rest stays zero."""
    got = after.reshape(-1, rows, rows)
    want = expected.reshape(-1, rows, rows)
    diagonal = np.kron(np.eye(rows // 3, dtype=bool), np.ones((3, 3), dtype=bool))
    if np.any(got[:, ~diagonal] != 0.0):
        return False
    for k in range(got.shape[0]):
        for m in range(0, rows, 3):
            block = got[k, m:m + 3, m:m + 3]
            if not (np.all(block == 0.0) or np.array_equal(block, want[k, m:m + 3, m:m + 3])):
                return False
    return True


def psd_after_failure(before, after, expected, rows, bad):
    """Order 1 zeroes the output first and writes the quotients in order; larger
    orders write block by block."""
    if rows == 1:
        return (np.array_equal(after[:bad], expected[:bad])
                and np.all(after[bad:] == 0.0))
    return earlier_items_written(before, after, expected, rows, bad)


# --- projection invariants --------------------------------------------------------

def nonnegative_in_cone(x, rtol):
    return bool(np.all(x >= 0.0))


def soc_in_cone(x, rtol):
    tail = np.linalg.norm(x[1:]) if x.size > 1 else 0.0
    return bool(x[0] >= tail - rtol * max(abs(x[0]), tail))


def psd_in_cone(x, rtol):
    n = psd_order(x.size)
    eigenvalues = np.linalg.eigvalsh(smat(x, n))
    return bool(eigenvalues.min() >= -rtol * max(1.0, np.abs(eigenvalues).max()) * n)


@dataclass(frozen=True)
class Family:
    name: str
    class_name: str
    sizes: range                # sizes the property tests draw from
    rows: Callable              # size -> length of the cone's vectors
    vector: Callable            # (rng, rows, scale) -> strictly interior vector
    spoil: Callable             # (rng, vector) -> None, makes it fail the host test
    after_failure: Callable     # see above
    host_batch_members: tuple   # batched members with a host path
    batch_members: tuple        # every batched member (size products checked first)
    large_size: int             # a size on the other side of the parallel thresholds
    overflow_cases: tuple       # (size, batch) whose size products pass 2^64
    in_cone: Optional[Callable] = None  # projections land in the cone, idempotently
    distance_violation: bool = True     # violation is the distance to the projection
    # The scaling tests take s at one of `scales` and z at s's scale times one
    # of `ratios`. Beyond 1e50 either way squares of the second-order vectors
    # leave the double range (their norms are plain sums of squares).
    scales: tuple = (1e-50, 1e-8, 1.0, 1e8, 1e50)
    ratios: tuple = (1e-50, 1e-8, 1.0, 3.5, 1e8, 1e50)

    def make(self, mod, size):
        cls = getattr(mod, self.class_name, None)
        if cls is None:
            pytest.skip(f"{self.class_name} is not in this build")
        return cls(size)


# rows * batch and rows * rows * batch pass 2^64 (or rows * rows alone, with
# batch 1); their remainders stay below 2^63 so that DLPack can claim them.
DIM_OVERFLOWS = ((2, 2**63), (2**32, 1), (2**22, 2**21))

FAMILIES = [
    Family("zero", "ZeroConeCpp", range(0, 40), lambda n: n, zero_vector, spoil_zero,
           untouched, (BATCH,), (BATCH,), 8193, DIM_OVERFLOWS),
    Family("nonnegative", "NonnegativeConeCpp", range(0, 40), lambda n: n, positive_vector,
           spoil_nonnegative, untouched, (BATCH,), (BATCH,), 8193, DIM_OVERFLOWS,
           in_cone=nonnegative_in_cone),
    Family("second_order", "SecondOrderConeCpp", range(1, 40), lambda n: n, soc_vector,
           spoil_soc, earlier_items_written, (BATCH, BATCH_CUSTOM),
           (BATCH, BATCH_CUSTOM, BATCH_CUBLAS), 8193, DIM_OVERFLOWS, in_cone=soc_in_cone),
    Family("exponential", "ExponentialConeCpp", range(1, 14), lambda n: 3 * n, exp_vector,
           spoil_exp, zero_but_passed_blocks, (BATCH,), (BATCH,), 4097,
           ((1, 2**63 - 1), (2**31, 1), (2**20, 2**22)), distance_violation=False,
           # The secant matrix I + ... cancels to O(|z| / |s|) entries: its H s
           # carries rounding of order eps |s|, so z stays near s's scale.
           ratios=(1e-2, 1.0, 3.5, 1e2)),
    Family("psd", "PsdConeCpp", range(1, 7), lambda n: n * (n + 1) // 2, psd_vector, spoil_psd,
           psd_after_failure, (BATCH, BATCH_CUSTOM), (BATCH, BATCH_CUSTOM, BATCH_CUBLAS), 12,
           ((2, 2**63 - 1), (92682, 1), (2048, 2**22)), in_cone=psd_in_cone),
]

family_params = pytest.mark.parametrize("family", FAMILIES, ids=[f.name for f in FAMILIES])
