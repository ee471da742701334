// The JSON syntax scanner. It keeps the open containers on a heap stack, so
// the native stack stays flat whatever the nesting of the input.
#include <vector>

#include "builtins/json/json.h"

namespace tavun::builtins {

namespace {

// Only these four bytes count as white space here, fewer than json_lex::skip_white_space accepts,
// so a vertical tab between tokens is a syntax error.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline void skip_ws(std::string_view t, size_t& p) {
    while (p < t.size() && is_ws(t[p])) p++;
}

// Needs p inside the text. It checks the grammar by moving p and computes no number, so a huge
// exponent cannot overflow; on an error p stays at the byte that broke the rule, or at the end.
int64_t scan_number(std::string_view t, size_t& p) {
    size_t n = t.size();
    if (t[p] == '-') p++;
    if (p >= n || !is_digit(t[p])) return JSON_ERROR_SYNTAX;
    // A leading zero ends the integer part: of 01 only the 0 is taken, and the caller then fails
    // on the 1, where it expects a comma, a closing bracket or the end.
    if (t[p] == '0') {
        p++;
    } else {
        while (p < n && is_digit(t[p])) p++;
    }
    if (p < n && t[p] == '.') {
        p++;
        if (p >= n || !is_digit(t[p])) return JSON_ERROR_SYNTAX;
        while (p < n && is_digit(t[p])) p++;
    }
    if (p < n && (t[p] == 'e' || t[p] == 'E')) {
        p++;
        if (p < n && (t[p] == '+' || t[p] == '-')) p++;
        if (p >= n || !is_digit(t[p])) return JSON_ERROR_SYNTAX;
        while (p < n && is_digit(t[p])) p++;
    }
    return 0;
}

int64_t scan_word(std::string_view t, size_t& p, std::string_view word) {
    if (t.substr(p, word.size()) != word) return JSON_ERROR_SYNTAX;
    p += word.size();
    return 0;
}

// An object member's key and the colon after it (white space first).
int64_t scan_member_key(std::string_view t, size_t& p) {
    skip_ws(t, p);
    if (p >= t.size() || t[p] != '"') return JSON_ERROR_SYNTAX;
    if (int64_t err = json_scan_string(t, p)) return err;
    skip_ws(t, p);
    if (p >= t.size() || t[p] != ':') return JSON_ERROR_SYNTAX;
    p++;
    return 0;
}

}  // namespace

int64_t json_scan_string(std::string_view t, size_t& pos) {
    size_t p = pos + 1, n = t.size();
    for (;;) {
        // Plain bytes in one sweep.
        while (p < n) {
            // The cast keeps UTF-8 bytes from 0x80 up out of the < 0x20 test; as signed chars they
            // would be negative and refused as control characters.
            auto c = static_cast<unsigned char>(t[p]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            p++;
        }
        // An unclosed string gives the same error as a raw control byte, while text that ends
        // right after a backslash gives the syntax error below.
        if (p >= n) {
            pos = p;
            return JSON_ERROR_CTRL_CHAR;
        }
        char c = t[p];
        if (c == '"') {
            pos = p + 1;
            return 0;
        }
        if (c != '\\') {
            pos = p;
            return JSON_ERROR_CTRL_CHAR;
        }
        p++;
        if (p >= n) {
            pos = p;
            return JSON_ERROR_SYNTAX;
        }
        switch (t[p]) {
            case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': p++; break;
            case 'u':
                for (int i = 1; i <= 4; i++) {
                    // p is still on the u, so the digits lie at p + 1 to p + 4 and the step of 5
                    // passes the u and all four.
                    if (p + i >= n || !is_hex(t[p + i])) {
                        pos = p;
                        return JSON_ERROR_SYNTAX;
                    }
                }
                p += 5;
                break;
            default: pos = p; return JSON_ERROR_SYNTAX;
        }
    }
}

// The outer loop expects a value, the inner one runs after a complete value. For [1,[]] the outer
// loop opens the array and takes 1, the inner loop takes the comma, the outer loop opens and
// closes the empty array, and the inner loop pops the last bracket and returns with pos just past
// it.
int64_t json_scan_value(std::string_view t, size_t& pos, int64_t depth, int64_t max_depth) {
    // Open containers, innermost last: '[' or '{'.
    std::vector<char> open;
    size_t p = pos, n = t.size();
    int64_t err = 0;
    for (;;) {
        // A value is expected at p.
        skip_ws(t, p);
        if (p >= n) {
            err = JSON_ERROR_SYNTAX;
            break;
        }
        char c = t[p];
        bool opened = false;
        if (c == '"') {
            err = json_scan_string(t, p);
        } else if (c == '-' || is_digit(c)) {
            err = scan_number(t, p);
        } else if (c == '[' || c == '{') {
            // Tested before the push, so empty containers count too. From depth 0 with a limit of
            // 1, [] passes (0 >= 1 is false) and [[]] fails at its second bracket (1 >= 1).
            if (depth + static_cast<int64_t>(open.size()) >= max_depth) {
                err = JSON_ERROR_DEPTH;
                break;
            }
            open.push_back(c);
            p++;
            skip_ws(t, p);
            char close = c == '[' ? ']' : '}';
            // An empty container has to close here, because the code after it goes on to demand a
            // key or a value and would refuse the bracket.
            if (p < n && t[p] == close) {
                p++;
                open.pop_back();
            } else {
                opened = true;
            }
        } else if (c == 't') {
            err = scan_word(t, p, "true");
        } else if (c == 'f') {
            err = scan_word(t, p, "false");
        } else if (c == 'n') {
            err = scan_word(t, p, "null");
        } else {
            err = JSON_ERROR_SYNTAX;
        }
        if (err) break;
        if (opened && open.back() == '{') {
            // First member of a new object: its key.
            if ((err = scan_member_key(t, p))) break;
            continue;
        }
        if (opened) continue;
        // A value is complete: close containers or move to the next member.
        for (;;) {
            if (open.empty()) {
                pos = p;
                return 0;
            }
            skip_ws(t, p);
            if (p >= n) {
                err = JSON_ERROR_SYNTAX;
                break;
            }
            char k = open.back();
            char close = k == '[' ? ']' : '}';
            if (t[p] == close) {
                p++;
                open.pop_back();
                continue;
            }
            if (t[p] != ',') {
                err = JSON_ERROR_SYNTAX;
                break;
            }
            // After a comma another member is mandatory: [1,] fails at the bracket on the next
            // outer pass, and {"a":1,} fails in scan_member_key.
            p++;
            if (k == '{') err = scan_member_key(t, p);
            break;
        }
        if (err) break;
    }
    pos = p;
    return err;
}

int64_t json_validate(std::string_view text, int64_t max_depth) {
    size_t p = 0;
    int64_t err = json_scan_value(text, p, 0, max_depth);
    if (err) return err;
    while (p < text.size() && is_ws(text[p])) p++;
    return p == text.size() ? 0 : JSON_ERROR_SYNTAX;
}

bool json_is_valid(std::string_view text) { return json_validate(text, JSON_DEFAULT_DEPTH) == 0; }

}  // namespace tavun::builtins
