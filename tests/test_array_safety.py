"""Arrays the members refuse before touching them: data that is not aligned to
its element size, and an output that shares memory with an array the member
reads. The one sharing allowed is a projection's input given as its output."""

from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from conftest import sentinel, with_cuda
from dlpack import KDL_CPU, KDL_CUDA, KDL_CUDA_HOST, DLPackArray, cuda_array, make_capsule
from families import BATCH_CUBLAS, FAMILIES, family_params

ON_DEVICE = {"host": lambda array: array, "cuda": cuda_array}


def ints(values):
    return np.asarray(values, dtype=np.int64)


# --- one call of a member, described array by array ------------------------------

@dataclass(frozen=True)
class Spec:
    length: int
    dtype: type
    fill: Callable  # rng -> contents (a valid argument on its own)


@dataclass(frozen=True)
class Case:
    id: str
    make: Callable      # mod -> object whose `member` is called
    member: str
    specs: dict         # argument name -> Spec, in call order
    output: str         # the argument that is written
    extra: tuple = ()   # trailing non-array arguments

    def call(self, mod, arrays):
        method = getattr(self.make(mod), self.member)
        return method(*(arrays[name] for name in self.specs), *self.extra)

    def fresh(self, seed=0):
        rng = np.random.default_rng(seed)
        return {name: np.asarray(spec.fill(rng), dtype=spec.dtype)
                for name, spec in self.specs.items()}


SIZES = {"exponential": 1, "psd": 2}  # rows 3 for every cone


def cone_cases(family):
    size = SIZES.get(family.name, 3)
    rows = family.rows(size)
    nnz = rows * rows

    def make(mod):
        return family.make(mod, size)

    def vectors(count):
        return lambda rng: np.concatenate([family.vector(rng, rows, 1.0) for _ in range(count)])

    out = lambda n: Spec(n, np.float64, lambda rng: sentinel(n))
    yield Case(f"{family.name}-project_into", make, "project_into",
               {"input": Spec(rows, np.float64, lambda rng: rng.standard_normal(rows)),
                "output": out(rows)}, "output")
    yield Case(f"{family.name}-nt_scaling_matrix_into", make, "nt_scaling_matrix_into",
               {"s": Spec(rows, np.float64, vectors(1)), "z": Spec(rows, np.float64, vectors(1)),
                "output": out(nnz)}, "output")
    for member in family.batch_members:
        yield Case(f"{family.name}-{member}", make, member,
                   {"s": Spec(2 * rows, np.float64, vectors(2)),
                    "z": Spec(2 * rows, np.float64, vectors(2)),
                    "output": out(2 * nnz)}, "output", (2,))
    dense_rows = lambda rng: np.repeat(np.arange(rows), rows)
    dense_cols = lambda rng: np.tile(np.arange(rows), rows)
    yield Case(f"{family.name}-hmatrix_csr_values_into", make, "hmatrix_csr_values_into",
               {"s": Spec(rows, np.float64, vectors(1)), "z": Spec(rows, np.float64, vectors(1)),
                "indptr": Spec(rows + 1, np.int64, lambda rng: np.arange(rows + 1) * rows),
                "indices": Spec(nnz, np.int64, dense_cols), "values": out(nnz)}, "values", (0,))
    yield Case(f"{family.name}-hmatrix_coo_values_into", make, "hmatrix_coo_values_into",
               {"s": Spec(rows, np.float64, vectors(1)), "z": Spec(rows, np.float64, vectors(1)),
                "row_indices": Spec(nnz, np.int64, dense_rows),
                "col_indices": Spec(nnz, np.int64, dense_cols), "values": out(nnz)}, "values",
               (0,))


def module_cases():
    n, m = 3, 6
    module = lambda mod: mod
    yield Case("psd_smat_into", module, "psd_smat_into",
               {"svec": Spec(m, np.float64, lambda rng: rng.standard_normal(m)),
                "output": Spec(n * n, np.float64, lambda rng: sentinel(n * n))}, "output", (n,))
    yield Case("psd_svec_into", module, "psd_svec_into",
               {"matrix": Spec(n * n, np.float64, lambda rng: rng.standard_normal(n * n)),
                "output": Spec(m, np.float64, lambda rng: sentinel(m))}, "output", (n,))


CASES = [case for family in FAMILIES for case in cone_cases(family)] + list(module_cases())


# --- overlapping outputs -----------------------------------------------------------

# Where the input sits against the output in one shared buffer: both from the
# same first element (the shorter inside the longer), the input starting on the
# output's last element, or ending on its first.
PLACEMENTS = ("same-start", "input-ahead", "input-behind")


