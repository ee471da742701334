#!/usr/bin/env python3
"""Reads `ctest --show-only=json-v1` on stdin.

ctest_numbers.py BUILD FIRST ALL_TEST_TARGETS... -- BATCH_TARGETS...
  prints, comma-separated, the numbers of the tests that run one of the
  batch's executables; with FIRST 1 also those that run no test executable
  at all (the script checks). Tests of executables not built yet (no
  command) are never chosen.

ctest_numbers.py --executables
  prints one line per GoogleTest executable (the tests that ctest runs with
  --gtest_filter), tab-separated: the executable, the working directory and
  the environment (NAME=value, each its own field) that ctest gives its
  tests. The executable's tests must agree on both: a run of the whole
  executable in one process gives it that directory and environment."""
import json
import os
import sys


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def executables(tests):
    seen = {}
    for test in tests:
        command = test.get("command") or []
        if not any(a.startswith("--gtest_filter=") for a in command[1:]):
            continue
        props = properties(test)
        if props.get("DISABLED"):
            continue
        exe = os.path.realpath(command[0])
        place = (props.get("WORKING_DIRECTORY", os.getcwd()), tuple(props.get("ENVIRONMENT", [])))
        if seen.setdefault(exe, place) != place:
            sys.exit(f"{test['name']}: its working directory or environment differs from the other tests of {exe}")
    for exe, (cwd, env) in seen.items():
        fields = [exe, cwd, *env]
        if any("\t" in f or "\n" in f for f in fields):
            sys.exit(f"{exe}: a tab or a line break in its directory or environment")
        print("\t".join(fields))


def numbers(tests, build, first, rest):
    cut = rest.index("--")
    path = lambda t: os.path.realpath(os.path.join(build, t))
    every = {path(t) for t in rest[:cut]}
    batch = {path(t) for t in rest[cut + 1:]}
    chosen = []
    for number, test in enumerate(tests, 1):
        command = test.get("command") or []
        if not command:
            continue
        exe = os.path.realpath(command[0])
        if exe in batch or (first and exe not in every):
            chosen.append(str(number))
    print(",".join(chosen))


tests = json.load(sys.stdin)["tests"]
if sys.argv[1:] == ["--executables"]:
    executables(tests)
else:
    numbers(tests, sys.argv[1], sys.argv[2] == "1", sys.argv[3:])
