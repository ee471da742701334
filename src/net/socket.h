// net/socket: socket handles (type code 10), the raw network connections
// scripts open through the tavun_socket_* entry points: TCP clients and
// servers, TLS clients and servers, UDP sockets and local stream sockets
// addressed as pipes.
//
// A handle points at one collector-managed NetSocket: a sequence number and
// a state behind a mutex that every operation holds for its whole duration,
// blocking system calls included. Every entry point does its socket work as
// a parked call with its argument values pinned, so collections run while a
// thread waits on the network. Nothing here throws a script exception or
// raises a warning; creation failures write one line to standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "net/io.h"
#include "tavun.h"
#include "tls/tls.h"

namespace tavun::net {

enum class SocketKind : uint8_t { Listener = 0, Tcp, TlsListener, Tls, Udp, Pipe, Closed };

// What a handle holds. Only the members of its kind are in use.
struct SocketState {
    SocketKind kind = SocketKind::Closed;
    int fd = -1;                                   // every kind but Tls and Closed
    std::shared_ptr<tls::TlsServer> server;        // TlsListener
    std::optional<tls::TlsStream> tls;             // Tls (owns its descriptor)
    std::string path;                              // Pipe: the socket path
    int64_t pipe_timeout_ms = 0;                   // Pipe: 0 for none
    bool nonblocking = false;                      // Pipe
    // A read error met after bytes had arrived: the bytes were returned and
    // the next read reports this error (an IoError) instead of reading.
    std::optional<IoError> deferred;

    // The descriptor the kind reads and writes on (-1 for Closed).
    int io_fd() const;
    // Closes what the state holds and leaves it Closed.
    void drop();
};

struct NetSocket {
    uint64_t id;
    std::mutex mu;
    SocketState state;
};

// The handle's NetSocket, or null for a value that is no handle.
NetSocket* socket_of(Pval v);

// A socket address list from an address text "host:port": a literal
// "a.b.c.d:port" or "[v6]:port" as it is, otherwise host and port split at
// the last colon and resolved with getaddrinfo. Errors: "invalid socket
// address", "invalid port value", the resolver's text.
IoResult<std::vector<sockaddr_storage>> resolve_address_text(std::string_view text, int socktype);

// A port given by a script: 0 to 65535, or nothing.
std::optional<uint16_t> checked_port(int64_t port);

// The text of an address: "a.b.c.d:port" or "[v6%scope]:port".
std::string address_port_text(const sockaddr_storage& address);

}  // namespace tavun::net

namespace tavun::net {

// The entry points' bodies (exports.cpp wraps each in errors::boundary).
Pval socket_tcp_client(Pval host, Pval port);
Pval socket_connect_timeout(Pval host, Pval port, Pval timeout_ms);
Pval socket_pipe_client(Pval name);
Pval socket_tcp_server(Pval host, Pval port);
Pval socket_tls_client(Pval host, Pval port);
Pval socket_tls_server(Pval host, Pval port, Pval cert, Pval key);
Pval socket_udp_bind(Pval host, Pval port);
Pval socket_accept(Pval listener);
Pval socket_is_tls(Pval handle);
Pval socket_get_peer(Pval handle);
Pval socket_close(Pval handle);
Pval socket_read(Pval handle, Pval length);
Pval socket_read_some(Pval handle, Pval maximum);
Pval socket_read_all(Pval handle);
Pval socket_write(Pval handle, Pval data);
Pval socket_write_some(Pval handle, Pval data);
Pval socket_udp_send_to(Pval handle, Pval host, Pval port, Pval data);
Pval socket_udp_recv_from(Pval handle, Pval maximum);
Pval socket_set_timeout(Pval handle, Pval milliseconds);
Pval socket_set_nonblocking(Pval handle, Pval flag);

}  // namespace tavun::net
