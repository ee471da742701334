#!/usr/bin/env python3
"""Checks scripts/requirements.txt against scripts/setup.sh and the machine.

Every listed package must be installed, and what each line says it provides
must work: the command runs from PATH (or its absolute path exists), php-cli
has the extension loaded, python3 imports the module, the file exists. Every
tool a test or benchmark asks for by name (NET_REQUIRE("socat"),
IMAGE_REQUIRE_TOOL("cjpeg"), REQUIRE_TOOL("/usr/bin/curl"), ...) must be a
listed command, so that a test reaching for a new tool fails until the list,
and with it setup.sh, names its package.

Usage: requirements.py [--list FILE] [--root DIR]; prints one line per
problem and exits 1 when there is one.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

KINDS = ("build", "command", "php-ext", "python", "file")

# The ways a test or benchmark asks whether a tool is there; group 1 is the
# tool (a name on PATH or an absolute path, possibly followed by arguments).
PROBES = re.compile(
    r'\b(?:NET_REQUIRE|IMAGE_REQUIRE_TOOL|REQUIRE_TOOL|PKEY_REQUIRE|have_program|have|tool_ok|tool_available)'
    r'\(\s*"([^"]+)"')


def read_list(path):
    rows, problems = [], []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            parts = text.split(None, 2)
            if len(parts) != 3 or parts[1] not in KINDS:
                problems.append(f"{path}:{number}: expected '<package> <kind> <name>' with kind one of {', '.join(KINDS)}")
                continue
            rows.append((number, parts[0], parts[1], parts[2]))
    return rows, problems


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout


def has_command(name):
    if name.startswith("/"):
        return os.access(name, os.X_OK)
    return shutil.which(name) is not None


def php_extensions():
    if not has_command("php"):
        return None
    r = subprocess.run(["php", "-r", "foreach (get_loaded_extensions() as $e) echo $e, \"\\n\";"],
                       capture_output=True, text=True)
    return set(r.stdout.split("\n")) if r.returncode == 0 else None


def python_imports(module):
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def probed_tools(root):
    """The tools the sources of tests and benchmarks probe for, with where."""
    found = {}
    for top in ("tests", "bench"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    text = f.read()
                for m in PROBES.finditer(text):
                    words = m.group(1).split()
                    tool = words[0]
                    if not re.fullmatch(r"[A-Za-z0-9_./+-]+", tool):
                        continue
                    found.setdefault(tool, os.path.relpath(path, root))
    return found


def setup_packages(path):
    """The package names of the PACKAGES=( ... ) array of setup.sh."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^PACKAGES=\((.*?)^\)", text, re.S | re.M)
    if not m:
        return set()
    names = set()
    for line in m.group(1).splitlines():
        names.update(line.split("#", 1)[0].split())
    return names


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", default=os.path.join(here, "requirements.txt"))
    ap.add_argument("--root", default=os.path.dirname(here))
    args = ap.parse_args()

    rows, problems = read_list(args.list)
    hint = "(scripts/setup.sh installs it)"
    # The two lists name the same packages: setup.sh installs exactly what
    # the requirements say is used.
    setup = setup_packages(os.path.join(here, "setup.sh"))
    listed = {row[1] for row in rows}
    for package in sorted(listed - setup):
        problems.append(f"package {package} is used (requirements.txt) but scripts/setup.sh does not install it")
    for package in sorted(setup - listed):
        problems.append(f"scripts/setup.sh installs {package}, which requirements.txt does not say is used")
    for package in sorted({row[1] for row in rows}):
        if not installed(package):
            problems.append(f"package {package} is not installed {hint}")
    extensions = None
    for number, package, kind, name in rows:
        where = f"requirements.txt:{number}"
        if kind == "command" and not has_command(name):
            problems.append(f"{where}: command {name} ({package}) is missing {hint}")
        elif kind == "php-ext":
            if extensions is None:
                extensions = php_extensions() or set()
            if name not in extensions:
                problems.append(f"{where}: php-cli has no extension {name} ({package}) {hint}")
        elif kind == "python" and not python_imports(name):
            problems.append(f"{where}: python3 cannot import {name} ({package}) {hint}")
        elif kind == "file" and not os.path.exists(name):
            problems.append(f"{where}: {name} ({package}) is missing {hint}")

    commands = {name for _, _, kind, name in rows if kind == "command"}
    names = commands | {os.path.basename(c) for c in commands}
    for tool, path in sorted(probed_tools(args.root).items()):
        if tool not in commands and os.path.basename(tool) not in names:
            problems.append(f"{path} asks for {tool}, which scripts/requirements.txt does not list")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
