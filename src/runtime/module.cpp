// The runtime module's record: the HTTP request's superglobal arrays are
// roots of the serving thread, and the runtime gives __PUBLIC__ its value.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "runtime/runtime.h"

namespace tavun::runtime {

namespace {
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_REQUEST_SUPERGLOBALS, "request superglobals", publish_request_arrays},
};
}  // namespace
}  // namespace tavun::runtime

#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"define", fn(&tavun_fn_define), 2, 3, V, "string $constant_name, mixed $value, bool $case_insensitive", 0x0},
    {"defined", fn(&tavun_fn_defined), 1, 1, V, "string $constant_name", 0x0},
    {"constant", fn(&tavun_fn_constant), 1, 1, V, "string $name", 0x0},
};
// clang-format on

}  // namespace

extern const Module RUNTIME_MODULE;
const Module RUNTIME_MODULE{
    .name = "runtime",
    .builtins = BUILTINS,
    .root_sources = tavun::runtime::ROOTS,
    .public_dir = tavun::runtime::public_dir_constant,
};

}  // namespace tavun::module
