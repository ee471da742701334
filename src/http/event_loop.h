// http/event_loop: the event loops of one run of the server (http.h) and
// what they share with the serving thread: the queue of connections ready
// for a worker (Channel), what the loops of a run share (LoopShared) and
// the loop itself (EventLoop) with its waiting connections. The loop's
// core (accepting, reading, judging a request, handing it over, passing
// connections between loops, sending what is left of an answer, the
// sweep, shedding and the run) is event_loop.cpp; its small-file cache and
// the answers it gives to static files file_cache.cpp; the TLS handshake
// it steps tls_steps.cpp; the run that starts the loops and the workers
// serve.cpp.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/fastcgi.h"
#include "http/http.h"
#include "http/parse.h"

namespace tavun::http {
class WsDriver;
}

namespace tavun::http::event_loop {

// The queue of connections ready for a worker: the event loop sends, every
// worker receives; a closed, empty queue ends the workers.
class EventLoop;

// A connection ready for a worker and the event loop it goes back to.
struct Handed {
    OpenConnection c;
    EventLoop* loop = nullptr;
};

struct Channel {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<Handed> queue;
    bool closed = false;

    void send(OpenConnection c, EventLoop* loop) {
        {
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(Handed{std::move(c), loop});
        }
        cv.notify_one();
    }
    void close() {
        {
            std::lock_guard<std::mutex> g(lock);
            closed = true;
        }
        cv.notify_all();
    }
    // The next connection, or none once closed and empty.
    std::optional<Handed> receive() {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return std::nullopt;
        Handed c = std::move(queue.front());
        queue.pop_front();
        return c;
    }
};

using Clock = std::chrono::steady_clock;

// Makes a descriptor blocking or non-blocking; false when it cannot.
bool set_blocking(int fd, bool blocking);

// What the event loops of one run share: the open connections (the cap is
// the server's), the count of buffered bytes (BufferStats: the budget is the
// server's) and the loops themselves, to pass each other connections and
// evictions. The first loop keeps every request still arriving: another
// loop passes it a connection whose request is not whole after a read, so
// that the slowest upload is chosen among all of them and every deadline
// of a request in progress is the first loop's to judge.
struct LoopShared {
    std::atomic<size_t> open{0};
    // The cap, past which a new connection makes room, and the most open
    // while what makes room is still closing.
    size_t limit = 0;
    size_t hard_limit = 0;
    uint64_t budget = 0;
    std::shared_ptr<BufferStats> stats;
    std::vector<EventLoop*> loops;
    // The run's WebSocket sessions, whose messages still arriving share the
    // budget: the first loop gives up the longest-stalled of them and of its
    // uploads alike.
    WsDriver* sessions = nullptr;
    // A failed accept (out of descriptors, above all) leaves the listener
    // alone in every loop for 10 ms, doubling up to 1 s; one that works
    // ends it. Until when (the clock's count) and for how long it was.
    std::atomic<int64_t> resume_accepting{0};
    std::atomic<int64_t> backoff_ms{0};
    // Newcomers accepted at the cap and passed to the loop that holds the
    // connection whose place they take, not yet taken on there.
    std::atomic<size_t> making_room{0};
    // The listener has TCP_NODELAY, which the sockets it accepts inherit: a
    // plain connection starts configured (no system call for it later).
    bool accepted_configured = false;
};

// What a loop reads from a socket at a time.
inline constexpr size_t LOOP_READ_BYTES = 65536;

// A TLS handshake under way is counted in the buffer budget at what its
// session holds meanwhile (the record buffers and handshake state of the
// system's library: about 70 KB measured), so that thousands of half
// handshakes fill the budget as the memory they take does.
inline constexpr size_t HANDSHAKE_HELD = 72 * 1024;

// The event loop of one listener, run by the serving thread: it accepts,
// and keeps every connection that waits for bytes (a request still
// arriving, an idle keep-alive connection, a connection a worker gave back)
// in one epoll set with a non-blocking socket, until its buffered bytes
// hold a whole request (RequestScanner); then the connection goes to the
// workers' queue. A connection a worker gave back with the rest of a file
// to send waits for room instead and gets it by sendfile (closed when no
// byte left for the write time-out). Its time limits: an idle connection
// is closed silently after the read time-out; a request in progress is
// answered 408 when no byte came for the read time-out, when its head is
// not in after the head deadline, or when its body, past the body deadline,
// came slower than the minimum rate. Past max_connections the oldest idle
// connection is closed.
//
// A TLS connection is the same with its session in between: the loop runs
// the handshake on the non-blocking socket, one step per event, closing it
// silently when no byte came for the read time-out or when it is not done
// by the head deadline from the accept; then it reads and decrypts the
// request until it is whole, and the worker gets the session with it. A
// round of the loop steps at most a few handshakes, after its other events.
//
// A run has several such loops, TLS or not (as many as workers,
// each on a thread of its own with its own epoll set), all waiting on the
// one listener (EPOLLEXCLUSIVE: a new connection wakes one loop that is
// waiting, not a busy one). A loop holding clearly more connections than
// the least busy one passes a new one to it; keep-alive connections stay on
// the loop that took them, which answers their static files too. The
// connection cap and the request buffer budget are the run's (LoopShared);
// at the cap a newcomer takes the place of the oldest idle connection, or,
// with none idle, of the oldest unfinished head or handshake: the loop that
// holds it closes it as it takes the newcomer on.
class EventLoop {
public:
    EventLoop(int listener, std::shared_ptr<ServerConfig> config, std::shared_ptr<Channel> channel,
              std::shared_ptr<LoopShared> shared, size_t index, bool several)
        : listener_(listener), config_(std::move(config)), channel_(std::move(channel)), shared_(std::move(shared)),
          index_(index) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        set_blocking(listener_, false);
        add(listener_, several ? static_cast<uint32_t>(EPOLLEXCLUSIVE) : 0u);
        add(wake_);
        reader_.fill = [](char*, size_t) -> long { return 0; };
        limit_ = shared_->limit;
        hard_limit_ = shared_->hard_limit;
        budget_ = shared_->budget;
        stats_ = shared_->stats;
    }
    ~EventLoop() {
        for (auto& [fd, w] : waiting_) close_connection(w.c);
        for (Returned& r : returned_) close_connection(r.c);
        for (Waiting& w : migrants_) close_connection(w.c);
        for (Arrival& a : arrivals_) close_connection(a.c);
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        if (notes_ >= 0) ::close(notes_);
    }
    bool ready() const { return epoll_ >= 0 && wake_ >= 0; }

