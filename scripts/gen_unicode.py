#!/usr/bin/env python3
"""Writes the runtime's Unicode tables (src/unicode) as a C++ include file.

Usage: gen_unicode.py UNICODE_DIR OUTPUT

Reads UnicodeData.txt (general category N, simple case mappings, the
title-case ones where they differ from upper case),
DerivedCoreProperties.txt (Alphabetic, Uppercase, Lowercase, Cased,
Case_Ignorable), PropList.txt (White_Space) and SpecialCasing.txt (the
unconditional full mappings, one code point to up to three) from UNICODE_DIR
(Debian's unicode-data package installs them in /usr/share/unicode) and
writes sorted range lists, case-mapping runs and the full mappings. The
regular expression engine and the multibyte text functions read them through
unicode/unicode.h.
"""
import os
import sys


def read_unicode_data(path):
    """Yields (code point, fields) with the First/Last range pairs expanded."""
    pending = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            cp = int(fields[0], 16)
            name = fields[1]
            if name.endswith(", First>"):
                pending = cp
                continue
            if name.endswith(", Last>") and pending is not None:
                for c in range(pending, cp + 1):
                    yield c, fields
                pending = None
                continue
            yield cp, fields


def read_property(path, wanted):
    """The code points of property `wanted` in a PropList-style file."""
    out = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            rng, prop = [x.strip() for x in line.split(";")[:2]]
            if prop != wanted:
                continue
            if ".." in rng:
                lo, hi = rng.split("..")
                out.update(range(int(lo, 16), int(hi, 16) + 1))
            else:
                out.add(int(rng, 16))
    return out


def ranges(points):
    out = []
    for c in sorted(points):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def case_runs(mapping):
    """Runs {first, last, delta, stride}: every stride-th code point from
    first to last maps to itself plus delta."""
    runs = []
    for c in sorted(mapping):
        d = mapping[c] - c
        if runs:
            r = runs[-1]
            if r[2] == d and r[3] == 0 and c - r[1] in (1, 2):
                r[3] = c - r[1]
                r[1] = c
                continue
            if r[2] == d and r[3] and c - r[1] == r[3]:
                r[1] = c
                continue
        runs.append([c, c, d, 0])
    for r in runs:
        if r[3] == 0:
            r[3] = 1
    return runs


def emit_ranges(out, name, rs):
    out.append("inline constexpr CodeRange %s[] = {" % name)
    for lo, hi in rs:
        out.append("    {0x%X, 0x%X}," % (lo, hi))
    out.append("};")


def emit_runs(out, name, runs):
    out.append("inline constexpr CaseRun %s[] = {" % name)
    for first, last, delta, stride in runs:
        out.append("    {0x%X, 0x%X, %d, %d}," % (first, last, delta, stride))
    out.append("};")


def special_casing(path):
    """(lower, upper, title) maps of the unconditional multi-code-point
    entries."""
    lower, upper, title = {}, {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            if len(fields) > 4 and fields[4]:
                continue  # a condition (Final_Sigma, a language): handled in code or not at all
            cp = int(fields[0], 16)
            lo = [int(x, 16) for x in fields[1].split()]
            ti = [int(x, 16) for x in fields[2].split()]
            up = [int(x, 16) for x in fields[3].split()]
            if len(lo) > 1:
                lower[cp] = lo
            if len(ti) > 1:
                title[cp] = ti
            if len(up) > 1:
                upper[cp] = up
    return lower, upper, title


def emit_full(out, name, m):
    out.append("inline constexpr FullCase %s[] = {" % name)
    for cp in sorted(m):
        to = m[cp] + [0] * (3 - len(m[cp]))
        out.append("    {0x%X, {0x%X, 0x%X, 0x%X}}," % (cp, to[0], to[1], to[2]))
    out.append("};")


def main():
    src, dst = sys.argv[1], sys.argv[2]
    numeric, lower_map, upper_map, title_map = set(), {}, {}, {}
    for cp, fields in read_unicode_data(os.path.join(src, "UnicodeData.txt")):
        if fields[2] in ("Nd", "Nl", "No"):
            numeric.add(cp)
        if fields[12]:
            upper_map[cp] = int(fields[12], 16)
        if fields[13]:
            lower_map[cp] = int(fields[13], 16)
        if fields[14]:
            title_map[cp] = int(fields[14], 16)
    derived = os.path.join(src, "DerivedCoreProperties.txt")
    alpha = read_property(derived, "Alphabetic")
    upper = read_property(derived, "Uppercase")
    lower = read_property(derived, "Lowercase")
    space = read_property(os.path.join(src, "PropList.txt"), "White_Space")
    # Title case is upper case except where the data says otherwise (the
    # digraphs' middle forms, letters whose title form is themselves).
    title_only = {cp: [t] for cp, t in title_map.items() if t != upper_map.get(cp, cp)}
    full_lower, full_upper, full_title = special_casing(os.path.join(src, "SpecialCasing.txt"))

    out = ["// Generated by scripts/gen_unicode.py from the Unicode character",
           "// database; do not edit.",
           "#pragma once"]
    emit_ranges(out, "ALPHABETIC", ranges(alpha))
    emit_ranges(out, "UPPERCASE", ranges(upper))
    emit_ranges(out, "LOWERCASE", ranges(lower))
    emit_ranges(out, "WHITE_SPACE", ranges(space))
    emit_ranges(out, "NUMERIC", ranges(numeric))
    emit_ranges(out, "CASED", ranges(read_property(derived, "Cased")))
    emit_ranges(out, "CASE_IGNORABLE", ranges(read_property(derived, "Case_Ignorable")))
    emit_runs(out, "TO_LOWER", case_runs(lower_map))
    emit_runs(out, "TO_UPPER", case_runs(upper_map))
    emit_full(out, "FULL_LOWER", full_lower)
    emit_full(out, "FULL_UPPER", full_upper)
    emit_full(out, "SIMPLE_TITLE", title_only)
    emit_full(out, "FULL_TITLE", full_title)
    os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
    tmp = dst + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, dst)


if __name__ == "__main__":
    main()
