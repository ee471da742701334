// The record of the web-view and media-player widgets. They are not built
// yet: the record already holds their place in the root publication (the
// players and web views not covered through their widget), with nothing to
// publish and nothing to shut down until they exist.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::webview {

namespace {
void publish_players_and_views(gc::PublishedRoots&) {}

// Shuts the thread's web views down. Web views hand values back to script
// state while they close, so their stage will run inside a native borrow
// (native_borrow = true); while there are none to close the stage asks for
// no borrow, which would only refuse or cancel what the closing checks after
// it must report.
module::StageResult shut_web_views() { return module::StageResult::DONE; }

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_MEDIA_AND_WEB_VIEWS, "media players and web views", publish_players_and_views},
};
const module::ShutdownStage STAGES[] = {
    {module::order::STAGE_WEB_VIEWS, "web views", shut_web_views},
};
}  // namespace

}  // namespace tavun::webview

namespace tavun::module {

extern const Module WEBVIEW_MODULE;
const Module WEBVIEW_MODULE{
    .name = "webview",
    .root_sources = tavun::webview::ROOTS,
    .shutdown_stages = tavun::webview::STAGES,
};

}  // namespace tavun::module
