// The event loop's core: accepting, reading and judging requests, handing
// them to the workers and taking connections back, passing connections
// between the loops of a run, sending what is left of an answer, the sweep
// of time limits, shedding past the budget and the run.
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "diag/diag.h"
#include "gc/parked_call.h"
#include "http/event_loop.h"
#include "http/fastcgi.h"
#include "http/http.h"
#include "http/parse.h"
#include "http/ws_driver.h"
#include "support/malloc_tuning.h"
#include "support/work_count.h"
#include "tls/tls.h"

namespace tavun::http::event_loop {

bool set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Every plain connection's socket stays non-blocking from its accept on (the
// workers' reads and writes wait with poll), so neither taking a connection
// on nor handing it over changes its mode.
void EventLoop::keep(OpenConnection c, Armed armed) {
    int fd = c.fd;
    auto [it, inserted] = waiting_.insert_or_assign(fd, Waiting(std::move(c), config_->max_body_size));
    (void)inserted;
    it->second.unsent = std::move(it->second.c.unsent);
    // (What its worker counted of the rest it gives, as it counted it.)
    it->second.counted = std::exchange(it->second.c.counted, 0);
    publish_count();
    recount(it->second);
    // The rest of an answer or a file goes out first; what the client sent
    // meanwhile is looked at after it.
    if (sending(it->second) || it->second.c.buffered.empty()) {
        if (armed != Armed::YES) arm(fd, events_for(it->second), armed == Armed::FRESH);
        Waiting& w = it->second;
        if (sending(w)) {
            if (!w.unsent.empty() && over_budget()) shed(Clock::now());
        } else if (armed == Armed::FRESH) {
            // (One just accepted is a head begun, not an idle connection.)
            w.fresh = true;
            w.started = w.last;
            track_unfinished(w);
        } else {
            mark_idle(fd, w);
        }
        return;
    }
    it->second.in_request = true;
    it->second.started = it->second.last;
    judge(fd, it->second);
    // (Out of the set meanwhile: a request it hands to a worker needs no
    // removal.)
    it = waiting_.find(fd);
    if (it != waiting_.end() && armed != Armed::YES) listen(fd, it->second);
}

ssize_t EventLoop::receive(Waiting& w, char* into, size_t length) {
    if (!w.c.tls) return ::recv(w.c.fd, into, length, 0);
    tls::TlsStream::Want want;
    long n = w.c.tls->read_now(into, length, want);
    w.want_write = n < 0 && want == tls::TlsStream::Want::WRITE;
    if (n < 0) errno = EAGAIN;
    return n;
}

void EventLoop::send_now(Waiting& w, std::string_view bytes) {
    if (w.c.tls) {
        [[maybe_unused]] auto n = w.c.tls->write(bytes.data(), bytes.size());
        return;
    }
    [[maybe_unused]] ssize_t n = ::send(w.c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void EventLoop::close_waiting(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    unmark_idle(it->second);
    untrack_unfinished(it->second);
    uncount(it->second);
    if (!it->second.outside) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close_connection(it->second.c);
    waiting_.erase(it);
    publish_count();
    closed_one();
    closed_here_++;
}

void EventLoop::hand_over(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    unmark_idle(it->second);
    untrack_unfinished(it->second);
    // Armed once, its one event was reported and the socket is out of the
    // set already; else it leaves it here.
    if (it->second.listening) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // Its bytes stay counted, queued and then by the worker, which lets
    // them go as it frees them.
    it->second.c.counted = std::exchange(it->second.counted, 0);
    OpenConnection c = std::move(it->second.c);
    waiting_.erase(it);
    publish_count();
    channel_->send(std::move(c), this);
}

void EventLoop::migrate(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    unmark_idle(it->second);
    untrack_unfinished(it->second);
    // Its bytes stay counted in the run's total on the way.
    if (!it->second.outside) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    Waiting w = std::move(it->second);
    waiting_.erase(it);
    publish_count();
    shared_->loops[0]->post_migrant(std::move(w));
}

void EventLoop::post_arrival(OpenConnection c, Evict evict) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!ended_) {
            arrivals_.push_back(Arrival{std::move(c), evict});
            incoming_.fetch_add(1, std::memory_order_relaxed);
            stats_->passed.fetch_add(1, std::memory_order_relaxed);
            taken = true;
        }
    }
    if (!taken) {
        close_connection(c);
        closed_one();
        if (evict != NONE) made_room();
        return;
    }
    wake();
}

void EventLoop::trim_to_cap() {
    // (A newcomer on its way to the loop whose place it takes closes that
    // place itself.)
    while (shared_->open.load(std::memory_order_relaxed) >
           limit_ + shared_->making_room.load(std::memory_order_relaxed)) {
        EventLoop* holder = oldest_holder(IDLE);
        Evict kind = IDLE;
        if (!holder) holder = oldest_holder(kind = UNFINISHED);
        if (holder != this || !evict_oldest_here(kind)) return;
    }
}

