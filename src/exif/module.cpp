// The EXIF module record: exif_read_data by name, the row of its table
// (include/tavun/fn/exif.def).
#include "module/module.h"
#include "tavun.h"

namespace tavun::exif {

namespace {

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/exif.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::exif

namespace tavun::module {
extern const Module EXIF_MODULE;
const Module EXIF_MODULE = {.name = "exif", .builtins = tavun::exif::BUILTINS};
}  // namespace tavun::module
