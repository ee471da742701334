// The driver of a server run's WebSocket sessions: no session has a thread
// of its own. A session waiting for frames is parked here: its socket sits
// in one epoll set watched by one thread, which also keeps the sessions'
// ping and idle deadlines. When a parked session's socket has bytes, its
// deadline passes, or it must end (the server stops, or it is evicted to
// make room for a new connection), the session is taken out and one step
// of it runs on a bounded pool of threads, each set up as a worker of the
// run (a collector mutator with the run's globals), where its script events
// run; after the step it is parked again. A session is in one place at a
// time (parked, queued or running), so its events keep their order and
// never run two at once, and all of them run on the pool thread that ran
// its open event, as they would on the worker that accepted it, unless
// that thread is held by another session's step (an event that blocks):
// then the session's steps go to a free pool thread and stay on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <thread>
#include <pthread.h>
#include <unordered_map>
#include <vector>

namespace tavun::http {

class WsWriter;

// A session as the driver sees it. Every call but fd(), heard() and
// deadline() runs on a pool thread.
class WsParked {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~WsParked() = default;
    virtual int fd() const = 0;
    // The socket has bytes (or it was just parked). False: the session
    // has ended.
    virtual bool readable() = 0;
    // deadline() has passed. False: the session has ended.
    virtual bool timer(Clock::time_point now) = 0;
    // Ends the session now: a Close frame with `code`, then its closed
    // event and the close.
    virtual void end(uint16_t code) = 0;
    // The last byte from the peer: the oldest is evicted first.
    virtual Clock::time_point heard() const = 0;
    virtual Clock::time_point deadline() const = 0;
    // What the session buffers of a message still arriving (its reader's
    // capacity), and since when that has not grown: counted in the run's
    // budget of buffered bytes while the session is parked, the one stalled
    // the longest given up first when the budget is passed.
    virtual uint64_t held_bytes() const { return 0; }
    virtual Clock::time_point stalled_since() const { return heard(); }

private:
    friend class WsDriver;
    uint64_t counted_ = 0;  // what the driver counts of it in the budget (its lock)
};

// The run's count of buffered bytes, which WebSocket messages still arriving
// share with the event loops' uploads (BufferStats, http.h): the driver adds
// and takes away what its parked sessions hold, and past `limit` asks
// `passed` (the first event loop) to give up the longest-stalled holders,
// uploads and sessions alike, until the count is back within it.
struct WsBudget {
    std::function<void(int64_t delta)> count;
    std::function<uint64_t()> held;
    uint64_t limit = 0;
    std::function<void()> passed;
};

class WsDriver : public std::enable_shared_from_this<WsDriver> {
public:
    using Clock = WsParked::Clock;
    // How one pool thread runs: set up as a worker, it calls `loop`, which
    // returns when the driver has stopped. Made on the starting thread, once
    // per pool thread, and run on that thread.
    using ThreadBody = std::function<void(const std::function<void()>& loop)>;
    // Starts the watching thread and `threads` pool threads (at least one);
    // null when none could be started. As many spare threads are prepared
    // (made ready, not started): one starts when every running pool thread
    // is held by a step that blocks and steps wait, so sessions blocked
    // elsewhere never hold up the rest while a spare is left: up to
    // 2 x threads - 1 steps may block at once, and past that the others
    // wait until one returns.
    static std::shared_ptr<WsDriver> start(size_t threads, const std::function<ThreadBody()>& prepare);
    ~WsDriver();
    WsDriver(const WsDriver&) = delete;
    WsDriver& operator=(const WsDriver&) = delete;

    // Runs `task` on a pool thread (a new session: its handshake and open
    // event). `hold` is kept while the task runs; a session the task parks
    // keeps it (current_hold()) until it ends. After stop() the task runs on
    // the calling thread.
    void post(std::function<void()> task, std::shared_ptr<void> hold = {});
    // From a pool thread: the session waits here for its next bytes or
    // deadline. Once the driver stops it is ended (1001) instead.
    void park(std::shared_ptr<WsParked> session);
    // The parked session heard from the longest ago is ended with a Close
    // frame of 1001 (on a pool thread); false when none is parked.
    bool evict_oldest_idle();
    // Every parked session (and each one that parks from now on) is ended
    // with 1001; returns when no session is left and the threads are joined.
    void stop();
    size_t parked() const;
    size_t threads() const { return pool_.size(); }

    // Counts what parked sessions buffer in the run's budget (before any
    // session is posted).
    void set_budget(WsBudget budget);
    // The holder stalled the longest, when it stalled no later than
    // `not_after`, gives its bytes up, which leave the count at once: a
    // parked session holding a message still arriving is closed (1013, try
    // again later) on its pool thread, a peer whose frames wait unread has
    // its connection shut. Sessions holding less than a message's worth
    // are among them when together they hold half the budget or more, or
    // when no other holder is left (`not_after` the end of time: no upload
    // either). False when there is none.
    bool shed_stalled(Clock::time_point not_after);
    // The bytes the parked sessions hold (counted in the budget).
    uint64_t held() const;
    // From the pool thread running a step of `session`: its count in the
    // budget becomes what it holds now (a message it has taken out of its
    // reader is no longer there), and `message` more (or, negative, fewer)
    // bytes count for the message its event is handling; past the budget
    // the stalled holders are given up as for the parked sessions' bytes.
    void count_running(WsParked& session, int64_t message);

