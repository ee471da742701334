// The WebSocket session driver: one watching thread with the parked
// sessions' sockets and deadlines, and a bounded pool that runs their steps
// (see ws_driver.h).
#include "http/ws_driver.h"

#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "gc/parked_call.h"
#include "http/http.h"
#include "http/websocket.h"
#include "support/stack_guard.h"

namespace tavun::http {
namespace {

// Set only while a pool thread is inside its loop, so current() is null on any other thread.
thread_local WsDriver* t_driver = nullptr;
// Points at the hold of the task now running on this thread; the task itself keeps the ownership.
thread_local const std::shared_ptr<void>* t_hold = nullptr;
// Stays out of range on threads outside the pool. A session parked from one has no lane, and
// queue_locked sends its steps to the shared queue.
thread_local size_t t_lane = static_cast<size_t>(-1);

// Everything a new pool thread needs, allocated by spawn_locked and freed by pool_entry when the
// thread ends.
struct PoolStart {
    WsDriver* driver;
    WsDriver::ThreadBody body;
    std::function<void()> loop;
    size_t lane;
};

void* pool_entry(void* arg) {
    support::stack::arm_thread();
    std::unique_ptr<PoolStart> s(static_cast<PoolStart*>(arg));
    // The body wraps the whole life of the loop: it is handed the loop as a callable and may do
    // its own work before and after it.
    s->body([&] {
        t_driver = s->driver;
        t_lane = s->lane;
        s->loop();
        t_driver = nullptr;
    });
    return nullptr;
}

}  // namespace

WsDriver* WsDriver::current() { return t_driver; }
// Returns a copy, so a caller can keep the held object alive beyond the task that brought it.
std::shared_ptr<void> WsDriver::current_hold() { return t_hold ? *t_hold : nullptr; }

// Returns null when a descriptor, the first pool thread or the watcher cannot be made. One running
// pool thread is enough: a later spawn that fails only ends the loop.
std::shared_ptr<WsDriver> WsDriver::start(size_t threads, const std::function<ThreadBody()>& prepare) {
    std::shared_ptr<WsDriver> d(new WsDriver());
    d->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    d->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d->writers_epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (d->epoll_ < 0 || d->wake_ < 0 || d->writers_epoll_ < 0) return nullptr;
    // The writers' epoll set is itself watched in the main one: it turns readable when a writer's
    // socket is ready, so a single wait covers sessions, writers and the wake-up.
    for (int fd : {d->wake_, d->writers_epoll_}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (::epoll_ctl(d->epoll_, EPOLL_CTL_ADD, fd, &e) != 0) return nullptr;
    }
    const size_t count = std::max<size_t>(threads, 1);
    // Twice the threads, because each spare gets a lane of its own. With 4 threads, lanes 0 to 3
    // run from the start and 4 to 7 wait for spares. The size must be final before the first
    // spawn, since pool_loop keeps a reference to its lane.
    d->lanes_.resize(2 * count);
    d->busy_since_.resize(d->lanes_.size());
    for (size_t i = 0; i < count; i++) {
        std::lock_guard<std::mutex> g(d->mu_);
        if (!d->spawn_locked(i, prepare())) break;
    }
    // Spare bodies are prepared here, on the starting thread, so the watcher can later start one
    // without calling prepare.
    for (size_t i = 0; i < count; i++) d->spares_.push_back(prepare());
    if (d->pool_.empty()) return nullptr;
    try {
        // A raw pointer on purpose: a shared one would let the watcher keep its own driver alive.
        // The destructor joins the thread before the members go.
        d->watcher_ = std::thread([raw = d.get()] { raw->watch(); });
    } catch (const std::system_error&) {
        d->stop();
        return nullptr;
    }
    return d;
}

// Needs mu_ held. Lanes are started in rising order without gaps, which is what lets
// running_lanes_ be both the count and the next free lane.
bool WsDriver::spawn_locked(size_t lane, ThreadBody body) {
    if (lane >= lanes_.size()) return false;
    std::unique_ptr<PoolStart> s(new PoolStart{this, std::move(body), [this, lane] { pool_loop(lane); }, lane});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, support::stack::thread_stack_bytes());
    pthread_t t;
    int rc = pthread_create(&t, &attr, pool_entry, s.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    // From here the new thread owns the start record; on a failed create the unique_ptr still
    // frees it.
    s.release();
    pool_.push_back(t);
    running_lanes_ = lane + 1;
    return true;
}

// Adds one thread when tasks wait in the shared queue and every running lane is stuck in a long
// step. One lane that is not blocked is enough to refuse, as its thread will reach the shared
// queue itself.
void WsDriver::start_spare_locked(Clock::time_point now) {
    if (stopping_ || spares_.empty() || queue_.empty()) return;
    for (size_t lane = 0; lane < running_lanes_; lane++)
        if (!blocked_locked(lane, now)) return;
    ThreadBody body = std::move(spares_.back());
    spares_.pop_back();
    spawn_locked(running_lanes_, std::move(body));
}

WsDriver::~WsDriver() {
    stop();
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    if (writers_epoll_ >= 0) ::close(writers_epoll_);
}

// A lane counts as blocked when its present step has run longer than BLOCKED_AFTER. An idle lane
// has no start time and is never blocked.
bool WsDriver::blocked_locked(size_t lane, Clock::time_point now) const {
    return lane < busy_since_.size() && busy_since_[lane] && now - *busy_since_[lane] > BLOCKED_AFTER;
}

// Moves the tasks waiting behind a blocked step to the shared queue, in their order, where another
// thread can take them. The blocked step itself goes on undisturbed.
void WsDriver::unblock_lanes_locked(Clock::time_point now) {
    for (size_t lane = 0; lane < lanes_.size(); lane++) {
        if (lanes_[lane].empty() || !blocked_locked(lane, now)) continue;
        for (Task& t : lanes_[lane]) queue_.push_back(std::move(t));
        lanes_[lane].clear();
        cv_.notify_all();
    }
}

// Needs mu_ held. A session's step prefers the lane it last ran on, and falls back to the shared
// queue if that lane is blocked or out of range.
void WsDriver::queue_locked(Task task, size_t lane) {
    queued_++;
    if (lane == ANY_LANE || lane >= lanes_.size() || blocked_locked(lane, Clock::now())) {
        queue_.push_back(std::move(task));
        // One wake-up is enough here, as any pool thread can take from the shared queue. A lane's
        // task has just one possible taker, which notify_one might miss.
        cv_.notify_one();
        return;
    }
    lanes_[lane].push_back(std::move(task));
    cv_.notify_all();  // (the one thread of the lane among them)
}

// Runs the task on the pool, or directly on the calling thread, before returning, when the pool
// has drained or its threads have been taken for joining.
void WsDriver::post(std::function<void()> task, std::shared_ptr<void> hold) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Once the pool has drained at a stop nothing would take the task.
        if (!(stopping_ && running_ == 0 && queued_ == 0) && !pool_.empty()) {
            queue_locked(Task{std::move(task), std::move(hold)}, ANY_LANE);
            return;
        }
    }
    // The direct run may happen inside another task, so that task's hold is put back afterwards.
    const std::shared_ptr<void>* saved = std::exchange(t_hold, &hold);
    task();
    t_hold = saved;
}

