#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the wall time of 32 two-minute MP3 recordings segmented in one
Python process, and by python3 -m quelt.batch on a local cluster of one
worker per usable CPU (start-up included, and on a cluster already up).
usage: batch_bench.py MODEL WAV"""
import os
import subprocess
import sys
import tempfile
import time

import quelt
import quelt.batch
from quelt._library import usable_cpus


def main(model: str, wav: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        two_min = os.path.join(tmp, "two-min.wav")
        mp3 = os.path.join(tmp, "two-min.mp3")
        repeats = ["sox"] + [wav] * 11 + [two_min, "trim", "0", "120", "rate", "44100", "channels", "2"]
        subprocess.run(repeats, check=True)
        subprocess.run(["lame", "--quiet", two_min, mp3], check=True)
        files = []
        for i in range(32):
            path = os.path.join(tmp, f"rec{i:02d}.mp3")
            with open(mp3, "rb") as src, open(path, "wb") as dst:
                dst.write(src.read())
            files.append(path)
        t0 = time.monotonic()
        with quelt.Model(model):
            for f in files:
                quelt.segments(f)
        single = time.monotonic() - t0
        cpus = usable_cpus()
        print(f"32 two-minute MP3 recordings, one Python process (OMP_THREAD_LIMIT={os.environ['OMP_THREAD_LIMIT']}): "
              f"{single:.2f} s wall ({cpus} usable CPUs)")
        for workers in sorted({max(1, cpus // 2), cpus}):
            t0 = time.monotonic()
            subprocess.run([sys.executable, "-m", "quelt.batch", "-m", model, "--workers", str(workers), "--no-progress",
                            "-o", os.path.join(tmp, "out.jsonl"), *files], check=True)
            wall = time.monotonic() - t0
            # The same on a cluster already up: the start-up of the worker
            # processes (an interpreter, Dask and FFmpeg each) is left out.
            with quelt.batch.local_cluster(workers) as cluster, open(os.devnull, "w") as sink:
                t1 = time.monotonic()
                quelt.batch.run(files, model, sink, scheduler=cluster.scheduler_address)
                running = time.monotonic() - t1
            target = " (target >= 8)" if workers == cpus else ""
            print(f"quelt.batch, {workers} workers: {wall:.2f} s wall with start-up, {single / wall:.2f}x one process"
                  f"{target}; on a running cluster {running:.2f} s, {single / running:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
