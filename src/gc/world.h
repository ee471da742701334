// gc/world: the stop-the-world coordinator of one collector heap.
//
// Every thread that handles script values of a heap is registered in the
// heap's World as a Mutator. A collection may run only while every mutator is
// parked (has published its roots and promised not to touch heap values until
// it unparks). Native code that holds heap references while it runs takes a
// NativeBorrow of its thread's mutator: while any borrow is active the world
// refuses to stop, and a borrow taken while a stop is pending cancels it
// (borrows never wait). Blocking calls are made while parked (parked_call.h).
//
// Guards (all move-only; releasing them is their destructor):
//   Mutator       the thread's registration; release removes the record
//   NativeBorrow  one active borrow of a mutator
//   CallBorrow    the borrow of a call into compiled code at native depth 0:
//                 a flag of the record's own, set and tested against the
//                 stop flag without the world lock (a NativeBorrow instead
//                 when a stop is pending)
//   Parked        a parked mutator; release unparks (waits out an active stop)
//   Reservation   a parked record made by a parent for a child not yet running
//   Request       a stop request; release ends it and runs queued finalizers
//   StoppedWorld  proof of a stopped world: holds the world lock
//   Restore       a host loop's suspended borrow, put back on release
//
// Invariants, all under the world lock: a parked record has native depth 0;
// the token vector's length is the native depth less the call flag; published
// roots are empty unless the record is parked; a stop request is created only
// while no record has a native borrow. The call flag is the one part of the
// depth written without the lock, by the record's own thread: it is set
// before that thread reads the stop flag, and a requester sets the stop flag
// before it reads the call flags (all four in one total order), so either the
// thread sees the stop and takes a NativeBorrow, which cancels it, or the
// requester sees the flag and gives up. A set call flag is always the
// outermost borrow of its thread. Lock order: world lock, then heap lock, then the idle
// collector's lock; the finalizer queue's lock only briefly inside.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "gc/finalize.h"
#include "gc/protocol.h"
#include "gc/roots.h"

namespace tavun::gc::world {

class World;
class Mutator;
class NativeBorrow;
class CallBorrow;
class Parked;
class Reservation;
class Request;
class StoppedWorld;
class Restore;

struct MutatorRecord {
    std::vector<uint64_t> native_tokens;  // in the order taken
    PublishedRoots published;
    uint64_t native_depth = 0;  // the NativeBorrows
    bool parked = false;
    // 1 while the record's thread holds a CallBorrow; its own thread writes
    // it without the world lock.
    std::unique_ptr<std::atomic<uint32_t>> call_flag = std::make_unique<std::atomic<uint32_t>>(0);

    // The whole native depth: the NativeBorrows and the call flag.
    uint64_t depth() const { return native_depth + (call_flag ? call_flag->load(std::memory_order_relaxed) : 0); }
};

// The fields guarded by the world lock.
struct WorldState {
    std::optional<uint64_t> active_request;
    uint64_t last_mutator_id = 0;
    uint64_t last_request_id = 0;
    uint64_t last_native_token = 0;
    std::map<uint64_t, MutatorRecord> mutators;
    bool heap_attached = false;
    bool finalizers_running = false;
    // Atomic so that allocation can read it without the lock; written only
    // under the lock.
    std::atomic<bool> closed{false};
};

// Access to the world's state under its lock.
class Locked {
public:
    WorldState& state() { return *state_; }
    World& world() { return *world_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }
    // Wakes every waiter of the world (call after any state change).
    void notify_all();

private:
    friend class World;
    Locked(World& w, WorldState& s, std::unique_lock<std::mutex> l) : world_(&w), state_(&s), lock_(std::move(l)) {}
    World* world_;
    WorldState* state_;
    std::unique_lock<std::mutex> lock_;
};

class World : public std::enable_shared_from_this<World> {
public:
    static std::shared_ptr<World> create(std::shared_ptr<finalize::Queue> queue);
    // Use create(); public only for make_shared.
    explicit World(std::shared_ptr<finalize::Queue> queue);
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // World::register: waits while a stop request is active; a closed world
    // is the protocol failure "GC world is closed"; otherwise a running record
    // under the next mutator id.
    Mutator register_mutator();
    // A parked record carrying `snapshot`, for a child thread that will adopt
    // it. Does not wait for a pending stop.
    Reservation reserve_mutator(PublishedRoots snapshot);
    // A stop request, or none when one is active, finalizers are running, the
    // world is closed or some record holds a native borrow. Running threads
    // park at their next safepoint.
    std::optional<Request> request();
    // As request(), but none unless every record is parked already (for a
    // requester that is not a mutator and must never wait).
    std::optional<Request> request_if_parked();

