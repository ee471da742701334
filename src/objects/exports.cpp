// Exported entry points of class registration, objects, property access,
// clone, instance tests and foreach over Iterator objects, and the entries of
// the introspection table (include/tavun/fn/objects.def).
#include <cstring>
#include <string>

#include "callable/callable.h"
#include "errors/errors.h"
#include "objects/class_table.h"
#include "objects/introspect.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "gc/protocol.h"
#include "support/names.h"
#include "value/pval.h"

using namespace tavun;
using callable::boundary;

namespace {

// The slot fast paths take the tag word; a caller that passes only the type
// code (its upper half zero) is served the same way.
Pval value_of(uint64_t payload, uint64_t tag) { return Pval{payload, tag}; }

// The value's two words kept in plain registers. GCC spills the value
// argument of the slot write to the stack at entry (its store comes after
// the tests) and reloads it as one 16-byte word, which stalls on store
// forwarding; this keeps the words where the caller passed them.
inline Pval in_registers(Pval v) {
    uint64_t payload = v.payload, tag = v.tag;
    __asm__("" : "+r"(payload), "+r"(tag));
    return Pval{payload, tag};
}

}  // namespace

namespace {

// The class-name operand of the instance tests: its string form may run
// script code (an object's string conversion), so it is taken under the
// boundary.
std::string class_name_text(Pval v) {
    return boundary([&] { return value::to_string_lossy(v); });
}

}  // namespace