    // From a worker: the connection waits in the loop again (closed once the
    // loop has ended). The worker puts the socket back into the loop's epoll
    // set itself, so the loop is not woken for it: the loop takes the
    // connection on with its next byte (an event for a socket it does not
    // hold yet) or at its next round. Only bytes already buffered (a part of
    // the next request) wake it at once, as they may need an answer (100
    // Continue) before the client sends more.
    void give_back(OpenConnection c) {
        // The rest of an answer is held in memory, or in a file of its own:
        // the first loop sends it, so that the slowest of all uploads and
        // answers is chosen there when the budget is passed.
        if ((!c.unsent.empty() || (c.sending && c.sending->spool)) && index_ != 0) {
            shared_->loops[0]->give_back(std::move(c));
            return;
        }
        const bool wake_now = !c.buffered.empty();
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!ended_) {
                if (!wake_now) arm(c.fd, events_for(c));
                returned_.push_back(Returned{std::move(c), !wake_now});
                c.fd = -1;
            }
        }
        if (c.fd >= 0) {
            if (c.counted) stats_->sub(std::exchange(c.counted, 0));
            close_connection(c);
            closed_one();
            return;
        }
        if (!wake_now) return;
        wake();
    }
    // A worker closed a connection, or a session took one on.
    void closed_one() { shared_->open.fetch_sub(1, std::memory_order_relaxed); }
    void opened_one() { shared_->open.fetch_add(1, std::memory_order_relaxed); }
    // The WebSocket sessions' messages passed the budget (the first loop's).
    void budget_passed() { ask_shed(); }
    // From any thread, after an allocation of `wanted` bytes failed: the
    // first loop gives up the holders of the buffer budget at its next
    // round (give_way). False when the run holds nothing to let go of.
    bool relieve(uint64_t wanted) {
        if (stats_->held.load(std::memory_order_relaxed) == 0) return false;
        uint64_t was = relief_wanted_.load(std::memory_order_relaxed);
        while (wanted > was && !relief_wanted_.compare_exchange_weak(was, wanted, std::memory_order_relaxed)) {
        }
        wake();
        return true;
    }

    // Runs until the stop flag is seen.
    void run(const std::shared_ptr<lifecycle::Control>& control);

