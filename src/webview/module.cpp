// The record of the web-view and media-player widgets. They are not built
// yet: the record already holds their place in the root publication (the
// players and web views not covered through their widget), with nothing to
// publish until they exist.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::webview {

namespace {
void publish_players_and_views(gc::PublishedRoots&) {}

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_MEDIA_AND_WEB_VIEWS, "media players and web views", publish_players_and_views},
};
}  // namespace

extern const module::Module MODULE{
    .name = "webview",
    .root_sources = ROOTS,
};

}  // namespace tavun::webview
