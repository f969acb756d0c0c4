#!/usr/bin/env python3
"""Runs a session transcript against the interpreter and compares the screen.

A transcript is what a person sees in a session: lines typed at the prompt
(indented six blanks) and, below each, the output exactly as shown. A line
that starts with "⍝" in column 0 is a comment. An expected output line that
itself starts with six blanks (an error display's statement and caret lines
follow an error message and are recognised as output; elsewhere) is written
with "⍝|" in front of it. An expected line written "⍝~" and a regular
expression matches any output line that the expression matches in full (for
output that holds the time of day).

Inside the ∇-editor (after a typed line that begins with ∇, until a typed
line that ends with ∇) a typed line is written as the terminal shows it,
behind the editor's bracketed prompt ("[1]  R←X*2"); listed lines, which look
the same, are written with "⍝|" in front. A typed editor line without a
bracket (a control line of character editing, a script line typed without
its label) is written with "⍝>" in front; such a line also keeps the editor
open. The runner feeds editor lines as written.

The runner feeds the typed lines to `velmor -script` with VELMOR_ECHO_INPUT
set: the interpreter then writes every line it reads, behind the character
U+0001, where it reads it, so the screen can be rebuilt exactly as a terminal
session would show it. The rebuilt screen must equal the transcript.

usage: run_transcript.py VELMOR FILE.apt [extra velmor arguments...]
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

INDENT = "      "
ERROR_HEAD = re.compile(r"^(?:[A-Z][A-Z ]*(?:ERROR|INTERRUPT|FULL)|[A-Z][A-Za-z ]*ERROR)\b")


class Pattern(str):
    """An expected line given as a regular expression."""

    def matches(self, actual):
        return re.fullmatch(str(self), actual) is not None


def same(expected, actual):
    if len(expected) != len(actual):
        return False
    return all(e.matches(a) if isinstance(e, Pattern) else e == a for e, a in zip(expected, actual))


EDITOR_LINE = re.compile(r"^\[[0-9.⎕∆]*\]")
LOCKED_LINE = re.compile(r"^\S+\[\d+\]$")


def parse(path):
    """Returns (inputs, expected screen lines)."""
    inputs, screen = [], []
    after_error = 0
    editing = False
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            typed = None
            if line.startswith("⍝>"):
                typed = line[2:]
                editing = True
            elif editing and EDITOR_LINE.match(line):
                typed = line
            if typed is not None:
                inputs.append(typed)
                screen.append(typed)
                editing = not typed.rstrip().endswith("∇")
                after_error = 0
                continue
            if line == "⍝" or (line.startswith("⍝") and not line.startswith(("⍝|", "⍝~"))):
                continue
            if line.startswith("⍝~"):
                screen.append(Pattern(line[2:]))
                after_error = 0
                continue
            if line.startswith("⍝|"):
                screen.append(line[2:])
                after_error = 0
                continue
            if line.startswith(INDENT) and after_error == 0:
                inputs.append(line[len(INDENT):])
                screen.append(line)
                text = line.strip()
                editing = text.startswith("∇") and not (len(text) > 1 and text.endswith("∇"))
                continue
            screen.append(line)
            if after_error and LOCKED_LINE.match(line):
                after_error = 0   # a function locked against display: no statement, no caret
            elif after_error:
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
    # Each run works in a directory of its own, so that files a transcript
    # writes (workspaces, dumps) meet no others.
    work = tempfile.mkdtemp(prefix="velmor-transcript-")
    try:
        run = subprocess.run([os.path.abspath(velmor), "-script", *extra], input="\n".join(inputs) + "\n",
                             capture_output=True, text=True, encoding="utf-8",
                             errors="replace", env=env, timeout=300, cwd=work)
    except subprocess.TimeoutExpired:
        print(f"{path}: the interpreter did not finish in 300 seconds")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    actual = rebuild(run.stdout)
    while expected and expected[-1] == "":
        expected.pop()
    ok = same(expected, actual)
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
