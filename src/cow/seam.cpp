// The neighbouring operations the array code uses (see seam.h), forwarded to
// their modules.
#include "cow/seam.h"

#include <optional>

#include "ops/arguments.h"
#include "value/convert.h"
#include "ops/operators.h"
#include "objects/class_table.h"
#include "objects/methods.h"
#include "objects/object.h"

namespace tavun::cow::seam {

// Adapts results from the value, ops, objects and callable modules to the plain types the array
// code takes: comparisons become ints, an optional becomes a value with a flag, and a guarded
// call's outcome becomes a return or a C++ throw. It keeps no state of its own. A script exception
// leaves invoke as a throw, so a boundary has to stand further up the stack.
StringNumber numeric_string(std::string_view bytes) {
    value::NumericPrefix n = value::parse_numeric_prefix(bytes);
    return StringNumber{n.kind == value::NUMERIC_WHOLE, n.is_float, n.i, n.d, n.overflow};
}

// Both strings must be whole numbers: the rebuilt prefixes are marked NUMERIC_WHOLE without
// consulting the whole field.
int compare_numeric_strings(const StringNumber& a, std::string_view sa, const StringNumber& b, std::string_view sb) {
    auto prefix = [](const StringNumber& n) {
        value::NumericPrefix p;
        p.kind = value::NUMERIC_WHOLE;
        p.is_float = n.is_float;
        p.i = n.i;
        p.d = n.d;
        p.overflow = n.overflow;
        return p;
    };
    return static_cast<int>(ops::compare_numeric_strings(prefix(a), sa, prefix(b), sb));
}

bool truthy(Pval v) { return value::is_truthy(v); }
int64_t to_int(Pval v) { return value::to_int(v); }
double to_float(Pval v) { return value::to_float(v); }
std::string text(Pval v) { return value::string_arg(v); }

int php_compare(Pval a, Pval b) { return static_cast<int>(ops::php_compare(a, b)); }
bool php_loose_eq(Pval a, Pval b) { return ops::php_loose_eq(a, b); }
bool php_identical(Pval a, Pval b) { return ops::php_identical(a, b); }

Offset string_offset(Pval s, Pval offset, bool diagnostics) {
    ops::StringOffset o = ops::string_offset(s, offset, diagnostics ? 1 : 0);
    return Offset{o.valid, o.index};
}

bool is_array_access(Pval v) { return objects::is_array_access(v); }
bool is_countable(Pval v) { return objects::is_a(v, "Countable"); }

// Callers must test found, not the result: a method that returns null gives the same value as a
// missing one.
Pval call_method(Pval object, std::string_view name, const Pval* args, uint32_t count, bool& found) {
    std::optional<Pval> r = objects::call_method(object, name, args, count);
    found = r.has_value();
    return found ? *r : value::null();
}

Pval iterate_object(Pval v) { return objects::iterate_object(v); }

Pval iterate_statement(Pval v) {
    Pval rows = v;
    if (callable::HandleMethod h = callable::handle_method_for(v)) h(v, "getiterator", nullptr, 0, &rows);
    return rows;
}

Pval invoke(Pval callable, const Pval* args, uint32_t count) {
    callable::Outcome r = callable::invoke_guarded(callable, args, count);
    // r.value is the exception when threw() is true and the call's result otherwise, so this test
    // must come before the return.
    if (r.threw()) callable::throw_script(r.value);
    return r.value;
}

}  // namespace tavun::cow::seam
