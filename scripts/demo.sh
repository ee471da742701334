#!/usr/bin/env bash
# The client against the demonstration backend (tests/demo), as the main job
# shows it: starts the backend on 127.0.0.1 (the client suites' scripted
# backend with a demonstration account, three applications, a conversation
# that delivers and a market page), then the client with HALVEX_CLIENT_ORIGIN
# pointing at it and its data in the output folder (HALVEX_CLIENT_DATA,
# TAVUN_SECURE_DIR and TAVUN_SECURE_KEY_DIR there, emptied first, so every
# run starts signed out and nothing of the user's own client is touched).
#
#   bash scripts/demo.sh BUILD [--phone] [--headless] [--out DIR]
#
# BUILD is a build folder holding the client and the demonstration targets.
# On a display that answers ($DISPLAY) the window opens (the phone layout
# with --phone) and the script waits until it is closed. Without one, or
# with --headless, the client runs headless: it signs in, waits for the
# library and writes its picture to DIR/library.png (DIR/library-phone.png
# for the phone layout); DIR is run/ of the source tree unless given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/demo.sh BUILD [--phone] [--headless] [--out DIR]}
shift
layout=desktop headless=0 out=$root/run
while [ $# -gt 0 ]; do
  case $1 in
    --phone) layout=phone ;;
    --headless) headless=1 ;;
    --out) out=${2:?--out needs a folder}; shift ;;
    *) echo "scripts/demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ "$layout" = phone ]; then
  client=$build/client/halvex-phone driver=$build/tests/demo/halvex_demo_headless_phone picture=$out/library-phone.png
else
  client=$build/client/halvex driver=$build/tests/demo/halvex_demo_headless picture=$out/library.png
fi
for f in "$client" "$driver" "$build/tests/demo/halvex_demo_backend"; do
  [ -x "$f" ] || { echo "scripts/demo.sh: $f is not built" >&2; exit 1; }
done

# The backend reads its standard input from a pipe this script holds: when
# the script ends, however it ends, the pipe closes and the backend stops.
rm -f "$out/backend.origin"
exec {backend_in}> >(exec "$build/tests/demo/halvex_demo_backend" >"$out/backend.origin" 2>"$out/backend.log")
backend_pid=$!
stop_backend() { exec {backend_in}>&-; wait "$backend_pid" 2>/dev/null || true; }
trap stop_backend EXIT
origin=
for _ in $(seq 100); do
  origin=$(head -n1 "$out/backend.origin" 2>/dev/null || true)
  [ -n "$origin" ] && break
  sleep 0.1
done
[ -n "$origin" ] || { echo "scripts/demo.sh: the demonstration backend did not start:" >&2; cat "$out/backend.log" >&2; exit 1; }

data=$out/$layout
rm -rf "$data"
mkdir -p "$data/data" "$data/secure" "$data/keys"
chmod 700 "$data" "$data/secure" "$data/keys"
export HALVEX_CLIENT_ORIGIN=$origin HALVEX_CLIENT_DATA=$data/data TAVUN_SECURE_DIR=$data/secure \
  TAVUN_SECURE_KEY_DIR=$data/keys

if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "..    the client's window ($layout layout) opens on $DISPLAY against the demonstration backend at $origin:"
  echo "      sign in with any e-mail and password; closing the window (or Control-Q) ends the run"
  "$client"
  echo "ok    the client ended"
else
  [ "$headless" = 1 ] || echo "..    no display answers (DISPLAY=${DISPLAY:-unset}): the client runs headless"
  rm -f "$picture"
  "$driver" --picture "$picture"
fi