extern "C" {

// ---- registration ----

TAVUN_API void tavun_register_class(uint32_t id, const char* name, size_t name_len, int32_t parent,
                                    const char* props, size_t props_len, const char* second, size_t second_len,
                                    uint32_t flags) {
    objects::register_class(id, objects::bytes_of(name, name_len), static_cast<uint32_t>(parent),
                            objects::bytes_of(props, props_len), objects::bytes_of(second, second_len), flags);
}

TAVUN_API void tavun_register_class_initializer(uint32_t id, const void* entry) { objects::set_initializer(id, entry); }

TAVUN_API void tavun_register_method_gc(uint32_t id, const char* name, size_t len, const void* entry, uint32_t arity,
                                        uint32_t flags, uint32_t abi) {
    if (abi != callable::ABI_GC) gc::protocol_failure("compiled method root ABI mismatch");
    objects::store_method(id, objects::bytes_of(name, len), entry, arity, flags, callable::ABI_GC);
}

TAVUN_API void tavun_register_method(uint32_t id, const char* name, size_t len, const void* entry, uint32_t arity,
                                     uint32_t flags) {
    objects::store_method(id, objects::bytes_of(name, len), entry, arity, flags, callable::ABI_PLAIN);
}

TAVUN_API void tavun_register_tostring(uint32_t id, Pval (*fn)(Pval)) { objects::register_tostring(id, fn); }

// ---- objects ----

TAVUN_API Pval tavun_new_object(int32_t id, uint32_t slots, const char* name, size_t len) {
    return objects::new_object(static_cast<uint32_t>(id), slots, name, name ? len : 0);
}

TAVUN_API Pval tavun_new_stdclass(void) { return objects::new_stdclass(); }

TAVUN_API void tavun_initialize_object(Pval obj) {
    boundary([&] { objects::initialize_object(obj); });
}

TAVUN_API Pval tavun_object_get_prop(uint64_t payload, uint64_t tag, uint32_t slot) {
    return objects::get_prop(value_of(payload, tag), slot);
}

TAVUN_API void tavun_object_set_prop(uint64_t payload, uint64_t tag, uint32_t slot, Pval v) {
    objects::set_prop(value_of(payload, tag), slot, in_registers(v));
}

TAVUN_API Pval tavun_object_get_prop_slot(Pval obj, const uint32_t* table, uint32_t len, const char* name,
                                          size_t name_len) {
    return boundary([&] { return objects::get_prop_slot(obj, table, len, objects::NameText(name, name_len)); });
}

TAVUN_API void tavun_object_set_prop_slot(Pval obj, const uint32_t* table, uint32_t len, const char* name,
                                          size_t name_len, Pval v) {
    boundary([&] { objects::set_prop_slot(obj, table, len, objects::NameText(name, name_len), v); });
}

TAVUN_API bool tavun_object_isset_prop_slot(Pval obj, const uint32_t* table, uint32_t len, const char* name,
                                            size_t name_len) {
    return boundary([&] { return objects::isset_prop_slot(obj, table, len, objects::NameText(name, name_len)); });
}

TAVUN_API Pval tavun_object_get_named(Pval obj, const char* name, size_t len) {
    return boundary([&] { return objects::get_named(obj, objects::NameText(name, len)); });
}

TAVUN_API void tavun_object_set_named(Pval obj, const char* name, size_t len, Pval v) {
    boundary([&] { objects::set_named(obj, objects::NameText(name, len), v); });
}

TAVUN_API bool tavun_object_isset_named(Pval obj, const char* name, size_t len) {
    return boundary([&] { return objects::isset_named(obj, objects::NameText(name, len)); });
}

TAVUN_API void tavun_object_unset_named(Pval obj, const char* name, size_t len) {
    boundary([&] { objects::unset_named(obj, objects::NameText(name, len)); });
}

TAVUN_API Pval tavun_prop_get_dyn(Pval obj, Pval name) {
    return boundary([&] { return objects::get_named(obj, value::to_string_lossy(name)); });
}

TAVUN_API Pval tavun_prop_set_dyn(Pval obj, Pval name, Pval v) {
    return boundary([&] {
        objects::set_named(obj, value::to_string_lossy(name), v);
        return v;
    });
}

TAVUN_API void tavun_prop_unset_dyn(Pval obj, Pval name) {
    boundary([&] { objects::unset_named(obj, value::to_string_lossy(name)); });
}

TAVUN_API Pval tavun_object_clone(Pval obj) {
    return boundary([&] { return objects::clone_object(obj); });
}

#include "module/rows_entries.h"
#include "tavun/fn/objects.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_fn_is_object(Pval v) { return value::boolean(type_code(v) == TAVUN_T_OBJECT); }

TAVUN_API Pval tavun_fn_spl_object_id(Pval v) {
    return value::integer(static_cast<int64_t>(objects::object_handle(v)));
}

// ---- instance tests ----

TAVUN_API bool tavun_instanceof_pval(Pval v, Pval class_name) {
    std::string wanted = class_name_text(class_name);
    if (type_code(v) == TAVUN_T_OBJECT) {
        // An object without a class name is no instance of anything (the
        // name read for display, "stdClass", is not its class).
        if (!objects::is_object(v) || objects::object_block(v)->class_name_len == 0) return false;
        return objects::builtin_class_is_a(objects::class_name_of(v), wanted);
    }
    if (type_code(v) == TAVUN_T_GD_IMAGE) return objects::iequals(support::bare_class_name(wanted), "gdimage");
    return false;
}

TAVUN_API bool tavun_object_is_a(Pval v, const char* name, size_t len) {
    // A runtime object (class id 0) is an instance of the class it is named
    // by: the usual catch of a runtime exception by its own class is answered
    // without the class table, as its first test would answer it.
    if (objects::is_object(v) && name != nullptr && objects::object_block(v)->class_id == 0) {
        const tavun::TavunObject* o = objects::object_block(v);
        std::string_view wanted = tavun::support::bare_class_name(std::string_view(name, len));
        std::string_view own = tavun::support::bare_class_name(std::string_view(o->class_name, o->class_name_len));
        // The same bytes (the usual spelling) are answered without folding.
        if (o->class_name != nullptr && !wanted.empty() && own.size() == wanted.size() &&
            (std::memcmp(own.data(), wanted.data(), own.size()) == 0 || tavun::support::ascii_iequals(own, wanted)) &&
            tavun::value::utf8::is_valid(wanted))
            return true;
    }
    return boundary([&] { return objects::is_a(v, objects::NameText(name, len)); });
}

TAVUN_API bool tavun_class_name_matches(Pval class_name, const char* name, size_t len) {
    if (!name) return false;
    std::string a = class_name_text(class_name);
    return objects::iequals(support::bare_class_name(a), support::bare_class_name(std::string_view(name, len)));
}

TAVUN_API bool tavun_builtin_class_is_a(const char* name, size_t len, Pval wanted) {
    if (!name) return false;
    return objects::builtin_class_is_a(std::string_view(name, len), class_name_text(wanted));
}

// ---- foreach over Iterator objects ----

TAVUN_API void tavun_iter_rewind(Pval it) {
    boundary([&] { objects::iter_rewind(it); });
}
TAVUN_API bool tavun_iter_valid(Pval it) {
    return boundary([&] { return objects::iter_valid(it); });
}
TAVUN_API Pval tavun_iter_current(Pval it) {
    return boundary([&] { return objects::iter_current(it); });
}
TAVUN_API Pval tavun_iter_key(Pval it) {
    return boundary([&] { return objects::iter_key(it); });
}
TAVUN_API void tavun_iter_next(Pval it) {
    boundary([&] { objects::iter_next(it); });
}
TAVUN_API bool tavun_is_iterator(Pval v) {
    return boundary([&] { return objects::is_iterator(v); });
}

}  // extern "C"
