// The binary property-list writer.
//
// Objects are written in the order of a depth-first walk, each container
// before its contents; equal values are never shared. A PHP array is an
// array object when it is a non-empty list, else a dictionary with string
// keys (all keys first, then the values' subtrees). Strings are ASCII
// objects, UTF-16 objects when they are valid UTF-8 with other characters,
// and data objects when they are not valid UTF-8, so no byte is lost.
// Object references and offsets widen to 4 and 8 bytes as the count and the
// document grow, as the format allows, instead of being truncated.
//
// The walk keeps its own stack, so nesting depth costs no native stack, and
// it calls nothing that throws: the exception for an unsupported value is
// raised after every native container is gone.
#include "plist.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::native {

using namespace tavun::compiled;

namespace {

enum class Kind : uint8_t { Bool, Int, Float, Ascii, Utf16, Data, Array, Dict };

struct Obj {
    Kind kind;
    uint64_t bits = 0;           // bool, int, float
    std::string bytes;           // strings: ASCII, UTF-16BE or raw data
    std::vector<uint64_t> refs;  // array elements; dict keys then values
    uint64_t pairs = 0;          // dict: number of pairs
};

std::string_view bytes_of(const Pval& v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return {p, n};
}

// UTF-16BE of valid UTF-8, or false for bytes that are not valid UTF-8.
bool utf16_of(std::string_view s, std::string& out) {
    auto unit = [&](uint32_t u) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    };
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c, len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F, len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F, len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07, len = 4;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return true;
}

Obj string_obj(std::string_view s) {
    Obj o;
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) > 0x7F) ascii = false;
    if (ascii) {
        o.kind = Kind::Ascii;
        o.bytes.assign(s);
    } else if (utf16_of(s, o.bytes)) {
        o.kind = Kind::Utf16;
    } else {
        o.kind = Kind::Data;
        o.bytes.assign(s);
    }
    return o;
}

bool is_nonempty_list(Pval a) {
    uint64_t n = tavun_array_iter_len(a);
    if (n == 0) return false;
    for (uint64_t i = 0; i < n; i++) {
        Pval k = tavun_array_iter_key(a, i);
        if (TAVUN_TYPE_CODE(k) != TAVUN_T_INT || static_cast<int64_t>(k.payload) != static_cast<int64_t>(i))
            return false;
    }
    return true;
}

struct Walk {
    std::vector<Obj> objs;
    bool unsupported = false;

    struct Open {
        Pval array;
        uint64_t obj, next, count;
    };
    std::vector<Open> open;

    // The object of one value: scalars at once, arrays reserved and opened.
    uint64_t visit(Pval v) {
        uint64_t index = objs.size();
        Obj o;
        switch (TAVUN_TYPE_CODE(v)) {
            case TAVUN_T_BOOL: o.kind = Kind::Bool, o.bits = v.payload ? 1 : 0; break;
            case TAVUN_T_INT: o.kind = Kind::Int, o.bits = v.payload; break;
            case TAVUN_T_FLOAT: o.kind = Kind::Float, o.bits = v.payload; break;
            case TAVUN_T_STRING: o = string_obj(bytes_of(v)); break;
            case TAVUN_T_ARRAY: {
                uint64_t n = tavun_array_iter_len(v);
                objs.push_back(Obj{});
                if (is_nonempty_list(v)) {
                    objs[index].kind = Kind::Array;
                } else {
                    objs[index].kind = Kind::Dict;
                    objs[index].pairs = n;
                    for (uint64_t i = 0; i < n; i++) {
                        Pval k = tavun_array_iter_key(v, i);
                        std::string text = TAVUN_TYPE_CODE(k) == TAVUN_T_INT
                                               ? std::to_string(static_cast<int64_t>(k.payload))
                                               : std::string(bytes_of(k));
                        objs[index].refs.push_back(objs.size());
                        objs.push_back(string_obj(text));
                    }
                }
                open.push_back(Open{v, index, 0, n});
                return index;
            }
            default:
                // No plist form (null, objects, resources): the whole tree
                // is still walked, and the caller refuses it afterwards.
                unsupported = true;
                o.kind = Kind::Bool;
                break;
        }
        objs.push_back(std::move(o));
        return index;
    }

    void run(Pval root) {
        visit(root);
        while (!open.empty()) {
            Open& top = open.back();
            if (top.next == top.count) {
                open.pop_back();
                continue;
            }
            uint64_t owner = top.obj;
            Pval v = tavun_array_iter_val(top.array, top.next++);
            if (TAVUN_TYPE_CODE(v) == TAVUN_T_REFERENCE) v = *reinterpret_cast<Pval*>(v.payload);
            uint64_t child = visit(v);  // may grow `open` and invalidate `top`
            objs[owner].refs.push_back(child);
        }
    }
};

void put_uint(std::string& out, uint64_t v, unsigned size) {
    for (unsigned i = size; i-- > 0;) out += static_cast<char>(v >> (8 * i));
}

unsigned width(uint64_t max) { return max < 0x100 ? 1 : max < 0x10000 ? 2 : max < 0x100000000ull ? 4 : 8; }