def aliasing_cases():
    for case in CASES:
        for victim in case.specs:
            if victim == case.output:
                continue
            for placement in PLACEMENTS:
                if case.member == "project_into" and placement == "same-start":
                    continue  # the very same array: allowed, see below
                yield pytest.param(case, victim, placement,
                                   id=f"{case.id}-{case.output}-{victim}-{placement}")


def overlapping_arrays(case, victim, placement):
    """The case's arrays with `victim` and the output in one buffer; the
    buffer is returned too (the overlap itself holds the victim's contents)."""
    arrays = case.fresh()
    out_len, in_len = case.specs[case.output].length, case.specs[victim].length
    out_at, in_at = {"same-start": (0, 0), "input-ahead": (0, out_len - 1),
                     "input-behind": (in_len - 1, 0)}[placement]
    pool = np.zeros(max(out_at + out_len, in_at + in_len))
    output = pool[out_at:out_at + out_len]
    output[...] = arrays[case.output]
    words = pool if case.specs[victim].dtype is np.float64 else pool.view(np.int64)
    shared = words[in_at:in_at + in_len]
    shared[...] = arrays[victim]
    arrays[case.output], arrays[victim] = output, shared
    return arrays, pool


@pytest.mark.parametrize("device", ["host", "cuda"])
@pytest.mark.parametrize("case, victim, placement", list(aliasing_cases()))
def test_an_output_overlapping_an_input_is_refused_untouched(mod, case, victim, placement,
                                                            device):
    arrays, pool = overlapping_arrays(case, victim, placement)
    before = {name: array.tobytes() for name, array in arrays.items()}
    pool_before = pool.tobytes()
    wrap = ON_DEVICE[device]
    # On CUDA arrays too, with or without a usable runtime: addresses are
    # compared before the runtime is asked.
    with pytest.raises(RuntimeError, match=f"^{case.output} must not overlap {victim}$"):
        case.call(mod, {name: wrap(array) for name, array in arrays.items()})
    assert pool.tobytes() == pool_before
    assert {name: array.tobytes() for name, array in arrays.items()} == before


@pytest.mark.parametrize("device", ["host", pytest.param("cuda", marks=with_cuda)])
@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_the_table_calls_succeed_on_separate_arrays(mod, case, device):
    """The refusals above come from the overlap alone: apart, each call runs."""
    if device == "host" and case.member == BATCH_CUBLAS:
        pytest.skip("CUDA arrays only")
    arrays = case.fresh()
    before = arrays[case.output].copy()
    case.call(mod, {name: ON_DEVICE[device](array) for name, array in arrays.items()})
    assert not np.array_equal(arrays[case.output], before)


PROJECTION_SIZES = {"exponential": 2, "psd": 2}


@pytest.mark.parametrize("device", ["host", pytest.param("cuda", marks=with_cuda)])
@pytest.mark.parametrize("large", [False, True], ids=["small", "large"])
@family_params
def test_in_place_projection_equals_separate_arrays(mod, family, large, device):
    if device == "cuda" and large and family.name == "psd":
        pytest.skip("the GPU projects PSD matrices of order 2 only")
    size = family.large_size if large else PROJECTION_SIZES.get(family.name, 5)
    cone = family.make(mod, size)
    rows = family.rows(size)
    x = np.random.default_rng(size).standard_normal(rows) * 3.0
    wrap = ON_DEVICE[device]
    apart = sentinel(rows)
    cone.project_into(wrap(x), wrap(apart))
    buffer = x.copy()
    both = wrap(buffer)
    cone.project_into(both, both)
    if large:  # parallel sums may round differently from run to run
        np.testing.assert_allclose(buffer, apart, rtol=1e-13, atol=0.0)
    else:
        assert buffer.tobytes() == apart.tobytes()
    assert not np.array_equal(buffer, x)  # something was projected


# Which check a call with several faults reports: the views (length, device
# type, alignment) and the device checks come before the overlap check, which
# comes before the runtime, the member's own limits and every value test.
def order_cases():
    buf = np.arange(8.0)
    yield pytest.param(lambda m: m.NonnegativeConeCpp(3).project_into(buf[0:3], buf[1:3]),
                       "output expected 3 entries, got 2", id="length-first")
    unaligned = np.frombuffer(bytearray(40), np.float64, count=4, offset=4)
    yield pytest.param(lambda m: m.NonnegativeConeCpp(3).project_into(unaligned[0:3],
                                                                       unaligned[1:4]),
                       "input must be aligned to 8 bytes", id="alignment-first")
    yield pytest.param(
        lambda m: m.NonnegativeConeCpp(3).project_into(buf[0:3], cuda_array(buf[1:4])),
        "input and output must live on the same device", id="devices-first")
    s = np.array([-1.0, 2.0])  # not interior: the value test would refuse it
    yield pytest.param(lambda m: m.NonnegativeConeCpp(1).nt_scaling_matrix_into(
        s[0:1], np.array([3.0]), s[0:1]), "output must not overlap s", id="before-values")
    fill = np.arange(12.0)
    yield pytest.param(lambda m: m.NonnegativeConeCpp(2).hmatrix_csr_values_into(
        fill[0:2], fill[2:4], ints([0]), ints([0, 1]), fill[3:5], 0),
        "values must not overlap z", id="before-indptr-length")
    psd = np.arange(8.0)
    yield pytest.param(lambda m: m.PsdConeCpp(3).project_into(cuda_array(psd[0:6]),
                                                              cuda_array(psd[2:8])),
                       "output must not overlap input", id="before-runtime-and-limits")
    both = np.arange(8.0)
    yield pytest.param(lambda m: m.SecondOrderConeCpp(2).nt_scaling_matrix_into(
        both[0:2], both[2:4], both[0:4]), "output must not overlap s", id="s-before-z")


