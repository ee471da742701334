// The UI module's record. The widget tree is not built yet: its record
// already holds the module's places in the root publication (the thread's
// UI context, the application hooks, the animations), with nothing to
// publish until the UI state exists. Widget handles already name their
// proxies through the widget registry.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "ui/widgets.h"

namespace tavun::ui {

namespace {
void publish_nothing(gc::PublishedRoots&) {}

uint64_t widget_handle_proxy(Pval v) { return widget_proxy(v.payload); }

// Widget handles: ints with the widget mark, after the curl handles' exact
// marker among the kinds of type 3.
const module::ResourceKind KINDS[] = {
    {.order = 200,
     .name = "widget handle",
     .type_code = TAVUN_T_INT,
     .aux = TAVUN_AUX_WIDGET_HANDLE,
     .aux_mask = TAVUN_AUX_WIDGET_HANDLE,
     .proxy = widget_handle_proxy},
};

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_UI_CONTEXT, "UI context", publish_nothing},
    {module::order::ROOTS_UI_APP_HOOKS, "UI application hooks", publish_nothing},
    {module::order::ROOTS_UI_ANIMATIONS, "UI animations", publish_nothing},
};
}  // namespace

}  // namespace tavun::ui

namespace tavun::module {

extern const Module UI_MODULE;
const Module UI_MODULE{
    .name = "ui",
    .root_sources = tavun::ui::ROOTS,
    .resource_kinds = tavun::ui::KINDS,
};

}  // namespace tavun::module
