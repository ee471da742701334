#!/usr/bin/env python3
"""Reads `ctest --show-only=json-v1` on stdin and prints, comma-separated,
the numbers of the tests that run one of the batch's executables; with
FIRST 1 also those that run no test executable at all (the script checks).
Tests of executables not built yet (no command) are never chosen.
Usage: ctest_numbers.py BUILD FIRST ALL_TEST_TARGETS... -- BATCH_TARGETS..."""
import json
import os
import sys

build, first = sys.argv[1], sys.argv[2] == "1"
rest = sys.argv[3:]
cut = rest.index("--")
path = lambda t: os.path.realpath(os.path.join(build, t))
every = {path(t) for t in rest[:cut]}
batch = {path(t) for t in rest[cut + 1:]}
chosen = []
for number, test in enumerate(json.load(sys.stdin)["tests"], 1):
    command = test.get("command") or []
    if not command:
        continue
    exe = os.path.realpath(command[0])
    if exe in batch or (first and exe not in every):
        chosen.append(str(number))
print(",".join(chosen))
