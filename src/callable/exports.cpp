// Exported entry points of callables, dynamic calls, closures, function
// registration and argument packs.
#include <bit>
#include <optional>
#include <string>

#include <cstring>

#include "callable/callable.h"
#include "module/module.h"
#include "support/ascii.h"
#include "errors/errors.h"
#include "gc/alloc.h"
#include "gc/protocol.h"
#include "value/utf8.h"
#include "objects/class_table.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "persist/persist.h"
#include "support/names.h"
#include "support/stack_guard.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using callable::boundary;

namespace {

std::string name_text(const char* p, size_t n) { return value::utf8::lossy(objects::bytes_of(p, n)); }

size_t arg_count(const Pval* args, uint32_t count) { return args ? count : 0; }

// A name of at most 7 bytes held in the value's payload word, all of them
// ASCII (so valid UTF-8): one test of the word instead of the byte scan.
bool inline_ascii(Pval name, size_t len) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (!value::is_inline_string(name) || len == 0 || len > 7) return false;
    uint64_t mask = ~uint64_t{0} >> (64 - 8 * len);
    return (name.payload & mask & 0x8080808080808080ull) == 0;
}

Pval method_dynamic(Pval receiver, std::string_view name, const Pval* args, size_t count) {
    // A framework failure's RuntimeException carries its error id in slot 5.
    if (objects::iequals(name, "getErrorId") && objects::is_object(receiver)) {
        const TavunObject* o = objects::object_block(receiver);
        if (o->class_name_len == 16 && std::memcmp(o->class_name, "RuntimeException", 16) == 0)
            return o->slot_count >= 6 ? o->slots[5] : value::null();
    }
    if (callable::HandleMethod h = callable::handle_method_for(receiver)) {
        Pval result = value::null();
        if (h(receiver, name, args, count, &result)) return result;
    }
    if (const module::InstanceClass* c = callable::instance_class_of(receiver))
        return c->call(receiver, name.data(), name.size(), args, static_cast<uint32_t>(count));
    if (auto r = objects::call_method(receiver, name, args, count)) return *r;
    uint32_t code = type_code(receiver);
    if (code == TAVUN_T_ABSENT || code == TAVUN_T_NULL)
        errors::throw_error("Error", "Call to a member function " + std::string(name) + "() on null");
    std::string cls = objects::is_object(receiver) ? objects::class_name_of(receiver) : std::string("value");
    errors::throw_error("Error", "Call to undefined method " + cls + "::" + std::string(name) + "()");
}

// `$obj->$name()` with a string name: a name that is valid UTF-8 is its own
// text (no copy), any other is read as its UTF-8 text.
[[gnu::noinline]] Pval method_by_name_value(Pval object, Pval name, const Pval* args, size_t count) {
    if (type_code(name) == TAVUN_T_STRING) {
        std::string_view bytes = value::string_bytes(name);
        if (inline_ascii(name, bytes.size()) || value::utf8::is_valid(bytes))
            return method_dynamic(object, bytes, args, count);
    }
    return method_dynamic(object, value::to_string_lossy(name), args, count);
}

// The long way of a cached call that missed. The class's own method is kept
// at the site only where every answer method_dynamic would give before it
// depends on nothing but the class, the name and the generation: an object
// of a compiled class (aux 0: no instance class) that no handle hook takes
// (registering a hook bumps the generation), a name that is valid UTF-8 and
// not getErrorId. Every other answer (__call, an error) goes through
// method_dynamic itself.
// `valid`: the name's bytes are valid UTF-8 (the name is its own text).
std::optional<objects::MethodTarget> site_fill(TavunMethodSite* site, Pval object, uint32_t id,
                                               const objects::MethodSiteKey& key, std::string_view bytes,
                                               bool valid) {
    const uint64_t generation = objects::class_generation();
    if (callable::handle_method_for(object)) return std::nullopt;
    if (!valid) return std::nullopt;
    if (objects::iequals(bytes, "getErrorId")) return std::nullopt;
    std::optional<objects::MethodTarget> t = objects::find_method_target(id, bytes);
    if (t) objects::method_site_store(site, generation, id, key, *t);
    return t;
}

