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
//
// The class's object list `objects` (a static of the class, the script
// thread's) is what `flatten` appends [kind, payload] entries to and `encode` reads
// entries of. `binary` gives the same document by walking natively, and the
// list is empty before and after every `binary` call, a throwing one
// included.
#include "plist.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::native {

using namespace tavun::compiled;

namespace {

enum class Kind : uint8_t { Bool, Int, Float, Ascii, Utf16, Data, Array, Dict, Unsupported };

struct Obj {
    Kind kind;
    uint64_t bits = 0;           // bool, int, float
    std::string bytes;           // strings: ASCII, UTF-16BE or raw data
    std::vector<uint64_t> refs;  // array elements; dict keys then values
    uint64_t pairs = 0;          // dict: number of pairs
    std::string raw;             // strings, when the walk keeps them: the text as given
    Pval value{};                // unsupported: the value (reachable from the root)
};

std::string_view bytes_of(const Pval& v) { return tavun::compiled::string_bytes(v); }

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

Obj string_obj(std::string_view s, bool keep_raw = false) {
    Obj o;
    if (keep_raw) o.raw.assign(s);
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
    bool keep_raw = false;  // flatten hands the strings back as given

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
            case TAVUN_T_STRING: o = string_obj(bytes_of(v), keep_raw); break;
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
                        objs.push_back(string_obj(text, keep_raw));
                    }
                }
                open.push_back(Open{v, index, 0, n});
                return index;
            }
            default:
                // No plist form (null, objects, resources): the whole tree
                // is still walked, and the caller refuses it afterwards.
                unsupported = true;
                o.kind = Kind::Unsupported;
                o.value = v;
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
        case Kind::Unsupported: break;  // refused before encoding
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

// The class's object list: the script thread's (tavun_script_local), as a
// class's static state is, so a fiber flattens into the list of the thread
// that runs it. The list is a root of every thread that works on it: a
// fiber's thread roots it too while the fiber runs there.
struct ObjectList {
    Pval list{0, TAVUN_T_NULL};
};
const char OBJECTS_KEY = 0;

Pval& objects() {
    void* made = tavun_script_local(
        &OBJECTS_KEY, []() -> void* { return new (std::nothrow) ObjectList; },
        [](void* p) { delete static_cast<ObjectList*>(p); });
    ObjectList* o = static_cast<ObjectList*>(made);
    // The lists this thread has rooted; a thread's roots end with it.
    static thread_local std::vector<const ObjectList*> rooted_here;
    if (std::find(rooted_here.begin(), rooted_here.end(), o) == rooted_here.end()) {
        if (TAVUN_TYPE_CODE(o->list) == TAVUN_T_NULL) o->list = tavun_new_array();
        tavun_gc_roots_static(&o->list);
        rooted_here.push_back(o);
    }
    return o->list;
}

