// The curl module's record. The curl client is not built yet: its record
// already holds the module's place in the root publication (the two
// optional callbacks of every live handle of the thread), with nothing to
// publish until the handles exist. Curl handle values already name their
// proxies through the curl handle registry.
#include "gc/roots.h"
#include "module/module.h"
#include "curl/handles.h"
#include "module/order.h"

namespace tavun::curl {

namespace {
void publish_handle_callbacks(gc::PublishedRoots&) {}

uint64_t curl_handle_proxy(Pval v) { return handle_proxy(v.payload); }

const module::ResourceKind KINDS[] = {
    {.order = 100,
     .name = "curl handle",
     .type_code = TAVUN_T_INT,
     .aux = TAVUN_AUX_CURL_HANDLE,
     .aux_mask = 0xFFFFFFFFu,
     .proxy = curl_handle_proxy},
};

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_CURL_HANDLES, "curl handles", publish_handle_callbacks},
};
}  // namespace

}  // namespace tavun::curl

namespace tavun::module {

extern const Module CURL_MODULE;
const Module CURL_MODULE{
    .name = "curl",
    .root_sources = tavun::curl::ROOTS,
    .resource_kinds = tavun::curl::KINDS,
};

}  // namespace tavun::module
