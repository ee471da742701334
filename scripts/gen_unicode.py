#!/usr/bin/env python3
"""Writes the runtime's Unicode tables (src/unicode) as a C++ include file.

Usage: gen_unicode.py UNICODE_DIR OUTPUT

Reads UnicodeData.txt (the general categories, simple case mappings, the
title-case ones where they differ from upper case, decompositions and names
for the ASCII transliterations),
DerivedCoreProperties.txt (Alphabetic, Uppercase, Lowercase, Cased,
Case_Ignorable), PropList.txt (White_Space), SpecialCasing.txt (the
unconditional full mappings, one code point to up to three), Scripts.txt,
ScriptExtensions.txt and PropertyValueAliases.txt (the scripts, their
extensions and names), EastAsianWidth.txt (the wide and full-width
characters), PropertyAliases.txt, emoji/emoji-data.txt,
BidiMirroring.txt and extracted/DerivedBidiClass.txt (the binary properties
and bidirectional classes a pattern may name), CaseFolding.txt (the simple
and the full case folding) from UNICODE_DIR (Debian's
unicode-data package installs them in /usr/share/unicode) and writes sorted
range lists, case-mapping runs and the full mappings. The regular expression
engine and the multibyte text functions read them through unicode/unicode.h.
"""
import os
import re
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


