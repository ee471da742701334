// Test wires for the RTMP connection: bytes from memory, and a loopback
// descriptor for scripted servers; a server-side handshake.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/io.h"
#include "stream/rtmp.h"

namespace stream_test {

// Reads from a fixed byte string (in pieces of at most `piece` bytes, so
// chunks arrive split), keeps what is written.
class MemoryWire final : public tavun::stream::rtmp::Wire {
public:
    explicit MemoryWire(std::vector<uint8_t> in, size_t piece = 7) : in_(std::move(in)), piece_(piece) {}
    tavun::net::IoResult<size_t> read(char* buffer, size_t length) override {
        size_t n = std::min({length, in_.size() - at_, piece_});
        std::copy(in_.begin() + long(at_), in_.begin() + long(at_ + n), buffer);
        at_ += n;
        return n;
    }
    tavun::net::IoResult<size_t> write(const char* data, size_t length) override {
        out->insert(out->end(), data, data + length);
        return length;
    }
    bool readable() override { return at_ < in_.size(); }
    std::shared_ptr<std::vector<uint8_t>> out = std::make_shared<std::vector<uint8_t>>();

private:
    std::vector<uint8_t> in_;
    size_t at_ = 0;
    size_t piece_;
};

// A connected descriptor, owned.
class FdWire final : public tavun::stream::rtmp::Wire {
public:
    explicit FdWire(int fd) : fd_(fd) {}
    ~FdWire() override { ::close(fd_); }
    tavun::net::IoResult<size_t> read(char* buffer, size_t length) override {
        ssize_t n = ::recv(fd_, buffer, length, 0);
        if (n < 0) return tavun::net::os_error(errno);
        return size_t(n);
    }
    tavun::net::IoResult<size_t> write(const char* data, size_t length) override {
        ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
        if (n < 0) return tavun::net::os_error(errno);
        return size_t(n);
    }
    bool readable() override {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

inline bool read_all(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The server's half of the simple handshake: S0 `version`, S1, S2 echoing C1.
inline bool server_handshake(int fd, uint8_t version = 3) {
    std::vector<uint8_t> c0c1(1537);
    if (!read_all(fd, c0c1.data(), c0c1.size())) return false;
    std::vector<uint8_t> s(1 + 1536 + 1536, 0x5A);
    s[0] = version;
    std::copy(c0c1.begin() + 1, c0c1.end(), s.begin() + 1537);
    if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) != ssize_t(s.size())) return false;
    std::vector<uint8_t> c2(1536);
    return read_all(fd, c2.data(), c2.size());
}

}  // namespace stream_test
