// gc/fibers: the domain registry, the release of a fiber state, cleanup
// passes (cancelling and joining abandoned fibers) and domain shutdown.
//
// A fiber that its owner abandons while it runs or is suspended still owns a
// thread. The collector keeps its object (retain_for_cleanup) and marks it;
// the owner's next cleanup pass cancels it, lends it the owner's script state
// while it unwinds, and joins its thread. No lock of this file is held while
// parking, joining or waiting on a state.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/parked_call.h"
#include "gc/protocol.h"
#include "gc/world.h"

namespace tavun::gc::fibers {

namespace {

std::unordered_map<const void*, Domain>& domains() {
    static auto* map = new std::unordered_map<const void*, Domain>();
    return *map;
}

}  // namespace

std::mutex& registry_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}

namespace {
// How many domains are closing: while none is, a resume needs no look at
// the registry.
std::atomic<uint32_t> g_closing_domains{0};
}  // namespace

uint32_t closing_domains() { return g_closing_domains.load(std::memory_order_acquire); }

void set_closing_locked(Domain& d, bool closing) {
    if (d.closing == closing) return;
    d.closing = closing;
    if (closing)
        g_closing_domains.fetch_add(1, std::memory_order_acq_rel);
    else
        g_closing_domains.fetch_sub(1, std::memory_order_acq_rel);
}

Domain& domain_locked(const void* key) { return domains()[key]; }

Domain* find_domain_locked(const void* key) {
    auto it = domains().find(key);
    return it == domains().end() ? nullptr : &it->second;
}

void erase_domain_locked(const void* key) {
    auto it = domains().find(key);
    if (it == domains().end()) return;
    set_closing_locked(it->second, false);
    domains().erase(it);
}

std::vector<std::shared_ptr<State>> live_states_locked(Domain& d) {
    std::vector<std::shared_ptr<State>> out;
    out.reserve(d.states.size());
    for (auto& [id, weak] : d.states)
        if (auto s = weak.lock()) out.push_back(std::move(s));
    return out;
}

void remove_domain(const void* key) {
    std::vector<JoinHandle> dropped;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        if (Domain* d = find_domain_locked(key)) dropped = std::move(d->pending);
        erase_domain_locked(key);
    }
}

// The release of a state: its thread is detached when it has finished and
// otherwise left in the domain's pending handles for the shutdown to join.
State::~State() {
    fiber::release(carried);
    std::optional<JoinHandle> own;
    {
        std::lock_guard<std::mutex> g(handle_mu);
        own = std::move(handle);
        handle.reset();
    }
    std::vector<JoinHandle> detached;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        Domain* d = find_domain_locked(domain_key);
        if (d) {
            auto it = d->states.find(id);
            if (it != d->states.end() && it->second.expired()) d->states.erase(it);
            auto keep = std::partition(d->pending.begin(), d->pending.end(),
                                       [](const JoinHandle& h) { return !h.finished(); });
            for (auto i = keep; i != d->pending.end(); ++i) detached.push_back(std::move(*i));
            d->pending.erase(keep, d->pending.end());
            if (own) {
                if (own->finished() || own->thread.is_current())
                    detached.push_back(std::move(*own));
                else
                    d->pending.push_back(std::move(*own));
            }
            if (d->states.empty() && d->pending.empty() && !d->closing) erase_domain_locked(domain_key);
        } else if (own) {
            detached.push_back(std::move(*own));
        }
    }
    // `detached` and a dropped `own` detach their threads here, outside the lock.
}

namespace {

// Cancels each selected fiber, lends it the owner's script state while it
// unwinds, joins its thread and takes the state back (the owner parked).
void cancel_and_join(const std::vector<std::shared_ptr<State>>& selected) {
    for (auto& s : selected) {
        bool give_back = false;
        {
            std::unique_lock<std::mutex> lk(s->mu);
            await(*s, lk, [&] { return !s->starting; });
            s->cleanup_requested = true;
            s->cancel_requested = true;
            s->owner_cleanup = true;
            if (s->status == STATUS_SUSPENDED) {
                s->status = STATUS_RUNNING;
                // The fiber unwinds with its owner's script state, as it ran.
                fiber::take_into(s->carried);
                // A hosted fiber unwinds on its own thread, which is joined.
                give_back = s->hosted;
                s->hosted = false;
            }
            post(*s);
        }
        wake(*s);
        if (give_back) host_give_back(*s->host, s->host->fiber);
        await_unwound(*s);
        std::optional<JoinHandle> h;
        {
            std::lock_guard<std::mutex> g(s->handle_mu);
            h = std::move(s->handle);
            s->handle.reset();
        }
        if (h && h->thread.joinable()) h->thread.join();
        std::lock_guard<std::mutex> g(s->mu);
        fiber::put_from(s->carried);
    }
}

}  // namespace

