#!/usr/bin/env python3
"""Writes the generated workloads of bench/scripts/run.sh into a folder."""
import os
import random
import sys

out = sys.argv[1]
random.seed(7)

# 10,000 small statements of scalar arithmetic and assignment.
n = 10000
lines = [f"⍝ units: {n} statements"]
ops = "+-×⌈⌊"
for i in range(n):
    a, b, c = random.randint(1, 99), random.randint(1, 99), random.randint(1, 99)
    o1, o2 = random.choice(ops), random.choice(ops)
    lines.append(f"x{i % 10}←{a}{o1}{b}{o2}{c}")
with open(os.path.join(out, "statements.apl"), "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")

# The display of a 1000×1000 integer matrix.
lines = ["⍝ units: 1000000 elements displayed",
         "m←1000 1000⍴123 ¯45 6789 0 12 ¯3 45678 9",
         "m"]
with open(os.path.join(out, "display_matrix.apl"), "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")

# A traditional-function loop of a million iterations.
lines = ["⍝ units: 1000000 iterations",
         "⎕FX 'r←loop n;i' 'i←0' 'r←0' ':While i<n' 'r←r+1' 'i←i+1' ':EndWhile'",
         "loop 1000000"]
with open(os.path.join(out, "tradfn_loop.apl"), "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")

# A recursive function 100,000 calls deep (a workspace large enough for the frames).
lines = ["⍝ units: 100000 calls",
         "⍝ args: MAXWS=512M",
         "⎕FX 'r←rec n' ':If n=0' 'r←0' '→0' ':EndIf' 'r←1+rec n-1'",
         "rec 100000"]
with open(os.path.join(out, "tradfn_recursion.apl"), "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")

# A tail-recursive dfn looping a million times in constant stack.
lines = ["⍝ units: 1000000 calls",
         "{⍵=0:0 ⋄ ∇ ⍵-1} 1000000"]
with open(os.path.join(out, "dfn_tail_calls.apl"), "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
