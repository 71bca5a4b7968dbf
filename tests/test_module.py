"""The Python surface of _cpp_cuda: registration, signatures, argument and
result conversion, ownership of returned arrays and the module's life cycle."""

import array
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from dlpack import (KDL_CPU, KDL_CUDA_HOST, DLPackArray, RecordingDLPackArray, make_capsule,
                    poisoned_cuda_array)

INPUT = "ndarray[dtype=float64, shape=(*), order='C', writable=False]"
OUTPUT = "ndarray[dtype=float64, shape=(*), order='C']"
INDEX = "ndarray[dtype=int64, shape=(*), order='C', writable=False]"
VECTOR = "numpy.ndarray[dtype=float64, shape=(*), order='C']"
MATRIX = "numpy.ndarray[dtype=float64, shape=(*, *), order='C']"

MODULE_NAMES = [
    "has_cuda", "cuda_runtime_version", "has_host_blas", "has_cublas", "has_cusolver",
    "host_blas_backend", "ZeroConeCpp", "NonnegativeConeCpp", "SecondOrderConeCpp",
    "PsdConeCpp", "ExponentialConeCpp", "psd_smat", "psd_svec", "psd_smat_into",
    "psd_svec_into",
]

CLASS_NAMES = ["ZeroConeCpp", "NonnegativeConeCpp", "SecondOrderConeCpp", "PsdConeCpp",
               "ExponentialConeCpp"]
WITH_METHOD_CHOICE = {"SecondOrderConeCpp", "PsdConeCpp"}

BATCH_SIGNATURE = (f"(self, s: {INPUT}, z: {INPUT}, output: {OUTPUT}, batch: int, "
                   "stream: int = 0) -> None")
FILL_SIGNATURE = (f"(self, s: {INPUT}, z: {INPUT}, {{first}}: {INDEX}, {{second}}: {INDEX}, "
                  f"values: {OUTPUT}, row_offset: int = 0, stream: int = 0) -> None")

# Member order and rendered signatures, the same on every class.
MEMBERS = [
    ("project_into", f"(self, input: {INPUT}, output: {OUTPUT}, stream: int = 0) -> None"),
    ("violation", f"(self, input: {INPUT}) -> float"),
    ("contains", f"(self, input: {INPUT}, atol: float = 1e-08) -> bool"),
    ("unit_vector", "(self, index: int) -> list[float]"),
    ("unit_vector_array", f"(self, index: int) -> {VECTOR}"),
    ("unit_vector_into", f"(self, index: int, output: {OUTPUT}) -> None"),
    ("nt_scaling_matrix", f"(self, s: {INPUT}, z: {INPUT}) -> list[float]"),
    ("nt_scaling_matrix_array", f"(self, s: {INPUT}, z: {INPUT}) -> {MATRIX}"),
    ("nt_scaling_matrix_into",
     f"(self, s: {INPUT}, z: {INPUT}, output: {OUTPUT}, stream: int = 0) -> None"),
    ("nt_scaling_matrix_batch_into", BATCH_SIGNATURE),
    ("nt_scaling_matrix_default_method", "(self, batch: int = 1) -> str"),
    ("nt_scaling_matrix_batch_custom_into", BATCH_SIGNATURE),
    ("nt_scaling_matrix_batch_cublas_into", BATCH_SIGNATURE),
    ("hmatrix_csr_values_into", FILL_SIGNATURE.format(first="indptr", second="indices")),
    ("hmatrix_coo_values_into",
     FILL_SIGNATURE.format(first="row_indices", second="col_indices")),
]
METHOD_CHOICE = {"nt_scaling_matrix_default_method", "nt_scaling_matrix_batch_custom_into",
                 "nt_scaling_matrix_batch_cublas_into"}


def test_module_attributes_in_registration_order(mod):
    public = [name for name in vars(mod) if not name.startswith("__")]
    assert public == MODULE_NAMES
    assert mod.__doc__ == "nanobind C++/CUDA cone classes for brivo.nolt.cones.cpp"


def test_capability_answers(mod):
    assert mod.has_host_blas() is True
    assert mod.has_cublas() is True
    assert mod.has_cusolver() is True
    assert mod.host_blas_backend() == "AUTO"
    assert mod.cuda_runtime_version() == "cuda-runtime-13"
    assert type(mod.has_cuda()) is bool
    assert mod.has_cuda.__doc__ == "has_cuda() -> bool"
    assert mod.host_blas_backend.__doc__ == "host_blas_backend() -> str"


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_class_members_order_and_signatures(mod, class_name):
    cls = getattr(mod, class_name)
    assert cls.__doc__ is None
    expected = [(name, signature) for name, signature in MEMBERS
                if class_name in WITH_METHOD_CHOICE or name not in METHOD_CHOICE]
    members = [name for name in vars(cls) if not name.startswith("__")]
    assert members == ["dim", "rows"] + [name for name, _ in expected]
    assert len(expected) == (15 if class_name in WITH_METHOD_CHOICE else 12)
    for name, signature in expected:
        assert getattr(cls, name).__doc__ == name + signature
    count = "blocks: int = 1" if class_name == "ExponentialConeCpp" else "dim: int"
    assert cls.__init__.__doc__ == f"__init__(self, {count}) -> None"


