#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Speech segments of a recording with the quelt Python package.

usage: quelt_example.py MODEL RECORDING

The package (python/ in the source tree) finds the library through
QUELT_LIBRARY (and the core beside it, or through QUELT_CORE_LIBRARY), else
through the system's loader.
"""
import sys
import wave
from array import array

import quelt


def main(model: str, wav: str) -> int:
    print("version", quelt.version())
    with quelt.Model(model):
        print("file", quelt.segments(wav))
        with wave.open(wav, "rb") as w:  # the same recording as samples
            pcm = array("h", w.readframes(w.getnframes()))
            rate = w.getframerate()
        print("buffer", quelt.segments(pcm, sample_rate=rate))
        try:
            quelt.segments("/nonexistent.wav")
        except quelt.QueltError as e:
            print("error", e.message)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
