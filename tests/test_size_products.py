"""Batched calls whose size products pass 2^64 are refused before any array is
read. The arrays given claim exactly the wrapped-around lengths, so a member
that multiplied without the check would pass its length checks and then read
the poisoned memory behind them (a crash) or hand it to the GPU."""

import numpy as np
import pytest

from conftest import HAS_CUDA
from dlpack import KDL_CPU, KDL_CUDA, DLPackArray, cuda_array
from families import FAMILIES, family_params

OVERFLOW = "^size product .* does not fit in 64 bits$"
WORD = 2**64


def cases():
    for family in FAMILIES:
        for size, batch in family.overflow_cases:
            for member in family.batch_members:
                yield pytest.param(family, member, size, batch,
                                   id=f"{family.name}-{member}-{size}x{batch}")
            if batch == 1:  # the single matrix has the product rows * rows
                yield pytest.param(family, "nt_scaling_matrix_into", size, None,
                                   id=f"{family.name}-into-{size}")


def poisoned(size, device_type, dtype=np.float64):
    assert 0 <= size < 2**63  # representable as a DLPack extent
    return DLPackArray(size=size, device=(device_type, 0), dtype=dtype)


@pytest.mark.parametrize("device_type", [KDL_CPU, KDL_CUDA], ids=["host", "cuda"])
@pytest.mark.parametrize("family, member, size, batch", list(cases()))
def test_overflowing_size_products_are_refused_first(mod, family, member, size, batch,
                                                     device_type):
    cone = family.make(mod, size)
    rows = family.rows(size)
    vectors = rows * (batch or 1) % WORD
    matrices = rows * rows * (batch or 1) % WORD
    s, z = poisoned(vectors, device_type), poisoned(vectors, device_type)
    output = poisoned(matrices, device_type)
    args = (s, z, output) if batch is None else (s, z, output, batch)
    with pytest.raises(RuntimeError, match=OVERFLOW):
        getattr(cone, member)(*args)


@family_params
@pytest.mark.parametrize("device_type", [KDL_CPU, KDL_CUDA], ids=["host", "cuda"])
@pytest.mark.parametrize("past", [0, 1, 2], ids=["sum-wraps-to-0", "to-1", "to-rows"])
def test_csr_row_range_past_64_bits_is_refused_before_indptr_is_read(mod, family, device_type,
                                                                     past):
    """indptr claims exactly the wrapped-around row_offset + rows + 1 entries."""
    if device_type == KDL_CUDA and not HAS_CUDA:
        pytest.skip("without a CUDA runtime that check comes first")
    size = max(family.sizes.start, 2)
    cone = family.make(mod, size)
    rows = family.rows(size)
    row_offset = {0: WORD - rows - 1, 1: WORD - rows, 2: WORD - 1}[past]
    needed = (row_offset + rows + 1) % WORD
    rng = np.random.default_rng(0)
    s, z = family.vector(rng, rows, 1.0), family.vector(rng, rows, 1.0)  # the host tests them
    if device_type == KDL_CUDA:
        s, z = cuda_array(s), cuda_array(z)
    indptr = poisoned(needed, device_type, np.int64)
    indices, values = poisoned(0, device_type, np.int64), poisoned(0, device_type)
    with pytest.raises(RuntimeError, match="^CSR indptr is too short for the requested cone "
                                           "row range$"):
        cone.hmatrix_csr_values_into(s, z, indptr, indices, values, row_offset)
