// The UI module's record: the widget handle kind (ints with the handle mark,
// whose edge is the widget's collector proxy from the handle registry), the
// root sources (the thread's UI context publishes its widgets' references
// into their retained records and pins what the context keeps; the
// application hooks and animations hold their places until those exist) and
// the drain the collector's safepoint runs, and the capture call through
// which compiled calls made inside a native UI frame keep their exceptions.
#include <array>
#include <optional>
#include <utility>

#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "ui/api/construct.h"
#include "ui/api/dispatch.h"
#include "ui/api/static_calls.h"
#include "ui/exceptions/exceptions.h"
#include "ui/gc/retained.h"
#include "ui/mod/notify.h"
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

// One static class row per UI class name; a handled call that is not a
// query marks the UI changed.
template <size_t I>
bool static_row(const char* method, size_t method_len, const Pval* args, uint32_t count, Pval* result) {
    std::string_view m(method, method_len);
    std::optional<Pval> r = api::call_static(api::STATIC_CLASS_NAMES[I], m, args, count);
    if (!r) return false;
    *result = *r;
    if (!api::is_query_method(m)) notify_ui_updated();
    return true;
}
template <size_t... I>
constexpr std::array<module::StaticClass, sizeof...(I)> static_rows(std::index_sequence<I...>) {
    return {module::StaticClass{api::STATIC_CLASS_NAMES[I], &static_row<I>}...};
}
constexpr auto STATIC_CLASSES = static_rows(std::make_index_sequence<api::STATIC_CLASS_COUNT>());

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_UI_CONTEXT, "UI context", gc::retained::publish_thread_roots},
    {module::order::ROOTS_UI_APP_HOOKS, "UI application hooks", publish_app_hooks},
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
    .static_classes = tavun::ui::STATIC_CLASSES,
    .ui_drain = tavun::ui::gc::safepoint_drain,
    .ui_capture_call = tavun::ui::exceptions::capture_call,
    .handle_method = tavun::ui::api::method_hook,
    .new_builtin = tavun::ui::api::new_builtin_object,
};

}  // namespace tavun::module
