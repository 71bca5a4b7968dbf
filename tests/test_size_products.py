"""Batched calls whose size products pass 2^64 are refused before any array is
read. The arrays given claim exactly the wrapped-around lengths, so a member
that multiplied without the check would pass its length checks and then read
the poisoned memory behind them (a crash) or hand it to the GPU."""

import pytest

from conftest import HAS_CUDA
from dlpack import KDL_CPU, DLPackArray
from families import FAMILIES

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


def poisoned(size, device_type):
    assert 0 <= size < 2**63  # representable as a DLPack extent
    return DLPackArray(size=size, device=(device_type, 0))


@pytest.mark.parametrize("device_type", [KDL_CPU, 2], ids=["host", "cuda"])
@pytest.mark.parametrize("family, member, size, batch", list(cases()))
def test_overflowing_size_products_are_refused_first(mod, family, member, size, batch,
                                                     device_type):
    if device_type == 2 and HAS_CUDA:
        pytest.skip("a stand-in CUDA array is host memory: same as the host case")
    cone = family.make(mod, size)
    rows = family.rows(size)
    vectors = rows * (batch or 1) % WORD
    matrices = rows * rows * (batch or 1) % WORD
    s, z = poisoned(vectors, device_type), poisoned(vectors, device_type)
    output = poisoned(matrices, device_type)
    args = (s, z, output) if batch is None else (s, z, output, batch)
    with pytest.raises(RuntimeError, match=OVERFLOW):
        getattr(cone, member)(*args)
