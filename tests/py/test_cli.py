# SPDX-License-Identifier: MIT
"""quelt-segments as a user runs it: any common recording in, the formats
that other tools read out, batches on worker processes, and nothing of the
user's overwritten, lost or left running."""
import csv
import io
import json
import re
import os
import shutil
import signal
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from conftest import CONVERSIONS, limited, measured, promising_flac, sanitized


def segments_of(proc):
    docs = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    return [[(s["t0_ms"], s["t1_ms"]) for s in d["segments"]] for d in docs]


def jsonl(proc):
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def speech_ms(segs):
    return sum(t1 - t0 for t0, t1 in segs)


def overlap_ms(a, b):
    return sum(max(0, min(a1, b1) - max(a0, b0)) for a0, a1 in a for b0, b1 in b)


def children(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


@pytest.fixture(scope="module")
def long_wav(jfk, tmp_path_factory):
    """66 s of speech: a few hundred milliseconds of work for the engine."""
    path = tmp_path_factory.mktemp("long") / "long.wav"
    subprocess.run(["sox", jfk, jfk, jfk, jfk, jfk, jfk, path], check=True)
    return path


def test_every_format_is_found_on_the_original_timeline(run, speech, converted):
    original, spans = speech
    names = list(CONVERSIONS)
    proc = run(original, *(converted[n] for n in names))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == b""  # quiet by default, decoders included
    reference, *found_all = segments_of(proc)
    for name, found in zip(names, found_all):
        # Every utterance found, every segment within one of them.
        for t0, t1 in found:
            assert any(s0 - 250 <= t0 and t1 <= s1 + 250 for s0, s1 in spans), (name, t0, t1, spans)
        for s0, s1 in spans:
            assert any(t0 < s1 and t1 > s0 for t0, t1 in found), (name, s0, s1, found)
        # The same speech as in the 16 kHz mono original.
        inter = overlap_ms(reference, found)
        union = speech_ms(reference) + speech_ms(found) - inter
        assert inter >= 0.9 * union, (name, reference, found)


def test_a_file_the_library_reads_gets_its_document_exactly(run, jfk):
    strict = run("--strict", jfk)
    decoding = run(jfk)
    assert decoding.returncode == strict.returncode == 0
    assert decoding.stdout == strict.stdout
    assert strict.stdout.startswith(b'{"segments":[{"t0_ms":')


def with_data_size(wav: bytes, size: int) -> bytes:
    at = wav.index(b"data") + 4
    return wav[:at] + struct.pack("<I", size) + wav[at + 4:]


def test_truncation_is_one_rule_for_every_format(run, speech, converted, tmp_path):
    original, _ = speech
    sources = {
        "16 kHz WAV": original,
        "44.1 kHz WAV": converted["44.1 kHz stereo WAV"],
        "AIFF": converted["AIFF"],
        "W64": converted["W64"],
        "FLAC": converted["FLAC"],
        "MP3 with a Xing header": converted["MP3"],
    }
    cut = []
    for name, path in sources.items():
        data = path.read_bytes()
        target = tmp_path / ("cut-" + path.name)
        target.write_bytes(data[: len(data) // 3])
        cut.append((name, target))
    vbr = tmp_path / "vbr-no-xing.mp3"
    subprocess.run(["lame", "--quiet", "-V", "2", "-t", converted["44.1 kHz stereo WAV"], vbr], check=True)
    whole = [("VBR MP3 without a Xing header", vbr)]
    for size in (0xFFFFFFFF, 0):
        for name, src in (("16 kHz", original), ("44.1 kHz", converted["44.1 kHz stereo WAV"])):
            target = tmp_path / f"streaming-{size:x}-{src.name}"
            target.write_bytes(with_data_size(src.read_bytes(), size))
            whole.append((f"{name} WAV with the streaming size {size:#x}", target))
    proc = run(original, *(p for _, p in cut + whole), "-f", "jsonl")
    reference, *lines = jsonl(proc)
    for (name, path), line in zip(cut, lines):
        assert line["error"].startswith(f"cannot decode {path}: truncated: "), (name, line)
    ref = [(s["t0_ms"], s["t1_ms"]) for s in reference["segments"]]
    for (name, path), line in zip(whole, lines[len(cut):]):
        found = [(s["t0_ms"], s["t1_ms"]) for s in line.get("segments", [])]
        inter = overlap_ms(ref, found)
        assert inter >= 0.9 * (speech_ms(ref) + speech_ms(found) - inter), (name, line)
    # The library's reader and the default mode agree on a cut 16 kHz WAV.
    assert run("--strict", cut[0][1]).stdout == b'{"error":"truncated wav data chunk"}\n'


def m4a_bytes():
    box = lambda kind, body: struct.pack(">I", 8 + len(body)) + kind + body
    return box(b"ftyp", b"M4A \0\0\0\0M4A mp42isom") + box(b"mdat", bytes(4000))


def test_bad_inputs_get_an_error_line_and_the_rest_go_on(run, jfk, converted, tmp_path):
    text = tmp_path / "notes.wav"
    text.write_text("not audio at all\n" * 20)
    mp3_head = tmp_path / "head.mp3"
    mp3_head.write_bytes(converted["MP3"].read_bytes()[:417])
    empty = tmp_path / "empty.mp3"
    empty.write_bytes(b"")
    m4a = tmp_path / "voice.m4a"
    m4a.write_bytes(m4a_bytes())
    playlist = tmp_path / "list.m3u8"  # names another file, which is not opened
    playlist.write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:11\n#EXTINF:11,\n{jfk}\n#EXT-X-ENDLIST\n")
    half_m4a = tmp_path / "half.m4a"  # its index comes last, and is cut off
    half_m4a.write_bytes(converted["M4A AAC"].read_bytes()[:converted["M4A AAC"].stat().st_size // 2])
    wrapping = tmp_path / "wrapping.w64"  # a chunk size that would take a walk back to its start
    guid = bytes(12)
    wrapping.write_bytes(b"riff" + guid + struct.pack("<Q", 1 << 20) + b"wave" + guid + b"junk" + guid +
                         struct.pack("<Q", 0xFFFFFFFFFFFFFFF9) + bytes(200))
    wrapped = tmp_path / "wrapped.m4a"  # a box whose 64-bit size would take a walk back to its start
    wrapped.write_bytes(m4a_bytes()[:16] + struct.pack(">I4sQ", 1, b"mdat", (1 << 64) - 16))
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    named = tmp_path / "standard input"  # a file like any other
    shutil.copy(jfk, named)
    # A header that announces 4 GiB of samples, as streaming writers leave
    # it, over 16 frames: what is there is read, and holds no speech.
    huge = tmp_path / "huge.wav"
    huge.write_bytes(b"RIFF\xff\xff\xff\xffWAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0data\xff\xff\xff\xff" + bytes(64))
    cases = [
        (text, f"cannot decode {text}: not audio that can be read"),
        (mp3_head, f"cannot decode {mp3_head}: "),
        (tmp_path, f"{tmp_path} is a folder"),
        (empty, f"{empty} is empty"),
        (m4a, f"cannot decode {m4a}: incomplete file: its index is missing"),
        (half_m4a, f"cannot decode {half_m4a}: incomplete file: its index is missing"),
        (playlist, f"cannot decode {playlist}: "),
        (wrapping, f"cannot decode {wrapping}: "),
        (wrapped, f"cannot decode {wrapped}: incomplete file: its index is missing"),
        (fifo, f"{fifo} is not a regular file"),
        (named, None),
        (huge, []),
    ]
    args = [jfk]
    for path, _ in cases:
        args += [path, jfk]
    proc = run(*args, "-fjsonl", timeout=60)  # no walk over a header may hang
    assert proc.returncode == 1
    assert proc.stderr == b""
    lines = jsonl(proc)
    assert len(lines) == 1 + 2 * len(cases)
    for i, (path, expected) in enumerate(cases):
        bad, good = lines[1 + 2 * i], lines[2 + 2 * i]
        assert bad["file"] == str(path)
        if expected is None:
            assert bad["segments"] == lines[0]["segments"]
        elif expected == []:
            assert bad["segments"] == []
        else:
            assert bad["error"].startswith(expected), bad
        assert good == lines[0] and "segments" in good


def test_a_header_cannot_make_it_reserve_gigabytes(cli, model, jfk, tmp_path):
    if sanitized(cli):
        pytest.skip("a sanitizer's shadow memory needs more address space")
    flac = promising_flac(jfk, tmp_path / "promise.flac")
    proc = subprocess.run(limited([cli, "-m", model, "-f", "jsonl", flac, jfk]), capture_output=True, timeout=120)
    bad, good = jsonl(proc)
    assert bad["error"] == f"cannot decode {flac}: truncated: 8000 of the 1600000000 frames that its header announces"
    assert "segments" in good and proc.returncode == 1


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


def srt_time(ms):
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"


def test_file_formats(run, jfk, tmp_path):
    segs = jfk_segments(run, jfk)
    out = tmp_path / "made" / "on demand"
    for fmt in ("audacity", "srt"):
        assert run(jfk, "-f", fmt, "-o", out).returncode == 0
    assert (out / "jfk.txt").read_text() == "".join(f"{a / 1000:.6f}\t{b / 1000:.6f}\tspeech\n" for a, b in segs)
    assert (out / "jfk.srt").read_text() == "".join(
        f"{i}\n{srt_time(a)} --> {srt_time(b)}\nspeech\n\n" for i, (a, b) in enumerate(segs, 1))
    assert run(jfk, "-f", "srt").returncode == 2  # needs -o DIR
    # Errors of formats without an error field: a plain line each.
    # Each names the file once.
    empty = tmp_path / "empty.wav"
    empty.write_bytes(b"")
    (tmp_path / "text.wav").write_text("not audio\n" * 40)
    cases = [
        ("missing.wav", f"cannot open {tmp_path}/missing.wav: No such file or directory"),
        ("empty.wav", f"{empty} is empty"),
        ("text.wav", f"cannot decode {tmp_path}/text.wav: not audio that can be read "
                     "(Invalid data found when processing input)"),
    ]
    for name, message in cases:
        proc = run(jfk, tmp_path / name, "-f", "srt", "-o", out)
        assert proc.returncode == 1
        assert proc.stderr.decode() == f"quelt-segments: {message}\n"


def test_inputs_that_share_a_stem_get_outputs_of_their_own(run, jfk, speech, tmp_path):
    original, _ = speech
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    shutil.copy(jfk, tmp_path / "a" / "x.wav")
    shutil.copy(original, tmp_path / "b" / "x.wav")
    subprocess.run(["flac", "-s", "-f", jfk, "-o", tmp_path / "x.flac"], check=True)
    inputs = [tmp_path / "a" / "x.wav", tmp_path / "b" / "x.wav", tmp_path / "x.flac"]
    expected = segments_of(run(*inputs))
    stems = ["x", "x-2", "x-3"]
    for fmt, ext in (("srt", ".srt"), ("audacity", ".txt"), ("svg", ".svg")):
        out = tmp_path / fmt
        for jobs in ("1", "3"):
            assert run(*inputs, "-f", fmt, "-o", out, "-j", jobs).returncode == 0
            assert sorted(p.name for p in out.iterdir()) == sorted(s + ext for s in stems)
            if fmt == "srt":
                for stem, segs in zip(stems, expected):
                    assert (out / (stem + ext)).read_text().count(" --> ") == len(segs)
            if fmt == "svg":
                for stem, segs in zip(stems, expected):
                    assert f": {len(segs)} speech segments" in (out / (stem + ext)).read_text()
    rttm = run(*inputs, "-f", "rttm").stdout.decode().splitlines()
    ids = [line.split()[1] for line in rttm]
    assert [ids.count(s) for s in stems] == [len(s) for s in expected]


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


SHADE, BACKGROUND = (0xF6, 0xB2, 0x6B), (0xF4, 0xF4, 0xF4)
LEFT, TOP, ROW_PITCH = 20, 30, 250  # the picture's layout


def render(svg, tmp_path):
    if not shutil.which("rsvg-convert"):
        if os.environ.get("CI") == "true":
            pytest.fail("rsvg-convert is needed")
        pytest.skip("rsvg-convert missing")
    png = tmp_path / (svg.stem + ".png")
    subprocess.run(["rsvg-convert", "-o", png, svg], check=True)
    return read_png(png)


def tick_labels(svg):
    """The time axes' labels, in order."""
    texts = re.findall(r'<text x="[\d.]+" y="[\d.]+">([^<]*)</text>', svg)
    return [t for t in texts if re.fullmatch(r"-?[\d:.]+( s)?", t)]


def test_svg_shades_the_speech(run, jfk, tmp_path):
    segs = jfk_segments(run, jfk)
    assert run(jfk, "-f", "svg", "-o", tmp_path).returncode == 0
    svg = (tmp_path / "jfk.svg").read_text()
    assert ">speech</text>" in svg and ">probability</text>" in svg and ">threshold 0.5</text>" in svg
    assert tick_labels(svg) == [f"{t} s" for t in range(0, 12)]
    width, height, rows = render(tmp_path / "jfk.svg", tmp_path)
    assert width == 1240
    seconds = 176000 / 16000
    y = TOP + 4  # above the probabilities, which reach 90 % at most
    x_of = lambda ms: int(LEFT + ms / 1000 / seconds * 1200)
    for t0, t1 in segs:
        assert rows[y][x_of((t0 + t1) // 2)] == SHADE
    gaps = [(segs[i][1], segs[i + 1][0]) for i in range(len(segs) - 1)] + [(0, segs[0][0])]
    for g0, g1 in gaps:
        assert rows[y][x_of((g0 + g1) // 2)] == BACKGROUND


def test_svg_of_a_long_recording_wraps_into_rows(run, jfk, tmp_path):
    # Ten minutes: the sample recording with a short gap after each copy.
    gap = tmp_path / "gap.wav"
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "0.15"], check=True)
    parts = [jfk, gap] * 53
    long = tmp_path / "ten.wav"
    subprocess.run(["sox", *parts, long], check=True)
    segs = jfk_segments(run, long)
    assert run(long, "-f", "svg", "-o", tmp_path).returncode == 0
    width, height, rows = render(tmp_path / "ten.svg", tmp_path)
    assert (width, height) == (120 * 40 + 2 * LEFT, TOP + 5 * ROW_PITCH)
    labels = tick_labels((tmp_path / "ten.svg").read_text())
    assert labels[:3] == ["0:00", "0:10", "0:20"] and all(re.fullmatch(r"\d+:\d\d", t) for t in labels), labels

    def pixel(ms):
        row, within = divmod(ms / 1000, 120)
        return rows[TOP + int(row) * ROW_PITCH + 4][int(LEFT + within * 40)]

    # Every segment and every gap of 200 ms or more shows as itself.
    for t0, t1 in segs:
        assert pixel((t0 + t1) // 2) == SHADE
    for (_, a), (b, _) in zip(segs, segs[1:]):
        if b - a >= 200:
            assert pixel((a + b) // 2) == BACKGROUND, (a, b)


def test_workers_keep_the_order_and_the_answers(run, jfk, converted, tmp_path):
    files = [jfk, converted["MP3"], tmp_path / "missing.wav", converted["FLAC"], converted["Opus"], jfk] * 2
    one = run(*files, "-f", "jsonl", "-j", "1")
    three = run(*files, "-f", "jsonl", "-j3")
    default = run(*files, "-f", "jsonl")
    assert one.returncode == three.returncode == default.returncode == 1
    assert three.stdout == one.stdout and default.stdout == one.stdout
    listed = tmp_path / "list.txt"
    listed.write_bytes(b"".join(os.fsencode(f) + b"\r\n" for f in files))  # CRLF
    from_list = run("--files-from", listed, "-f", "jsonl", "-j", "3")
    assert from_list.stdout == one.stdout
    from_stdin = run("--files-from", "-", "-f", "jsonl", stdin=listed.read_bytes())
    assert from_stdin.stdout == one.stdout


def test_a_killed_worker_costs_only_its_file(cli, model, long_wav):
    files = [long_wav] * 12
    proc = subprocess.Popen([cli, "-m", model, "-f", "jsonl", "-j", "3", *map(str, files)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    victim = None
    for _ in range(200):  # find a worker, kill it while it works
        if children(proc.pid):
            victim = children(proc.pid)[0]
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


def short_files(jfk, tmp_path):
    """Four copies of a second of speech, and how long a worker may take on each."""
    files = [tmp_path / f"{name}.wav" for name in "abcd"]
    for f in files:
        subprocess.run(["sox", jfk, f, "trim", "0", "1"], check=True)
    return files, int(10 + files[0].stat().st_size / (128 * 1024) + 10)


def test_a_stuck_worker_is_given_up_on_and_replaced(cli, model, jfk, tmp_path):
    # Both workers stopped with their first files: a file may take its
    # decoding's time (10 s and 1 s for each 128 KiB) and 10 s more, then
    # new workers take the files that are left.
    files, allowed = short_files(jfk, tmp_path)
    t0 = time.monotonic()
    proc = subprocess.Popen([cli, "-m", model, "-f", "jsonl", "-j", "2", *map(str, files)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stopped = []
    while len(stopped) < 2 and time.monotonic() < t0 + 30:
        for pid in children(proc.pid):
            if pid not in stopped:
                os.kill(pid, signal.SIGSTOP)
                stopped.append(pid)
        time.sleep(0.001)
    out, err = proc.communicate(timeout=120)
    took = time.monotonic() - t0
    assert len(stopped) == 2
    lines = [json.loads(line) for line in out.decode().splitlines()]
    assert [d.get("error") for d in lines[:2]] == [
        f"cannot decode {f}: gave up after {allowed} s, far longer than a file of its size takes" for f in files[:2]]
    assert "segments" in lines[2] and lines[3] == {**lines[2], "file": str(files[3])}
    assert proc.returncode == 1 and err == b""
    assert allowed <= took < allowed + 30, took
    assert not [pid for pid in stopped if alive(pid)]


def test_a_batch_stopped_whole_goes_on_when_continued(cli, model, jfk, tmp_path):
    # As with ^Z and fg: the parent's clock runs on while its workers stand still.
    files, allowed = short_files(jfk, tmp_path)
    proc = subprocess.Popen([cli, "-m", model, "-f", "jsonl", "-j", "2", *map(str, files)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + 30
    while len(children(proc.pid)) < 2 and time.monotonic() < deadline:
        time.sleep(0.001)
    os.killpg(proc.pid, signal.SIGSTOP)
    time.sleep(allowed + 1)
    os.killpg(proc.pid, signal.SIGCONT)
    out, err = proc.communicate(timeout=120)
    lines = [json.loads(line) for line in out.decode().splitlines()]
    assert [d["file"] for d in lines] == list(map(str, files)) and all("segments" in d for d in lines), lines
    assert proc.returncode == 0 and err == b""


def test_sigterm_ends_the_workers_and_leaves_no_file(cli, model, long_wav, tmp_path):
    out = tmp_path / "out"
    proc = subprocess.Popen([cli, "-m", model, "-f", "svg", "-o", out, "-j", "2", *[str(long_wav)] * 20],
                            stderr=subprocess.PIPE)
    workers = []
    deadline = time.monotonic() + 60
    while len(workers) < 2 and time.monotonic() < deadline:
        workers = children(proc.pid)
        time.sleep(0.02)
    assert len(workers) == 2
    time.sleep(0.5)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    assert proc.returncode == -signal.SIGTERM
    time.sleep(1)
    assert not [w for w in workers if alive(w)]
    assert not [p.name for p in out.iterdir() if p.name.endswith(".tmp")]


def test_a_closed_pipe_ends_the_batch_at_once(cli, model, long_wav):
    # One file alone, then forty behind a reader that goes after one line.
    t0 = time.monotonic()
    subprocess.run([cli, "-m", model, long_wav], capture_output=True, check=True)
    one = time.monotonic() - t0
    t0 = time.monotonic()
    proc = subprocess.run(["sh", "-c", '"$0" -m "$1" -j 4 "$@" | head -n 1', cli, model, *[str(long_wav)] * 40],
                          capture_output=True, timeout=300)
    took = time.monotonic() - t0
    assert proc.stdout.count(b"\n") == 1 and proc.stderr == b""
    assert took < 4 * one + 2, (took, one)


@pytest.mark.parametrize("closed", ["0<&-", ">&-", "2>&-"])
def test_closed_standard_descriptors(cli, model, jfk, closed):
    proc = subprocess.run(["sh", "-c", f'exec "$0" -m "$1" -f jsonl -j 2 "$2" "$2" {closed}', cli, model, jfk],
                          capture_output=True, timeout=120)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
    assert proc.stdout.count(b'"segments"') == (0 if closed == ">&-" else 2)


def cmdline_of(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def environ_of(pid):
    try:
        return dict(e.split("=", 1) for e in Path(f"/proc/{pid}/environ").read_text().split("\0") if "=" in e)
    except OSError:
        return {}


def test_openmp_limits(cli, model, long_wav):
    """One engine thread a process unless --threads or the user's own
    OMP_THREAD_LIMIT says otherwise; the user's OMP_WAIT_POLICY reaches
    every worker as it is."""
    cases = [  # the user's limit and wait policy, -j, --threads, the limit and policy each process gets
        (None, None, "1", None, "1", None),
        (None, None, "2", None, "1", None),
        ("2", None, "1", None, "2", None),
        ("2", "passive", "2", None, "2", "passive"),
        (None, "active", "2", "3", "3", "active"),
        ("1", None, "2", "3", "1", None),
        ("4", None, "1", "2", "2", None),
    ]
    for user, policy, jobs, threads, expected, expected_policy in cases:
        env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
        if user:
            env["OMP_THREAD_LIMIT"] = user
        if policy:
            env["OMP_WAIT_POLICY"] = policy
        extra = ["--threads", threads] if threads else []
        proc = subprocess.Popen([cli, "-m", model, "-j", jobs, *extra, *[str(long_wav)] * 4],
                                stdout=subprocess.DEVNULL, env=env)
        seen = None
        for _ in range(500):
            pids = children(proc.pid) if jobs != "1" else [proc.pid]
            # A worker's environment is its own once it runs as a worker.
            pids = [p for p in pids if jobs == "1" or b"--worker" in cmdline_of(p)]
            environs = [environ_of(p) for p in pids]
            if environs and all(e.get("OMP_THREAD_LIMIT") for e in environs) and (jobs == "1" or len(pids) == int(jobs)):
                seen = {(e["OMP_THREAD_LIMIT"], e.get("OMP_WAIT_POLICY")) for e in environs}
                # A single process shows the user's value until it has
                # started itself again with its own.
                if seen == {(expected, expected_policy)} or proc.poll() is not None:
                    break
            time.sleep(0.01)
        proc.wait(timeout=120)
        assert seen == {(expected, expected_policy)}, (user, policy, jobs, threads, seen)


def test_outputs_never_replace_a_recording(run, model, jfk, converted, tmp_path):
    recording = tmp_path / "talk.mp3"
    shutil.copy(converted["MP3"], recording)
    victim = tmp_path / "jfk.wav"
    shutil.copy(jfk, victim)
    own_model, listed = tmp_path / "model.bin", tmp_path / "list.txt"
    shutil.copy(model, own_model)
    listed.write_text(f"{victim}\n")
    before = {p: p.read_bytes() for p in (recording, victim, own_model, listed)}
    cases = [
        (["-f", "jsonl", "-o", victim, victim], "is one of the inputs"),
        (["-m", own_model, "-o", own_model, victim], "is the model"),
        (["--files-from", listed, "-o", listed], "is the list of inputs"),
        (["--files-from", "-", "-o", listed], "is the list of inputs"),
        (["-f", "jsonl", "-o", recording, victim], "is a recording"),
        (["-f", "srt", "-o", tmp_path, tmp_path / "jfk.srt"], "is one of the inputs"),
    ]
    (tmp_path / "jfk.srt").write_bytes(b"")  # an input that the output would replace
    for args, why in cases:
        with open(listed, "rb") as list_file:
            proc = run(*args, stdin=list_file)
        assert proc.returncode == 2, args
        assert why in proc.stderr.decode() and proc.stdout == b"", (args, proc.stderr)
        assert {p: p.read_bytes() for p in before} == before
    # An earlier output of the tool is replaced as before.
    out = tmp_path / "out.jsonl"
    out.write_text("old\n")
    assert run("-f", "jsonl", "-o", out, victim).returncode == 0
    assert out.read_text().startswith('{"file":')


def test_temporaries_of_killed_runs_are_removed(run, jfk, tmp_path):
    dead = subprocess.Popen(["true"])  # a process that is gone
    dead.wait()
    cases = [  # the run's output arguments, a folder, the target a temporary stands for
        (["-f", "jsonl", "-o", tmp_path / "out.jsonl"], tmp_path, "out.jsonl"),
        (["-f", "srt", "-o", tmp_path / "labels"], tmp_path / "labels", "jfk.srt"),
        (["--split", tmp_path / "clips"], tmp_path / "clips", "jfk.0001.flac"),
        (["--split", tmp_path / "clips"], tmp_path / "clips", "manifest.jsonl"),
    ]
    for args, folder, target in cases:
        folder.mkdir(exist_ok=True)
        stale = folder / f".{target}.{dead.pid}.0123456789ab.tmp"
        live = folder / f".{target}.{os.getpid()}.0123456789ab.tmp"  # a run still under way
        other = folder / f".notes.txt.{dead.pid}.0123456789ab.tmp"  # not this run's output
        for p in (stale, live, other):
            p.write_bytes(b"partial")
        assert run(jfk, *args).returncode == 0
        assert not stale.exists() and live.exists() and other.exists(), args
        live.unlink()
        other.unlink()


def test_a_failed_write_leaves_nothing_cut(cli, model, jfk, tmp_path):
    proc = subprocess.run([cli, "-m", model, "-o", "/dev/full", jfk], capture_output=True)
    assert proc.returncode == 1 and b"cannot write /dev/full: No space left on device" in proc.stderr
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([cli, "-m", model, jfk], stdout=full, stderr=subprocess.PIPE)
    assert proc.returncode == 1 and b"cannot write standard output: No space left on device" in proc.stderr
    # Small filesystems that fill up: the pictures, and the JSON lines, do not fit.
    small = tmp_path / "small"
    small.mkdir()
    script = ('mkdir "$2/a" "$2/b" && mount -t tmpfs -o size=16k tmpfs "$2/a" && mount -t tmpfs -o size=12k tmpfs "$2/b" '
              '|| exit 77; "$0" -m "$1" -f svg -o "$2/a/pictures" -j 2 "$3" "$3" "$3" "$3"; a=$?; '
              '"$0" -m "$1" -f jsonl -o "$2/b/out.jsonl" $(for i in $(seq 100); do printf "%s " "$3"; done); '
              'echo "$a $?"; find "$2" -type f | while read -r f; do echo "$f $(tail -n 1 "$f")"; done')
    proc = subprocess.run(["unshare", "--mount", "--propagation", "unchanged", "sh", "-c", script, cli, model, small,
                           jfk], capture_output=True, timeout=300)
    if proc.returncode == 77 or b"unshare failed" in proc.stderr:
        if os.environ.get("CI") == "true" and os.geteuid() == 0:
            pytest.fail(proc.stderr.decode())
        pytest.skip("cannot mount a tmpfs here")
    status, *files = proc.stdout.decode().splitlines()
    assert status == "1 1", proc.stdout + proc.stderr
    # Only whole pictures: no temporary, cut or empty files, and no output list.
    assert files and all(f.startswith(f"{small}/a/pictures/jfk") and f.endswith(".svg </svg>") for f in files), files
    assert proc.stderr.count(b"No space left on device") == 2, proc.stderr


def test_progress_only_when_asked_or_on_a_terminal(run, jfk, tmp_path):
    assert b"files" not in run(jfk).stderr
    shown = run(jfk, jfk, "--progress").stderr.decode()
    assert "2/2 files" in shown and "real time" in shown and "left" in shown
    assert run(jfk, "--no-progress").stderr == b""
    # Every other line starts a line of its own.
    shown = run(jfk, tmp_path / "missing.wav", jfk, "--progress", "-j", "1", "-f", "srt", "-o", tmp_path).stderr.decode()
    message = f"quelt-segments: cannot open {tmp_path}/missing.wav"
    assert "\n" + message in shown and "1/3 files" in shown


def test_verbose_lets_the_diagnostics_through(run, jfk):
    loud = run(jfk, "-v")
    assert b"whisper_vad" in loud.stderr
    assert loud.stdout == run(jfk, "-q").stdout == run(jfk).stdout


def test_help_and_manual(cli):
    text = subprocess.run([cli, "--help"], capture_output=True, check=True).stdout.decode()
    for word in ("Exit status", "--", "-j N", "--files-from", "--strict", "srt", "svg", "rttm", "audacity",
                 "--min-speech", "--min-silence", "--pad", "--max-speech", "--split", "threshold", "-v"):
        assert word in text, word
    manual = Path(__file__).resolve().parents[2] / "doc" / "quelt-segments.1"
    page = manual.read_text()
    for word in ("min\\-speech", "min\\-silence", "\\-\\-pad", "max\\-speech", "\\-\\-split", "M4A", "talk\\-2.srt"):
        assert word in page, word
    if shutil.which("groff"):
        check = subprocess.run(["groff", "-man", "-ww", "-z", manual], capture_output=True)
        assert check.returncode == 0 and check.stderr == b"", check.stderr
    elif os.environ.get("CI") == "true":
        pytest.fail("groff is needed")


def test_costly_files_cost_no_more_than_their_audio(cli, model, costly_files, tmp_path):
    for path, answer in costly_files:
        status, out, err, mib = measured([cli, "-m", model, "-f", "jsonl", str(path)], tmp_path)
        line = json.loads(out)
        if isinstance(answer, list):
            assert status == 0 and line["segments"] == answer, (path, line, err)
        else:
            assert status == 1 and answer in line["error"], (path, line)
        assert mib < 300, (path, mib)
