#!/usr/bin/env python3
"""Whole-workload benchmarks.

Each bench/scripts/*.apl (and each workload that generate.py writes) runs
through `velmor -script` several times, timed as a whole process; the median
wall time is printed, with a rate when the script's first line says
"⍝ units: N what" (statements per second, elements per second).

    python3 bench/scripts/run.py [path/to/velmor] [runs]
"""
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
velmor = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build", "release", "velmor")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5

with tempfile.TemporaryDirectory() as work:
    subprocess.run([sys.executable, os.path.join(here, "generate.py"), work], check=True)
    for script in sorted(glob.glob(os.path.join(here, "*.apl")) + glob.glob(os.path.join(work, "*.apl"))):
        name = os.path.splitext(os.path.basename(script))[0]
        with open(script, encoding="utf-8") as f:
            first = f.readline().strip()
            second = f.readline().strip()
        extra = second[len("⍝ args:"):].split() if second.startswith("⍝ args:") else []
        units = None
        if first.startswith("⍝ units:"):
            n, _, what = first[len("⍝ units:"):].strip().partition(" ")
            units = (int(n), what)
        times = []
        for _ in range(runs):
            with open(script, "rb") as inp:
                t0 = time.perf_counter()
                r = subprocess.run([velmor, "-script", *extra], stdin=inp, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
                times.append(time.perf_counter() - t0)
            if r.returncode != 0:
                print(f"{name}: exit {r.returncode}: {r.stderr.decode(errors='replace')[:200]}")
                break
        med = statistics.median(times)
        if units:
            print(f"{name:24s} {med:8.3f} s   {units[0] / med:12.0f} {units[1]} per second")
        else:
            print(f"{name:24s} {med:8.3f} s")