// The budget's functions are called with mu_ held. None of them may call back into a driver method
// that locks it, such as held() or shed_stalled(), or the thread would deadlock.
void WsDriver::set_budget(WsBudget budget) {
    std::lock_guard<std::mutex> g(mu_);
    budget_ = std::move(budget);
}

uint64_t WsDriver::held() const {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
}

// Recounts a session while it runs, and passes a message's bytes, positive or negative, to the
// budget alone; held_ does not include them. Only a positive amount can report the budget as
// passed.
void WsDriver::count_running(WsParked& session, int64_t message) {
    std::lock_guard<std::mutex> g(mu_);
    recount_locked(session, session.held_bytes());
    if (!budget_.count || message == 0) return;
    budget_.count(message);
    if (message > 0 && budget_.passed && budget_.held && budget_.held() > budget_.limit) budget_.passed();
}

// Needs mu_ held. Replaces the session's old count by the new one and tells the budget the
// difference: from 1000 to 400 bytes, held_ falls by 600 and count gets -600.
void WsDriver::recount_locked(WsParked& s, uint64_t bytes) {
    if (bytes == s.counted_) return;
    const int64_t delta = static_cast<int64_t>(bytes) - static_cast<int64_t>(s.counted_);
    held_ += bytes;
    held_ -= s.counted_;
    s.counted_ = bytes;
    if (budget_.count) budget_.count(delta);
}

