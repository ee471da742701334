// ini_get and ini_set.
#include "errors/errors.h"
#include "ini/ini.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace {
Pval string_or_false(const std::optional<std::string>& v) {
    return v ? value::from_str(*v) : value::boolean(false);
}
}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_ini_get(Pval name) {
    return errors::boundary([&] { return string_or_false(ini::ini_lookup(value::string_arg(name))); });
}

TAVUN_API Pval tavun_fn_ini_set(Pval name, Pval new_value) {
    return errors::boundary([&] {
        std::string text = type_code(new_value) == TAVUN_T_BOOL ? (value::int_of(new_value) ? "1" : "")
                                                                : value::string_arg(new_value);
        return string_or_false(ini::ini_set(value::string_arg(name), text));
    });
}

}  // extern "C"