bool EventLoop::evict_oldest_here(Evict kind) {
    // Each turn closes the oldest or takes it out of the kind (served, or
    // passed on), so the turns are at most the loop's connections.
    for (int fd = oldest_of(kind); fd >= 0; fd = oldest_of(kind)) {
        auto it = waiting_.find(fd);
        if (it == waiting_.end()) return false;
        Waiting& w = it->second;
        // What its peer sent and the loop has not read yet is looked at
        // first: a request whole in the socket (one that came right after
        // its connection, before the loop's next round) is served, not
        // taken for a head that never ends. A place that frees itself
        // meanwhile (that peer had closed: the read met the end of its
        // stream) is the room wanted, and no other connection is closed
        // for it.
        if (!w.handshaking && !w.draining && !sending(w)) {
            const uint64_t closed_before = closed_here_;
            readable(fd);
            if (closed_here_ != closed_before) return true;
            if (oldest_of(kind) != fd) continue;
        }
        close_waiting(fd);
        return true;
    }
    return false;
}

void EventLoop::pause_accepting() {
    if (accept_paused_.exchange(true, std::memory_order_relaxed)) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
}

void EventLoop::resume_accepting() {
    if (!accept_paused_.exchange(false, std::memory_order_relaxed)) return;
    add(listener_, shared_->loops.size() > 1 ? static_cast<uint32_t>(EPOLLEXCLUSIVE) : 0u);
}

void EventLoop::made_room() {
    // The last place a loop waited for: the paused loops accept again.
    if (shared_->making_room.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    for (EventLoop* l : shared_->loops)
        if (l != this && l->accept_paused_.load(std::memory_order_relaxed)) l->wake();
}

void EventLoop::post_migrant(Waiting w) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!ended_) {
            migrants_.push_back(std::move(w));
            incoming_.fetch_add(1, std::memory_order_relaxed);
            stats_->passed.fetch_add(1, std::memory_order_relaxed);
            taken = true;
        }
    }
    if (!taken) {
        uncount(w);
        close_connection(w.c);
        closed_one();
        return;
    }
    wake();
}

EventLoop* EventLoop::least_busy() {
    const std::vector<EventLoop*>& loops = shared_->loops;
    if (loops.size() < 2) return this;
    auto load = [](const EventLoop* l) {
        return l->count_.load(std::memory_order_relaxed) + l->incoming_.load(std::memory_order_relaxed);
    };
    const size_t mine = load(this);
    EventLoop* least = this;
    size_t low = mine;
    for (EventLoop* l : loops) {
        const size_t n = load(l);
        if (n < low) {
            low = n;
            least = l;
        }
    }
    // Within one of each other for a few connections (at 16 a loop with
    // one more than the others is a fifth slower to answer its clients);
    // past that a margin of a sixteenth, so that loops about even keep what
    // they accept.
    return mine > low + low / 16 ? least : this;
}

EventLoop* EventLoop::oldest_holder(Evict kind) {
    EventLoop* holder = nullptr;
    int64_t oldest = INT64_MAX;
    for (EventLoop* l : shared_->loops) {
        const int64_t t = l == this && oldest_of(kind) < 0
                              ? INT64_MAX
                              : (kind == IDLE ? l->oldest_idle_ : l->oldest_unfinished_).load(std::memory_order_relaxed);
        if (t < oldest) {
            oldest = t;
            holder = l;
        }
    }
    return holder;
}

void EventLoop::take_returned() {
    std::vector<Returned> back;
    std::vector<Arrival> arrived;
    std::vector<Waiting> migrants;
    {
        std::lock_guard<std::mutex> g(lock_);
        back.swap(returned_);
        arrived.swap(arrivals_);
        migrants.swap(migrants_);
    }
    for (Returned& r : back) keep(std::move(r.c), r.armed ? Armed::YES : Armed::NO);
    for (Arrival& a : arrived) {
        incoming_.fetch_sub(1, std::memory_order_relaxed);
        // It takes the place of this loop's oldest of the kind, or, when
        // that is not the oldest of all the loops' any more (an idle one
        // whose next request came), of the oldest of all (idle first) when
        // this loop holds it; else it is one past the cap, which the loop
        // that holds that one trims (trim_to_cap): a client in its
        // handshake here must not be closed while an older holder waits
        // elsewhere. Then it is read at once, as on the loop that accepted
        // it.
        if (a.evict != NONE) {
            const Evict kind = oldest_holder(a.evict) == this ? a.evict : (oldest_holder(IDLE) ? IDLE : UNFINISHED);
            if (oldest_holder(kind) == this) evict_oldest_here(kind);
            made_room();
        }
        OpenConnection& c = a.c;
        // (A TLS connection comes just accepted: its handshake is this
        // loop's.)
        if (config_->tls && !c.tls) start_tls(c.fd, std::move(c.remote));
        else if (a.evict != NONE) take_accepted(std::move(c), false);
        else keep(std::move(c), Armed::FRESH);
    }
    // A request still arriving, passed on by another loop: its socket joins
    // this loop's set (bytes that came meanwhile are reported at once).
    for (Waiting& m : migrants) {
        incoming_.fetch_sub(1, std::memory_order_relaxed);
        const int fd = m.c.fd;
        auto [it, inserted] = waiting_.insert_or_assign(fd, std::move(m));
        (void)inserted;
        publish_count();
        it->second.listening = 0;
        listen(fd, it->second, true);
        recount(it->second);
        track_unfinished(it->second);
    }
    if (!migrants.empty() && over_budget()) shed(Clock::now());
    if (shed_wanted_.exchange(false, std::memory_order_relaxed) && over_budget()) shed(Clock::now());
    if (const uint64_t wanted = relief_wanted_.exchange(0, std::memory_order_relaxed)) give_way(wanted);
    if (const int64_t before = shed_handshakes_before_.exchange(INT64_MIN, std::memory_order_relaxed);
        before != INT64_MIN)
        shed_handshakes(Clock::time_point(Clock::duration(before)));
}

