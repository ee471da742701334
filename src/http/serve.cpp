// The serve loop: the fixed worker pool, the connection queue, the waker
// and the accept loop with its back-off.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <thread>

#include "diag/diag.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/globals.h"
#include "gc/native_roots.h"
#include "gc/parked_call.h"
#include "gc/shared_heap.h"
#include "gc/startup.h"
#include "http/fastcgi.h"
#include "http/http.h"
#include "http/idle.h"
#include "http/parse.h"
#include "http/ws_driver.h"
#include "net/tcp.h"
#include "support/env.h"
#include "support/work_count.h"
#include "tls/tls.h"

namespace tavun::http {

std::optional<uint64_t> parse_count(const char* text) {
    if (!text) return std::nullopt;
    const char* p = text;
    if (*p == '+') p++;
    if (!*p) return std::nullopt;
    uint64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

size_t max_connections_setting() {
    if (std::optional<std::string> v = support::env_get("TAVUN_MAX_CONNECTIONS"))
        if (std::optional<uint64_t> n = parse_count(v->c_str()); n && *n > 0) return static_cast<size_t>(*n);
    return 10000;
}

uint64_t request_buffer_setting() {
    if (std::optional<std::string> v = support::env_get("TAVUN_REQUEST_BUFFER_BYTES"))
        if (std::optional<uint64_t> n = parse_count(v->c_str()); n && *n > 0) return *n;
    return 256u * 1024 * 1024;
}

size_t worker_count() {
    std::optional<std::string> w = support::env_get("TAVUN_WORKERS");
    if (w) {
        std::optional<uint64_t> n = parse_count(w->c_str());
        if (n && *n > 0) return static_cast<size_t>(*n);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 4;
}

// How many connections a listener lets wait for their accept.
constexpr int LISTEN_BACKLOG = 4096;

int bind_tcp(std::string_view host, uint16_t port) {
    std::string address = std::string(host) + ":" + std::to_string(port);
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "Fatal error: Failed to bind to %s: %s\n", address.c_str(), why.c_str());
        std::fflush(stderr);
        return -1;
    };
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return fail(::gai_strerror(rc));
    if (!res) return fail("could not resolve to any addresses");
    std::string last = "could not resolve to any addresses";
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A deep queue (the system caps it at net.core.somaxconn): a plain
        // listener accepts a connection only once its first bytes are in, so
        // a burst of new clients waits in the queue of connections still
        // being set up, whose bound this is too; past it a client's request
        // is dropped and sent again after a retransmission time-out.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, LISTEN_BACKLOG) == 0) break;
        last = std::strerror(errno) + std::string(" (os error ") + std::to_string(errno) + ")";
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return fail(last);
    return fd;
}

namespace {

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

bool set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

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
    // The listener has TCP_NODELAY, which the sockets it accepts inherit: a
    // plain connection starts configured (no system call for it later).
    bool accepted_configured = false;
};

// What a loop reads from a socket at a time.
constexpr size_t LOOP_READ_BYTES = 65536;

// The descriptors the process has open now (64 when the system cannot
// list them).
size_t open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 64;
    size_t n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') n++;
    ::closedir(d);
    return n > 0 ? n - 1 : 0;  // (not the listing's own)
}

// Past the cap, how many connections may be accepted while the ones they
// replace (WebSocket sessions, another loop's idle connections, closed by
// their own thread) are still closing; past that a new one is closed at
// once.
constexpr size_t CLOSING_ROOM = 64;

