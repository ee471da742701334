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

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/runtime.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module RUNTIME_MODULE;
const Module RUNTIME_MODULE{
    .name = "runtime",
    .builtins = BUILTINS,
    .root_sources = tavun::runtime::ROOTS,
    .public_dir = tavun::runtime::public_dir_constant,
};

}  // namespace tavun::module
