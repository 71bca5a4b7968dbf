"""The installed module carries its device code: for every requested GPU
architecture the linked machine code plus, per device source file,
relocatable machine code and intermediate (PTX) code; and no function of that
code keeps a large stack frame."""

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


# A device reserves local memory for the largest stack frame of the module
# times every thread it can hold resident, not times the threads launched:
# kilobytes per thread become gigabytes held for the life of the process.
MAX_STACK_BYTES = 1024


@pytest.fixture(scope="module")
def stack_bytes():
    """{"sm_86": {function: STACK bytes}} of the module's linked device code."""
    result = subprocess.run([cuobjdump(), "--dump-resource-usage", _cpp_cuda.__file__],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    stacks, arch, function = {}, None, None
    for line in result.stdout.splitlines():
        if match := re.match(r"\s*arch = (sm_\d+)$", line):
            arch = match.group(1)
            stacks.setdefault(arch, {})
        elif match := re.match(r"\s*Function (\S+):$", line):
            function = match.group(1)
        elif match := re.search(r"\bSTACK:(\d+)\b", line):
            stacks[arch][function] = int(match.group(1))
    return stacks


def kernel_name(function):
    """The kernel's own name in its mangled symbol (the digits before a
    mangled name give its length); other functions as they are."""
    end = function.find("_kernelE")
    if end < 0:
        return function
    end += len("_kernel")
    for length in range(len("_kernel"), end):
        name = function[end - length:end]
        if name[0].isalpha() and function[:end - length].endswith(str(length)):
            return name
    return function


def test_no_function_has_a_large_stack_frame(stack_bytes):
    assert sorted(stack_bytes) == sorted(f"sm_{a}" for a in requested_architectures())
    for arch, functions in stack_bytes.items():
        names = {kernel_name(f) for f in functions}
        # The per-thread Jacobi kernels, which kept their matrices on the stack.
        assert {"psd_general_w_kernel", "psd_prepare_spd_kernel",
                "psd_matrix_sqrt_kernel"} <= names, arch
        large = {kernel_name(f): size for f, size in functions.items() if size > MAX_STACK_BYTES}
        assert large == {}, f"{arch}: stack frames over {MAX_STACK_BYTES} bytes: {large}"
