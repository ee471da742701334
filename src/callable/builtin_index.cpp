// The builtin tables made callable by name. Each module that exports
// `tavun_fn_*` builtins keeps one table (callable::BuiltinSpec[]) and adds it
// to TABLES below; they are registered on the first by-name lookup.
#include "builtins/array/table.h"
#include "callable/callable.h"
#include "json/table.h"
#include "ops/table.h"

namespace tavun::runtime {
// Declared without a bound, so the number of rows cannot be worked out here and has to come with
// it as a separate constant.
extern const callable::BuiltinSpec RUNTIME_BUILTINS[];
extern const size_t RUNTIME_BUILTINS_COUNT;
}  // namespace tavun::runtime

namespace tavun::callable {

namespace {

using B = BuiltinSpec;
constexpr BuiltinForm V = BuiltinForm::Values;
constexpr BuiltinForm L = BuiltinForm::List;

// The casts erase each entry's signature, so the compiler cannot check a row against its function:
// a wrong form still builds and only goes wrong at the call. call_user_func is the one List row
// here; the others take their arguments as separate values.
const B CALL_AND_CLASS_BUILTINS[] = {
    {"call_user_func", reinterpret_cast<const void*>(&tavun_fn_call_user_func), 0, L},
    {"call_user_func_array", reinterpret_cast<const void*>(&tavun_fn_call_user_func_array), 2, V},
    {"function_exists", reinterpret_cast<const void*>(&tavun_fn_function_exists), 1, V},
    {"is_callable", reinterpret_cast<const void*>(&tavun_fn_is_callable), 1, V},
    {"class_exists", reinterpret_cast<const void*>(&tavun_fn_class_exists), 1, V},
    {"interface_exists", reinterpret_cast<const void*>(&tavun_fn_interface_exists), 1, V},
    {"class_implements", reinterpret_cast<const void*>(&tavun_fn_class_implements), 1, V},
    {"class_parents", reinterpret_cast<const void*>(&tavun_fn_class_parents), 1, V},
    {"class_uses", reinterpret_cast<const void*>(&tavun_fn_class_uses), 1, V},
    {"get_class", reinterpret_cast<const void*>(&tavun_fn_get_class), 1, V},
    {"get_class_methods", reinterpret_cast<const void*>(&tavun_fn_get_class_methods), 1, V},
    {"get_class_vars", reinterpret_cast<const void*>(&tavun_fn_get_class_vars), 1, V},
    {"get_object_vars", reinterpret_cast<const void*>(&tavun_fn_get_object_vars), 2, V},
    {"get_declared_classes", reinterpret_cast<const void*>(&tavun_fn_get_declared_classes), 0, V},
    {"get_declared_interfaces", reinterpret_cast<const void*>(&tavun_fn_get_declared_interfaces), 0, V},
    {"get_parent_class", reinterpret_cast<const void*>(&tavun_fn_get_parent_class), 1, V},
    {"is_a", reinterpret_cast<const void*>(&tavun_fn_is_a), 3, V},
    {"is_subclass_of", reinterpret_cast<const void*>(&tavun_fn_is_subclass_of), 3, V},
    {"is_object", reinterpret_cast<const void*>(&tavun_fn_is_object), 1, V},
    {"method_exists", reinterpret_cast<const void*>(&tavun_fn_method_exists), 2, V},
    {"property_exists", reinterpret_cast<const void*>(&tavun_fn_property_exists), 2, V},
    {"spl_object_id", reinterpret_cast<const void*>(&tavun_fn_spl_object_id), 1, V},
};

// Keeps the length beside the pointer, because an array's size is lost once it is held as a
// pointer. It owns nothing; the rows must live as long as the table.
struct Table {
    const BuiltinSpec* specs;
    size_t count;
};

// Takes the array by reference so that N is deduced from its type, which lets rows be added
// without touching a count.
template <size_t N>
constexpr Table table(const BuiltinSpec (&t)[N]) {
    return Table{t, N};
}

// The runtime table cannot go through table(), as its bound is unknown here. Its count is read
// when TABLES is initialised, so it should be a constant expression where it is defined: the order
// of dynamic initialisation between source files is not fixed.
const Table TABLES[] = {
    table(CALL_AND_CLASS_BUILTINS),
    Table{runtime::RUNTIME_BUILTINS, runtime::RUNTIME_BUILTINS_COUNT},
};

}  // namespace

namespace builtin_index {
void register_all() {
    for (const Table& t : TABLES) register_builtins(t.specs, t.count);
    size_t n = 0;
    // Every table call below reuses n for its length, so each table must be registered before the
    // next one is fetched. The fetch stays a statement of its own because the order in which a
    // call's arguments are evaluated is unspecified, and n could be read too early.
    const BuiltinSpec* arrays = builtins::array_builtin_table(n);
    register_builtins(arrays, n);
    const BuiltinSpec* json = builtins::json_builtin_table(n);
    register_builtins(json, n);
    const BuiltinSpec* conversions = ops::ops_builtin_table(n);
    register_builtins(conversions, n);
}
}  // namespace builtin_index

}  // namespace tavun::callable
