// The errors module's record: the exception-handler and shutdown built-ins,
// callable by name; the thread's thrown value, its exception handler and its
// queued shutdown functions as roots.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "errors/errors.h"
#include "errors/shutdown.h"
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::errors {
namespace {
// The value being thrown is a root of its thread until it is caught.
void publish_thrown(gc::PublishedRoots& out) { visit_thrown_root(gc::PublishedRoots::pin_slot, &out); }
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_THROWN_VALUE, "thrown value", publish_thrown},
    {module::order::ROOTS_EXCEPTION_HANDLER, "exception handler", publish_exception_handler},
    {module::order::ROOTS_SHUTDOWN_FUNCTIONS, "shutdown functions", publish_shutdown_functions},
};
}  // namespace
}  // namespace tavun::errors

namespace tavun::module {

namespace {

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/errors.def"
#include "tavun/rows_end.h"
};

}  // namespace

extern const Module ERRORS_MODULE;
const Module ERRORS_MODULE{.name = "errors", .builtins = BUILTINS, .root_sources = tavun::errors::ROOTS};

}  // namespace tavun::module
