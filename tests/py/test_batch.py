# SPDX-License-Identifier: MIT
"""python3 -m quelt.batch on a local Dask cluster."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed")
pytest.importorskip("quelt")


def batch(model, *args, **kw):
    return subprocess.run([sys.executable, "-m", "quelt.batch", "-m", model, *map(str, args)],
                          capture_output=True, timeout=600, **kw)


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


def lines_of(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture(scope="module")
def corpus(speech, jfk, tmp_path_factory):
    """Twelve good files and a corrupt one."""
    d = tmp_path_factory.mktemp("corpus")
    files = []
    for i in range(12):
        target = d / f"f{i:02d}.wav"
        shutil.copy(jfk if i % 2 else speech[0], target)
        files.append(target)
    bad = d / "corrupt.wav"
    bad.write_bytes(b"RIFF\0\0\0\0WAVEfmt " + bytes(40))
    return files, bad


def test_three_workers_give_what_the_cli_gives(run, model, corpus, tmp_path):
    files, bad = corpus
    out = tmp_path / "out.jsonl"
    proc = batch(model, *files, bad, "--workers", "3", "-o", out)
    assert proc.returncode == 1, proc.stderr  # the corrupt file
    lines = lines_of(out)
    assert sorted(d["file"] for d in lines) == sorted(map(str, files + [bad]))
    expected = {json.loads(line)["file"]: json.loads(line) for line in run(*files, "-f", "jsonl").stdout.splitlines()}
    for d in lines:
        if d["file"] == str(bad):
            assert d["error"] == "no data chunk in wav"
        else:
            assert d == expected[d["file"]]


def test_resume_skips_what_is_done(model, corpus, tmp_path):
    files, _ = corpus
    out = tmp_path / "out.jsonl"
    assert batch(model, *files[:5], "--workers", "2", "-o", out).returncode == 0
    with out.open("a") as f:
        f.write('{"file": "cut sh')  # an earlier run's last line, cut short
    listed = tmp_path / "list.txt"
    listed.write_text("".join(f"{f}\n" for f in files))
    assert batch(model, "--files-from", listed, "--resume", "--workers", "2", "-o", out).returncode == 0
    names = [d["file"] for d in (json.loads(l) for l in out.read_text().splitlines() if l.endswith("}"))]
    assert sorted(names) == sorted(map(str, files))


def test_a_killed_worker_loses_nothing(model, corpus, jfk, tmp_path):
    files, _ = corpus
    long_files = []
    for i in range(24):
        target = tmp_path / f"long{i:02d}.wav"
        subprocess.run(["sox", jfk, jfk, jfk, jfk, jfk, jfk, target], check=True)
        long_files.append(target)
    out = tmp_path / "out.jsonl"
    proc = subprocess.Popen([sys.executable, "-m", "quelt.batch", "-m", model, "--workers", "3", "-o", str(out),
                             *map(str, long_files)], stderr=subprocess.PIPE)
    killed = None
    deadline = time.monotonic() + 120
    while killed is None and time.monotonic() < deadline and proc.poll() is None:
        # A worker process is the nanny's child, started by multiprocessing.
        spawned = map(int, subprocess.run(["pgrep", "-f", "spawn_main"], capture_output=True, text=True).stdout.split())
        for pid in set(spawned) & descendants(proc.pid):
            if out.exists() and out.read_text().count("\n") >= 1:
                os.kill(pid, signal.SIGKILL)
                killed = pid
                break
        time.sleep(0.05)
    _, err = proc.communicate(timeout=600)
    assert killed is not None, err
    lines = lines_of(out)
    assert sorted(d["file"] for d in lines) == sorted(map(str, long_files)), err
    assert all("segments" in d for d in lines), lines
    assert proc.returncode == 0
