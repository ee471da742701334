// The date and time module's record: its built-ins by name.
#include "module/module.h"
#include "value/convert.h"

namespace {

// microtime's exported entry takes a plain boolean; by name it takes a value.
Pval microtime_by_name(Pval as_float) { return tavun_microtime(tavun::value::is_truthy(as_float)); }

const tavun::module::Builtin BUILTINS[] = {
    {"time", reinterpret_cast<const void*>(&tavun_time), 0, 0, tavun::module::Form::Values, ""},
    {"microtime", reinterpret_cast<const void*>(&microtime_by_name), 0, 1, tavun::module::Form::Values,
     "bool $as_float = false"},
    {"hrtime", reinterpret_cast<const void*>(&tavun_fn_hrtime), 0, 1, tavun::module::Form::Values,
     "bool $as_number = false"},
    {"date_default_timezone_get", reinterpret_cast<const void*>(&tavun_fn_date_default_timezone_get), 0, 0,
     tavun::module::Form::Values, ""},
    {"date_default_timezone_set", reinterpret_cast<const void*>(&tavun_fn_date_default_timezone_set), 1, 1,
     tavun::module::Form::Values, "string $timezoneId"},
    {"date", reinterpret_cast<const void*>(&tavun_date), 1, 2, tavun::module::Form::Values,
     "string $format, ?int $timestamp = null"},
    {"gmdate", reinterpret_cast<const void*>(&tavun_fn_gmdate), 1, 2, tavun::module::Form::Values,
     "string $format, ?int $timestamp = null"},
    {"strtotime", reinterpret_cast<const void*>(&tavun_fn_strtotime), 1, 2, tavun::module::Form::Values,
     "string $datetime, ?int $baseTimestamp = null"},
    {"mktime", reinterpret_cast<const void*>(&tavun_fn_mktime), 1, 6, tavun::module::Form::Values,
     "int $hour, ?int $minute = null, ?int $second = null, ?int $month = null, ?int $day = null, ?int $year = null"},
    {"gmmktime", reinterpret_cast<const void*>(&tavun_fn_gmmktime), 1, 6, tavun::module::Form::Values,
     "int $hour, ?int $minute = null, ?int $second = null, ?int $month = null, ?int $day = null, ?int $year = null"},
    {"timezone_identifiers_list", reinterpret_cast<const void*>(&tavun_fn_timezone_identifiers_list), 0, 0,
     tavun::module::Form::Values, ""},
};

}  // namespace

namespace tavun::module {
extern const Module DATETIME_MODULE;
const Module DATETIME_MODULE = {
    .name = "datetime",
    .builtins = BUILTINS,
};
}  // namespace tavun::module