// Out of line, so that a hit's frame stays small.
[[gnu::noinline]] Pval site_miss(TavunMethodSite* site, Pval object, uint32_t id, objects::MethodSiteKey key,
                                 Pval name, const Pval* args, size_t count) {
    std::string_view bytes = value::string_bytes(name);
    const bool valid = inline_ascii(name, bytes.size()) || value::utf8::is_valid(bytes);
    if (auto found = site_fill(site, object, id, key, bytes, valid))
        return objects::call_target(*found, id, object, args, count);
    return method_by_name_value(object, name, args, count);
}

// A call on a handle value (not an object) whose site missed: the hooks'
// route for the receiver's tag and the name, kept at the site, or the long
// way.
[[gnu::noinline]] Pval handle_site_miss(TavunMethodSite* site, Pval receiver, objects::MethodSiteKey key,
                                        const char* name, size_t len, const Pval* args, size_t count) {
    const uint64_t generation = objects::class_generation();
    objects::NameText text(name, len);
    if (callable::HandleRoute route = callable::handle_site_call(receiver, text)) {
        objects::handle_site_store(site, generation, receiver.tag, key, reinterpret_cast<const void*>(route));
        return route(receiver, args, count);
    }
    return method_dynamic(receiver, text, args, count);
}

// The same for a name given as bytes (tavun_call_method_dynamic_site).
[[gnu::noinline]] Pval site_miss_bytes(TavunMethodSite* site, Pval object, uint32_t id, objects::MethodSiteKey key,
                                       const char* name, size_t len, const Pval* args, size_t count) {
    std::string_view bytes = objects::bytes_of(name, len);
    if (auto found = site_fill(site, object, id, key, bytes, value::utf8::is_valid(bytes)))
        return objects::call_target(*found, id, object, args, count);
    return method_dynamic(object, objects::NameText(name, len), args, count);
}

Pval static_dynamic(Pval cls, std::string_view name, const Pval* args, size_t count) {
    if (type_code(cls) == TAVUN_T_OBJECT && cls.payload) {
        uint32_t id = objects::is_object(cls) ? objects::object_block(cls)->class_id : 0;
        if (auto m = objects::find_method(id, name)) return objects::call_info(*m, id, cls, args, count);
        return objects::call_static(objects::class_name_of(cls), name, args, count);
    }
    // An int is a class id, as a method registered with the called-class
    // flag receives it: static::name() through the class it was called on.
    if (type_code(cls) == TAVUN_T_INT) {
        const int64_t id = static_cast<int64_t>(cls.payload);
        const std::string cname = id > 0 && id <= INT64_C(0xFFFFFFFF) ? objects::class_name_by_id(uint32_t(id)) : "";
        if (cname.empty()) errors::throw_error("Error", "Class id " + std::to_string(id) + " not found");
        return objects::call_static(cname, name, args, count);
    }
    return objects::call_static(value::to_string_lossy(cls), name, args, count);
}

Pval closure_with(Pval target, const Pval* bound, size_t count) {
    Pval c = objects::new_object(0, static_cast<uint32_t>(count + 1), "Closure", 7);
    TavunObject* o = objects::object_block(c);
    o->slots[0] = target;
    // A bound value outlives the call it may have been lent to.
    for (size_t i = 0; i < count; i++) o->slots[i + 1] = value::keep_lent_shared(bound[i]);
    return c;
}

void append(TavunArray* a, Pval v) {
    if (type_code(v) == TAVUN_T_ARRAY && v.payload) value::array_block(v)->shared = 1;
    a->append_entry(value::integer(a->next_free), v);
    a->next_free++;
}

// A pack from the array payload word (an empty pack for a null block).
const TavunArray* pack_of(uint64_t payload) { return reinterpret_cast<const TavunArray*>(payload); }

}  // namespace