// Gives up one holder of memory, the one stalled longest among those stalled since not_after or
// earlier, and returns whether it found one. It picks between unread writers, large parked
// messages and small ones; a caller wanting more freed calls again.
bool WsDriver::shed_stalled(Clock::time_point not_after) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    // The peer that has read nothing of its waiting frames for the longest.
    auto unread = writers_.end();
    for (auto it = writers_.begin(); it != writers_.end(); ++it)
        if (it->second.counted >= SHED_AT_LEAST && (unread == writers_.end() || it->second.since < unread->second.since))
            unread = it;
    // The scan found the oldest stall, so if that one is too recent no other writer qualifies
    // either.
    if (unread != writers_.end() && unread->second.since > not_after) unread = writers_.end();
    const bool large = !by_stall_.empty() && by_stall_.begin()->first <= not_after;
    // With no time limit given and no large holder left, the small ones may be taken even below
    // their share of the budget.
    const bool nothing_else = not_after == Clock::time_point::max() && unread == writers_.end() && !large;
    // Small holders otherwise count only once together they reach half the limit: with a limit of
    // 100, from small_held_ 50 upwards.
    const bool small = !by_small_stall_.empty() && by_small_stall_.begin()->first <= not_after &&
                       (small_held_ * 2 >= budget_.limit || nothing_else);
    // The message stalled the longest, of the large and (when they count)
    // the small holders.
    const std::set<Key>* from = nullptr;
    if (large) from = &by_stall_;
    if (small && (!from || by_small_stall_.begin()->first < from->begin()->first)) from = &by_small_stall_;
    if (unread != writers_.end() && (!from || unread->second.since < from->begin()->first)) {
        unread->second.writer->abandon();
        drop_writer_locked(unread);
        return true;
    }
    if (!from) return false;
    size_t lane;
    std::shared_ptr<WsParked> s = take_locked(from->begin()->second, lane);
    if (!s) return false;
    // Its bytes count no more from now: the one that is shed next is
    // chosen on the count without them.
    recount_locked(*s, 0);
    // The ending is queued, since run_step locks mu_, which is held here. The session has already
    // left the parked set, so no other step can start for it meanwhile.
    queue_locked(Task{[this, s] {
                          s->end(WS_TRY_LATER);
                          run_step(s, true);
                      },
                      {}},
                 lane);
    return true;
}

// Finishes each session step: a session that goes on is parked again, an ended one gives back its
// counted bytes and leaves the epoll set.
void WsDriver::run_step(std::shared_ptr<WsParked> s, bool ended) {
    if (!ended) {
        park(std::move(s));
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        recount_locked(*s, 0);
    }
    // Out of the set before its descriptor closes (a duplicate of it may
    // outlive the session).
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s->fd(), nullptr);
}

