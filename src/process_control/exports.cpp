// Exported entry points of the process built-ins; each runs its C++ body
// inside errors::boundary, so a raised error becomes a PHP throw only after
// the body's locals are gone.
#include "errors/errors.h"
#include "process_control/process_control.h"
#include "tavun.h"

using namespace tavun;
namespace pc = tavun::process_control;

extern "C" {

TAVUN_API Pval tavun_fn_exec(Pval command, Pval output) {
    return errors::boundary([&] { return pc::exec(command, output); });
}
TAVUN_API Pval tavun_fn_system(Pval command) {
    return errors::boundary([&] { return pc::system(command); });
}
TAVUN_API Pval tavun_fn_passthru(Pval command) {
    return errors::boundary([&] { return pc::passthru(command); });
}
TAVUN_API Pval tavun_fn_shell_exec(Pval command) {
    return errors::boundary([&] { return pc::shell_exec(command); });
}

}  // extern "C"
