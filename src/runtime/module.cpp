// The runtime module's record: the HTTP request's superglobal arrays are
// roots of the serving thread.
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

extern const module::Module MODULE{
    .name = "runtime",
    .root_sources = ROOTS,
};

}  // namespace tavun::runtime
