// app.h - the client's start-up classes as hand-compiled code: the client
// configuration and its environment lookup, the one-time carry-over of the
// former brand's data, the session and draft stores in secure storage and
// the content-addressed image cache, and the class-table registration the
// top-level script (top_level.cpp) makes for the whole client.
//
// Every operation is a compiled entry of Pval parameters (an omitted
// argument arrives absent and takes its PHP default first), written on the
// support layer (compiled.h, std_lib.h) and reaching the runtime only
// through tavun.h. A PHP throw is a longjmp, so no function keeps an object
// with a destructor alive across a call that may throw; byte work happens in
// helpers that call nothing that throws.
//
// Classes (ids are the registration order of the whole client):
//   1  Halvex\Shared\ClientConfig   7 public properties, __construct, backendOrigin
//   2  Halvex\Shared\Environment    get
//   3  Halvex\Shared\BrandMigration copyTree, clientData
//   13 Halvex\Shared\ImageCache     file
//   53 Halvex\Shared\DraftStore     1 private property; __construct, store, load, save, clear
//   54 Halvex\Shared\SessionStore   3 private properties; __construct, get, save, clear
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiled.h"

namespace halvex::app {

// ---- class ids and property slots ----

constexpr uint32_t CLIENT_CONFIG_CLASS = 1;
constexpr uint32_t ENVIRONMENT_CLASS = 2;
constexpr uint32_t BRAND_MIGRATION_CLASS = 3;
constexpr uint32_t IMAGE_CACHE_CLASS = 13;
constexpr uint32_t DRAFT_STORE_CLASS = 53;
constexpr uint32_t SESSION_STORE_CLASS = 54;

enum ConfigSlot : uint32_t {
    CONFIG_ORIGIN = 0,
    CONFIG_MOBILE = 1,
    CONFIG_PLATFORM = 2,
    CONFIG_ARCH = 3,
    CONFIG_DATA_DIRECTORY = 4,
    CONFIG_DEVICE_ID = 5,
    CONFIG_PUBLIC_KEYS = 6,
    CONFIG_SLOTS = 7
};
enum SessionSlot : uint32_t { SESSION_KEY = 0, SESSION_LEGACY_KEY = 1, SESSION_PERSISTENT = 2, SESSION_SLOTS = 3 };
enum DraftSlot : uint32_t { DRAFT_CONFIG = 0, DRAFT_SLOTS = 1 };

// ---- values fixed when the client is built ----

// The target platform and processor names, the default backend origin and
// the trusted public-key set (base64 text of a JSON object: key id to PEM).
// They come from the build (client/CMakeLists.txt); the desktop build reports
// "macos" on "x86_64". Tests may change them before building a configuration.
struct BuildSettings {
    const char* platform;
    const char* arch;
    const char* default_origin;
    const char* trusted_keys;
};
BuildSettings& build_settings();

// ---- Halvex\Shared\Environment ----

// Environment::get(name): the variable's value, or for an unset HALVEX_ name
// the PEMTOR_ one's, or the empty string.
Pval environment_get(Pval name);

// ---- Halvex\Shared\ClientConfig ----

Pval client_config_construct(Pval self, Pval edition);
Pval client_config_backend_origin();
// A new configuration object, constructed with the edition (absent: "client").
Pval client_config_new(Pval edition);
// What a start-up failure's exception message (of the configuration's
// construction) means for the user, with what to do, as one line for
// standard error; empty for a message the configuration does not raise.
std::string start_up_failure_text(std::string_view message);
// True when `origin` (scheme, host and optional port) may carry the bearer
// token: HTTPS, or plain HTTP to a loopback host. The configuration refuses
// any other origin, and the transport checks every request against it.
bool origin_carries_secrets(Pval origin);

// An id that may stand as one component of a path: 1 to 128 ASCII
// letters, digits, "_" or "-" (so no "/", "..", "?" or "%"). Ids from
// replies and from the user's records are checked with it before they
// reach a request or file path.
bool valid_id(std::string_view id);
// An id (a text or an integer) as one component of a request path,
// percent-encoded as rawurlencode writes it; null for any other value, an
// empty id, and "." or "..", which rawurlencode keeps and which would move
// the request to another path.
Pval path_segment(Pval id);

// Joins a runtime thread that has ended: the value it returned, null when
// it ended without one (its failure is caught here).
Pval join_guarded(Pval thread);

// ---- Halvex\Shared\BrandMigration ----

Pval brand_migration_copy_tree(Pval source, Pval target);
Pval brand_migration_client_data(Pval base, Pval edition, Pval origin, Pval data_directory, Pval platform);

// ---- Halvex\Shared\SessionStore ----

Pval session_store_construct(Pval self, Pval config, Pval name);
Pval session_store_get(Pval self);
Pval session_store_save(Pval self, Pval value);
Pval session_store_clear(Pval self);
Pval session_store_new(Pval config, Pval name);

// ---- Halvex\Shared\DraftStore ----

Pval draft_store_construct(Pval self, Pval config);
Pval draft_store_store(Pval self, Pval user);
Pval draft_store_load(Pval self, Pval user);
Pval draft_store_save(Pval self, Pval user, Pval drafts);
Pval draft_store_clear(Pval self, Pval user);
Pval draft_store_new(Pval config);
// The drafts map of a decoded drafts document, checked member by member
// (what load does after reading and decoding the stored text).
Pval drafts_of_document(Pval document);

// ---- Halvex\Shared\ImageCache ----

Pval image_cache_file(Pval config, Pval image);

// ---- registration ----

// One method of a compiled class: its name, entry, the values the entry
// takes (the receiver included) and its flags (METHOD_INSTANCE, METHOD_STATIC).
struct Method {
    const char* name;
    const void* entry;
    uint32_t arity;
    uint32_t flags;
};
constexpr uint32_t METHOD_INSTANCE = 0, METHOD_STATIC = 1, METHOD_STATIC_CALLED_CLASS = 3;
template <class F>
Method method(const char* name, F* entry, uint32_t arity, uint32_t flags) {
    return Method{name, reinterpret_cast<const void*>(entry), arity, flags};
}

// One declared property: its visibility ('+' public, '#' protected, '-'
// private) and name. Its slot is its place after the parent's properties.
struct Property {
    char visibility;
    const char* name;
};

// One compiled class, a row of the client's class table: its fixed id, its
// full name, its parent's id (NO_PARENT for none), the properties it
// declares itself, the methods it defines itself and its property
// initializer (null for none). Registration makes the rest: the property
// text starts with the parent's lines (naming the parent as declaring
// class) and the class is given every parent method it does not override,
// with the parent's entry, before its own.
constexpr int32_t NO_PARENT = 0;
struct ClassRow {
    uint32_t id;
    const char* name;
    int32_t parent;
    std::span<const Property> properties;
    std::span<const Method> methods;
    const void* initializer;
};

// Registers the rows in order. A parent must be registered before its
// children, by an earlier row or an earlier call.
void register_classes(std::span<const ClassRow> rows);
// While a collection is open, register_classes keeps its rows and
// register_class_with its routine instead of registering them; closing the
// collection registers everything kept in the order of the class ids, so
// that the program's classes reach the runtime in id order whatever order
// the modules hand them over in (a parent's id is always below its
// children's). Without an open collection both register at once.
using ClassRegistrar = void (*)();
void open_class_collection();
void close_class_collection();
void register_class_with(uint32_t id, ClassRegistrar routine);
// The property text and the full method list registration gives a row (the
// rows its parent chain names must have been registered).
std::string class_property_text(const ClassRow& row);
std::vector<Method> class_methods(const ClassRow& row);

// The start-up classes of this library, in id order.
std::span<const ClassRow> start_up_classes();
void register_start_up_classes();

// ---- shared helpers ----

// A property of an object by name (the configuration is read this way by
// every class that is handed one).
Pval prop(Pval object, std::string_view name);
// Throws RuntimeException with `message`.
[[noreturn]] void throw_runtime(std::string_view message);
// The SHA-256 of a value's string form, 64 lower-case hex digits.
Pval sha256_hex(Pval value);
// mkdir(path, 0700, recursive): true when created.
bool make_directory(Pval path);
// PHP's false.
inline bool is_false(Pval v) { return tavun::compiled::type_of(v) == TAVUN_T_BOOL && v.payload == 0; }

// Property access by slot, and calls by name, as every client file makes
// them: `$object->name(args...)` looked up on the object's own class (so an
// override runs), `Class::name(args...)`, and a closure of the registered
// function `name` over `bound`, which it receives after the call's own
// arguments.
inline Pval get(Pval object, uint32_t slot) { return tavun_object_get_prop(object.payload, object.tag, slot); }
inline void put(Pval object, uint32_t slot, Pval v) { tavun_object_set_prop(object.payload, object.tag, slot, v); }
inline Pval call_method(Pval object, std::string_view name, std::initializer_list<Pval> args = {}) {
    return tavun_call_method_dynamic(object, name.data(), name.size(), args.size() ? std::data(args) : nullptr,
                                     static_cast<uint32_t>(args.size()));
}
inline Pval call_static(std::string_view cls, std::string_view name, std::initializer_list<Pval> args = {}) {
    return tavun_call_static_dynamic(cls.data(), cls.size(), name.data(), name.size(),
                                     args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()));
}
inline Pval closure(std::string_view name, std::initializer_list<Pval> bound = {}) {
    return tavun_closure_new(name.data(), name.size(), bound.size() ? std::data(bound) : nullptr,
                             static_cast<uint32_t>(bound.size()));
}

}  // namespace halvex::app
