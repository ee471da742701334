#!/usr/bin/env python3
"""Checks that the runtime's modules include each other bottom to top.

Every source file under src/ belongs to one layer (by its path, see LAYERS).
An `#include "dir/file.h"` of a file in a higher layer from a file in a lower
one is an upward edge. Upward edges are allowed only when ALLOWED lists them,
each group with its reason; ARCHITECTURE.md ("Layers") gives the same order
and the same reasons.

Files of one layer may include each other: a layer is a set of modules that
call each other (the class table calls script code, script calls raise
exceptions, exceptions read the class table).

Usage: layers.py SRC_DIR      lists upward edges not allowed, exit 1 if any
       layers.py --all SRC_DIR  lists every upward edge with its reason
       layers.py --stale SRC_DIR  also fails on allow-list entries that no
                                  longer occur (run by the test)
"""
import os
import re
import sys

# Bottom to top. A path prefix (relative to src/) maps to its layer; the
# longest matching prefix decides, so a file can sit apart from its
# directory (module/all.cpp, the one list of records, is the top).
LAYERS = [
    ("support", ["support/", "module/module.h", "module/order.h", "module/rows_entries.h", "module/rows_builtins.h"]),
    ("value", ["value/"]),
    ("arena", ["arena/"]),
    ("gc", ["gc/"]),
    ("persist", ["persist/"]),
    ("ops", ["ops/"]),
    ("cow", ["cow/"]),
    ("core", ["objects/", "callable/", "callframes/", "errors/", "diag/",
              "fiber/", "output/", "parallel/", "gc/fibers/", "gc/threads/"]),
    ("builtins", ["builtins/", "objects/serialize/", "httpc/",
                  "stdlib_str/", "stdlib_math/", "stdlib_io/", "stdlib_sec/",
                  "ini/", "crypto/", "format/", "stream/",
                  "dump/", "runtime/", "db/", "device/", "curl/", "ui/",
                  "webview/", "net/", "redis/", "sockets/", "http/", "http2/", "request/", "storage/", "secure_storage/", "pipe/", "zip/", "applet_package/", "applet/", "xml/", "datetime/", "deflate/", "image_codec/",
                  "sandbox/", "pcre/", "process_control/", "tls/", "p256/", "ed25519/",
                  "mbstring/", "unicode/", "media_image/", "media_image/", "gd_filter/", "exif/",
                  "canvas/", "font/", "stream/", "codec/", "media_decode/", "mp4/", "mp3/", "id3/",
                  "opus/", "loudness/", "audio_out/", "media_tools/", "media_audio/", "media_remux/"]),
    ("program", ["module/"]),
]

