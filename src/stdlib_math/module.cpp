// The stdlib_math module's record: the math built-ins, the bc functions and
// the random generators, callable by name.
#include "module/module.h"
#include "module/order.h"
#include "stdlib_math/random.h"
#include "tavun.h"

namespace tavun::stdlib_math {

namespace {

using module::Builtin;

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/math.def"
#include "tavun/rows_end.h"
};

// The Mersenne Twister's seed belongs to one request: the next request's
// first draw seeds afresh.
const module::RequestHook REQUEST_HOOKS[] = {
    {module::order::REQUEST_MT_RAND, "stdlib_math.mt_rand", &mt_reset},
};

}  // namespace

}  // namespace tavun::stdlib_math

namespace tavun::module {
extern const Module STDLIB_MATH_MODULE;
const Module STDLIB_MATH_MODULE = {
    .name = "stdlib_math",
    .builtins = tavun::stdlib_math::BUILTINS,
    .request_hooks = tavun::stdlib_math::REQUEST_HOOKS,
};
}  // namespace tavun::module