namespace tavun::callable {

Pval call_user_func(const Pval* args, uint32_t count) {
    size_t c = arg_count(args, count);
    if (c == 0) errors::throw_error("ArgumentCountError", "call_user_func() expects at least 1 argument, 0 given");
    return invoke(args[0], args + 1, c - 1);
}

Pval call_user_func_array(Pval callable, Pval args) {
    std::vector<Pval> vals;
    if (type_code(args) == TAVUN_T_ARRAY && args.payload)
        for (const Entry& e : value::array_block(args)->entries) vals.push_back(e.value);
    return invoke(callable, vals.data(), vals.size());
}

Pval is_callable_by_name(Pval v, Pval syntax_only, Pval) {
    if (type_code(syntax_only) != TAVUN_T_ABSENT && value::is_truthy(syntax_only)) {
        if (type_code(v) == TAVUN_T_STRING) return value::boolean(true);
        if (type_code(v) == TAVUN_T_ARRAY) return value::boolean(method_target(v).has_value());
    }
    return value::boolean(is_callable(v));
}

namespace {

// The plain entry tavun_call_callable may call itself, after the stack's
// check: the Error for a recursion near the stack's end is raised here, in
// a frame of its own, so that the caller's frame holds nothing a throw
// passes and the call below is its tail.
[[gnu::noinline]] PlainEntry dynamic_call_target(Pval target) {
    const bool from_native = take_native_guarded_call();
    return boundary([&] {
        if (support::stack::near_end()) errors::throw_error("Error", support::stack::overflow_message());
        if (from_native || !plain_call_allowed()) return PlainEntry{};
        return plain_compiled_entry(target);
    });
}

[[gnu::noinline]] Pval invoke_at_boundary(Pval target, const Pval* args, size_t count) {
    return boundary([&] { return invoke(target, args, count); });
}

}  // namespace
}  // namespace tavun::callable

