// net/tcp: the least TCP layer the TLS module and its callers need until the
// socket handles are built: connecting with a time-out, listening and
// accepting on loopback or any address, per-descriptor read and write
// time-outs, and an owned plain stream.
//
// Every descriptor made here is close-on-exec. Connecting, accepting,
// reading and writing block with the calling thread's mutator parked
// (gc::allocation::parked_call), so collections run meanwhile. Writes use
// MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/io.h"

namespace tavun::net {

// Resolves "host" (a literal address or a name) for `port` and connects the
// first address that accepts, each attempt waiting at most `timeout_ms`
// (0 or less: no limit). On success the descriptor also gets read and write
// time-outs of `timeout_ms` when that is above 0.
IoResult<int> tcp_connect(std::string_view host, uint16_t port, int timeout_ms);

// A listening socket bound to host:port (port 0: any free port), with
// SO_REUSEADDR and a backlog of 128.
IoResult<int> tcp_listen(std::string_view host, uint16_t port);

// Waits for one connection on a listening descriptor.
IoResult<int> tcp_accept(int listener);

// The local port a socket is bound to (0 when it cannot be read).
uint16_t local_port(int fd);

// Read and write time-outs in milliseconds (0: none). False when the system
// refuses either.
bool set_timeouts(int fd, int timeout_ms);

// A connected TCP descriptor that the stream owns and closes.
class TcpStream {
public:
    explicit TcpStream(int fd) : fd_(fd) {}
    TcpStream(TcpStream&& other) noexcept : fd_(other.release()) {}
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    // Bytes read (0 at the end of the stream), or the system's error.
    IoResult<size_t> read(char* buffer, size_t length);
    // Bytes written (at least 1), or the system's error.
    IoResult<size_t> write(const char* data, size_t length);

    int fd() const { return fd_; }
    // Gives up ownership: the descriptor is the caller's.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace tavun::net
