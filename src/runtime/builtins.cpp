// The builtins of the start-up, output, dump and URL modules, callable by
// name (call_user_func("urlencode", ...), ob_start("ob_get_level")).
#include "callable/callable.h"
#include "tavun.h"

namespace tavun::runtime {

namespace {
// Short alias that keeps the table rows narrow; every row below uses this one form.
constexpr callable::BuiltinForm V = callable::BuiltinForm::Values;
// Takes a function of any signature and keeps just its address, so functions with different
// parameter lists fit one column. The signature is lost here: the compiler cannot check a row's
// number against the function beside it.
template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}
}  // namespace

// A const object at namespace scope has internal linkage by default; extern lets other translation
// units link to the table.
extern const callable::BuiltinSpec RUNTIME_BUILTINS[] = {
    {"define", fn(&tavun_fn_define), 2, V},
    {"defined", fn(&tavun_fn_defined), 1, V},
    {"constant", fn(&tavun_fn_constant), 1, V},
    {"print", fn(&tavun_fn_print), 1, V},
    {"flush", fn(&tavun_fn_flush), 0, V},
    {"ob_start", fn(&tavun_fn_ob_start), 1, V},
    {"ob_get_contents", fn(&tavun_fn_ob_get_contents), 0, V},
    {"ob_get_level", fn(&tavun_fn_ob_get_level), 0, V},
    {"ob_clean", fn(&tavun_fn_ob_clean), 0, V},
    {"ob_flush", fn(&tavun_fn_ob_flush), 0, V},
    {"ob_end_clean", fn(&tavun_fn_ob_end_clean), 0, V},
    {"ob_end_flush", fn(&tavun_fn_ob_end_flush), 0, V},
    {"ob_get_clean", fn(&tavun_fn_ob_get_clean), 0, V},
    {"ob_implicit_flush", fn(&tavun_fn_ob_implicit_flush), 0, V},
    {"ob_list_handlers", fn(&tavun_fn_ob_list_handlers), 0, V},
    {"print_r", fn(&tavun_print_r), 2, V},
    {"var_export", fn(&tavun_fn_var_export), 2, V},
    {"urlencode", fn(&tavun_fn_urlencode), 1, V},
    {"rawurlencode", fn(&tavun_fn_rawurlencode), 1, V},
    {"urldecode", fn(&tavun_fn_urldecode), 1, V},
    {"rawurldecode", fn(&tavun_fn_rawurldecode), 1, V},
    {"parse_url", fn(&tavun_fn_parse_url), 2, V},
};
// Computed from the array, which has no end marker: 22 rows give 22, and an added row is counted
// by itself.
extern const size_t RUNTIME_BUILTINS_COUNT = sizeof(RUNTIME_BUILTINS) / sizeof(RUNTIME_BUILTINS[0]);

}  // namespace tavun::runtime
