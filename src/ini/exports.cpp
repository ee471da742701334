// ini_get and ini_set: the table's entries (include/tavun/fn/ini.def) and
// their work.
#include "errors/errors.h"
#include "ini/ini.h"
#include "tavun.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ini {

namespace {
// An empty optional becomes false while a setting that holds "" stays a string, so a script can
// tell an unknown name from an empty value.
Pval string_or_false(const std::optional<std::string>& v) {
    return v ? value::from_str(*v) : value::boolean(false);
}
}  // namespace

Pval ini_get_value(Pval name) { return string_or_false(ini_lookup(value::string_arg(name))); }

Pval ini_set_value(Pval name, Pval new_value) {
    std::string text = type_code(new_value) == TAVUN_T_BOOL ? (value::int_of(new_value) ? "1" : "")
                                                            : value::string_arg(new_value);
    // An unknown name is recorded too: a first ini_set("x", "5") returns false, and ini_get("x")
    // then gives "5".
    return string_or_false(ini_set(value::string_arg(name), text));
}

Pval get_include_path_value() { return string_or_false(ini_lookup("include_path")); }

Pval set_include_path_value(Pval path) {
    const std::string text = value::string_arg(path);
    // Returning before ini_set leaves the current path in force.
    if (text.empty()) return value::boolean(false);
    // With no override yet, the previous value is the built-in ".:/usr/share/php".
    return string_or_false(ini_set("include_path", text));
}

}  // namespace tavun::ini

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/ini.def"
#include "tavun/rows_end.h"

}  // extern "C"
