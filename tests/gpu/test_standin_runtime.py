"""The stand-in's runtime as the module's probes and hand-over see it."""

import numpy as np
import pytest

from dlpack import cuda_array


def test_has_cuda_follows_the_device_count(mod, standin):
    assert mod.has_cuda()
    standin.set_device_count(0)
    assert not mod.has_cuda()
    assert standin.calls()[-1]["status"] == standin.cudaErrorNoDevice


@pytest.mark.parametrize("make_unusable", [
    lambda cs: cs.set_device_count(0),
    lambda cs: cs.set_driver_error(cs.cudaErrorInsufficientDriver),
])
def test_cuda_arrays_are_refused_without_a_usable_runtime(mod, standin, make_unusable):
    make_unusable(standin)
    x = cuda_array(np.zeros(3))
    with pytest.raises(RuntimeError, match="^CUDA runtime is required for CUDA cone arrays$"):
        mod.ZeroConeCpp(3).project_into(x, cuda_array(np.zeros(3)))
    assert mod.cuda_runtime_version() == "cuda-runtime-13"
    assert standin.launches() == []


def test_hooks_report_and_inject(standin):
    assert standin.current_device() == 0
    assert standin.set_current_device(1) == standin.cudaSuccess
    assert standin.current_device() == 1
    assert standin.set_current_device(2) == standin.cudaErrorInvalidDevice
    assert standin.error_string(standin.peek_at_last_error()) == "invalid device ordinal"
    standin.reset()
    assert standin.current_device() == 0
    assert standin.peek_at_last_error() == standin.cudaSuccess
