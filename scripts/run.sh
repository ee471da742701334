#!/usr/bin/env bash
# The main job: shows the client. Installs what is missing
# (scripts/setup.sh), builds the client optimised (Release, tests off) with
# the demonstration targets of tests/demo, and starts it against the
# demonstration backend on 127.0.0.1 (scripts/demo.sh): on the display
# ($DISPLAY, when it answers) its window opens, and any e-mail and password
# sign in; without one the client runs headless, signs in, reaches the
# library page with its three applications and writes its picture to
# run/library.png. Each step prints one line; a step's own output is shown
# only when it fails. The benchmark table has its own command,
# scripts/bench.sh.
#
#   bash scripts/run.sh [--phone] [--headless]
#
# --phone: the phone layout (client/halvex-phone; headless, its picture is
# run/library-phone.png). --headless: headless even on a display.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-release
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
for a in "$@"; do
  case $a in
    --phone | --headless) ;;
    *) echo "usage: bash scripts/run.sh [--phone] [--headless]" >&2; exit 2 ;;
  esac
done

source scripts/step.sh

step "packages (scripts/setup.sh)" bash scripts/setup.sh
step "configure $BUILD (Release, tests off)" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVUN_BUILD_TESTS=OFF
step "build the client (halvex, halvex-phone) and the demonstration" cmake --build "$BUILD" --target halvex halvex-phone \
  halvex_demo_backend halvex_demo_headless halvex_demo_headless_phone
bash scripts/demo.sh "$BUILD" "$@"