Pval m_binary(Pval value) {
    Frame<2> f;
    f.enter_with({value});
    // The object list starts and ends every call empty; the document is
    // built from a native walk of the same objects.
    objects() = tavun_new_array();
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

Pval index_list(const std::vector<uint64_t>& refs, size_t from, size_t to, uint64_t base) {
    Pval out = tavun_new_array();
    for (size_t i = from; i < to; i++) out = tavun_array_push(out, integer(static_cast<int64_t>(base + refs[i])));
    return out;
}

// Appends the objects of a value tree to the object list, container before
// contents, and returns the index of the value's own object.
Pval m_flatten(Pval value) {
    Frame<4> f;
    f.enter_with({value});
    Walk w;
    w.keep_raw = true;
    w.run(f[0]);
    uint64_t base = tavun_array_count(objects());
    static const char* const KINDS[] = {"bool", "int", "float", "string", "string", "string", "array", "dict", "unsupported"};
    for (const Obj& o : w.objs) {
        f[1] = tavun_new_array();
        f[1] = tavun_array_push(f[1], str(KINDS[static_cast<int>(o.kind)]));
        switch (o.kind) {
            case Kind::Bool: f[2] = boolean(o.bits != 0); break;
            case Kind::Int: f[2] = integer(static_cast<int64_t>(o.bits)); break;
            case Kind::Float: {
                double d;
                std::memcpy(&d, &o.bits, sizeof d);
                f[2] = floating(d);
                break;
            }
            case Kind::Ascii:
            case Kind::Utf16:
            case Kind::Data: f[2] = str(o.raw); break;
            case Kind::Array: f[2] = index_list(o.refs, 0, o.refs.size(), base); break;
            case Kind::Dict:
                f[2] = tavun_new_array();
                f[3] = index_list(o.refs, 0, o.pairs, base);
                f[2] = tavun_array_push(f[2], f[3]);
                f[3] = index_list(o.refs, o.pairs, o.refs.size(), base);
                f[2] = tavun_array_push(f[2], f[3]);
                break;
            case Kind::Unsupported: f[2] = tavun_share(o.value); break;
        }
        f[1] = tavun_array_push(f[1], f[2]);
        tavun_array_push_ref(&objects(), &f[1], 1);
    }
    return f.leave(integer(static_cast<int64_t>(base)));
}

bool kind_is(Pval kind, const char* name) { return tavun_is_truthy(tavun_eq(kind, str(name))); }

std::vector<uint64_t> refs_of(Pval list) {
    std::vector<uint64_t> out;
    if (TAVUN_TYPE_CODE(list) != TAVUN_T_ARRAY) return out;
    uint64_t n = tavun_array_iter_len(list);
    for (uint64_t i = 0; i < n; i++) {
        Pval v = tavun_array_iter_val(list, i);
        if (TAVUN_TYPE_CODE(v) == TAVUN_T_REFERENCE) v = *reinterpret_cast<Pval*>(v.payload);
        // An object would warn on conversion, and a warning can run script
        // code; it counts as 1, as PHP converts it.
        out.push_back(TAVUN_TYPE_CODE(v) == TAVUN_T_OBJECT ? 1 : tavun_intval(v).payload);
    }
    return out;
}

// The bytes of one entry. It calls nothing that throws.
// `kind` is 0 to 5 for bool, int, float, string, array and dict; the
// payload is already converted to the kind's type (arrays: any value).
Pval encode_entry(int kind, Pval payload, unsigned ref) {
    Obj o;
    if (kind == 0) {
        o.kind = Kind::Bool, o.bits = payload.payload ? 1 : 0;
    } else if (kind == 1) {
        o.kind = Kind::Int, o.bits = payload.payload;
    } else if (kind == 2) {
        o.kind = Kind::Float, o.bits = payload.payload;
    } else if (kind == 3) {
        o = string_obj(bytes_of(payload));
    } else if (kind == 4) {
        o.kind = Kind::Array, o.refs = refs_of(payload);
    } else if (kind == 5) {
        o.kind = Kind::Dict;
        uint64_t n = TAVUN_TYPE_CODE(payload) == TAVUN_T_ARRAY ? tavun_array_count(payload) : 0;
        o.refs = refs_of(n > 0 ? tavun_array_get_quiet(payload, integer(0)) : null());
        std::vector<uint64_t> values = refs_of(n > 1 ? tavun_array_get_quiet(payload, integer(1)) : null());
        o.pairs = o.refs.size();
        o.refs.insert(o.refs.end(), values.begin(), values.end());
    }
    std::string out;
    encode(out, o, ref);
    return tavun_pval_string(out.data(), out.size());
}

// The bytes of one object-list entry with the given reference size. The kind
// is matched loosely, in the order bool, int, float, string, array, dict; any
// other kind is refused with its text.
Pval m_encode(Pval entry, Pval ref_size) {
    Frame<4> f;
    f.enter_with({entry, ref_size});
    f[2] = tavun_array_get_quiet(f[0], integer(0));
    f[3] = tavun_array_get_quiet(f[0], integer(1));
    static const char* const KINDS[] = {"bool", "int", "float", "string", "array", "dict"};
    int kind = 0;
    while (kind < 6 && !kind_is(f[2], KINDS[kind])) kind++;
    // Conversions run here, where a warning turned into an exception by a
    // handler passes no native container.
    if (kind == 0) f[3] = boolean(tavun_is_truthy(f[3]));
    if (kind == 1) f[3] = tavun_intval(f[3]);
    if (kind == 2) f[3] = tavun_floatval(f[3]);
    if (kind == 3) f[3] = tavun_strval(f[3]);
    int64_t rs = static_cast<int64_t>(tavun_intval(f[1]).payload);
    unsigned ref = rs <= 1 ? 1 : rs == 2 ? 2 : rs <= 4 ? 4 : 8;
    if (kind < 6) f[1] = encode_entry(kind, f[3], ref);
    if (kind == 6) {
        f[2] = tavun_strval(f[2]);
        f[3] = tavun_concat(str("Plist cannot hold a "), f[2]);
        throw_value(tavun_new_builtin_exception("InvalidArgumentException", 24, f[3], integer(0)));
    }
    return f.leave(f[1]);
}

Pval m_construct(Pval self) {
    (void)self;
    return null();
}

}  // namespace

Pval plist_binary(Pval root) { return m_binary(root); }

Pval plist_objects() { return objects(); }

void register_plist(uint32_t id) {
    static const char NAME[] = "Tavun\\Native\\Plist";
    tavun_register_class(id, NAME, sizeof NAME - 1, 0, nullptr, 0, nullptr, 0, 0);
    auto method = [id](const char* name, const void* entry, uint32_t arity, uint32_t flags) {
        tavun_register_method_gc(id, name, std::strlen(name), entry, arity, flags, TAVUN_FUNCTION_GC_ABI);
    };
    method("binary", reinterpret_cast<const void*>(m_binary), 1, 1);
    method("flatten", reinterpret_cast<const void*>(m_flatten), 1, 1);
    method("encode", reinterpret_cast<const void*>(m_encode), 2, 1);
    method("bigEndianDouble", reinterpret_cast<const void*>(m_big_endian_double), 1, 1);
    method("marker", reinterpret_cast<const void*>(m_marker), 2, 1);
    method("uint", reinterpret_cast<const void*>(m_uint), 2, 1);
    method("__construct", reinterpret_cast<const void*>(m_construct), 1, 0);
}

}  // namespace tavun::native
