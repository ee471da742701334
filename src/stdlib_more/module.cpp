// The record of the shutdown-function and exception-handler module: both
// hold script values per thread.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "stdlib_more/shutdown.h"

namespace tavun::stdlib_more {

namespace {
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_EXCEPTION_HANDLER, "exception handler", publish_exception_handler},
    {module::order::ROOTS_SHUTDOWN_FUNCTIONS, "shutdown functions", publish_shutdown_functions},
};
}  // namespace

}  // namespace tavun::stdlib_more

namespace tavun::module {

extern const Module STDLIB_MORE_MODULE;
const Module STDLIB_MORE_MODULE{
    .name = "stdlib_more",
    .root_sources = tavun::stdlib_more::ROOTS,
};

}  // namespace tavun::module
