// The helpers the start-up classes share, the build settings and the
// registration of the classes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "std_lib.h"

// Without a setting of the build, the platform and processor the compiler
// targets, in the client's names.
#ifndef HALVEX_PLATFORM
#if defined(__ANDROID__)
#define HALVEX_PLATFORM "android"
#elif defined(__linux__)
// Android compilers define __linux__ as well, so the Android test has to come first; the other way
// round a phone build would call itself linux.
#define HALVEX_PLATFORM "linux"
#elif defined(_WIN32)
#define HALVEX_PLATFORM "windows"
#elif defined(__APPLE__) && defined(TARGET_OS_IPHONE) && TARGET_OS_IPHONE
#define HALVEX_PLATFORM "ios"
#else
// Also the name for any target that none of the tests above recognises.
#define HALVEX_PLATFORM "macos"
#endif
#endif
#ifndef HALVEX_ARCH
#if defined(__aarch64__) || defined(_M_ARM64)
#define HALVEX_ARCH "arm64"
#else
#define HALVEX_ARCH "x86_64"
#endif
#endif
#ifndef HALVEX_DEFAULT_ORIGIN
#define HALVEX_DEFAULT_ORIGIN "http://127.0.0.1:8000"
#endif
#ifndef HALVEX_TRUSTED_KEYS
#define HALVEX_TRUSTED_KEYS ""
#endif

