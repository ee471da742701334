// The EXIF module record: exif_read_data by name. Its parameters are read by
// the module's own rules (string and truthiness conversions), so calls by
// name check only the argument count.
#include "module/module.h"
#include "tavun.h"

namespace tavun::exif {

namespace {

const module::Builtin BUILTINS[] = {
    {"exif_read_data", module::fn(&tavun_fn_exif_read_data), 1, 4, module::Form::Values,
     "$file, ?string $required_sections = null, bool $as_arrays = false, bool $read_thumbnail = false", 0,
     module::Result::Value, module::ALL_OWN_RULES, 0x1},
};

}  // namespace

}  // namespace tavun::exif

namespace tavun::module {
extern const Module EXIF_MODULE;
const Module EXIF_MODULE = {.name = "exif", .builtins = tavun::exif::BUILTINS};
}  // namespace tavun::module
