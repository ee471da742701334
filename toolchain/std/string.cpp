// The library's string functions: str_pad, strrev and escapeshellarg.
#include "std_lib.h"

namespace tavun::std_lib {

namespace {

// `n` bytes of `pad` repeated: str_repeat then substr, so that a length
// beyond the largest string ends the process as str_repeat does instead of
// failing inside this frame.
Pval fill(Pval pad, int64_t n) {
    if (n <= 0) return str("");
    int64_t len = static_cast<int64_t>(bytes(pad).size());
    return tavun_substr(tavun_str_repeat(pad, integer(n / len + 1)), integer(0), integer(n));
}

Pval std_str_pad(Pval string, Pval length, Pval pad_string, Pval pad_type) {
    require_args("str_pad", 2, 4, {string, length});
    Frame<4> f;
    f.enter_with({string, length, or_default(pad_string, str(" ")), or_default(pad_type, integer(1))});
    f[0] = strval(f[0]);
    f[2] = strval(f[2]);
    if (bytes(f[2]).empty()) value_error("str_pad", 3, "pad_string", "must be a non-empty string");
    int mode = -1;
    for (int m = 0; m < 3 && mode < 0; m++)
        if (loose_eq(f[3], integer(m))) mode = m;
    if (mode < 0) value_error("str_pad", 4, "pad_type", "must be STR_PAD_LEFT, STR_PAD_RIGHT, or STR_PAD_BOTH");
    int64_t want = intval(f[1]);
    int64_t have = static_cast<int64_t>(bytes(f[0]).size());
    if (want <= have) return f.leave(f[0]);
    int64_t total = want - have;
    if (mode == 0) return f.leave(tavun_concat(fill(f[2], total), f[0]));
    if (mode == 2) {
        int64_t left = total / 2;
        f[1] = tavun_concat(fill(f[2], left), f[0]);
        return f.leave(tavun_concat(f[1], fill(f[2], total - left)));
    }
    return f.leave(tavun_concat(f[0], fill(f[2], total)));
}

Pval reversed(std::string_view s) {
    std::string out(s.rbegin(), s.rend());
    return tavun_pval_string(out.data(), out.size());
}

Pval std_strrev(Pval string) {
    require_args("strrev", 1, 1, {string});
    Frame<1> f;
    f.enter_with({string});
    f[0] = strval(f[0]);
    return f.leave(reversed(bytes(f[0])));
}

Pval shell_quoted(std::string_view s) {
    std::string out;
#ifdef _WIN32
    out += '"';
    for (char c : s) out += (c == '"' || c == '%' || c == '!') ? ' ' : c;
    out += '"';
#else
    out += '\'';
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
#endif
    return tavun_pval_string(out.data(), out.size());
}

// A NUL byte cannot be passed in a shell argument (the shell would cut the
// argument there), so it is refused as PHP 8 refuses it.
Pval std_escapeshellarg(Pval arg) {
    require_args("escapeshellarg", 1, 1, {arg});
    Frame<1> f;
    f.enter_with({arg});
    f[0] = strval(f[0]);
    if (bytes(f[0]).find('\0') != std::string_view::npos)
        value_error("escapeshellarg", 1, "arg", "must not contain any null bytes");
    return f.leave(shell_quoted(bytes(f[0])));
}

const Entry ENTRIES[] = {
    fn("str_pad", std_str_pad, 4, 2),
    fn("strrev", std_strrev, 1, 1),
    fn("escapeshellarg", std_escapeshellarg, 1, 1),
};

}  // namespace

size_t string_entries(const Entry** out) {
    *out = ENTRIES;
    return sizeof ENTRIES / sizeof ENTRIES[0];
}

}  // namespace tavun::std_lib
