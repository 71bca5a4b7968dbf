"""Hand-made DLPack producers for tests.

`DLPackArray` offers ``__dlpack__`` for a tensor described field by field, so
tests can pass arrays that claim any device (CUDA device 0 or 1, pinned host
memory, ...), any byte offset and a read-only flag. Over a NumPy buffer it is the
"CUDA array" of the GPU stand-in build; over an unmapped address it is a CUDA
array whose memory must never be read on the host. `RecordingDLPackArray` also
keeps the keyword arguments of every request, and can act as a producer that
deprecates unversioned export or as one that predates ``max_version``.
"""

import ctypes
import warnings

import numpy as np

KDL_CPU = 1
KDL_CUDA = 2
KDL_CUDA_HOST = 3  # pinned host memory

# An address that is never mapped: reading it ends the process.
POISON_ADDRESS = 0x10000
# Each poisoned tensor starts in its own slot of the unmapped low memory (below
# the sanitizer's shadow at 2 GiB), so the tensors of one call never overlap
# (the members refuse an output that overlaps an input) unless they are one
# tensor. A tensor longer than a slot reaches into the next one.
_POISON_SLOT = 1 << 24
_POISON_SLOTS = 64
_poison_slot = 0


def _next_poison_address():
    global _poison_slot
    address = POISON_ADDRESS + _poison_slot * _POISON_SLOT
    _poison_slot = (_poison_slot + 1) % _POISON_SLOTS
    return address


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


_DELETER = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", _DELETER)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("version", DLPackVersion),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", _DELETER),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", DLTensor),
    ]


_READ_ONLY_FLAG = 1
_NAME_UNVERSIONED = b"dltensor"
_NAME_VERSIONED = b"dltensor_versioned"

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

# Everything a live capsule points into, keyed by the managed tensor's address;
# the consumer's call of the deleter releases it.
_alive = {}


@_DELETER
def _release(address):
    _alive.pop(address, None)


_DTYPES = {
    np.dtype(np.float64): (2, 64),
    np.dtype(np.float32): (2, 32),
    np.dtype(np.int64): (0, 64),
    np.dtype(np.int32): (0, 32),
}


def make_capsule(data, shape, dtype=np.float64, device=(KDL_CUDA, 0), strides=None,
                 byte_offset=0, readonly=False, versioned=True, owner=None):
    """A DLPack capsule over `data` (an address) with the given description."""
    code, bits = _DTYPES[np.dtype(dtype)]
    shape_c = (ctypes.c_int64 * len(shape))(*shape)
    strides_c = None if strides is None else (ctypes.c_int64 * len(strides))(*strides)
    tensor = DLTensor(
        data=data,
        device=DLDevice(*device),
        ndim=len(shape),
        dtype=DLDataType(code, bits, 1),
        shape=shape_c,
        strides=strides_c,
        byte_offset=byte_offset,
    )
    if versioned:
        managed = DLManagedTensorVersioned(
            version=DLPackVersion(1, 0), manager_ctx=None, deleter=_release,
            flags=_READ_ONLY_FLAG if readonly else 0, dl_tensor=tensor)
        name = _NAME_VERSIONED
    else:
        managed = DLManagedTensor(dl_tensor=tensor, manager_ctx=None, deleter=_release)
        name = _NAME_UNVERSIONED
    address = ctypes.addressof(managed)
    _alive[address] = (managed, shape_c, strides_c, owner)
    return _capsule_new(address, name, None)


class DLPackArray:
    """A one-dimensional tensor offered through ``__dlpack__``.

    `base` is a NumPy array whose memory backs the tensor, or None for a tensor
    of `size` elements at an unmapped address that nobody may read.
    """

    def __init__(self, base=None, *, size=None, dtype=np.float64, device=(KDL_CUDA, 0),
                 byte_offset=0, readonly=False, versioned=True):
        if base is None:
            self.base = None
            self.data = _next_poison_address()
            self.size = int(size)
            self.dtype = np.dtype(dtype)
        else:
            self.base = base
            self.data = base.ctypes.data - byte_offset
            self.size = base.size
            self.dtype = base.dtype
        self.device = tuple(device)
        self.byte_offset = byte_offset
        self.readonly = readonly
        self.versioned = versioned

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        versioned = self.versioned and max_version is not None and max_version[0] >= 1
        return make_capsule(self.data, (self.size,), self.dtype, self.device,
                            byte_offset=self.byte_offset, readonly=self.readonly,
                            versioned=versioned, owner=self.base)

    def __dlpack_device__(self):
        return self.device


class RecordingDLPackArray(DLPackArray):
    """A DLPackArray that appends the keyword arguments of every ``__dlpack__``
    call to `requests`. It warns (DeprecationWarning) on a request without
    `max_version`, as producers that deprecate unversioned capsules do; with
    `legacy` it predates `max_version` instead: any keyword but `stream` raises
    TypeError, and it exports unversioned capsules."""

    def __init__(self, base, *, legacy=False, **kwargs):
        super().__init__(base, versioned=not legacy, **kwargs)
        self.legacy = legacy
        self.requests = []

    def __dlpack__(self, **kwargs):
        self.requests.append(kwargs)
        if self.legacy:
            unknown = sorted(set(kwargs) - {"stream"})
            if unknown:
                raise TypeError(f"__dlpack__() got an unexpected keyword argument {unknown[0]!r}")
        elif kwargs.get("max_version") is None:
            warnings.warn("unversioned DLPack export is deprecated", DeprecationWarning,
                          stacklevel=2)
        return super().__dlpack__(**kwargs)


def cuda_array(base, device=0):
    """A "CUDA array" over the NumPy array `base` (for the GPU stand-in build);
    writes through it land in `base`."""
    assert base.ndim == 1 and base.flags.c_contiguous
    return DLPackArray(base, device=(KDL_CUDA, device))


def poisoned_cuda_array(size, device=0, dtype=np.float64):
    """A CUDA array whose memory must never be read (host-side checks only)."""
    return DLPackArray(size=size, device=(KDL_CUDA, device), dtype=dtype)
