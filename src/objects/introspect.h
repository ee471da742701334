// objects/introspect: the work behind the class introspection builtins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objects/class_table.h"

namespace tavun::objects {

// The class argument of class_implements, class_parents and class_uses: an
// object's class, or a registered class named by a string (an unknown name
// warns "{builtin}(): Class {name} does not exist and could not be loaded").
std::optional<ClassRef> resolve_class_arg(Pval v, std::string_view builtin);
// The registered class names (interfaces or not) in class id order.
Pval declared_class_names(bool interfaces);
// (entry, registered name) of every method except the "__tavun" hooks.
std::optional<std::vector<std::pair<const void*, std::string>>> class_method_list(uint32_t id);

// The work of the introspection built-ins (include/tavun/fn/objects.def).
Pval class_exists_builtin(Pval name);
Pval interface_exists_builtin(Pval name);
Pval class_implements_builtin(Pval v);
Pval class_parents_builtin(Pval v);
Pval class_uses_builtin(Pval v);
Pval get_class_builtin(Pval v);
Pval get_class_methods_builtin(Pval v);
Pval get_class_vars_builtin(Pval v);
Pval get_object_vars_builtin(Pval v, Pval all);
Pval get_declared_classes_builtin();
Pval get_declared_interfaces_builtin();
Pval get_parent_class_builtin(Pval v);
Pval is_a_builtin(Pval v, Pval cls, Pval allow_string);
Pval is_subclass_of_builtin(Pval v, Pval cls, Pval allow_string);
Pval method_exists_builtin(Pval v, Pval method);
Pval property_exists_builtin(Pval v, Pval prop);

}  // namespace tavun::objects