extern "C" {

// ---- registration ----

TAVUN_API void tavun_register_function(const char* name, size_t len, const void* entry, uint32_t arity_word) {
    if (!name || !entry) return;
    callable::register_function(std::string_view(name, len), entry, arity_word, callable::ABI_PLAIN);
}

TAVUN_API void tavun_register_function_gc(const char* name, size_t len, const void* entry, uint32_t arity_word,
                                          uint32_t abi) {
    if (abi != callable::ABI_GC) gc::protocol_failure("compiled function root ABI mismatch");
    if (!name || !entry) return;
    callable::register_function(std::string_view(name, len), entry, arity_word, callable::ABI_GC);
}

TAVUN_API void tavun_register_library_function_gc(const char* name, size_t len, const void* entry,
                                                  uint32_t arity_word, uint32_t least, uint32_t abi) {
    if (abi != callable::ABI_GC) gc::protocol_failure("compiled function root ABI mismatch");
    if (!name || !entry) return;
    callable::register_library_function(std::string_view(name, len), entry, arity_word, least, callable::ABI_GC);
}

TAVUN_API void tavun_register_call_guard(Pval (*guard)(Pval, const Pval*, uint32_t, uint32_t*)) {
    callable::set_call_guard(guard);
}

TAVUN_API void tavun_register_native_call_guard(uint32_t abi, Pval (*guard)(const void*, Pval*, uint32_t, uint32_t*)) {
    if (abi != TAVUN_NATIVE_CALL_GUARD_ABI) gc::protocol_failure("native call guard ABI mismatch");
    callable::set_native_call_guard(guard);
}

// ---- calls ----

TAVUN_API Pval tavun_call_callable(Pval callable, const Pval* args, uint32_t count) {
    // Called by compiled code, a compiled function's name or entry is called
    // directly, its throw landing in the caller's try frame as from any
    // compiled call; every other callable, and every call the program's call
    // guard makes for native code, takes the runtime's call.
    const size_t n = arg_count(args, count);
    const callable::PlainEntry e = callable::dynamic_call_target(callable);
    if (e.entry) return callable::call_plain_entry(e, args, n);
    return callable::invoke_at_boundary(callable, args, n);
}

TAVUN_API Pval tavun_call_magic_method(Pval receiver, const char* name, size_t len, const Pval* args,
                                       uint32_t count) {
    return boundary([&] {
        std::string n = name_text(name, len);
        size_t c = arg_count(args, count);
        while (c > 0 && type_code(args[c - 1]) == TAVUN_T_ABSENT) c--;
        uint32_t code = type_code(receiver);
        if (objects::is_object(receiver)) {
            if (auto r = objects::call_method(receiver, n, args, c)) return *r;
            errors::throw_error("Error", "Call to undefined method " + objects::class_name_of(receiver) + "::" + n +
                                             "()");
        }
        if (code == TAVUN_T_ABSENT || code == TAVUN_T_NULL)
            errors::throw_error("Error", "Call to a member function " + n + "() on null");
        errors::throw_error("Error", "Call to a member function " + n + "() on " + value::type_name_or_value(code));
    });
}

TAVUN_API Pval tavun_call_method_dynamic(Pval receiver, const char* name, size_t len, const Pval* args,
                                         uint32_t count) {
    return boundary([&] { return method_dynamic(receiver, objects::NameText(name, len), args, arg_count(args, count)); });
}

TAVUN_API Pval tavun_call_method_dynamic_site(TavunMethodSite* site, Pval receiver, const char* name, size_t len,
                                              const Pval* args, uint32_t count) {
    return boundary([&] {
        size_t c = arg_count(args, count);
        objects::MethodSiteKey key;
        if (site && type_code(receiver) == TAVUN_T_OBJECT && receiver.payload != 0 && aux(receiver) == 0 &&
            objects::method_site_key_bytes(objects::bytes_of(name, len), key)) {
            const uint32_t id = objects::object_block(receiver)->class_id;
            objects::MethodTarget t;
            if (objects::method_site_probe(site, id, key, &t)) return objects::call_target(t, id, receiver, args, c);
            return site_miss_bytes(site, receiver, id, key, name, len, args, c);
        }
        // A handle value: the route the handle hooks named for this site.
        if (site && type_code(receiver) != TAVUN_T_OBJECT &&
            objects::method_site_key_bytes(objects::bytes_of(name, len), key)) {
            if (const void* route = objects::handle_site_probe(site, receiver.tag, key))
                return reinterpret_cast<callable::HandleRoute>(const_cast<void*>(route))(receiver, args, c);
            return handle_site_miss(site, receiver, key, name, len, args, c);
        }
        return method_dynamic(receiver, objects::NameText(name, len), args, c);
    });
}

namespace {

// `new` on a class of the runtime: its classes with instances (ZipArchive),
// stdClass, then the record hook (device and widget classes) by the name
// after the last backslash. Unknown: Error "Class \"{name}\" not found".
Pval new_builtin(std::string_view name, const Pval* args, uint32_t count) {
    std::string_view bare = support::bare_class_name(name);
    if (const module::InstanceClass* c = callable::find_instance_class(bare)) return c->construct(args, count);
    // stdClass keeps the name as written.
    if (support::ascii_lower(bare) == "stdclass") return objects::new_object_named(0, 0, bare);
    if (callable::NewBuiltin make = callable::new_builtin()) {
        Pval made = value::null();
        if (make(bare.substr(bare.rfind('\\') + 1), args, count, &made)) return made;
    }
    errors::throw_error("Error", "Class \"" + std::string(bare) + "\" not found");
}

}  // namespace

TAVUN_API Pval tavun_new_builtin_object(const char* name, size_t len, const Pval* args, uint32_t count) {
    return boundary([&]() -> Pval {
        return new_builtin(name_text(name, len), args, static_cast<uint32_t>(arg_count(args, count)));
    });
}

TAVUN_API Pval tavun_new_dyn(Pval cls, const Pval* args, uint32_t count) {
    return boundary([&]() -> Pval {
        uint32_t n = static_cast<uint32_t>(arg_count(args, count));
        std::string name = objects::is_object(cls) ? objects::class_name_of(cls) : value::to_string_lossy(cls);
        std::string_view bare = support::bare_class_name(name);
        // A registered class: abstract classes and interfaces are refused
        // before anything is made; the constructor runs when it has one.
        if (std::optional<uint32_t> flags = objects::class_flags_of(bare); flags && (*flags & 3)) {
            std::optional<Pval> probe = objects::instantiate_without_ctor(bare);
            std::string shown = probe ? objects::class_name_of(*probe) : std::string(bare);
            errors::throw_error("Error", std::string("Cannot instantiate ") +
                                             ((*flags & 2) ? "interface " : "abstract class ") + shown);
        }
        if (std::optional<Pval> obj = objects::instantiate_without_ctor(bare)) {
            objects::call_user_method(*obj, "__construct", args, n);
            return *obj;
        }
        std::string lower = support::ascii_lower(bare);
        if (lower == "stdclass") return objects::new_stdclass();
        if (errors::builtin_parent(bare) || lower == "error" || lower == "exception") {
            Pval message = n > 0 ? args[0] : value::from_str("");
            Pval code = n > 1 ? args[1] : value::integer(0);
            return errors::new_exception_of_class(bare, message, code);
        }
        return new_builtin(bare, args, n);
    });
}

TAVUN_API Pval tavun_call_static_dynamic(const char* cls, size_t cls_len, const char* name, size_t len,
                                         const Pval* args, uint32_t count) {
    return boundary([&]() -> Pval {
        std::string c = name_text(cls, cls_len);
        std::string m = name_text(name, len);
        std::string_view stripped = support::bare_class_name(c);
        // The runtime's own static classes first (the router), then the
        // registered classes, as `$class::$method()` reaches them.
        if (std::optional<Pval> r = callable::call_builtin_static(stripped, m, args, arg_count(args, count))) return *r;
        if (objects::class_id_of(stripped)) return objects::call_static(stripped, m, args, arg_count(args, count));
        callable::refuse_static_call(stripped, m);
    });
}

TAVUN_API Pval tavun_call_static_magic(const char* cls, size_t cls_len, const char* name, size_t len,
                                       const Pval* args, uint32_t count) {
    return boundary([&] {
        return objects::call_static(objects::NameText(cls, cls_len), objects::NameText(name, len), args, arg_count(args, count));
    });
}

TAVUN_API Pval tavun_method_call_dyn(Pval object, Pval name, const Pval* args, uint32_t count) {
    return boundary([&] { return method_by_name_value(object, name, args, arg_count(args, count)); });
}

TAVUN_API Pval tavun_method_call_site(TavunMethodSite* site, Pval object, Pval name, const Pval* args,
                                      uint32_t count) {
    return boundary([&] {
        size_t c = arg_count(args, count);
        objects::MethodSiteKey key;
        if (site && type_code(object) == TAVUN_T_OBJECT && object.payload != 0 && aux(object) == 0 &&
            objects::method_site_key(name, key)) {
            const uint32_t id = objects::object_block(object)->class_id;
            objects::MethodTarget t;
            if (objects::method_site_probe(site, id, key, &t)) return objects::call_target(t, id, object, args, c);
            return site_miss(site, object, id, key, name, args, c);
        }
        return method_by_name_value(object, name, args, c);
    });
}

namespace {

// Nothing here throws: no boundary. Only a hit of the site's cache is
// answered, and only for a target whose call_target would pass exactly
// (object, count arguments) with nothing dropped or filled in.
const void* site_entry(TavunMethodSite* site, Pval object, const objects::MethodSiteKey& key, uint32_t count) {
    objects::MethodTarget t;
    if (!objects::method_site_probe(site, objects::object_block(object)->class_id, key, &t)) return nullptr;
    constexpr uint32_t NOT_PLAIN = objects::METHOD_STATIC | objects::METHOD_CALLED_CLASS | objects::METHOD_VARIADIC;
    if ((t.flags & NOT_PLAIN) || t.arity > callable::MAX_PARAMS || t.arity != uint64_t{count} + 1) return nullptr;
    if (!callable::direct_call_allowed()) return nullptr;
    // Near the stack's end the runtime's call raises the overflow Error.
    if (support::stack::near_end()) return nullptr;
    return t.entry;
}

bool plain_receiver(TavunMethodSite* site, Pval object) {
    return site && type_code(object) == TAVUN_T_OBJECT && object.payload != 0 && aux(object) == 0;
}

}  // namespace

TAVUN_API const void* tavun_method_site_entry(TavunMethodSite* site, Pval object, Pval name, uint32_t count) {
    objects::MethodSiteKey key;
    if (!plain_receiver(site, object) || !objects::method_site_key(name, key)) return nullptr;
    return site_entry(site, object, key, count);
}

TAVUN_API const void* tavun_method_site_entry_named(TavunMethodSite* site, Pval object, const char* name, size_t len,
                                                    uint32_t count) {
    objects::MethodSiteKey key;
    if (!plain_receiver(site, object) || !objects::method_site_key_bytes(objects::bytes_of(name, len), key))
        return nullptr;
    return site_entry(site, object, key, count);
}

TAVUN_API Pval tavun_static_call_dyn(Pval cls, Pval name, const Pval* args, uint32_t count) {
    return boundary([&] {
        size_t c = (args && count) ? count : 0;
        return static_dynamic(cls, value::to_string_lossy(name), args, c);
    });
}

// ---- closures ----

TAVUN_API Pval tavun_closure_new(const char* name, size_t len, const Pval* bound, uint32_t count) {
    return closure_with(value::from_str(objects::bytes_of(name, len)), bound, bound ? count : 0);
}

TAVUN_API Pval tavun_closure_static(const char* name, size_t len) {
    // A static closure outlives the request that made it.
    return persist::persist_value(closure_with(value::from_str(objects::bytes_of(name, len)), nullptr, 0));
}

TAVUN_API Pval tavun_closure_from_callable(Pval v) {
    return boundary([&] {
        if (callable::is_closure(v)) return v;
        if (!callable::is_callable(v))
            errors::throw_error("TypeError", "Failed to create closure from callable: function \"" +
                                                 value::to_string_lossy(v) + "\" not found or invalid function name");
        return closure_with(v, nullptr, 0);
    });
}

// ---- builtins ----

#include "module/rows_entries.h"
#include "tavun/fn/callable.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_fn_function_exists(Pval name) {
    return value::boolean(callable::lookup_function(name).has_value());
}