Outcome cleanup_pass(bool force) {
    if (!allocation::has_heap()) return Outcome::of(Pval{0, TAVUN_T_NULL});
    const void* key = current_domain_key();
    std::vector<std::shared_ptr<State>> all;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        if (Domain* d = find_domain_locked(key)) all = live_states_locked(*d);
    }
    std::thread::id self = std::this_thread::get_id();
    std::vector<std::shared_ptr<State>> selected;
    for (auto& s : all) {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->owner == self && active(*s) && (force || s->cleanup_requested)) selected.push_back(s);
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [](const std::shared_ptr<State>& a, const std::shared_ptr<State>& b) { return a->id > b->id; });
    if (selected.empty()) return Outcome::of(Pval{0, TAVUN_T_NULL});

    allocation::parked_call([&] { cancel_and_join(selected); });
    bool has_exception = false;
    Pval exception{0, TAVUN_T_NULL};
    for (auto& s : selected) {
        std::lock_guard<std::mutex> g(s->mu);
        if (!has_exception && s->outcome == OUT_THREW) {
            has_exception = true;
            exception = s->outcome_value;
        }
        s->owner_cleanup = false;
    }
    request_collection();
    selected.clear();
    all.clear();
    if (has_exception) return Outcome::thrown(exception);
    return Outcome::of(Pval{0, TAVUN_T_NULL});
}

Outcome shutdown_domains() {
    if (!allocation::has_heap()) return Outcome::of(Pval{0, TAVUN_T_NULL});
    world::Mutator* m = current_mutator();
    if (current_fiber() || (m && m->native_depth() > 0) || barrier_depth() > 0)
        return Outcome::failure("Fiber domain shutdown requires an unborrowed parent thread");
    const void* key = current_domain_key();
    bool was_closing;
    std::vector<std::shared_ptr<State>> all;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        Domain& d = domain_locked(key);
        was_closing = d.closing;
        set_closing_locked(d, true);
        all = live_states_locked(d);
    }
    std::thread::id self = std::this_thread::get_id();
    std::unordered_set<std::thread::id> workers;
    for (auto& s : all) {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->worker != std::thread::id()) workers.insert(s->worker);
    }
    for (auto& s : all) {
        bool foreign;
        {
            std::lock_guard<std::mutex> g(s->mu);
            foreign = s->owner != self && !workers.count(s->owner) && active(*s);
        }
        if (foreign) {
            {
                std::lock_guard<std::mutex> g(registry_mutex());
                if (Domain* d = find_domain_locked(key)) set_closing_locked(*d, was_closing);
            }
            all.clear();
            return Outcome::failure("Other fiber owners must finish before domain shutdown");
        }
    }
    Outcome result = cleanup_pass(true);
    for (auto& s : all) {
        std::lock_guard<std::mutex> g(s->mu);
        if (active(*s)) result = Outcome::failure("Fiber domain still has active owners");
    }
    if (result.failed()) {
        all.clear();
        return result;
    }
    std::vector<support::Thread> threads;
    for (auto& s : all) {
        std::lock_guard<std::mutex> g(s->handle_mu);
        if (s->handle && s->handle->thread.joinable()) threads.push_back(std::move(s->handle->thread));
        s->handle.reset();
    }
    std::vector<JoinHandle> pending;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        if (Domain* d = find_domain_locked(key)) pending = std::move(d->pending);
    }
    for (auto& h : pending)
        if (h.thread.joinable()) threads.push_back(std::move(h.thread));
    all.clear();
    if (!threads.empty()) {
        allocation::join_parked(threads);
    }
    return result;
}

}  // namespace tavun::gc::fibers
