# SPDX-License-Identifier: MIT
"""quelt-segments as a user runs it: any common audio file in, the formats
that other tools read out, batches on worker processes."""
import csv
import io
import json
import os
import shutil
import signal
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from conftest import CONVERSIONS


def segments_of(proc):
    docs = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    return [[(s["t0_ms"], s["t1_ms"]) for s in d["segments"]] for d in docs]


def speech_ms(segs):
    return sum(t1 - t0 for t0, t1 in segs)


def overlap_ms(a, b):
    return sum(max(0, min(a1, b1) - max(a0, b0)) for a0, a1 in a for b0, b1 in b)


@pytest.mark.parametrize("name", list(CONVERSIONS))
def test_converted_speech_is_found_on_the_original_timeline(run, speech, converted, name):
    original, spans = speech
    proc = run(original, converted[name])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    reference, found = segments_of(proc)
    # Every utterance found, every segment within one of them.
    for t0, t1 in found:
        assert any(s0 - 250 <= t0 and t1 <= s1 + 250 for s0, s1 in spans), (t0, t1, spans)
    for s0, s1 in spans:
        assert any(t0 < s1 and t1 > s0 for t0, t1 in found), (s0, s1, found)
    # The same speech as in the 16 kHz mono original.
    inter = overlap_ms(reference, found)
    union = speech_ms(reference) + speech_ms(found) - inter
    assert inter >= 0.9 * union, (reference, found)


def test_a_file_the_library_reads_gets_its_document_exactly(run, jfk, tmp_path):
    strict = run("--strict", jfk)
    decoding = run(jfk)
    assert decoding.returncode == strict.returncode == 0
    assert decoding.stdout == strict.stdout
    assert strict.stdout.startswith(b'{"segments":[{"t0_ms":')


def m4a_bytes():
    box = lambda kind, body: struct.pack(">I", 8 + len(body)) + kind + body
    return box(b"ftyp", b"M4A \0\0\0\0M4A mp42isom") + box(b"mdat", bytes(4000))