def data_lines(path):
    """The fields of each line of a Unicode data file, comments and blank
    lines left out, each field stripped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(";")]


def read_ranges(path):
    """(lo, hi, value) of each line of a Scripts-style file."""
    for fields in data_lines(path):
        lo, _, hi = fields[0].partition("..")
        yield int(lo, 16), int(hi or lo, 16), fields[1]


def read_property(path, wanted):
    """The code points of property `wanted` in a PropList-style file."""
    out = set()
    for lo, hi, prop in read_ranges(path):
        if prop == wanted:
            out.update(range(lo, hi + 1))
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
    for fields in data_lines(path):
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


# Decomposition tags whose expansion still reads as the character.
TRANSLIT_TAGS = {"<compat>", "<font>", "<noBreak>", "<wide>", "<narrow>", "<small>", "<super>", "<sub>",
                 "<square>", "<vertical>", "<initial>", "<medial>", "<final>", "<isolated>", "<circle>",
                 "<fraction>"}
# Letters whose name or decomposition gives a base the converters do not use.
TRANSLIT_SKIPPED = {0x019F, 0x01C4, 0x01C5, 0x01C6, 0x0220, 0x024B, 0x1E9B, 0x2007}
# The ranges whose combining marks vanish when written alone: the generic
# mark blocks, the Hebrew and Arabic points, the kana voicing marks and the
# variation selectors.
MARK_BLOCKS = [(0x0300, 0x036F), (0x0591, 0x05C7), (0x0610, 0x06ED), (0x0870, 0x08FF), (0x1AB0, 0x1AFF),
               (0x1DC0, 0x1DFF), (0x20D0, 0x20FF), (0x3099, 0x309A), (0xFB1E, 0xFB1E), (0xFE00, 0xFE0F),
               (0xFE20, 0xFE2D)]


def transliterations(decomposition, category, names):
    """ASCII spellings derived from the character data: the full
    decomposition without its marks ("é" e, "ﬁ" fi, "①" (1), "½" " 1/2 "),
    the base letter a Latin letter's name gives ("LATIN SMALL LETTER D WITH
    STROKE" d) in the Latin and phonetic blocks, and "" for a combining mark
    of the generic mark blocks."""
    def expand(cp):
        d = decomposition.get(cp)
        if d is None or (d[0] is not None and d[0] not in TRANSLIT_TAGS):
            return [cp]
        out = []
        for x in d[1]:
            out += expand(x)
        if d[0] == "<circle>":
            out = [0x28] + out + [0x29]
        elif d[0] == "<fraction>":
            out = [0x20] + [0x2F if x == 0x2044 else x for x in out] + [0x20]
        return out

    out = {}
    for cp in sorted(category):
        if cp < 0x80 or cp in TRANSLIT_SKIPPED:
            continue
        text = None
        if cp in decomposition:
            e = [x for x in expand(cp) if not category.get(x, "").startswith("M")]
            if e and all(x < 0x80 for x in e) and (category[cp] == "Zs" or any(x != 0x20 for x in e)):
                text = "".join(map(chr, e))
        if text is None and (cp < 0x2B0 or 0x1D00 <= cp < 0x1DC0):
            m = re.match(r"LATIN (CAPITAL|SMALL) LETTER ([A-Z]) WITH ", names[cp]) or re.match(
                r"LATIN LETTER SMALL (CAPITAL) ([A-Z])$", names[cp])
            if m:
                text = m.group(2) if m.group(1) == "CAPITAL" else m.group(2).lower()
        if text is None and category[cp] == "Mn" and any(lo <= cp <= hi for lo, hi in MARK_BLOCKS):
            text = ""
        if text is not None:
            out[cp] = text
    return out


def east_asian_wide(path):
    """The code points of East_Asian_Width W (wide) or F (full width)."""
    out = set()
    for lo, hi, width in read_ranges(path):
        if width in ("W", "F"):
            out.update(range(lo, hi + 1))
    return out


def full_case_folding(path):
    """The full folding from CaseFolding.txt (statuses C and F; the Turkic T
    entries left out), one code point to up to three."""
    full = {}
    for code, status, mapping in (fields[:3] for fields in data_lines(path)):
        if status in ("C", "F"):
            full[int(code, 16)] = [int(x, 16) for x in mapping.split()]
    return full


def emit_translit(out, m):
    out.append("inline constexpr Translit TRANSLIT[] = {")
    for cp in sorted(m):
        text = m[cp].replace("\\", "\\\\").replace('"', '\\"')
        out.append('    {0x%X, "%s"},' % (cp, text))
    out.append("};")


def emit_full(out, name, m):
    out.append("inline constexpr FullCase %s[] = {" % name)
    for cp in sorted(m):
        to = m[cp] + [0] * (3 - len(m[cp]))
        out.append("    {0x%X, {0x%X, 0x%X, 0x%X}}," % (cp, to[0], to[1], to[2]))
    out.append("};")


# The general categories in the order of unicode::Category.
CATEGORIES = ["Cc", "Cf", "Cn", "Co", "Cs", "Ll", "Lm", "Lo", "Lt", "Lu", "Mc", "Me", "Mn", "Nd", "Nl",
              "No", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "Sc", "Sk", "Sm", "So", "Zl", "Zp", "Zs"]


def valued_ranges(values):
    """[lo, hi, value] runs of equal values over consecutive code points."""
    out = []
    for c in sorted(values):
        v = values[c]
        if out and out[-1][1] + 1 == c and out[-1][2] == v:
            out[-1][1] = c
        else:
            out.append([c, c, v])
    return out


def emit_valued(out, name, rs):
    out.append("inline constexpr ValuedRange %s[] = {" % name)
    for lo, hi, v in rs:
        out.append("    {0x%X, 0x%X, %d}," % (lo, hi, v))
    out.append("};")


def emit_categories(out, category):
    """GENERAL_CATEGORY: the category of every assigned code point (the
    others are Cn)."""
    index = {c: i for i, c in enumerate(CATEGORIES)}
    emit_valued(out, "GENERAL_CATEGORY", valued_ranges({cp: index[c] for cp, c in category.items()}))


def loose(name):
    """A property value name as it is compared: lower case, without spaces,
    underscores and hyphens."""
    return "".join(ch for ch in name.lower() if ch not in " _-")


def emit_scripts(out, src):
    """SCRIPT (each code point's script; unlisted ones are Unknown),
    SCRIPT_EXTENSION (the code points whose script extensions are not just
    their script: an index into SCRIPT_SETS, each set a run of SCRIPT_SET_ITEMS
    ended by 0xFFFF) and SCRIPT_NAMES (each script's names, loosely written,
    sorted). Katakana_Or_Hiragana names no code point and is left out."""
    names = [n for n in read_aliases(os.path.join(src, "PropertyValueAliases.txt"), "sc")
             if len(n) >= 2 and n[0] != "Hrkt"]  # [short, long, other aliases...]
    names.sort(key=lambda n: n[1])
    by_long = {n[1]: i for i, n in enumerate(names)}
    by_short = {n[0]: i for i, n in enumerate(names)}
    script = {}
    for lo, hi, value in read_ranges(os.path.join(src, "Scripts.txt")):
        for c in range(lo, hi + 1):
            script[c] = by_long[value]
    emit_valued(out, "SCRIPT", valued_ranges(script))
    sets, ext = [], {}
    for lo, hi, value in read_ranges(os.path.join(src, "ScriptExtensions.txt")):
        members = tuple(sorted(by_short[v] for v in value.split()))
        if members not in sets:
            sets.append(members)
        for c in range(lo, hi + 1):
            ext[c] = sets.index(members)
    emit_valued(out, "SCRIPT_EXTENSION", valued_ranges(ext))
    items, starts = [], []
    for members in sets:
        starts.append(len(items))
        items.extend(members)
        items.append(0xFFFF)
    out.append("inline constexpr uint16_t SCRIPT_SET_ITEMS[] = {%s};" % ", ".join(str(i) for i in items))
    out.append("inline constexpr uint16_t SCRIPT_SETS[] = {%s};" % ", ".join(str(i) for i in starts))
    entries = sorted({(loose(n), i) for i, ns in enumerate(names) for n in ns})
    out.append("inline constexpr ScriptName SCRIPT_NAMES[] = {")
    for n, i in entries:
        out.append('    {"%s", %d},' % (n, i))
    out.append("};")
    out.append("inline constexpr uint16_t SCRIPT_UNKNOWN = %d;" % by_short["Zzzz"])


# The binary properties a pattern may name (\p{Hex_Digit}), besides ASCII,
# which has no table.
BINARY = ["ASCII_Hex_Digit", "Alphabetic", "Bidi_Control", "Bidi_Mirrored", "Case_Ignorable", "Cased",
          "Changes_When_Casefolded", "Changes_When_Casemapped", "Changes_When_Lowercased",
          "Changes_When_Titlecased", "Changes_When_Uppercased", "Dash", "Default_Ignorable_Code_Point",
          "Deprecated", "Diacritic", "Emoji", "Emoji_Component", "Emoji_Modifier", "Emoji_Modifier_Base",
          "Emoji_Presentation", "Extended_Pictographic", "Extender", "Grapheme_Base", "Grapheme_Extend",
          "Grapheme_Link", "Hex_Digit", "IDS_Binary_Operator", "IDS_Trinary_Operator", "ID_Continue", "ID_Start",
          "Ideographic", "Join_Control", "Logical_Order_Exception", "Lowercase", "Math",
          "Noncharacter_Code_Point", "Pattern_Syntax", "Pattern_White_Space", "Prepended_Concatenation_Mark",
          "Quotation_Mark", "Radical", "Regional_Indicator", "Sentence_Terminal", "Soft_Dotted",
          "Terminal_Punctuation", "Unified_Ideograph", "Uppercase", "Variation_Selector", "White_Space",
          "XID_Continue", "XID_Start"]


def read_aliases(path, prefix=None):
    """The alias lines of PropertyAliases.txt (prefix None) or those of one
    property in PropertyValueAliases.txt, each a list of names."""
    out = []
    for fields in data_lines(path):
        if prefix is None:
            out.append(fields)
        elif fields[0] == prefix:
            out.append(fields[1:])
    return out


def emit_names(out, table, names):
    """A sorted table of loosely written names, each with an index."""
    out.append("inline constexpr ScriptName %s[] = {" % table)
    for n, i in sorted(names):
        out.append('    {"%s", %d},' % (n, i))
    out.append("};")


def emit_binary_properties(out, src):
    """BINARY_n: the ranges of the n-th of BINARY; BINARY_TABLES the tables
    and BINARY_NAMES the properties' names (long and short)."""
    files = [os.path.join(src, "PropList.txt"), os.path.join(src, "DerivedCoreProperties.txt"),
             os.path.join(src, "emoji", "emoji-data.txt")]
    points = {p: set() for p in BINARY}
    for path in files:
        for lo, hi, value in read_ranges(path):
            if value in points:
                points[value].update(range(lo, hi + 1))
    # Bidi_Mirrored as patterns see it: the characters that have a mirrored
    # glyph.
    for lo, _, _ in read_ranges(os.path.join(src, "BidiMirroring.txt")):
        points["Bidi_Mirrored"].add(lo)
    for i, p in enumerate(BINARY):
        emit_ranges(out, "BINARY_%d" % i, ranges(points[p]))
    out.append("inline constexpr RangeTable BINARY_TABLES[] = {")
    for i in range(len(BINARY)):
        out.append("    {BINARY_%d, std::size(BINARY_%d)}," % (i, i))
    out.append("};")
    index = {p: i for i, p in enumerate(BINARY)}
    names = set()
    for fields in read_aliases(os.path.join(src, "PropertyAliases.txt")):
        hit = [index[f] for f in fields if f in index]
        if hit:
            names.update((loose(f), hit[0]) for f in fields)
    emit_names(out, "BINARY_NAMES", names)


def emit_bidi_classes(out, src):
    """BIDI_CLASS: each code point's bidirectional class (an index into the
    classes sorted by short name; the defaults of the file's @missing lines
    for unlisted ones) and BIDI_NAMES the classes' short names."""
    values = read_aliases(os.path.join(src, "PropertyValueAliases.txt"), "bc")
    values.sort(key=lambda v: v[0])
    index = {}
    for i, v in enumerate(values):
        for n in v:
            index[n] = i
    bidi = {}
    path = os.path.join(src, "extracted", "DerivedBidiClass.txt")
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# @missing:"):
                rng, value = [x.strip() for x in line[len("# @missing:"):].split(";")[:2]]
                lo, _, hi = rng.partition("..")
                for c in range(int(lo, 16), int(hi or lo, 16) + 1):
                    bidi[c] = index[value]
    for lo, hi, value in read_ranges(path):
        for c in range(lo, hi + 1):
            bidi[c] = index[value]
    emit_valued(out, "BIDI_CLASS", valued_ranges(bidi))
    # Only the short names name a class in a pattern.
    emit_names(out, "BIDI_NAMES", {(loose(v[0]), i) for i, v in enumerate(values)})


def emit_case_folding(out, src):
    """CASE_FOLD: the simple case folding (CaseFolding.txt, statuses C and
    S) as runs; FOLDED_FROM: for each folded form, the other code points that
    fold to it, as (folded form, code point) pairs sorted."""
    fold = {}
    for fields in data_lines(os.path.join(src, "CaseFolding.txt")):
        if fields[1] in ("C", "S"):
            fold[int(fields[0], 16)] = int(fields[2], 16)
    emit_runs(out, "CASE_FOLD", case_runs(fold))
    pairs = sorted((t, c) for c, t in fold.items())
    out.append("inline constexpr FullCase FOLDED_FROM[] = {")
    for t, c in pairs:
        out.append("    {0x%X, {0x%X, 0, 0}}," % (t, c))
    out.append("};")


def main():
    src, dst = sys.argv[1], sys.argv[2]
    numeric, lower_map, upper_map, title_map = set(), {}, {}, {}
    category, decomposition, names = {}, {}, {}
    for cp, fields in read_unicode_data(os.path.join(src, "UnicodeData.txt")):
        category[cp] = fields[2]
        names[cp] = fields[1]
        if fields[5]:
            parts = fields[5].split()
            tag = parts.pop(0) if parts[0].startswith("<") else None
            decomposition[cp] = (tag, [int(x, 16) for x in parts])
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
    emit_categories(out, category)
    emit_translit(out, transliterations(decomposition, category, names))
    emit_full(out, "FULL_FOLD", full_case_folding(os.path.join(src, "CaseFolding.txt")))
    emit_ranges(out, "WIDE", ranges(east_asian_wide(os.path.join(src, "EastAsianWidth.txt"))))
    emit_scripts(out, src)
    emit_binary_properties(out, src)
    emit_bidi_classes(out, src)
    emit_case_folding(out, src)
    os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
    tmp = dst + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, dst)


if __name__ == "__main__":
    main()
