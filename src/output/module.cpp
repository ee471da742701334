// The output module's record: the handlers of the thread's output buffers
// are roots of the thread.
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "output/output.h"

namespace tavun::output {

namespace {
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_OUTPUT_BUFFERS, "output buffers", publish_handlers},
};
}  // namespace

extern const module::Module MODULE{
    .name = "output",
    .root_sources = ROOTS,
};

}  // namespace tavun::output