std::shared_ptr<LoopShared> loop_shared(const ServerConfig& config, size_t loops) {
    auto shared = std::make_shared<LoopShared>();
    // Below the descriptor limit, so that the oldest idle connection makes
    // room before accept runs out of descriptors. The server's own come
    // first: those open as it starts (the program's, its script's, the
    // listener), four a loop (its epoll set, its wake-up, its change
    // notices and one accepted past the cap), the session driver's and
    // room for what scripts open as they run. A connection takes two (its
    // socket and the stop's duplicate), a WebSocket session three (a peer
    // slow to read is watched through a duplicate); CLOSING_ROOM more of
    // them fit while those they replace close.
    shared->limit = config.max_connections;
    shared->hard_limit = config.max_connections + CLOSING_ROOM;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const size_t own = open_descriptors() + 4 * loops + 8 + 64;
        const size_t each = config.websocket_routes.empty() ? 2 : 3;
        const size_t fit = files.rlim_cur > own ? static_cast<size_t>(files.rlim_cur - own) / each : 0;
        const size_t closing = std::min(CLOSING_ROOM, fit / 2);
        shared->limit = std::max<size_t>(1, std::min(shared->limit, fit - closing));
        shared->hard_limit = std::min(shared->hard_limit, std::max(fit, shared->limit));
    }
    // One whole request always fits: its body, a quarter more for the
    // buffer's growth, its head and one read.
    const uint64_t one = config.max_body_size + config.max_body_size / 4 + HEAD_BUDGET + 2 * LOOP_READ_BYTES;
    shared->budget = std::max(config.request_buffer_budget, one);
    shared->stats = config.buffer_stats ? config.buffer_stats : std::make_shared<BufferStats>();
    return shared;
}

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
// at the cap the loop holding the oldest idle connection closes it.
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
        for (OpenConnection& a : arrivals_) close_connection(a);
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
        // The rest of an answer is held in memory: the first loop sends it,
        // so that the slowest of all uploads and answers is chosen there
        // when the budget is passed.
        if (!c.unsent.empty() && index_ != 0) {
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
    void take_accepted(int fd, std::string remote);
    void keep(OpenConnection c, Armed armed = Armed::NO);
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
        const size_t now = w.c.buffered.capacity() + w.unsent.capacity();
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
    void shed(Clock::time_point now);
    void sweep(Clock::time_point now);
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
    void publish_count() { count_.store(waiting_.size(), std::memory_order_relaxed); }
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    // From another loop: a connection just accepted, one whose request is
    // still arriving (the first loop's), the oldest idle connection to be
    // closed for a new one, a look at the budget (the first loop's).
    void post_arrival(OpenConnection c);
    void post_migrant(Waiting w);
    void ask_evict() {
        evict_wanted_.fetch_add(1, std::memory_order_relaxed);
        wake();
    }
    void ask_shed() {
        if (!shed_wanted_.exchange(true, std::memory_order_relaxed)) wake();
    }
    // The loop a new connection goes to: this one unless it holds clearly
    // more than the least busy.
    EventLoop* least_busy();
    // At the cap: the oldest idle connection of all the loops is closed (by
    // its loop); false when no loop has one.
    bool evict_oldest_idle();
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
    size_t limit_ = 0;
    size_t hard_limit_ = 0;
    std::mutex lock_;
    std::vector<Returned> returned_;
    std::vector<OpenConnection> arrivals_;
    std::vector<Waiting> migrants_;
    bool ended_ = false;
    // What the other loops read: the connections this one holds (and those
    // passed to it, not taken on yet), and its oldest idle one's time.
    std::atomic<size_t> count_{0};
    std::atomic<size_t> incoming_{0};
    std::atomic<int64_t> oldest_idle_{INT64_MAX};
    std::atomic<int> evict_wanted_{0};
    std::atomic<bool> shed_wanted_{false};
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
};

// Every plain connection's socket stays non-blocking from its accept on (the
// workers' reads and writes wait with poll), so neither taking a connection
// on nor handing it over changes its mode.
void EventLoop::keep(OpenConnection c, Armed armed) {
    int fd = c.fd;
    auto [it, inserted] = waiting_.insert_or_assign(fd, Waiting(std::move(c), config_->max_body_size));
    (void)inserted;
    it->second.unsent = std::move(it->second.c.unsent);
    publish_count();
    recount(it->second);
    // The rest of an answer or a file goes out first; what the client sent
    // meanwhile is looked at after it.
    if (sending(it->second) || it->second.c.buffered.empty()) {
        if (armed != Armed::YES) arm(fd, events_for(it->second), armed == Armed::FRESH);
        if (!sending(it->second)) mark_idle(fd, it->second);
        else if (!it->second.unsent.empty() && over_budget()) shed(Clock::now());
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
    publish_count();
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
    // Done: the connection waits for its first request like a plain one,
    // whose bytes may have come with the handshake's last ones.
    w.handshaking = false;
    w.want_write = false;
    mark_idle(fd, w);
    readable(fd);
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
    uncount(it->second);
    if (!it->second.outside) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close_connection(it->second.c);
    waiting_.erase(it);
    publish_count();
    closed_one();
}

void EventLoop::hand_over(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    unmark_idle(it->second);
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
    // Its bytes stay counted in the run's total on the way.
    if (!it->second.outside) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    Waiting w = std::move(it->second);
    waiting_.erase(it);
    publish_count();
    shared_->loops[0]->post_migrant(std::move(w));
}

void EventLoop::post_arrival(OpenConnection c) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!ended_) {
            arrivals_.push_back(std::move(c));
            incoming_.fetch_add(1, std::memory_order_relaxed);
            stats_->passed.fetch_add(1, std::memory_order_relaxed);
            taken = true;
        }
    }
    if (!taken) {
        close_connection(c);
        closed_one();
        return;
    }
    wake();
}

