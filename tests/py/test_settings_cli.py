# SPDX-License-Identifier: MIT
"""quelt-segments' detection settings and speech clips, end to end."""
import json
import re
import shutil
import signal
import subprocess
import time

import pytest

SHAPE = re.compile(rb'\{"segments":\[(\{"t0_ms":\d+,"t1_ms":\d+\}(,\{"t0_ms":\d+,"t1_ms":\d+\})*)?\]\}\n')


def lines_of(proc):
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def pairs(doc):
    return [(s["t0_ms"], s["t1_ms"]) for s in doc["segments"]]


def test_bad_values_are_usage_errors_that_name_the_range(run, jfk):
    cases = [
        ("--min-speech", "-1", "--min-speech takes whole milliseconds from 0 to 60000"),
        ("--min-silence", "60001", "--min-silence takes whole milliseconds from 0 to 60000"),
        ("--pad", "1.5", "--pad takes whole milliseconds from 0 to 10000"),
        ("--pad", "", "--pad takes whole milliseconds from 0 to 10000"),
        ("--max-speech", "0.5", "--max-speech takes seconds from 1 to 3600"),
        ("--max-speech", "nan", "--max-speech takes seconds from 1 to 3600"),
        ("--split-format", "mp3", "--split-format is flac or wav"),
        ("--threshold", "1", "--threshold takes a probability above 0 and below 1, not 1"),
        ("--threshold", "0", "--threshold takes a probability above 0 and below 1, not 0"),
        ("--neg-threshold", "-0.1", "--neg-threshold takes a probability above 0 and below 1"),
    ]
    for option, value, message in cases:
        proc = run(option, value, jfk)
        assert proc.returncode == 2 and proc.stdout == b"", (option, value)
        assert message in proc.stderr.decode(), (option, value, proc.stderr)
    proc = run("--threshold", "0.4", "--neg-threshold", "0.5", jfk)
    assert proc.returncode == 2 and b"--neg-threshold 0.5 is above --threshold 0.4" in proc.stderr
    assert run("--strict", "--pad", "10", jfk).returncode == 2
    assert run("--split-format", "wav", jfk).returncode == 2  # without --split


def test_settings_reach_every_format(run, speech, tmp_path):
    original, spans = speech
    plain = pairs(lines_of(run(original))[0])
    assert len(plain) >= 3
    # The utterances are 2 s apart: a longer minimum silence joins them all.
    args = ("--min-silence", "2500", "--pad", "100")
    proc = run(original, *args)
    assert SHAPE.fullmatch(proc.stdout), proc.stdout
    final = pairs(lines_of(proc)[0])
    assert final == [(max(0, plain[0][0] - 100), plain[-1][1] + 100)]
    csv = run(original, *args, "-f", "csv").stdout.decode().splitlines()[1:]
    assert [tuple(map(int, row.rsplit(",", 2)[1:])) for row in csv] == final
    rttm = run(original, *args, "-f", "rttm").stdout.decode().split()
    assert (float(rttm[3]), float(rttm[4])) == (final[0][0] / 1000, (final[0][1] - final[0][0]) / 1000)
    for fmt, ext, count in (("srt", ".srt", " --> "), ("audacity", ".txt", "\tspeech"), ("svg", ".svg", "<rect x=")):
        assert run(original, *args, "-f", fmt, "-o", tmp_path).returncode == 0
        text = (tmp_path / (original.stem + ext)).read_text()
        if fmt != "svg":
            assert text.count(count) == 1, text
        else:
            assert ": 1 speech segments" in text
    # Each alone changes what it should.
    assert len(pairs(lines_of(run(original, "--min-speech", "60000"))[0])) == 0
    long = pairs(lines_of(run(original, "--min-silence", "2500", "--max-speech", "4"))[0])
    assert len(long) > 1 and all(t1 - t0 <= 4000 for t0, t1 in long)


def raw(path, fmt):
    """Interleaved samples as FFmpeg decodes them, in a raw format."""
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", fmt, "-"], capture_output=True,
                          check=True).stdout


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels,duration_ts",
                          "-of", "json", path], capture_output=True, check=True).stdout
    s = json.loads(out)["streams"][0]
    return int(s["sample_rate"]), int(s["channels"]), int(s["duration_ts"])


