#!/usr/bin/env python3
"""Finds native frames that a PHP throw would leave while they hold an object
with a destructor or a held lock.

A PHP throw is a longjmp to a try frame of compiled code: nothing of the native
frames it leaves runs, so such a frame must not hold a std::string, a vector, a
lock guard, a native borrow or any other object whose destructor matters.

The check looks at every place in the runtime's sources where a PHP throw
starts (errors::raise, errors::raise_pending, the fiber-cancel delivery, the
FiberError tail) and every raw machine call of a compiled entry
(callable::call_with_arity: compiled code may throw out of it unless the call
runs inside a guard's try frame), and reports each local variable or by-value
parameter of the enclosing function (or lambda) that is declared before that
place in an enclosing block and whose type has a non-trivial destructor.

The check looks at the frame that makes the call; it does not follow callers
(runtime code raises only in an exported boundary's tail, and calls script
code only through a guard, so the frames above are the caller's compiled
code).

Types are judged from the sources themselves: a class or struct with a
user-written destructor, or with a member of such a type, and the standard
library's owning types, containers and lock guards. `auto` locals count when
their initializer takes a lock.

Usage: lint_throw_frames.py DIR_OR_FILE... ; prints one line per finding
("file:line: function: 'type name' ...") and exits 1 when there is any.
"""
import os
import re
import sys

# Calls that start a PHP throw (the frame holding them is left by it).
THROW_CALLS = re.compile(
    r"(?<![\w.>])(?:errors::|tavun::errors::)?(raise|raise_pending|deliver_cancel|raise_fiber_error|call_with_arity)\s*\(")
# A qualifier other than errors:: in front of the name is another function
# (FrameworkFailure::raise is a C++ throw, handled by errors::boundary).
OTHER_QUALIFIER = re.compile(r"(\w+)::\s*$")
ALLOWED_QUALIFIERS = {"errors", "fibers", "callable"}

# Standard types without a destructor worth a frame (or only views).
STD_TRIVIAL = {
    "string_view", "size_t", "ptrdiff_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t",
    "int32_t", "int64_t", "uintptr_t", "intptr_t", "nullptr_t", "memory_order", "byte", "max_align_t",
    "errc", "thread::id", "chrono::milliseconds", "chrono::microseconds", "chrono::nanoseconds",
    "chrono::seconds", "chrono::steady_clock::time_point", "atomic", "span", "initializer_list",
    "index_sequence", "in_place_t", "tuple", "pair", "array", "optional", "reference_wrapper",
}
# Template wrappers whose triviality is that of their arguments.
STD_WRAPPERS = {"optional", "pair", "array", "tuple", "atomic"}
STD_LOCKS = {"lock_guard", "unique_lock", "scoped_lock", "shared_lock"}
PROJECT_LOCKS = {"Locked", "StoppedWorld", "ClosedHeapsLock"}
KEYWORDS = {
    "return", "if", "else", "for", "while", "do", "switch", "case", "default", "break", "continue", "goto",
    "throw", "try", "catch", "using", "typedef", "namespace", "delete", "new", "static_assert", "co_return",
    "template", "typename", "public", "private", "protected", "friend", "operator", "sizeof", "alignof",
}
TRIVIAL_BUILTINS = {
    "int", "unsigned", "signed", "long", "short", "char", "bool", "float", "double", "void", "auto", "size_t",
    "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t", "uintptr_t",
    "intptr_t", "Pval", "ssize_t", "socklen_t", "pid_t", "off_t", "va_list", "jmp_buf", "sigjmp_buf",
}


