// The UI module's record. The widget tree is not built yet: its record
// already holds the module's places in the root publication (the thread's
// UI context, the application hooks, the animations), with nothing to
// publish until the UI state exists.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::ui {

namespace {
void publish_nothing(gc::PublishedRoots&) {}

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_UI_CONTEXT, "UI context", publish_nothing},
    {module::order::ROOTS_UI_APP_HOOKS, "UI application hooks", publish_nothing},
    {module::order::ROOTS_UI_ANIMATIONS, "UI animations", publish_nothing},
};
}  // namespace

extern const module::Module MODULE{
    .name = "ui",
    .root_sources = ROOTS,
};

}  // namespace tavun::ui