    // A writer whose frames wait for room (WsWriter::watch_room), or whose
    // waiting frames grew: the watching thread sends the rest as its socket
    // takes it, the socket in a set of the writers' own (no second
    // descriptor of it), so no pool thread waits for a peer to read. What waits counts in the
    // budget (a peer that reads nothing is one of the stalled holders
    // shed_stalled gives up, by when it last took a byte); one that takes
    // nothing for its write time-out is abandoned (its connection shut).
    void watch_writes(std::shared_ptr<WsWriter> writer);
    size_t watched_writers() const;

    // On a pool thread: its driver, and the hold of the task it runs (none
    // elsewhere).
    static WsDriver* current();
    static std::shared_ptr<void> current_hold();

private:
    WsDriver() = default;
    struct Task {
        std::function<void()> run;
        std::shared_ptr<void> hold;
    };
    using Key = std::pair<WsParked::Clock::time_point, int>;  // a time, the descriptor
    static constexpr size_t ANY_LANE = static_cast<size_t>(-1);
    struct Entry {
        std::shared_ptr<WsParked> session;
        size_t lane;
        std::set<Key>::iterator by_heard;
        std::set<Key>::iterator by_deadline;
        std::optional<std::set<Key>::iterator> by_stall;  // when it holds bytes
        uint64_t small = 0;  // its bytes, when it is one of the small holders
    };
    void watch();
    // The watcher's turn of a writer with room (its descriptor's event),
    // and its look at writers that sent nothing for too long.
    void flush_writer_locked(int fd, std::unique_lock<std::mutex>& g);
    void expire_writers_locked(Clock::time_point now);
    void pool_loop(size_t lane);
    // A task for the pool thread of `lane`, or (ANY_LANE) for the first
    // one free.
    void queue_locked(Task task, size_t lane);
    // Takes a parked session out of the set (under the lock), with the lane
    // its steps run in.
    std::shared_ptr<WsParked> take_locked(int fd, size_t& lane);
    void run_step(std::shared_ptr<WsParked> s, bool ended);
    // The session's count in the budget becomes `bytes` (the lock held).
    void recount_locked(WsParked& s, uint64_t bytes);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    // New sessions go to any pool thread; every later step of a session
    // runs on the thread that ran its open event (its lane), so all its
    // events see the same thread state, that thread's globals included. A
    // thread with tasks in both takes from its lane and the shared queue in
    // turn.
    std::deque<Task> queue_;
    std::vector<std::deque<Task>> lanes_;
    // Since when each lane's thread runs the step it runs (none: free). A
    // lane busy with one step for longer than BLOCKED_AFTER (an event that
    // blocks) holds only that session: its other sessions' steps go to
    // the first free thread instead, whose lane they keep from then on.
    static constexpr std::chrono::milliseconds BLOCKED_AFTER{200};
    std::vector<std::optional<Clock::time_point>> busy_since_;
    // The lanes with a thread (the first ones), and the bodies of the spare
    // threads not started yet.
    size_t running_lanes_ = 0;
    std::vector<ThreadBody> spares_;
    // The watcher's look: every running lane blocked while steps wait
    // starts a spare.
    void start_spare_locked(Clock::time_point now);
    bool spawn_locked(size_t lane, ThreadBody body);
    bool blocked_locked(size_t lane, Clock::time_point now) const;
    // The watcher's look at the lanes: a blocked lane's waiting steps move
    // to the shared queue.
    void unblock_lanes_locked(Clock::time_point now);
    size_t queued_ = 0;
    std::unordered_map<int, Entry> parked_;
    // The parked sessions by their last byte (the oldest is evicted first)
    // and by their deadline (the watcher takes the due ones from the front).
    std::set<Key> by_heard_;
    std::set<Key> by_deadline_;
    // The parked sessions holding message bytes (SHED_AT_LEAST or more),
    // by when their message stalled.
    static constexpr uint64_t SHED_AT_LEAST = 65536;
    std::set<Key> by_stall_;
    // Those holding less, and what they hold together. One frees little, so
    // they are given up only when together they fill half the budget or
    // more (many small messages stalled for good), or nothing else is left
    // to give up; then the longest stalled first, like the others.
    std::set<Key> by_small_stall_;
    uint64_t small_held_ = 0;
    WsBudget budget_;
    uint64_t held_ = 0;
    // Writers waiting for room, by their socket (in writers_epoll_, whose
    // own readiness the watcher's set reports); since when each sent
    // nothing.
    int writers_epoll_ = -1;
    struct Watched {
        std::shared_ptr<WsWriter> writer;
        Clock::time_point since;
        uint64_t counted = 0;  // in the budget
    };
    std::unordered_map<int, Watched> writers_;
    std::unordered_map<const WsWriter*, int> writer_fds_;
    void recount_writer_locked(Watched& w, uint64_t bytes);
    // Out of the set, its bytes out of the count.
    void drop_writer_locked(std::unordered_map<int, Watched>::iterator it);
    size_t running_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread watcher_;
    std::vector<pthread_t> pool_;
};

}  // namespace tavun::http
