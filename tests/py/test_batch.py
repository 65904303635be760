# SPDX-License-Identifier: MIT
"""python3 -m quelt.batch on local Dask clusters and on a running one, with
quelt-segments -f jsonl as the oracle."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import wave
from pathlib import Path

import pytest

pytest.importorskip("distributed")
quelt = pytest.importorskip("quelt")
from quelt import _jsonl  # noqa: E402
from quelt._jsonl import json_string  # noqa: E402


def batch(model, *args, cwd=None, env=None, **kw):
    return subprocess.run([sys.executable, "-m", "quelt.batch", "-m", model, *map(os.fsdecode, args)],
                          capture_output=True, timeout=600, cwd=cwd, env={**os.environ, **(env or {})}, **kw)


def descendants(pid):
    """The processes below pid."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    below, frontier = set(), {pid}
    while frontier:
        frontier = {p for p, pp in parent.items() if pp in frontier} - below
        below |= frontier
    return below


@pytest.fixture(scope="module")
def corpus(speech, jfk, converted, tmp_path_factory):
    """Recordings of several formats, a missing one, one that is not audio,
    and one whose name is not UTF-8."""
    d = tmp_path_factory.mktemp("corpus")
    files = []
    for i, name in enumerate(["MP3", "FLAC", "44.1 kHz stereo WAV", "Opus", "M4A AAC", "WMA"] * 2):
        target = d / f"f{i:02d}{converted[name].suffix}"
        shutil.copy(converted[name], target)
        files.append(target)
    files.insert(3, d / "missing.wav")
    text = d / "notes.wav"
    text.write_text("not audio\n" * 40)
    files.insert(6, text)
    odd = d / os.fsdecode(b"caf\xe9 \x1b.wav")
    shutil.copy(jfk, odd)
    files.append(odd)
    files.append(Path(speech[0]))
    return files


def test_lines_are_those_of_the_cli_in_input_order(run, model, corpus, tmp_path):
    out = tmp_path / "out.jsonl"
    proc = batch(model, *corpus, "--workers", "3", "-o", out)
    assert proc.returncode == 1, proc.stderr  # the missing file and the text
    assert proc.stderr == b""
    assert out.read_bytes() == run(*corpus, "-f", "jsonl").stdout
    # The settings too, and on standard output.
    for settings in [("--min-silence", "400", "--pad", "100", "--max-speech", "2"),
                     ("--threshold", "0.3", "--neg-threshold", "0.2")]:
        proc = batch(model, *corpus, *settings, "--workers", "2")
        assert proc.stdout == run(*corpus, *settings, "-f", "jsonl").stdout, settings


def test_names_are_written_as_the_cli_writes_them(run, model, jfk, tmp_path):
    """Quotes, control bytes, characters beyond ASCII (and beyond U+FFFF),
    and bytes that are not UTF-8, in the name and in the message."""
    names = [b'a"b\\c', b"ctl\x01\x1f\x7f\t\n\r\x08\x0c", "caf\u00e9 \u65e5\u672c \U0001F600".encode(),
             b"bad\xe9\xff\xfe", b"\xe2\x82", b"\xed\xa0\x80x", b"\xc0\x80", b"\xf4\x90\x80\x80"]
    paths = [tmp_path / os.fsdecode(n) for n in names]
    for p in paths[::2]:
        shutil.copy(jfk, p)  # segments for some, errors for the others
    quelt.load(model)
    try:
        lines = [_jsonl.line(os.fsencode(p), quelt.document(p, name=os.fsdecode(p))[0]) for p in paths]
    finally:
        quelt.unload()
    assert "\n".join(lines).encode() + b"\n" == run("-f", "jsonl", "--", *paths).stdout


def test_settings_out_of_range_are_the_cores_messages(run, model, jfk):
    for args in [("--pad", "-1"), ("--threshold", "1"), ("--max-speech", "0.5"), ("--min-silence", "x"),
                 ("--threshold", "0.3", "--neg-threshold", "0.4")]:
        cli = run(*args, jfk).stderr.decode().splitlines()[0]
        proc = batch(model, *args, jfk)
        assert proc.returncode == 2 and proc.stdout == b"", args
        assert proc.stderr.decode().splitlines()[-1] == "python3 -m quelt.batch: error: " + \
            cli.removeprefix("quelt-segments: "), args


def test_resume_retries_errors_and_repairs_a_cut_line(model, corpus, tmp_path):
    good = [p for p in corpus if p.exists() and p.name != "notes.wav"]
    out = tmp_path / "out.jsonl"
    assert batch(model, *good[:5], "--workers", "2", "-o", out).returncode == 0
    lines = out.read_text().splitlines()
    # An earlier run that lost the third file and was cut in the middle of
    # a line.
    third = json.loads(lines[2])["file"]
    lines[2] = json.dumps({"file": third, "error": "the scheduler was lost"}, separators=(",", ":"))
    out.write_text("\n".join(lines) + "\n" + '{"file":"' + str(good[5]) + '","segm')
    listed = tmp_path / "list.txt"
    listed.write_bytes(b"".join(os.fsencode(p) + b"\r\n" for p in good))
    proc = batch(model, "--files-from", listed, "--resume", "--workers", "2", "-o", out)
    assert proc.returncode == 0, proc.stderr
    final = [json.loads(line) for line in out.read_text().splitlines()]  # every line parses
    # One line an input, each with its segments.
    assert sorted(d["file"] for d in final) == sorted(json.loads(json_string(os.fsencode(p))) for p in good)
    assert all("segments" in d and d["segments"] for d in final), final
    # A complete output is left as it is.
    before = out.read_bytes()
    assert batch(model, "--files-from", listed, "--resume", "-o", out).returncode == 0
    assert out.read_bytes() == before