def strip_code(text):
    """Blanks comments, string and character literals (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i, open_ch, close_ch):
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_ch:
            depth += 1
        elif text[j] == close_ch:
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def split_template(s):
    """'optional<std::string>' -> ('optional', ['std::string'])."""
    s = s.strip()
    k = s.find("<")
    if k < 0:
        return s, []
    name, inner = s[:k].strip(), s[k + 1:s.rfind(">")]
    args, depth, cur = [], 0, ""
    for ch in inner:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            args.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        args.append(cur)
    return name, [a.strip() for a in args]


class Types:
    """Which type names have a destructor that matters, from the sources."""

    def __init__(self):
        self.defs = {}       # unqualified name -> list of (has_dtor, member type texts)
        self.aliases = {}    # unqualified name -> aliased type text
        self.memo = {}

    def collect(self, code):
        for m in re.finditer(r"\b(?:struct|class)\s+(?:\[\[\w+\]\]\s+)?(\w+)\s*(?:final\s*)?(?::[^{;()]*)?\{", code):
            name = m.group(1)
            start = m.end() - 1
            end = matching(code, start, "{", "}")
            body = code[start + 1:end]
            has_dtor = re.search(r"~\s*" + name + r"\s*\(\s*\)\s*(?!=\s*default)", body) is not None
            members = []
            flat = remove_nested(body)
            for stmt in flat.split(";"):
                d = parse_declaration(stmt, members_too=True)
                if d:
                    members.append(d[0])
            self.defs.setdefault(name, []).append((has_dtor, members))
        for m in re.finditer(r"\busing\s+(\w+)\s*=\s*([^;]+);", code):
            self.aliases[m.group(1)] = m.group(2).strip()

    def judge(self, type_text, seen=()):
        """None when trivial, else 'lock' or 'destructor'."""
        t = re.sub(r"\b(const|volatile|struct|class|typename|mutable|inline|constexpr)\b", " ", type_text).strip()
        if not t or t.endswith("*") or t.endswith("&"):
            return None
        name, args = split_template(t)
        name = name.replace(" ", "")
        if name.startswith("::"):
            name = name[2:]
        if name.startswith("std::"):
            short = name[5:]
            if short in STD_LOCKS:
                return "lock"
            if short in STD_WRAPPERS:
                for a in args:
                    r = self.judge(a, seen)
                    if r:
                        return r
                return None
            if short in STD_TRIVIAL:
                return None
            return "destructor"
        last = name.split("::")[-1]
        if last in TRIVIAL_BUILTINS or not last:
            return None
        if last in PROJECT_LOCKS:
            return "lock"
        if last in seen:
            return None
        if last in self.memo:
            return self.memo[last]
        result = None
        if last in self.aliases and last not in seen:
            result = self.judge(self.aliases[last], seen + (last,))
        for has_dtor, members in self.defs.get(last, []):
            if has_dtor:
                result = result or "destructor"
            for mt in members:
                r = self.judge(mt, seen + (last,))
                if r == "lock":
                    result = "lock"
                elif r:
                    result = result or "destructor"
        self.memo[last] = result
        return result


def remove_nested(body):
    """The body's own text at depth 0 (nested blocks and parentheses blanked)."""
    out, depth = [], 0
    for ch in body:
        if ch == "{":
            depth += 1
            out.append(" ")
        elif ch == "}":
            depth -= 1
            out.append(";")  # a closed block ends a statement
        else:
            out.append(ch if depth == 0 else (" " if ch != "\n" else "\n"))
    return "".join(out)


DECL = re.compile(
    r"^\s*((?:(?:const|static|thread_local|constexpr|mutable|volatile)\s+)*)"
    r"((?:::)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*(?:\s*<[^;{}]*>)?(?:\s*::\s*\w+)*)"
    r"(?:\s*([*&]+)\s*|(?<=>)\s*|\s+)([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)?(=|\(|\{|$)", re.S)


def parse_declaration(stmt, members_too=False):
    """(type, name) of a plain variable declaration statement, else None."""
    s = stmt.strip()
    if not s:
        return None
    s = re.sub(r"^\[\[[^\]]*\]\]\s*", "", s)
    m = DECL.match(s)
    if not m:
        return None
    quals, typ, ptr, name, after = m.groups()
    first = typ.split("::")[0].split("<")[0].strip()
    if first in KEYWORDS or name in KEYWORDS or typ.strip() in KEYWORDS:
        return None
    if ("static" in quals or "thread_local" in quals) and not members_too:
        return None
    if ptr:
        return None
    if after == "(" and not members_too:
        # `T name(args)` is a constructor call here; a function declaration
        # inside a block is rare enough to ignore.
        pass
    if after == "(" and members_too:
        return None  # a member function
    if typ.strip() in ("return",):
        return None
    return typ, name, after, s


def find_blocks(code):
    """Every brace pair with the header text before it."""
    blocks, stack = [], []
    for i, ch in enumerate(code):
        if ch == "{":
            stack.append(i)
        elif ch == "}" and stack:
            start = stack.pop()
            blocks.append((start, i))
    return blocks


def header_of(code, start):
    """The text between the previous statement end and the brace."""
    j = start - 1
    depth = 0
    while j >= 0:
        ch = code[j]
        if ch == ")":
            depth += 1
        elif ch == "(":
            depth -= 1
        elif depth == 0 and ch in ";{}":
            break
        j -= 1
    return code[j + 1:start]


