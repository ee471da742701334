// serialize/object_bridge: what the JSON writer, the JSON decoder and the
// serializer need of objects, in one place: class names, property listings,
// enum cases, method calls and object construction. Each operation maps onto
// the class table (src/objects) and the call module (src/callable).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavun.h"

namespace tavun::objbridge {

// A script exception thrown by a method the runtime called (jsonSerialize,
// __serialize, __sleep ...): carried out of the writer as a C++ exception
// and thrown again at the exported boundary once the native frames are gone.
struct ScriptThrow : std::exception {
    Pval thrown;
    explicit ScriptThrow(Pval t) : thrown(t) {}
    const char* what() const noexcept override { return "script exception"; }
};
// Throws `st.thrown` through the program's throw routine. Never returns.
[[noreturn]] void rethrow(Pval thrown);

// True for an object value with a class instance behind it (type code 7, a
// block, no handle marker).
bool is_instance(Pval v);
// The class name without leading backslashes; "stdClass" for id 0.
std::string class_name(Pval obj);
bool instance_of(Pval obj, std::string_view class_name);
bool has_method(Pval obj, std::string_view method);
// Calls obj->method(args...). A script exception comes out as ScriptThrow.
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
// The serialization key of a property: name, NUL "*" NUL name, or NUL class
// NUL name.
std::string mangled_prop_key(const Prop& p);

// Enum cases: 0 not an enum case, 1 a backed case (its value in `backing`),
// 2 a pure case.
int enum_case(Pval obj, Pval& backing);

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

}  // namespace tavun::objbridge
