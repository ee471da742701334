/*
 * Supports the array builtins with argument type errors, callback calls and a guard that turns a
 * native array into a script value.
 */
#include "builtins/array/util.h"

#include <string>

#include "callable/callable.h"
#include "cow/cow.h"
#include "cow/seam.h"
#include "errors/errors.h"
#include "gc/roots.h"
#include "ops/arguments.h"
#include "support/fatal.h"

namespace tavun::builtins {

// Setting placed stops the destructor from freeing storage that now belongs to the new block.
Pval OwnedArray::place() {
    placed = true;
    return cow::new_array(array);
}

void throw_not_array(const char* name, int argument, Pval given) {
    throw_not_array(name, argument, "", given);
}

void throw_not_array(const char* name, int argument, const char* param, Pval given) {
    errors::throw_error("TypeError", ops::argument_type_error_text(name, argument, param, "array", given));
}

Pval call_callback(Pval callback, const Pval* args, uint32_t count) {
    // Without the share, a callback could change in place a value the builtin still holds.
    for (uint32_t i = 0; i < count; i++) cow::share(args[i]);
    return cow::seam::invoke(callback, args, count);
}

Pval call_callback(const callable::Prepared& callback, const Pval* args, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) cow::share(args[i]);
    return callback.call(args, count);
}

}  // namespace tavun::builtins
