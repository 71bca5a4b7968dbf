"""The installed module carries its device code: for every requested GPU
architecture the linked machine code plus, per device source file,
relocatable machine code and intermediate (PTX) code."""

import glob
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import _cpp_cuda

ALL_ARCHITECTURES = ["75", "80", "86", "89", "90"]
REPO = pathlib.Path(__file__).resolve().parent.parent
DEVICE_SOURCES = sorted(REPO.glob("cuda/*.cu"))

# The stand-in build (tests/standin) compiles cuda/ as C++: no device code.
STANDIN_BUILD = importlib.util.find_spec("_cuda_standin") is not None
pytestmark = pytest.mark.skipif(STANDIN_BUILD, reason="the stand-in build has no device code")


def requested_architectures():
    """What the build was asked for: `make` passes its CUDA_ARCHS on, a plain
    pytest run expects the product's five."""
    value = os.environ.get("BRIVO_CUDA_ARCHITECTURES", "")
    archs = [a for a in re.split(r"[;,\s]+", value) if a]
    return archs or ALL_ARCHITECTURES


def cuobjdump():
    import nvidia  # the nvidia-cuda-cuobjdump wheel of requirements-dev.txt

    for root in nvidia.__path__:
        found = sorted(glob.glob(os.path.join(root, "*", "bin", "cuobjdump")))
        if found:
            return found[-1]
    found = shutil.which("cuobjdump")
    assert found, "cuobjdump not found: install nvidia-cuda-cuobjdump (requirements-dev.txt)"
    return found


@pytest.fixture(scope="module")
def listing():
    """{"ELF" or "PTX": {"sm_86": count, ...}} of the module's fat binaries."""
    result = subprocess.run([cuobjdump(), "-all", "-lelf", "-lptx", _cpp_cuda.__file__],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    counts = {"ELF": {}, "PTX": {}}
    for kind, arch in re.findall(r"^(ELF|PTX) file\s+\d+: .*\.(sm_\d+)\.(?:cubin|ptx)$",
                                 result.stdout, re.MULTILINE):
        counts[kind][arch] = counts[kind].get(arch, 0) + 1
    return counts


def expected_counts(archs):
    files = len(DEVICE_SOURCES)
    # Per architecture: one linked image plus one relocatable image per file,
    # and the intermediate code of every file.
    return {"ELF": {f"sm_{a}": files + 1 for a in archs},
            "PTX": {f"sm_{a}": files for a in archs}}


def test_device_code_of_the_requested_architectures(listing):
    assert len(DEVICE_SOURCES) == 7
    assert listing == expected_counts(requested_architectures())


@pytest.mark.skipif(len(requested_architectures()) == 1,
                    reason="built for a single GPU architecture (CUDA_ARCHS)")
def test_all_five_architectures(listing):
    assert requested_architectures() == ALL_ARCHITECTURES
    assert listing == expected_counts(ALL_ARCHITECTURES)
