// Exported start-up, constant, superglobal and directory entry points, and
// the table's entries (include/tavun/fn/runtime.def).
#include <chrono>

#include "errors/errors.h"
#include "support/stack_guard.h"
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
    support::stack::arm_thread();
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

// Outside a request (or before its runner stored one) $_SERVER is the
// command line's, made anew at each call: the program path under the four
// script names, no document root, the time now, and the arguments. Unlike
// php-cli's it holds no environment variables ($_ENV and getenv have them),
// and its times are those of the call, not of the program's start.
TAVUN_API Pval tavun_get_global_server(void) {
    const runtime::RequestState* r = runtime::request_state();
    if (r && type_code(r->server) == TAVUN_T_ARRAY && r->server.payload) return request_array(r->server);
    return errors::boundary([] {
        Pval argv = tavun_get_argv();
        const TavunArray* args = value::array_block(argv);
        const uint64_t argc = args ? args->count() : 0;
        Pval self = argc > 0 ? args->entries.ptr[0].value : value::from_str("");
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const double now = since_epoch.count() > 0 ? std::chrono::duration<double>(since_epoch).count() : 0.0;
        TavunArray a = TavunArray::with_capacity(9);
        for (const char* key : {"PHP_SELF", "SCRIPT_NAME", "SCRIPT_FILENAME", "PATH_TRANSLATED"})
            a.set(value::from_str(key), self);
        a.set(value::from_str("DOCUMENT_ROOT"), value::from_str(""));
        a.set(value::from_str("REQUEST_TIME_FLOAT"), value::floating(now));
        a.set(value::from_str("REQUEST_TIME"), value::integer(static_cast<int64_t>(now)));
        a.set(value::from_str("argv"), argv);
        a.set(value::from_str("argc"), value::integer(static_cast<int64_t>(argc)));
        return value::from_array(a);
    });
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
