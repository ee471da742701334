#!/usr/bin/env python3
"""Runs the throw-frame check on a fixture and compares the lines it reports
with the fixture's lines marked "// flagged"."""
import re
import subprocess
import sys

lint, fixture = sys.argv[1], sys.argv[2]
want = {i + 1 for i, line in enumerate(open(fixture)) if re.search(r"//\s*flagged\b", line)}
run = subprocess.run([sys.executable, lint, fixture], capture_output=True, text=True)
got = {int(m.group(1)) for m in re.finditer(r"^[^:\n]+:(\d+):", run.stdout, re.M)}
print(run.stdout, end="")
if run.returncode != (1 if want else 0):
    print(f"exit status {run.returncode}")
    sys.exit(1)
if got != want:
    print(f"missed lines: {sorted(want - got)}; unexpected lines: {sorted(got - want)}")
    sys.exit(1)