void EventLoop::answer_timeout(Waiting& w, uint16_t status) {
    // A FastCGI front server gets no HTTP answer: its connection just ends.
    if (!w.fcgi) send_now(w, serialize_response(status_response(status), false, false));
    ::shutdown(w.c.fd, SHUT_WR);
    // What the client still sends is read and dropped for a while, so that
    // the answer is not lost to a reset.
    w.draining = true;
    track_unfinished(w);
    w.last = Clock::now();
    std::string().swap(w.c.buffered);
    recount(w);
}

// Gives up the holder stalled the longest, the one whose last byte is the
// oldest (one stalled after a fast start included; among equals the one
// slower on average since its start), until the run is back within its
// budget. Holders are requests still arriving, their heads included, however
// little each holds (thousands of heads fill a budget as one upload does),
// and TLS handshakes (refused with 503, handshakes closed); an answer still
// leaving from memory is one of them only once its client has taken nothing
// for the write time-out: it is dropped (the connection closes, its answer
// cut short). A client that reads is never cut for the budget: its worker
// counted the rest in it before giving it (or wrote it out itself).
void EventLoop::shed(Clock::time_point now, std::optional<uint64_t> down_to) {
    // Only the first loop holds uploads and answers; another asks it.
    if (index_ != 0) {
        shared_->loops[0]->ask_shed();
        return;
    }
    const uint64_t bound = down_to.value_or(budget_);
    auto over = [&] { return stats_->held.load(std::memory_order_relaxed) > bound; };
    if (!over()) return;
    struct Holder {
        int fd;
        Clock::duration wait;
        double rate;
    };
    std::vector<Holder> holders;
    const auto write_timeout = std::chrono::milliseconds(config_->write_timeout_ms);
    for (auto& [fd, w] : waiting_) {
        // (An answer's client that reads is never cut for the budget: only
        // one that took nothing for the write time-out, which the sweep
        // would close. Out of memory every one is, the longest stalled
        // first.)
        const bool answer =
            w.unsent.size() >= READ_BYTES && !w.c.sending && (down_to || now - w.last >= write_timeout);
        const bool request = (w.in_request || w.handshaking) && !w.draining && !w.c.sending;
        if (!answer && !request) continue;
        const double seconds = std::max(1e-3, std::chrono::duration<double>(now - w.started).count());
        const double rate = answer ? 0 : static_cast<double>(w.c.buffered.size()) / seconds;
        holders.push_back({fd, now - w.last, rate});
    }
    // A heap with the longest stalled on top: giving up a few of many costs
    // about one look at each.
    auto fresher = [](const Holder& a, const Holder& b) {
        return a.wait != b.wait ? a.wait < b.wait : a.rate > b.rate;
    };
    std::make_heap(holders.begin(), holders.end(), fresher);
    while (over()) {
        const Clock::time_point stalled = holders.empty() ? Clock::time_point::max() : now - holders.front().wait;
        // Another loop's handshake stalled longer: that loop gives up its
        // own stalled no later than this one and than any other loop's, and
        // asks again while the budget is still passed.
        EventLoop* oldest = nullptr;
        int64_t first = INT64_MAX, second = INT64_MAX;
        for (EventLoop* l : shared_->loops) {
            const int64_t theirs = l == this ? INT64_MAX : l->oldest_stalled_handshake_.load(std::memory_order_relaxed);
            if (theirs < first) {
                second = first;
                first = theirs;
                oldest = l;
            } else if (theirs < second) {
                second = theirs;
            }
        }
        if (oldest && first <= stalled.time_since_epoch().count()) {
            oldest->ask_shed_handshakes(std::min(stalled, Clock::time_point(Clock::duration(second))));
            return;
        }
        // A WebSocket message stalled at least as long gives way first.
        if (shared_->sessions && shared_->sessions->shed_stalled(stalled)) {
            stats_->shed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (holders.empty()) return;
        std::pop_heap(holders.begin(), holders.end(), fresher);
        auto it = waiting_.find(holders.back().fd);
        holders.pop_back();
        if (it == waiting_.end()) continue;
        stats_->shed.fetch_add(1, std::memory_order_relaxed);
        Waiting& w = it->second;
        if (w.handshaking || (w.unsent.size() >= READ_BYTES && !w.c.sending)) close_waiting(it->first);
        else answer_timeout(w, 503);
    }
}

// Out of memory: the holders of the buffer budget let go of twice what the
// failed allocation wanted (or all they hold), the longest stalled first,
// whatever the budget, and the allocator hands what was freed back to the
// system, so that the allocation tried again finds it.
void EventLoop::give_way(uint64_t wanted) {
    const uint64_t held = stats_->held.load(std::memory_order_relaxed);
    shed(Clock::now(), held > 2 * wanted ? held - 2 * wanted : 0);
    gc::allocation::parked_call([] { support::return_freed_memory(); });
}

// Asked by the first loop: this loop's handshakes stalled no later than
// `not_after` are closed, the longest stalled first, while the budget is
// passed; then the first loop looks again if it still is.
void EventLoop::shed_handshakes(Clock::time_point not_after) {
    std::vector<std::pair<Clock::time_point, int>> stalled;
    for (auto& [fd, w] : waiting_)
        if (w.handshaking && w.last <= not_after) stalled.push_back({w.last, fd});
    std::sort(stalled.begin(), stalled.end());
    for (size_t i = 0; i < stalled.size() && over_budget(); i++) {
        stats_->shed.fetch_add(1, std::memory_order_relaxed);
        close_waiting(stalled[i].second);
    }
    publish_stalled_handshake();
    if (over_budget()) shared_->loops[0]->ask_shed();
}

void EventLoop::publish_stalled_handshake() {
    int64_t oldest = INT64_MAX;
    for (auto& [fd, w] : waiting_)
        if (w.handshaking) oldest = std::min<int64_t>(oldest, w.last.time_since_epoch().count());
    oldest_stalled_handshake_.store(oldest, std::memory_order_relaxed);
}

void EventLoop::judge(int fd, Waiting& w) {
    // FastCGI (its version byte) is the front server's: its records wait
    // here until the whole request (parameters and input) is in, with the
    // same deadlines as an HTTP request; so do a kept connection's later
    // requests. Another peer's closes at once.
    if (config_->fastcgi && !w.c.buffered.empty() &&
        (w.fcgi || w.c.fastcgi || (w.c.served == 0 && w.c.buffered[0] == 1))) {
        if (!w.fcgi) {
            if (!fcgi_peer_allowed(w.c.remote, config_->fastcgi_peers)) {
                close_waiting(fd);
                return;
            }
            w.fcgi.emplace(config_->max_body_size);
        }
        const bool head_before = w.fcgi->head_done();
        const FcgiScanner::State state = w.fcgi->feed(w.c.buffered);
        track_unfinished(w);
        if (state != FcgiScanner::State::MORE) {
            hand_over(fd);
            return;
        }
        if (!head_before && w.fcgi->head_done()) w.head_done = Clock::now();
        if (index_ != 0) migrate(fd);
        return;
    }
    for (;;) {
        size_t head_before = w.scan.head_length();
        RequestScanner::Extent e = w.scan.feed(w.c.buffered);
        track_unfinished(w);
        if (e.state != RequestScanner::State::MORE) {
            // A file of a static mount is answered here (and the next
            // request looked at); anything else goes to a worker.
            if (e.state == RequestScanner::State::COMPLETE && !config_->static_mounts.empty() && !w.c.tls) {
                Answered a = answer_file(fd, w, e.length);
                if (a == Answered::AGAIN) continue;
                if (a == Answered::DONE) return;
            }
            hand_over(fd);
            return;
        }
        if (head_before == 0 && w.scan.head_length() > 0) w.head_done = Clock::now();
        if (e.interim && !w.interim_sent) {
            w.interim_sent = true;
            send_now(w, CONTINUE_ANSWER);
        }
        if (index_ != 0) migrate(fd);
        return;
    }
}

// Sends what is left of the loop's answer now (its head, then its file);
// once all is out, the connection closes or waits for its next request
// (`again`: one is buffered already, for judge to look at). `linger`: the
// answer may still be on its way when the loop is done with it (a file by
// sendfile, or one sent over more than one round of the loop).
void EventLoop::after_answer(int fd, Waiting& w, bool& again, bool linger) {
    again = false;
    while (!w.unsent.empty()) {
        // (What is out is passed over, not erased: a client reading a
        // little at a time costs no copy of the rest each time.)
        const size_t before = w.unsent_at;
        if (w.c.tls) {
            // Records as the session takes them; one it could not send
            // whole is sent again from the same bytes.
            w.send_wants_read = false;
            while (w.unsent_at < w.unsent.size()) {
                tls::TlsStream::Want want;
                long n = w.c.tls->write_now(w.unsent.data() + w.unsent_at, w.unsent.size() - w.unsent_at, want);
                if (n > 0) {
                    w.unsent_at += static_cast<size_t>(n);
                    continue;
                }
                if (want == tls::TlsStream::Want::FAILED) {
                    close_waiting(fd);
                    return;
                }
                w.send_wants_read = want == tls::TlsStream::Want::READ;
                break;
            }
        } else {
            // Held back for a file that follows, or for the close, whose
            // last segment carries the end of the stream; not the rest of
            // a large answer, whose client may read through a window
            // narrower than a segment.
            const size_t left = w.unsent.size() - w.unsent_at;
            const bool more = w.c.sending || (w.c.close_after && left <= READ_BYTES);
            ssize_t n = ::send(fd, w.unsent.data() + w.unsent_at, left, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
            support::work::add(support::work::HTTP_SOCKET_WRITES);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close_waiting(fd);
                return;
            }
            if (n > 0) w.unsent_at += static_cast<size_t>(n);
        }
        if (w.unsent_at > before) w.last = Clock::now();
        if (w.unsent_at < w.unsent.size()) return;
        w.unsent_at = 0;
        // A file through TLS goes out in pieces read into the same buffer.
        if (w.c.tls && w.c.sending && w.c.sending->length > 0) {
            if (!next_piece(*w.c.sending, w.unsent)) {
                close_waiting(fd);
                return;
            }
            recount(w);
            continue;
        }
        std::string().swap(w.unsent);
        recount(w);
    }
    if (w.c.sending && w.c.tls) {
        // (Its first piece, when the head went out alone.)
        if (w.c.sending->length > 0) {
            if (!next_piece(*w.c.sending, w.unsent)) {
                close_waiting(fd);
                return;
            }
            recount(w);
            after_answer(fd, w, again, linger);
            return;
        }
        w.c.sending.reset();
    }
    if (w.c.sending) {
        const uint64_t left = w.c.sending->length;
        FileSent sent = send_file_now(fd, *w.c.sending);
        if (sent == FileSent::FAILED) {
            close_waiting(fd);
            return;
        }
        if (w.c.sending->length < left) w.last = Clock::now();
        if (sent == FileSent::FULL) return;
        w.c.sending.reset();
    }
    if (w.c.close_after) {
        // A small answer sent with its request's read closes at once.
        if (linger && !w.c.tls) linger_close(fd, w);
        else close_waiting(fd);
        return;
    }
    // Sent: the connection waits for its next request like any kept one.
    w.last = Clock::now();
    if (w.c.buffered.empty()) {
        mark_idle(fd, w);
    } else {
        w.in_request = true;
        w.started = w.last;
        again = true;
    }
}

// Ends a plain connection whose answer may still be on its way. Bytes the
// client sends before it has read the answer (a pipelined request) would
// meet a closed socket, whose reset throws away what the system still holds
// of the answer: the client would see its file cut short. So the connection
// is half-closed: the rest of the answer goes out with the end of the
// stream, and what the client still sends is read and dropped for a while
// (as after a 408) until it closes too.
void EventLoop::linger_close(int fd, Waiting& w) {
    ::shutdown(fd, SHUT_WR);
    w.draining = true;
    track_unfinished(w);
    w.last = Clock::now();
    std::string().swap(w.c.buffered);
    recount(w);
    listen(fd, w);
}

void EventLoop::readable(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    char buf[READ_BYTES];
    bool ended = false;
    // Another loop reads once, and only when the most its buffer can grow
    // by fits the budget (reserved in the run's count first, so that loops
    // reading at the same time cannot pass it together); else the
    // connection goes to the first loop unread, which reads it and refuses
    // the slowest upload.
    const bool was_empty = w.c.buffered.empty();
    int reads = 0;
    uint64_t reserved = 0;
    if (index_ != 0 && !w.draining) {
        const uint64_t size = w.c.buffered.size();
        const uint64_t most = size + READ_BYTES + size / 4;
        reserved = most > w.counted ? most - w.counted : 0;
        // (Not a peak: nothing is held yet.)
        if (stats_->held.fetch_add(reserved, std::memory_order_relaxed) + reserved > budget_) {
            stats_->sub(reserved);
            migrate(fd);
            return;
        }
    }
    for (;;) {
        ssize_t n = receive(w, buf, sizeof buf);
        if (reserved) {
            stats_->sub(reserved);
            reserved = 0;
        }
        if (n > 0) {
            reads++;
            if (!w.draining) {
                // The buffer grows by a quarter at a time (not doubling), so
                // what it holds stays close to what arrived.
                std::string& b = w.c.buffered;
                const size_t need = b.size() + static_cast<size_t>(n);
                // (std::string's own reserve doubles at least.)
                if (need > b.capacity()) {
                    std::string grown;
                    grown.reserve(need + b.size() / 4);
                    grown.append(b);
                    b.swap(grown);
                }
                b.append(buf, static_cast<size_t>(n));
                recount(w);
            }
            // (A TLS read returns one record at most: it goes on until the
            // session has nothing more.)
            if (!w.c.tls && static_cast<size_t>(n) < sizeof buf) break;
            // Another loop reads once: a request not whole then goes to the
            // first loop, which reads the rest.
            if (index_ != 0) break;
            // Past the budget the loop stops reading here: what is whole
            // goes to a worker below, then the slowest uploads are refused.
            if (over_budget()) break;
            continue;
        }
        if (n == 0) ended = true;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
        break;
    }
    if (w.draining) {
        if (ended) close_waiting(fd);
        return;
    }
    if (!w.c.buffered.empty()) {
        if (!w.in_request) {
            unmark_idle(w);
            w.in_request = true;
            w.started = w.fresh ? w.started : Clock::now();
            w.fresh = false;
        }
        w.last = Clock::now();
    }
    if (ended) {
        // The parser answers what arrived (an early end is its 400); with
        // nothing at all the connection just closes.
        if (w.c.buffered.empty()) close_waiting(fd);
        else hand_over(fd);
        return;
    }
    // Nothing came (a socket just accepted, read before its request):
    // nothing to look at yet.
    if (w.c.buffered.empty()) return;
    // (What one read brought to an empty buffer came after the round's
    // change notices were read: answer_file may trust them. Not so for a
    // socket read as it is accepted, whose bytes may have come before.)
    read_fresh_ = was_empty && reads == 1 && !w.c.tls && !w.outside;
    judge(fd, w);
    read_fresh_ = false;
    if (over_budget()) shed(Clock::now());
}

void EventLoop::writable(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    bool again = false;
    after_answer(fd, it->second, again, true);
    // (A connection a worker gave back comes with a fresh scanner; the
    // loop's own answers reset theirs.)
    if (again) judge(fd, it->second);
}

void EventLoop::sweep(Clock::time_point now) {
    auto ms = [&](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    };
    std::vector<int> to_close;
    for (auto& [fd, w] : waiting_) {
        // A TLS handshake gets the read time-out between bytes and the head
        // deadline in all; no answer can be sent before it is done.
        if (w.handshaking) {
            if (ms(w.last) > config_->read_timeout_ms || ms(w.started) > config_->head_deadline_ms)
                to_close.push_back(fd);
            continue;
        }
        // A file send that made no progress for the write time-out ends.
        if (sending(w)) {
            if (ms(w.last) > config_->write_timeout_ms) to_close.push_back(fd);
            continue;
        }
        if (w.draining) {
            if (ms(w.last) > 500) to_close.push_back(fd);
            continue;
        }
        if (!w.in_request) {
            if (ms(w.last) > config_->read_timeout_ms) to_close.push_back(fd);
            continue;
        }
        bool late = ms(w.last) > config_->read_timeout_ms;
        const bool head_in = w.fcgi ? w.fcgi->head_done() : w.scan.head_length() > 0;
        if (!head_in) {
            late = late || ms(w.started) > config_->head_deadline_ms;
        } else {
            const long long body_ms = ms(w.head_done);
            const uint64_t body = w.fcgi ? w.fcgi->body_bytes() : w.c.buffered.size() - w.scan.head_length();
            late = late || (body_ms > config_->body_deadline_ms &&
                            body * 1000 < config_->min_body_rate * static_cast<uint64_t>(body_ms));
        }
        if (late) answer_timeout(w);
    }
    for (int fd : to_close) close_waiting(fd);
    if (index_ != 0) publish_stalled_handshake();
}

// A round takes at most ACCEPTS_PER_ROUND connections and looks at the stop
// before each: peers that reconnect as fast as they are served keep the
// listener's queue from ever emptying, and the loop's other events and the
// stop must still get their turn.
// Memory the allocator was given back while a burst was served (request and
// answer buffers, sessions' state) stays with the process: malloc keeps the
// pages of its free blocks, and the top of its heap once a live block sits
// above them. When the open connections or the buffered bytes have fallen to
// a quarter of their highest since the last time, that highest was a burst
// (64 connections, 16 MiB), or the last open connection has closed, and
// neither fell further since the sweep before (what was closing has
// closed), it is handed back. A steady load never falls so far, and a load
// that comes and goes pays for it once a second at most.
void EventLoop::return_memory_after_burst(Clock::time_point now) {
    const size_t open = shared_->open.load(std::memory_order_relaxed);
    const uint64_t held = stats_->held.load(std::memory_order_relaxed);
    high_open_ = std::max(high_open_, open);
    high_held_ = std::max(high_held_, held);
    // (Or the last connections of a load have closed since the last time.)
    const bool connections_gone = (high_open_ >= 64 && open * 4 <= high_open_) || (open == 0 && high_open_ > 0);
    const bool bytes_gone = high_held_ >= (16u << 20) && held * 4 <= high_held_;
    const bool settled = open >= last_open_ && held >= last_held_;
    last_open_ = open;
    last_held_ = held;
    if ((!connections_gone && !bytes_gone) || !settled || now - last_trim_ < std::chrono::seconds(1)) return;
    last_trim_ = now;
    gc::allocation::parked_call([] { support::return_freed_memory(); });
    stats_->trims.fetch_add(1, std::memory_order_relaxed);
    high_open_ = open;
    high_held_ = held;
}

void EventLoop::accept_all() {
    const lifecycle::Control& control = *config_->control;
    for (size_t taken = 0; taken < ACCEPTS_PER_ROUND; taken++) {
        if (control.stopping()) return;
        // So many past the cap while other loops still close the places
        // newcomers take: the next ones wait in the listener's queue until
        // those are closed, not refused.
        if (must_wait_for_room()) {
            pause_accepting();
            return;
        }
        int err = 0;
        // The peer's address comes with the accept, so no worker asks for
        // it.
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        err = errno;
        // One accepted as the stop came is closed unanswered (the listener
        // is shut at the stop: a failed accept then is no fault).
        if (control.stopping()) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
            // Out of descriptors, above all: the listener is left alone for
            // 10 ms, doubling up to 1 s, instead of spinning on it. Every
            // loop may meet the same failure in a round; the one that starts
            // the next pause reports it, the others leave it be.
            const Clock::time_point now = Clock::now();
            int64_t paused_until = shared_->resume_accepting.load(std::memory_order_relaxed);
            if (now.time_since_epoch().count() < paused_until) return;
            const int64_t was = shared_->backoff_ms.load(std::memory_order_relaxed);
            const int64_t next = was ? std::min<int64_t>(was * 2, 1000) : 10;
            const int64_t resume = (now + std::chrono::milliseconds(next)).time_since_epoch().count();
            if (!shared_->resume_accepting.compare_exchange_strong(paused_until, resume, std::memory_order_relaxed))
                return;
            shared_->backoff_ms.store(next, std::memory_order_relaxed);
            diag::warning(std::string("accept failed: ") + std::strerror(err));
            return;
        }
        if (shared_->backoff_ms.load(std::memory_order_relaxed)) shared_->backoff_ms.store(0, std::memory_order_relaxed);
        // At the cap, the place the newcomer takes: the oldest idle
        // keep-alive connection goes first, else the oldest request whose
        // head is not in yet (or TLS handshake not done), else the WebSocket
        // session heard from the longest ago. Connections the workers gave
        // back since the loop's last round are idle ones too: they are
        // taken on first. One another loop holds is closed by that loop as
        // it takes the newcomer on, in the same turn: asked to close it
        // later, it would leave every loop accepting past the cap meanwhile
        // under peers that reconnect at once. So many past the cap that the
        // descriptors kept for them are taken: closed at once.
        EventLoop* in_place_of = nullptr;
        Evict kind = NONE;
        if (const size_t open = shared_->open.load(std::memory_order_relaxed); open >= limit_) {
            take_returned();
            // (Past the most allowed only by those that other loops accepted
            // at the same time while places were still being made.)
            bool room = false;
            if (open < hard_limit_ || shared_->making_room.load(std::memory_order_relaxed) > 0) {
                for (Evict k : {IDLE, UNFINISHED}) {
                    EventLoop* holder = oldest_holder(k);
                    if (!holder) continue;
                    if (holder != this) {
                        in_place_of = holder;
                        kind = k;
                        room = true;
                        break;
                    }
                    if ((room = evict_oldest_here(k))) break;
                }
                if (!room) room = config_->evict_session && config_->evict_session();
                // None yet, but connections on their way to a loop (a head
                // passed to the first, a newcomer taking a place) will be
                // heads or idle there: the one past the cap then is closed
                // by its loop (trim_to_cap).
                if (!room) room = in_transit();
            }
            if (!room) {
                ::close(fd);
                continue;
            }
        }
        shared_->open.fetch_add(1, std::memory_order_relaxed);
        if (in_place_of) {
            OpenConnection c;
            c.fd = fd;
            c.remote = peer_text(peer);
            c.configured = shared_->accepted_configured && !config_->tls;
            shared_->making_room.fetch_add(1, std::memory_order_relaxed);
            in_place_of->post_arrival(std::move(c), kind);
            continue;
        }
        if (config_->tls) {
            // Handshakes are spread over the loops as plain connections
            // are.
            if (EventLoop* to = least_busy(); to != this) {
                OpenConnection c;
                c.fd = fd;
                c.remote = peer_text(peer);
                to->post_arrival(std::move(c));
                continue;
            }
            start_tls(fd, peer_text(peer));
            continue;
        }
        take_accepted(OpenConnection{fd, {}, 0, peer_text(peer), shared_->accepted_configured, {}, false, {}, {}});
    }
}

