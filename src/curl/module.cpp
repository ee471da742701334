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
using module::Form;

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

constexpr uint32_t OWN = module::ALL_OWN_RULES;
const Builtin BUILTINS[] = {
    {"curl_init", module::fn(&tavun_fn_curl_init), 0, 1, Form::Values, "?string $url = null", 0, module::Result::Value, OWN},
    {"curl_setopt", module::fn(&tavun_fn_curl_setopt), 3, 3, Form::Values, "CurlHandle $handle, int $option, mixed $value", 0, module::Result::Value, OWN},
    {"curl_setopt_array", module::fn(&tavun_fn_curl_setopt_array), 2, 2, Form::Values, "CurlHandle $handle, array $options", 0, module::Result::Value, OWN},
    {"curl_exec", module::fn(&tavun_fn_curl_exec), 1, 1, Form::Values, "CurlHandle $handle", 0, module::Result::Value, OWN},
    {"curl_getinfo", module::fn(&tavun_fn_curl_getinfo), 1, 2, Form::Values, "CurlHandle $handle, ?int $option = null", 0, module::Result::Value, OWN},
    {"curl_errno", module::fn(&tavun_fn_curl_errno), 1, 1, Form::Values, "CurlHandle $handle", 0, module::Result::Value, OWN},
    {"curl_error", module::fn(&tavun_fn_curl_error), 1, 1, Form::Values, "CurlHandle $handle", 0, module::Result::Value, OWN},
    {"curl_strerror", module::fn(&tavun_fn_curl_strerror), 1, 1, Form::Values, "int $error_code", 0, module::Result::Value, OWN},
    {"curl_version", module::fn(&tavun_fn_curl_version), 0, 0, Form::Values, "", 0, module::Result::Value, OWN},
    {"curl_reset", module::fn(&tavun_fn_curl_reset), 1, 1, Form::Values, "CurlHandle $handle", 0, module::Result::Value, OWN},
    {"curl_copy_handle", module::fn(&tavun_fn_curl_copy_handle), 1, 1, Form::Values, "CurlHandle $handle", 0, module::Result::Value, OWN},
    {"curl_close", module::fn(&tavun_fn_curl_close), 1, 1, Form::Values, "CurlHandle $handle", 0, module::Result::Value, OWN},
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
