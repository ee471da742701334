/*
 * Turns the text of one PHP expression into an Expr tree, and writes such a tree back as compact
 * text. parse runs a Parser over the text: expression handles "|", unary records source offsets,
 * and primary picks a literal, array, name, call or parenthesis by its first character, recursing
 * for nested parts. The parsing methods share one read position that only moves forward, so each
 * must leave it just past what it consumed. Text outside the supported grammar ends in a
 * ParseError rather than a partial tree.
 */
#include "expr.h"

#include "value/utf8.h"
#include "support/ascii.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace conformance {

namespace {

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Text left over after a complete expression is an error: "1 2" parses the 1, then fails with
    // "unexpected text at offset 2".
    std::unique_ptr<Expr> whole() {
        auto e = expression();
        skip_space();
        if (pos_ != s_.size()) fail("unexpected text");
        return e;
    }

private:
    // A view, not a copy: the source must outlive the parser. The nodes copy the text they need,
    // so the finished tree does not depend on it.
    std::string_view s_;
    // Byte offset of the next unread character. It never passes s_.size(), which accept_arrow
    // relies on, because substr throws for a start beyond the end.
    size_t pos_ = 0;

    // Being noreturn lets primary end in a call to it without returning a value.
    [[noreturn]] void fail(const std::string& what) {
        throw ParseError(what + " at offset " + std::to_string(pos_) + " in: " + std::string(s_));
    }
    void skip_space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) pos_++;
    }
    // Skips whitespace even when the answer is false, so a failed peek or accept can still move
    // the position.
    bool peek(char c) {
        skip_space();
        return pos_ < s_.size() && s_[pos_] == c;
    }
    bool accept(char c) {
        if (!peek(c)) return false;
        pos_++;
        return true;
    }
    void expect(char c) {
        if (!accept(c)) fail(std::string("expected '") + c + "'");
    }
    bool accept_arrow() {
        skip_space();
        if (s_.substr(pos_, 2) == "=>") {
            pos_ += 2;
            return true;
        }
        return false;
    }

    static std::unique_ptr<Expr> node(Expr::Kind k) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        return e;
    }

    // Builds "|" chains to the left: 1|2|3 becomes ((1 | 2) | 3). Operands come from unary, so a
    // sign binds tighter: -1|2 negates only the 1.
    std::unique_ptr<Expr> expression() {
        skip_space();
        size_t begin = pos_;
        auto e = unary();
        while (peek('|')) {
            pos_++;
            auto b = node(Expr::BitOr);
            b->operand = std::move(e);
            b->right = unary();
            e = std::move(b);
        }
        // php_expression cuts argument text out of the source by these offsets. The peek that
        // ended the loop has already skipped whitespace, so the end may include trailing blanks.
        e->begin = begin;
        e->end = pos_;
        return e;
    }

    // Sets the span again on whatever primary returns, so for "(1)" or "+1" the node of the 1 is
    // widened to cover the parentheses or the sign.
    std::unique_ptr<Expr> unary() {
        skip_space();
        size_t begin = pos_;
        auto e = primary();
        e->begin = begin;
        e->end = pos_;
        return e;
    }

    std::unique_ptr<Expr> primary() {
        if (pos_ >= s_.size()) fail("expected an expression");
        char c = s_[pos_];
        // The sign is not part of the literal. In -9223372036854775808 the digits alone exceed the
        // int range, so the result is a Negate over a float. A plus sign adds no node.
        if (c == '-' || c == '+') {
            pos_++;
            auto inner = unary();
            if (c == '+') return inner;
            auto n = node(Expr::Negate);
            n->operand = std::move(inner);
            return n;
        }
        if (c == '\'') return single_quoted();
        if (c == '"') return double_quoted();
        if (c == '[') {
            pos_++;
            return array_items(']');
        }
        // A dot starts a number only when a digit follows, as in .5.
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))))
            return number();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '\\') return name_or_call();
        if (c == '(') {
            pos_++;
            auto e = expression();
            expect(')');
            return e;
        }
        fail("unexpected character");
    }

    // Expects the opening bracket to be consumed already; `close` lets [..] and array(..) share
    // the loop. An empty list and a trailing comma are both accepted.
    std::unique_ptr<Expr> array_items(char close) {
        auto a = node(Expr::Array);
        while (!accept(close)) {
            Expr::Item item;
            item.value = expression();
            if (accept_arrow()) {
                // Whether an item has a key is known only once "=>" is seen, so the first
                // expression is read as the value and then moved to the key.
                item.key = std::move(item.value);
                item.value = expression();
            }
            a->items.push_back(std::move(item));
            if (accept(close)) break;
            expect(',');
        }
        return a;
    }

    std::unique_ptr<Expr> name_or_call() {
        size_t start = pos_;
        // Backslash and colon count as name characters, so a namespaced name or A::B stays one
        // piece of text.
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                    s_[pos_] == '\\' || s_[pos_] == ':'))
            pos_++;
        std::string name(s_.substr(start, pos_ - start));
        std::string lower = tavun::support::ascii_lower(name);
        if (lower == "array" && peek('(')) {
            pos_++;
            return array_items(')');
        }
        // Looked for before the words below, so a name followed by "(" is a call whatever its
        // spelling. As in arrays, a trailing comma is allowed: f(1,) has one argument.
        if (accept('(')) {
            auto call = node(Expr::Call);
            call->text = name;
            while (!accept(')')) {
                call->args.push_back(expression());
                if (accept(')')) break;
                expect(',');
            }
            return call;
        }
        if (lower == "true" || lower == "false") {
            auto b = node(Expr::Bool);
            b->b = lower == "true";
            return b;
        }
        if (lower == "null") return node(Expr::Null);
        auto k = node(Expr::Constant);
        k->text = name;
        return k;
    }

    std::unique_ptr<Expr> number() {
        std::string digits;
        // Collects digits without their "_" separators, so 1_000 gives "1000" for the conversions
        // below. It stops at the first character outside the base: 0b12 leaves the 2 unread, and
        // whole or an enclosing rule then rejects it.
        auto take_digits = [&](auto is_digit) {
            while (pos_ < s_.size() && (is_digit(s_[pos_]) || s_[pos_] == '_')) {
                if (s_[pos_] != '_') digits += s_[pos_];
                pos_++;
            }
        };
        auto dec = [](char ch) { return ch >= '0' && ch <= '9'; };
        int base = 10;
        if (s_[pos_] == '0' && pos_ + 1 < s_.size()) {
            char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_ + 1])));
            if (p == 'x') base = 16;
            if (p == 'b') base = 2;
            if (p == 'o') base = 8;
            if (base != 10) pos_ += 2;
        }
        if (base == 16) {
            take_digits([](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
        } else if (base == 2) {
            take_digits([](char ch) { return ch == '0' || ch == '1'; });
        } else if (base == 8) {
            take_digits([](char ch) { return ch >= '0' && ch <= '7'; });
        } else {
            take_digits(dec);
            bool is_float = false;
            if (pos_ < s_.size() && s_[pos_] == '.') {
                is_float = true;
                digits += '.';
                pos_++;
                take_digits(dec);
            }
            if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
                is_float = true;
                digits += 'e';
                pos_++;
                if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) digits += s_[pos_++];
                take_digits(dec);
            }
            // Settled before the octal test, so 010.5 is 10.5 while 010 is 8.
            if (is_float) {
                auto f = node(Expr::Float);
                f->f = std::strtod(digits.c_str(), nullptr);
                return f;
            }
            if (digits.size() > 1 && digits[0] == '0') base = 8;  // legacy octal
        }
        // Reached with no digits when a base prefix stands alone, as in "0x".
        if (digits.empty()) fail("bad number");
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // turn a small literal into a float.
        errno = 0;
        unsigned long long u = std::strtoull(digits.c_str(), nullptr, base);
        if (errno == ERANGE || u > 9223372036854775807ULL) {
            // Integer literals beyond the int range are floats in PHP.
            auto f = node(Expr::Float);
            double d = 0;
            if (base == 10) {
                d = std::strtod(digits.c_str(), nullptr);
            } else {
                // The digits are summed as a double here, since strtod would read them as decimal.
                // 0xFFFFFFFFFFFFFFFF becomes about 1.8447e19.
                for (char ch : digits)
                    d = d * base + (std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10);
            }
            f->f = d;
            return f;
        }
        auto i = node(Expr::Int);
        i->i = static_cast<long long>(u);
        return i;
    }

    std::unique_ptr<Expr> single_quoted() {
        pos_++;
        auto s = node(Expr::String);
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            char c = s_[pos_++];
            if (c == '\'') break;
            if (c == '\\' && pos_ < s_.size() && (s_[pos_] == '\\' || s_[pos_] == '\'')) c = s_[pos_++];
            s->text += c;
        }
        return s;
    }

    std::unique_ptr<Expr> double_quoted() {
        pos_++;
        auto s = node(Expr::String);
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            char c = s_[pos_++];
            if (c == '"') break;
            // "$name", "${" and "{$" interpolate; any other "$" or "{" is an
            // ordinary byte, as in PHP ("^$|", "$1", "a$ b").
            const unsigned char next = pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0;
            // A backslash is consumed together with the character after it, so "\$a" reaches the
            // escape switch and never this test.
            if (c == '$' && (next == '_' || next == '{' || next >= 0x80 || std::isalpha(next)))
                fail("variables are not supported in strings");
            if (c == '{' && next == '$') fail("variables are not supported in strings");
            // A backslash as the very last byte is kept, and the next round reports the
            // unterminated string.
            if (c != '\\' || pos_ >= s_.size()) {
                s->text += c;
                continue;
            }
            char e = s_[pos_++];
            switch (e) {
                case 'n': s->text += '\n'; break;
                case 't': s->text += '\t'; break;
                case 'r': s->text += '\r'; break;
                case 'v': s->text += '\v'; break;
                case 'e': s->text += '\x1b'; break;
                case 'f': s->text += '\f'; break;
                case '\\': s->text += '\\'; break;
                case '$': s->text += '$'; break;
                case '"': s->text += '"'; break;
                case 'x':
                    if (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
                        int v = 0, n = 0;
                        // At most two hex digits are taken: "\x414" is "A" followed by "4".
                        while (n < 2 && pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
                            char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_++])));
                            v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : h - 'a' + 10);
                            n++;
                        }
                        s->text += static_cast<char>(v);
                    } else {
                        s->text += "\\x";
                    }
                    break;
                case 'u':
                    if (pos_ < s_.size() && s_[pos_] == '{') {
                        size_t close = s_.find('}', pos_);
                        if (close == std::string_view::npos) fail("bad \\u escape");
                        unsigned long cp = std::strtoul(std::string(s_.substr(pos_ + 1, close - pos_ - 1)).c_str(), nullptr, 16);
                        if (cp > 0x10FFFF) fail("code point out of range in \\u escape");
                        tavun::value::utf8::append(s->text, static_cast<uint32_t>(cp));
                        pos_ = close + 1;
                    } else {
                        s->text += "\\u";
                    }
                    break;
                default:
                    // One to three octal digits: "\101" is 1*64 + 0*8 + 1 = 65, "A". Three digits
                    // can reach 511, so the mask keeps the low byte and "\400" becomes byte 0.
                    if (e >= '0' && e <= '7') {
                        int v = e - '0', n = 1;
                        while (n < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7') {
                            v = v * 8 + (s_[pos_++] - '0');
                            n++;
                        }
                        s->text += static_cast<char>(v & 0xFF);
                    } else {
                        // An unknown escape keeps its backslash, so a pattern such as "\d+"
                        // arrives unchanged.
                        s->text += '\\';
                        s->text += e;
                    }
            }
        }
        return s;
    }
};

}  // namespace

