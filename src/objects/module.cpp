// The class table's record: the runtime constants of a heap are roots of
// every collection of that heap.
#include "module/module.h"
#include "module/order.h"
#include "objects/class_table.h"

namespace tavun::objects {

namespace {
const module::HeapRootSource HEAP_ROOTS[] = {
    {module::order::HEAP_ROOTS_CONSTANTS, "runtime constants", constant_roots},
};
}  // namespace
}  // namespace tavun::objects

#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"class_exists", fn(&tavun_fn_class_exists), 1, 2, V, "string $class, bool $autoload", 0x0},
    {"interface_exists", fn(&tavun_fn_interface_exists), 1, 2, V, "string $interface, bool $autoload", 0x0},
    {"class_implements", fn(&tavun_fn_class_implements), 1, 2, V, "mixed $object_or_class, bool $autoload", 0x0},
    {"class_parents", fn(&tavun_fn_class_parents), 1, 2, V, "mixed $object_or_class, bool $autoload", 0x0},
    {"class_uses", fn(&tavun_fn_class_uses), 1, 2, V, "mixed $object_or_class, bool $autoload", 0x0},
    {"get_class", fn(&tavun_fn_get_class), 0, 1, V, "object $object", 0x0},
    {"get_class_methods", fn(&tavun_fn_get_class_methods), 1, 1, V, "object|string $object_or_class", 0x0},
    {"get_class_vars", fn(&tavun_fn_get_class_vars), 1, 1, V, "string $class", 0x0},
    {"get_object_vars", fn(&tavun_fn_get_object_vars), 1, 1, V, "object $object", 0x0},
    {"get_declared_classes", fn(&tavun_fn_get_declared_classes), 0, 0, V, "", 0x0},
    {"get_declared_interfaces", fn(&tavun_fn_get_declared_interfaces), 0, 0, V, "", 0x0},
    {"get_parent_class", fn(&tavun_fn_get_parent_class), 0, 1, V, "object|string $object_or_class", 0x0},
    {"is_a", fn(&tavun_fn_is_a), 2, 3, V, "mixed $object_or_class, string $class, bool $allow_string", 0x0},
    {"is_subclass_of", fn(&tavun_fn_is_subclass_of), 2, 3, V, "mixed $object_or_class, string $class, bool $allow_string", 0x0},
    {"is_object", fn(&tavun_fn_is_object), 1, 1, V, "mixed $value", 0x0},
    {"method_exists", fn(&tavun_fn_method_exists), 2, 2, V, "mixed $object_or_class, string $method", 0x0},
    {"property_exists", fn(&tavun_fn_property_exists), 2, 2, V, "mixed $object_or_class, string $property", 0x0},
    {"spl_object_id", fn(&tavun_fn_spl_object_id), 1, 1, V, "object $object", 0x0},
};
// clang-format on

}  // namespace

extern const Module OBJECTS_MODULE;
const Module OBJECTS_MODULE{
    .name = "objects",
    .builtins = BUILTINS,
    .heap_root_sources = tavun::objects::HEAP_ROOTS,
    .constants_release = tavun::objects::drop_constants,
};

}  // namespace tavun::module
