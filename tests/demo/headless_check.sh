#!/usr/bin/env bash
# The main job's headless demonstration in one layout, as scripts/run.sh
# runs it without a display: scripts/demo.sh BUILD --headless [--phone] into
# a folder of its own, which must end with the client on the library page
# and its picture a PNG of the layout's window (1240x840 for the desktop,
# 390x844 for the phone, in logical pixels at the frame's scale).
#   headless_check.sh DEMO_SH BUILD desktop|phone
set -euo pipefail
demo=$1 build=$2 layout=$3
out=$(mktemp -d /tmp/halvex-demo-XXXXXX)
trap 'rm -rf "$out"' EXIT
args=(--headless --out "$out")
picture=$out/library.png width=1240 height=840
if [ "$layout" = phone ]; then
  args+=(--phone)
  picture=$out/library-phone.png width=390 height=844
fi
said=$(bash "$demo" "$build" "${args[@]}")
echo "$said"
grep -q "is on the library page with 记账本, 番茄钟, 读书清单; its picture: $picture" <<<"$said"
python3 - "$picture" "$width" "$height" <<'PY'
import struct, sys
path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n' and data[12:16] == b'IHDR', path + ' is not a PNG'
w, h = struct.unpack('>II', data[16:24])
assert w % width == 0 and h * width == w * height, f'{path} is {w}x{h}, not the {width}x{height} window'
print(f'{path}: {w}x{h}')
PY
