// The dump writers' view of objects through the class table.
#include "dump/dump.h"
#include "objects/class_table.h"
#include "objects/object.h"

namespace tavun::dump {

namespace {

// An object whose class has no name to give is shown as stdClass, which var_export also tests for.
std::string class_name(Pval v) {
    std::string n = objects::class_name_of(v);
    return n.empty() ? "stdClass" : n;
}

// Passes on the kind of backing value, not the value: int gives Int, any other backing String, and
// a case without one None.
std::optional<EnumCase> enum_case(Pval v) {
    std::optional<objects::EnumCase> e = objects::enum_case(v);
    if (!e) return std::nullopt;
    EnumCase out{e->class_name, e->case_name, EnumCase::None};
    if (e->has_value) out.backing = type_code(e->value) == TAVUN_T_INT ? EnumCase::Int : EnumCase::String;
    return out;
}

uint64_t handle(Pval v) { return objects::object_handle(v); }

// Strings are moved out of the list, which is used up. The values aren't pinned here; walk() does
// that after open().
std::vector<Property> convert(std::vector<objects::PropEntry>&& in) {
    std::vector<Property> out;
    out.reserve(in.size());
    for (objects::PropEntry& p : in) {
        Visibility vis = p.visibility == objects::VIS_PROTECTED ? Visibility::Protected
                         : p.visibility == objects::VIS_PRIVATE ? Visibility::Private
                                                                : Visibility::Public;
        out.push_back(Property{std::move(p.name), vis, std::move(p.declaring_class), p.value});
    }
    return out;
}

// A value that is_object() rejects lists no properties.
std::vector<Property> debug_props(Pval v) {
    if (!objects::is_object(v)) return {};
    return convert(objects::debug_props(v));
}

std::vector<Property> object_props(Pval v) {
    if (!objects::is_object(v)) return {};
    return convert(objects::object_props(v));
}

// Order matters: the last two functions share a type, so swapping them would still compile.
const ObjectAccess CLASS_TABLE_ACCESS = {class_name, enum_case, handle, debug_props, object_props};

}  // namespace

const ObjectAccess* class_table_access() { return &CLASS_TABLE_ACCESS; }

}  // namespace tavun::dump