// A plain connection just accepted goes to the least busy loop when this
// one holds clearly more; else it is read at once: its request is most
// often there already (sent right after the handshake), and a file answered
// on a connection that closes after it then costs no epoll call and no
// round of the loop (accept, read, send, close). A connection that stays
// (nothing read yet, kept alive, a file still sending) joins the set.
void EventLoop::take_accepted(OpenConnection c, bool may_pass) {
    const int fd = c.fd;
    if (EventLoop* to = may_pass ? least_busy() : this; to != this) {
        to->post_arrival(std::move(c));
        return;
    }
    auto [it, inserted] = waiting_.insert_or_assign(fd, Waiting(std::move(c), config_->max_body_size));
    (void)inserted;
    it->second.outside = true;
    it->second.fresh = true;
    it->second.started = it->second.last;
    publish_count();
    track_unfinished(it->second);
    readable(fd);
    // (Gone when answered and closed, or passed to a worker or the first
    // loop.)
    it = waiting_.find(fd);
    if (it != waiting_.end()) listen(fd, it->second, true);
}

namespace {

// SIGPIPE held back on the serving thread while the loop runs: a client
// that hangs up while the loop sends it a file (sendfile has no
// MSG_NOSIGNAL) must not end the process. One raised meanwhile is taken
// off the thread (unless one was pending before) and the mask put back.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE);
    }
    ~PipeSignalHeld() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            timespec zero{0, 0};
            if (sigismember(&pending, SIGPIPE)) sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

}  // namespace

