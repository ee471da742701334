// The JSON value builder and the json_decode / json_encode entry logic.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "callable/callable.h"
#include "errors/errors.h"
#include "builtins/json/json.h"
#include "builtins/json/lex.h"
#include "value/utf8.h"
#include "objects/object.h"
#include "value/convert.h"
#include "objects/serialize/object_bridge.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::builtins {

namespace {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives an int when the number fits 64 bits, else a float. A run with '.', 'e' or 'E' skips the
// integer path; an integer run without digits, or with a stray character, gives int 0.
Pval parse_number(std::string_view run) {
    bool is_float = run.find_first_of(".eE") != std::string_view::npos;
    std::string_view body = run;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (!is_float) {
        bool neg = !body.empty() && body[0] == '-' && run[0] != '+';
        std::string_view digits = neg ? body.substr(1) : body;
        if (digits.empty()) return value::integer(0);
        uint64_t acc = 0;
        bool overflow = false;
        for (char c : digits) {
            if (c < '0' || c > '9') return value::integer(0);
            if (!overflow) {
                // The bound, 1844674407370955160, leaves room for acc * 10 + 9, so the product
                // can't wrap. After an overflow the loop only checks that the rest are digits.
                if (acc > (UINT64_MAX - 9) / 10) overflow = true;
                else acc = acc * 10 + static_cast<uint64_t>(c - '0');
            }
        }
        // The negative side reaches one further: -9223372036854775808 has acc equal to 2^63, and 0
        // - acc casts to INT64_MIN. Without the sign, the same digits exceed the limit and become
        // a float.
        uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
        if (!overflow && acc <= limit) return value::integer(neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc));
        // Outside the 64-bit range: a float, as PHP gives, never the int 0,
        // which would silently change the number.
        is_float = true;
    }
    double d = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // from_chars leaves d untouched here, so strtod settles it: 1e999 becomes infinity. It needs a
    // terminated string, hence the copy.
    if (r.ec == std::errc::result_out_of_range) {
        std::string s(body);
        d = std::strtod(s.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        d = 0.0;
    }
    return value::floating(d);
}

// Builds the value in one pass, keeping open containers on its own stack so that deep nesting
// doesn't use up the native one. Both the text and the options must outlive it.
class Builder {
public:
    Builder(std::string_view text, const DecodeOptions& o) : t_(text), o_(o) {}

    // Alternates between starting a value and attaching finished ones to their parents. For
    // [1,{"a":2}] the 1 is pushed, the comma leads back to open the object, 2 is set under "a",
    // '}' finishes the object, which is pushed in turn, and ']' finishes the list.
    Pval run() {
        Pval v;
        for (;;) {
            if (!parse_value_start(v)) return value::null();  // too deep
            if (!pending_complete_) continue;                  // a container was opened
            // Hand the finished value to the enclosing containers.
            for (;;) {
                if (stack_.empty()) return v;
                Frame& f = stack_.back();
                if (f.object)
                    f.arr.set(f.key, v);
                else
                    f.arr.push(v);
                skip_ws();
                // Anything but a comma closes the container, the end of the text included: [1,2
                // yields the same list as [1,2].
                char c = p_ < t_.size() ? t_[p_++] : '\0';
                if (c == ',') {
                    if (!f.object) break;            // next element
                    if (begin_member(f)) break;      // next member's value
                }
                v = finish_top();
            }
        }
    }

private:
    // An open container; key names the member whose value is still being read and stays null for a
    // list.
    struct Frame {
        TavunArray arr;
        bool object;
        Pval key;
    };

    // Parses a value from p_. A scalar or an empty container: sets `v` and
    // pending_complete_. An opened container: pushes it and clears
    // pending_complete_. False when the depth limit is passed.
    bool parse_value_start(Pval& v) {
        pending_complete_ = true;
        skip_ws();
        if (p_ >= t_.size()) {
            v = value::null();
            return true;
        }
        char c = t_[p_];
        switch (c) {
            case '"': v = value::from_str(read_string()); return true;
            case '[':
            case '{': {
                // The stack size counts containers already open: with max_depth 2, [[1]] passes
                // and the third bracket of [[[1]]] is refused. Zero or less turns the check off.
                // No value owns the open arrays yet, so their storage is freed here.
                if (o_.max_depth > 0 && static_cast<int64_t>(stack_.size()) >= o_.max_depth) {
                    for (Frame& f : stack_) f.arr.free_storage();
                    stack_.clear();
                    return false;
                }
                p_++;
                stack_.push_back(Frame{TavunArray::with_capacity(0), c == '{', value::null()});
                Frame& f = stack_.back();
                skip_ws();
                char close = c == '[' ? ']' : '}';
                if (p_ < t_.size() && t_[p_] == close) {
                    p_++;
                    v = finish_top();
                    return true;
                }
                if (f.object && !begin_member(f)) {
                    v = finish_top();
                    return true;
                }
                pending_complete_ = false;
                return true;
            }
            case 't':
            case 'f': {
                size_t s = p_;
                while (p_ < t_.size() && is_ascii_alpha(t_[p_])) p_++;
                // Only the exact run "true" gives true; any other word starting with t or f gives
                // false.
                v = value::boolean(t_.substr(s, p_ - s) == "true");
                return true;
            }
            case 'n':
                while (p_ < t_.size() && is_ascii_alpha(t_[p_])) p_++;
                v = value::null();
                return true;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    v = parse_number(json_lex::number_run(t_, p_));
                    return true;
                }
                // p_ stays on the unknown character, which run() then reads as the separator: [,1]
                // becomes [null,1].
                v = value::null();
                return true;
        }
    }