@pytest.fixture(scope="module")
def sources(speech, converted, tmp_path_factory):
    """Recordings to cut: how each is compared, sample for sample."""
    original, _ = speech
    d = tmp_path_factory.mktemp("sources")
    b24 = d / "st48-24.wav"
    subprocess.run(["sox", original, "-r", "48000", "-c", "2", "-b", "24", b24], check=True)
    f32 = d / "float.wav"
    subprocess.run(["sox", original, "-r", "22050", "-c", "3", "-e", "floating-point", "-b", "32", f32], check=True)
    return [  # path, the clips' format, how to compare samples (None: lossy, length only), bytes a frame
        (converted["44.1 kHz stereo WAV"], "flac", "s16le", 4),
        (b24, "flac", "s32le", 8),
        (f32, "wav", "f32le", 12),
        (converted["MP3"], "flac", None, 0),
    ]


def test_clips_are_the_original_samples_at_the_segments_bounds(run, sources, tmp_path):
    for path, fmt, raw_fmt, frame_bytes in sources:
        out = tmp_path / fmt
        proc = run(path, "--pad", "50", "--split", out, "--split-format", fmt, "-f", "jsonl")
        assert proc.returncode == 0, proc.stderr
        segs = pairs(lines_of(proc)[0])
        manifest = [json.loads(line) for line in (out / "manifest.jsonl").read_text().splitlines()]
        mine = [m for m in manifest if m["file"] == str(path)]
        assert [(m["t0_ms"], m["t1_ms"]) for m in mine] == segs
        assert [m["clip"] for m in mine] == [f"{path.stem}.{i:04d}.{fmt}" for i in range(1, len(segs) + 1)]
        rate, channels, _ = probe(path)
        whole = raw(path, raw_fmt) if raw_fmt else None
        for m in mine:
            clip = out / m["clip"]
            clip_rate, clip_channels, frames = probe(clip)
            assert (clip_rate, clip_channels) == (rate, channels), clip
            assert abs(frames * 1000 / rate - (m["t1_ms"] - m["t0_ms"])) <= 1, (clip, frames)
            if whole is not None:
                start = int(m["t0_ms"] * rate / 1000 + 0.5)
                assert raw(clip, raw_fmt) == whole[start * frame_bytes:(start + frames) * frame_bytes], clip


def test_clips_of_a_batch_are_those_of_one_process(run, sources, converted, tmp_path):
    named = tmp_path / "caf\u00e9 \u2014 take.wav"  # a name the manifest escapes
    named.write_bytes(converted["44.1 kHz stereo WAV"].read_bytes())
    inputs = [p for p, *_ in sources] + [converted["FLAC"], converted["Opus"], named]
    made = {}
    for jobs in ("1", "4"):
        out = tmp_path / ("clips" + jobs)
        assert run(*inputs, "--max-speech", "2", "--split", out, "-j", jobs).returncode == 0
        made[jobs] = {p.name: p.read_bytes() for p in out.iterdir()}
    assert made["1"].keys() == made["4"].keys() and len(made["1"]) > 10
    assert made["1"] == made["4"]
    # A second run into the folder replaces the clips of the first.
    proc = run(*inputs, "--max-speech", "2", "--split", tmp_path / "clips1")
    assert proc.returncode == 0, proc.stderr
    assert {p.name for p in (tmp_path / "clips1").iterdir()} == made["1"].keys()


def test_a_recording_under_a_clips_name_is_kept(run, jfk, converted, tmp_path):
    out = tmp_path / "clips"
    out.mkdir()
    other = out / "jfk.0001.flac"
    other.write_bytes(converted["FLAC"].read_bytes())
    proc = run(jfk, "--split", out)
    assert proc.returncode == 2, proc.stderr
    assert f"the clip {other} is a recording that {out}/manifest.jsonl does not list".encode() in proc.stderr
    assert other.read_bytes() == converted["FLAC"].read_bytes()


def manifest_of(folder):
    return [json.loads(line) for line in (folder / "manifest.jsonl").read_text().splitlines()]


def folder_state(folder):
    """The clips on disk, and the manifest's clips by recording."""
    on_disk = {p.name for p in folder.iterdir()} - {"manifest.jsonl"}
    listed = {}
    for m in manifest_of(folder):
        listed.setdefault(m["file"], []).append(m["clip"])
    return on_disk, listed