void EventLoop::post_migrant(Waiting w) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!ended_) {
            migrants_.push_back(std::move(w));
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

bool EventLoop::evict_oldest_idle() {
    EventLoop* holder = nullptr;
    int64_t oldest = INT64_MAX;
    for (EventLoop* l : shared_->loops) {
        const int64_t t = l->oldest_idle_.load(std::memory_order_relaxed);
        if (t < oldest) {
            oldest = t;
            holder = l;
        }
    }
    if (!holder) return false;
    if (holder != this) {
        holder->ask_evict();
        return true;
    }
    if (idle_.empty()) return false;
    close_waiting(idle_.front());
    return true;
}

void EventLoop::take_returned() {
    std::vector<Returned> back;
    std::vector<OpenConnection> arrived;
    std::vector<Waiting> migrants;
    {
        std::lock_guard<std::mutex> g(lock_);
        back.swap(returned_);
        arrived.swap(arrivals_);
        migrants.swap(migrants_);
    }
    for (Returned& r : back) keep(std::move(r.c), r.armed ? Armed::YES : Armed::NO);
    for (OpenConnection& c : arrived) {
        incoming_.fetch_sub(1, std::memory_order_relaxed);
        // (A TLS connection comes just accepted: its handshake is this
        // loop's.)
        if (config_->tls && !c.tls) start_tls(c.fd, std::move(c.remote));
        else keep(std::move(c), Armed::FRESH);
    }
    // A request still arriving, passed on by another loop: its socket joins
    // this loop's set (bytes that came meanwhile are reported at once).
    for (Waiting& m : migrants) {
        const int fd = m.c.fd;
        auto [it, inserted] = waiting_.insert_or_assign(fd, std::move(m));
        (void)inserted;
        publish_count();
        it->second.listening = 0;
        listen(fd, it->second, true);
        recount(it->second);
    }
    if (!migrants.empty() && over_budget()) shed(Clock::now());
    for (int n = evict_wanted_.exchange(0, std::memory_order_relaxed); n > 0 && !idle_.empty(); n--)
        close_waiting(idle_.front());
    if (shed_wanted_.exchange(false, std::memory_order_relaxed) && over_budget()) shed(Clock::now());
}

void EventLoop::answer_timeout(Waiting& w, uint16_t status) {
    // A FastCGI front server gets no HTTP answer: its connection just ends.
    if (!w.fcgi) send_now(w, serialize_response(status_response(status), false, false));
    ::shutdown(w.c.fd, SHUT_WR);
    // What the client still sends is read and dropped for a while, so that
    // the answer is not lost to a reset.
    w.draining = true;
    w.last = Clock::now();
    std::string().swap(w.c.buffered);
    recount(w);
}

// Refuses the upload that is slowest now, the one whose last byte is the
// oldest (one stalled after a fast start included; among equals the one
// slower on average since its start), until the loop is back within its
// budget. An answer still leaving from memory is one of them too, judged by
// its client's last read: it is dropped (the connection closes, its answer
// cut short), as its client is slower than every other.
void EventLoop::shed(Clock::time_point now) {
    // Only the first loop holds uploads and answers; another asks it.
    if (index_ != 0) {
        shared_->loops[0]->ask_shed();
        return;
    }
    while (over_budget()) {
        int slowest = -1;
        Clock::duration slowest_wait{};
        double slowest_rate = 0;
        for (auto& [fd, w] : waiting_) {
            // Only uploads and answers: a head or a small body frees too
            // little to matter.
            const bool answer = w.unsent.size() >= READ_BYTES && !w.c.sending;
            if (!answer && (!w.in_request || w.draining || w.c.sending || w.c.buffered.size() < READ_BYTES)) continue;
            const Clock::duration wait = now - w.last;
            const double seconds = std::max(1e-3, std::chrono::duration<double>(now - w.started).count());
            const double rate = answer ? 0 : static_cast<double>(w.c.buffered.size()) / seconds;
            if (slowest < 0 || wait > slowest_wait || (wait == slowest_wait && rate < slowest_rate)) {
                slowest = fd;
                slowest_wait = wait;
                slowest_rate = rate;
            }
        }
        // A WebSocket message stalled at least as long gives way first.
        const Clock::time_point upload_stalled = slowest < 0 ? Clock::time_point::max() : now - slowest_wait;
        if (shared_->sessions && shared_->sessions->shed_stalled(upload_stalled)) {
            stats_->shed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (slowest < 0) return;
        stats_->shed.fetch_add(1, std::memory_order_relaxed);
        Waiting& w = waiting_.at(slowest);
        if (w.unsent.size() >= READ_BYTES && !w.c.sending) close_waiting(slowest);
        else answer_timeout(w, 503);
    }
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
        if (w.fcgi->feed(w.c.buffered) != FcgiScanner::State::MORE) {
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

// The largest file the loop reads into its answer's buffer (the head and
// the body leave in one send) instead of sending it by sendfile.
constexpr uint64_t SMALL_FILE_BYTES = 16384;

// The most file bytes a loop keeps (past it, it forgets them all and starts
// again).
constexpr size_t CACHED_FILE_BYTES = 1u << 20;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The most watches (files and folders) a loop holds.
constexpr size_t MAX_WATCHES = 256;

// How long a watched file's answer is used without a stat, and any kept
// answer without reading its file again: the notices tell every change
// made through the file or its name in its folder at once; a change they
// do not report is seen within this time, a folder further up replaced by
// the stat and a write through a shared mapping by the read (such a write
// to a page written before and not yet on the disk changes no time of the
// file, so no stat can see it).
constexpr auto RECHECK_WATCHED = std::chrono::milliseconds(100);

bool same_file(const struct stat& st, dev_t dev, ino_t ino, off_t size, const timespec& mtime,
               const timespec& ctime) {
    return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           same_time(st.st_mtim, mtime) && same_time(st.st_ctim, ctime);
}

// Whether the open file's bytes are exactly `bytes` (a small file's).
bool reads_as(int fd, std::string_view bytes) {
    char buf[SMALL_FILE_BYTES + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return std::string_view(buf, got) == bytes;
}

// A cached answer is used only while the path names the same file with the
// same size and times. The change time cannot be set back by anyone, and a
// file is remembered only once both its times are more than a second old
// when it is read: a write after that gives it a later change time even
// where the clock that stamps files is coarse, so such a write is seen at
// the next stat. A write through a shared mapping may change no time: the
// bytes are read again and compared at the first use RECHECK_WATCHED after
// the last comparison, so an answer is at most that stale. A watched file
// is stat'ed only every RECHECK_WATCHED: its notices
// are read first, at the start of the round when the request is the whole
// of a read on an empty buffer (`noted`: a change made before the client
// sent it had queued its notice before the request's bytes came, and epoll
// reports ready descriptors in the order they became ready), else here.
EventLoop::CachedFile* EventLoop::cached_file(const std::string& path, bool noted) {
    if (files_.empty()) return nullptr;
    if (!noted) take_notes();
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    CachedFile& f = it->second;
    const Clock::time_point now = Clock::now();
    if (f.watched && now - f.checked < RECHECK_WATCHED) return &f;
    struct stat st;
    bool same;
    const bool compare = now - f.compared >= RECHECK_WATCHED;
    if (compare) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        same = fd >= 0 && ::fstat(fd, &st) == 0 && same_file(st, f.dev, f.ino, f.size, f.mtime, f.ctime) &&
               reads_as(fd, f.answer.body);
        if (fd >= 0) ::close(fd);
    } else {
        same = ::stat(path.c_str(), &st) == 0 && same_file(st, f.dev, f.ino, f.size, f.mtime, f.ctime);
    }
    if (same) {
        f.checked = now;
        if (compare) f.compared = now;
        return &f;
    }
    forget_file(path);
    return nullptr;
}

void EventLoop::forget_file(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) return;
    cached_bytes_ -= it->second.answer.body.size();
    files_.erase(it);
}

void EventLoop::forget_all_files() {
    files_.clear();
    cached_bytes_ = 0;
    for (const auto& [wd, paths] : watched_) ::inotify_rm_watch(notes_, wd);
    watched_.clear();
}

// The file itself (through a symbolic link, its target: a write, a
// truncation, a change of its times, mode or links, which a rename over it
// or an unlink makes, or its own move) and the folder the path names it in
// (another file put in its place there). The path is looked at once more
// after both watches are set: a change before them gave the file other
// times or another inode than those it was read with.
void EventLoop::watch_file(const std::string& path, CachedFile& f) {
    // The notices' instance is made with the first answer kept (instances
    // and watches count against limits shared by all of the user's
    // processes: often 128 and 8,192); past its share of watches a loop
    // keeps answers unwatched, stat'ed at each use.
    if (notes_ < 0 && !notes_tried_) {
        notes_tried_ = true;
        notes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notes_ >= 0) add(notes_);
    }
    if (notes_ < 0 || watched_.size() >= MAX_WATCHES) return;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int file_wd = ::inotify_add_watch(notes_, path.c_str(),
                                            IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    const int folder_wd = ::inotify_add_watch(
        notes_, folder.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
    if (file_wd >= 0) watched_[file_wd].insert(path);
    if (folder_wd >= 0) watched_[folder_wd].insert(path);
    if (file_wd < 0 || folder_wd < 0) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino ||
        st.st_size != f.size || !same_time(st.st_mtim, f.mtime) || !same_time(st.st_ctim, f.ctime))
        return;
    f.watched = true;
    f.checked = Clock::now();
}

void EventLoop::take_notes() {
    if (notes_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(notes_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                forget_all_files();
                continue;
            }
            auto it = watched_.find(e->wd);
            if (it == watched_.end()) continue;
            if (e->len > 0) {
                // A name in a watched folder: the answers of that name.
                const std::string name = std::string("/") + e->name;
                for (auto p = it->second.begin(); p != it->second.end();) {
                    if (p->size() >= name.size() && p->compare(p->size() - name.size(), name.size(), name) == 0) {
                        forget_file(*p);
                        p = it->second.erase(p);
                    } else {
                        ++p;
                    }
                }
                continue;
            }
            for (const std::string& p : it->second) forget_file(p);
            if (e->mask & IN_IGNORED) watched_.erase(it);
            else it->second.clear();
        }
    }
}

EventLoop::CachedFile* EventLoop::remember_file(const std::string& path, const struct stat& st,
                                                const HttpResponse& answer) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto settled = [&](const timespec& t) { return t.tv_sec + 1 < now.tv_sec; };
    if (!S_ISREG(st.st_mode) || !settled(st.st_mtim) || !settled(st.st_ctim)) return nullptr;
    forget_file(path);
    if (cached_bytes_ + answer.body.size() > CACHED_FILE_BYTES) forget_all_files();
    auto [it, inserted] = files_.insert_or_assign(
        path, CachedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, answer, {}});
    (void)inserted;
    cached_bytes_ += answer.body.size();
    it->second.compared = Clock::now();
    watch_file(path, it->second);
    return &it->second;
}

