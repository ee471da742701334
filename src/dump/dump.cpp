/*
 * Turns a value into var_dump or print_r text by handing a writer struct to the shared walk(). For
 * a value, walk() calls open(), which either writes it whole and returns false, or writes a
 * header, fills the Frame and returns true. For an entered container, entry() writes a key and
 * hands back the child for the next open(), and close() ends the text. The writers append to the
 * caller's buffer, which walk() may hand to a flush callback and empty between entries, so they
 * can't count on earlier text still being there. Objects are read through object_access().
 */
#include "dump/dump.h"

#include <atomic>
#include <charconv>
#include <unordered_set>

#include "diag/diag.h"
#include "dump/walk.h"
#include "gc/pin_frame.h"
#include "gc/roots.h"
#include "ops/object_link.h"
#include "support/ascii.h"
#include "support/fatal.h"
#include "value/array.h"
#include "value/convert.h"

namespace tavun::dump {

namespace {

using namespace walker;

// Null means that no table has been installed, and object_access() then falls back to the class
// table. The pointer isn't owned, so an installed table must outlive its use.
std::atomic<const ObjectAccess*> g_access{nullptr};

// ---- var_dump ------------------------------------------------------------

struct VarDump {
    std::string& out;

    // Here `d` is a nesting level of two spaces: level 2 indents by four. The indentation goes out
    // before the type is known, because var_dump starts each value on a line of its own.
    bool open(Pval v, int d, bool, Active& active, Frame& f) {
        spaces(out, 2 * d);
        bool by_ref = false;
        v = deref(v, by_ref);
        // An entry held by reference is marked "&"; a recursion marker is not.
        bool recursive = false;
        // This has to be settled before the "&" is written. walk() adds a container to `active`
        // after open() returns and removes it at close, so a hit means an enclosing container is
        // the same block. An array held twice side by side is written out twice.
        if (type_code(v) == TAVUN_T_ARRAY) recursive = v.payload && active.count(value::array_block(v));
        if (type_code(v) == TAVUN_T_OBJECT) recursive = v.payload && active.count(identity_of(v));
        // With `d` at 0 the mark is dropped, so a root passed through a reference cell prints
        // int(5), while the same cell as an array entry prints &int(5).
        if (by_ref && d > 0 && !recursive) out += '&';
        switch (type_code(v)) {
            case TAVUN_T_ABSENT:
            case TAVUN_T_NULL: out += "NULL\n"; return false;
            case TAVUN_T_BOOL: out += v.payload ? "bool(true)\n" : "bool(false)\n"; return false;
            case TAVUN_T_INT:
                out += "int(";
                append_int(out, value::int_of(v));
                out += ")\n";
                return false;
            case TAVUN_T_FLOAT: {
                double x = value::float_of(v);
                out += "float(";
                out += value::float_roundtrip_text(x);  // -0.0 is "-0"
                out += ")\n";
                return false;
            }
            case TAVUN_T_STRING: {
                std::string_view b = value::string_bytes(v);
                out += "string(";
                // The length counts bytes, not characters, and the bytes follow unescaped: a
                // two-byte UTF-8 letter gives string(2).
                append_uint(out, b.size());
                out += ") \"";
                out.append(b);
                out += "\"\n";
                return false;
            }
            case TAVUN_T_ARRAY: {
                const TavunArray* a = value::array_block(v);
                if (recursive) {
                    out += "*RECURSION*\n";
                    return false;
                }
                out += "array(";
                // A null block prints as array(0) and has no entries to walk. Its identity is null
                // too, so it never joins the active set.
                append_uint(out, a ? a->count() : 0);
                out += ") {\n";
                f.array = a;
                f.identity = a;
                f.depth = d;
                return true;
            }
            case TAVUN_T_OBJECT: {
                const ObjectAccess& oa = object_access();
                // Tested before recursion, so an enum case prints as one line even inside itself,
                // and its properties aren't listed.
                if (std::optional<EnumCase> e = oa.enum_case(v)) {
                    out += "enum(" + e->class_name + "::" + e->case_name + ")\n";
                    return false;
                }
                if (recursive) {
                    out += "*RECURSION*\n";
                    return false;
                }
                const void* id = v.payload ? identity_of(v) : nullptr;
                std::string cls = oa.class_name(v);
                uint64_t handle = is_kv_handle(v) ? 0 : oa.handle(v);
                // The list is fetched before the header because the header holds its size. If the
                // call throws, no part of the header has been written. walk() pins the listed
                // values once open() has returned.
                f.props = oa.debug_props(v);
                f.is_object = true;
                f.identity = id;
                f.depth = d;
                out += "object(" + cls + ")#";
                append_uint(out, handle);
                out += " (";
                append_uint(out, f.props.size());
                out += ") {\n";
                return true;
            }
            case TAVUN_T_STREAM:
                // A closed stream is a resource of no type any more.
                out += "resource(";
                append_uint(out, v.payload);
                out += ops::object_model().stream_is_open(v.payload) ? ") of type (stream)\n" : ") of type (Unknown)\n";
                return false;
            default:
                // Type codes with no case of their own show their raw numbers. References don't
                // arrive here, since deref() turns a chain it can't finish into null.
                out += "Pval(type=";
                append_uint(out, type_code(v));
                out += ", payload=";
                append_uint(out, v.payload);
                out += ")\n";
                return false;
        }
    }

