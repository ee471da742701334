#include "net/deadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tavun::net {

SocketDeadline::SocketDeadline(int fd, std::optional<int64_t> seconds) {
    if (!seconds || fd < 0) return;
    // A descriptor of its own for the same socket: the holder may close its
    // one before the watch ends (a failed TLS handshake closes it), and the
    // number could then name another file.
    own_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own_fd_ < 0) return;
    // Far deadlines stay within what the clock adds without overflow.
    const int64_t s = std::clamp<int64_t>(*seconds, 0, int64_t{86400} * 366 * 100);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s);
    watcher_ = std::thread([this, deadline] {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
            expired_ = true;
            ::shutdown(own_fd_, SHUT_RDWR);
        }
    });
}

bool SocketDeadline::finish() {
    if (watcher_.joinable()) {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
    }
    if (own_fd_ >= 0) {
        ::close(own_fd_);
        own_fd_ = -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    return expired_;
}

}  // namespace tavun::net