def test_split_folders_stay_true_to_their_manifest(run, jfk, converted, tmp_path):
    day1, day2 = tmp_path / "day1", tmp_path / "day2"
    day1.mkdir()
    day2.mkdir()
    ogg, m4a = day1 / "talk.ogg", day2 / "talk.m4a"
    ogg.write_bytes(converted["Ogg Vorbis"].read_bytes())
    m4a.write_bytes(converted["M4A AAC"].read_bytes())
    out = tmp_path / "clips"
    # Settings change: the second run's clips replace the first's, extras and all.
    assert run(ogg, "--max-speech", "1", "--split", out).returncode == 0
    many = folder_state(out)[0]
    assert run(ogg, "--split", out).returncode == 0
    on_disk, listed = folder_state(out)
    assert len(many) > len(on_disk) == len(listed[str(ogg)]) > 0
    assert on_disk == set(listed[str(ogg)])
    # Another recording of the same stem: clips of their own, both listed.
    first = {p: (out / p).read_bytes() for p in on_disk}
    assert run(m4a, "--split", out).returncode == 0
    on_disk, listed = folder_state(out)
    assert all(c.startswith("talk-2.") for c in listed[str(m4a)])
    assert on_disk == set(listed[str(ogg)]) | set(listed[str(m4a)])
    assert {p: (out / p).read_bytes() for p in first} == first
    # Each again, in one run: the same stems, the same folder.
    before = folder_state(out)
    assert run(m4a, ogg, "--split", out, "-j", "2").returncode == 0
    assert folder_state(out) == before


def tree(folder):
    """Every file under a folder and its bytes, every folder as None."""
    return {str(p.relative_to(folder)): None if p.is_dir() else p.read_bytes() for p in folder.rglob("*")}


def test_a_manifest_that_cannot_be_read_refuses_the_run(run, jfk, converted, tmp_path):
    made = tmp_path / "made"
    assert run(jfk, converted["Ogg Vorbis"], "--split", made).returncode == 0
    lines = (made / "manifest.jsonl").read_bytes().splitlines(True)
    assert len(lines) >= 5

    def folder_in_its_place(m):
        m.unlink()
        m.mkdir()
        (m / "notes.txt").write_text("kept\n")

    def lines_as(damage):
        return lambda m: m.write_bytes(b"".join(damage(list(lines))))

    def replaced(i, line):
        return lines_as(lambda ls: ls[:i] + [line] + ls[i + 1:])

    outside = json.dumps({"file": jfk, "clip": "../jfk.0001.flac", "t0_ms": 0, "t1_ms": 10}).encode() + b"\n"
    other_shape = b'{"file":"a.wav","clip":"a.0001.flac","t0_ms":"0","t1_ms":10}\n'
    refused = [
        ("a folder in its place", folder_in_its_place, "it is a folder"),
        ("a middle line cut short", replaced(1, lines[1][:25] + b"\n"), "its line 2 is not a clip's record"),
        ("a middle line of another shape", replaced(2, other_shape), "its line 3 is not a clip's record"),
        ("a clip outside the folder", replaced(1, outside), "its line 2 is not a clip's record"),
        ("a blank line", lines_as(lambda ls: ls[:1] + [b"\n"] + ls[1:]), "its line 2 is not a clip's record"),
        ("bytes that are not text", replaced(3, b"\x00\xff\xfe garbage\n"), "its line 4 is not a clip's record"),
    ]
    for name, damage, why in refused:
        out = tmp_path / name
        shutil.copytree(made, out)
        damage(out / "manifest.jsonl")
        before = tree(out)
        proc = run(jfk, "--split", out, "-f", "jsonl")
        assert proc.returncode == 2, name
        assert proc.stderr.decode() == f"quelt-segments: the manifest {out}/manifest.jsonl cannot be read: {why}\n", name
        assert proc.stdout == b"", name
        assert tree(out) == before, name
    # What an interrupted run leaves of its last line is dropped; the other
    # recording keeps every other record.
    kept = [
        ("its last line cut short", lines_as(lambda ls: ls[:-1] + [ls[-1][:30]])),
        ("its last line damaged", lines_as(lambda ls: ls[:-1] + [b"\x00\x00\x00\n"])),
    ]
    for name, damage in kept:
        out = tmp_path / name
        shutil.copytree(made, out)
        damage(out / "manifest.jsonl")
        proc = run(jfk, "--split", out)
        assert proc.returncode == 0, (name, proc.stderr)
        assert sorted((out / "manifest.jsonl").read_bytes().splitlines(True)) == sorted(lines[:-1]), name


