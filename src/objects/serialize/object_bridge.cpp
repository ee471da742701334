// The object operations of the JSON writer, the JSON decoder and the
// serializer, on the class table and the call module.
#include "objects/serialize/object_bridge.h"

#include "callable/callable.h"
#include "gc/alloc.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "value/array.h"

namespace tavun::objects::bridge {

namespace {

// Carries the JSON and serialization code's object requests over to the class table, the call
// module and the object block itself. Lookups that can fail come back as a null value, an absent
// value or false, so callers need no optional types. Property writes go two ways: set_declared
// fills a slot of the class layout, and set_dynamic goes through an array that is created on first
// use.
TavunArray* dynamic_array(TavunObject* o) {
    if (!o->dynamic_props) o->dynamic_props = gc::alloc_array(TavunArray::with_capacity(0));
    return o->dynamic_props;
}

}  // namespace

bool is_instance(Pval v) { return objects::is_object(v); }

std::string class_name(Pval obj) { return objects::class_name_of(obj); }

bool instance_of(Pval obj, std::string_view name) { return objects::is_a(obj, name); }

bool has_method(Pval obj, std::string_view method) {
    return objects::is_object(obj) && objects::user_method(obj, method).has_value();
}

Pval call_method(Pval obj, std::string_view method, const Pval* args, size_t nargs) {
    // A missing method and one that returns null look the same here, so callers that care ask
    // has_method first.
    return objects::call_user_method(obj, method, args, nargs).value_or(Pval{0, TAVUN_T_NULL});
}

std::vector<Prop> object_props(Pval obj) {
    std::vector<Prop> out;
    for (auto& p : objects::object_props(obj))
        out.push_back(Prop{std::move(p.name), std::move(p.declaring_class), p.visibility, p.value});
    return out;
}

std::vector<std::pair<std::string, Pval>> public_props(Pval obj) { return objects::public_props(obj); }

Pval mangled_prop_key(const Prop& p) { return objects::mangled_prop_key(p.name, p.visibility, p.declaring_class); }

int enum_case(Pval obj, Pval& backing) {
    auto c = objects::enum_case(obj);
    if (!c) return 0;
    if (!c->has_value) return 2;
    // Written for result 1 only; a pure case leaves the caller's value untouched.
    backing = c->value;
    return 1;
}

Pval std_object_from_array(Pval array) {
    Pval obj = objects::new_stdclass();
    TavunArray* a = value::array_block(array);
    // The object takes the block itself, not a copy. For an empty array the field stays unset and
    // dynamic_array creates one at the first write.
    if (a && a->count() > 0) objects::object_block(obj)->dynamic_props = a;
    return obj;
}

Pval instantiate_without_ctor(std::string_view name) {
    return objects::instantiate_without_ctor(name).value_or(Pval{0, TAVUN_T_ABSENT});
}

Pval unserialized_builtin(std::string_view name) {
    const module::InstanceClass* c = callable::find_instance_class(name);
    return c && c->unserialized ? c->unserialized() : Pval{0, TAVUN_T_ABSENT};
}

Pval incomplete_class_object(std::string_view name) {
    Pval obj = objects::new_object_named(0, 0, "__PHP_Incomplete_Class");
    // Set before the other properties, because the writer looks for the name in the first listed
    // property.
    set_dynamic(obj, "__PHP_Incomplete_Class_Name", value::from_str(name));
    return obj;
}

bool set_declared(Pval obj, std::string_view name, Pval v) {
    if (!objects::is_object(obj)) return false;
    TavunObject* o = objects::object_block(obj);
    // Id 0 has no declared slots; the false result sends the caller on to set_dynamic.
    if (o->class_id == 0) return false;
    auto slot = objects::find_slot(o->class_id, name);
    if (!slot || *slot >= o->slot_count) return false;
    o->slots[*slot] = v;
    return true;
}

void set_dynamic(Pval obj, std::string_view name, Pval v) {
    if (!objects::is_object(obj)) return;
    dynamic_array(objects::object_block(obj))->set(value::from_str(name), v);
}

}  // namespace tavun::objects::bridge
