// define(), defined() and constant() over the class table's constant table.
#include <string>

#include "diag/diag.h"
#include "errors/errors.h"
#include "objects/class_table.h"
#include "persist/persist.h"
#include "runtime/runtime.h"
#include "support/ascii.h"
#include "support/names.h"
#include "value/array.h"
#include "value/convert.h"

namespace tavun::runtime {

namespace {

// The comparison ignores ASCII case, so __PUBLIC__ and __Public__ both match.
bool is_public_name(std::string_view name) {
    return support::ascii_iequals(name, "__public__");
}

// A stored value must outlive the request that defined it (a no-op on a
// thread with a collector heap).
Pval persist(Pval v) { return persist::persist_value(v); }

}  // namespace

// Returns true just when the table took the new name; both kinds of refusal warn and return false.
bool define_constant(std::string_view raw_name, Pval v) {
    std::string_view name = support::bare_global_name(raw_name);
    // Tested on the bare name, before the value is marked shared or persisted.
    if (is_public_name(name)) {
        diag::warning("Constant __PUBLIC__ is built in and cannot be redefined");
        return false;
    }
    // The table holds the array as one more holder: shared from now on.
    if (type_code(v) == TAVUN_T_ARRAY && v.payload) value::array_block(v)->shared = 1;
    // The argument is evaluated first, so the value goes through persist even when the table then
    // refuses the name.
    switch (objects::define_constant(name, persist(v))) {
        case objects::DefineResult::Defined: return true;
        case objects::DefineResult::BuiltIn:
            diag::warning("Constant __PUBLIC__ is built in and cannot be redefined");
            return false;
        // Leaves the switch for the warning below, which shows the bare name and not the spelling
        // passed in.
        case objects::DefineResult::AlreadyDefined: break;
    }
    diag::warning("Constant " + std::string(name) + " already defined");
    return false;
}

// Reduces the name as define_constant does, so both look under the same key. The built-in name
// counts as defined without asking the table.
bool constant_defined(std::string_view raw_name) {
    std::string_view name = support::bare_global_name(raw_name);
    return is_public_name(name) || objects::has_constant_exact(name);
}

Pval lookup_constant(std::string_view name) { return objects::lookup_constant(name); }

Pval constant_by_name(std::string_view name) {
    size_t sep = name.find("::");
    // For "A::B" sep is 1, so the message is built from "A" and "B". With several separators the
    // first one splits the name.
    if (sep != std::string_view::npos)
        errors::throw_error("Error", "constant(): class constants are resolved at compile time in Tavun, use " +
                                         std::string(name.substr(0, sep)) + "::" + std::string(name.substr(sep + 2)) +
                                         " directly");
    return lookup_constant(name);
}

// The script-facing wrappers from here on turn the name argument into a string and box the result.
Pval define_value(Pval name, Pval v) { return value::boolean(define_constant(value::string_arg(name), v)); }

Pval defined_value(Pval name) { return value::boolean(constant_defined(value::string_arg(name))); }

Pval constant_value(Pval name) { return constant_by_name(value::string_arg(name)); }

}  // namespace tavun::runtime
