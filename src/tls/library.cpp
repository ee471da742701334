// Loading libssl at run time: the candidate files, the symbol lookup and the
// process-wide table.
#include "tls/library.h"

#include <dlfcn.h>

#include <mutex>

namespace tavun::tls {

namespace {

template <class F>
bool bind(void* handle, const char* name, F& slot) {
    void* p = ::dlsym(handle, name);
    slot = reinterpret_cast<F>(p);
    return p != nullptr;
}

// Looks the symbols up in a fixed order; the first missing required one
// makes the whole table absent.
bool bind_all(void* h, SslLibrary& t) {
    if (!bind(h, "TLS_client_method", t.client_method) && !bind(h, "SSLv23_client_method", t.client_method))
        return false;
    if (!bind(h, "TLS_server_method", t.server_method) && !bind(h, "SSLv23_server_method", t.server_method))
        return false;
    bool ok = bind(h, "SSL_CTX_new", t.ctx_new) &&
              bind(h, "SSL_CTX_set_default_verify_paths", t.ctx_set_default_verify_paths) &&
              bind(h, "SSL_CTX_set_verify", t.ctx_set_verify) && bind(h, "SSL_new", t.ssl_new) &&
              bind(h, "SSL_set_fd", t.set_fd) && bind(h, "SSL_ctrl", t.ctrl);
    if (!ok) return false;
    bind(h, "SSL_set1_host", t.set1_host);
    return bind(h, "SSL_connect", t.connect) && bind(h, "SSL_accept", t.accept) &&
           bind(h, "SSL_CTX_use_certificate_chain_file", t.ctx_use_certificate_chain_file) &&
           bind(h, "SSL_CTX_use_PrivateKey_file", t.ctx_use_private_key_file) &&
           bind(h, "SSL_CTX_check_private_key", t.ctx_check_private_key) &&
           bind(h, "SSL_CTX_load_verify_locations", t.ctx_load_verify_locations) &&
           bind(h, "SSL_pending", t.pending) && bind(h, "SSL_read", t.read) && bind(h, "SSL_write", t.write) &&
           bind(h, "SSL_get_error", t.get_error) && bind(h, "SSL_shutdown", t.shutdown) &&
           bind(h, "SSL_free", t.free) && bind(h, "SSL_CTX_free", t.ctx_free);
}

}  // namespace

const std::vector<std::string>& default_library_paths() {
    // The soname through the loader's own search, then the multiarch
    // directory of this build's architecture.
    static const std::vector<std::string> paths = {
        "libssl.so.3",
#if defined(__x86_64__)
        "/usr/lib/x86_64-linux-gnu/libssl.so.3",
#elif defined(__aarch64__)
        "/usr/lib/aarch64-linux-gnu/libssl.so.3",
#endif
    };
    return paths;
}

const SslLibrary* load_ssl_library(const std::vector<std::string>& paths) {
    void* handle = nullptr;
    for (const std::string& p : paths) {
        handle = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
    }
    if (!handle) return nullptr;
    SslLibrary table{};
    if (!bind_all(handle, table)) return nullptr;  // the opened file is not used further
    bind(handle, "ERR_clear_error", table.err_clear_error);
    // Tables live for the rest of the process, as the library does; the
    // list keeps every one reachable and is never destroyed, so a thread
    // still using a table while the process exits reads live memory.
    static std::mutex* tables_lock = new std::mutex;
    static std::vector<const SslLibrary*>* tables = new std::vector<const SslLibrary*>;
    std::lock_guard<std::mutex> hold(*tables_lock);
    tables->push_back(new SslLibrary(table));
    return tables->back();
}

const SslLibrary* ssl_library() {
    static std::once_flag once;
    static const SslLibrary* table = nullptr;
    std::call_once(once, [] { table = load_ssl_library(default_library_paths()); });
    return table;
}

bool can_check_host(const SslLibrary* lib) { return lib && lib->set1_host; }

}  // namespace tavun::tls
