// tls: TLS client and server connections over the system's OpenSSL 3 libssl,
// opened at run time (never linked), and the PEM and DER helpers for keys.
//
// The module does not implement the protocol. `SslLibrary` is the table of
// libssl entry points, resolved once per process from "libssl.so.3" and then
// the multiarch path; `TlsStream` is one connection over a socket descriptor
// it owns; `TlsServer` is a shared server context with its certificate chain
// and key; `Conn` is a client connection that starts plain and may switch to
// TLS in place. Every failure is a net::IoError with a fixed text; nothing is
// printed and nothing throws.
//
// Verification fails closed: a client checks the peer's chain in every mode
// but the explicit `TlsVerify::no_verification()`, and the modes that check
// the host name refuse the handshake when the library cannot check it. A peer
// that ends the TCP stream without close_notify makes a read fail with the
// kind net::IoKind::UnexpectedEof (a truncated stream), never a clean end.
//
// Handshakes, reads, writes and the closing alert block as the caller's
// socket does (the module sets no time-outs of its own), with the calling
// thread's mutator parked, and with SIGPIPE held back on the thread so that a
// vanished peer is an error, not the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/io.h"
#include "net/tcp.h"

namespace tavun::tls {

using net::IoError;
using net::IoKind;
using net::IoResult;

struct SslLibrary;

// The process-wide table: loaded on first use under a one-time guard, from
// the default paths; null when libssl is absent (no file opened, or a
// required symbol missing). Never unloaded, never retried.
const SslLibrary* ssl_library();

// The default candidate files, in the order they are tried.
const std::vector<std::string>& default_library_paths();

// A table loaded from the given candidate files (the first that opens is
// used, no other is tried); null when absent. The table lives for the rest
// of the process. The process-wide table is this over default_library_paths().
const SslLibrary* load_ssl_library(const std::vector<std::string>& paths);

// Whether a loaded table can check host names (has SSL_set1_host).
bool can_check_host(const SslLibrary* lib);

// How a client checks its peer. The numbers are the stored modes.
class TlsVerify {
public:
    enum Mode : uint8_t { Off = 0, SystemRoots = 1, CaFile = 2, CaFileNoHostCheck = 3 };

    // No verification at all: any certificate, any name. Only an explicit
    // choice of the caller gets this mode; nothing defaults to it.
    static TlsVerify no_verification() { return TlsVerify(Off, {}); }
    // The library's default trust anchors, chain and host name checked.
    static TlsVerify system_roots() { return TlsVerify(SystemRoots, {}); }
    // Only the named CA file as trust anchors, chain and host name checked.
    static TlsVerify ca_file(std::string path) { return TlsVerify(CaFile, std::move(path)); }
    // Only the named CA file, chain checked, any host name accepted.
    static TlsVerify ca_file_without_host_check(std::string path) {
        return TlsVerify(CaFileNoHostCheck, std::move(path));
    }
    // The mode from its number alone, without a CA path: 0 and 1 only.
    static std::optional<TlsVerify> from_mode(int mode);

    Mode mode() const { return mode_; }
    const std::string& ca_path() const { return ca_path_; }
    bool checks_host() const { return mode_ == SystemRoots || mode_ == CaFile; }

private:
    TlsVerify(Mode mode, std::string path) : mode_(mode), ca_path_(std::move(path)) {}
    Mode mode_;
    std::string ca_path_;
};

class TlsServer;

// One TLS connection. It owns its descriptor: destroying the stream sends
// the closing alert (one call, no wait for the reply), frees the library's
// objects and closes the descriptor. Every failed attempt to make a stream
// closes the descriptor too. Used by one thread at a time; may move between
// threads.
class TlsStream {
public:
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    // Client handshake over `fd` (owned) with `server_name` sent for SNI and
    // checked as the verification option says.
    static IoResult<TlsStream> connect_with(int fd, std::string_view server_name, const TlsVerify& verify);
    static IoResult<TlsStream> connect_with(const SslLibrary* lib, int fd, std::string_view server_name,
                                            const TlsVerify& verify);
    // As connect_with: system roots when `verify` is set, no verification
    // when it is not.
    static IoResult<TlsStream> connect(int fd, std::string_view server_name, bool verify);

    // Bytes read (0 only after the peer's close_notify), or an error; a
    // truncated stream is an error of kind UnexpectedEof.
    IoResult<size_t> read(char* buffer, size_t length);
    // Bytes written (at least 1 for a non-empty buffer), or an error.
    IoResult<size_t> write(const char* data, size_t length);
    // Whether the library holds decrypted bytes not yet read.
    bool pending() const;

