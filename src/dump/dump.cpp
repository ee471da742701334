#include "dump/dump.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "diag/diag.h"
#include "gc/pin_frame.h"
#include "gc/roots.h"
#include "support/ascii.h"
#include "support/fatal.h"
#include "value/array.h"

namespace tavun::dump {

namespace {

std::atomic<const ObjectAccess*> g_access{nullptr};

// One container being written: an array's entries or an object's listed
// properties, with the position of the next one.
struct Frame {
    const TavunArray* array = nullptr;
    std::vector<Property> props;
    bool is_object = false;
    bool plain_object = false;  // var_export: stdClass
    size_t next = 0;
    int depth = 0;
    const void* identity = nullptr;

    size_t size() const {
        if (is_object) return props.size();
        return array ? array->entries.len : 0;
    }
};

using Active = std::unordered_set<const void*>;

// The property lists a dump holds (a __debugInfo result may be held nowhere
// else) stay alive while later __debugInfo calls run script code and pass
// safepoints: their values are pinned in a shadow-stack frame of the dump's
// own, dropped when the dump ends or a C++ exception unwinds it.

// Looks through reference cells (a bounded number, so a cell that holds
// itself cannot loop); tells whether one was passed.
Pval deref(Pval v, bool& was_ref) {
    for (int i = 0; i < 64 && type_code(v) == TAVUN_T_REFERENCE; i++) {
        const RefCell* cell = reinterpret_cast<const RefCell*>(v.payload);
        if (!cell) return value::null();
        was_ref = true;
        v = cell->value;
    }
    if (type_code(v) == TAVUN_T_REFERENCE) return value::null();
    return v;
}

void spaces(std::string& out, int n) {
    if (n > 0) out.append(static_cast<size_t>(n), ' ');
}

void append_int(std::string& out, int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, uint64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

// The key of an entry as print_r and var_export read it.
void append_key_text(std::string& out, const Pval& key) {
    if (type_code(key) == TAVUN_T_INT)
        append_int(out, value::int_of(key));
    else
        out.append(value::string_bytes(key));
}

bool is_kv_handle(Pval v) { return type_code(v) == TAVUN_T_OBJECT && aux(v) == TAVUN_AUX_KV_HANDLE; }

const void* identity_of(Pval v) { return reinterpret_cast<const void*>(v.payload); }

// Drives a writer over a value: the writer's open() writes a value's text and
// says whether it is a container to enter; entry() writes one entry's key part
// and hands back the entry's value; after_entry() and close() write what
// follows an entry and a container.
// What a writer has produced beyond this many bytes goes to the flush
// callback, when there is one, and the buffer starts again.
constexpr size_t FLUSH_BYTES = 64 * 1024;

template <class W>
void walk(W& w, Pval root, int depth, const Flush* flush) {
    auto drain = [&] {
        if (flush && w.out.size() >= FLUSH_BYTES) {
            (*flush)(w.out);
            w.out.clear();
        }
    };
    std::vector<Frame> stack;
    Active active;
    gc::PinFrame pins;
    pins.pin(root);
    auto visit = [&](Pval v, int d, bool by_ref) {
        Frame f;
        if (!w.open(v, d, by_ref, active, f)) return false;
        for (const Property& p : f.props) pins.pin(p.value);
        if (f.identity) active.insert(f.identity);
        stack.push_back(std::move(f));
        return true;
    };
    visit(root, depth, false);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.size()) {
            w.close(f);
            if (f.identity) active.erase(f.identity);
            stack.pop_back();
            if (!stack.empty()) w.after_entry(stack.back());
            continue;
        }
        size_t i = f.next++;
        Pval child = value::null();
        bool by_ref = false;
        int child_depth = 0;
        w.entry(f, i, child, by_ref, child_depth);
        if (!visit(child, child_depth, by_ref)) w.after_entry(stack.back());
        drain();
    }
}

// Shared by the writers: the entry at position i of a frame.
void frame_entry(const Frame& f, size_t i, Pval& key, Pval& val, const Property*& prop) {
    if (f.is_object) {
        prop = &f.props[i];
        val = prop->value;
    } else {
        prop = nullptr;
        key = f.array->entries[i].key;
        val = f.array->entries[i].value;
    }
}

// ---- var_dump ------------------------------------------------------------

struct VarDump {
    std::string& out;