# Upward edges that stay, grouped by reason: (including file, included file),
# both relative to src/.
ALLOWED = {
    "the arena is the collector's fallback for threads without a heap: it "
    "reads the thread's binding, allocates counted memory through the one "
    "allocation interface and stops through the collector's protocol failure": [
        ("arena/arena.cpp", "gc/alloc.h"),
        ("arena/arena.cpp", "gc/binding.h"),
        ("arena/arena.cpp", "gc/protocol.h"),
    ],
    "values live on the collector's heap: strings and arrays allocate through "
    "the one allocation interface, and the value type declares its trace hook": [
        ("value/array.cpp", "gc/alloc.h"),
        ("value/string.cpp", "gc/alloc.h"),
        ("value/pval.h", "gc/trace.h"),
    ],
    "a conversion shows a marked object by the class its resource kind "
    "names (the collector's kind registry)": [
        ("value/convert.cpp", "gc/handles.h"),
    ],
    "an append past PHP_INT_MAX raises PHP's Error from inside the array; the "
    "push entry points turn it into a PHP throw at their boundary": [
        ("value/array.cpp", "errors/errors.h"),
    ],
    "a conversion of an object goes through the object table (the registered "
    "hook that ops wires to the class table and tests replace)": [
        ("value/convert.cpp", "ops/object_link.h"),
    ],
    "the debug text of a value shows an object by its class": [
        ("value/debug.cpp", "objects/object.h"),
    ],
    "a value that outlives its request is copied with the objects it holds": [
        ("persist/persist.cpp", "objects/object.h"),
    ],
    "errors and warnings: the layers above the collector raise errors::Raise "
    "and report diagnostics; both headers depend only on the C interface and "
    "support": [
        ("cow/cow.cpp", "diag/diag.h"),
        ("cow/cow.cpp", "errors/errors.h"),
        ("cow/seam.h", "errors/errors.h"),
        ("ops/arguments.cpp", "diag/diag.h"),
        ("ops/arguments.cpp", "errors/errors.h"),
        ("ops/operators.cpp", "diag/diag.h"),
        ("ops/operators.cpp", "errors/errors.h"),
        ("ops/types.cpp", "diag/diag.h"),
        ("ops/types.cpp", "errors/errors.h"),
    ],
    "ArrayAccess, Countable, iteration and script callbacks are method and "
    "function calls: the array code reaches objects and calls only through "
    "cow/seam": [
        ("cow/seam.cpp", "objects/class_table.h"),
        ("cow/seam.cpp", "objects/methods.h"),
        ("cow/seam.cpp", "objects/object.h"),
        ("cow/seam.h", "callable/callable.h"),
    ],
    "the argument layer tests objects against the types a parameter declares "
    "(Stringable, Countable, Traversable, a class) and names their class in "
    "its type errors": [
        ("ops/arguments.cpp", "objects/class_table.h"),
        ("ops/arguments.cpp", "objects/methods.h"),
        ("ops/arguments.cpp", "objects/object.h"),
    ],
    "the default object table is built from the class table, the calls into "
    "compiled code and the stream table; it is the one place ops knows them": [
        ("ops/object_link.cpp", "callable/callable.h"),
        ("ops/object_link.cpp", "objects/class_table.h"),
        ("ops/object_link.cpp", "objects/methods.h"),
        ("ops/object_link.cpp", "objects/object.h"),
        ("ops/object_link.cpp", "stdlib_io/stream.h"),
    ],
    "the outermost thread scope leaves the database layer's end of request "
    "the flag that asks for a collection (one per-thread flag, in a header "
    "of its own)": [
        ("parallel/parallel.cpp", "db/scope_end.h"),
    ],
    "the operator entry points run under the call module's boundary": [
        ("ops/exports.cpp", "callable/callable.h"),
    ],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    best, rank = -1, None
    for i, (_, prefixes) in enumerate(LAYERS):
        for p in prefixes:
            if path.startswith(p) and len(p) > best:
                best, rank = len(p), i
    return rank


def upward_edges(src):
    edges = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            here = layer_of(rel)
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, inc)):
                    continue
                there = layer_of(inc)
                if here is None or there is None:
                    edges.append((rel, inc, "file in no layer"))
                elif there > here:
                    edges.append((rel, inc, f"{LAYERS[here][0]} -> {LAYERS[there][0]}"))
    return sorted(set(edges))


def main(argv):
    show_all = "--all" in argv
    stale = "--stale" in argv
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print(__doc__)
        return 2
    allowed = {}
    for reason, pairs in ALLOWED.items():
        for pair in pairs:
            allowed[pair] = reason
    edges = upward_edges(args[0])
    bad = 0
    seen = set()
    for rel, inc, what in edges:
        reason = allowed.get((rel, inc))
        seen.add((rel, inc))
        if reason is None:
            bad += 1
            print(f"src/{rel}: includes {inc} ({what}), not in the allow-list")
        elif show_all:
            print(f"src/{rel}: includes {inc} ({what}): {reason}")
    if stale:
        for pair, reason in allowed.items():
            if pair not in seen:
                bad += 1
                print(f"allow-list entry {pair[0]} -> {pair[1]} no longer occurs")
    if show_all:
        print(f"{len(edges)} upward edges, {bad} not allowed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
