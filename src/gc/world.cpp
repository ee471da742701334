#include "gc/world.h"

#include <chrono>
#include <cstdlib>

#include "gc/poll.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "support/fatal.h"

namespace tavun::gc {

thread_local std::optional<world::Mutator> COMPILER_MUTATOR;

}  // namespace tavun::gc

namespace tavun::gc::world {

namespace {

MutatorRecord& record_of(WorldState& st, uint64_t id) {
    auto it = st.mutators.find(id);
    if (it == st.mutators.end()) fatal("unregistered GC mutator");
    return it->second;
}

// Waits under `l` while a stop request is active; the contexts lent to this
// one are settled first (the lock let go meanwhile), since the stop waits
// for them too.
void wait_no_request(std::unique_lock<std::mutex>& l, std::condition_variable& cv, WorldState& st) {
    while (st.active_request) {
        if (t_lent_head) {
            l.unlock();
            settle_lent();
            l.lock();
            continue;
        }
        cv.wait(l);
    }
}

}  // namespace

constinit thread_local LentNode* t_lent_head __attribute__((tls_model("initial-exec"))) = nullptr;

void settle_lent() {
    while (LentNode* n = t_lent_head) {
        unlink_lent(*n);
        n->settle(n);
    }
}

bool has_lent() { return t_lent_head != nullptr; }

void Locked::notify_all() { world_->wake_.notify_all(); }

World::World(std::shared_ptr<finalize::Queue> queue) : queue_(std::move(queue)) {
    if (!queue_) queue_ = std::make_shared<finalize::Queue>();
}

std::shared_ptr<World> World::create(std::shared_ptr<finalize::Queue> queue) {
    return std::make_shared<World>(std::move(queue));
}

Locked World::lock() { return Locked(*this, st_, std::unique_lock<std::mutex>(mu_)); }

bool World::attach_heap() {
    std::lock_guard<std::mutex> g(mu_);
    if (st_.heap_attached) return false;
    st_.heap_attached = true;
    return true;
}

uint64_t World::insert(WorldState& st, MutatorRecord record) {
    if (st.last_mutator_id == UINT64_MAX) fatal("GC mutator id exhausted");
    uint64_t id = ++st.last_mutator_id;
    st.mutators.emplace(id, std::move(record));
    return id;
}

bool World::all_parked(const WorldState& st) const {
    for (const auto& [id, r] : st.mutators)
        if (!r.parked || r.depth() != 0) return false;
    return true;
}

void World::cancel_request(WorldState& st) {
    if (st.active_request) {
        st.active_request.reset();
        set_stop(false);
        wake_.notify_all();
    }
}

Mutator World::register_mutator() {
    std::unique_lock<std::mutex> l(mu_);
    wait_no_request(l, wake_, st_);
    if (st_.closed) {
        l.unlock();
        protocol_failure("GC world is closed");
    }
    uint64_t id = insert(st_, MutatorRecord{});
    wake_.notify_all();
    return Mutator(shared_from_this(), id, st_.mutators.at(id).call_flag.get());
}

Reservation World::reserve_mutator(PublishedRoots snapshot) {
    std::unique_lock<std::mutex> l(mu_);
    if (st_.closed) {
        l.unlock();
        protocol_failure("GC world is closed");
    }
    MutatorRecord r;
    r.parked = true;
    r.published = std::move(snapshot);
    uint64_t id = insert(st_, std::move(r));
    wake_.notify_all();
    return Reservation(shared_from_this(), id);
}

std::optional<Request> World::request_locked(bool only_if_parked) {
    std::lock_guard<std::mutex> g(mu_);
    if (st_.active_request || st_.finalizers_running || st_.closed) return std::nullopt;
    for (const auto& [id, r] : st_.mutators) {
        if (r.depth() > 0) return std::nullopt;
        if (only_if_parked && !r.parked) return std::nullopt;
    }
    if (st_.last_request_id == UINT64_MAX) fatal("GC request id exhausted");
    uint64_t id = ++st_.last_request_id;
    st_.active_request = id;
    // The stop flag and the call flags are written and read in one total
    // order (seq_cst): a call flag set before the stop flag was visible means
    // that thread's call went on without seeing the stop, so the request gives
    // up (as a borrow taken now would make it); a flag set later sees the
    // stop flag.
    stop_flag_.store(true, std::memory_order_seq_cst);
    for (const auto& [rid, r] : st_.mutators) {
        if (r.call_flag && r.call_flag->load(std::memory_order_seq_cst) != 0) {
            st_.active_request.reset();
            set_stop(false);
            return std::nullopt;
        }
    }
    poll::request_all();
    wake_.notify_all();
    return Request(shared_from_this(), id);
}

std::optional<Request> World::request() { return request_locked(false); }
std::optional<Request> World::request_if_parked() { return request_locked(true); }

void World::run_finalizers() {
    std::unique_lock<std::mutex> l(mu_);
    if (st_.active_request || st_.finalizers_running) return;
    finalize::Batch batch = queue_->take_all();
    if (batch.empty()) return;
    st_.finalizers_running = true;
    while (!batch.empty()) {
        l.unlock();
        finalize::run(std::move(batch));
        batch.clear();
        l.lock();
        batch = queue_->take_all();
    }
    st_.finalizers_running = false;
    wake_.notify_all();
}

// ---- Mutator ----

Mutator::~Mutator() {
    // The thread's next root frame checks its mutator again (a frame entered
    // inline skips the check while the thread is ready).
    shadow_stack::mark_unready();
    if (!world_ || id_ == 0) return;
    // A context lent to this one parks before this record goes.
    settle_lent();
    {
        std::unique_lock<std::mutex> l(world_->mu_);
        auto it = world_->st_.mutators.find(id_);
        if (it == world_->st_.mutators.end()) fatal("unregistered GC mutator");
        uint64_t depth = it->second.depth();
        world_->st_.mutators.erase(it);
        if (depth != 0) fatal("GC mutator exited with a native borrow");
        world_->wake_.notify_all();
    }
    world_->run_finalizers();
}

NativeBorrow Mutator::native_borrow() {
    World& w = *world_;
    std::unique_lock<std::mutex> l(w.mu_);
    if (w.st_.closed) {
        l.unlock();
        protocol_failure("native entry after GC shutdown");
    }
    if (w.st_.last_native_token == UINT64_MAX) fatal("native token exhausted");
    uint64_t token = ++w.st_.last_native_token;
    MutatorRecord& r = record_of(w.st_, id_);
    if (r.parked) fatal("native access while GC mutator is parked");
    if (r.native_depth == UINT64_MAX) fatal("native borrow depth overflow");
    r.native_depth++;
    r.native_tokens.push_back(token);
    native_hint_.store(r.native_depth, std::memory_order_relaxed);
    // A borrow wins over a pending collection: the requester gives up.
    w.cancel_request(w.st_);
    return NativeBorrow(*this, token);
}

uint64_t Mutator::native_depth() const {
    std::lock_guard<std::mutex> g(world_->mu_);
    return record_of(world_->st_, id_).depth();
}

bool Mutator::is_parked() const {
    std::lock_guard<std::mutex> g(world_->mu_);
    return record_of(world_->st_, id_).parked;
}

ParkResult Mutator::park(PublishedRoots snapshot) {
    World& w = *world_;
    // Whatever this thread waits for once parked, a stop must not wait on a
    // context lent to it.
    settle_lent();
    std::lock_guard<std::mutex> g(w.mu_);
    ParkResult res;
    if (w.st_.closed) {
        res.error = "GC world is closed";
        return res;
    }
    MutatorRecord& r = record_of(w.st_, id_);
    if (r.parked) {
        res.error = "GC mutator is already parked";
        return res;
    }
    if (r.depth() > 0) {
        res.error = "native references are not safe to collect";
        return res;
    }
    r.published = std::move(snapshot);
    r.parked = true;
    parked_hint_.store(true, std::memory_order_relaxed);
    w.wake_.notify_all();
    res.parked.emplace(*this);
    return res;
}

std::optional<Restore> Mutator::suspend_host_loop(uint64_t token) {
    World& w = *world_;
    std::lock_guard<std::mutex> g(w.mu_);
    MutatorRecord& r = record_of(w.st_, id_);
    if (r.parked || r.depth() != 1 || r.native_tokens.size() != 1 || r.native_tokens[0] != token)
        return std::nullopt;
    r.native_tokens.clear();
    r.native_depth = 0;
    native_hint_.store(0, std::memory_order_relaxed);
    w.wake_.notify_all();
    return Restore(*this, token);
}

const char* Mutator::restore_native_depth(uint64_t depth) {
    World& w = *world_;
    std::lock_guard<std::mutex> g(w.mu_);
    MutatorRecord& r = record_of(w.st_, id_);
    if (r.parked || depth > r.depth()) return "invalid native borrow checkpoint";
    // A set call flag is the outermost borrow: it counts as the first level.
    uint64_t locked = depth;
    if (r.call_flag && r.call_flag->load(std::memory_order_relaxed) != 0) {
        if (depth == 0)
            r.call_flag->store(0, std::memory_order_release);
        else
            locked = depth - 1;
    }
    r.native_depth = locked;
    if (r.native_tokens.size() > locked) r.native_tokens.resize(locked);
    native_hint_.store(locked, std::memory_order_relaxed);
    if (depth == 0) poll::resume_deferred();
    w.wake_.notify_all();
    return nullptr;
}

// ---- NativeBorrow, Parked, Restore ----

NativeBorrow::~NativeBorrow() {
    if (!m_) return;
    World& w = m_->world();
    std::lock_guard<std::mutex> g(w.mu_);
    MutatorRecord& r = record_of(w.st_, m_->id());
    for (auto it = r.native_tokens.begin(); it != r.native_tokens.end(); ++it) {
        if (*it == token_) {
            r.native_tokens.erase(it);
            r.native_depth--;
            m_->native_hint_.store(r.native_depth, std::memory_order_relaxed);
            // What the safepoints inside the borrow left alone is done at the next one.
            if (r.depth() == 0) poll::resume_deferred();
            break;
        }
    }
    w.wake_.notify_all();
}

CallBorrow::CallBorrow(Mutator& m) {
    if (m.call_flag_ && !m.parked_hint()) {
        World& w = *m.world_;
        // In one total order with the stop flag's store and the flags' loads
        // in request_locked (see the invariants).
        m.call_flag_->exchange(1, std::memory_order_seq_cst);
        if (!w.stop_flag_.load(std::memory_order_seq_cst) && !w.closed_hint()) [[likely]] {
            flagged_ = &m;
            return;
        }
        m.call_flag_->store(0, std::memory_order_relaxed);
    }
    locked_.emplace(m.native_borrow());
}

CallBorrow::~CallBorrow() {
    if (!flagged_) return;
    // A checkpoint restore may have cleared the flag already.
    flagged_->call_flag_->store(0, std::memory_order_release);
    if (flagged_->native_hint_.load(std::memory_order_relaxed) == 0) poll::resume_deferred();
}

Parked::~Parked() {
    if (!m_) return;
    World& w = m_->world();
    std::unique_lock<std::mutex> l(w.mu_);
    wait_no_request(l, w.wake_, w.st_);
    MutatorRecord& r = record_of(w.st_, m_->id());
    r.parked = false;
    m_->parked_hint_.store(false, std::memory_order_relaxed);
    // The buffers go back to this (the parking) thread for its next
    // publication; large ones are freed.
    PublishedRoots done = std::move(r.published);
    r.published = PublishedRoots{};
    l.unlock();
    recycle_roots(std::move(done));
}

Restore::~Restore() {
    if (!m_) return;
    World& w = m_->world();
    std::lock_guard<std::mutex> g(w.mu_);
    MutatorRecord& r = record_of(w.st_, m_->id());
    if (r.parked || r.depth() != 0) std::abort();
    r.native_tokens.push_back(token_);
    r.native_depth = 1;
    m_->native_hint_.store(1, std::memory_order_relaxed);
    w.cancel_request(w.st_);
    w.wake_.notify_all();
}

// ---- Reservation ----

Reservation::~Reservation() {
    if (!pending_ || !world_) return;
    std::lock_guard<std::mutex> g(world_->mu_);
    world_->st_.mutators.erase(id_);
    world_->wake_.notify_all();
}

Mutator Reservation::adopt() {
    World& w = *world_;
    std::unique_lock<std::mutex> l(w.mu_);
    wait_no_request(l, w.wake_, w.st_);
    if (!pending_) fatal("GC reservation already adopted");
    pending_ = false;
    auto it = w.st_.mutators.find(id_);
    if (it == w.st_.mutators.end()) fatal("missing GC reservation");
    it->second.parked = false;
    it->second.published.clear();
    w.wake_.notify_all();
    return Mutator(world_, id_, it->second.call_flag.get());
}

// ---- Request ----

Request::~Request() {
    if (!world_) return;
    {
        std::lock_guard<std::mutex> g(world_->mu_);
        if (world_->st_.active_request == id_) world_->cancel_request(world_->st_);
    }
    world_->run_finalizers();
}

std::optional<StoppedWorld> Request::stop_if_parked() {
    World& w = *world_;
    std::unique_lock<std::mutex> l(w.mu_);
    if (w.st_.active_request == id_ && w.all_parked(w.st_)) return StoppedWorld(w, std::move(l));
    return std::nullopt;
}

std::optional<StoppedWorld> Request::try_stop() {
    World& w = *world_;
    std::unique_lock<std::mutex> l(w.mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    if (w.st_.active_request == id_ && w.all_parked(w.st_)) return StoppedWorld(w, std::move(l));
    return std::nullopt;
}

std::optional<StoppedWorld> Request::wait_stop() {
    World& w = *world_;
    std::unique_lock<std::mutex> l(w.mu_);
    while (w.st_.active_request == id_) {
        if (w.all_parked(w.st_)) return StoppedWorld(w, std::move(l));
        // A request can be lost to a thread's fast safepoint storing its
        // count over it (gc/poll.h): asked again while the wait goes on.
        if (w.wake_.wait_for(l, std::chrono::milliseconds(1)) == std::cv_status::timeout) poll::request_all();
    }
    return std::nullopt;
}

}  // namespace tavun::gc::world
