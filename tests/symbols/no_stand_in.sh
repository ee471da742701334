#!/bin/sh
# The shipped runtime library holds none of the fake frameworks nor the
# recording web engine (they live in the tests' own libraries): no symbol of
# the fake namespace or of the fake engine and its hosts, in the dynamic
# table or the full one, while the bridge's loader and the web-view state
# are there (so the listing is not empty for want of symbols).
set -eu
lib="$1"
command -v nm >/dev/null || { echo "nm (binutils) is missing"; exit 1; }
all=$(nm -C "$lib")
dynamic=$(nm -D -C "$lib")
echo "$all" | grep -q 'tavun::device::apple::framework(char const\*)' || { echo "$lib: the bridge's loader is not in the symbol table"; exit 1; }
echo "$all" | grep -q 'tavun::ui::webview::set_engine(' || { echo "$lib: the web-view state is not in the symbol table"; exit 1; }
found=$(printf '%s\n%s\n' "$all" "$dynamic" | grep -E 'device::apple::fake::|tavun_test_fakes|ui::webview::Fake(Engine|Host)' || true)
if [ -n "$found" ]; then
    echo "$lib holds stand-in symbols:"
    echo "$found" | head -20
    exit 1
fi
echo "$lib: no stand-in symbol"
