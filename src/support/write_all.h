// support/write_all: the one loop that writes a whole buffer to a descriptor
// (files, pipes, sockets, terminals).
//
// A short write goes on from where it stopped, EINTR retries, and EAGAIN on a
// non-blocking descriptor (or a socket whose send time-out ran out) waits with
// poll until the descriptor takes more; a deadline bounds that waiting. A
// write that takes nothing counts as a failure (EIO), so the loop always ends.
// Blocking callers on a collector heap wrap the call in their parked call.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavun::support {

struct WriteOptions {
    // send(2) with MSG_NOSIGNAL: a closed peer fails with EPIPE instead of
    // raising SIGPIPE (sockets only).
    bool socket = false;
    // EAGAIN waits no later than this; a wait past it fails with ETIMEDOUT.
    // Without one, waiting lasts as long as the descriptor stays full.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Writes all of `bytes` to `fd`. Returns 0, or the errno of the failure
// (errno is left set to it too). `written`, when given, receives how many
// bytes were written either way.
int write_all(int fd, std::string_view bytes, const WriteOptions& options = {}, size_t* written = nullptr);

inline int write_all(int fd, const void* data, size_t size, const WriteOptions& options = {}, size_t* written = nullptr) {
    return write_all(fd, std::string_view(static_cast<const char*>(data), size), options, written);
}

}  // namespace tavun::support