PSD_FUNCTIONS = [
    ("psd_smat", f"(svec: {INPUT}, dim: int) -> {MATRIX}"),
    ("psd_svec", f"(matrix: {INPUT}, dim: int) -> {VECTOR}"),
    ("psd_smat_into", f"(svec: {INPUT}, output: {OUTPUT}, dim: int, stream: int = 0) -> None"),
    ("psd_svec_into", f"(matrix: {INPUT}, output: {OUTPUT}, dim: int, stream: int = 0) -> None"),
]


@pytest.mark.parametrize("name, signature", PSD_FUNCTIONS)
def test_psd_function_signatures(mod, name, signature):
    assert getattr(mod, name).__doc__ == name + signature


class Index:
    def __index__(self):
        return 2


class Floaty:
    def __float__(self):
        return 0.25


class FloatSubclass(float):
    pass


@pytest.mark.parametrize(
    "count, expected",
    [
        (3, 3), (True, 1), (np.int64(3), 3), (np.uint8(3), 3), ("3", 3), (Index(), 2),
        (18446744073709551615, 18446744073709551615),
        (-1, TypeError), (18446744073709551616, TypeError), (3.0, TypeError),
        (np.float64(3.0), TypeError), ("three", TypeError), (None, TypeError),
        ([3], TypeError),
    ],
)
def test_integer_rule(mod, count, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            mod.ZeroConeCpp(count)
    else:
        cone = mod.ZeroConeCpp(count)
        assert (cone.dim, cone.rows) == (expected, expected)
        assert type(cone.dim) is int


@pytest.mark.parametrize(
    "atol, inside",
    [(0, False), (1, True), (FloatSubclass(0.5), True), (np.float32(0.5), True),
     (Floaty(), True), (float("nan"), True), (float("inf"), True), (-1.0, False)],
)
def test_float_rule(mod, atol, inside):
    # |0.25| > 0 fails for atol 0, passes for every tolerance >= 0.25
    assert mod.ZeroConeCpp(1).contains(np.array([0.25]), atol) is inside


@pytest.mark.parametrize("atol", ["0.1", None, 10**400, object()])
def test_float_rule_refusals(mod, atol):
    with pytest.raises(TypeError):
        mod.ZeroConeCpp(1).contains(np.zeros(1), atol)


def test_keywords_defaults_and_arity(mod):
    cone = mod.ZeroConeCpp(dim=2)
    out = np.ones(2)
    cone.project_into(output=out, input=np.ones(2))
    assert np.array_equal(out, np.zeros(2))
    cone.nt_scaling_matrix_batch_into(np.zeros(2), np.zeros(2), np.zeros(4), batch=1, stream=0)
    assert cone.contains(input=np.array([1e-8, 0.0])) is True  # atol 1e-08 by default
    refused = [
        lambda: mod.ZeroConeCpp(),
        lambda: cone.nt_scaling_matrix_batch_into(np.zeros(2), np.zeros(2), np.zeros(4)),
        lambda: cone.project_into(np.ones(2), np.ones(2), 0, 0),
        lambda: cone.project_into(np.ones(2), output=np.ones(2), outptu=np.ones(2)),
        lambda: cone.project_into(np.ones(2), np.ones(2), input=np.ones(2)),
        lambda: cone.project_into(np.ones(2), np.ones(2), stream=None),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()


def strided(step, size):
    return np.zeros(size * abs(step))[::step]


@pytest.mark.parametrize(
    "make_input, accepted",
    [
        (lambda: np.zeros(2), True),
        (lambda: np.zeros(2, dtype=np.float32), False),
        (lambda: np.zeros(2, dtype=np.int64), False),
        (lambda: np.zeros((1, 2)), False),
        (lambda: [0.0, 0.0], False),
        (lambda: (0.0, 0.0), False),
        (lambda: None, False),
        (lambda: strided(2, 2), False),
        (lambda: strided(-1, 2), False),
        (lambda: np.zeros(2).astype(">f8"), False),  # non-native byte order
        (lambda: array.array("d", [0.0, 0.0]), True),  # buffer protocol
        (lambda: memoryview(np.zeros(2)), True),
        (lambda: np.zeros(2).view(np.ndarray).copy().__dlpack__(), True),  # bare capsule
        (lambda: DLPackArray(np.zeros(2), device=(KDL_CPU, 0), versioned=False), True),
        (lambda: DLPackArray(np.zeros(2), device=(KDL_CPU, 0), readonly=True), True),
    ],
)
def test_input_array_rule(mod, make_input, accepted):
    cone = mod.ZeroConeCpp(2)
    if accepted:
        assert cone.violation(make_input()) == 0.0
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            cone.violation(make_input())


@pytest.mark.parametrize("size", [0, 1])
def test_stride_is_ignored_below_two_elements(mod, size):
    cone = mod.ZeroConeCpp(size)
    assert cone.violation(strided(2, size)) == 0.0
    assert cone.violation(strided(-1, size)) == 0.0


def test_read_only_arrays(mod):
    cone = mod.ZeroConeCpp(2)
    frozen = np.ones(2)
    frozen.flags.writeable = False
    assert cone.violation(frozen) == pytest.approx(np.sqrt(2.0))  # read-only input is fine
    with pytest.raises(TypeError):
        cone.project_into(np.ones(2), frozen)
    with pytest.raises(TypeError):
        cone.project_into(np.ones(2), DLPackArray(np.ones(2), device=(KDL_CPU, 0),
                                                  readonly=True))
    assert np.array_equal(frozen, np.ones(2))


def test_two_dimensional_output_is_refused(mod):
    cone = mod.ZeroConeCpp(2)
    with pytest.raises(TypeError):
        cone.nt_scaling_matrix_into(np.zeros(2), np.zeros(2), np.zeros((2, 2)))


def test_same_array_for_input_and_output(mod):
    x = np.array([1.0, 2.0, 3.0])
    mod.ZeroConeCpp(3).project_into(x, x)
    assert np.array_equal(x, np.zeros(3))


def test_byte_offset_is_honoured(mod):
    base = np.array([100.0, 3.0, 4.0])
    offset_view = DLPackArray(base[1:], device=(KDL_CPU, 0), byte_offset=8)
    assert mod.ZeroConeCpp(2).violation(offset_view) == 5.0


def test_device_type_and_length_order(mod):
    cone = mod.ZeroConeCpp(3)
    pinned = DLPackArray(size=3, device=(KDL_CUDA_HOST, 0))
    with pytest.raises(RuntimeError, match="^input must be on CPU or CUDA$"):
        cone.violation(pinned)
    wrong_length = DLPackArray(size=4, device=(KDL_CUDA_HOST, 0))
    with pytest.raises(RuntimeError, match="^input expected 3 entries, got 4$"):
        cone.violation(wrong_length)  # the length is reported before the device


def test_returned_arrays_own_their_buffers(mod):
    cone = mod.ZeroConeCpp(3)
    vector = cone.unit_vector_array(1)
    matrix = cone.nt_scaling_matrix_array(np.zeros(3), np.zeros(3))
    del cone
    for result, shape in ((vector, (3,)), (matrix, (3, 3))):
        assert result.shape == shape and result.dtype == np.float64
        assert result.flags.c_contiguous and result.flags.writeable
    matrix[0, 1] = 5.0
    view = matrix[1]
    del matrix
    assert np.array_equal(view, [0.0, 1.0, 0.0])  # a view keeps the buffer alive
    assert vector.tolist() == [0.0, 1.0, 0.0]


def test_list_results_are_fresh_floats(mod):
    result = mod.ZeroConeCpp(2).nt_scaling_matrix(np.zeros(2), np.zeros(2))
    assert type(result) is list and all(type(v) is float for v in result)
    assert result == [1.0, 0.0, 0.0, 1.0]


def test_failing_call_keeps_reference_counts(mod):
    cone = mod.ZeroConeCpp(3)
    x, out = np.zeros(4), np.zeros(3)
    before = sys.getrefcount(x), sys.getrefcount(out)
    for _ in range(3):
        with pytest.raises(RuntimeError):
            cone.project_into(x, out)
        with pytest.raises(TypeError):
            cone.project_into(x, out, -1)
    assert (sys.getrefcount(x), sys.getrefcount(out)) == before


def dlpack_calls():
    """member -> (class or None for a module function, its arguments): between
    them every kind of array parameter under each of its names."""
    s, z = np.array([2.0, 0.5, -0.3]), np.array([1.5, -0.2, 0.4])
    total = 5  # the 3 x 3 block at row 1 of a dense 5 x 5 matrix
    rows = np.repeat(np.arange(total, dtype=np.int64), total)
    cols = np.tile(np.arange(total, dtype=np.int64), total)
    indptr = total * np.arange(total + 1, dtype=np.int64)
    return {
        "project_into": ("SecondOrderConeCpp", [np.array([1.0, 2.0, 0.0]), np.zeros(3)]),
        "contains": ("SecondOrderConeCpp", [np.array([1.0, 2.0, 0.0]), 0.5]),
        "nt_scaling_matrix_into": ("SecondOrderConeCpp", [s, z, np.zeros(9)]),
        "hmatrix_csr_values_into": ("SecondOrderConeCpp",
                                    [s, z, indptr, cols, np.zeros(total * total), 1]),
        "hmatrix_coo_values_into": ("SecondOrderConeCpp",
                                    [s, z, rows, cols, np.zeros(total * total), 1]),
        "psd_svec_into": (None, [np.array([1.0, 2.0, 2.0, -3.0]), np.zeros(3), 2]),
    }


@pytest.mark.parametrize("legacy", [False, True], ids=["producer", "producer-before-max_version"])
@pytest.mark.parametrize("member", list(dlpack_calls()))
def test_dlpack_is_asked_for_a_versioned_capsule_first(mod, member, legacy):
    owner, args = dlpack_calls()[member]
    call = getattr(mod if owner is None else getattr(mod, owner)(3), member)
    plain = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    expected = call(*plain)
    producers = [RecordingDLPackArray(a, device=(KDL_CPU, 0), legacy=legacy)
                 if isinstance(a, np.ndarray) else a for a in args]
    with warnings.catch_warnings():
        # The producer warns on an unversioned request: that would fail the call.
        warnings.simplefilter("error")
        assert call(*producers) == expected
    for got, want in zip(args, plain):  # outputs written through the producers
        assert np.array_equal(got, want)
    for producer in producers:
        if isinstance(producer, RecordingDLPackArray):
            first, *retries = producer.requests
            assert set(first) == {"max_version"} and first["max_version"][0] >= 1
            # A producer that refuses the keyword is asked once more, plainly.
            assert retries == ([{}] if legacy else [])


def test_capsule_argument_is_consumed_once(mod):
    capsule = np.arange(3.0).__dlpack__()
    assert mod.ZeroConeCpp(3).violation(capsule) == pytest.approx(np.sqrt(5.0))
    with pytest.raises(TypeError):
        mod.ZeroConeCpp(3).violation(capsule)  # a DLPack capsule can be consumed once


def test_uninitialised_and_reinitialised_instances(mod):
    cls = mod.ZeroConeCpp
    blank = cls.__new__(cls)
    with pytest.warns(RuntimeWarning, match="attempted to access an uninitialized instance"):
        with pytest.raises(TypeError):
            blank.violation(np.zeros(0))
    cone = cls(2)
    with pytest.warns(RuntimeWarning, match="attempted to initialize an already-initialized"):
        with pytest.raises(TypeError):
            cone.__init__(5)
    assert cone.dim == 2


def test_attributes_are_fixed_but_classes_can_be_derived(mod):
    cone = mod.ZeroConeCpp(2)
    for name in ("dim", "rows", "colour"):
        with pytest.raises(AttributeError):
            setattr(cone, name, 1)

    class Named(mod.ZeroConeCpp):
        pass

    derived = Named(4)
    assert derived.rows == 4 and derived.violation(np.zeros(4)) == 0.0


def test_cuda_arrays_of_distinct_devices(mod):
    with pytest.raises(RuntimeError, match="^input and output must live on the same device$"):
        mod.ZeroConeCpp(2).project_into(poisoned_cuda_array(2, device=0),
                                        poisoned_cuda_array(2, device=1))


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, cwd=sys.path[0] or None)


def test_import_prints_nothing():
    result = run_python("import _cpp_cuda")
    assert result.returncode == 0
    assert (result.stdout, result.stderr) == ("", "")


def test_sub_interpreters_are_refused():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import _cpp_cuda")
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert "does not support loading in subinterpreters" in result.stdout


def test_interpreter_exit_reports_no_leaks():
    result = run_python("""
        import numpy as np
        import _cpp_cuda
        cone = _cpp_cuda.ZeroConeCpp(3)
        kept = [cone.unit_vector_array(0), cone.nt_scaling_matrix_array(np.zeros(3), np.zeros(3))]
        cone.nt_scaling_matrix(np.zeros(3), np.zeros(3))
        try:
            cone.project_into(np.zeros(2), np.zeros(3))
        except RuntimeError:
            pass
    """)
    assert result.returncode == 0, result.stderr
    assert "leak" not in result.stderr, result.stderr