// A request for a static mount's file, answered as a worker would answer
// it (static_response, the same head and keep-alive rule, at most 1,000
// requests on a connection); NO when it is not one (or the parser would
// answer it: the worker does), leaving everything as it was. A small file
// that has not changed since the loop last read it whole is answered from
// the loop's copy (cached_file).
EventLoop::Answered EventLoop::answer_file(int fd, Waiting& w, size_t length) {
    std::string_view all(w.c.buffered.data(), length);
    // Only a GET or HEAD whose target begins with a mount's fixed part is
    // parsed here: other requests cost a look at their first bytes.
    size_t space = all.find(' ');
    if (space == std::string_view::npos) return Answered::NO;
    std::string_view method = all.substr(0, space);
    if (method != "GET" && method != "HEAD") return Answered::NO;
    std::string_view target = all.substr(space + 1);
    bool under = false;
    for (const StaticMount& m : config_->static_mounts) {
        std::string_view fixed = std::string_view(m.pattern).substr(0, m.pattern.find('{'));
        if (target.substr(0, fixed.size()) == fixed) under = true;
    }
    if (!under) return Answered::NO;
    const bool noted = std::exchange(read_fresh_, false) && length == w.c.buffered.size();
    Reader& reader = reader_;
    reader.buffer.assign(all);
    reader.pos = 0;
    reader.len = all.size();
    reader.request_bytes = 0;
    HttpRequest request;
    const bool parsed = !read_request(reader, request, config_->max_body_size) && reader.pos == length;
    // (A request with a large body does not leave its size to the loop.)
    if (reader.buffer.capacity() > 2 * READ_BYTES) reader.buffer = std::string(8192, '\0');
    if (!parsed) return Answered::NO;
    // A WebSocket route's path is its worker's.
    for (const std::string& route : config_->websocket_routes)
        if (match_route(route, request.path)) return Answered::NO;
    std::optional<std::string> path = static_path(config_->static_mounts, request);
    if (!path) return Answered::NO;
    const bool head = request.method == "HEAD";
    const bool keep = keep_alive_for(request) && w.c.served < 999;
    const bool ended_by_server = !keep && keep_alive_for(request);
    // A small file answered before and unchanged since: its answer as it was
    // (no open, read or close; one stat to see that it is the same file).
    const bool whole = !request.header("range");
    CachedFile* cached = whole ? cached_file(*path, noted) : nullptr;
    std::optional<HttpResponse> response;
    if (!cached) {
        response = static_file_response(*path, request, true);
        if (!response) return Answered::NO;
    }

    if (!w.c.configured) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        w.c.configured = true;
    }
    bool file_follows = !cached && response->file && !head && response->file->length > 0;
    if (file_follows && response->file->length <= SMALL_FILE_BYTES) {
        const uint64_t expected = response->file->length;
        // What the file is as it is read, to know it again.
        struct stat st;
        const bool known = whole && response->status == 200 && ::fstat(response->file->fd, &st) == 0;
        load_file_body(*response);
        // A file that ended early: its head would announce more than there
        // is, so the connection just closes (as a worker's send fails).
        if (response->body.size() != expected) {
            close_waiting(fd);
            return Answered::DONE;
        }
        file_follows = false;
        if (known && static_cast<uint64_t>(st.st_size) == expected) cached = remember_file(*path, st, *response);
    }
    std::string owned;
    std::string_view bytes;
    if (cached) {
        bytes = cached->bytes(keep, head);
    } else {
        owned = serialize_response(*response, keep, head);
        bytes = owned;
    }
    // A large file on a connection that closes after it leaves in whole
    // segments only (corked: the socket has no delay otherwise, and sends a
    // part-filled segment each time the client's window opens a little);
    // the close pushes out the last one with the end of the stream.
    if (file_follows && !keep) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    }
    w.c.buffered.erase(0, length);
    w.c.served++;
    w.scan = RequestScanner(config_->max_body_size);
    w.in_request = false;
    w.interim_sent = false;
    w.last = Clock::now();
    recount(w);
    // (On a connection that closes after it, the answer is held back too:
    // the close sends its last segment with the end of the stream, one
    // segment for the client where there were two.)
    ssize_t n = ::send(fd, bytes.data(), bytes.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT | (file_follows || !keep ? MSG_MORE : 0));
    support::work::add(support::work::HTTP_SOCKET_WRITES);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_waiting(fd);
        return Answered::DONE;
    }
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent < bytes.size()) {
        w.unsent.assign(bytes.substr(sent));
        recount(w);
    }
    if (file_follows) w.c.sending = response->file;
    w.c.close_after = !keep;
    bool again = false;
    // (So is a connection the server ends after its thousandth answer
    // while the client asked to keep it: its next requests may be on their
    // way.)
    after_answer(fd, w, again, file_follows || ended_by_server);
    return again ? Answered::AGAIN : Answered::DONE;
}