    // For a server's event loop, on a non-blocking descriptor: what a call
    // waits for (NONE: it finished).
    enum class Want { NONE, READ, WRITE, FAILED };
    // One step of a server handshake begun by TlsServer::start.
    Want handshake_step();
    // What can be read now without waiting: bytes (> 0), 0 when the peer
    // ended the stream or the read failed, -1 when nothing more is there
    // yet (`want` says for what to wait).
    long read_now(char* buffer, size_t length, Want& want);
    // What can be written now without waiting: bytes taken (> 0; a record
    // at a time once partial writes are on), 0 when the write failed, -1
    // when the socket has no room yet (`want` says for what to wait). A
    // write that waited is retried with the bytes still to send, which may
    // have moved and grown.
    long write_now(const char* data, size_t length, Want& want);
    // Writes return after each record (what the socket took), and a retried
    // write may come from another address: for a sender that keeps its own
    // queue of bytes to send.
    void allow_partial_writes();

    int fd() const { return fd_; }

private:
    friend class TlsServer;
    TlsStream(const SslLibrary* lib, void* ctx, void* ssl, int fd) : lib_(lib), ctx_(ctx), ssl_(ssl), fd_(fd) {}
    void close();

    const SslLibrary* lib_ = nullptr;
    void* ctx_ = nullptr;  // owned; null for streams accepted by a TlsServer
    void* ssl_ = nullptr;
    int fd_ = -1;
};

// A server context with its certificate chain and private key, shared by
// the threads that accept connections (std::shared_ptr) and freed with its
// last holder. Streams it accepts never free its context; the library keeps
// a context alive while connections made from it exist.
class TlsServer {
public:
    static IoResult<std::shared_ptr<TlsServer>> from_files(std::string_view cert_path, std::string_view key_path);
    static IoResult<std::shared_ptr<TlsServer>> from_files(const SslLibrary* lib, std::string_view cert_path,
                                                           std::string_view key_path);
    static IoResult<std::shared_ptr<TlsServer>> load(std::string_view cert_path, std::string_view key_path) {
        return from_files(cert_path, key_path);
    }
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // Server handshake over an accepted descriptor (owned).
    IoResult<TlsStream> accept(int fd) const;
    // A server stream over an accepted non-blocking descriptor (owned)
    // whose handshake is still to run, one handshake_step at a time.
    IoResult<TlsStream> start(int fd) const;

    TlsServer(const SslLibrary* lib, void* ctx) : lib_(lib), ctx_(ctx) {}

private:
    const SslLibrary* lib_;
    void* ctx_;
};

// A client connection, plain TCP or TLS; reads and writes go to whichever
// is active, so a protocol client can start in the clear and switch.
class Conn {
public:
    explicit Conn(net::TcpStream plain) : state_(std::move(plain)) {}
    explicit Conn(TlsStream tls) : state_(std::move(tls)) {}

    bool is_tls() const { return std::holds_alternative<TlsStream>(state_); }
    // The socket descriptor under either form.
    int fd() const {
        return std::visit([](const auto& s) { return s.fd(); }, state_);
    }

    // The connection in TLS form. One that is already TLS comes back as it
    // is (no second handshake); a plain one hands its descriptor to the
    // handshake, so on failure it is gone (closed) too.
    static IoResult<Conn> into_tls_with(Conn conn, std::string_view server_name, TlsVerify verify);
    static IoResult<Conn> into_tls_with(const SslLibrary* lib, Conn conn, std::string_view server_name,
                                        TlsVerify verify);
    // As into_tls_with with the mode number alone (0 or 1).
    static IoResult<Conn> into_tls(Conn conn, std::string_view server_name, int mode);

    IoResult<size_t> read(char* buffer, size_t length);
    IoResult<size_t> write(const char* data, size_t length);
    // Whether the TLS layer holds decrypted bytes not yet read (never for
    // a plain connection).
    bool pending() const {
        const TlsStream* tls = std::get_if<TlsStream>(&state_);
        return tls && tls->pending();
    }
    // Whether a read would wait for the peer now: nothing decrypted held
    // and nothing to read on the socket.
    bool would_wait() const;

private:
    std::variant<net::TcpStream, TlsStream> state_;
};

// ---- PEM and DER ------------------------------------------------------------
// (The PEM blocks themselves are read by crypto::pem_blocks, crypto/pem.h.)

// The first private key of PEM text as PKCS#8 PrivateKeyInfo DER: a
// "PRIVATE KEY" block as it is, "RSA PRIVATE KEY" and "EC PRIVATE KEY"
// wrapped; none for anything else.
std::optional<std::string> private_key_pkcs8(std::string_view pem);

// One DER element: tag byte, DER length, content.
std::string der_encode(uint8_t tag, std::string_view content);

struct DerItem {
    uint8_t tag;
    std::string_view content;
};

// The consecutive elements of `bytes`; the list ends quietly at the first
// element that does not fit.
std::vector<DerItem> der_items(std::string_view bytes);

}  // namespace tavun::tls
