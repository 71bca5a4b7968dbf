import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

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


# Property tests: a fixed, derandomized run with a bounded example count keeps
# CI time predictable; HYPOTHESIS_PROFILE=explore searches wider and at random.
settings.register_profile(
    "ci", derandomize=True, database=None, max_examples=60, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("explore", max_examples=2000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

# The sanitized run preloads the AddressSanitizer runtime into the interpreter.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
