// The helpers the start-up classes share, the build settings and the
// registration of the classes.
#include <cstring>

#include "app.h"
#include "std_lib.h"

#ifndef HALVEX_PLATFORM
#define HALVEX_PLATFORM "macos"
#endif
#ifndef HALVEX_ARCH
#define HALVEX_ARCH "x86_64"
#endif
#ifndef HALVEX_DEFAULT_ORIGIN
#define HALVEX_DEFAULT_ORIGIN "http://127.0.0.1:8000"
#endif
#ifndef HALVEX_TRUSTED_KEYS
#define HALVEX_TRUSTED_KEYS ""
#endif

namespace halvex::app {

using namespace tavun::std_lib;

BuildSettings& build_settings() {
    static BuildSettings settings{HALVEX_PLATFORM, HALVEX_ARCH, HALVEX_DEFAULT_ORIGIN, HALVEX_TRUSTED_KEYS};
    return settings;
}

Pval prop(Pval object, std::string_view name) { return tavun_object_get_named(object, name.data(), name.size()); }

void throw_runtime(std::string_view message) {
    throw_new("RuntimeException", tavun_pval_string(message.data(), message.size()));
}

Pval sha256_hex(Pval value) {
    Frame<1> f;
    f.enter_with({value});
    f[0] = strval(f[0]);
    return f.leave(tavun_fn_hash(str("sha256"), f[0], boolean(false)));
}

bool make_directory(Pval path) {
    return truthy(tavun_mkdir(path, integer(0700), boolean(true), absent()));
}

void register_compiled_class(uint32_t id, std::string_view name, int32_t parent, std::string_view props,
                             const Method* methods, size_t count, const void* initializer) {
    tavun_register_class(id, name.data(), name.size(), parent, props.data(), props.size(), nullptr, 0, 0);
    for (size_t i = 0; i < count; i++)
        tavun_register_method_gc(id, methods[i].name, std::strlen(methods[i].name), methods[i].entry, methods[i].arity,
                                 methods[i].flags, TAVUN_FUNCTION_GC_ABI);
    if (initializer) tavun_register_class_initializer(id, initializer);
}

namespace {

template <size_t N>
void register_class(uint32_t id, std::string_view name, std::string_view props, const Method (&methods)[N]) {
    register_compiled_class(id, name, 0, props, methods, N, nullptr);
}

}  // namespace

void register_client_config() {
    static const Method methods[] = {
        method("__construct", client_config_construct, 2, METHOD_INSTANCE),
        method("backendOrigin", client_config_backend_origin, 0, METHOD_STATIC),
    };
    register_class(CLIENT_CONFIG_CLASS, "Halvex\\Shared\\ClientConfig",
                   "+origin\tHalvex\\Shared\\ClientConfig\n"
                   "+mobile\tHalvex\\Shared\\ClientConfig\n"
                   "+platform\tHalvex\\Shared\\ClientConfig\n"
                   "+arch\tHalvex\\Shared\\ClientConfig\n"
                   "+dataDirectory\tHalvex\\Shared\\ClientConfig\n"
                   "+deviceId\tHalvex\\Shared\\ClientConfig\n"
                   "+publicKeys\tHalvex\\Shared\\ClientConfig",
                   methods);
}

void register_environment() {
    static const Method methods[] = {method("get", environment_get, 1, METHOD_STATIC)};
    register_class(ENVIRONMENT_CLASS, "Halvex\\Shared\\Environment", "", methods);
}

void register_brand_migration() {
    static const Method methods[] = {
        method("copyTree", brand_migration_copy_tree, 2, METHOD_STATIC),
        method("clientData", brand_migration_client_data, 5, METHOD_STATIC),
    };
    register_class(BRAND_MIGRATION_CLASS, "Halvex\\Shared\\BrandMigration", "", methods);
}

void register_image_cache() {
    static const Method methods[] = {method("file", image_cache_file, 2, METHOD_STATIC)};
    register_class(IMAGE_CACHE_CLASS, "Halvex\\Shared\\ImageCache", "", methods);
}

void register_draft_store() {
    static const Method methods[] = {
        method("__construct", draft_store_construct, 2, METHOD_INSTANCE),
        method("store", draft_store_store, 2, METHOD_INSTANCE),
        method("load", draft_store_load, 2, METHOD_INSTANCE),
        method("save", draft_store_save, 3, METHOD_INSTANCE),
        method("clear", draft_store_clear, 2, METHOD_INSTANCE),
    };
    register_class(DRAFT_STORE_CLASS, "Halvex\\Shared\\DraftStore", "-config\tHalvex\\Shared\\DraftStore", methods);
}

void register_session_store() {
    static const Method methods[] = {
        method("__construct", session_store_construct, 3, METHOD_INSTANCE),
        method("get", session_store_get, 1, METHOD_INSTANCE),
        method("save", session_store_save, 2, METHOD_INSTANCE),
        method("clear", session_store_clear, 1, METHOD_INSTANCE),
    };
    register_class(SESSION_STORE_CLASS, "Halvex\\Shared\\SessionStore",
                   "-key\tHalvex\\Shared\\SessionStore\n"
                   "-legacyKey\tHalvex\\Shared\\SessionStore\n"
                   "-persistent\tHalvex\\Shared\\SessionStore",
                   methods);
}

void register_start_up_classes() {
    register_client_config();
    register_environment();
    register_brand_migration();
    register_image_cache();
    register_draft_store();
    register_session_store();
}

}  // namespace halvex::app
