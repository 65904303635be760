# SPDX-License-Identifier: MIT
"""JSON texts written byte for byte as quelt-segments writes them: its
JSON lines, its error documents and its segment documents."""
from __future__ import annotations

import os
from typing import Iterable, Tuple, Union

_ESCAPES = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}


def _sequence_length(lead: int) -> int:
    if 0xC2 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF4:
        return 4
    return 0


def json_string(text: Union[str, bytes]) -> str:
    """A JSON string of any bytes, ASCII only: characters other than ASCII
    as \\uXXXX escapes (upper-case digits, surrogate pairs above U+FFFF),
    and each byte of what is not valid UTF-8 as \\uFFFD."""
    raw = os.fsencode(text) if isinstance(text, str) else text
    out = ['"']
    i, n = 0, len(raw)
    while i < n:
        c = raw[i]
        if c < 0x80:
            out.append(_ESCAPES.get(c) or (f"\\u{c:04X}" if c < 0x20 else chr(c)))
            i += 1
            continue
        length = _sequence_length(c)
        try:
            cp = ord(raw[i:i + length].decode("utf-8")) if length and i + length <= n else -1
        except UnicodeDecodeError:
            cp = -1
        if cp < 0:
            out.append("\\uFFFD")
            i += 1
            continue
        if cp > 0xFFFF:
            cp -= 0x10000
            out.append(f"\\u{0xD800 + (cp >> 10):04X}\\u{0xDC00 + (cp & 0x3FF):04X}")
        else:
            out.append(f"\\u{cp:04X}")
        i += length
    out.append('"')
    return "".join(out)


def error_document(message: Union[str, bytes]) -> str:
    return '{"error":' + json_string(message) + "}"


def segments_document(segments: Iterable[Tuple[int, int]]) -> str:
    return '{"segments":[' + ",".join(f'{{"t0_ms":{a},"t1_ms":{b}}}' for a, b in segments) + "]}"


def line(name: Union[str, bytes], document: str) -> str:
    """A line of quelt-segments -f jsonl: the name, then the document's own
    members."""
    return '{"file":' + json_string(name) + "," + document[1:]