TAVUN_API Pval tavun_fn_is_callable(Pval v) {
    return boundary([&] { return value::boolean(callable::is_callable(v)); });
}

TAVUN_API Pval tavun_func_get_args(Pval declared, Pval rest) {
    std::vector<Pval> out;
    if (type_code(declared) == TAVUN_T_ARRAY && declared.payload)
        for (const Entry& e : value::array_block(declared)->entries) {
            if (type_code(e.value) == TAVUN_T_ABSENT) break;
            out.push_back(e.value);
        }
    if (type_code(rest) == TAVUN_T_ARRAY && rest.payload)
        for (const Entry& e : value::array_block(rest)->entries) out.push_back(e.value);
    for (Pval& v : out)
        if (type_code(v) == TAVUN_T_ARRAY && v.payload) value::array_block(v)->shared = 1;
    return value::list_from_values(std::move(out));
}

// ---- argument packs ----

TAVUN_API Pval tavun_args_new(void) { return value::from_array(TavunArray::with_capacity(0)); }
// One routine, two exported names: compiled code calls tavun_new_array for
// every new empty array, argument packs included.
TAVUN_API Pval tavun_new_array(void) __attribute__((alias("tavun_args_new")));

TAVUN_API uint32_t tavun_args_len(const void* pack) {
    return pack ? static_cast<uint32_t>(static_cast<const TavunArray*>(pack)->count()) : 0;
}