private:
    struct Waiting {
        Waiting(OpenConnection open, uint64_t max_body) : c(std::move(open)), scan(max_body), last(Clock::now()) {}
        Waiting(Waiting&&) = default;
        Waiting& operator=(Waiting&&) = default;
        OpenConnection c;
        RequestScanner scan;
        Clock::time_point last;      // the last byte, or since when it is idle
        Clock::time_point started;   // the request's first byte
        Clock::time_point head_done;
        bool in_request = false;
        bool interim_sent = false;
        bool draining = false;       // answered 408: reading and dropping until the close
        std::list<int>::iterator idle_at;
        bool idle = false;
        size_t counted = 0;          // the buffer's capacity as counted in held_
        std::optional<FcgiScanner> fcgi;  // a front server's FastCGI request
        bool handshaking = false;    // a TLS handshake still running (since `started`)
        bool want_write = false;     // the TLS session waits for room to go on
        std::string unsent;          // the rest of an answer the loop gave (before `c.sending`)
        size_t unsent_at = 0;        // how much of it is out
        bool send_wants_read = false;  // the TLS session waits for bytes to send on
        uint32_t listening = 0;      // the events it is in the set for between events (0: armed once, or out)
        bool outside = false;        // just accepted and read at once: never in the epoll set yet
        bool fresh = false;          // just accepted, nothing read yet: a head begun at the accept
        std::optional<Clock::time_point> unfinished_since;  // its key among the unfinished (unfinished_key)
    };

    // A connection a worker gave back, and whether its socket is in the
    // epoll set already.
    struct Returned {
        OpenConnection c;
        bool armed = false;
    };

    void add(int fd, uint32_t extra = 0) {
        epoll_event e{};
        e.events = EPOLLIN | extra;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    // A socket just accepted, or given back by a worker, reports one event
    // and is then left out of the set until it is armed again
    // (EPOLLONESHOT): a socket handed to a worker after it needs no
    // removal, and one coming back is armed with one call. `fresh`: never
    // in the set (just accepted).
    void arm(int fd, uint32_t events = EPOLLIN, bool fresh = false) {
        epoll_event e{};
        e.events = events | EPOLLONESHOT;
        e.data.fd = fd;
        if (fresh || (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT))
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    // A connection the loop keeps after an event stays in the set from
    // then on (level-triggered: no re-arming after each request the loop
    // answers itself) with what it waits for now, which `w.listening`
    // records; one going to a worker then leaves the set (hand_over).
    void listen(int fd, Waiting& w, bool fresh = false) {
        const uint32_t want = events_for(w);
        if (!fresh && w.listening == want) return;
        epoll_event e{};
        e.events = want;
        e.data.fd = fd;
        if (fresh || w.outside || (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT))
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
        w.listening = want;
        w.outside = false;
    }
    // What a connection waits for: room to send the rest of its file, or
    // bytes.
    static uint32_t events_for(const OpenConnection& c) { return c.sending || !c.unsent.empty() ? EPOLLOUT : EPOLLIN; }
    static uint32_t events_for(const Waiting& w) {
        if (sending(w) && w.send_wants_read) return EPOLLIN;
        return w.c.sending || !w.unsent.empty() || w.want_write ? EPOLLOUT : EPOLLIN;
    }
    static bool sending(const Waiting& w) { return w.c.sending || !w.unsent.empty(); }
    enum class Armed { NO, FRESH, YES };
    void accept_all();
    // (`may_pass`: to a loop that holds clearly fewer.)
    void take_accepted(OpenConnection c, bool may_pass = true);
    void keep(OpenConnection c, Armed armed = Armed::NO);
    // A TLS connection's session and its handshake's steps (tls_steps.cpp).
    void start_tls(int fd, std::string remote);
    void handshake(int fd);
    // Bytes read now (> 0), 0 at the end of the stream (or a failed TLS
    // read), -1 with errno when nothing more is there yet.
    ssize_t receive(Waiting& w, char* into, size_t length);
    // A short answer sent without waiting (what does not fit is lost).
    void send_now(Waiting& w, std::string_view bytes);
    void take_returned();
    void readable(int fd);
    void writable(int fd);
    void judge(int fd, Waiting& w);
    enum class Answered { NO, DONE, AGAIN };
    // The loop's own answers to static files (file_cache.cpp).
    //
    // A small static file's answer (status 200, the whole file) kept by the
    // loop with what the file was (device, inode, size, modification and
    // change times), and its bytes as sent for each keep-alive and HEAD
    // choice, made when first needed.
    struct CachedFile {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime;
        timespec ctime;
        HttpResponse answer;
        std::optional<std::string> sent[2][2];
        // The last stat that found the file unchanged, the last read that
        // found its bytes unchanged, and whether the file and its folder
        // are watched (take_notes forgets the answer at their first
        // change).
        Clock::time_point checked{};
        Clock::time_point compared{};
        bool watched = false;
        std::string_view bytes(bool keep, bool head) {
            std::optional<std::string>& b = sent[keep][head];
            if (!b) b = serialize_response(answer, keep, head);
            return *b;
        }
    };
    CachedFile* cached_file(const std::string& path, bool noted);
    CachedFile* remember_file(const std::string& path, const struct stat& st, const HttpResponse& answer);
    void watch_file(const std::string& path, CachedFile& f);
    void forget_file(const std::string& path);
    void forget_all_files();
    // Reads the change notices that have come and forgets the answers they
    // concern.
    void take_notes();
    Answered answer_file(int fd, Waiting& w, size_t length);
    void after_answer(int fd, Waiting& w, bool& again, bool linger = false);
    void linger_close(int fd, Waiting& w);
    void hand_over(int fd);
    void close_waiting(int fd);
    void answer_timeout(Waiting& w, uint16_t status = 408);
    // The loop's share of the run's held bytes changes (what a connection
    // buffers of its request and of its answer still leaving); the run's
    // total is what the budget and the statistics see.
    void recount(Waiting& w) {
        const size_t now = w.c.buffered.capacity() + w.unsent.capacity() + (w.handshaking ? HANDSHAKE_HELD : 0);
        if (now == w.counted) return;
        if (now > w.counted) stats_->add(now - w.counted);
        else stats_->sub(w.counted - now);
        w.counted = now;
    }
    void uncount(Waiting& w) {
        if (w.counted == 0) return;
        stats_->sub(w.counted);
        w.counted = 0;
    }
    bool over_budget() const { return stats_->held.load(std::memory_order_relaxed) > budget_; }
    // (`down_to`: that many bytes held at most instead of the budget, out
    // of memory: give_way.)
    void shed(Clock::time_point now, std::optional<uint64_t> down_to = std::nullopt);
    void give_way(uint64_t wanted);
    // The handshakes of a loop other than the first, which the first loop's
    // shed cannot close itself: their oldest last step is published, and
    // the first loop asks for those stalled no later than its own next
    // holder.
    void shed_handshakes(Clock::time_point not_after);
    void publish_stalled_handshake();
    void ask_shed_handshakes(Clock::time_point not_after) {
        const int64_t t = not_after.time_since_epoch().count();
        int64_t was = shed_handshakes_before_.load(std::memory_order_relaxed);
        while (t > was && !shed_handshakes_before_.compare_exchange_weak(was, t, std::memory_order_relaxed)) {
        }
        wake();
    }
    void sweep(Clock::time_point now);
    // The first loop's look, at each sweep, at whether a burst is over.
    void return_memory_after_burst(Clock::time_point now);
    // The idle connections stay in the order they went idle: one a worker
    // gives back goes by when its last answer began to go out, so that a
    // worker held up after its answer does not make it look newer than a
    // connection served after it. The oldest one's time is published for
    // the other loops, which compare theirs at the cap.
    static Clock::time_point idle_since(const Waiting& w) { return w.c.idle_since.value_or(w.last); }
    void mark_idle(int fd, Waiting& w) {
        if (w.idle) return;
        w.idle = true;
        const Clock::time_point since = idle_since(w);
        auto at = idle_.end();
        while (at != idle_.begin()) {
            auto it = waiting_.find(*std::prev(at));
            if (it == waiting_.end() || idle_since(it->second) <= since) break;
            --at;
        }
        w.idle_at = idle_.insert(at, fd);
        if (w.idle_at == idle_.begin()) publish_oldest_idle(since);
    }
    void unmark_idle(Waiting& w) {
        if (!w.idle) return;
        const bool front = w.idle_at == idle_.begin();
        idle_.erase(w.idle_at);
        w.idle = false;
        w.c.idle_since.reset();
        if (!front) return;
        if (idle_.empty()) {
            oldest_idle_.store(INT64_MAX, std::memory_order_relaxed);
        } else if (auto it = waiting_.find(idle_.front()); it != waiting_.end()) {
            publish_oldest_idle(idle_since(it->second));
        }
    }
    void publish_oldest_idle(Clock::time_point since) {
        oldest_idle_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Requests whose head is not in yet (a connection just accepted whose
    // first bytes have not come among them, from its accept: not one of the
    // idle ones, which go first) and TLS handshakes not done, by their
    // start. At the cap, with no idle connection left, the oldest of
    // all the loops' is closed: peers holding heads or handshakes open could
    // otherwise fill the cap, and no new request would find a place.
    static bool head_pending(const Waiting& w) {
        if (w.draining) return false;
        if (w.handshaking || w.fresh) return true;
        return w.in_request && !(w.fcgi ? w.fcgi->head_done() : w.scan.head_length() > 0);
    }
    // Among them a head whose bytes have begun to come and stopped goes
    // first, by its start; then a handshake under way, then a connection
    // whose handshake is done and whose request has not come, each by its
    // accept. Peers that
    // reconnect at once to hold heads open would otherwise close honest
    // clients in the time between their accept and their request, which on
    // TLS (the handshake, then the request) lasts longer than a place does
    // while the peers churn. (A later kind counts as if begun a day later,
    // two for the last: any time of an earlier kind is older.)
    static Clock::time_point unfinished_key(const Waiting& w) {
        if (w.in_request) return w.started;
        return w.started + std::chrono::hours(w.handshaking ? 24 : 48);
    }
    // The connection's place among them follows its state now.
    void track_unfinished(Waiting& w) {
        const bool pending = head_pending(w);
        const Clock::time_point key = unfinished_key(w);
        if (w.unfinished_since && (!pending || *w.unfinished_since != key)) untrack_unfinished(w);
        if (!pending || w.unfinished_since) return;
        unfinished_.insert({key, w.c.fd});
        w.unfinished_since = key;
        publish_oldest_unfinished();
    }
    void untrack_unfinished(Waiting& w) {
        if (!w.unfinished_since) return;
        unfinished_.erase({*w.unfinished_since, w.c.fd});
        w.unfinished_since.reset();
        publish_oldest_unfinished();
    }
    void publish_oldest_unfinished() {
        oldest_unfinished_.store(unfinished_.empty() ? INT64_MAX : unfinished_.begin()->first.time_since_epoch().count(),
                                 std::memory_order_relaxed);
    }
    void publish_count() { count_.store(waiting_.size(), std::memory_order_relaxed); }
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    // What a connection closed at the cap is: the oldest idle one, else the
    // oldest unfinished head or handshake.
    enum Evict { IDLE = 0, UNFINISHED = 1, NONE = 2 };
    // From another loop: a connection just accepted (at the cap, with the
    // place it takes: this loop's oldest connection of `evict` is closed as
    // it is taken on), one whose request is still arriving (the first
    // loop's), a look at the budget (the first loop's).
    void post_arrival(OpenConnection c, Evict evict = NONE);
    void post_migrant(Waiting w);
    void ask_shed() {
        if (!shed_wanted_.exchange(true, std::memory_order_relaxed)) wake();
    }
    // The loop a new connection goes to: this one unless it holds clearly
    // more than the least busy.
    EventLoop* least_busy();
    // At the cap: the loop holding the oldest connection of the kind of all
    // the loops (null when none has one).
    EventLoop* oldest_holder(Evict kind);
    // This loop's oldest of the kind, or -1.
    int oldest_of(Evict kind) const {
        if (kind == IDLE) return idle_.empty() ? -1 : idle_.front();
        return unfinished_.empty() ? -1 : unfinished_.begin()->second;
    }
    // The open connections are at the most allowed while newcomers passed
    // to other loops still wait there to take their places: the loop leaves
    // the listener out of its set until they have.
    bool must_wait_for_room() const {
        return shared_->open.load(std::memory_order_relaxed) >= hard_limit_ &&
               shared_->making_room.load(std::memory_order_relaxed) > 0;
    }
    bool in_transit() const {
        for (const EventLoop* l : shared_->loops)
            if (l->incoming_.load(std::memory_order_relaxed) > 0) return true;
        return false;
    }
    // Past the cap (a newcomer taken on where the place it took had gone,
    // or while none could be had yet): the loop closes its connections that
    // are the oldest of all the loops' until the run is within it again.
    void trim_to_cap();
    // Closes this loop's oldest connection of the kind (false when it has
    // none left).
    bool evict_oldest_here(Evict kind);
    void pause_accepting();
    void resume_accepting();
    // A newcomer passed here has taken its place (or was closed).
    void made_room();
    // The connection's request is not whole: it goes to the first loop.
    void migrate(int fd);

    int listener_;
    std::shared_ptr<ServerConfig> config_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<LoopShared> shared_;
    size_t index_ = 0;  // 0: the first loop, which keeps requests still arriving
    int epoll_ = -1;
    int wake_ = -1;
    std::unordered_map<int, Waiting> waiting_;
    std::list<int> idle_;  // idle connections, the oldest first
    std::set<std::pair<Clock::time_point, int>> unfinished_;  // heads and handshakes, by unfinished_key
    size_t limit_ = 0;
    size_t hard_limit_ = 0;
    std::mutex lock_;
    std::vector<Returned> returned_;
    struct Arrival {
        OpenConnection c;
        Evict evict = NONE;
    };
    std::vector<Arrival> arrivals_;
    std::vector<Waiting> migrants_;
    bool ended_ = false;
    // What the other loops read: the connections this one holds (and those
    // passed to it, not taken on yet), and its oldest idle and unfinished
    // ones' times.
    std::atomic<size_t> count_{0};
    std::atomic<size_t> incoming_{0};
    std::atomic<int64_t> oldest_idle_{INT64_MAX};
    std::atomic<int64_t> oldest_unfinished_{INT64_MAX};
    std::atomic<int64_t> oldest_stalled_handshake_{INT64_MAX};
    std::atomic<int64_t> shed_handshakes_before_{INT64_MIN};
    std::atomic<bool> shed_wanted_{false};
    std::atomic<uint64_t> relief_wanted_{0};
    std::atomic<bool> accept_paused_{false};
    // The connections this loop has closed (close_waiting): whether a look
    // at one freed a place.
    uint64_t closed_here_ = 0;
    // The most request bytes the run's loops may hold (their buffers'
    // capacity).
    uint64_t budget_ = 0;
    std::shared_ptr<BufferStats> stats_;
    std::unordered_map<std::string, CachedFile> files_;
    size_t cached_bytes_ = 0;
    // Change notices (inotify) of the cached files and their folders, in the
    // loop's epoll set; -1 before the first kept answer and when the system
    // gives none (every use of a kept answer then stats its file). Per
    // watch, the paths it guards.
    int notes_ = -1;
    bool notes_tried_ = false;
    std::unordered_map<int, std::unordered_set<std::string>> watched_;
    // Whether the request being judged is the whole of what one read took
    // from a socket with nothing buffered before, in a round whose notices
    // were read before any socket's event (see take_notes).
    bool read_fresh_ = false;
    // The parser's reader for the loop's own answers, kept so that its
    // buffer is not made again for every request.
    Reader reader_;
    static constexpr size_t READ_BYTES = LOOP_READ_BYTES;
    // The handshakes a round reported, and how many of them it steps.
    std::vector<int> handshakes_;
    static constexpr size_t HANDSHAKES_PER_ROUND = 4;
    static constexpr size_t ACCEPTS_PER_ROUND = 64;
    // The most connections open and bytes buffered the sweeps saw since the
    // allocator's free memory was last handed back.
    size_t high_open_ = 0;
    uint64_t high_held_ = 0;
    // What the sweep before saw.
    size_t last_open_ = 0;
    uint64_t last_held_ = 0;
    Clock::time_point last_trim_{};
};

// The next piece of a file body read into `into` (file_cache.cpp).
bool next_piece(FileBody& file, std::string& into);

}  // namespace tavun::http::event_loop