// Hands a session to the watcher until its next event or deadline. The caller must not touch it
// afterwards, as a step may start on another thread once mu_ is free.
void WsDriver::park(std::shared_ptr<WsParked> session) {
    std::lock_guard<std::mutex> g(mu_);
    // Nothing may park during a stop. When a pool task parks, it still counts in running_, so the
    // pool cannot drain before the ending queued here has run.
    if (stopping_) {
        queue_locked(Task{[this, session] {
                              session->end(WS_GOING_AWAY);
                              run_step(session, true);
                          },
                          {}},
                     t_lane);
        return;
    }
    const int fd = session->fd();
    size_t lane;
    if (parked_.count(fd)) take_locked(fd, lane);  // (never: a session parks once)
    // The entry keeps its places in the ordered sets, so it can be erased without a search even if
    // the session's times change. The descriptor in each key keeps equal times apart.
    Entry e{session, t_lane, by_heard_.insert({session->heard(), fd}).first,
            by_deadline_.insert({session->deadline(), fd}).first, std::nullopt};
    const uint64_t held = session->held_bytes();
    // A holder of a message's worth is given up first; the small ones
    // when together they fill the budget (shed_stalled).
    if (held >= SHED_AT_LEAST) {
        e.by_stall = by_stall_.insert({session->stalled_since(), fd}).first;
    } else if (held > 0) {
        e.by_stall = by_small_stall_.insert({session->stalled_since(), fd}).first;
        // A nonzero value also tells take_locked which of the two stall sets holds the entry.
        e.small = held;
        small_held_ += held;
    }
    const uint64_t before = held_;
    recount_locked(*session, held);
    parked_.emplace(fd, std::move(e));
    // Grown past the budget: the first event loop chooses what to give up.
    if (held_ > before && budget_.passed && budget_.held && budget_.held() > budget_.limit) budget_.passed();
    // One event, then out of the set until parked again: a running session
    // gets no second step.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    // A session that parked before is still in the set, disarmed, so it is modified first and
    // added only when absent. Arming is level-triggered: bytes that arrived during the last step
    // raise an event at once.
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

// Removes a parked session from every index and hands it to the caller, who alone may then start
// its next step. Returns null, leaving lane unset, if the descriptor is not parked. The bytes stay
// counted until a recount.
std::shared_ptr<WsParked> WsDriver::take_locked(int fd, size_t& lane) {
    auto it = parked_.find(fd);
    if (it == parked_.end()) return nullptr;
    std::shared_ptr<WsParked> s = std::move(it->second.session);
    lane = it->second.lane;
    by_heard_.erase(it->second.by_heard);
    by_deadline_.erase(it->second.by_deadline);
    if (it->second.by_stall) (it->second.small ? by_small_stall_ : by_stall_).erase(*it->second.by_stall);
    small_held_ -= it->second.small;
    parked_.erase(it);
    return s;
}

// Ends the parked session that has gone unheard the longest, whatever it holds. Returns false when
// nothing is parked or a stop has begun.
bool WsDriver::evict_oldest_idle() {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || by_heard_.empty()) return false;
    size_t lane;
    std::shared_ptr<WsParked> s = take_locked(by_heard_.begin()->second, lane);
    queue_locked(Task{[this, s] {
                          s->end(WS_GOING_AWAY);
                          run_step(s, true);
                      },
                      {}},
                 lane);
    return true;
}

// Writers' bytes go to the budget only; held_ covers sessions alone.
void WsDriver::recount_writer_locked(Watched& w, uint64_t bytes) {
    if (bytes == w.counted) return;
    const int64_t delta = static_cast<int64_t>(bytes) - static_cast<int64_t>(w.counted);
    w.counted = bytes;
    if (budget_.count) budget_.count(delta);
    if (delta > 0 && budget_.passed && budget_.held && budget_.held() > budget_.limit) budget_.passed();
}

// Needs mu_ held, and invalidates the iterator. The entry is erased last, because its shared_ptr
// keeps the socket open for the epoll removal and supplies the key for writer_fds_.
void WsDriver::drop_writer_locked(std::unordered_map<int, Watched>::iterator it) {
    recount_writer_locked(it->second, 0);
    ::epoll_ctl(writers_epoll_, EPOLL_CTL_DEL, it->first, nullptr);
    writer_fds_.erase(it->second.writer.get());
    writers_.erase(it);
}

