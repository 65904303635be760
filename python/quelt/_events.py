# SPDX-License-Identifier: MIT
"""What detection answers: segments, the starts of segments, and each
window's probability."""
from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple, Optional, Union

if TYPE_CHECKING:
    import numpy


class Segment(NamedTuple):
    """One stretch of speech: ``t0_ms`` and ``t1_ms`` in milliseconds from
    the first sample, ``start`` and ``end`` in seconds. ``audio`` is None
    unless a :class:`Stream` was asked for it (see :class:`AudioSegment`)."""

    t0_ms: int
    t1_ms: int
    audio = None  # not a field: a plain Segment compares as the pair it is

    @property
    def start(self) -> float:
        return self.t0_ms / 1000

    @property
    def end(self) -> float:
        return self.t1_ms / 1000


class AudioSegment(Segment):
    """A Segment with its samples: ``audio``, float32 at 16 kHz mono over
    [t0_ms, t1_ms) within the recording, as the engine took them. It
    equals ``Segment(t0_ms, t1_ms)``: the samples are not compared."""

    audio: Optional["numpy.ndarray"]

    def __new__(cls, t0_ms: int, t1_ms: int, audio: Optional["numpy.ndarray"] = None) -> "AudioSegment":
        self = super().__new__(cls, t0_ms, t1_ms)
        self.audio = audio
        return self

    def __repr__(self) -> str:
        n = "no" if self.audio is None else len(self.audio)
        return f"AudioSegment(t0_ms={self.t0_ms}, t1_ms={self.t1_ms}, audio=<{n} samples>)"


class SpeechStart(NamedTuple):
    """A segment that begins at ``start_ms`` is certain; it comes before
    that segment and is never taken back."""

    start_ms: int

    @property
    def start(self) -> float:
        return self.start_ms / 1000


class Probability(NamedTuple):
    """The speech probability ``p`` of the 32 ms window that begins at
    ``t_ms``."""

    t_ms: int
    p: float


Event = Union[SpeechStart, Segment, Probability]
