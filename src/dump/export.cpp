// var_export's text of a value: PHP source that rebuilds it.
#include <cmath>
#include <optional>
#include <string>

#include "diag/diag.h"
#include "dump/dump.h"
#include "dump/export.h"
#include "dump/walk.h"
#include "support/ascii.h"

namespace tavun::dump {

namespace {

using namespace walker;
using dump::EnumCase;
using dump::ObjectAccess;
using dump::Property;

// ---- var_export ------------------------------------------------------------

void export_string(std::string& out, std::string_view b) {
    // A single-quoted PHP literal has escapes for the quote and the backslash alone, so it's
    // become 'it\'s'. Other bytes, line feeds included, are copied as they are.
    out += '\'';
    for (char c : b) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\0') {
            // Single quotes can't express a NUL escape, so the literal is closed, a double-quoted
            // "\0" is joined on and a new literal is opened: a, NUL, b becomes 'a' . "\0" . 'b'.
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
    // Text without a point or exponent would read back as an int, so 3.0, whose text is "3",
    // becomes 3.0 and negative zero becomes -0.0. INF and NAN are left alone.
    if (std::isfinite(d) && t.find_first_of(".EIN") == std::string::npos) out += ".0";
}

// Keeps state between the walker's calls: entry() sets entry_pending_ after " => ", and new_line()
// or after_entry() clears it. At the root it is still false, so the text doesn't begin with a line
// break.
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
                // Tested before new_line() so that the NULL stays on its entry's line.
                if (a && active.count(a)) return circular();
                if (entry_pending_) new_line(indent);
                out += "array (\n";
                f.array = a;
                f.identity = a;
                f.depth = indent;
                return true;
            }
            case TAVUN_T_OBJECT: {
                const ObjectAccess& oa = dump::object_access();
                const void* id = v.payload ? identity_of(v) : nullptr;
                if (id && active.count(id)) return circular();
                if (entry_pending_) new_line(indent);
                // An enum case that is an entry's value has already been moved to a new line, like
                // a container, but it is written as a constant such as \Suit::Hearts and not
                // entered.
                if (std::optional<EnumCase> e = oa.enum_case(v)) {
                    out += "\\" + e->class_name + "::" + e->case_name;
                    return false;
                }
                std::string cls = oa.class_name(v);
                // PHP class names ignore case, hence the comparison. The result is kept in the
                // frame because close() needs it to choose the matching brackets.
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
        // Property names are indented by three and array keys by two, while a nested container
        // starts at two in both cases.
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
    // The comma follows the last entry as well, which PHP's array syntax accepts.
    void after_entry(Frame&) {
        entry_pending_ = false;
        out += ",\n";
    }
    void close(Frame& f) {
        entry_pending_ = false;
        spaces(out, f.depth);
        // A __set_state( call has opened two brackets, one for the call and one for its array; the
        // other forms have opened one.
        out += f.is_object && !f.plain_object ? "))" : ")";
    }

private:
    bool entry_pending_ = false;

    void new_line(int indent) {
        out += '\n';
        spaces(out, indent);
        entry_pending_ = false;
    }
    // Returns false so that open() can pass it straight on: the walker then doesn't enter the
    // container and goes on to after_entry().
    bool circular() {
        out += "NULL";
        diag::warning("var_export does not handle circular references");
        return false;
    }
};

}  // namespace

// The first line isn't indented, so the caller places it. With `indent` 4, array keys stand at 6
// and the closing bracket at 4.
void var_export_value(std::string& out, Pval v, int indent, const dump::Flush* flush) {
    VarExport w(out);
    walk(w, v, indent, flush);
}

}  // namespace tavun::dump
