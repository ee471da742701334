// The curl module's record. The curl client is not built yet: its record
// already holds the module's place in the root publication (the two
// optional callbacks of every live handle of the thread), with nothing to
// publish until the handles exist.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::curl {

namespace {
void publish_handle_callbacks(gc::PublishedRoots&) {}

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_CURL_HANDLES, "curl handles", publish_handle_callbacks},
};
}  // namespace

extern const module::Module MODULE{
    .name = "curl",
    .root_sources = ROOTS,
};

}  // namespace tavun::curl
