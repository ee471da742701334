#include "gc/parked_call.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>

namespace tavun::gc::allocation {

namespace {
thread_local bool t_in_parked_call = false;

int connect_with_timeout(int fd, const sockaddr* address, socklen_t length, int timeout_ms) {
    if (timeout_ms <= 0) return ::connect(fd, address, length);
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int r = ::connect(fd, address, length);
    if (r < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            errno = ETIMEDOUT;
            r = -1;
        } else if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            if (err) errno = err;
        } else {
            r = -1;
        }
    }
    int saved = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = saved;
    return r;
}
}  // namespace

bool in_parked_call() { return t_in_parked_call; }
void set_in_parked_call(bool on) { t_in_parked_call = on; }

int connect_parked(bool park, int fd, const sockaddr* address, socklen_t length, int timeout_ms) {
    if (!park) return connect_with_timeout(fd, address, length, timeout_ms);
    return parked_call([&] { return connect_with_timeout(fd, address, length, timeout_ms); });
}

void join_parked(std::vector<std::thread>& threads) {
    parked_call([&] {
        size_t i = 0;
        for (; i < threads.size() && threads[i].joinable(); i++) threads[i].join();
        for (; i < threads.size(); i++)
            if (threads[i].joinable()) threads[i].detach();
    });
}

}  // namespace tavun::gc::allocation