CONTROL = re.compile(r"^\s*(?:else\s+)?(?:if|for|while|switch|catch|do|else|try)\b")
RECORD = re.compile(r"\b(?:struct|class|union|enum|namespace)\b")


def frame_kind(header):
    """'function', 'lambda' or None (an inner block)."""
    h = " ".join(header.split())
    if not h or CONTROL.match(h) or h.endswith("=") or h.endswith(","):
        return None
    if RECORD.search(h) and ")" not in h:
        return None
    if re.search(r"\]\s*(\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>\s*&]+)?\s*$", h) and "[" in h:
        return "lambda"
    if re.search(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:final\s*)?(?:->\s*[^{]+)?$", h) or \
            re.search(r"\)\s*:\s*[\w:]+\s*[({]", h):
        if re.match(r"^\s*(?:extern\s+\"C\")", h):
            return None
        return "function"
    return None


def parameters(header):
    """By-value parameters of a function or lambda header: (type, name)."""
    k = header.rfind(")")
    if k < 0:
        return []
    depth, j = 0, k
    while j >= 0:
        if header[j] == ")":
            depth += 1
        elif header[j] == "(":
            depth -= 1
            if depth == 0:
                break
        j -= 1
    inner = header[j + 1:k]
    out, depth, cur = [], 0, ""
    for ch in inner:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    out.append(cur)
    params = []
    for p in out:
        p = p.split("=")[0].strip()
        d = parse_declaration(p) if p else None
        if d:
            params.append((d[0], d[1]))
    return params


def function_name(header):
    h = " ".join(header.split())
    m = re.search(r"([~\w:]+)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*[^()]*$", h)
    if "[" in h and "]" in h and frame_kind(header) == "lambda":
        return "lambda"
    return m.group(1) if m else "?"


def check_file(path, types, findings):
    raw = open(path, encoding="utf-8", errors="replace").read()
    code = strip_code(raw)
    blocks = find_blocks(code)
    headers = {start: header_of(code, start) for start, _ in blocks}
    for m in THROW_CALLS.finditer(code):
        pos = m.start()
        before = code[max(0, pos - 40):pos]
        q = OTHER_QUALIFIER.search(before)
        if q and q.group(1) not in ALLOWED_QUALIFIERS:
            continue
        # Enclosing blocks, innermost first, up to the frame's own body.
        enclosing = sorted([b for b in blocks if b[0] < pos < b[1]], key=lambda b: -b[0])
        frame = None
        chain = []
        for b in enclosing:
            chain.append(b)
            kind = frame_kind(headers[b[0]])
            if kind:
                frame = (b, kind)
                break
        if not frame:
            continue  # a call at namespace scope or in a declaration
        # The call's own definition line (a declaration of raise) is no call.
        line_start = code.rfind("\n", 0, pos) + 1
        line_end = code.find("\n", pos)
        line_text = code[line_start:line_end]
        if re.match(r"^\s*(?:\[\[noreturn\]\]\s*)?(?:inline\s+)?(?:static\s+)?void\s+" + m.group(1) + r"\s*\(", line_text):
            continue
        held = []
        for (bs, be) in chain:
            own = remove_nested(code[bs + 1:pos]) if True else ""
            for stmt in own.split(";")[:-1]:
                d = parse_declaration(stmt)
                if not d:
                    continue
                typ, name, after, text = d
                verdict = types.judge(typ)
                if typ.strip() == "auto" and re.search(r"\block\s*\(|lock_guard|unique_lock", text):
                    verdict = "lock"
                if verdict:
                    held.append((verdict, typ.strip(), name))
        fheader = headers[frame[0][0]]
        for typ, name in parameters(fheader):
            verdict = types.judge(typ)
            if verdict:
                held.append((verdict, typ.strip(), name))
        if held:
            lineno = code.count("\n", 0, pos) + 1
            what = ", ".join(f"{'lock' if v == 'lock' else 'destructor'} '{t} {n}'" for v, t, n in held)
            findings.append(f"{path}:{lineno}: {function_name(fheader)}: {m.group(1)}() leaves a frame holding {what}")


def sources(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _, files in os.walk(p):
                for f in sorted(files):
                    if f.endswith((".cpp", ".h", ".cc", ".hpp")):
                        yield os.path.join(root, f)
        else:
            yield p


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    files = list(sources(argv[1:]))
    types = Types()
    for f in files:
        types.collect(strip_code(open(f, encoding="utf-8", errors="replace").read()))
    findings = []
    for f in files:
        check_file(f, types, findings)
    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