void EventLoop::run(const std::shared_ptr<lifecycle::Control>& control) {
    PipeSignalHeld held_back;
    auto backing_off = [&](Clock::time_point now) {
        return now.time_since_epoch().count() < shared_->resume_accepting.load(std::memory_order_relaxed);
    };
    Clock::time_point last_sweep = Clock::now();
    epoll_event events[256];
    while (!control->stopping()) {
        int n = gc::allocation::parked_call([&] { return ::epoll_wait(epoll_, events, 256, 50); });
        if (control->stopping()) break;
        Clock::time_point now = Clock::now();
        // The change notices of cached files first: a change made before a
        // request in this round was sent is known before it is answered.
        for (int i = 0; i < n; i++)
            if (events[i].data.fd == notes_) take_notes();
        // A handshake step is the costly event (a private-key operation):
        // the round's other events go first, then at most
        // HANDSHAKES_PER_ROUND handshake steps; the other handshakes stay
        // in the set and are reported again in the next round, so that a
        // flood of new TLS clients cannot hold up the established ones.
        handshakes_.clear();
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == notes_) {
                continue;
            } else if (fd == listener_) {
                if (backing_off(now)) continue;
                accept_all();
            } else if (fd == wake_) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
            } else {
                // A socket a worker gave back and armed before the loop
                // took the connection on.
                if (!waiting_.count(fd)) take_returned();
                auto it = waiting_.find(fd);
                if (it != waiting_.end() && it->second.handshaking) {
                    handshakes_.push_back(fd);
                    continue;
                }
                if (it != waiting_.end() && sending(it->second)) writable(fd);
                else readable(fd);
                // Still waiting (for room or for bytes): armed for its next
                // event.
                it = waiting_.find(fd);
                if (it != waiting_.end()) listen(fd, it->second);
            }
        }
        size_t stepped = 0;
        for (int fd : handshakes_) {
            auto it = waiting_.find(fd);
            if (it == waiting_.end()) continue;
            if (stepped++ < HANDSHAKES_PER_ROUND) handshake(fd);
            it = waiting_.find(fd);
            if (it != waiting_.end()) listen(fd, it->second);
        }
        take_returned();
        if (shared_->open.load(std::memory_order_relaxed) > limit_) trim_to_cap();
        if (accept_paused_.load(std::memory_order_relaxed) && !must_wait_for_room()) resume_accepting();
        now = Clock::now();
        if (now - last_sweep >= std::chrono::milliseconds(50)) {
            last_sweep = now;
            sweep(now);
            if (index_ == 0) return_memory_after_burst(now);
        }
        if (backing_off(now)) {
            // Nothing else wakes the loop while the listener is skipped.
            gc::allocation::parked_call([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
        }
    }
    // The listener is shut first: peers still connecting are refused
    // instead of queueing behind a loop that no longer accepts, and every
    // other loop waiting on it wakes (shut again by each loop: a no-op).
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
    ::shutdown(listener_, SHUT_RD);
    // Waiting connections (idle ones, requests still arriving) close
    // unanswered at a stop.
    for (auto& [fd, w] : waiting_) {
        uncount(w);
        close_connection(w.c);
        closed_one();
    }
    waiting_.clear();
    idle_.clear();
    unfinished_.clear();
    publish_count();
    oldest_idle_.store(INT64_MAX, std::memory_order_relaxed);
    publish_oldest_unfinished();
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
    for (Returned& r : returned_) {
        close_connection(r.c);
        closed_one();
    }
    returned_.clear();
    for (Waiting& m : migrants_) {
        uncount(m);
        close_connection(m.c);
        closed_one();
    }
    migrants_.clear();
    for (Arrival& a : arrivals_) {
        close_connection(a.c);
        closed_one();
        if (a.evict != NONE) made_room();
    }
    arrivals_.clear();
}

}  // namespace tavun::http::event_loop
