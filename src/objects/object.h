// objects/object: the object block and property access by name.
//
// An object value is a Pval of type code 7 whose payload points to a
// TavunObject. The key-value database handle shares type code 7 and is told
// apart by the aux word (aux TAVUN_AUX_KV_HANDLE, the payload is a handle
// number). A ZipArchive (aux TAVUN_AUX_ZIP_ARCHIVE) is an object block like
// any other; its marker only routes its methods to the archive module. Every
// object operation here tests is_object() before it reads the payload as a
// TavunObject, the slot fast paths included.
//
// Slots hold the declared properties in the order of the class's property
// list; their count is fixed at creation, and they follow the TavunObject in
// its own block (one allocation per object). Dynamic properties live in a
// TavunArray created on the first one. The block is collector-managed; its
// trace reports the slot values, the dynamic-property array and the
// class-name text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objects/class_table.h"
#include "value/pval.h"

namespace tavun {

struct TavunObject {
    uint32_t class_id;
    uint32_t slot_count;
    const char* class_name;  // not owned; lives at least as long as the object
    uint64_t class_name_len;
    Pval* slots;               // slot_count values right after this header (at least one)
    TavunArray* dynamic_props; // null until the first dynamic property
    uint64_t handle;           // 0 until first asked for
};
static_assert(sizeof(TavunObject) == 48);

namespace objects {

// A class instance: type 7, a block, not the key-value marker.
inline bool is_object(Pval v) {
    return type_code(v) == TAVUN_T_OBJECT && v.payload != 0 && aux(v) != TAVUN_AUX_KV_HANDLE;
}
inline TavunObject* object_block(Pval v) { return reinterpret_cast<TavunObject*>(v.payload); }
inline Pval object_value(TavunObject* o) { return Pval{reinterpret_cast<uint64_t>(o), TAVUN_T_OBJECT}; }

// A new object: max(slot_count, 1) null slots, no dynamic properties, handle 0.
// The name text is not copied (compiled code passes static text).
Pval new_object(uint32_t class_id, uint32_t slot_count, const char* name, size_t name_len);
// The same with the name copied into a collector block (names the runtime makes).
Pval new_object_named(uint32_t class_id, uint32_t slot_count, std::string_view name);
Pval new_stdclass();
// Runs the class initializer of a class instance with a non-zero id.
void initialize_object(Pval obj);
// The registered class by name, its slots, its defaults; no constructor.
std::optional<Pval> instantiate_without_ctor(std::string_view class_name);

// The stored class name ("stdClass" when empty) without leading backslashes;
// empty for a value that is not an object.
std::string class_name_of(Pval v);

std::optional<uint32_t> find_slot(uint32_t class_id, std::string_view name);

// The object block of an instance of a built-in class with instances
// (module::InstanceClass: type 7, a block, the class's aux marker), or null.
TavunObject* instance_block(Pval v);
// Writes a property of such an instance (a dynamic property of its block,
// no magic, no deprecation); the class's own methods keep them current.
void set_instance_property(Pval v, std::string_view name, Pval value);

Pval get_named(Pval v, std::string_view name);
void set_named(Pval v, std::string_view name, Pval value);
bool isset_named(Pval v, std::string_view name);
void unset_named(Pval v, std::string_view name);

// Calls a magic property method unless the same (object, property, method) call
// is already under way on this thread; none when the class lacks the method or
// the call is guarded.
std::optional<Pval> call_magic_guarded(Pval obj, std::string_view prop, std::string_view magic,
                                       const Pval* args, size_t count);

// Slot reads and writes by index, and through a per-call-site table from
// class id to slot index (an entry with the top bit set: not declared).
// Inline: compiled property reads and writes by slot come here directly.
inline Pval get_prop(Pval v, uint32_t slot) {
    if (!is_object(v)) return value::null();
    const TavunObject* o = object_block(v);
    if (slot >= o->slot_count || !o->slots) return value::null();
    return o->slots[slot];
}
inline void set_prop(Pval v, uint32_t slot, Pval value) {
    if (!is_object(v)) return;
    TavunObject* o = object_block(v);
    if (slot >= o->slot_count || !o->slots) return;
    o->slots[slot] = value;
}
Pval get_prop_slot(Pval v, const uint32_t* table, uint32_t table_len, std::string_view name);
void set_prop_slot(Pval v, const uint32_t* table, uint32_t table_len, std::string_view name, Pval value);
bool isset_prop_slot(Pval v, const uint32_t* table, uint32_t table_len, std::string_view name);

struct PropEntry {
    std::string name;
    std::string declaring_class;
    uint8_t visibility = VIS_PUBLIC;
    Pval value{0, TAVUN_T_NULL};
};
std::vector<PropEntry> object_props(Pval v);
std::vector<std::pair<std::string, Pval>> public_props(Pval v);
std::vector<PropEntry> debug_props(Pval v);
Pval mangled_prop_key(std::string_view name, uint8_t visibility, std::string_view declaring_class);

// __tavun_cast with the wanted type name; none when the value is not an object
// or its class has no such method.
std::optional<Pval> cast_hook(Pval v, std::string_view type_name);
// PHP truthiness is value::is_truthy (value/convert.h).

bool is_array_access(Pval v);
uint64_t object_handle(Pval v);

// The clone operator: slots and dynamic properties copied (arrays marked
// shared), then __clone on the copy.
Pval clone_object(Pval v);

// foreach over an object. iterate_object resolves IteratorAggregate chains and
// gives either an Iterator object, which the loop walks lazily with the iter_*
// steps below, or the value to walk as an array (public properties for plain
// objects, whatever getIterator returned otherwise).
Pval iterate_object(Pval v);
bool is_iterator(Pval v);
void iter_rewind(Pval it);
bool iter_valid(Pval it);
Pval iter_current(Pval it);
Pval iter_key(Pval it);
void iter_next(Pval it);
// Walks an Iterator to its end and collects the pairs in order (keys as
// returned, duplicates kept): for callers that need every element at once.
Pval iterator_to_pairs(Pval it);

// The Debug form of an object: object(Name)#<class id, lower-case hex> (<slots>).
std::string debug_form(Pval v);

}  // namespace objects
}  // namespace tavun
