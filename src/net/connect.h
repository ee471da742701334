// net/connect: the one resolve-and-connect layer of the runtime's outgoing
// stream connections (the TCP layer and socket handles here, the stream
// socket functions, the Redis client, the HTTP client and what stands on
// it: curl, file_get_contents of URLs, TLS clients, the database drivers)
// and the one resolver of host names for datagram sockets too (WebRTC's
// STUN and relay servers, multicast groups).
//
// Resolving and connecting block with the calling thread's mutator parked
// (gc::allocation::parked_call); inside a parked call already they run as
// they are. A failure is a structured ConnectError (where it failed and the
// system's code), never a text: each caller words it as its users expect
// (the TCP layer "... (os error N)", the HTTP client libcurl's texts, the
// stream functions their own), so one layer serves every wording.
// Every descriptor made here is close-on-exec and left blocking.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavun::net {

struct ConnectError {
    enum Stage : uint8_t {
        BadName,     // the host text holds a NUL byte (code 0)
        Resolve,     // getaddrinfo failed: code is its EAI_* value, os_code errno for EAI_SYSTEM
        NoAddress,   // the name resolved to no address (code 0)
        Socket,      // socket() failed: code is errno
        Connect,     // connect failed: code is errno (ETIMEDOUT after the time-out)
    };
    Stage stage = Connect;
    int code = 0;
    int os_code = 0;
};

// The addresses of `host` (a literal address or a name) and `port` for
// sockets of `socktype` (SOCK_STREAM, SOCK_DGRAM), in the resolver's order.
support::Result<std::vector<sockaddr_storage>, ConnectError> resolve(std::string_view host, uint16_t port, int socktype);
// resolve for stream sockets; resolve_datagram for UDP.
support::Result<std::vector<sockaddr_storage>, ConnectError> resolve_stream(std::string_view host, uint16_t port);
support::Result<std::vector<sockaddr_storage>, ConnectError> resolve_datagram(std::string_view host, uint16_t port);

// The length of the socket address a storage holds (IPv4 or IPv6).
socklen_t address_length(const sockaddr_storage& address);

// A connect of `fd` with a time-out in milliseconds (0 or less: none),
// parked when `park` is set. Returns connect's result: 0, or -1 with errno
// set (ETIMEDOUT after the time-out). The descriptor's flags are restored.
int connect_fd(int fd, const sockaddr* address, socklen_t length, int timeout_ms, bool park = true);

// A new close-on-exec stream socket connected to `address`, each wait at most
// `timeout_ms` (0 or less: none). On failure nothing stays open.
support::Result<int, ConnectError> connect_address(const sockaddr_storage& address, int timeout_ms, bool park = true);

// Resolves host:port and connects the first address that accepts. A failed
// resolve is its error; when every address fails, the last one's error (a
// Connect error with ECONNREFUSED when there was none to try).
support::Result<int, ConnectError> connect_host(std::string_view host, uint16_t port, int timeout_ms);

}  // namespace tavun::net