// The next piece of a file body (64 KiB at most) read into `into`, the
// file's offset and length past it; false when the file ended before its
// length.
bool next_piece(FileBody& file, std::string& into) {
    into.resize(static_cast<size_t>(std::min<uint64_t>(file.length, 65536)));
    for (;;) {
        ssize_t n = ::pread(file.fd, into.data(), into.size(), static_cast<off_t>(file.offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.resize(static_cast<size_t>(n));
        file.offset += static_cast<uint64_t>(n);
        file.length -= static_cast<uint64_t>(n);
        return true;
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
            w.started = Clock::now();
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
}

void EventLoop::accept_all() {
    for (;;) {
        int err = 0;
        // The peer's address comes with the accept, so no worker asks for
        // it.
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        err = errno;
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
        if (const size_t open = shared_->open.load(std::memory_order_relaxed); open >= limit_) {
            // The oldest idle keep-alive connection goes first, else the
            // WebSocket session heard from the longest ago. Connections
            // the workers gave back since the loop's last round are idle
            // ones too: they are taken on first. So many past the cap that
            // the descriptors kept for them are taken: closed at once.
            take_returned();
            if (open >= hard_limit_ ||
                (!evict_oldest_idle() && (!config_->evict_session || !config_->evict_session()))) {
                ::close(fd);
                continue;
            }
        }
        shared_->open.fetch_add(1, std::memory_order_relaxed);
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
        take_accepted(fd, peer_text(peer));
    }
}

// A plain connection just accepted goes to the least busy loop when this
// one holds clearly more; else it is read at once: its request is most
// often there already (sent right after the handshake), and a file answered
// on a connection that closes after it then costs no epoll call and no
// round of the loop (accept, read, send, close). A connection that stays
// (nothing read yet, kept alive, a file still sending) joins the set.
void EventLoop::take_accepted(int fd, std::string remote) {
    OpenConnection c{fd, {}, 0, std::move(remote), shared_->accepted_configured, {}, false, {}, {}};
    if (EventLoop* to = least_busy(); to != this) {
        to->post_arrival(std::move(c));
        return;
    }
    auto [it, inserted] = waiting_.insert_or_assign(fd, Waiting(std::move(c), config_->max_body_size));
    (void)inserted;
    it->second.outside = true;
    publish_count();
    mark_idle(fd, it->second);
    readable(fd);
    // (Gone when answered and closed, or passed to a worker or the first
    // loop.)
    it = waiting_.find(fd);
    if (it != waiting_.end()) listen(fd, it->second, true);
}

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
        now = Clock::now();
        if (now - last_sweep >= std::chrono::milliseconds(50)) {
            last_sweep = now;
            sweep(now);
        }
        if (backing_off(now)) {
            // Nothing else wakes the loop while the listener is skipped.
            gc::allocation::parked_call([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
        }
    }
    // Waiting connections (idle ones, requests still arriving) close
    // unanswered at a stop.
    for (auto& [fd, w] : waiting_) {
        uncount(w);
        close_connection(w.c);
        closed_one();
    }
    waiting_.clear();
    idle_.clear();
    publish_count();
    oldest_idle_.store(INT64_MAX, std::memory_order_relaxed);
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
    for (OpenConnection& a : arrivals_) {
        close_connection(a);
        closed_one();
    }
    arrivals_.clear();
}

struct WorkerStart {
    std::shared_ptr<ServerConfig> config;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<RequestHandler> handler;
    gc::allocation::WorkerStart gc;
    // The serving thread's globals area when workers start with a copy of
    // it (copied here by the worker when there is no heap).
    void* globals = nullptr;
};

// Runs `body` on the calling thread set up as a worker of the run: SIGPIPE
// blocked, the collector reservation adopted with its globals and root
// lease (or globals of its own without a heap), and the run's Control as the
// thread's current one; the fiber cleanup after.
template <class F>
void as_worker(const std::shared_ptr<ServerConfig>& config, gc::allocation::WorkerStart& start, void* globals,
               F&& body) {
    // A client that hangs up while a TLS record is written must not end
    // the process: SIGPIPE stays blocked on every worker (plain writes use
    // MSG_NOSIGNAL as well).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::optional<gc::http::Lease> lease;
    if (start.heap) {
        gc::allocation::install_child(start.heap, *start.reservation);
        if (start.cloned)
            gc::hooks::attach_globals(start.area);
        else
            gc::hooks::attach_fresh_globals();
        lease = gc::http::enter_request_roots(start.values.data(), start.values.size());
        start.values.clear();
    }
    // Without a heap the worker's globals are a block of its own, freed when
    // it ends (the script runner zeroes it for every request): a copy of the
    // serving thread's when asked for and the program can copy, else zeroed.
    std::unique_ptr<void, void (*)(void*)> own_globals(nullptr, std::free);
    if (!start.heap && globals) {
        gc::hooks::Area copy = gc::hooks::clone_globals(globals);
        if (copy.found && copy.area) {
            own_globals.reset(copy.area);
            gc::hooks::attach_globals(own_globals.get());
        }
    }
    if (!start.heap && !own_globals) {
        if (std::optional<gc::startup::GlobalsLayout> layout = gc::startup::globals_layout()) {
            own_globals.reset(std::calloc(1, layout->size));
            if (own_globals) gc::hooks::attach_globals(own_globals.get());
        }
    }
    std::weak_ptr<lifecycle::Control> previous = lifecycle::swap_current(config->control);
    body();
    if (start.heap) {
        support::Outcome o = gc::fibers::cleanup_pass(true);
        if (o.threw()) diag::warning("Uncaught exception during HTTP worker Fiber cleanup");
    }
    lifecycle::swap_current(previous);
    if (own_globals) gc::hooks::attach_globals(nullptr);
}

// Set on a worker when the connection it serves became a WebSocket session:
// the session then owns the connection's place among the open ones, so it
// is counted once throughout, never twice for a moment.
thread_local bool t_session_took_it = false;

void worker_body(WorkerStart& w) {
    as_worker(w.config, w.gc, w.globals, [&] {
        for (;;) {
            std::optional<Handed> c = gc::allocation::parked_call([&] { return w.channel->receive(); });
            if (!c) break;
            // Queued when the stop came: closed unanswered.
            if (w.config->control->stopping()) {
                w.config->buffer_stats->sub(std::exchange(c->c.counted, 0));
                close_connection(c->c);
                c->loop->closed_one();
                continue;
            }
            std::optional<OpenConnection> back = handle_connection(std::move(c->c), *w.handler, *w.config);
            if (back)
                c->loop->give_back(std::move(*back));
            else if (!std::exchange(t_session_took_it, false))
                c->loop->closed_one();
        }
    });
}

void* worker_entry(void* arg) {
    std::unique_ptr<WorkerStart> w(static_cast<WorkerStart*>(arg));
    worker_body(*w);
    return nullptr;
}

// How the waker reaches the listener: a connection to its own address (an
// unspecified address replaced by the loopback one) or, for a Unix-domain
// listener (a named pipe), to its socket path.
std::function<void()> wake_poke(int listener) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return nullptr;
    if (ss.ss_family == AF_UNIX) {
        sockaddr_un addr = *reinterpret_cast<sockaddr_un*>(&ss);
        socklen_t alen = len;
        return [addr, alen] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), alen);
            ::close(fd);
        };
    }
    std::string host;
    uint16_t port = 0;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        port = ntohs(a->sin6_port);
        if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) {
            host = "::1";
        } else {
            ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
            host = buf;
        }
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        port = ntohs(a->sin_port);
        if (a->sin_addr.s_addr == htonl(INADDR_ANY)) {
            host = "127.0.0.1";
        } else {
            ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
            host = buf;
        }
    }
    return [host, port] {
        net::IoResult<int> fd = net::tcp_connect(host, port, 50);
        if (fd) ::close(*fd);
    };
}

}  // namespace