TAVUN_API Pval tavun_args_at(Pval pack, uint32_t index) {
    const TavunArray* a = pack_of(pack.payload);
    if (!a || index >= a->count()) return value::absent();
    return a->entries[index].value;
}

TAVUN_API Pval tavun_args_push(Pval pack, Pval v) {
    if (pack.payload) append(value::array_block(pack), v);
    return pack;
}

TAVUN_API Pval tavun_args_pack(const Pval* values, uint32_t count) {
    TavunArray a = TavunArray::with_capacity(values ? count : 0);
    Pval out = value::from_array(a);
    if (values)
        for (uint32_t i = 0; i < count; i++) append(value::array_block(out), values[i]);
    return out;
}

TAVUN_API Pval* tavun_args_ptr(const void* pack) {
    const TavunArray* a = static_cast<const TavunArray*>(pack);
    size_t n = a ? a->count() : 0;
    Pval* block = gc::alloc_value_slots(n);
    for (size_t i = 0; i < n; i++) block[i] = a->entries[i].value;
    return block;
}

TAVUN_API Pval tavun_args_rest(Pval pack, uint32_t start) {
    const TavunArray* a = pack_of(pack.payload);
    Pval out = value::from_array(TavunArray::with_capacity(0));
    if (a)
        for (uint64_t i = start; i < a->count(); i++) append(value::array_block(out), a->entries[i].value);
    return out;
}

TAVUN_API Pval tavun_args_spread(Pval pack, Pval v) {
    return boundary([&] {
        std::vector<Pval> vals;
        if (type_code(v) == TAVUN_T_ARRAY) {
            if (v.payload)
                for (const Entry& e : value::array_block(v)->entries) vals.push_back(e.value);
        } else if (objects::is_object(v)) {
            for (auto& [k, val] : objects::public_props(v)) vals.push_back(val);
        } else {
            errors::throw_error("Error", "Only arrays and Traversables can be unpacked");
        }
        if (pack.payload)
            for (Pval x : vals) append(value::array_block(pack), x);
        return pack;
    });
}

}  // extern "C"