@pytest.mark.parametrize("sig", ["SIGTERM", "SIGKILL"])
def test_an_interrupted_split_is_completed_by_the_same_command(cli, model, jfk, tmp_path, sig):
    long = tmp_path / "long.wav"
    subprocess.run(["sox", *[jfk] * 8, long], check=True)
    inputs = []
    for i in range(6):
        inputs.append(tmp_path / f"talk{i}.wav")
        inputs[-1].write_bytes(long.read_bytes())
    argv = [cli, "-m", model, "--max-speech", "1", "-j", "2", "-f", "jsonl", *map(str, inputs)]
    whole = tmp_path / "whole"
    assert subprocess.run(argv + ["--split", str(whole)], capture_output=True).returncode == 0
    out = tmp_path / "clips"
    proc = subprocess.Popen(argv + ["--split", str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    manifest = out / "manifest.jsonl"
    for _ in range(3000):
        if manifest.exists() and manifest.read_bytes().count(b"\n") >= 20:
            break
        time.sleep(0.005)
    proc.send_signal(getattr(signal, sig))
    proc.wait(timeout=60)
    time.sleep(0.2)  # the workers of a killed parent end by their own signal
    on_disk, listed = folder_state(out)
    clips = {c for cs in listed.values() for c in cs}
    assert 0 < len(on_disk) < len(folder_state(whole)[0]) and on_disk <= clips, sig
    again = subprocess.run(argv + ["--split", str(out)], capture_output=True)
    assert again.returncode == 0, again.stderr
    assert sorted(p.name for p in out.iterdir()) == sorted(p.name for p in whole.iterdir())
    assert manifest.read_bytes() == (whole / "manifest.jsonl").read_bytes()


def tool_segments(model, path, threshold):
    """What the engine's own tool finds at a threshold, every other parameter
    at its default, in whole ms as the library converts its centiseconds."""
    tool = shutil.which("whisper-vad-speech-segments")
    if not tool:
        pytest.skip("whisper-vad-speech-segments is missing")
    out = subprocess.run([tool, "-np", "-t", "1", "-vm", model, "-vt", str(threshold), "-f", path],
                         capture_output=True, check=True).stdout.decode()
    found = re.findall(r"start = ([\d.]+), end = ([\d.]+)", out)
    return [(round(float(a) * 10), round(float(b) * 10)) for a, b in found]


@pytest.mark.parametrize("threshold", [0.2, 0.35, 0.5, 0.65, 0.85])
def test_thresholds_are_the_engines_own(run, model, jfk, speech, converted, threshold):
    """At any threshold the segments are those of the engine's own tool at
    it, for the recordings both read at 16 kHz as they are."""
    for path in (jfk, speech[0], converted["24-bit WAV"], converted["extensible WAV"], converted["FLAC"]):
        proc = run("-f", "jsonl", "--threshold", str(threshold), path)
        assert proc.returncode == 0, proc.stderr
        assert pairs(lines_of(proc)[0]) == tool_segments(model, str(path), threshold), (path, threshold)


def test_a_low_threshold_still_lets_speech_end(run, speech):
    """The engine's exit threshold would fall below zero under 0.15, so that
    speech never ended; it stays at 0.01 at least."""
    proc = run("-f", "jsonl", "--threshold", "0.05", speech[0])
    segs = pairs(lines_of(proc)[0])
    assert proc.returncode == 0 and len(segs) >= 2, segs


@pytest.mark.parametrize("name", ["48 kHz stereo WAV", "24-bit WAV", "MP3"])
def test_live_clips_are_the_files_clips(run, converted, tmp_path, name):
    """--live --split writes each clip as its segment becomes final, and
    the clips are those that --split cuts from the file."""
    path = converted[name]
    settings = ["--pad", "100", "--max-speech", "2"]
    files, live = tmp_path / "files", tmp_path / "live"
    assert run("-f", "jsonl", *settings, "--split", files, path).returncode == 0
    proc = run("--live", *settings, "--split", live, path)
    assert proc.returncode == 0, proc.stderr
    manifest = lambda d: [json.loads(line) for line in (d / "manifest.jsonl").read_text().splitlines()]
    assert manifest(live) == manifest(files) and len(manifest(files)) >= 3
    for clip in manifest(files):
        assert (live / clip["clip"]).read_bytes() == (files / clip["clip"]).read_bytes(), clip