    bool open(Pval v, int d, bool, Active& active, Frame& f) {
        spaces(out, 2 * d);
        bool by_ref = false;
        v = deref(v, by_ref);
        // An entry held by reference is marked "&"; a recursion marker is not.
        bool recursive = false;
        if (type_code(v) == TAVUN_T_ARRAY) recursive = v.payload && active.count(value::array_block(v));
        if (type_code(v) == TAVUN_T_OBJECT) recursive = v.payload && active.count(identity_of(v));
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
                append_uint(out, a ? a->count() : 0);
                out += ") {\n";
                f.array = a;
                f.identity = a;
                f.depth = d;
                return true;
            }
            case TAVUN_T_OBJECT: {
                const ObjectAccess& oa = object_access();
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
                out += "resource(";
                append_uint(out, v.payload);
                out += ") of type (stream)\n";
                return false;
            default:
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
        frame_entry(f, i, key, child, p);
        spaces(out, 2 * (f.depth + 1));
        out += '[';
        if (p) {
            out += '"';
            out += p->name;
            out += '"';
            if (p->visibility == Visibility::Protected) out += ":protected";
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
    void after_entry(Frame&) {}
    void close(Frame& f) {
        spaces(out, 2 * f.depth);
        out += "}\n";
    }
};

// ---- print_r ---------------------------------------------------------------

constexpr int PRINT_R_DEPTH_LIMIT = 513;

struct PrintR {
    std::string& out;

    bool open(Pval v, int column, bool, Active& active, Frame& f) {
        if (column >= PRINT_R_DEPTH_LIMIT) {
            out += " *RECURSION*";
            return false;
        }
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
    void after_entry(Frame&) { out += '\n'; }
    void close(Frame& f) {
        spaces(out, f.depth);
        out += ")\n";
    }
};

// ---- var_export ------------------------------------------------------------

void export_string(std::string& out, std::string_view b) {
    out += '\'';
    for (char c : b) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\0') {
            out += "' . \"\\0\" . '";
        } else {
            out += c;
        }
    }
    out += '\'';
}

// The smallest int has no literal of its own: its decimal text would read
// back as a float, so it is written as an expression, as PHP writes it.
void export_int(std::string& out, int64_t i) {
    if (i == INT64_MIN)
        out += "-9223372036854775807-1";
    else
        append_int(out, i);
}

void export_float(std::string& out, double d) {
    std::string t = value::float_roundtrip_text(d);  // -0.0 is "-0"
    out += t;
    if (std::isfinite(d) && t.find_first_of(".EIN") == std::string::npos) out += ".0";
}

struct VarExport {
    explicit VarExport(std::string& o) : out(o) {}
    std::string& out;

    // A container that is an entry's value starts on a new line after the
    // entry's " => " (entry_pending_).
    bool open(Pval v, int indent, bool, Active& active, Frame& f) {
        bool by_ref = false;
        v = deref(v, by_ref);
        switch (type_code(v)) {
            case TAVUN_T_ABSENT:
            case TAVUN_T_NULL: out += "NULL"; return false;
            case TAVUN_T_BOOL: out += v.payload ? "true" : "false"; return false;
            case TAVUN_T_INT: export_int(out, value::int_of(v)); return false;
            case TAVUN_T_FLOAT: export_float(out, value::float_of(v)); return false;
            case TAVUN_T_STRING: export_string(out, value::string_bytes(v)); return false;
            case TAVUN_T_ARRAY: {
                const TavunArray* a = value::array_block(v);
                if (a && active.count(a)) return circular();
                if (entry_pending_) new_line(indent);
                out += "array (\n";
                f.array = a;
                f.identity = a;
                f.depth = indent;
                return true;
            }
            case TAVUN_T_OBJECT: {
                const ObjectAccess& oa = object_access();
                const void* id = v.payload ? identity_of(v) : nullptr;
                if (id && active.count(id)) return circular();
                if (entry_pending_) new_line(indent);
                if (std::optional<EnumCase> e = oa.enum_case(v)) {
                    out += "\\" + e->class_name + "::" + e->case_name;
                    return false;
                }
                std::string cls = oa.class_name(v);
                f.plain_object = support::ascii_iequals(cls, "stdClass");
                out += f.plain_object ? "(object) array(\n" : "\\" + cls + "::__set_state(array(\n";
                f.props = oa.object_props(v);
                f.is_object = true;
                f.identity = id;
                f.depth = indent;
                return true;
            }
            default:
                // A resource has no source form; PHP writes NULL and warns.
                out += "NULL";
                diag::warning("var_export does not handle resources");
                return false;
        }
    }

    void entry(Frame& f, size_t i, Pval& child, bool& by_ref, int& child_indent) {
        Pval key{};
        const Property* p;
        frame_entry(f, i, key, child, p);
        if (p) {
            spaces(out, f.depth + 3);
            export_string(out, p->name);
        } else {
            spaces(out, f.depth + 2);
            if (type_code(key) == TAVUN_T_INT)
                append_int(out, value::int_of(key));  // keys stay decimal, as in PHP
            else
                export_string(out, value::string_bytes(key));
        }
        out += " => ";
        by_ref = false;
        child_indent = f.depth + 2;
        entry_pending_ = true;
    }
    void after_entry(Frame&) {
        entry_pending_ = false;
        out += ",\n";
    }
    void close(Frame& f) {
        entry_pending_ = false;
        spaces(out, f.depth);
        out += f.is_object && !f.plain_object ? "))" : ")";
    }

private:
    bool entry_pending_ = false;

    void new_line(int indent) {
        out += '\n';
        spaces(out, indent);
        entry_pending_ = false;
    }
    bool circular() {
        out += "NULL";
        diag::warning("var_export does not handle circular references");
        return false;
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

const ObjectAccess& object_access() {
    const ObjectAccess* a = g_access.load(std::memory_order_acquire);
    if (a) return *a;
    a = class_table_access();
    return a ? *a : PLAIN_ACCESS;
}

std::string print_r_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    if (d == std::trunc(d)) {
        // All digits of an integral value, exactly.
        char buf[400];
        int n = std::snprintf(buf, sizeof buf, "%.0f", d);
        return std::string(buf, static_cast<size_t>(n));
    }
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

void var_dump_into(std::string& out, Pval v, int level, const Flush* flush) {
    VarDump w{out};
    walk(w, v, level, flush);
}

void print_r_into(std::string& out, Pval v, int column, const Flush* flush) {
    PrintR w{out};
    walk(w, v, column, flush);
}

void var_export_into(std::string& out, Pval v, int indent, const Flush* flush) {
    VarExport w(out);
    walk(w, v, indent, flush);
}

}  // namespace tavun::dump
