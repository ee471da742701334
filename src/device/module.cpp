// The device module's record: the device classes the router hands static
// calls to, the method calls on device handles, and the shutdown stages of
// the thread's device state in their fixed order.
#include <array>
#include <utility>

#include "device/ble.h"
#include "device/device.h"
#include "device/shortcut.h"
#include "device/shutdown.h"
#include "module/module.h"
#include "module/order.h"
#include "value/pval.h"

namespace tavun::device {

namespace {

// The router's side of an answer: a value is stored (and the UI redraw
// request raised), a failure raised, a declined call handed back.
bool give(const Answer& a, Pval* result) {
    switch (a.kind) {
    case Answer::VALUE:
        *result = a.value;
        request_redraw();
        return true;
    case Answer::FAILURE:
        raise_answer(a);
    case Answer::DECLINED:
        break;
    }
    return false;
}

// One static class row per device class name; the row's index names it.
template <size_t I>
bool static_row(const char* method, size_t method_len, const Pval* args, uint32_t count, Pval* result) {
    return give(call_static(ROUTES[I].name, std::string_view(method, method_len), Args(args, count)), result);
}

template <size_t I>
const char* static_row_method_at(size_t index) {
    return static_method_at(ROUTES[I].name, index);
}

template <size_t... I>
constexpr std::array<module::StaticClass, sizeof...(I)> static_rows(std::index_sequence<I...>) {
    return {module::StaticClass{ROUTES[I].name, &static_row<I>, &static_row_method_at<I>}...};
}

const auto CLASSES = static_rows(std::make_index_sequence<ROUTE_COUNT>());

bool method_hook(Pval receiver, std::string_view method, const Pval* args, size_t count, Pval* result) {
    return give(call_method(receiver, method, Args(args, count)), result);
}

module::StageResult close_callbacks() {
    close_receiver();
    return module::StageResult::DONE;
}
module::StageResult close_completions() {
    drop_completions();
    return module::StageResult::DONE;
}
module::StageResult close_timers() {
    drop_vtimers();
    return module::StageResult::DONE;
}
module::StageResult close_ble_scan() {
    ble::clear_scan();
    return module::StageResult::DONE;
}
module::StageResult close_shortcuts() {
    global_shortcut::drop_thread_shortcuts();
    return module::StageResult::DONE;
}
module::StageResult nothing_to_close() { return module::StageResult::DONE; }

const module::ShutdownStage STAGES[] = {
    {module::order::STAGE_DEVICE_CALLBACKS, "device callbacks", close_callbacks},
    {module::order::STAGE_NATIVE_COMPLETIONS, "native completions", close_completions},
    {module::order::STAGE_DEVICE_TIMERS, "device timers", close_timers},
    {module::order::STAGE_BLE_SCAN, "ble scan", close_ble_scan},
    // The Bluetooth LE state holds nothing here.
    {module::order::STAGE_BLE_STATE, "ble state", nothing_to_close},
    {module::order::STAGE_GLOBAL_SHORTCUTS, "global shortcuts", close_shortcuts},
    {module::order::STAGE_DEVICE_OBJECTS, "device objects", close_device_objects},
};

}  // namespace

}  // namespace tavun::device

namespace tavun::module {

extern const Module DEVICE_MODULE;
const Module DEVICE_MODULE{
    .name = "device",
    .shutdown_stages = tavun::device::STAGES,
    .static_classes = tavun::device::CLASSES,
    .handle_method = tavun::device::method_hook,
    // Device objects are int handles.
    .handle_method_types = 1u << TAVUN_T_INT,
};

}  // namespace tavun::module
