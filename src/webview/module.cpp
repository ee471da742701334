// The record that holds the web views' and media players' place in the
// fixed orders of root publication and shutdown. The widgets themselves live
// in src/ui: their callbacks are published by the UI record's timed-state
// root source and they close through the UI hooks, so both rows here have
// nothing of their own to do.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::webview {

namespace {
void publish_players_and_views(gc::PublishedRoots&) {}

// The web views close through the UI's own shutdown hook (the UI record's
// `webview_shutdown`), so this stage has nothing left to close and asks for
// no native borrow.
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
