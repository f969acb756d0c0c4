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
  options  an exclusive tie that is Frozen and Concurrent lets other
           processes tie the file shared (not exclusively); ⎕FCHK needs the
           file to itself unless it is Concurrent; ⎕FCOPY's Timeout ends a
           wait for a lock that another process holds; DebugOpt reports
           what ⎕FCHK found on the error stream.

A process tells the test that it is ready by creating a component file of
its own, so nothing depends on the timing of the output.
"""
import fcntl
import os
import random
import signal
import subprocess
import sys
import tempfile
import time


def run(velmor, lines, cwd, timeout=120, stderr=False):
    r = subprocess.run([velmor, "-script"], input="\n".join(lines) + "\n", capture_output=True,
                       text=True, encoding="utf-8", cwd=cwd, timeout=timeout)
    return (r.stdout, r.stderr) if stderr else r.stdout


def start(velmor, lines, cwd, env=None):
    p = subprocess.Popen([velmor, "-script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, encoding="utf-8", cwd=cwd,
                         env=dict(os.environ, **(env or {})))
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
    # Each way of waiting for a refused lock: yielding, sleeping for no time
    # with a pause now and then, pausing after every refusal.
    waits = [{"APL_FLOCK_YIELD": "0"}, {}, {"APL_FLOCK_YIELD": "2", "APL_FLOCK_PAUSE": "1"}, {"APL_FLOCK_YIELD": "1"}]
    procs = [start(velmor, [
        "'a' ⎕FSTIE 1",
        f"r←{{⎕FHOLD 1 ⋄ z←⍵ ⎕FAPPEND 1 ⋄ ⎕FHOLD ⍬ ⋄ z}}¨{k + 1}+1000×⍳{each}",
        "⎕FUNTIE 1",
        f"'done{k}' ⎕FCREATE 1",
    ], cwd, waits[k % len(waits)]) for k in range(n)]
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


def case_options(velmor, cwd):
    run(velmor, ["'s' ⎕FCREATE 1", "(⍳3) ⎕FAPPEND 1", "⎕FUNTIE 1"], cwd)
    holder = start(velmor, ["'s' (⎕FTIE⍠('Frozen' 1)('Concurrent' 1)) 1", "'ready' ⎕FCREATE 2", "⎕DL 30"], cwd)
    try:
        wait_for(os.path.join(cwd, "ready.vcf"))
        out = run(velmor, [
            "'s' ⎕FTIE 1", "⎕EN",
            "⎕FCHK 's'", "⎕EN",
            "⍴(⎕FCHK⍠('Concurrent' 1)) 's'",
            "'s' ⎕FSTIE 1", "⎕FREAD 1 1",
        ], cwd)
        lines = [x for x in out.strip().split("\n") if not x.startswith(" ")]
        if lines != ["FILE TIED", "24", "FILE TIED", "24", "0", "1 2 3"]:
            raise SystemExit("beside a Frozen, Concurrent tie:\n" + out)
    finally:
        holder.kill()
        holder.wait()
    # Another process holds the operation lock (byte 65) of a shared file.
    run(velmor, ["'t' ⎕FCREATE 1", "(⍳4) ⎕FAPPEND 1", "⎕FUNTIE 1"], cwd)
    copier = start(velmor, [
        "'t' ⎕FSTIE 1", "'ready2' ⎕FCREATE 2", "⎕DL 3",
        "'c' (⎕FCOPY⍠('Timeout' 1)) 1", "⎕EN",
    ], cwd)
    with open(os.path.join(cwd, "t.vcf"), "r+b") as t:
        wait_for(os.path.join(cwd, "ready2.vcf"))
        fcntl.lockf(t, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 65, os.SEEK_SET)
        out, err = copier.communicate(timeout=60)
    lines = [x for x in out.strip().split("\n") if not x.startswith(" ")]
    if lines[-2:] != ["TIMEOUT", "1006"]:
        raise SystemExit("⎕FCOPY with a timeout:\n" + out + err)
    # A flipped byte in a component's data, reported on the error stream.
    run(velmor, ["'d' ⎕FCREATE 1", "(⍳40) ⎕FAPPEND 1", "⎕FUNTIE 1"], cwd)
    with open(os.path.join(cwd, "d.vcf"), "r+b") as d:
        data = bytearray(d.read())
        data[256 + 24 + 40] ^= 0x40   # past the header and the array's first words
        d.seek(0)
        d.write(data)
    out, err = run(velmor, ["(⎕FCHK⍠('DebugOpt' 1)('Force' 1)) 'd'"], cwd, stderr=True)
    if out.strip() != "¯3 1" or "component 1 damaged" not in err or "file condition -3" not in err:
        raise SystemExit("⎕FCHK with DebugOpt:\n" + out + err)


def main():
    velmor, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="qfile.") as cwd:
        {"ties": case_ties, "appends": case_appends, "kill": case_kill, "options": case_options}[case](velmor, cwd)
    print(f"{case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
