// Exported start-up, constant, superglobal and directory entry points, and
// the table's entries (include/tavun/fn/runtime.def).
#include "errors/errors.h"
#include "value/convert.h"
#include "runtime/runtime.h"
#include "module/module.h"
#include "tavun.h"
#include "value/array.h"

using namespace tavun;

namespace {

Pval empty_array() { return value::from_array(TavunArray::with_capacity(0)); }

// A request array handed to compiled code: shared, so a write separates it.
Pval request_array(Pval field) {
    if (type_code(field) != TAVUN_T_ARRAY || !field.payload) return empty_array();
    value::array_block(field)->shared = 1;
    return field;
}

}  // namespace

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/runtime.def"
#include "tavun/rows_end.h"

TAVUN_API void tavun_init(void) {
    module::register_all();
    runtime::init_thread();
}

TAVUN_API void tavun_init_superglobals(void) { runtime::init_superglobals(); }

TAVUN_API Pval tavun_get_global_get(void) {
    const runtime::RequestState* r = runtime::request_state();
    return r ? request_array(r->get) : empty_array();
}

TAVUN_API Pval tavun_get_global_post(void) {
    const runtime::RequestState* r = runtime::request_state();
    return r ? request_array(r->post) : empty_array();
}

TAVUN_API Pval tavun_get_global_server(void) {
    const runtime::RequestState* r = runtime::request_state();
    return r ? request_array(r->server) : empty_array();
}

TAVUN_API Pval tavun_constant_get(const char* name, size_t len) {
    return errors::boundary([&] { return runtime::lookup_constant(name ? std::string_view(name, len) : ""); });
}

TAVUN_API Pval tavun_get_argv(void) {
    std::vector<Pval> args;
    for (const std::string& a : runtime::process_args()) args.push_back(value::from_str(a));
    return value::list_from_values(std::move(args));
}

TAVUN_API Pval tavun_get_magic_dir(const char* rel, size_t len) {
    return value::from_str(runtime::magic_dir(rel, len));
}

TAVUN_API Pval tavun_get_magic_file(const char* rel, size_t len) {
    return value::from_str(runtime::magic_file(rel, len));
}

TAVUN_API Pval tavun_get_public_dir(void) {
    return errors::boundary([&] { return value::from_str(runtime::public_dir()); });
}

}  // extern "C"
