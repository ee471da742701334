// The JSON writer.
#include <cmath>
#include <vector>

#include "builtins/json/json.h"
#include "value/utf8.h"
#include "objects/serialize/object_bridge.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::builtins {

namespace {

thread_local int64_t t_last_error = 0;

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
    char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15], HEX[unit & 15]};
    out.append(buf, 6);
}

// Escape class of each ASCII byte under the flags in effect: 0 copy as is,
// 1 needs handling.
struct EscapeTable {
    bool special[128];
    explicit EscapeTable(int64_t flags) {
        for (int c = 0; c < 128; c++) special[c] = c < 0x20;
        special[static_cast<int>('"')] = true;
        special[static_cast<int>('\\')] = true;
        if (!(flags & JSON_UNESCAPED_SLASHES)) special[static_cast<int>('/')] = true;
        if (flags & JSON_HEX_TAG) special[static_cast<int>('<')] = special[static_cast<int>('>')] = true;
        if (flags & JSON_HEX_AMP) special[static_cast<int>('&')] = true;
        if (flags & JSON_HEX_APOS) special[static_cast<int>('\'')] = true;
    }
};

void write_valid_string(std::string_view s, int64_t flags, std::string& out) {
    EscapeTable table(flags);
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (!table.special[c]) {
                p++;
                continue;
            }
            out.append(run, static_cast<size_t>(p - run));
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case '"': out += (flags & JSON_HEX_QUOT) ? "\\u0022" : "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '/': out += "\\/"; break;
                case '<': out += "\\u003C"; break;
                case '>': out += "\\u003E"; break;
                case '&': out += "\\u0026"; break;
                case '\'': out += "\\u0027"; break;
                default: append_u_escape(out, c); break;
            }
            p++;
            run = p;
            continue;
        }
        if (flags & JSON_UNESCAPED_UNICODE) {
            p++;
            continue;
        }
        out.append(run, static_cast<size_t>(p - run));
        uint32_t cp;
        value::next_utf8_char(p, end, cp);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 | (cp >> 10));
            append_u_escape(out, 0xDC00 | (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        run = p;
    }
    out.append(run, static_cast<size_t>(end - run));
}

bool is_list(const TavunArray& a) {
    if (a.packed) return true;
    int64_t i = 0;
    for (const Entry& e : a.entries) {
        if (type_code(e.key) != TAVUN_T_INT || value::int_of(e.key) != i) return false;
        i++;
    }
    return true;
}

void newline_indent(std::string& out, int64_t level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 4, ' ');
}

void write_key(const Pval& key, int64_t flags, std::string& out) {
    if (type_code(key) == TAVUN_T_INT) {
        out += '"';
        out += std::to_string(value::int_of(key));
        out += '"';
    } else {
        json_write_string(value::string_bytes(key), flags, out);
    }
}

// One call of the writer: the containers on the current path, to find a
// value that contains itself.
class Writer {
public:
    Writer(int64_t flags, int64_t max_depth, std::string& out) : flags_(flags), max_depth_(max_depth), out_(out) {}

    void value(Pval v, int64_t depth) {
        switch (type_code(v)) {
            case TAVUN_T_BOOL: out_ += v.payload ? "true" : "false"; return;
            case TAVUN_T_INT: out_ += std::to_string(value::int_of(v)); return;
            case TAVUN_T_FLOAT: {
                double d = value::float_of(v);
                if (!std::isfinite(d)) {
                    note_json_error(JSON_ERROR_INF_OR_NAN);
                    out_ += '0';
                    return;
                }
                json_write_float(d, flags_, out_);
                return;
            }
            case TAVUN_T_STRING: json_write_string(value::string_bytes(v), flags_, out_); return;
            case TAVUN_T_ARRAY: array(v, depth); return;
            case TAVUN_T_OBJECT: object(v, depth); return;
            case TAVUN_T_REFERENCE: {
                auto* cell = reinterpret_cast<RefCell*>(v.payload);
                if (!cell) break;
                if (!enter(cell, depth)) return;
                value(cell->value, depth);
                leave();
                return;
            }
            default: break;
        }
        out_ += "null";
    }

private:
    // False (with "null" written and the error noted) when `block` is
    // already on the path or the level is too deep.
    bool enter(const void* block, int64_t depth) {
        for (const void* b : path_) {
            if (b == block) {
                note_json_error(JSON_ERROR_RECURSION);
                out_ += "null";
                return false;
            }
        }
        if (depth >= max_depth_) {
            note_json_error(JSON_ERROR_DEPTH);
            out_ += "null";
            return false;
        }
        path_.push_back(block);
        return true;
    }
    void leave() { path_.pop_back(); }