void serve(int listener, RequestHandler handler_in, std::shared_ptr<ServerConfig> config, const Pval* roots,
           size_t root_count) {
    auto handler = std::make_shared<RequestHandler>(std::move(handler_in));
    std::optional<gc::http::Lease> lease;
    if (gc::allocation::has_heap()) lease = gc::http::enter_request_roots(roots, root_count);
    std::shared_ptr<lifecycle::Control> control = config->control;
    std::unique_ptr<lifecycle::Run> run = control->begin();
    if (!run) {
        diag::warning("HTTP server is already running");
        ::close(listener);
        return;
    }

    std::unique_ptr<idle::ServerGuard> idle_guard;
    if (std::shared_ptr<gc::shared::SharedHeap> heap = gc::allocation::active_heap();
        heap && heap->schedule().enabled()) {
        idle::Settings s = idle::settings_from_environment();
        if (s.on) idle_guard = idle::ServerGuard::start(s, heap);
    }

    std::function<void()> poke = wake_poke(listener);
    if (!poke) {
        diag::warning(std::string("HTTP stop watcher spawn failed: ") + std::strerror(errno));
        ::close(listener);
        return;
    }
    std::thread waker;
    try {
        waker = std::thread([control, poke] {
            pthread_setname_np(pthread_self(), "tavun-http-wake");
            control->waker(poke);
        });
    } catch (const std::system_error& e) {
        diag::warning(std::string("HTTP stop watcher spawn failed: ") + e.what());
        ::close(listener);
        return;
    }

    size_t n = config->workers ? config->workers : worker_count();
    auto channel = std::make_shared<Channel>();
    // As many event loops as workers, TLS or not.
    const size_t loop_count = std::max<size_t>(1, n);
    if (!config->buffer_stats) config->buffer_stats = std::make_shared<BufferStats>();
    std::shared_ptr<LoopShared> shared = loop_shared(*config, loop_count);
    if (!config->tls) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int one = 1;
        shared->accepted_configured =
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
            (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) &&
            ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
        // A connection is accepted once its first bytes are in (or after
        // about a second without any): the loop's read right after the
        // accept then finds the request, and a client's handshake wakes no
        // loop before it.
        if (shared->accepted_configured) ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
    }
    std::vector<std::shared_ptr<EventLoop>> loops;
    bool loops_ready = true;
    for (size_t i = 0; i < loop_count && loops_ready; i++) {
        loops.push_back(std::make_shared<EventLoop>(listener, config, channel, shared, i, loop_count > 1));
        loops_ready = loops.back()->ready();
    }
    for (const auto& l : loops) shared->loops.push_back(l.get());
    std::shared_ptr<EventLoop> loop = loops.front();
    if (!loops_ready) {
        diag::warning(std::string("HTTP event loop could not start: ") + std::strerror(errno));
        ::close(listener);
        gc::allocation::parked_call([&] { control->finish_accepting(); });
        std::vector<std::thread> w;
        w.push_back(std::move(waker));
        gc::allocation::join_parked(w);
        return;
    }
    void* globals = nullptr;
    if (config->clone_globals)
        if (gc::hooks::Area a = gc::hooks::current_globals(); a.found) globals = a.area;
    // Marked here, before any worker starts: the workers' clones then only
    // read the serving thread's globals.
    if (globals) gc::hooks::share_globals(globals);
    // WebSocket sessions run on a driver of their own: a pool of as many
    // threads as workers, each set up as a worker of the run, takes their
    // events; a session waiting for frames holds no thread.
    std::shared_ptr<WsDriver> sessions;
    if (config->websocket_upgrade)
        sessions = WsDriver::start(n, [&]() -> WsDriver::ThreadBody {
            auto start = std::make_shared<gc::allocation::WorkerStart>(
                gc::allocation::reserve_worker(globals != nullptr, globals, roots, root_count));
            return [config, start, globals](const std::function<void()>& body) {
                as_worker(config, *start, globals, body);
            };
        });
    if (sessions) {
        config->detach = [sessions, loop](std::function<void()> task) {
            // The connection stays counted as open until its session ends;
            // the task (holding the connection's registration) lives as long.
            t_session_took_it = true;
            auto owned = std::make_shared<std::function<void()>>(std::move(task));
            std::shared_ptr<void> hold(owned.get(), [owned, loop](void*) { loop->closed_one(); });
            sessions->post([owned] { (*owned)(); }, std::move(hold));
        };
        config->evict_session = [sessions] { return sessions->evict_oldest_idle(); };
        WsBudget budget;
        budget.count = [stats = shared->stats](int64_t delta) {
            if (delta > 0) stats->add(static_cast<uint64_t>(delta));
            else stats->sub(static_cast<uint64_t>(-delta));
        };
        budget.held = [stats = shared->stats] { return stats->held.load(std::memory_order_relaxed); };
        budget.limit = shared->budget;
        budget.passed = [loop] { loop->budget_passed(); };
        sessions->set_budget(std::move(budget));
        shared->sessions = sessions.get();
    }
    std::vector<pthread_t> workers;
    for (size_t i = 0; i < n; i++) {
        std::unique_ptr<WorkerStart> start(
            new WorkerStart{config, channel, loop, handler,
                            gc::allocation::reserve_worker(globals != nullptr, globals, roots, root_count), globals});
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
        pthread_t t;
        int rc = pthread_create(&t, &attr, worker_entry, start.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            diag::warning(std::string("HTTP worker spawn failed: ") + std::strerror(rc));
            break;
        }
        start.release();
        workers.push_back(t);
    }

    // The other loops run on threads of their own (not bound to the
    // collector: a loop touches no script value).
    // They wait until the loops that started are known: a connection is
    // passed only to a loop that runs.
    struct Gate {
        std::mutex lock;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    std::vector<std::thread> others;
    if (!workers.empty()) {
        for (size_t i = 1; i < loops.size(); i++) {
            try {
                others.emplace_back([l = loops[i], control, gate] {
                    pthread_setname_np(pthread_self(), "tavun-http-loop");
                    {
                        std::unique_lock<std::mutex> g(gate->lock);
                        gate->cv.wait(g, [&] { return gate->open; });
                    }
                    l->run(control);
                });
            } catch (const std::system_error& e) {
                diag::warning(std::string("HTTP event loop spawn failed: ") + e.what());
                break;
            }
        }
    }
    shared->loops.resize(1 + others.size());
    {
        std::lock_guard<std::mutex> g(gate->lock);
        gate->open = true;
    }
    gate->cv.notify_all();
    if (!workers.empty()) loop->run(control);
    gc::allocation::join_parked(others);
    ::close(listener);
    gc::allocation::parked_call([&] { control->finish_accepting(); });
    channel->close();
    for (pthread_t t : workers) gc::allocation::parked_call([&] { pthread_join(t, nullptr); });
    // No worker is left to start a session: the open ones end with the stop
    // (Going Away) and the driver's threads are joined.
    if (sessions) sessions->stop();
    config->detach = nullptr;
    config->evict_session = nullptr;
    std::vector<std::thread> w;
    w.push_back(std::move(waker));
    gc::allocation::join_parked(w);
    idle_guard.reset();
    run.reset();
}

}  // namespace tavun::http
