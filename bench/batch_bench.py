#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the wall time of 32 copies of a two-minute recording segmented in
one process, and by python3 -m quelt.batch on local clusters of 4, 6 and
8 worker processes. usage: batch_bench.py MODEL WAV"""
import os
import subprocess
import sys
import tempfile
import time
import wave

import quelt
import quelt.batch


def main(model: str, wav: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        with wave.open(wav, "rb") as w:
            params, frames = w.getparams(), w.readframes(w.getnframes())
        two_min = frames * (2 * 60 * 16000 * 2 // len(frames) + 1)
        files = []
        for i in range(32):
            path = os.path.join(tmp, f"rec{i:02d}.wav")
            with wave.open(path, "wb") as w:
                w.setparams(params)
                w.writeframes(two_min[: 2 * 60 * 16000 * 2])
            files.append(path)
        t0 = time.monotonic()
        with quelt.Model(model):
            for f in files:
                quelt.segments(f)
        single = time.monotonic() - t0
        cpus = len(os.sched_getaffinity(0))
        print(f"32 two-minute recordings, one process: {single:.2f} s wall ({cpus} usable CPUs)")
        for workers in (4, 6, 8):
            t0 = time.monotonic()
            subprocess.run([sys.executable, "-m", "quelt.batch", "-m", model, "--workers", str(workers), "--no-progress",
                            "-o", os.path.join(tmp, "out.jsonl"), *files], check=True, stderr=subprocess.DEVNULL)
            wall = time.monotonic() - t0
            # The same on a cluster already up: the start-up of the worker
            # processes (an interpreter and Dask each) is left out.
            with quelt.batch.local_cluster(workers) as cluster, open(os.devnull, "w") as sink:
                t1 = time.monotonic()
                quelt.batch.run(files, model, sink, scheduler=cluster.scheduler_address)
                running = time.monotonic() - t1
            print(f"quelt.batch, {workers} workers (OMP_THREAD_LIMIT={max(1, cpus // workers)} each): "
                  f"{wall:.2f} s wall, {single / wall:.2f}x one process" + (" (target >= 4)" if workers == 8 else "") +
                  f"; on a running cluster {running:.2f} s, {single / running:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
