// The event loop's TLS handshakes: a TLS connection just accepted gets its
// session, and the loop steps its handshake one event at a time on the
// non-blocking socket until it is done (then the connection waits for its
// first request like a plain one) or fails.
#include <sys/epoll.h>

#include <memory>
#include <string>
#include <utility>

#include "http/event_loop.h"
#include "http/http.h"
#include "tls/tls.h"

namespace tavun::http::event_loop {

// A TLS connection's socket is non-blocking from its accept on too; its
// worker makes it blocking while it serves and non-blocking again before
// giving it back.
void EventLoop::start_tls(int fd, std::string remote) {
    net::IoResult<tls::TlsStream> t = config_->tls->start(fd);
    if (!t) {
        closed_one();  // the TLS layer closed the socket
        return;
    }
    OpenConnection c{fd, {}, 0, std::move(remote), false, {}, false, std::make_shared<tls::TlsStream>(t.take()), {}};
    auto [it, inserted] = waiting_.insert_or_assign(fd, Waiting(std::move(c), config_->max_body_size));
    (void)inserted;
    it->second.handshaking = true;
    it->second.started = it->second.last;
    track_unfinished(it->second);
    publish_count();
    recount(it->second);
    if (oldest_stalled_handshake_.load(std::memory_order_relaxed) == INT64_MAX)
        oldest_stalled_handshake_.store(it->second.last.time_since_epoch().count(), std::memory_order_relaxed);
    if (over_budget()) shed(Clock::now());
    // Shedding may have closed this very connection; its number may then
    // already name another thread's new descriptor, which must not join
    // this loop's set.
    if (!waiting_.count(fd)) return;
    arm(fd, EPOLLIN, true);
}

void EventLoop::handshake(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    w.last = Clock::now();
    switch (w.c.tls->handshake_step()) {
    case tls::TlsStream::Want::READ:
        w.want_write = false;
        return;
    case tls::TlsStream::Want::WRITE:
        w.want_write = true;
        return;
    case tls::TlsStream::Want::FAILED:
        close_waiting(fd);
        return;
    case tls::TlsStream::Want::NONE:
        break;
    }
    // Done: the connection waits for its first request like a plain one
    // just accepted, whose bytes may have come with the handshake's last
    // ones: a head begun at its accept (not an idle connection, which goes
    // first at the cap), so that peers reconnecting to hold heads open look
    // no older than a client whose request follows its handshake.
    w.handshaking = false;
    w.want_write = false;
    w.fresh = true;
    track_unfinished(w);
    recount(w);
    readable(fd);
}

}  // namespace tavun::http::event_loop
