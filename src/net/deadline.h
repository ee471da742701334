// net/deadline: a bound on the whole of a connection's start-up, however the
// peer spreads its bytes. A read time-out on the socket bounds one wait; a
// peer that sends one byte just inside it, again and again (a trickled TLS
// handshake, a start-up message dribbled out), would keep a connect going
// for ever. SocketDeadline watches the clock from a thread of its own and,
// at the deadline, shuts the socket down (shutdown(2) through a duplicate
// descriptor of its own; the holder's stays open and the holder's), which
// ends every read or write waiting on it, inside the TLS library as well;
// the connecting code then tells the time-out from its failure by finish().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace tavun::net {

class SocketDeadline {
public:
    // Watches `fd` for `seconds` (none: no watch, finish() answers false).
    SocketDeadline(int fd, std::optional<int64_t> seconds);
    ~SocketDeadline() { (void)finish(); }
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // Stops the watch (the socket is left as it is from then on); true when
    // the deadline had passed and the socket was shut down. Later calls
    // answer the same.
    bool finish();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, expired_ = false;
    int own_fd_ = -1;
    std::thread watcher_;
};

}  // namespace tavun::net