def test_resumed_outputs_are_the_clis_bytes(run, model, corpus, tmp_path):
    cli = run(*corpus, "-f", "jsonl").stdout
    cases = [  # what -o holds before --resume
        ("nothing", None),
        ("a complete run with errors", cli),
        ("the lines in another order, one cut", b"".join(reversed(cli.splitlines(True)[2:])) + cli[:30]),
    ]
    for name, before in cases:
        out = tmp_path / "out.jsonl"
        if before is not None:
            out.write_bytes(before)
        elif out.exists():
            out.unlink()
        proc = batch(model, *corpus, "--workers", "3", "--resume", "-o", out)
        assert proc.returncode == 1 and proc.stderr == b"", (name, proc.stderr)
        assert out.read_bytes() == cli, name


@pytest.fixture(scope="module")
def long_corpus(jfk, tmp_path_factory):
    d = tmp_path_factory.mktemp("long")
    first = d / "long00.wav"
    subprocess.run(["sox", *[jfk] * 6, first], check=True)
    files = [first] + [d / f"long{i:02d}.wav" for i in range(1, 24)]
    for f in files[1:]:
        shutil.copy(first, f)
    return files


def started(proc, out, lines=3, timeout=120):
    """Waits for lines finished lines in out."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        if out.exists() and out.read_bytes().count(b"\n") >= lines:
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("how", ["SIGKILL", "SIGTERM", "SIGINT to the group"])
def test_an_interrupted_batch_keeps_its_lines_for_resume(run, model, long_corpus, tmp_path, how):
    out = tmp_path / "out.jsonl"
    argv = [sys.executable, "-m", "quelt.batch", "-m", model, "--workers", "2", "-o", str(out), *map(str, long_corpus)]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        assert started(proc, out), proc.stderr.read()
        below = descendants(proc.pid)
        if how == "SIGKILL":
            proc.kill()
        elif how == "SIGTERM":
            proc.terminate()
        else:
            os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=120)
    finally:
        for p in descendants(proc.pid) | below if "below" in locals() else ():
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
    expected_status = {"SIGKILL": -9, "SIGTERM": 143, "SIGINT to the group": 130}[how]
    assert proc.returncode == expected_status, (how, proc.returncode, err)
    if how != "SIGKILL":
        assert err == b"", err  # no traceback, no warning
    lines = out.read_bytes().split(b"\n")
    finished = [json.loads(line) for line in lines[:-1]]
    assert finished and all(d["segments"] for d in finished), how
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")] or how == "SIGKILL"
    proc = batch(model, *long_corpus, "--workers", "3", "--resume", "-o", out)
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes() == run(*long_corpus, "-f", "jsonl").stdout
    assert [p.name for p in tmp_path.iterdir()] == ["out.jsonl"]


# Loaded by every Python process of the batch that has it on its path: a
# worker that segments the file named in QUELT_TEST_HOG takes 400 MB first.
HOG = """
import os, time
if os.environ.get("QUELT_TEST_HOG"):
    import quelt
    document = quelt.document

    def hungry(source, **kwargs):
        if os.fspath(source).endswith(os.environ["QUELT_TEST_HOG"]):
            held = b"x" * (400 << 20)  # noqa: F841 - held until the nanny ends the worker
            time.sleep(60)
        return document(source, **kwargs)

    quelt.document = hungry