std::unique_ptr<Expr> parse(std::string_view source) { return Parser(source).whole(); }

// Nested operators are parenthesised to make the grouping visible: -1|2 shows as (-(int:1) |
// int:2). String text is written raw, without quotes or escapes.
std::string show(const Expr& e) {
    switch (e.kind) {
        case Expr::Int: return "int:" + std::to_string(e.i);
        case Expr::Float: {
            char buf[64];
            // Seventeen significant digits tell any two different doubles apart; 0.1 shows as
            // float:0.10000000000000001.
            std::snprintf(buf, sizeof buf, "%.17g", e.f);
            return std::string("float:") + buf;
        }
        case Expr::String: return "str:" + e.text;
        case Expr::Bool: return e.b ? "true" : "false";
        case Expr::Null: return "null";
        case Expr::Constant: return "const:" + e.text;
        case Expr::Negate: return "-(" + show(*e.operand) + ")";
        case Expr::BitOr: return "(" + show(*e.operand) + " | " + show(*e.right) + ")";
        case Expr::Array: {
            std::string out = "[";
            for (size_t i = 0; i < e.items.size(); i++) {
                if (i) out += ", ";
                if (e.items[i].key) out += show(*e.items[i].key) + " => ";
                out += show(*e.items[i].value);
            }
            return out + "]";
        }
        case Expr::Call: {
            std::string out = e.text + "(";
            for (size_t i = 0; i < e.args.size(); i++) {
                if (i) out += ", ";
                out += show(*e.args[i]);
            }
            return out + ")";
        }
    }
    return "?";
}

}  // namespace conformance
