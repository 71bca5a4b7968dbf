"""GPU tests: run only against the stand-in build (build/standin first on
sys.path), where "CUDA arrays" are DLPack capsules of device type 2 over host
buffers and the hook extension _cuda_standin observes the runtime."""

import os

import pytest

cs = pytest.importorskip("_cuda_standin", reason="needs the GPU stand-in build")

import _cpp_cuda  # noqa: E402

# Both extensions must come from one build, or they would share no state.
assert os.path.dirname(_cpp_cuda.__file__) == os.path.dirname(cs.__file__), (
    _cpp_cuda.__file__, cs.__file__)


@pytest.fixture(autouse=True)
def standin():
    """A fresh stand-in per test; afterwards no scratch may be left allocated
    and no kernel fault (a misused barrier, a freed block, a block of another
    device or stream, a write out of bounds or after release) may have been
    seen."""
    cs.reset()
    yield cs
    live = [a for a in cs.allocations() if a["status"] == 0]
    assert cs.live_allocations() == 0, f"blocks still allocated after the test: {live}"
    assert cs.kernel_faults() == []
    cs.reset()