void WsDriver::watch_writes(std::shared_ptr<WsWriter> writer) {
    std::lock_guard<std::mutex> g(mu_);
    // The watcher is gone or about to go, so nothing would flush this writer. During the earlier
    // part of a stop writers are still accepted.
    if (finished_) {
        writer->abandon();
        return;
    }
    if (auto known = writer_fds_.find(writer.get()); known != writer_fds_.end()) {
        // Grown while watched.
        if (auto it = writers_.find(known->second); it != writers_.end())
            recount_writer_locked(it->second, writer->queued());
        return;
    }
    // The socket itself, in the writers' own set (it may be in the
    // sessions' set at the same time); the writer keeps it open while it is
    // watched.
    const int fd = writer->fd();
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.fd = fd;
    if (fd < 0 || ::epoll_ctl(writers_epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        writer->abandon();
        return;
    }
    const uint64_t queued = writer->queued();
    writer_fds_.emplace(writer.get(), fd);
    // Starts at a count of zero, so the recount below reports the whole queue to the budget as
    // growth.
    auto it = writers_.emplace(fd, Watched{std::move(writer), Clock::now(), 0}).first;
    recount_writer_locked(it->second, queued);
}

size_t WsDriver::watched_writers() const {
    std::lock_guard<std::mutex> g(mu_);
    return writers_.size();
}

// Called and left with g locked, but unlocks it for the send. Other threads may change writers_ in
// that time, so the iterator is looked up again and the local shared_ptr keeps the writer alive.
void WsDriver::flush_writer_locked(int fd, std::unique_lock<std::mutex>& g) {
    auto it = writers_.find(fd);
    if (it == writers_.end()) return;
    std::shared_ptr<WsWriter> w = it->second.writer;
    const uint64_t before = w->flushed();
    // Sent outside the driver's lock; the send does not wait.
    g.unlock();
    WsWriter::Flushed f = w->flush();
    const size_t after = w->queued();
    const bool took = w->flushed() > before;
    g.lock();
    it = writers_.find(fd);
    if (it == writers_.end()) return;
    if (f == WsWriter::Flushed::MORE) {
        // (Any byte taken counts, not only a whole piece of the queue gone.)
        if (took) it->second.since = Clock::now();
        recount_writer_locked(it->second, after);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLONESHOT;
        ev.data.fd = fd;
        // Each event disarms the socket, so an unfinished writer must be armed again. If that
        // fails it would never be woken, and is abandoned and dropped instead.
        if (::epoll_ctl(writers_epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) return;
        w->abandon();
    }
    drop_writer_locked(it);
}

// Abandons writers whose peer has taken no byte for their timeout. With 5000 ms, one that last
// progressed at second 10 goes at second 15.
void WsDriver::expire_writers_locked(Clock::time_point now) {
    for (auto it = writers_.begin(); it != writers_.end();) {
        // Taken before the drop, which invalidates only the erased iterator.
        auto next = std::next(it);
        if (now - it->second.since >= std::chrono::milliseconds(it->second.writer->timeout_ms())) {
            it->second.writer->abandon();
            drop_writer_locked(it);
        }
        it = next;
    }
}

size_t WsDriver::parked() const {
    std::lock_guard<std::mutex> g(mu_);
    return parked_.size();
}

void WsDriver::watch() {
    epoll_event events[256];
    for (;;) {
        // The wait ends after 50 ms at most, so deadlines, writer timeouts and blocked lanes are
        // checked even when no socket stirs.
        int n = ::epoll_wait(epoll_, events, 256, 50);
        std::unique_lock<std::mutex> g(mu_);
        if (finished_) {
            while (!writers_.empty()) {
                writers_.begin()->second.writer->abandon();
                drop_writer_locked(writers_.begin());
            }
            return;
        }
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == wake_) {
                uint64_t count;
                // Resets the counter, or the level-triggered wake-up would fire in every round.
                [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
                continue;
            }
            if (fd == writers_epoll_) {
                epoll_event room[256];
                const int k = ::epoll_wait(writers_epoll_, room, 256, 0);
                for (int j = 0; j < k; j++) flush_writer_locked(room[j].data.fd, g);
                continue;
            }
            // None: a stale event of a session running, ended or taken for
            // its deadline.
            size_t lane;
            if (std::shared_ptr<WsParked> s = take_locked(fd, lane))
                queue_locked(Task{[this, s] { run_step(s, !s->readable()); }, {}}, lane);
        }
        const WsParked::Clock::time_point now = WsParked::Clock::now();
        if (!writers_.empty()) expire_writers_locked(now);
        // Must come before the spare check, which looks only at the shared queue: tasks stuck
        // behind blocked steps have to be moved there first.
        unblock_lanes_locked(now);
        start_spare_locked(now);
        // Sessions with an event this round have already left by_deadline_, so none gets both a
        // read step and a timer step.
        while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
            size_t lane;
            std::shared_ptr<WsParked> s = take_locked(by_deadline_.begin()->second, lane);
            queue_locked(Task{[this, s, now] { run_step(s, !s->timer(now)); }, {}}, lane);
        }
    }
}

