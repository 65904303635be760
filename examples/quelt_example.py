#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Speech segments of a WAV file through quelt, from Python with ctypes only.

usage: quelt_example.py [--lib PATH] MODEL WAV

Copy open_quelt() and segments() into your own code; the rest shows them in use.
"""
import argparse
import array
import ctypes
import ctypes.util
import json
import os
import sys
import wave


def open_quelt(path=None):
    """Loads libquelt and declares the seven functions."""
    lib = ctypes.CDLL(path or ctypes.util.find_library("quelt") or "libquelt.so.1")
    lib.quelt_load.argtypes = [ctypes.c_char_p]
    lib.quelt_load.restype = ctypes.c_int
    lib.quelt_unload.argtypes = []
    lib.quelt_unload.restype = None
    # Documents come back as raw pointers, so that they can be freed.
    lib.quelt_segments_pcm.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_int]
    lib.quelt_segments_pcm.restype = ctypes.c_void_p
    lib.quelt_segments_file.argtypes = [ctypes.c_char_p]
    lib.quelt_segments_file.restype = ctypes.c_void_p
    lib.quelt_free_string.argtypes = [ctypes.c_void_p]
    lib.quelt_free_string.restype = None
    lib.quelt_last_error.argtypes = []
    lib.quelt_last_error.restype = ctypes.c_char_p  # the library's buffer: never free it
    lib.quelt_version.argtypes = []
    lib.quelt_version.restype = ctypes.c_char_p
    return lib


def take_text(lib, pointer):
    """The text of a returned document, which is then freed."""
    if not pointer:
        raise RuntimeError(lib.quelt_last_error().decode("utf-8", "replace"))
    try:
        return ctypes.string_at(pointer).decode("utf-8")
    finally:
        lib.quelt_free_string(pointer)


def segments(lib, text):
    """The (t0_ms, t1_ms) pairs of a document, or RuntimeError with its message."""
    doc = json.loads(text)
    if "error" in doc:
        raise RuntimeError(doc["error"])
    return [(s["t0_ms"], s["t1_ms"]) for s in doc["segments"]]


def float_samples(path):
    """A mono 16 kHz PCM16 WAV file's samples as an array of floats in [-1, 1)."""
    with wave.open(path, "rb") as w:
        pcm = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        pcm.byteswap()
    return array.array("f", (s / 32768.0 for s in pcm))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", help="path of libquelt.so (default: the system's)")
    parser.add_argument("model")
    parser.add_argument("wav")
    args = parser.parse_args()

    lib = open_quelt(args.lib)
    print("version", lib.quelt_version().decode())
    if lib.quelt_load(os.fsencode(args.model)) != 0:
        sys.exit("cannot load the model: " + lib.quelt_last_error().decode("utf-8", "replace"))

    text = take_text(lib, lib.quelt_segments_file(os.fsencode(args.wav)))
    print("file", text)

    samples = float_samples(args.wav)
    buffer = (ctypes.c_float * len(samples)).from_buffer(samples)
    text = take_text(lib, lib.quelt_segments_pcm(buffer, len(samples)))
    print("buffer", text)
    for t0, t1 in segments(lib, text):
        print(f"speech {t0 / 1000:.2f} s to {t1 / 1000:.2f} s")

    try:
        segments(lib, take_text(lib, lib.quelt_segments_file(b"/nonexistent.wav")))
    except RuntimeError as e:
        print("error", e)
        print("last error", lib.quelt_last_error().decode())
    lib.quelt_unload()


if __name__ == "__main__":
    main()