void put_marker(std::string& out, uint8_t type, uint64_t length) {
    if (length < 15) {
        out += static_cast<char>(type | length);
        return;
    }
    out += static_cast<char>(type | 0x0F);
    unsigned w = width(length);
    out += static_cast<char>(0x10 | (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3));
    put_uint(out, length, w);
}

void encode(std::string& out, const Obj& o, unsigned ref) {
    switch (o.kind) {
        case Kind::Bool: out += static_cast<char>(o.bits ? 0x09 : 0x08); break;
        case Kind::Int: {
            int64_t v = static_cast<int64_t>(o.bits);
            if (v >= 0 && v < 0x100) out += '\x10', put_uint(out, o.bits, 1);
            else if (v >= 0 && v < 0x10000) out += '\x11', put_uint(out, o.bits, 2);
            else if (v >= 0 && v < 0x100000000ll) out += '\x12', put_uint(out, o.bits, 4);
            else out += '\x13', put_uint(out, o.bits, 8);
            break;
        }
        case Kind::Float: out += '\x23', put_uint(out, o.bits, 8); break;
        case Kind::Ascii: put_marker(out, 0x50, o.bytes.size()), out += o.bytes; break;
        case Kind::Utf16: put_marker(out, 0x60, o.bytes.size() / 2), out += o.bytes; break;
        case Kind::Data: put_marker(out, 0x40, o.bytes.size()), out += o.bytes; break;
        case Kind::Array:
            put_marker(out, 0xA0, o.refs.size());
            for (uint64_t r : o.refs) put_uint(out, r, ref);
            break;
        case Kind::Dict:
            // refs: the keys, then the values, pairwise in order.
            put_marker(out, 0xD0, o.pairs);
            for (uint64_t r : o.refs) put_uint(out, r, ref);
            break;
    }
}

// The document, or false when the tree holds a value without a plist form.
Pval build(Pval root) {
    Walk w;
    w.run(root);
    if (w.unsupported) return boolean(false);
    uint64_t n = w.objs.size();
    // 256 objects already take 2-byte references; beyond 65,536 objects the
    // references widen to 4 bytes (and 8 past 2^32).
    unsigned ref = n < 0x100 ? 1 : n <= 0x10000 ? 2 : n <= 0x100000000ull ? 4 : 8;
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(n);
    for (const Obj& o : w.objs) {
        offsets.push_back(out.size());
        encode(out, o, ref);
    }
    uint64_t table = out.size();
    unsigned off = width(table);
    for (uint64_t o : offsets) put_uint(out, o, off);
    out.append(6, '\0');
    out += static_cast<char>(off);
    out += static_cast<char>(ref);
    put_uint(out, n, 8);
    put_uint(out, 0, 8);
    put_uint(out, table, 8);
    return tavun_pval_string(out.data(), out.size());
}

Pval m_binary(Pval value) {
    Frame<2> f;
    f.enter_with({value});
    f[1] = build(f[0]);
    if (TAVUN_TYPE_CODE(f[1]) == TAVUN_T_BOOL) {
        Pval msg = str("Plist cannot hold a unsupported");
        throw_value(tavun_new_builtin_exception("InvalidArgumentException", 24, msg, integer(0)));
    }
    return f.leave(f[1]);
}

Pval bytes_value(uint64_t v, unsigned size) {
    std::string out;
    put_uint(out, v, size);
    return tavun_pval_string(out.data(), out.size());
}

Pval m_big_endian_double(Pval value) {
    Pval fv = TAVUN_TYPE_CODE(value) == TAVUN_T_FLOAT ? value : tavun_floatval(value);
    return bytes_value(fv.payload, 8);
}

Pval m_uint(Pval value, Pval size) {
    uint64_t v = tavun_intval(value).payload;
    int64_t s = static_cast<int64_t>(tavun_intval(size).payload);
    return bytes_value(v, s == 1 ? 1 : s == 2 ? 2 : 4);
}

Pval marker_value(uint8_t type, uint64_t length) {
    std::string out;
    put_marker(out, type, length);
    return tavun_pval_string(out.data(), out.size());
}

Pval m_marker(Pval type, Pval length) {
    return marker_value(static_cast<uint8_t>(tavun_intval(type).payload),
                        tavun_intval(length).payload);
}

Pval m_construct(Pval self) {
    (void)self;
    return null();
}

}  // namespace

Pval plist_binary(Pval root) { return m_binary(root); }

void register_plist(uint32_t id) {
    static const char NAME[] = "Tavun\\Native\\Plist";
    tavun_register_class(id, NAME, sizeof NAME - 1, 0, nullptr, 0, nullptr, 0, 0);
    auto method = [id](const char* name, const void* entry, uint32_t arity, uint32_t flags) {
        tavun_register_method_gc(id, name, std::strlen(name), entry, arity, flags, TAVUN_FUNCTION_GC_ABI);
    };
    method("binary", reinterpret_cast<const void*>(m_binary), 1, 1);
    method("bigEndianDouble", reinterpret_cast<const void*>(m_big_endian_double), 1, 1);
    method("marker", reinterpret_cast<const void*>(m_marker), 2, 1);
    method("uint", reinterpret_cast<const void*>(m_uint), 2, 1);
    method("__construct", reinterpret_cast<const void*>(m_construct), 1, 0);
}

}  // namespace tavun::native
