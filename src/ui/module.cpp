// The UI module's record: the widget handle kind (ints with the handle mark,
// whose edge is the widget's collector proxy from the handle registry), the
// root sources (the thread's UI context publishes its widgets' references
// into their retained records and pins what the context keeps; the
// application hooks and animations hold their places until those exist) and
// the drain the collector's safepoint runs, and the capture call through
// which compiled calls made inside a native UI frame keep their exceptions.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "ui/api/dispatch.h"
#include "ui/exceptions/exceptions.h"
#include "ui/gc/retained.h"
#include "ui/mod/notify.h"
#include "ui/uixml/uixml.h"
#include "ui/widgets.h"

namespace tavun::ui {

namespace {
void publish_nothing(tavun::gc::PublishedRoots&) {}

uint64_t widget_handle_proxy(Pval v) { return widget_proxy(v.payload); }

// Device handles carry the same mark with ids from 2^40 up; widget ids stay
// below (the id counter would need 2^40 widgets to reach them).
constexpr uint64_t FIRST_DEVICE_ID = uint64_t{1} << 40;
bool names_widget(Pval v) { return v.payload != 0 && v.payload < FIRST_DEVICE_ID; }

// Widget handles: ints with the widget mark, after the curl handles' exact
// marker among the kinds of type 3.
const module::ResourceKind KINDS[] = {
    {.order = 200,
     .name = "widget handle",
     .type_code = TAVUN_T_INT,
     .aux = TAVUN_AUX_WIDGET_HANDLE,
     .aux_mask = TAVUN_AUX_WIDGET_HANDLE,
     .names = names_widget,
     .proxy = widget_handle_proxy},
};

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_UI_CONTEXT, "UI context", gc::retained::publish_thread_roots},
    {module::order::ROOTS_UI_APP_HOOKS, "UI application hooks", publish_app_hooks},
    {module::order::ROOTS_UI_ANIMATIONS, "UI animations", publish_nothing},
};

using module::Builtin;
const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/ui.def"
#include "tavun/rows_end.h"
};
}  // namespace

}  // namespace tavun::ui

namespace tavun::module {

extern const Module UI_MODULE;
const Module UI_MODULE{
    .name = "ui",
    .builtins = tavun::ui::BUILTINS,
    .root_sources = tavun::ui::ROOTS,
    .resource_kinds = tavun::ui::KINDS,
    .ui_drain = tavun::ui::gc::safepoint_drain,
    .ui_capture_call = tavun::ui::exceptions::capture_call,
    .handle_method = tavun::ui::api::method_hook,
};

}  // namespace tavun::module
