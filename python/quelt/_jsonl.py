# SPDX-License-Identifier: MIT
"""The batch's lines, byte for byte those of quelt-segments -f jsonl: the
name, then the document's own members."""
from __future__ import annotations

import os
from typing import Iterable, Tuple, Union

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def json_string(text: Union[str, bytes]) -> str:
    """A JSON string of any bytes, ASCII only, as quelt-segments writes
    names: other characters as \\uXXXX (upper-case digits, surrogate pairs
    above U+FFFF), and each byte that is not part of valid UTF-8 as
    \\uFFFD."""
    raw = os.fsencode(text) if isinstance(text, str) else text
    out = ['"']
    for c in raw.decode("utf-8", "surrogateescape"):
        n = ord(c)
        if c in _ESCAPES:
            out.append(_ESCAPES[c])
        elif 0x20 <= n < 0x80:
            out.append(c)
        elif 0xDC80 <= n <= 0xDCFF:  # a byte that decoding let through
            out.append("\\uFFFD")
        elif n > 0xFFFF:
            n -= 0x10000
            out.append(f"\\u{0xD800 + (n >> 10):04X}\\u{0xDC00 + (n & 0x3FF):04X}")
        else:
            out.append(f"\\u{n:04X}")
    out.append('"')
    return "".join(out)


def error_document(message: str) -> str:
    return '{"error":' + json_string(message) + "}"


def segments_document(segments: Iterable[Tuple[int, int]]) -> str:
    return '{"segments":[' + ",".join(f'{{"t0_ms":{a},"t1_ms":{b}}}' for a, b in segments) + "]}"


def line(name: Union[str, bytes], document: str) -> str:
    return '{"file":' + json_string(name) + "," + document[1:]
