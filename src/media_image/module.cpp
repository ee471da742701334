// The GD module record: the image functions by name (include/tavun/fn/gd.def)
// and the GD image resource kind.
#include "module/module.h"
#include "tavun.h"

namespace tavun::media_image {

namespace {

using module::Builtin;

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/gd.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::media_image

namespace tavun::media_image {
namespace {
// A GD image value's payload is its collector block.
const module::ResourceKind KINDS[] = {
    {.order = 100, .name = "GD image", .type_code = TAVUN_T_GD_IMAGE, .payload_block = true},
};
}  // namespace
}  // namespace tavun::media_image

namespace tavun::module {
extern const Module GD_MODULE;
const Module GD_MODULE = {
    .name = "gd",
    .builtins = tavun::media_image::BUILTINS,
    .resource_kinds = tavun::media_image::KINDS,
};
}  // namespace tavun::module
