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

}  // namespace tavun::objects
