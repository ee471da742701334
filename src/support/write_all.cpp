// The write-all loop: see write_all.h.
#include "support/write_all.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tavun::support {

namespace {

// Waits until `fd` takes more bytes: 0, or the errno (ETIMEDOUT past the
// deadline).
int wait_writable(int fd, const WriteOptions& options) {
    // The time left is worked out anew on each pass, so waits cut short by EINTR do not add up
    // past the deadline.
    for (;;) {
        int timeout_ms = -1;
        if (options.deadline) {
            // Rounding up keeps a part of a millisecond as a wait: 0.3 ms left becomes 1, where
            // truncation would give 0 and report ETIMEDOUT early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            timeout_ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A result of 0 goes round again: the next pass finds the deadline gone or, after a wait
        // capped at INT_MAX, waits for the rest.
        if (n > 0) return 0;  // writable, or an error the next write reports
    }
}

}  // namespace

int write_all(int fd, std::string_view bytes, const WriteOptions& options, size_t* written) {
    size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const char* from = bytes.data() + done;
        const size_t left = bytes.size() - done;
        const ssize_t n = options.socket ? ::send(fd, from, left, MSG_NOSIGNAL) : ::write(fd, from, left);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            error = wait_writable(fd, options);
            if (error) break;
            continue;
        }
        error = errno;
        break;
    }
    if (written) *written = done;
    // EIO and ETIMEDOUT are chosen by this code, not left by a failed call, so errno must be
    // stored for the caller to see them.
    if (error) errno = error;
    return error;
}

}  // namespace tavun::support