namespace halvex::app {

using namespace tavun::std_lib;

// Waits for a thread and returns its result, turning an exception from the join into null. The
// caller cannot tell such a failure from a thread that returned null.
Pval join_guarded(Pval thread) {
    Frame<2> f;
    f.enter_with({thread});
    Try t;
    TAVUN_TRY(t) {
        f[1] = tavun_thread_join(f[0]);
        t.close();
    } else {
        t.caught();
        f[1] = null();
    }
    return f.leave(f[1]);
}

// Built at the first call and shared by the whole process. The reference is writable, so a change
// is seen by every later caller, and no lock guards it.
BuildSettings& build_settings() {
    static BuildSettings settings{HALVEX_PLATFORM, HALVEX_ARCH, HALVEX_DEFAULT_ORIGIN, HALVEX_TRUSTED_KEYS};
    return settings;
}

Pval prop(Pval object, std::string_view name) { return tavun_object_get_named(object, name.data(), name.size()); }

// The class matters: configuration_or_explained_failure explains a failure on standard error only
// when it is a RuntimeException.
void throw_runtime(std::string_view message) {
    throw_new("RuntimeException", tavun_pval_string(message.data(), message.size()));
}

Pval sha256_hex(Pval value) {
    Frame<1> f;
    f.enter_with({value});
    // Converted first, so a value that is not a string is hashed as its text. The false below asks
    // for hexadecimal digits, 64 of them, instead of 32 raw bytes.
    f[0] = strval(f[0]);
    return f.leave(tavun_fn_hash(str("sha256"), f[0], boolean(false)));
}

bool make_directory(Pval path) {
    // Mode 0700 is octal and admits the owner only; the true asks for missing parent directories
    // too.
    return truthy(tavun_mkdir(path, integer(0700), boolean(true), absent()));
}

// ---- the class table ----

namespace {

// The rows registered so far, by id, for their children.
std::vector<const ClassRow*>& registered() {
    // Holds pointers, not copies, so a registered row must live as long as the process.
    static std::vector<const ClassRow*> rows;
    return rows;
}

const ClassRow* registered_row(int32_t id) {
    for (const ClassRow* r : registered())
        if (static_cast<int32_t>(r->id) == id) return r;
    return nullptr;
}

// A parent the table names must come first: a child registered before it
// would get no inherited slots or methods.
const ClassRow* parent_of(const ClassRow& row) {
    if (row.parent == NO_PARENT) return nullptr;
    const ClassRow* parent = registered_row(row.parent);
    if (!parent) {
        std::fprintf(stderr, "fatal: client class %s registered before its parent\n", row.name);
        std::abort();
    }
    return parent;
}

// Compares without regard to ASCII case, as PHP does for method names. The loop stops at the end
// of the shorter name, and the last test then demands that both have ended: "get" against "getAll"
// leaves a zero against 'A' and fails. The casts are needed because tolower is undefined for
// negative char values.
bool same_name(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

}  // namespace

// Builds one line per property: visibility sign, name, tab, declaring class. DraftStore gives
// "-config", a tab and its class name. The recursion puts inherited lines first, under the name of
// the ancestor that declared them, with line breaks only between lines.
std::string class_property_text(const ClassRow& row) {
    std::string text;
    if (const ClassRow* parent = parent_of(row)) text = class_property_text(*parent);
    for (const Property& p : row.properties) {
        if (!text.empty()) text += '\n';
        text += p.visibility;
        text += p.name;
        text += '\t';
        text += row.name;
    }
    return text;
}

// Flattens the inheritance chain: the parent's methods that this class does not redefine, then its
// own. If a parent has get and save and the child declares Save, the result is get, Save.
std::vector<Method> class_methods(const ClassRow& row) {
    std::vector<Method> out;
    if (const ClassRow* parent = parent_of(row))
        for (const Method& m : class_methods(*parent)) {
            bool overridden = false;
            for (const Method& own : row.methods) overridden = overridden || same_name(own.name, m.name);
            if (!overridden) out.push_back(m);
        }
    out.insert(out.end(), row.methods.begin(), row.methods.end());
    return out;
}

namespace {

// One class kept by an open collection: a row of the table, or the routine
// of a class that registers itself (the toolchain's native channels and the
// applet classes).
struct KeptClass {
    uint32_t id;
    // Null for a class that registers itself; close_class_collection calls routine only then. The
    // row is not copied and must outlive the collection.
    const ClassRow* row;
    ClassRegistrar routine;
};
// Null while no collection is open, and registrations then take effect at once.
std::vector<KeptClass>* g_collection = nullptr;

}  // namespace

void open_class_collection() {
    // Opening again while one is open keeps the classes gathered so far.
    if (!g_collection) g_collection = new std::vector<KeptClass>();
}

void close_class_collection() {
    std::vector<KeptClass>* kept = g_collection;
    // Must be cleared before the loop below. Otherwise register_classes and the routines would see
    // an open collection and append to the very vector being walked instead of registering
    // anything.
    g_collection = nullptr;
    if (!kept) return;
    // Ties keep the order they were handed over in: a routine that
    // registers two classes names the first of its ids.
    std::stable_sort(kept->begin(), kept->end(), [](const KeptClass& a, const KeptClass& b) { return a.id < b.id; });
    // Rows go out by ascending id, so a parent row needs a smaller id than its children: a child
    // with id 5 whose parent has id 9 would end in parent_of's abort.
    for (const KeptClass& p : *kept) {
        if (p.row)
            register_classes(std::span<const ClassRow>(p.row, 1));
        else
            p.routine();
    }
    delete kept;
}

// The id only decides the place in the collection; without one it is ignored and the routine runs
// immediately.
void register_class_with(uint32_t id, ClassRegistrar routine) {
    if (g_collection)
        g_collection->push_back(KeptClass{id, nullptr, routine});
    else
        routine();
}

void register_classes(std::span<const ClassRow> rows) {
    if (g_collection) {
        // Keeps addresses into the caller's array, which must therefore stay valid until the
        // collection is closed.
        for (const ClassRow& row : rows) g_collection->push_back(KeptClass{row.id, &row, nullptr});
        return;
    }
    for (const ClassRow& row : rows) {
        // Also checks the parent, so a class whose parent is not registered aborts before the
        // runtime hears of it.
        std::string props = class_property_text(row);
        tavun_register_class(row.id, row.name, std::strlen(row.name), row.parent, props.data(), props.size(), nullptr,
                             0, 0);
        // Inherited methods are registered again under this class's own id.
        for (const Method& m : class_methods(row))
            tavun_register_method_gc(row.id, m.name, std::strlen(m.name), m.entry, m.arity, m.flags,
                                     TAVUN_FUNCTION_GC_ABI);
        if (row.initializer) tavun_register_class_initializer(row.id, row.initializer);
        // In serve mode the top-level script runs for each request and registers the classes
        // again; the test keeps the list from growing each time.
        if (!registered_row(static_cast<int32_t>(row.id))) registered().push_back(&row);
    }
}

namespace {

// Other code reads these by name through prop, as the session store does with "origin", so a
// renamed property has to be renamed there too.
constexpr Property CLIENT_CONFIG_PROPS[] = {{'+', "origin"},   {'+', "mobile"},        {'+', "platform"},
                                            {'+', "arch"},     {'+', "dataDirectory"}, {'+', "deviceId"},
                                            {'+', "publicKeys"}};
const Method CLIENT_CONFIG_METHODS[] = {
    method("__construct", client_config_construct, 2, METHOD_INSTANCE),
    method("backendOrigin", client_config_backend_origin, 0, METHOD_STATIC),
};
// A static method has no self, so its arity is just the number of script arguments.
const Method ENVIRONMENT_METHODS[] = {method("get", environment_get, 1, METHOD_STATIC)};
const Method BRAND_MIGRATION_METHODS[] = {
    method("copyTree", brand_migration_copy_tree, 2, METHOD_STATIC),
    method("clientData", brand_migration_client_data, 5, METHOD_STATIC),
};
const Method IMAGE_CACHE_METHODS[] = {method("file", image_cache_file, 2, METHOD_STATIC)};
constexpr Property DRAFT_STORE_PROPS[] = {{'-', "config"}};
const Method DRAFT_STORE_METHODS[] = {
    method("__construct", draft_store_construct, 2, METHOD_INSTANCE),
    method("store", draft_store_store, 2, METHOD_INSTANCE),
    method("load", draft_store_load, 2, METHOD_INSTANCE),
    method("save", draft_store_save, 3, METHOD_INSTANCE),
    method("clear", draft_store_clear, 2, METHOD_INSTANCE),
};
// session_store.cpp reaches these through SESSION_KEY, SESSION_LEGACY_KEY and SESSION_PERSISTENT,
// not by name, so a change of order here has to be checked against those constants.
constexpr Property SESSION_STORE_PROPS[] = {{'-', "key"}, {'-', "legacyKey"}, {'-', "persistent"}};
// For instance methods the arity counts self: get has no script argument and is 1, save has one
// and is 2.
const Method SESSION_STORE_METHODS[] = {
    method("__construct", session_store_construct, 3, METHOD_INSTANCE),
    method("get", session_store_get, 1, METHOD_INSTANCE),
    method("save", session_store_save, 2, METHOD_INSTANCE),
    method("clear", session_store_clear, 1, METHOD_INSTANCE),
};

// None of these has a parent, so their order here is free. The array is static, as the pointers
// kept by the collection and by registered() require.
const ClassRow START_UP_CLASSES[] = {
    {CLIENT_CONFIG_CLASS, "Halvex\\Shared\\ClientConfig", NO_PARENT, CLIENT_CONFIG_PROPS, CLIENT_CONFIG_METHODS,
     nullptr},
    {ENVIRONMENT_CLASS, "Halvex\\Shared\\Environment", NO_PARENT, {}, ENVIRONMENT_METHODS, nullptr},
    {BRAND_MIGRATION_CLASS, "Halvex\\Shared\\BrandMigration", NO_PARENT, {}, BRAND_MIGRATION_METHODS, nullptr},
    {IMAGE_CACHE_CLASS, "Halvex\\Shared\\ImageCache", NO_PARENT, {}, IMAGE_CACHE_METHODS, nullptr},
    {DRAFT_STORE_CLASS, "Halvex\\Shared\\DraftStore", NO_PARENT, DRAFT_STORE_PROPS, DRAFT_STORE_METHODS, nullptr},
    {SESSION_STORE_CLASS, "Halvex\\Shared\\SessionStore", NO_PARENT, SESSION_STORE_PROPS, SESSION_STORE_METHODS,
     nullptr},
};

}  // namespace

std::span<const ClassRow> start_up_classes() { return START_UP_CLASSES; }
// Called by register_client_code while a collection is open, so there it only queues the rows;
// they reach the runtime when the collection closes.
void register_start_up_classes() { register_classes(START_UP_CLASSES); }

}  // namespace halvex::app
