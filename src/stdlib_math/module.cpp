// The stdlib_math module's record: the math built-ins, the bc functions and
// the random generators, callable by name.
#include "module/module.h"
#include "module/order.h"
#include "stdlib_math/random.h"
#include "tavun.h"

namespace tavun::stdlib_math {

namespace {

using module::fn;

using module::Builtin;
using module::Form;
constexpr Form V = Form::Values;
constexpr Form L = Form::List;

const Builtin BUILTINS[] = {
    {"abs", fn(&tavun_fn_abs), 1, 1, V, "int|float $num"},
    {"ceil", fn(&tavun_fn_ceil), 1, 1, V, "int|float $num"},
    {"floor", fn(&tavun_fn_floor), 1, 1, V, "int|float $num"},
    {"round", fn(&tavun_fn_round), 1, 2, V, "int|float $num, int $precision = 0"},
    {"intdiv", fn(&tavun_fn_intdiv), 2, 2, V, "int $num1, int $num2"},
    {"fmod", fn(&tavun_fn_fmod), 2, 2, V, "float $num1, float $num2"},
    {"pow", fn(&tavun_fn_pow), 2, 2, V, "mixed $num, mixed $exponent"},
    {"sqrt", fn(&tavun_fn_sqrt), 1, 1, V, "float $num"},
    {"hypot", fn(&tavun_fn_hypot), 2, 2, V, "float $x, float $y"},
    {"sin", fn(&tavun_fn_sin), 1, 1, V, "float $num"},
    {"cos", fn(&tavun_fn_cos), 1, 1, V, "float $num"},
    {"tan", fn(&tavun_fn_tan), 1, 1, V, "float $num"},
    {"asin", fn(&tavun_fn_asin), 1, 1, V, "float $num"},
    {"acos", fn(&tavun_fn_acos), 1, 1, V, "float $num"},
    {"atan", fn(&tavun_fn_atan), 1, 1, V, "float $num"},
    {"atan2", fn(&tavun_fn_atan2), 2, 2, V, "float $y, float $x"},
    {"sinh", fn(&tavun_fn_sinh), 1, 1, V, "float $num"},
    {"cosh", fn(&tavun_fn_cosh), 1, 1, V, "float $num"},
    {"tanh", fn(&tavun_fn_tanh), 1, 1, V, "float $num"},
    {"asinh", fn(&tavun_fn_asinh), 1, 1, V, "float $num"},
    {"acosh", fn(&tavun_fn_acosh), 1, 1, V, "float $num"},
    {"atanh", fn(&tavun_fn_atanh), 1, 1, V, "float $num"},
    {"exp", fn(&tavun_fn_exp), 1, 1, V, "float $num"},
    {"expm1", fn(&tavun_fn_expm1), 1, 1, V, "float $num"},
    {"log", fn(&tavun_fn_log), 1, 2, V, "float $num, float $base = M_E"},
    {"log10", fn(&tavun_fn_log10), 1, 1, V, "float $num"},
    {"log1p", fn(&tavun_fn_log1p), 1, 1, V, "float $num"},
    {"is_nan", fn(&tavun_fn_is_nan), 1, 1, V, "float $num", 0, module::Result::Value, 0x1},
    {"is_finite", fn(&tavun_fn_is_finite), 1, 1, V, "float $num", 0, module::Result::Value, 0x1},
    {"is_infinite", fn(&tavun_fn_is_infinite), 1, 1, V, "float $num", 0, module::Result::Value, 0x1},
    {"min", fn(&tavun_fn_min), 1, module::UNBOUNDED, L, "mixed $value, mixed ...$values"},
    {"max", fn(&tavun_fn_max), 1, module::UNBOUNDED, L, "mixed $value, mixed ...$values"},
    {"bcadd", fn(&tavun_fn_bcadd), 2, 3, V, "string $num1, string $num2, ?int $scale = null"},
    {"bcsub", fn(&tavun_fn_bcsub), 2, 3, V, "string $num1, string $num2, ?int $scale = null"},
    {"bcmul", fn(&tavun_fn_bcmul), 2, 3, V, "string $num1, string $num2, ?int $scale = null"},
    {"bcdiv", fn(&tavun_fn_bcdiv), 2, 3, V, "string $num1, string $num2, ?int $scale = null"},
    {"bcmod", fn(&tavun_fn_bcmod), 2, 3, V, "string $num1, string $num2, ?int $scale = null"},
    {"bcpow", fn(&tavun_fn_bcpow), 2, 3, V, "string $num, string $exponent, ?int $scale = null"},
    {"bcsqrt", fn(&tavun_fn_bcsqrt), 1, 2, V, "string $num, ?int $scale = null"},
    {"bccomp", fn(&tavun_fn_bccomp), 2, 3, V, "string $num1, string $num2, ?int $scale = null"},
    {"bcscale", fn(&tavun_fn_bcscale), 0, 1, V, "?int $scale = null"},
    {"mt_rand", fn(&tavun_fn_mt_rand), 0, 2, V, "int $min = UNKNOWN, int $max = UNKNOWN"},
    {"mt_srand", fn(&tavun_fn_mt_srand), 0, 2, V, "int $seed = 0, int $mode = MT_RAND_MT19937"},
    {"rand", fn(&tavun_fn_rand), 0, 2, V, "int $min = UNKNOWN, int $max = UNKNOWN"},
    {"mt_getrandmax", fn(&tavun_fn_mt_getrandmax), 0, 0, V, ""},
    {"getrandmax", fn(&tavun_fn_getrandmax), 0, 0, V, ""},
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
