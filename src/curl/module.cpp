// The curl module's record: the curl functions, the curl handle kind (GCCU
// ints whose proxy is the handle's managed proxy block) and the root source
// that keeps the callbacks of a heap-less thread's handles.
#include "curl/handles.h"
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "tavun.h"

namespace tavun::curl {

namespace {
using module::Builtin;

void publish_handle_callbacks(gc::PublishedRoots& out) {
    std::vector<Pval> values;
    publish_callbacks(values);
    for (Pval v : values) out.pin(v);
}

uint64_t curl_handle_proxy(Pval v) { return proxy_of(v); }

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

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/curl.def"
#include "tavun/rows_end.h"
};
}  // namespace

}  // namespace tavun::curl

namespace tavun::module {

extern const Module CURL_MODULE;
const Module CURL_MODULE{
    .name = "curl",
    .builtins = tavun::curl::BUILTINS,
    .root_sources = tavun::curl::ROOTS,
    .resource_kinds = tavun::curl::KINDS,
};

}  // namespace tavun::module