def test_bad_inputs_get_an_error_line_and_the_rest_go_on(run, jfk, speech, converted, tmp_path):
    text = tmp_path / "notes.wav"
    text.write_text("not audio at all\n" * 20)
    flac = converted["FLAC"].read_bytes()
    cut_flac = tmp_path / "cut.flac"
    cut_flac.write_bytes(flac[: len(flac) // 3])
    mp3_head = tmp_path / "head.mp3"
    mp3_head.write_bytes(converted["MP3"].read_bytes()[:417])
    empty = tmp_path / "empty.mp3"
    empty.write_bytes(b"")
    m4a = tmp_path / "voice.m4a"
    m4a.write_bytes(m4a_bytes())
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    # A header that announces 4 GiB of samples, as streaming writers leave
    # it, over 16 frames: what is there is read, and holds no speech.
    huge = tmp_path / "huge.wav"
    huge.write_bytes(b"RIFF\xff\xff\xff\xffWAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0data\xff\xff\xff\xff" + bytes(64))
    hint = "(convert it first, for instance with ffmpeg -i FILE -ar 16000 -ac 1 out.wav)"
    cases = [
        (text, f"cannot decode {text}: ", hint),
        (cut_flac, f"cannot decode {cut_flac}: truncated", ""),
        (mp3_head, f"cannot decode {mp3_head}: ", hint),
        (tmp_path, f"{tmp_path} is a folder", ""),
        (empty, f"{empty} is empty", ""),
        (m4a, f"cannot decode {m4a}: ", hint),
        (fifo, f"{fifo} is not a regular file", ""),
        (huge, None, None),
    ]
    args = [jfk]
    for path, _, _ in cases:
        args += [path, jfk]
    proc = run(*args, "-f", "jsonl")
    assert proc.returncode == 1
    lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    assert len(lines) == 1 + 2 * len(cases)
    for i, (path, start, end) in enumerate(cases):
        bad, good = lines[1 + 2 * i], lines[2 + 2 * i]
        assert bad["file"] == str(path)
        if start is None:
            assert bad["segments"] == []
            continue
        assert bad["error"].startswith(start), bad
        assert bad["error"].endswith(end), bad
        assert good == lines[0] and "segments" in good


def jfk_segments(run, jfk):
    return segments_of(run(jfk))[0]


def test_stream_formats(run, jfk, tmp_path):
    segs = jfk_segments(run, jfk)
    assert len(segs) == 4
    odd = tmp_path / 'take 1, "final".wav'
    shutil.copy(jfk, odd)

    proc = run(odd, "-f", "csv")
    assert proc.returncode == 0
    text = proc.stdout.decode()
    assert text.startswith("file,t0_ms,t1_ms\r\n")
    assert '"' + str(odd).replace('"', '""') + '"' in text
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["file", "t0_ms", "t1_ms"]
    assert rows[1:] == [[str(odd), str(t0), str(t1)] for t0, t1 in segs]

    proc = run(odd, "-f", "rttm")
    expected = "".join(
        f"SPEAKER take_1,_\"final\" 1 {t0 / 1000:.3f} {(t1 - t0) / 1000:.3f} <NA> <NA> speech <NA> <NA>\n" for t0, t1 in segs)
    assert proc.stdout.decode() == expected

    latin1 = tmp_path / os.fsdecode(b"caf\xe9.wav")
    shutil.copy(jfk, latin1)
    out = tmp_path / "out.jsonl"
    proc = run(latin1, tmp_path / "missing.wav", "-f", "jsonl", "-o", out)
    assert proc.returncode == 1 and proc.stdout == b""
    first, second = [json.loads(line) for line in out.read_text().splitlines()]
    assert first == {"file": str(tmp_path / "caf\ufffd.wav"), "segments": [{"t0_ms": a, "t1_ms": b} for a, b in segs]}
    assert second["file"] == str(tmp_path / "missing.wav") and "No such file" in second["error"]


def test_file_formats(run, jfk, tmp_path):
    segs = jfk_segments(run, jfk)
    out = tmp_path / "out"
    out.mkdir()
    for fmt in ("audacity", "srt"):
        assert run(jfk, "-f", fmt, "-o", out).returncode == 0
    assert (out / "jfk.txt").read_text() == "".join(f"{a / 1000:.6f}\t{b / 1000:.6f}\tspeech\n" for a, b in segs)

    def srt_time(ms):
        return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"

    assert (out / "jfk.srt").read_text() == "".join(
        f"{i}\n{srt_time(a)} --> {srt_time(b)}\nspeech\n\n" for i, (a, b) in enumerate(segs, 1))
    assert run(jfk, "-f", "srt").returncode == 2  # needs -o DIR


def read_png(path):
    """Width, height and RGB rows of an 8-bit RGB or RGBA PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + n]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    width, height, depth, color = header[:4]
    assert depth == 8 and color in (2, 6)
    bpp = 3 if color == 2 else 4
    raw, rows, prev = zlib.decompress(idat), [], bytearray(width * bpp)
    stride = width * bpp + 1
    for y in range(height):
        f, line = raw[y * stride], bytearray(raw[y * stride + 1 : (y + 1) * stride])
        for i in range(len(line)):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp : x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def test_svg_shades_the_speech(run, jfk, tmp_path):
    if not shutil.which("rsvg-convert"):
        if os.environ.get("CI") == "true":
            pytest.fail("rsvg-convert is needed")
        pytest.skip("rsvg-convert missing")
    segs = jfk_segments(run, jfk)
    assert run(jfk, "-f", "svg", "-o", tmp_path).returncode == 0
    svg = tmp_path / "jfk.svg"
    png = tmp_path / "jfk.png"
    subprocess.run(["rsvg-convert", "-o", png, svg], check=True)
    width, height, rows = read_png(png)
    left, top, plot_w = 20, 30, 1200  # the picture's layout
    seconds = 176000 / 16000
    shade, background = (0xF6, 0xB2, 0x6B), (0xF4, 0xF4, 0xF4)
    y = top + 4  # above the waveform's peaks
    x_of = lambda ms: int(left + ms / 1000 / seconds * plot_w)
    for t0, t1 in segs:
        assert rows[y][x_of((t0 + t1) // 2)] == shade
    gaps = [(segs[i][1], segs[i + 1][0]) for i in range(len(segs) - 1)] + [(0, segs[0][0])]
    for g0, g1 in gaps:
        assert rows[y][x_of((g0 + g1) // 2)] == background


def test_workers_keep_the_order_and_the_answers(run, jfk, converted, tmp_path):
    files = [jfk, converted["MP3"], tmp_path / "missing.wav", converted["FLAC"], converted["Opus"], jfk] * 2
    one = run(*files, "-f", "jsonl", "-j", "1")
    three = run(*files, "-f", "jsonl", "-j", "3")
    assert one.returncode == three.returncode == 1
    assert three.stdout == one.stdout
    listed = tmp_path / "list.txt"
    listed.write_text("".join(f"{f}\n" for f in files))
    from_list = run("--files-from", listed, "-f", "jsonl", "-j", "3")
    assert from_list.stdout == one.stdout
    from_stdin = run("--files-from", "-", "-f", "jsonl", stdin=listed.read_bytes())
    assert from_stdin.stdout == one.stdout


def test_a_killed_worker_costs_only_its_file(cli, model, jfk, tmp_path):
    long_wav = tmp_path / "long.wav"
    subprocess.run(["sox", jfk, jfk, jfk, jfk, jfk, jfk, long_wav], check=True)
    files = [long_wav] * 12
    proc = subprocess.Popen([cli, "-q", "-m", model, "-f", "jsonl", "-j", "3", *map(str, files)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    victim = None
    for _ in range(200):  # find a worker, kill it while it works
        children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        if children:
            victim = int(children[0])
            time.sleep(0.3)
            os.kill(victim, signal.SIGKILL)
            break
        time.sleep(0.02)
    out, err = proc.communicate(timeout=300)
    assert victim is not None
    lines = [json.loads(line) for line in out.decode().splitlines()]
    assert len(lines) == len(files)
    errors = [d for d in lines if "error" in d]
    assert len(errors) == 1, errors
    assert "died of signal 9" in errors[0]["error"]
    assert proc.returncode == 1
    assert all(d["segments"] == lines[-1]["segments"] for d in lines if "segments" in d)


def test_progress_only_when_asked_or_on_a_terminal(run, jfk):
    assert b"files" not in run(jfk).stderr
    shown = run(jfk, jfk, "--progress").stderr.decode()
    assert "2/2 files" in shown and "real time" in shown and "left" in shown
    assert run(jfk, "--no-progress").stderr == b""


def test_help_and_manual(cli):
    text = subprocess.run([cli, "--help"], capture_output=True, check=True).stdout.decode()
    for word in ("Exit status", "--", "-j N", "--files-from", "--strict", "srt", "svg", "rttm", "audacity"):
        assert word in text
    manual = Path(__file__).resolve().parents[2] / "doc" / "quelt-segments.1"
    if shutil.which("groff"):
        check = subprocess.run(["groff", "-man", "-ww", "-z", manual], capture_output=True)
        assert check.returncode == 0 and check.stderr == b"", check.stderr
    elif os.environ.get("CI") == "true":
        pytest.fail("groff is needed")
