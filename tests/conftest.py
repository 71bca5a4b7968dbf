import numpy as np
import pytest

import _cpp_cuda

# The product build on a machine without a GPU refuses every CUDA array at
# require_cuda_runtime; the GPU stand-in build (tests/standin) runs them.
HAS_CUDA = _cpp_cuda.has_cuda()
without_cuda = pytest.mark.skipif(HAS_CUDA, reason="needs a build without a usable CUDA runtime")
with_cuda = pytest.mark.skipif(not HAS_CUDA, reason="needs the GPU stand-in build")


@pytest.fixture(scope="session")
def mod():
    return _cpp_cuda


def sentinel(n, value=-7.25):
    """An output buffer prefilled with a value no operation writes."""
    return np.full(n, value)