    void entry(Frame& f, size_t i, Pval& child, bool& by_ref, int& child_depth) {
        Pval key{};
        const Property* p;
        // For a property `p` is set and `key` stays blank; for an array entry `p` is null and
        // `key` is filled. The test on `p` below decides which one may be read.
        frame_entry(f, i, key, child, p);
        spaces(out, 2 * (f.depth + 1));
        out += '[';
        if (p) {
            out += '"';
            out += p->name;
            out += '"';
            if (p->visibility == Visibility::Protected) out += ":protected";
            // A private property x declared in Foo gives ["x":"Foo":private]=>, with the class
            // name in quotes, unlike print_r.
            if (p->visibility == Visibility::Private) out += ":\"" + p->declaring_class + "\":private";
        } else if (type_code(key) == TAVUN_T_INT) {
            append_int(out, value::int_of(key));
        } else {
            out += '"';
            out.append(value::string_bytes(key));
            out += '"';
        }
        out += "]=>\n";
        by_ref = type_code(child) == TAVUN_T_REFERENCE;
        child_depth = f.depth + 1;
    }
    // Nothing to add: scalars, markers and closing braces have already ended their own line.
    void after_entry(Frame&) {}
    void close(Frame& f) {
        spaces(out, 2 * f.depth);
        out += "}\n";
    }
};

// ---- print_r ---------------------------------------------------------------

struct PrintR {
    std::string& out;

