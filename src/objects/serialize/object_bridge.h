// objects/serialize/object_bridge (objects::bridge): what the JSON writer, the JSON decoder and the
// serializer need of objects, in one place: class names, property listings,
// enum cases, method calls and object construction. Each operation maps onto
// the class table (src/objects) and the call module (src/callable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavun.h"

namespace tavun::objects::bridge {

// Script exceptions thrown by the methods the runtime calls here
// (jsonSerialize, __serialize, __sleep ...) come out as callable::ScriptThrow;
// the exported entry points raise them again through callable::boundary.

// True for an object value with a class instance behind it (type code 7, a
// block, no handle marker).
bool is_instance(Pval v);
// The class name without leading backslashes; "stdClass" for id 0.
std::string class_name(Pval obj);
bool instance_of(Pval obj, std::string_view class_name);
bool has_method(Pval obj, std::string_view method);
// Calls obj->method(args...); null when the class has no such method.
Pval call_method(Pval obj, std::string_view method, const Pval* args, size_t nargs);

inline constexpr uint8_t VIS_PUBLIC = 0;
inline constexpr uint8_t VIS_PROTECTED = 1;
inline constexpr uint8_t VIS_PRIVATE = 2;
struct Prop {
    std::string name;
    std::string declaring_class;
    uint8_t visibility = VIS_PUBLIC;
    Pval value;
};
// Declared properties with their visibility, then dynamic ones as public.
std::vector<Prop> object_props(Pval obj);
// Public properties in order.
std::vector<std::pair<std::string, Pval>> public_props(Pval obj);
// The serialization key of a property as a string value: name, NUL "*" NUL
// name, or NUL class NUL name (the class table's mangling).
Pval mangled_prop_key(const Prop& p);

// Enum cases: 0 not an enum case, 1 a backed case (its value in `backing`),
// 2 a pure case.
int enum_case(Pval obj, Pval& backing);

// A runtime class with instances of its own (ZipArchive) as unserialize
// makes one, or absent for any other name.
Pval unserialized_builtin(std::string_view name);

// A new stdClass object whose dynamic properties are the array's entries.
Pval std_object_from_array(Pval array);
// A new object of the registered class `name`, property defaults, no
// constructor; absent (type code 0) when no class of that name is registered.
Pval instantiate_without_ctor(std::string_view name);
// A new "__PHP_Incomplete_Class" object holding the class name read.
Pval incomplete_class_object(std::string_view name);
// Stores into the declared slot `name` whatever its visibility; false when
// the class declares no such property.
bool set_declared(Pval obj, std::string_view name, Pval value);
// Sets a dynamic property (no deprecation).
void set_dynamic(Pval obj, std::string_view name, Pval value);

}  // namespace tavun::objects::bridge