    Locked lock();
    // Runs queued native finalizers outside the lock; never during a stop,
    // never on two threads at once.
    void run_finalizers();

    // The stop flag, read without the lock by safepoints.
    bool stop_requested() const { return stop_flag_.load(std::memory_order_acquire); }
    // The closed flag read without the lock (allocation's check).
    bool closed_hint() const { return st_.closed.load(std::memory_order_acquire); }
    const std::shared_ptr<finalize::Queue>& finalizer_queue() const { return queue_; }

    // For the heap: marks the world as owning an allocation table; false when
    // it already had one.
    bool attach_heap();

private:
    friend class Mutator;
    friend class NativeBorrow;
    friend class CallBorrow;
    friend class Parked;
    friend class Reservation;
    friend class Request;
    friend class StoppedWorld;
    friend class Restore;
    friend class Locked;

    uint64_t insert(WorldState& st, MutatorRecord record);
    std::optional<Request> request_locked(bool only_if_parked);
    void cancel_request(WorldState& st);
    bool all_parked(const WorldState& st) const;
    void set_stop(bool on) { stop_flag_.store(on, std::memory_order_release); }

    std::shared_ptr<finalize::Queue> queue_;
    std::mutex mu_;
    std::condition_variable wake_;
    WorldState st_;
    std::atomic<bool> stop_flag_{false};
};

struct ParkResult;

// A context that gave this thread's processor thread to the running context
// without parking (a fiber switch on one thread, gc/fibers/host_switch.h):
// its record is not parked, but it runs no code until it is switched to
// again. Each context keeps a list of the contexts lent to it (its driver,
// its suspended fibers); `settle(node)` switches to such a context, which
// publishes its roots and parks, and comes back. Before a context parks or
// waits for a stop it settles every context on its list, so that no stop
// waits on a record whose context cannot run. Only the context itself
// touches its list (a thread-local head); nodes are owned by the fiber
// state they describe.
struct LentNode {
    void (*settle)(LentNode* node) = nullptr;
    void* owner = nullptr;
    LentNode* next = nullptr;
    LentNode* prev = nullptr;
    bool linked = false;
};
// The calling context's list of lent contexts.
extern constinit thread_local LentNode* t_lent_head __attribute__((tls_model("initial-exec")));
// Adds / removes a node of the calling context's list (either twice is
// harmless). Inline: a fiber switch does two of each.
inline void link_lent(LentNode& node) {
    if (node.linked) return;
    node.prev = nullptr;
    node.next = t_lent_head;
    if (t_lent_head) t_lent_head->prev = &node;
    t_lent_head = &node;
    node.linked = true;
}
inline void unlink_lent(LentNode& node) {
    if (!node.linked) return;
    if (node.prev)
        node.prev->next = node.next;
    else
        t_lent_head = node.next;
    if (node.next) node.next->prev = node.prev;
    node.next = node.prev = nullptr;
    node.linked = false;
}
// Settles every context on the calling context's list (each leaves it).
void settle_lent();
bool has_lent();

class Mutator {
public:
    Mutator(std::shared_ptr<World> world, uint64_t id, std::atomic<uint32_t>* call_flag = nullptr)
        : world_(std::move(world)), id_(id), call_flag_(call_flag) {}
    Mutator(Mutator&& o) noexcept
        : world_(std::move(o.world_)),
          id_(o.id_),
          call_flag_(o.call_flag_),
          parked_hint_(o.parked_hint_.load(std::memory_order_relaxed)),
          native_hint_(o.native_hint_.load(std::memory_order_relaxed)) {
        o.id_ = 0;
        o.call_flag_ = nullptr;
    }
    Mutator& operator=(Mutator&&) = delete;
    Mutator(const Mutator&) = delete;
    // Thread exit: removes the record ("GC mutator exited with a native borrow"
    // when one is active), then runs queued finalizers.
    ~Mutator();

