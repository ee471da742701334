// The format module's record: sprintf, vsprintf, sscanf and number_format,
// callable by name.
#include "module/module.h"
#include "tavun.h"

namespace tavun::format {


namespace {

using module::Builtin;

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/format.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::format

namespace tavun::module {
extern const Module FORMAT_MODULE;
const Module FORMAT_MODULE = {
    .name = "format",
    .builtins = tavun::format::BUILTINS,
};
}  // namespace tavun::module