"""


def test_a_file_that_ends_its_workers_blames_no_one_else(model, jfk, tmp_path):
    # An hour of 16 kHz audio is read as it is decoded, in the memory of a
    # short file.
    hour = tmp_path / "hour.wav"
    with wave.open(str(hour), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(bytes(2 * 16000 * 3600))
    innocent = [tmp_path / f"jfk{i}.wav" for i in range(4)]
    for p in innocent:
        shutil.copy(jfk, p)
    out = tmp_path / "out.jsonl"
    proc = batch(model, innocent[0], hour, "--workers", "2", "--memory-limit", "300MB", "-o", out)
    assert proc.returncode == 0, proc.stderr
    assert [json.loads(line)["segments"] for line in out.read_text().splitlines()][1] == []
    # So a recording that no memory limit allows a worker is made up.
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(HOG)
    hog = tmp_path / "hog.wav"
    shutil.copy(jfk, hog)
    inputs = [innocent[0], hog, innocent[1], innocent[2], innocent[3]]
    env = {"QUELT_TEST_HOG": "hog.wav", "PYTHONPATH": os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])}
    proc = batch(model, *inputs, "--workers", "2", "--memory-limit", "300MB", "-o", out, env=env)
    assert proc.returncode == 1, proc.stderr
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    assert [d["file"] for d in lines] == list(map(str, inputs))
    assert "--memory-limit of 300MB" in lines[1]["error"], lines[1]
    assert all("segments" in d and d["segments"] for i, d in enumerate(lines) if i != 1), lines


def test_a_killed_worker_loses_nothing(model, jfk, tmp_path):
    long_files = []
    for i in range(24):
        target = tmp_path / f"long{i:02d}.wav"
        subprocess.run(["sox", jfk, jfk, jfk, jfk, jfk, jfk, target], check=True)
        long_files.append(target)
    proc = subprocess.Popen([sys.executable, "-m", "quelt.batch", "-m", model, "--workers", "3",
                             *map(str, long_files)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.readline()  # the batch is under way
    # A worker process is the nanny's child, started by multiprocessing.
    spawned = map(int, subprocess.run(["pgrep", "-f", "spawn_main"], capture_output=True, text=True).stdout.split())
    workers = sorted(set(spawned) & descendants(proc.pid))
    assert workers and first, proc.stderr.read()
    os.kill(workers[0], signal.SIGKILL)
    rest = proc.stdout.read()  # through the same buffer as the first line
    err = proc.stderr.read()
    proc.wait(timeout=600)
    lines = [json.loads(line) for line in (first + rest).decode().splitlines()]
    assert [d["file"] for d in lines] == list(map(str, long_files)), err
    assert all("segments" in d for d in lines), lines
    assert proc.returncode == 0


def test_relative_inputs_on_a_running_cluster(model, jfk, tmp_path):
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    (here / "sub").mkdir(parents=True)
    elsewhere.mkdir()
    shutil.copy(jfk, here / "sub" / "a.wav")
    shutil.copy(jfk, here / "b.wav")
    env = {**os.environ, "OMP_THREAD_LIMIT": "1", "OMP_WAIT_POLICY": "passive"}
    address_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--no-dashboard", "--scheduler-file", str(address_file)],
                                 cwd=elsewhere, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = None
    try:
        for _ in range(300):
            if address_file.exists() and address_file.read_text().strip():
                break
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                   "--no-dashboard"], cwd=elsewhere, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        proc = batch(model, "sub/a.wav", "b.wav", "missing.wav", "--scheduler", address, cwd=here)
        lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        assert [d["file"] for d in lines] == ["sub/a.wav", "b.wav", "missing.wav"], proc.stderr
        assert lines[0]["segments"] and lines[1]["segments"] == lines[0]["segments"]
        assert lines[2]["error"] == "cannot open missing.wav: No such file or directory"
    finally:
        for p in (worker, scheduler):
            if p:
                p.terminate()
                p.wait(timeout=30)


def test_startup_errors_are_one_line(model, jfk, converted, tmp_path):
    recording = tmp_path / "talk.mp3"
    shutil.copy(converted["MP3"], recording)
    own_model, listed = tmp_path / "model.bin", tmp_path / "list.txt"
    shutil.copy(model, own_model)
    listed.write_text(f"{jfk}\n")
    before = [p.read_bytes() for p in (recording, own_model, listed)]
    no_distributed = tmp_path / "shadow"
    no_distributed.mkdir()
    (no_distributed / "distributed.py").write_text("raise ImportError('simulated')\n")
    pythonpath = os.pathsep.join([str(no_distributed), os.environ.get("PYTHONPATH", "")])
    cases = [  # arguments, environment, the start of the line
        (["-m", tmp_path / "none.bin", jfk], {}, f"quelt.batch: failed to load VAD model: {tmp_path}/none.bin"),
        ([jfk], {"QUELT_LIBRARY": "/nonexistent/libquelt.so"}, "quelt.batch: cannot find the quelt library"),
        ([jfk], {"PYTHONPATH": pythonpath}, "quelt.batch: the batch runs on Dask's distributed module"),
        ([jfk, "-o", recording], {}, f"quelt.batch: -o {recording} is a recording; it is not replaced"),
        ([jfk, "-o", jfk], {}, f"quelt.batch: -o {jfk} is one of the inputs; it is not replaced"),
        (["-m", own_model, "-o", own_model, jfk], {}, f"quelt.batch: -o {own_model} is the model; it is not replaced"),
        (["--files-from", listed, "-o", listed], {}, f"quelt.batch: -o {listed} is the list of inputs; it is not replaced"),
    ]
    for args, env, start in cases:
        proc = batch(model, *args, env=env)
        err = proc.stderr.decode()
        assert proc.returncode == 2, (args, err)
        assert err.startswith(start) and err.count("\n") == 1, (args, err)
    assert [p.read_bytes() for p in (recording, own_model, listed)] == before
    # A reader that goes away ends the batch quietly.
    proc = subprocess.Popen([sys.executable, "-m", "quelt.batch", "-m", model, "--workers", "2", *[str(jfk)] * 8],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    _, err = proc.communicate(timeout=300)
    assert b"Traceback" not in err and b"Error" not in err, err
