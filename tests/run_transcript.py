#!/usr/bin/env python3
"""Runs a session transcript against the interpreter and compares the screen.

A transcript is what a person sees in a session: lines typed at the prompt
(indented six blanks) and, below each, the output exactly as shown. A line
that starts with "⍝" in column 0 is a comment. An expected output line that
itself starts with six blanks (an error display's statement and caret lines
follow an error message and are recognised as output; elsewhere) is written
with "⍝|" in front of it.

The runner feeds the typed lines to `velmor -script` with VELMOR_ECHO_INPUT
set: the interpreter then writes every line it reads, behind the character
U+0001, where it reads it, so the screen can be rebuilt exactly as a terminal
session would show it. The rebuilt screen must equal the transcript.

usage: run_transcript.py VELMOR FILE.apt [extra velmor arguments...]
"""
import difflib
import os
import re
import subprocess
import sys
import tempfile

INDENT = "      "
ERROR_HEAD = re.compile(r"^(?:[A-Z][A-Z ]*(?:ERROR|INTERRUPT|FULL)|[A-Z][A-Za-z ]*ERROR)\b")


def parse(path):
    """Returns (inputs, expected screen lines)."""
    inputs, screen = [], []
    after_error = 0
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line == "⍝" or (line.startswith("⍝") and not line.startswith("⍝|")):
                continue
            if line.startswith("⍝|"):
                screen.append(line[2:])
                after_error = 0
                continue
            if line.startswith(INDENT) and after_error == 0:
                inputs.append(line[len(INDENT):])
                screen.append(line)
                continue
            screen.append(line)
            if after_error:
                after_error -= 1
            elif ERROR_HEAD.match(line):
                after_error = 2
    return inputs, screen


def rebuild(out):
    """The screen from the interpreter's output with echoed input lines."""
    screen, current = [], ""
    for ch_line in out.split("\n"):
        parts = ch_line.split("\x01")
        # Text before an echo marker belongs to the open output line.
        for i, part in enumerate(parts):
            if i == 0:
                current += part
                continue
            if current:
                screen.append(current)
            current = ""
            screen.append(INDENT + part if not part.startswith("\x02") else part[1:])
        # An echoed line ends its own row; what follows it starts the next.
        if current or len(parts) == 1:
            screen.append(current)
        current = ""
    while screen and screen[-1] == "":
        screen.pop()
    return screen


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    velmor, path, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    inputs, expected = parse(path)
    env = dict(os.environ, VELMOR_ECHO_INPUT="1")
    velmor = os.path.abspath(velmor)
    # Each run works in a directory of its own: files a transcript makes
    # never meet another run's.
    try:
        with tempfile.TemporaryDirectory(prefix="transcript.") as cwd:
            run = subprocess.run([velmor, "-script", *extra], input="\n".join(inputs) + "\n",
                                 capture_output=True, text=True, encoding="utf-8",
                                 errors="replace", env=env, timeout=300, cwd=cwd)
    except subprocess.TimeoutExpired:
        print(f"{path}: the interpreter did not finish in 300 seconds")
        return 1
    actual = rebuild(run.stdout)
    while expected and expected[-1] == "":
        expected.pop()
    ok = actual == expected
    if run.returncode not in (0,) and not ok:
        print(f"{path}: velmor exited with code {run.returncode}")
        if run.stderr:
            print(run.stderr[-4000:])
    if not ok:
        diff = difflib.unified_diff(expected, actual, "expected", "actual", lineterm="", n=2)
        for d in diff:
            print(d.replace("\x01", "^A"))
        return 1
    print(f"{os.path.basename(path)}: {len(inputs)} lines, screen matches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
