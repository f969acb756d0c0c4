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
