"""Sparse H fill on CUDA arrays: what the fill members check on the host
before the hand-over to the GPU back end."""

import numpy as np
import pytest

from conftest import with_cuda
from dlpack import poisoned_cuda_array

pytestmark = with_cuda

CONES = {
    "ZeroConeCpp": 3, "NonnegativeConeCpp": 4, "SecondOrderConeCpp": 5, "ExponentialConeCpp": 2,
    "PsdConeCpp": 3,
}


@pytest.mark.parametrize("name", CONES)
@pytest.mark.parametrize("row_offset", [0, 5, 2**64 - 1])
def test_csr_indptr_is_checked_before_the_hand_over(mod, name, row_offset):
    cone = getattr(mod, name)(CONES[name])
    rows = cone.rows
    x = poisoned_cuda_array(rows)  # never read: the check comes first
    # one entry short of row_offset + rows + 1 (or that sum past 64 bits)
    indptr = poisoned_cuda_array(min(row_offset + rows, 8), dtype=np.int64)
    with pytest.raises(RuntimeError, match="^CSR indptr is too short for the requested cone "
                                           "row range$"):
        cone.hmatrix_csr_values_into(x, x, indptr, poisoned_cuda_array(3, dtype=np.int64),
                                     poisoned_cuda_array(3), row_offset)
