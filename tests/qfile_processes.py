#!/usr/bin/env python3
"""Component files shared by several interpreter processes.

usage: qfile_processes.py VELMOR CASE

Cases:
  ties     a file tied shared by one process: a second process's exclusive
           tie is refused at once with FILE TIED, its shared tie succeeds.
  appends  four processes append under ⎕FHOLD to one shared file: every
           component arrives once and ⎕FCHK finds nothing wrong.
  kill     a process replacing components of a journaled file in a loop is
           killed with SIGKILL at random moments, many times: every component
           then reads back as its old or its new value.

A process tells the test that it is ready by creating a component file of
its own, so nothing depends on the timing of the output.
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time


def run(velmor, lines, cwd, timeout=120):
    r = subprocess.run([velmor, "-script"], input="\n".join(lines) + "\n", capture_output=True,
                       text=True, encoding="utf-8", cwd=cwd, timeout=timeout)
    return r.stdout


def start(velmor, lines, cwd):
    p = subprocess.Popen([velmor, "-script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, encoding="utf-8", cwd=cwd)
    p.stdin.write("\n".join(lines) + "\n")
    p.stdin.flush()
    return p


def wait_for(path, seconds=60):
    end = time.time() + seconds
    while not os.path.exists(path):
        if time.time() > end:
            raise SystemExit(f"timed out waiting for {path}")
        time.sleep(0.02)


def expect(what, got, want):
    if got.strip() != want.strip():
        raise SystemExit(f"{what}: expected\n{want}\ngot\n{got}")


def case_ties(velmor, cwd):
    run(velmor, ["'s' ⎕FCREATE 1", "⎕FUNTIE 1"], cwd)
    holder = start(velmor, ["'s' ⎕FSTIE 1", "'ready' ⎕FCREATE 2", "⎕DL 30"], cwd)
    try:
        wait_for(os.path.join(cwd, "ready.vcf"))
        out = run(velmor, ["'s' ⎕FTIE 1", "⎕EN", "'s' ⎕FSTIE 1", "⎕FNUMS", "(⍳3) ⎕FAPPEND 1", "⎕FREAD 1 1"], cwd)
        lines = out.strip().split("\n")
        if lines[0] != "FILE TIED" or lines[3:] != ["24", "1", "1 2 3"]:
            raise SystemExit("second process:\n" + out)
    finally:
        holder.kill()
        holder.wait()


def case_appends(velmor, cwd):
    n, each = 4, 150
    run(velmor, ["'a' ⎕FCREATE 1", "⎕FUNTIE 1"], cwd)
    procs = [start(velmor, [
        "'a' ⎕FSTIE 1",
        f"r←{{⎕FHOLD 1 ⋄ z←⍵ ⎕FAPPEND 1 ⋄ ⎕FHOLD ⍬ ⋄ z}}¨{k + 1}+1000×⍳{each}",
        "⎕FUNTIE 1",
        f"'done{k}' ⎕FCREATE 1",
    ], cwd) for k in range(n)]
    for k, p in enumerate(procs):
        out, err = p.communicate(timeout=600)
        if not os.path.exists(os.path.join(cwd, f"done{k}.vcf")):
            raise SystemExit(f"appender {k} did not finish:\n{out}\n{err}")
    out = run(velmor, [
        "'a' ⎕FTIE 1",
        "2↑⎕FSIZE 1",
        "v←⎕FREAD¨1,¨⍳¯1+2⊃⎕FSIZE 1",
        f"(⍳{n})≡{{⍵[⍋⍵]}}∪1000|v",
        f"∧/{{(1000×⍳{each})≡(⍵=1000|v)/v-⍵}}¨⍳{n}",
        "⎕FUNTIE 1",
        "⍴⎕FCHK 'a'",
    ], cwd)
    expect("appended components", out, f"1 {n * each + 1}\n1\n1\n0")


def case_kill(velmor, cwd):
    comps, rounds = 8, 12
    run(velmor, ["3005⌶1", "'k' ⎕FCREATE 1", f"{{(⍵,0,⍳⍵) ⎕FAPPEND 1}}¨⍳{comps}", "⎕FUNTIE 1"], cwd)
    rng = random.Random(int(os.environ.get("VELMOR_TEST_SEED", "14")))
    for r in range(rounds):
        flag = os.path.join(cwd, f"go{r}.vcf")
        p = start(velmor, [
            "'k' ⎕FTIE 1",
            f"'go{r}' ⎕FCREATE 2",
            f"f←{{i←1+{comps}|⍵ ⋄ x←(i,⍵,⍳i) ⋄ x ⎕FREPLACE 1 i ⋄ ∇ ⍵+1}}",
            "f 0",
        ], cwd)
        wait_for(flag)
        time.sleep(rng.uniform(0.0, 0.4))
        p.send_signal(signal.SIGKILL)
        p.wait()
        out = run(velmor, [
            "'k' ⎕FTIE 1",
            "2↑⎕FSIZE 1",
            f"∧/{{x←⎕FREAD 1 ⍵ ⋄ (⍵=⊃x)∧(⍳⍵)≡2↓x}}¨⍳{comps}",
            "⎕FUNTIE 1",
            "+/0<⎕FCHK 'k'",
        ], cwd)
        expect(f"after kill {r}", out, f"1 {comps + 1}\n1\n0")


def main():
    velmor, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="qfile.") as cwd:
        {"ties": case_ties, "appends": case_appends, "kill": case_kill}[case](velmor, cwd)
    print(f"{case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
