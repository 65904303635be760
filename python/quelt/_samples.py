# SPDX-License-Identifier: MIT
"""Sample arrays as the core takes them: interleaved frames of int16
(s16le) or float32 (f32le); other kinds are scaled to float32 once."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterator, Optional, Tuple

from ._core import F32LE, S16LE

if TYPE_CHECKING:
    import numpy

CHUNK_FRAMES = 1 << 16  # a push's frames, so that no call holds much more than its input


def pcm_floats(a: "numpy.ndarray") -> "numpy.ndarray":
    """Samples as float32: signed integers scaled by their full range,
    unsigned ones centred first, floats as they are."""
    import numpy

    if a.dtype.kind == "i":
        return a.astype(numpy.float32) * numpy.float32(2.0 ** (1 - 8 * a.dtype.itemsize))
    if a.dtype.kind == "u":
        half = 2.0 ** (8 * a.dtype.itemsize - 1)
        return ((a.astype(numpy.float64) - half) / half).astype(numpy.float32)
    return a.astype(numpy.float32, copy=False)


def is_bytes(samples: Any) -> bool:
    """bytes, bytearray or a memoryview of bytes: s16le, as Node reads a
    Buffer. An array('B') or a numpy uint8 array stays 8-bit samples."""
    if isinstance(samples, (bytes, bytearray)):
        return True
    return isinstance(samples, memoryview) and samples.format in ("B", "b", "c") and samples.itemsize == 1


def from_bytes(samples: Any) -> "numpy.ndarray":
    import numpy

    if isinstance(samples, memoryview) and not samples.c_contiguous:
        samples = samples.tobytes()
    return numpy.frombuffer(samples, dtype=numpy.uint8)


def frames(samples: Any, channels: Optional[int] = None) -> Tuple["numpy.ndarray", int, int]:
    """An array (numpy, ``array`` or ``memoryview``) as frames for the
    core: 1-D is mono, or with ``channels`` interleaved frames of them;
    2-D is (frames, channels). Returns the contiguous samples, their
    encoding and the channels."""
    import numpy

    a = samples if isinstance(samples, numpy.ndarray) else numpy.asarray(memoryview(samples))
    if a.dtype.kind not in "iuf":
        raise TypeError(f"samples must be integer PCM or floats; got dtype {a.dtype}")
    if a.ndim == 1:
        width = channels or 1
        if len(a) % width:
            raise ValueError(f"{len(a)} interleaved samples are not whole frames of {width} channels")
    elif a.ndim == 2:
        if channels is not None and a.shape[1] != channels:
            raise ValueError(f"samples must be (frames, {channels}) for this stream; got shape {a.shape}")
        width = a.shape[1]
    else:
        raise ValueError(f"samples must be 1-D (mono) or 2-D (frames, channels); got shape {a.shape}")
    if a.dtype.kind == "i" and a.dtype.itemsize == 2:
        return numpy.ascontiguousarray(a, dtype="<i2"), S16LE, width
    if a.dtype.kind == "f" and a.dtype.itemsize == 4:
        return numpy.ascontiguousarray(a, dtype="<f4"), F32LE, width
    return numpy.ascontiguousarray(pcm_floats(a), dtype="<f4"), F32LE, width


def chunks(samples: "numpy.ndarray", frame: int) -> Iterator["numpy.ndarray"]:
    """Pieces of a bounded number of frames of frame items each (samples,
    or a frame's bytes)."""
    flat = samples.reshape(-1)
    step = CHUNK_FRAMES * frame
    for at in range(0, len(flat), step):
        yield flat[at:at + step]