    void array(Pval v, int64_t depth) {
        const TavunArray* a = value::array_block(v);
        if (depth >= max_depth_) {
            note_json_error(JSON_ERROR_DEPTH);
            out_ += "null";
            return;
        }
        if (!a || a->count() == 0) {
            out_ += (flags_ & JSON_FORCE_OBJECT) ? "{}" : "[]";
            return;
        }
        if (!enter(a, depth)) return;
        bool as_object = (flags_ & JSON_FORCE_OBJECT) || !is_list(*a);
        bool pretty = flags_ & JSON_PRETTY_PRINT;
        out_ += as_object ? '{' : '[';
        // Entries are read through the block on every step: a jsonSerialize
        // method further down may change an unshared array in place.
        for (uint64_t i = 0; i < a->count(); i++) {
            Entry e = a->entries.ptr[i];
            if (i > 0) out_ += ',';
            if (pretty) newline_indent(out_, depth + 1);
            if (as_object) {
                write_key(e.key, flags_, out_);
                out_ += pretty ? ": " : ":";
            }
            value(e.value, depth + 1);
        }
        if (pretty) newline_indent(out_, depth);
        out_ += as_object ? '}' : ']';
        leave();
    }

    void object(Pval v, int64_t depth) {
        if (!objects::bridge::is_instance(v)) {
            out_ += "{}";
            return;
        }
        Pval backing;
        switch (objects::bridge::enum_case(v, backing)) {
            case 1: value(backing, depth); return;
            case 2:
                note_json_error(JSON_ERROR_NON_BACKED_ENUM);
                out_ += '0';
                return;
            default: break;
        }
        const void* block = reinterpret_cast<const void*>(v.payload);
        if (objects::bridge::has_method(v, "jsonSerialize") && objects::bridge::instance_of(v, "JsonSerializable")) {
            if (!enter(block, depth)) return;
            Pval r = objects::bridge::call_method(v, "jsonSerialize", nullptr, 0);
            // An object that serializes as itself is written by its
            // properties, as PHP does.
            if (type_code(r) == TAVUN_T_OBJECT && r.payload == v.payload)
                props(v, depth);
            else
                value(r, depth);
            leave();
            return;
        }
        if (!enter(block, depth)) return;
        props(v, depth);
        leave();
    }

    void props(Pval v, int64_t depth) {
        auto list = objects::bridge::public_props(v);
        if (list.empty()) {
            out_ += "{}";
            return;
        }
        bool pretty = flags_ & JSON_PRETTY_PRINT;
        out_ += '{';
        bool first = true;
        for (auto& [name, val] : list) {
            if (!first) out_ += ',';
            first = false;
            if (pretty) newline_indent(out_, depth + 1);
            json_write_string(name, flags_, out_);
            out_ += pretty ? ": " : ":";
            value(val, depth + 1);
        }
        if (pretty) newline_indent(out_, depth);
        out_ += '}';
    }

    int64_t flags_;
    int64_t max_depth_;
    std::string& out_;
    std::vector<const void*> path_;
};

}  // namespace

int64_t json_last_error() { return t_last_error; }
void set_json_last_error(int64_t code) { t_last_error = code; }
void note_json_error(int64_t code) {
    if (t_last_error == 0) t_last_error = code;
}

const char* json_error_message(int64_t code) {
    switch (code) {
        case 0: return "No error";
        case 1: return "Maximum stack depth exceeded";
        case 2: return "State mismatch (invalid or malformed JSON)";
        case 3: return "Control character error, possibly incorrectly encoded";
        case 4: return "Syntax error";
        case 5: return "Malformed UTF-8 characters, possibly incorrectly encoded";
        case 6: return "Recursion detected";
        case 7: return "Inf and NaN cannot be JSON encoded";
        case 8: return "Type is not supported";
        case 11: return "Non-backed enums have no default serialization";
        default: return "Unknown error";
    }
}

void json_write_float(double d, int64_t flags, std::string& out) {
    std::string t = value::float_roundtrip_text(d);  // -0.0 keeps its sign, as PHP writes it
    for (char& c : t)
        if (c == 'E') c = 'e';
    bool has_point = t.find('.') != std::string::npos;
    if (!(flags & JSON_PRESERVE_ZERO_FRACTION)) {
        if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    } else if (!has_point && t.find('e') == std::string::npos) {
        t += ".0";
    }
    out += t;
}

void json_write_string(std::string_view bytes, int64_t flags, std::string& out) {
    out += '"';
    if (value::utf8::is_valid(bytes)) {
        write_valid_string(bytes, flags, out);
    } else {
        std::string fixed = value::utf8::lossy(bytes);
        if (flags & JSON_INVALID_UTF8_IGNORE) {
            std::string kept;
            kept.reserve(fixed.size());
            for (size_t i = 0; i < fixed.size(); i++) {
                if (fixed.compare(i, 3, "\xEF\xBF\xBD") == 0) {
                    i += 2;
                    continue;
                }
                kept += fixed[i];
            }
            fixed.swap(kept);
        } else if (!(flags & JSON_INVALID_UTF8_SUBSTITUTE)) {
            note_json_error(JSON_ERROR_UTF8);
        }
        write_valid_string(fixed, flags, out);
    }
    out += '"';
}

void json_encode_value(Pval v, int64_t flags, int64_t depth, std::string& out, int64_t max_depth) {
    Writer w(flags, max_depth, out);
    w.value(v, depth);
}

}  // namespace tavun::builtins
