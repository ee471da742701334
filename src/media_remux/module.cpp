// The remux module record: media_remux by name, the row of its table
// (include/tavun/fn/media_remux.def).
#include "module/module.h"
#include "tavun.h"

namespace tavun::media_remux {

namespace {

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/media_remux.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::media_remux

namespace tavun::module {
extern const Module MEDIA_REMUX_MODULE;
const Module MEDIA_REMUX_MODULE = {.name = "media_remux", .builtins = tavun::media_remux::BUILTINS};
}  // namespace tavun::module