    // Here `column` counts spaces, not levels. From a root at 0, the brackets stand at 0, the keys
    // at 4, a nested container's brackets at 8 and its keys at 12. The header itself isn't
    // indented, as it follows "] => " on the key's line.
    bool open(Pval v, int column, bool, Active& active, Frame& f) {
        bool by_ref = false;
        v = deref(v, by_ref);
        switch (type_code(v)) {
            case TAVUN_T_ABSENT:
            case TAVUN_T_NULL: return false;
            case TAVUN_T_BOOL:
                if (v.payload) out += '1';
                return false;
            case TAVUN_T_INT: append_int(out, value::int_of(v)); return false;
            case TAVUN_T_FLOAT: out += print_r_float(value::float_of(v)); return false;
            case TAVUN_T_STRING: out.append(value::string_bytes(v)); return false;
            case TAVUN_T_ARRAY: {
                const TavunArray* a = value::array_block(v);
                out += "Array\n";
                // The check comes after the "Array" line, so a cycle reads as that header followed
                // by the marker. The object branch keeps the same order.
                if (a && active.count(a)) {
                    out += " *RECURSION*";
                    return false;
                }
                spaces(out, column);
                out += "(\n";
                f.array = a;
                f.identity = a;
                f.depth = column;
                return true;
            }
            case TAVUN_T_OBJECT: {
                const ObjectAccess& oa = object_access();
                // An enum case differs from other objects in its header alone: it is entered and
                // its properties are listed, where var_dump stops at the case name.
                if (std::optional<EnumCase> e = oa.enum_case(v)) {
                    out += e->class_name + " Enum";
                    if (e->backing == EnumCase::Int) out += ":int";
                    if (e->backing == EnumCase::String) out += ":string";
                    out += '\n';
                } else {
                    out += oa.class_name(v) + " Object\n";
                }
                const void* id = v.payload ? identity_of(v) : nullptr;
                if (id && active.count(id)) {
                    out += " *RECURSION*";
                    return false;
                }
                spaces(out, column);
                out += "(\n";
                f.props = oa.debug_props(v);
                f.is_object = true;
                f.identity = id;
                f.depth = column;
                return true;
            }
            case TAVUN_T_STREAM:
                // A stream is a resource: shown by its number, as php-cli does.
                out += "Resource id #";
                append_uint(out, v.payload);
                return false;
            default: out += value::to_string_lossy(v); return false;
        }
    }

    void entry(Frame& f, size_t i, Pval& child, bool& by_ref, int& child_column) {
        Pval key{};
        const Property* p;
        frame_entry(f, i, key, child, p);
        spaces(out, f.depth + 4);
        out += '[';
        if (p) {
            out += p->name;
            if (p->visibility == Visibility::Protected) out += ":protected";
            if (p->visibility == Visibility::Private) out += ":" + p->declaring_class + ":private";
        } else {
            append_key_text(out, key);
        }
        out += "] => ";
        by_ref = false;
        child_column = f.depth + 8;
    }
    // Ends a scalar's line. After a nested container, whose ")" has already ended its line, this
    // gives the blank line print_r shows there.
    void after_entry(Frame&) { out += '\n'; }
    void close(Frame& f) {
        spaces(out, f.depth);
        out += ")\n";
    }
};

// ---- objects without a class table -------------------------------------------

std::string plain_class_name(Pval) { return "stdClass"; }
std::optional<EnumCase> plain_enum_case(Pval) { return std::nullopt; }
uint64_t plain_handle(Pval) { return 0; }
std::vector<Property> plain_props(Pval) { return {}; }

const ObjectAccess PLAIN_ACCESS = {plain_class_name, plain_enum_case, plain_handle, plain_props, plain_props};

}  // namespace

const ObjectAccess* class_table_access();  // objects.cpp

void set_object_access(const ObjectAccess* access) { g_access.store(access, std::memory_order_release); }

// The acquire load pairs with the release store in set_object_access(), so a thread that sees a
// new pointer also sees the table contents written before it was stored.
const ObjectAccess& object_access() {
    const ObjectAccess* a = g_access.load(std::memory_order_acquire);
    if (a) return *a;
    a = class_table_access();
    return a ? *a : PLAIN_ACCESS;
}

std::string print_r_float(double d) {
    // As php-cli prints it: the float's string form, 14 significant digits
    // with an exponent outside that range ("0.3", "1.0E+25", "NAN", "-INF").
    return value::format_php_float(d);
}

// walk() measures and empties the buffer through the writer's `out` member, so each writer must
// expose it under that name. Without a flush callback the whole text stays in `out`.
void var_dump_into(std::string& out, Pval v, int level, const Flush* flush) {
    VarDump w{out};
    walk(w, v, level, flush);
}

void print_r_into(std::string& out, Pval v, int column, const Flush* flush) {
    PrintR w{out};
    walk(w, v, column, flush);
}

}  // namespace tavun::dump
