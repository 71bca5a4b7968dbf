import numpy as np
import pytest

import _cpp_cuda


@pytest.fixture(scope="session")
def mod():
    return _cpp_cuda


def sentinel(n, value=-7.25):
    """An output buffer prefilled with a value no operation writes."""
    return np.full(n, value)
