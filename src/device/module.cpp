// The device module's record: its shutdown stages. The device framework is
// not built yet; the state stages hold their places in the fixed order and
// do nothing until the state they close exists.
#include "device/shutdown.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::device {

namespace {
module::StageResult nothing_to_close() { return module::StageResult::DONE; }

const module::ShutdownStage STAGES[] = {
    {module::order::STAGE_DEVICE_CALLBACKS, "device callbacks", nothing_to_close},
    {module::order::STAGE_NATIVE_COMPLETIONS, "native completions", nothing_to_close},
    {module::order::STAGE_DEVICE_TIMERS, "device timers", nothing_to_close},
    {module::order::STAGE_BLE_SCAN, "ble scan", nothing_to_close},
    {module::order::STAGE_BLE_STATE, "ble state", nothing_to_close},
    {module::order::STAGE_GLOBAL_SHORTCUTS, "global shortcuts", nothing_to_close},
    {module::order::STAGE_DEVICE_OBJECTS, "device objects", close_device_objects},
};
}  // namespace

}  // namespace tavun::device

namespace tavun::module {

extern const Module DEVICE_MODULE;
const Module DEVICE_MODULE{
    .name = "device",
    .shutdown_stages = tavun::device::STAGES,
};

}  // namespace tavun::module
