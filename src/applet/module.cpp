// The applet module's record: the applet host functions by name and the
// thread's message callback as a root.
#include "applet/applet.h"
#include "module/module.h"
#include "module/order.h"
#include "tavun.h"

namespace tavun::applet {
namespace {
const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/applet.def"
#include "tavun/rows_end.h"
};
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_APPLET_CALLBACK, "applet message callback", publish_roots},
};
}  // namespace
}  // namespace tavun::applet

namespace tavun::module {

extern const Module APPLET_MODULE;
const Module APPLET_MODULE{
    .name = "applet",
    .builtins = tavun::applet::BUILTINS,
    .root_sources = tavun::applet::ROOTS,
};

}  // namespace tavun::module