void WsDriver::pool_loop(size_t lane) {
    std::deque<Task>& mine = lanes_[lane];
    // With tasks in both, the thread takes from its lane and the shared
    // queue in turn: the lane of busy sessions is never empty, and a new
    // session (its handshake and open event) would otherwise wait until
    // they all fall silent. So it waits behind at most one of their steps.
    bool lane_last = false;
    for (;;) {
        std::optional<Task> task = gc::allocation::parked_call([&]() -> std::optional<Task> {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [&] {
                return !mine.empty() || !queue_.empty() || (stopping_ && running_ == 0 && queued_ == 0);
            });
            // With a and b in the lane and x in the shared queue, the order is a, x, b.
            const bool shared = !queue_.empty() && (mine.empty() || lane_last);
            std::deque<Task>& from = shared ? queue_ : mine;
            // Both queues are empty only when the wait ended because the pool has drained, so the
            // thread finishes.
            if (from.empty()) return std::nullopt;
            lane_last = !shared;
            Task t = std::move(from.front());
            from.pop_front();
            // Moved from queued to running under one lock, so the drain test cannot see both at
            // zero while a task is in hand.
            queued_--;
            running_++;
            busy_since_[lane] = Clock::now();
            return t;
        });
        if (!task) return;
        t_hold = &task->hold;
        task->run();
        t_hold = nullptr;
        // Releases the captures and the hold before mu_ is taken and before running_ falls, so
        // their destructors run without the lock and the drain waits for them.
        task.reset();
        std::lock_guard<std::mutex> g(mu_);
        busy_since_[lane].reset();
        running_--;
        if (stopping_ && running_ == 0 && queued_ == 0) cv_.notify_all();
    }
}

// Ends the parked sessions, lets the pool drain, joins it, and stops the watcher last. It must not
// be called from a pool task: that task would count as running and the drain would never finish.
void WsDriver::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (finished_) return;
        if (!stopping_) {
            stopping_ = true;
            for (auto& [fd, e] : parked_) {
                std::shared_ptr<WsParked> s = std::move(e.session);
                queue_locked(Task{[this, s] {
                                      s->end(WS_GOING_AWAY);
                                      run_step(s, true);
                                  },
                                  {}},
                             e.lane);
            }
            parked_.clear();
            by_heard_.clear();
            by_deadline_.clear();
            by_stall_.clear();
            by_small_stall_.clear();
            small_held_ = 0;
        }
        cv_.notify_all();
    }
    std::vector<pthread_t> pool;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Joined outside the lock, since the threads need mu_ to finish their tasks.
        pool.swap(pool_);
    }
    for (pthread_t t : pool) gc::allocation::parked_call([&] { pthread_join(t, nullptr); });
    {
        std::lock_guard<std::mutex> g(mu_);
        // Set only after the pool is joined, so the watcher keeps flushing what the last steps
        // wrote. Writers left over then are abandoned by the watcher.
        finished_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
}

}  // namespace tavun::http
