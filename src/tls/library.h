// tls/library: the libssl entry-point table (internal to the module).
#pragma once

#include "tls/tls.h"

namespace tavun::tls {

// libssl's objects are opaque here: contexts, connections and methods are
// plain pointers, and every prototype is this module's own.
using Method = const void*;
using Ctx = void*;
using Ssl = void*;

struct SslLibrary {
    Ctx (*ctx_new)(Method);
    Method (*client_method)();
    int (*ctx_set_default_verify_paths)(Ctx);
    void (*ctx_set_verify)(Ctx, int, void*);
    Ssl (*ssl_new)(Ctx);
    int (*set_fd)(Ssl, int);
    long (*ctrl)(Ssl, int, long, void*);
    int (*connect)(Ssl);
    int (*accept)(Ssl);
    Method (*server_method)();
    int (*ctx_use_certificate_chain_file)(Ctx, const char*);
    int (*ctx_use_private_key_file)(Ctx, const char*, int);
    int (*ctx_check_private_key)(Ctx);
    int (*ctx_load_verify_locations)(Ctx, const char*, const char*);
    int (*pending)(Ssl);
    int (*read)(Ssl, void*, int);
    int (*write)(Ssl, const void*, int);
    int (*get_error)(Ssl, int);
    int (*shutdown)(Ssl);
    void (*free)(Ssl);
    void (*ctx_free)(Ctx);
    int (*set1_host)(Ssl, const char*);  // may be null
    // libcrypto's, reached through libssl's dependencies; may be null. The
    // thread's error queue is emptied before each operation so that a
    // failure left by an earlier one is not taken for this one's.
    void (*err_clear_error)();
};

// libssl's numbers.
inline constexpr int SSL_ERROR_SSL = 1;
inline constexpr int SSL_ERROR_WANT_READ = 2;
inline constexpr int SSL_ERROR_WANT_WRITE = 3;
inline constexpr int SSL_ERROR_SYSCALL = 5;
inline constexpr int SSL_ERROR_ZERO_RETURN = 6;
inline constexpr int SSL_VERIFY_NONE = 0;
inline constexpr int SSL_VERIFY_PEER = 1;
inline constexpr int CTRL_SET_TLSEXT_HOSTNAME = 55;
inline constexpr int CTRL_MODE = 33;
inline constexpr long MODE_ENABLE_PARTIAL_WRITE = 1;
inline constexpr long MODE_ACCEPT_MOVING_WRITE_BUFFER = 2;
inline constexpr int TLSEXT_NAMETYPE_HOST_NAME = 0;
inline constexpr int FILETYPE_PEM = 1;

}  // namespace tavun::tls
