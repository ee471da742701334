// ini: the ini settings. There is no configuration file: a fixed
// table of built-in defaults and, per thread, a list of overrides that
// ini_set records. The values are reported, not obeyed, except that
// ini_set("date.timezone", ...) also sets the default time zone and
// include_path is where fopen and file_get_contents look for a relative
// name when asked to use the include path.
//
// The overrides live in the script thread's request state (a fiber shares
// its thread's): one entry per name (setting a name again replaces its
// value), as many names as the script sets, emptied by `ini_reset`, which
// the module's end-of-request hook runs so that a server worker starts every
// request from the defaults; the default time zone a request set through
// date.timezone goes back with them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "value/pval.h"

namespace tavun::ini {

// The calling thread's value of the setting: its override, else the
// built-in default; none for an unknown name (names are case-sensitive).
std::optional<std::string> ini_lookup(std::string_view name);

// ini_set's work: records the value (replacing an earlier override of the
// name) and returns the previous value.
std::optional<std::string> ini_set(std::string_view name, std::string_view value);

// The built-ins over them (include/tavun/fn/ini.def): ini_get's string or
// false, and ini_set's previous value or false (true is recorded as "1",
// false as "").
Pval ini_get_value(Pval name);
Pval ini_set_value(Pval name, Pval new_value);
// get_include_path and set_include_path over the include_path setting.
Pval get_include_path_value();
Pval set_include_path_value(Pval path);

// Drops every override of the calling thread and puts back the default
// time zone that date.timezone replaced.
void ini_reset();
// How many overrides the calling thread holds.
size_t ini_override_count();

}  // namespace tavun::ini
