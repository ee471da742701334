// TLS client and server connections over the libssl table.
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gc/parked_call.h"
#include "tls/library.h"

namespace tavun::tls {

namespace {

const char* const NOT_FOUND = "OpenSSL (libssl) was not found";
constexpr size_t MAX_CHUNK = INT_MAX;  // libssl's lengths are signed 32-bit

IoError failure(std::string text, IoKind kind = IoKind::Other) { return IoError{kind, std::move(text)}; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Runs a libssl call that may write to the socket with SIGPIPE blocked on
// this thread: a write to a vanished peer then fails with EPIPE. A SIGPIPE
// raised meanwhile is taken off the thread's pending set (unless one was
// already pending), and the mask is put back.
template <class F>
auto without_sigpipe(F&& call) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t before;
    sigpending(&before);
    bool was_pending = sigismember(&before, SIGPIPE);
    auto result = call();
    if (!was_pending) {
        sigset_t now;
        sigpending(&now);
        if (sigismember(&now, SIGPIPE)) {
            timespec zero{0, 0};
            sigtimedwait(&pipe_only, nullptr, &zero);
        }
    }
    if (!sigismember(&old, SIGPIPE)) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

// A blocking libssl call: parked, SIGPIPE held back, the error queue empty.
template <class F>
auto blocking(const SslLibrary* lib, F&& call) {
    return gc::allocation::parked_call([&] {
        return without_sigpipe([&] {
            if (lib->err_clear_error) lib->err_clear_error();
            return call();
        });
    });
}

// Whether the peer has ended the TCP stream (a peek sees the end at once).
bool peer_closed(int fd) {
    char c;
    ssize_t n;
    do n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n == 0;
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<TlsVerify> TlsVerify::from_mode(int mode) {
    if (mode == Off) return no_verification();
    if (mode == SystemRoots) return system_roots();
    return std::nullopt;
}

// ---- TlsStream ----------------------------------------------------------------

TlsStream::TlsStream(TlsStream&& other) noexcept
    : lib_(other.lib_), ctx_(other.ctx_), ssl_(other.ssl_), fd_(other.fd_) {
    other.ctx_ = other.ssl_ = nullptr;
    other.fd_ = -1;
}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
    if (this != &other) {
        close();
        lib_ = other.lib_;
        ctx_ = other.ctx_;
        ssl_ = other.ssl_;
        fd_ = other.fd_;
        other.ctx_ = other.ssl_ = nullptr;
        other.fd_ = -1;
    }
    return *this;
}

TlsStream::~TlsStream() { close(); }

void TlsStream::close() {
    if (ssl_) {
        // One closing alert, its result ignored; no wait for the peer's.
        void* ssl = ssl_;
        const SslLibrary* lib = lib_;
        without_sigpipe([&] { return lib->shutdown(ssl); });
        lib_->free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        lib_->ctx_free(ctx_);
        ctx_ = nullptr;
    }
    close_fd(fd_);
    fd_ = -1;
}

IoResult<TlsStream> TlsStream::connect(int fd, std::string_view server_name, bool verify) {
    return connect_with(fd, server_name, verify ? TlsVerify::system_roots() : TlsVerify::no_verification());
}

IoResult<TlsStream> TlsStream::connect_with(int fd, std::string_view server_name, const TlsVerify& verify) {
    return connect_with(ssl_library(), fd, server_name, verify);
}

IoResult<TlsStream> TlsStream::connect_with(const SslLibrary* lib, int fd, std::string_view server_name,
                                            const TlsVerify& verify) {
    if (!lib) {
        close_fd(fd);
        return failure(NOT_FOUND, IoKind::NotFound);
    }
    std::string name(server_name);
    // A name with a NUL byte cannot be handed to the library. An empty name
    // would clear the host check instead of setting one, so the modes that
    // check the host refuse it as well.
    if (has_nul(name) || (verify.checks_host() && name.empty())) {
        close_fd(fd);
        return failure("bad server name", IoKind::InvalidInput);
    }
    // Fail closed: a host check the library cannot make is a refusal, not a
    // silent acceptance of any name.
    if (verify.checks_host() && !lib->set1_host) {
        close_fd(fd);
        return failure("TLS handshake with " + name + " failed: this libssl cannot check host names",
                       IoKind::Refused);
    }
    Ctx ctx = lib->ctx_new(lib->client_method());
    if (!ctx) {
        close_fd(fd);
        return failure("SSL_CTX_new failed");
    }
    switch (verify.mode()) {
    case TlsVerify::CaFile:
    case TlsVerify::CaFileNoHostCheck: {
        const std::string& path = verify.ca_path();
        if (has_nul(path)) {
            lib->ctx_free(ctx);
            close_fd(fd);
            return failure("bad CA file name", IoKind::InvalidInput);
        }
        if (lib->ctx_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
            lib->ctx_free(ctx);
            close_fd(fd);
            return failure(path + ": could not load the CA certificates", IoKind::NotFound);
        }
        break;
    }
    case TlsVerify::SystemRoots:
        lib->ctx_set_default_verify_paths(ctx);
        break;
    case TlsVerify::Off:
        break;
    }
    lib->ctx_set_verify(ctx, verify.mode() == TlsVerify::Off ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    Ssl ssl = lib->ssl_new(ctx);
    if (!ssl) {
        lib->ctx_free(ctx);
        close_fd(fd);
        return failure("SSL_new failed");
    }
    // From here the stream object owns everything: an early return frees
    // the connection object and the context and closes the descriptor, with
    // no closing alert before a handshake.
    auto abandon = [&](std::string text, IoKind kind) {
        lib->free(ssl);
        lib->ctx_free(ctx);
        close_fd(fd);
        return IoResult<TlsStream>(failure(std::move(text), kind));
    };
    if (lib->set_fd(ssl, fd) != 1) return abandon("TLS handshake with " + name + " failed", IoKind::Os);
    // SNI in every mode.
    lib->ctrl(ssl, CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_HOST_NAME, name.data());
    if (verify.checks_host() && lib->set1_host(ssl, name.c_str()) != 1)
        return abandon("TLS handshake with " + name + " failed: the host name check could not be set",
                       IoKind::Refused);
    int r = blocking(lib, [&] { return lib->connect(ssl); });
    if (r != 1) return abandon("TLS handshake with " + name + " failed", IoKind::Refused);
    return TlsStream(lib, ctx, ssl, fd);
}

IoResult<size_t> TlsStream::read(char* buffer, size_t length) {
    if (!ssl_) return failure("TLS read failed (0)");
    if (length == 0) return size_t{0};
    int want = static_cast<int>(length < MAX_CHUNK ? length : MAX_CHUNK);
    const SslLibrary* lib = lib_;
    void* ssl = ssl_;
    int code = 0;
    int r = blocking(lib, [&] {
        int n = lib->read(ssl, buffer, want);
        // The error is read on the same thread, before anything else can
        // touch its error queue.
        if (n <= 0) code = lib->get_error(ssl, n);
        return n;
    });
    if (r > 0) return static_cast<size_t>(r);
    if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
    // The peer ended the TCP stream without close_notify: the data may have
    // been cut short, which the caller must be able to tell from the end.
    // (libssl 3 reports this as a protocol error, older ones as a system
    // error with result 0; the socket's own end tells them from the rest.)
    if ((code == SSL_ERROR_SYSCALL && r == 0) ||
        ((code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL) && peer_closed(fd_)))
        return failure("TLS stream truncated: the peer closed without close_notify", IoKind::UnexpectedEof);
    return failure("TLS read failed (" + std::to_string(code) + ")");
}

IoResult<size_t> TlsStream::write(const char* data, size_t length) {
    if (!ssl_) return failure("TLS write failed");
    if (length == 0) return size_t{0};
    int want = static_cast<int>(length < MAX_CHUNK ? length : MAX_CHUNK);
    const SslLibrary* lib = lib_;
    void* ssl = ssl_;
    int r = blocking(lib, [&] { return lib->write(ssl, data, want); });
    if (r <= 0) return failure("TLS write failed");
    return static_cast<size_t>(r);
}

bool TlsStream::pending() const { return lib_ && ssl_ && lib_->pending(ssl_) > 0; }

// ---- TlsServer ----------------------------------------------------------------

IoResult<std::shared_ptr<TlsServer>> TlsServer::from_files(std::string_view cert_path, std::string_view key_path) {
    return from_files(ssl_library(), cert_path, key_path);
}

IoResult<std::shared_ptr<TlsServer>> TlsServer::from_files(const SslLibrary* lib, std::string_view cert_path,
                                                           std::string_view key_path) {
    if (!lib) return failure(NOT_FOUND, IoKind::NotFound);
    Ctx ctx = lib->ctx_new(lib->server_method());
    if (!ctx) return failure("SSL_CTX_new failed");
    std::string cert(cert_path), key(key_path);
    auto fail = [&](std::string text, IoKind kind) {
        lib->ctx_free(ctx);
        return IoResult<std::shared_ptr<TlsServer>>(failure(std::move(text), kind));
    };
    if (has_nul(cert)) return fail("bad certificate file name", IoKind::InvalidInput);
    if (has_nul(key)) return fail("bad key file name", IoKind::InvalidInput);
    if (lib->err_clear_error) lib->err_clear_error();
    if (lib->ctx_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        return fail(cert + ": not a PEM certificate chain", IoKind::InvalidInput);
    if (lib->ctx_use_private_key_file(ctx, key.c_str(), FILETYPE_PEM) != 1 || lib->ctx_check_private_key(ctx) != 1)
        return fail(key + ": not the PEM private key of " + cert, IoKind::InvalidInput);
    return std::make_shared<TlsServer>(lib, ctx);
}

TlsServer::~TlsServer() {
    if (ctx_) lib_->ctx_free(ctx_);
}

IoResult<TlsStream> TlsServer::accept(int fd) const {
    IoResult<TlsStream> started = start(fd);
    if (!started) return started;
    TlsStream stream = started.take();
    const SslLibrary* lib = lib_;
    void* ssl = stream.ssl_;
    if (blocking(lib, [&] { return lib->accept(ssl); }) != 1) {
        // No closing alert after a failed handshake: freed, then closed.
        lib->free(ssl);
        stream.ssl_ = nullptr;
        return failure("TLS handshake failed", IoKind::Refused);
    }
    return stream;
}

IoResult<TlsStream> TlsServer::start(int fd) const {
    const SslLibrary* lib = lib_;
    if (!lib) {
        close_fd(fd);
        return failure(NOT_FOUND, IoKind::NotFound);
    }
    Ssl ssl = lib->ssl_new(ctx_);
    if (!ssl) {
        close_fd(fd);
        return failure("SSL_new failed");
    }
    if (lib->set_fd(ssl, fd) != 1) {
        lib->free(ssl);
        close_fd(fd);
        return failure("TLS handshake failed", IoKind::Refused);
    }
    return TlsStream(lib, nullptr, ssl, fd);
}

namespace {
TlsStream::Want want_of(int code) {
    if (code == SSL_ERROR_WANT_READ) return TlsStream::Want::READ;
    if (code == SSL_ERROR_WANT_WRITE) return TlsStream::Want::WRITE;
    return TlsStream::Want::FAILED;
}
}  // namespace

TlsStream::Want TlsStream::handshake_step() {
    if (!ssl_) return Want::FAILED;
    const SslLibrary* lib = lib_;
    void* ssl = ssl_;
    int code = 0;
    int r = blocking(lib, [&] {
        int n = lib->accept(ssl);
        if (n != 1) code = lib->get_error(ssl, n);
        return n;
    });
    return r == 1 ? Want::NONE : want_of(code);
}

namespace {

// One read or write of at most MAX_CHUNK bytes that does not wait: the
// bytes moved, 0 when the session failed or ended (want FAILED), -1 when it
// must wait for the socket (want READ or WRITE).
template <class Op>
long step_now(const SslLibrary* lib, void* ssl, size_t length, TlsStream::Want& want, Op op) {
    want = TlsStream::Want::FAILED;
    if (!ssl || length == 0) return 0;
    int ask = static_cast<int>(length < MAX_CHUNK ? length : MAX_CHUNK);
    int code = 0;
    int r = blocking(lib, [&] {
        int n = op(ask);
        if (n <= 0) code = lib->get_error(ssl, n);
        return n;
    });
    if (r > 0) {
        want = TlsStream::Want::NONE;
        return r;
    }
    want = want_of(code);
    return want == TlsStream::Want::FAILED ? 0 : -1;
}

}  // namespace

long TlsStream::read_now(char* buffer, size_t length, Want& want) {
    const SslLibrary* lib = lib_;
    void* ssl = ssl_;
    return step_now(lib, ssl, length, want, [&](int ask) { return lib->read(ssl, buffer, ask); });
}

long TlsStream::write_now(const char* data, size_t length, Want& want) {
    const SslLibrary* lib = lib_;
    void* ssl = ssl_;
    return step_now(lib, ssl, length, want, [&](int ask) { return lib->write(ssl, data, ask); });
}

void TlsStream::allow_partial_writes() {
    if (ssl_) lib_->ctrl(ssl_, CTRL_MODE, MODE_ENABLE_PARTIAL_WRITE | MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
}

// ---- Conn ---------------------------------------------------------------------

IoResult<Conn> Conn::into_tls_with(Conn conn, std::string_view server_name, TlsVerify verify) {
    return into_tls_with(ssl_library(), std::move(conn), server_name, std::move(verify));
}

IoResult<Conn> Conn::into_tls_with(const SslLibrary* lib, Conn conn, std::string_view server_name,
                                   TlsVerify verify) {
    if (conn.is_tls()) return IoResult<Conn>(std::move(conn));
    int fd = std::get<net::TcpStream>(conn.state_).release();
    IoResult<TlsStream> tls = TlsStream::connect_with(lib, fd, server_name, verify);
    if (!tls) return tls.error();
    return Conn(tls.take());
}

IoResult<Conn> Conn::into_tls(Conn conn, std::string_view server_name, int mode) {
    std::optional<TlsVerify> verify = TlsVerify::from_mode(mode);
    if (!verify) return failure("TLS verify mode " + std::to_string(mode) + " needs a CA file", IoKind::InvalidInput);
    return into_tls_with(std::move(conn), server_name, std::move(*verify));
}

IoResult<size_t> Conn::read(char* buffer, size_t length) {
    return std::visit([&](auto& s) { return s.read(buffer, length); }, state_);
}

IoResult<size_t> Conn::write(const char* data, size_t length) {
    return std::visit([&](auto& s) { return s.write(data, length); }, state_);
}

bool Conn::would_wait() const {
    if (pending()) return false;
    pollfd p{fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace tavun::tls
