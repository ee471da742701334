/* A stand-in libssl for the tests: every function forwards to the system's
 * libssl.so.3, opened when the stand-in is loaded. Compile-time switches
 * leave symbols out, so the tests see libraries that lack one:
 *   SHIM_OLD_CLIENT_METHOD  SSLv23_client_method in place of TLS_client_method
 *   SHIM_NO_CLIENT_METHOD   neither client method constructor
 *   SHIM_NO_SET1_HOST       no SSL_set1_host
 *   SHIM_SET1_HOST_FAILS    SSL_set1_host that refuses every name (returns 0)
 */
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

static void* real_libssl(void) {
    static void* handle;
    if (!handle) handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!handle) abort();
    return handle;
}

#define REAL(type, name) ((type)dlsym(real_libssl(), #name))

typedef const void* method_t;

#if !defined(SHIM_NO_CLIENT_METHOD)
#if defined(SHIM_OLD_CLIENT_METHOD)
method_t SSLv23_client_method(void) { return REAL(method_t (*)(void), TLS_client_method)(); }
#else
method_t TLS_client_method(void) { return REAL(method_t (*)(void), TLS_client_method)(); }
#endif
#endif
method_t TLS_server_method(void) { return REAL(method_t (*)(void), TLS_server_method)(); }
void* SSL_CTX_new(method_t m) { return REAL(void* (*)(method_t), SSL_CTX_new)(m); }
int SSL_CTX_set_default_verify_paths(void* c) { return REAL(int (*)(void*), SSL_CTX_set_default_verify_paths)(c); }
void SSL_CTX_set_verify(void* c, int mode, void* cb) { REAL(void (*)(void*, int, void*), SSL_CTX_set_verify)(c, mode, cb); }
void* SSL_new(void* c) { return REAL(void* (*)(void*), SSL_new)(c); }
int SSL_set_fd(void* s, int fd) { return REAL(int (*)(void*, int), SSL_set_fd)(s, fd); }
long SSL_ctrl(void* s, int cmd, long l, void* p) { return REAL(long (*)(void*, int, long, void*), SSL_ctrl)(s, cmd, l, p); }
#if !defined(SHIM_NO_SET1_HOST)
int SSL_set1_host(void* s, const char* h) {
#if defined(SHIM_SET1_HOST_FAILS)
    (void)s;
    (void)h;
    return 0;
#else
    return REAL(int (*)(void*, const char*), SSL_set1_host)(s, h);
#endif
}
#endif
int SSL_connect(void* s) { return REAL(int (*)(void*), SSL_connect)(s); }
int SSL_accept(void* s) { return REAL(int (*)(void*), SSL_accept)(s); }
int SSL_CTX_use_certificate_chain_file(void* c, const char* f) {
    return REAL(int (*)(void*, const char*), SSL_CTX_use_certificate_chain_file)(c, f);
}
int SSL_CTX_use_PrivateKey_file(void* c, const char* f, int t) {
    return REAL(int (*)(void*, const char*, int), SSL_CTX_use_PrivateKey_file)(c, f, t);
}
int SSL_CTX_check_private_key(void* c) { return REAL(int (*)(void*), SSL_CTX_check_private_key)(c); }
int SSL_CTX_load_verify_locations(void* c, const char* f, const char* d) {
    return REAL(int (*)(void*, const char*, const char*), SSL_CTX_load_verify_locations)(c, f, d);
}
int SSL_pending(void* s) { return REAL(int (*)(void*), SSL_pending)(s); }
int SSL_read(void* s, void* b, int n) { return REAL(int (*)(void*, void*, int), SSL_read)(s, b, n); }
int SSL_write(void* s, const void* b, int n) { return REAL(int (*)(void*, const void*, int), SSL_write)(s, b, n); }
int SSL_get_error(void* s, int r) { return REAL(int (*)(void*, int), SSL_get_error)(s, r); }
int SSL_shutdown(void* s) { return REAL(int (*)(void*), SSL_shutdown)(s); }
void SSL_free(void* s) { REAL(void (*)(void*), SSL_free)(s); }
void SSL_CTX_free(void* c) { REAL(void (*)(void*), SSL_CTX_free)(c); }