    NativeBorrow native_borrow();
    uint64_t native_depth() const;
    // Parks with `snapshot` as the published roots, or returns the error text:
    // "GC world is closed", "GC mutator is already parked",
    // "native references are not safe to collect".
    ParkResult park(PublishedRoots snapshot);
    bool is_parked() const;
    std::optional<Restore> suspend_host_loop(uint64_t token);
    // The native-borrow checkpoint restore: lowers the depth to `depth`,
    // keeping the oldest tokens, and wakes waiters. Returns the error
    // "invalid native borrow checkpoint" when parked or `depth` is above the
    // current depth.
    const char* restore_native_depth(uint64_t depth);

    World& world() const { return *world_; }
    const std::shared_ptr<World>& world_ptr() const { return world_; }
    uint64_t id() const { return id_; }
    // The record's parked flag as this thread last set it (park and unpark
    // run on the mutator's own thread), read without the world lock by the
    // allocation path.
    bool parked_hint() const { return parked_hint_.load(std::memory_order_relaxed); }
    // The record's native depth as last written under the world lock, with
    // the call flag; the mutator's own thread (the only one that borrows,
    // releases or restores) reads it without the lock.
    uint64_t native_depth_hint() const {
        return native_hint_.load(std::memory_order_relaxed) +
               (call_flag_ ? call_flag_->load(std::memory_order_relaxed) : 0);
    }

private:
    friend class Parked;
    friend class CallBorrow;
    std::shared_ptr<World> world_;
    uint64_t id_;
    // The record's call flag (it lives as long as the record).
    std::atomic<uint32_t>* call_flag_ = nullptr;
    mutable std::atomic<bool> parked_hint_{false};
    mutable std::atomic<uint64_t> native_hint_{0};
    friend class NativeBorrow;
    friend class Restore;
};

class NativeBorrow {
public:
    NativeBorrow(const Mutator& m, uint64_t token) : m_(&m), token_(token) {}
    NativeBorrow(NativeBorrow&& o) noexcept : m_(o.m_), token_(o.token_) { o.m_ = nullptr; }
    NativeBorrow& operator=(NativeBorrow&&) = delete;
    // Removes the first matching token (others keep their order) and lowers
    // the depth; a token already gone (dropped by a checkpoint restore)
    // changes nothing.
    ~NativeBorrow();
    uint64_t token() const { return token_; }

private:
    const Mutator* m_;
    uint64_t token_;
};

// The borrow around one call into compiled code made at native depth 0 by
// the mutator's own thread (callable::call_native_guarded): the call flag
// when no stop is pending and the world is open, else a NativeBorrow (which
// cancels the pending stop, or refuses a closed world). The flag's end asks
// for what the safepoints inside it deferred, as a NativeBorrow's end does.
class CallBorrow {
public:
    explicit CallBorrow(Mutator& m);
    ~CallBorrow();
    CallBorrow(const CallBorrow&) = delete;
    CallBorrow& operator=(const CallBorrow&) = delete;

private:
    Mutator* flagged_ = nullptr;
    std::optional<NativeBorrow> locked_;
};

class Parked {
public:
    explicit Parked(const Mutator& m) : m_(&m) {}
    Parked(Parked&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Parked& operator=(Parked&&) = delete;
    // Unparks: waits while a stop request is active, then drops the roots.
    ~Parked();

private:
    const Mutator* m_;
};

struct ParkResult {
    std::optional<Parked> parked;
    const char* error = nullptr;  // set when parked is empty
    explicit operator bool() const { return parked.has_value(); }
};

class Reservation {
public:
    Reservation(std::shared_ptr<World> world, uint64_t id) : world_(std::move(world)), id_(id), pending_(true) {}
    Reservation(Reservation&& o) noexcept : world_(std::move(o.world_)), id_(o.id_), pending_(o.pending_) {
        o.pending_ = false;
    }
    Reservation& operator=(Reservation&&) = delete;
    // Still pending: removes the parked record and wakes waiters.
    ~Reservation();
    // On the child thread: waits while a stop is active, turns the record
    // into a running one and returns the mutator.
    Mutator adopt();
    bool pending() const { return pending_; }
    uint64_t id() const { return id_; }
    const std::shared_ptr<World>& world_ptr() const { return world_; }

private:
    std::shared_ptr<World> world_;
    uint64_t id_;
    bool pending_;
};

class StoppedWorld {
public:
    StoppedWorld(StoppedWorld&&) = default;
    World& world() { return *world_; }
    // The mutator records, each parked with its published roots.
    WorldState& state() { return world_->st_; }

private:
    friend class Request;
    StoppedWorld(World& w, std::unique_lock<std::mutex> l) : world_(&w), lock_(std::move(l)) {}
    World* world_;
    std::unique_lock<std::mutex> lock_;
};

class Request {
public:
    Request(std::shared_ptr<World> world, uint64_t id) : world_(std::move(world)), id_(id) {}
    Request(Request&& o) noexcept : world_(std::move(o.world_)), id_(o.id_) {}
    Request& operator=(Request&&) = delete;
    // Ends the request if it is still the active one, then runs finalizers.
    // Release any StoppedWorld of it first.
    ~Request();

