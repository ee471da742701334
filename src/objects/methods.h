// objects/methods: method lookup by name, argument vectors, and the method and
// static calls whose target is known only at run time.
//
// A method is found only in its own class's map (compiled code registers
// inherited methods again under each subclass). A compiled method entry takes
// exactly `arity` values: the receiver first for an instance method, the
// called class id (an int) first for a method with METHOD_CALLED_CLASS, nothing
// for a plain static method; then the bound arguments.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "objects/class_table.h"

namespace tavun::objects {

std::optional<MethodInfo> find_method(uint32_t class_id, std::string_view name);

// What a call needs of a method, without its name: the dynamic method call's
// lookup copies no string. The same per-thread cache as find_method answers
// it, checked against the class table's generation.
struct MethodTarget {
    const void* entry = nullptr;
    uint32_t arity = 0;
    uint32_t flags = 0;
};
std::optional<MethodTarget> find_method_target(uint32_t class_id, std::string_view name);

struct UserMethod {
    MethodInfo info;
    uint32_t class_id = 0;
};
std::optional<UserMethod> user_method(Pval v, std::string_view name);

std::vector<Pval> build_method_args(uint32_t arity, uint32_t flags, uint32_t called_class, Pval receiver,
                                    const Pval* args, size_t count);
Pval call_info(const MethodInfo& m, uint32_t class_id, Pval receiver, const Pval* args, size_t count);
Pval call_target(const MethodTarget& m, uint32_t class_id, Pval receiver, const Pval* args, size_t count);

// The runtime's own calls of magic and interface methods: none when the value
// is not an object or its class lacks the method.
std::optional<Pval> call_user_method(Pval v, std::string_view name, const Pval* args = nullptr, size_t count = 0);
// Throws "Call to undefined method {Class}::{name}()" when missing.
Pval call_required_method(uint32_t class_id, Pval obj, std::string_view name);

std::optional<Pval> call_method(Pval v, std::string_view name, const Pval* args, size_t count);
Pval call_static(std::string_view class_name, std::string_view name, const Pval* args, size_t count);

struct ResolvedCall {
    const void* entry = nullptr;
    uint32_t arity = 0;
    std::vector<Pval> args;
};
std::optional<ResolvedCall> resolve_method_callable(Pval target, std::string_view name, const Pval* args,
                                                    size_t count, bool static_form);

// A new packed list of the values (arrays among them marked shared).
Pval args_array(const Pval* args, size_t count);

}  // namespace tavun::objects