    // Reads a member's key and colon; false when no key follows.
    bool begin_member(Frame& f) {
        skip_ws();
        if (p_ >= t_.size() || t_[p_] != '"') return false;
        f.key = value::from_str(read_string());
        skip_ws();
        // The colon is optional here, so {"a" 1} reads like {"a":1}.
        if (p_ < t_.size() && t_[p_] == ':') p_++;
        return true;
    }

    // Copies the frame out before the pop destroys it, then makes its array a value, or an object
    // for braces unless assoc is set.
    Pval finish_top() {
        Frame f = stack_.back();
        stack_.pop_back();
        Pval arr = value::from_array(f.arr);
        if (f.object && !o_.assoc) return objects::bridge::std_object_from_array(arr);
        return arr;
    }

    void skip_ws() { json_lex::skip_white_space(t_, p_); }

    // The string whose opening quote is at p_; p_ ends past the closing quote.
    const std::string& read_string() {
        json_lex::read_string(t_, p_, buf_, json_lex::Escapes::Json);
        return buf_;
    }

    std::string_view t_;
    const DecodeOptions& o_;
    size_t p_ = 0;
    bool pending_complete_ = true;
    std::vector<Frame> stack_;
    // Reused for each string, so a reference from read_string() holds only until the next call.
    std::string buf_;
};

// JsonException with the error's text as message and its number as code.
[[noreturn]] void throw_json_exception(int64_t code) {
    const char* text = json_error_message(code);
    Pval e = errors::new_exception_of_class("JsonException", value::from_str(text), value::integer(code));
    throw callable::ScriptThrow(e, "JsonException", text);
}

}  // namespace

Pval json_decode_value(std::string_view text, const DecodeOptions& options) {
    Builder b(text, options);
    return b.run();
}

// Checks the whole text before building anything. The depth argument goes to json_validate only,
// with values below 1 passed as 0.
Pval json_decode_full(Pval text, Pval assoc, Pval depth, Pval flags) {
    int64_t fl = type_code(flags) == TAVUN_T_INT ? value::int_of(flags) : 0;
    int64_t max_depth = JSON_DEFAULT_DEPTH;
    if (type_code(depth) != TAVUN_T_ABSENT) {
        int64_t d = errors::int_form(depth);
        max_depth = d < 1 ? 0 : d;
    }
    set_json_last_error(0);
    // Must stay alive until the build ends, since bytes is a view into it.
    value::PhpBytes text_bytes(text);
    std::string_view bytes = text_bytes.bytes();
    int64_t err = 0;
    if (!value::utf8::is_valid(bytes)) {
        err = JSON_ERROR_UTF8;
    } else {
        err = json_validate(bytes, max_depth);
    }
    if (err) {
        // When throwing, the stored last error stays at the 0 set above; the code travels in the
        // exception instead.
        if (fl & JSON_THROW_ON_ERROR) throw_json_exception(err);
        set_json_last_error(err);
        return value::null();
    }
    DecodeOptions o;
    // The flag counts only when assoc is absent or null; an explicit false wins over
    // JSON_OBJECT_AS_ARRAY.
    o.assoc = (type_code(assoc) == TAVUN_T_ABSENT || type_code(assoc) == TAVUN_T_NULL) ? (fl & JSON_OBJECT_AS_ARRAY) != 0
                                                                                        : value::is_truthy(assoc);
    return json_decode_value(bytes, o);
}

// Neither validates nor touches the last error: invalid UTF-8 is replaced up front and malformed
// text yields whatever the builder makes of it.
Pval json_decode_short(Pval text, Pval assoc) {
    std::string bytes = value::utf8::lossy(value::to_php_bytes(text).bytes());
    DecodeOptions o;
    o.assoc = value::is_truthy(assoc);
    o.lenient = true;
    o.max_depth = JSON_DEFAULT_DEPTH;
    return json_decode_value(bytes, o);
}

Pval json_encode_flags(Pval v, int64_t flags, int64_t max_depth) {
    // note_json_error keeps the first code it is given, so a stale one would make this call look
    // failed.
    set_json_last_error(0);
    support::HugeString out;
    json_encode_value(v, flags, 0, out, max_depth);
    int64_t err = json_last_error();
    if (err) {
        if (flags & JSON_THROW_ON_ERROR) {
            set_json_last_error(0);
            throw_json_exception(err);
        }
        // With partial output the text is returned while the last error stays set for the script
        // to query.
        if (!(flags & JSON_PARTIAL_OUTPUT_ON_ERROR)) return value::boolean(false);
    }
    return value::from_bytes(out);
}

}  // namespace tavun::builtins