@pytest.mark.parametrize("call, message", list(order_cases()))
def test_the_first_failing_check_is_reported(mod, call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(mod)


# --- misaligned data -------------------------------------------------------------

def misaligned_copy(array, offset):
    """A writable NumPy view of `array`'s contents starting `offset` bytes past
    an 8-byte boundary (flags.aligned is False for offsets 1 to 7)."""
    raw = bytearray(array.nbytes + 8)
    view = np.frombuffer(raw, array.dtype, count=array.size, offset=offset)
    view[...] = array
    return view


def alignment_cases():
    """One argument of each view builder, host only (`cpu_input_view`,
    `cpu_output_view`) or any device."""
    by_id = {case.id: case for case in CASES}
    for case_id, name in [
        ("nonnegative-project_into", "input"),                  # input_view
        ("nonnegative-project_into", "output"),                 # output_view
        ("second_order-nt_scaling_matrix_batch_into", "z"),
        ("psd-nt_scaling_matrix_into", "output"),
        ("exponential-hmatrix_csr_values_into", "indptr"),      # index_view
        ("exponential-hmatrix_csr_values_into", "indices"),
        ("zero-hmatrix_coo_values_into", "row_indices"),
        ("zero-hmatrix_coo_values_into", "col_indices"),
        ("nonnegative-hmatrix_coo_values_into", "values"),
        ("psd_svec_into", "matrix"),
        ("psd_smat_into", "output"),
    ]:
        yield pytest.param(by_id[case_id], name, id=f"{case_id}-{name}")
    rows = 3
    s = Spec(rows, np.float64, lambda rng: rng.uniform(0.5, 2.0, rows))
    nonnegative = lambda mod: mod.NonnegativeConeCpp(rows)
    dense = Case("nonnegative-nt_scaling_matrix", nonnegative, "nt_scaling_matrix",
                 {"s": s, "z": s}, "s")
    yield pytest.param(dense, "s", id="cpu_input_view-s")
    yield pytest.param(dense, "z", id="cpu_input_view-z")
    unit = Case("nonnegative-unit_vector_into", nonnegative, "unit_vector_into",
                {"output": Spec(rows, np.float64, lambda rng: sentinel(rows))}, "output")
    yield pytest.param(unit, "output", id="cpu_output_view-output")
    yield pytest.param(Case("nonnegative-violation", nonnegative, "violation",
                            {"input": s}, "input"), "input", id="violation-input")


@pytest.mark.parametrize("offset", range(1, 8))
@pytest.mark.parametrize("case, name", list(alignment_cases()))
def test_a_misaligned_numpy_view_is_refused(mod, case, name, offset):
    arrays = case.fresh()
    arrays[name] = misaligned_copy(arrays[name], offset)
    assert not arrays[name].flags.aligned
    before = {key: array.tobytes() for key, array in arrays.items()}
    if case.member == "unit_vector_into":
        call = lambda: case.make(mod).unit_vector_into(0, arrays["output"])
    else:
        call = lambda: case.call(mod, arrays)
    with pytest.raises(RuntimeError, match=f"^{name} must be aligned to 8 bytes$"):
        call()
    assert {key: array.tobytes() for key, array in arrays.items()} == before


def shifted_capsule(base, count, data_shift, byte_offset, device_type):
    """A DLPack capsule of `count` elements over `base` whose data pointer is
    `data_shift` bytes and whose byte offset `byte_offset` bytes past base's."""
    return make_capsule(base.ctypes.data + data_shift, (count,), base.dtype,
                        (device_type, 0), byte_offset=byte_offset, owner=base)


def dlpack_alignment_cases():
    for shift in range(1, 8):
        yield pytest.param(shift, 0, id=f"data+{shift}")
        yield pytest.param(0, shift, id=f"byte_offset+{shift}")
        yield pytest.param(shift, 8, id=f"data+{shift}-byte_offset+8")


@pytest.mark.parametrize("device_type", [KDL_CPU, KDL_CUDA], ids=["cpu", "cuda"])
@pytest.mark.parametrize("data_shift, byte_offset", list(dlpack_alignment_cases()))
def test_a_misaligned_dlpack_tensor_is_refused(mod, data_shift, byte_offset, device_type):
    cone = mod.NonnegativeConeCpp(2)
    base = np.arange(4.0)
    out = sentinel(2)
    with pytest.raises(RuntimeError, match="^input must be aligned to 8 bytes$"):
        cone.project_into(shifted_capsule(base, 2, data_shift, byte_offset, device_type),
                          DLPackArray(out, device=(device_type, 0)))
    np.testing.assert_array_equal(out, sentinel(2))
    indices = ints([0, 1, 0, 1])
    values = sentinel(2)
    with pytest.raises(RuntimeError, match="^indices must be aligned to 8 bytes$"):
        cone.hmatrix_csr_values_into(
            *(DLPackArray(a, device=(device_type, 0)) for a in (np.ones(2), np.ones(2),
                                                                ints([0, 1, 2]))),
            shifted_capsule(indices, 2, data_shift, byte_offset, device_type),
            DLPackArray(values, device=(device_type, 0)))
    np.testing.assert_array_equal(values, sentinel(2))
    np.testing.assert_array_equal(base, np.arange(4.0))


@pytest.mark.parametrize("shift", range(1, 8))
def test_the_rule_is_on_data_plus_byte_offset(mod, shift):
    """A misaligned data pointer with a byte offset that makes up for it is fine."""
    cone = mod.NonnegativeConeCpp(2)
    base = np.array([-1.0, 3.0, -4.0])
    out = sentinel(2)
    cone.project_into(shifted_capsule(base, 2, shift, 8 - shift, KDL_CPU), out)
    np.testing.assert_array_equal(out, [3.0, 0.0])  # base[1:3] projected


def test_misalignment_comes_after_the_length_and_device_type(mod):
    cone = mod.NonnegativeConeCpp(3)
    raw = np.zeros(5)
    with pytest.raises(RuntimeError, match="^input expected 3 entries, got 2$"):
        cone.project_into(shifted_capsule(raw, 2, 1, 0, KDL_CPU), sentinel(3))
    with pytest.raises(RuntimeError, match="^input must be on CPU or CUDA$"):
        cone.project_into(shifted_capsule(raw, 3, 1, 0, KDL_CUDA_HOST), sentinel(3))
    # and before the CPU-only test of the host-only members
    with pytest.raises(RuntimeError, match="^s must be aligned to 8 bytes$"):
        cone.nt_scaling_matrix(shifted_capsule(raw, 3, 1, 0, KDL_CUDA), np.ones(3))


# --- empty arrays ------------------------------------------------------------------

def empty_arrays(kind, dtype):
    """Empty arrays that sit anywhere: a NumPy view at an odd byte offset, or a
    DLPack tensor with a null data pointer (and an odd byte offset)."""
    if kind == "numpy":
        return misaligned_copy(np.zeros(0, dtype), 3)
    return make_capsule(None, (0,), dtype, (KDL_CPU, 0), byte_offset=5)


@pytest.mark.parametrize("kind", ["numpy", "null-dlpack"])
def test_empty_arrays_are_never_refused_for_alignment(mod, kind):
    e = lambda: empty_arrays(kind, np.float64)
    ei = lambda: empty_arrays(kind, np.int64)
    for cone in (mod.ZeroConeCpp(0), mod.NonnegativeConeCpp(0)):
        cone.project_into(e(), e())
        assert cone.violation(e()) == 0.0
        assert cone.contains(e()) is True
        cone.nt_scaling_matrix_batch_into(e(), e(), e(), 4)
        assert cone.nt_scaling_matrix(e(), e()) == []
        cone.hmatrix_coo_values_into(e(), e(), ei(), ei(), e())
        cone.hmatrix_csr_values_into(e(), e(), ints([0]), ei(), e())
    cone = mod.SecondOrderConeCpp(3)
    cone.nt_scaling_matrix_batch_into(e(), e(), e(), 0)
    cone.hmatrix_coo_values_into(np.array([2.0, 0.0, 0.0]), np.array([2.0, 0.0, 0.0]),
                                 ei(), ei(), e())


@with_cuda
def test_empty_cuda_arrays_are_never_refused_for_alignment(mod):
    e = lambda: cuda_array(misaligned_copy(np.zeros(0), 5))
    cone = mod.NonnegativeConeCpp(0)
    cone.project_into(e(), e())
    cone.nt_scaling_matrix_batch_into(e(), e(), e(), 3)
    null = make_capsule(None, (0,), np.float64, (KDL_CUDA, 0), byte_offset=3)
    cone.project_into(null, e())
