// The JSON writer.
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "builtins/json/json.h"
#include "gc/pin_frame.h"
#include "support/huge_pages.h"
#include "value/utf8.h"
#include "objects/serialize/object_bridge.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/int_text.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::builtins {

namespace {

const support::ScriptLocal<int64_t> t_last_error;

constexpr char HEX[] = "0123456789abcdef";

template <class Out>
void append_u_escape(Out& out, uint32_t unit) {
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

template <class Out>
void write_valid_string(std::string_view s, int64_t flags, Out& out) {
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
        // U+2028 and U+2029 end a line in JavaScript: escaped even as UTF-8
        // unless the caller says otherwise.
        const bool line_terminator = c == 0xE2 && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                                     (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
        if ((flags & JSON_UNESCAPED_UNICODE) &&
            (!line_terminator || (flags & JSON_UNESCAPED_LINE_TERMINATORS))) {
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

template <class Out>
void newline_indent(Out& out, int64_t level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 4, ' ');
}

template <class Out>
void write_float_to(double d, int64_t flags, Out& out) {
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

// A string value, or an object key when `key` is set. Invalid UTF-8 under
// JSON_PARTIAL_OUTPUT_ON_ERROR (without a flag that repairs it) is written
// as null, or as the empty key, as php-cli writes it.
template <class Out>
void write_string_to(std::string_view bytes, int64_t flags, Out& out, bool key = false) {
    const bool valid = value::utf8::is_valid(bytes);
    if (!valid && (flags & JSON_PARTIAL_OUTPUT_ON_ERROR) &&
        !(flags & (JSON_INVALID_UTF8_IGNORE | JSON_INVALID_UTF8_SUBSTITUTE))) {
        note_json_error(JSON_ERROR_UTF8);
        out += key ? "\"\"" : "null";
        return;
    }
    out += '"';
    if (valid) {
        write_valid_string(bytes, flags, out);
    } else {
        const bool ignore = flags & JSON_INVALID_UTF8_IGNORE;
        if (!ignore && !(flags & JSON_INVALID_UTF8_SUBSTITUTE)) note_json_error(JSON_ERROR_UTF8);
        std::string fixed = value::utf8::php_repaired(bytes, !ignore);
        write_valid_string(fixed, flags, out);
    }
    out += '"';
}

template <class Out>
void write_key(const Pval& key, int64_t flags, Out& out) {
    if (type_code(key) == TAVUN_T_INT) {
        char digits[24];
        out += '"';
        out += value::int_text(value::int_of(key), digits);
        out += '"';
    } else {
        write_string_to(value::string_bytes(key), flags, out, true);
    }
}

// One call of the writer. It walks with a stack of its own, not the native
// one: a value nested a million levels deep (json_decode makes one without
// trouble) is written like any other, however large the depth allowed. The
// containers on the current path are kept in a hashed set as well, to find
// a value that contains itself without a scan per level.
template <class Out>
class Writer {
public:
    Writer(int64_t flags, int64_t max_depth, Out& out) : flags_(flags), max_depth_(max_depth), out_(out) {}

    void write(Pval v, int64_t depth) {
        emit(v, depth, 0);
        while (!stack_.empty()) step();
    }

private:
    // An open container: an array read through its block on every step (a
    // jsonSerialize method further down may change an unshared array in
    // place), or an object's public properties.
    struct Frame {
        const TavunArray* array = nullptr;
        std::vector<std::pair<std::string, Pval>> props;
        uint64_t next = 0;
        int64_t depth = 0;
        bool as_object = false;
        int leaves = 0;  // path entries to leave when the container closes
    };

    bool pretty() const { return flags_ & JSON_PRETTY_PRINT; }

    // Writes `v` whole when it is a scalar, or opens it; `leaves` path
    // entries are left once it is written (at once, or when its container
    // closes).
    void emit(Pval v, int64_t depth, int leaves) {
        for (;;) {
            switch (type_code(v)) {
                case TAVUN_T_BOOL: out_ += v.payload ? "true" : "false"; break;
                case TAVUN_T_INT: {
                    char digits[24];
                    out_ += value::int_text(value::int_of(v), digits);
                    break;
                }
                case TAVUN_T_FLOAT: {
                    double d = value::float_of(v);
                    if (!std::isfinite(d)) {
                        note_json_error(JSON_ERROR_INF_OR_NAN);
                        out_ += '0';
                        break;
                    }
                    write_float_to(d, flags_, out_);
                    break;
                }
                case TAVUN_T_STRING: {
                    std::string_view s = value::string_bytes(v);
                    if (flags_ & JSON_NUMERIC_CHECK) {
                        // A numeric string is written as the number it reads
                        // as; one beyond the float range stays a string.
                        const value::NumericPrefix n = value::parse_numeric_prefix(s);
                        if (n.kind == value::NUMERIC_WHOLE && (!n.is_float || std::isfinite(n.d))) {
                            if (!n.is_float) {
                                char digits[24];
                                out_ += value::int_text(n.i, digits);
                            } else {
                                write_float_to(n.d, flags_, out_);
                            }
                            break;
                        }
                    }
                    write_string_to(s, flags_, out_);
                    break;
                }
                case TAVUN_T_ARRAY:
                    if (open_array(v, depth, leaves)) return;
                    break;
                case TAVUN_T_OBJECT: {
                    // A handle under the object code (the key-value store's,
                    // or one without a block) is no class instance: null,
                    // like every other native handle.
                    if (!objects::bridge::is_instance(v)) {
                        out_ += "null";
                        break;
                    }
                    Pval backing;
                    int kind = objects::bridge::enum_case(v, backing);
                    if (kind == 1) {
                        v = backing;
                        continue;
                    }
                    if (kind == 2) {
                        note_json_error(JSON_ERROR_NON_BACKED_ENUM);
                        out_ += '0';
                        break;
                    }
                    const void* block = reinterpret_cast<const void*>(v.payload);
                    if (!enter(block, depth)) break;
                    ++leaves;
                    if (objects::bridge::has_method(v, "jsonSerialize") &&
                        objects::bridge::instance_of(v, "JsonSerializable")) {
                        Pval r = objects::bridge::call_method(v, "jsonSerialize", nullptr, 0);
                        // An object that serializes as itself is written by
                        // its properties, as PHP does. Any other result is
                        // held only here: pinned until the write ends.
                        if (!(type_code(r) == TAVUN_T_OBJECT && r.payload == v.payload)) {
                            pins_.pin(r);
                            v = r;
                            continue;
                        }
                    }
                    if (open_props(v, depth, leaves)) return;
                    break;
                }
                case TAVUN_T_REFERENCE: {
                    auto* cell = reinterpret_cast<RefCell*>(v.payload);
                    if (!cell) {
                        out_ += "null";
                        break;
                    }
                    if (!enter(cell, depth)) break;
                    ++leaves;
                    v = cell->value;
                    continue;
                }
                case TAVUN_T_STREAM:
                    // A stream is a resource, which JSON cannot hold.
                    note_json_error(JSON_ERROR_UNSUPPORTED_TYPE);
                    out_ += "null";
                    break;
                default: out_ += "null"; break;
            }
            for (int i = 0; i < leaves; ++i) leave();
            return;
        }
    }

    // True when a frame was pushed; otherwise the array was written whole.
    bool open_array(Pval v, int64_t depth, int leaves) {
        const TavunArray* a = value::array_block(v);
        if (depth >= max_depth_) {
            note_json_error(JSON_ERROR_DEPTH);
            out_ += "null";
            return false;
        }
        if (!a || a->count() == 0) {
            out_ += (flags_ & JSON_FORCE_OBJECT) ? "{}" : "[]";
            return false;
        }
        if (!enter(a, depth)) return false;
        Frame f;
        f.array = a;
        f.depth = depth;
        f.as_object = (flags_ & JSON_FORCE_OBJECT) || !is_list(*a);
        f.leaves = leaves + 1;
        out_ += f.as_object ? '{' : '[';
        stack_.push_back(std::move(f));
        return true;
    }

    bool open_props(Pval v, int64_t depth, int leaves) {
        auto list = objects::bridge::public_props(v);
        if (list.empty()) {
            out_ += "{}";
            return false;
        }
        Frame f;
        f.props = std::move(list);
        f.depth = depth;
        f.as_object = true;
        f.leaves = leaves;
        out_ += '{';
        stack_.push_back(std::move(f));
        return true;
    }

    // The next member of the innermost open container, or its close.
    void step() {
        Frame& f = stack_.back();
        uint64_t n = f.array ? f.array->count() : f.props.size();
        if (f.next >= n) {
            if (pretty()) newline_indent(out_, f.depth);
            out_ += f.as_object ? '}' : ']';
            int leaves = f.leaves;
            stack_.pop_back();
            for (int i = 0; i < leaves; ++i) leave();
            return;
        }
        uint64_t i = f.next++;
        if (i > 0) out_ += ',';
        if (pretty()) newline_indent(out_, f.depth + 1);
        Pval item;
        if (f.array) {
            Entry e = f.array->entries.ptr[i];
            if (f.as_object) {
                write_key(e.key, flags_, out_);
                out_ += pretty() ? ": " : ":";
            }
            item = e.value;
        } else {
            write_string_to(f.props[i].first, flags_, out_, true);
            out_ += pretty() ? ": " : ":";
            item = f.props[i].second;
        }
        int64_t depth = f.depth + 1;  // `f` may move when emit pushes
        emit(item, depth, 0);
    }

    // False (with "null" written and the error noted) when `block` is
    // already on the path or the level is too deep.
    // The blocks on the path: the first NEAR_PATH by a scan of `path_`,
    // deeper ones also in `on_path_`, so a document of a few levels costs
    // no hash-set insert and erase per container.
    static constexpr size_t NEAR_PATH = 32;
    bool on_path(const void* block) const {
        const size_t near = std::min(path_.size(), NEAR_PATH);
        for (size_t i = 0; i < near; i++)
            if (path_[i] == block) return true;
        return path_.size() > NEAR_PATH && on_path_.count(block);
    }
    bool enter(const void* block, int64_t depth) {
        if (on_path(block)) {
            note_json_error(JSON_ERROR_RECURSION);
            out_ += "null";
            return false;
        }
        if (depth >= max_depth_) {
            note_json_error(JSON_ERROR_DEPTH);
            out_ += "null";
            return false;
        }
        if (path_.size() >= NEAR_PATH) on_path_.insert(block);
        path_.push_back(block);
        return true;
    }
    void leave() {
        if (path_.size() > NEAR_PATH) on_path_.erase(path_.back());
        path_.pop_back();
    }

    int64_t flags_;
    int64_t max_depth_;
    Out& out_;
    std::vector<Frame> stack_;
    std::vector<const void*> path_;
    std::unordered_set<const void*> on_path_;
    gc::PinFrame pins_;
};

}  // namespace

int64_t json_last_error() { return *t_last_error; }
void set_json_last_error(int64_t code) { *t_last_error = code; }
void note_json_error(int64_t code) {
    if (*t_last_error == 0) *t_last_error = code;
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

void json_write_float(double d, int64_t flags, std::string& out) { write_float_to(d, flags, out); }

void json_write_string(std::string_view bytes, int64_t flags, std::string& out) { write_string_to(bytes, flags, out); }

void json_encode_value(Pval v, int64_t flags, int64_t depth, std::string& out, int64_t max_depth) {
    Writer<std::string> w(flags, max_depth, out);
    w.write(v, depth);
}

void json_encode_value(Pval v, int64_t flags, int64_t depth, support::HugeString& out, int64_t max_depth) {
    Writer<support::HugeString> w(flags, max_depth, out);
    w.write(v, depth);
}

}  // namespace tavun::builtins
