// The media tools' module record: the rows of its table
// (include/tavun/fn/media_tools.def).
#include "media_tools/builtins.h"
#include "media_tools/render.h"
#include "module/module.h"
#include "tavun.h"

namespace tavun::media_tools {

namespace {

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/media_tools.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::media_tools

namespace tavun::module {
extern const Module MEDIA_TOOLS_MODULE;
const Module MEDIA_TOOLS_MODULE = {.name = "media_tools", .builtins = tavun::media_tools::BUILTINS};
}  // namespace tavun::module
