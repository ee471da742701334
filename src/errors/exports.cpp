// Exported entry points of the throw protocol and release mode.
#include "errors/errors.h"

namespace errors = tavun::errors;

extern "C" {

TAVUN_API void tavun_register_throw_handler(void (*routine)(Pval exception)) { errors::set_throw_routine(routine); }

TAVUN_API void tavun_register_try_reset(void (*routine)(void)) { errors::set_try_reset(routine); }

TAVUN_API void tavun_set_thrown_val(Pval v) { errors::set_thrown_value(v); }

TAVUN_API Pval tavun_get_thrown_val(void) { return errors::thrown_value(); }

TAVUN_API void tavun_enable_release_diagnostics(void) { errors::enable_release(); }

}  // extern "C"