    // The stopped world when this request is active and every record is
    // parked at depth 0; none otherwise (never waits).
    std::optional<StoppedWorld> stop_if_parked();
    // The same, but none at once when the world lock is busy.
    std::optional<StoppedWorld> try_stop();
    // Waits until every record is parked at depth 0; none as soon as this
    // request is no longer the active one (cancelled by a native borrow).
    std::optional<StoppedWorld> wait_stop();
    uint64_t id() const { return id_; }

private:
    std::shared_ptr<World> world_;
    uint64_t id_;
};

class Restore {
public:
    Restore(const Mutator& m, uint64_t token) : m_(&m), token_(token) {}
    Restore(Restore&& o) noexcept : m_(o.m_), token_(o.token_) { o.m_ = nullptr; }
    Restore& operator=(Restore&&) = delete;
    // Puts the suspended borrow back (depth 1) and cancels a pending stop.
    ~Restore();

private:
    const Mutator* m_;
    uint64_t token_;
};

}  // namespace tavun::gc::world

namespace tavun::gc {

// The calling thread's compiler mutator (COMPILER_MUTATOR): set by collector
// start on the parent thread, by install_child on child threads, or lazily on
// the first root-frame entry (fallback world).
extern thread_local std::optional<world::Mutator> COMPILER_MUTATOR;

// Hot paths read these thread-locals directly (no TLS wrapper call): static
// TLS of a library loaded with the program.
#define TAVUN_TLS_FAST __attribute__((tls_model("initial-exec")))

namespace allocation {
// The address of the thread's COMPILER_MUTATOR, taken once per thread (the
// slot lives as long as the thread), so that hot paths (safepoints, borrows,
// allocation) read it with plain thread-local loads instead of the
// thread-local wrapper call.
extern constinit thread_local std::optional<world::Mutator>* t_mutator_slot TAVUN_TLS_FAST;
inline std::optional<world::Mutator>& compiler_mutator_slot() {
    std::optional<world::Mutator>* slot = t_mutator_slot;
    if (!slot) [[unlikely]]
        slot = t_mutator_slot = &COMPILER_MUTATOR;
    return *slot;
}
}  // namespace allocation

inline world::Mutator* current_mutator() {
    std::optional<world::Mutator>& m = allocation::compiler_mutator_slot();
    return m ? &*m : nullptr;
}
// The calling thread's compiler mutator; the protocol failure "GC operation
// without mutator" when it has none.
inline world::Mutator& required_mutator() {
    world::Mutator* m = current_mutator();
    if (!m) protocol_failure("GC operation without mutator");
    return *m;
}

}  // namespace tavun::gc
