/*
 * Carries calls of script callables and native tasks from whichever thread posts them to the
 * script thread they belong to. Capturing roots the callable in a pin and ties it to the thread's
 * receiver; posting appends an event under the queue's lock and then wakes the sleepers; `drain`
 * takes out its own thread's events and runs them under the guards. A receiver that closes clears
 * a flag its callbacks share, so later posts are refused and queued leftovers are swept. The
 * per-thread capture state decides whether a script throw unwinds to the caller or waits in the
 * capture slot. `poll` joins pumping, sleeping and draining, in real or in virtual time.
 */
#include "device/events.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "callable/callable.h"
#include "device/device.h"
#include "device/platform.h"
#include "errors/capture_slot.h"
#include "errors/errors.h"
#include "gc/fibers/fibers.h"
#include "gc/native_borrow.h"
#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "gc/startup.h"
#include "support/fatal.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::device {

namespace native_roots = ::tavun::gc::native_roots;

// The native root that keeps a captured callable alive. Released by the last
// copy of its callback, by a cancel, or when its receiver closes, whichever
// comes first.
struct Pin {
    std::mutex lock;
    std::optional<native_roots::Lease> lease;
    void release() {
        // Declared outside the locked block so that the lease is destroyed after the mutex is let
        // go. A second release swaps out an empty optional and does nothing.
        std::optional<native_roots::Lease> gone;
        {
            std::lock_guard<std::mutex> g(lock);
            gone.swap(lease);
        }
    }
};

// The end of a script thread that its callbacks depend on. They hold its flag only weakly, so a
// callback that outlives the receiver stops accepting even on another thread.
class Receiver {
public:
    explicit Receiver(Target t) : target(t) {}
    ~Receiver() { close(); }
    void close();
    std::shared_ptr<std::atomic<bool>> accepting = std::make_shared<std::atomic<bool>>(true);
    // Weak, so the list does not keep a callable rooted once the last copy of its callback is
    // gone.
    std::vector<std::weak_ptr<Pin>> pins;
    Target target;
};

namespace {

struct CallbackEvent {
    DList args;
    Callback callback;
};
// The callback copy held here keeps the pin, and with it the callable's root, until the event is
// destroyed or the pin is released early.
struct NativeEvent {
    Callback callback;
    std::function<void()> task;
};
struct QueuedEvent {
    std::optional<Target> target;
    std::variant<CallbackEvent, NativeEvent> body;
};

struct EventQueue {
    std::mutex lock;
    std::deque<QueuedEvent> events;
};
EventQueue& queue() {
    // Never freed, so threads that post and receivers that close while the process exits still
    // find a live queue.
    static auto* q = new EventQueue;
    return *q;
}

// Starts at 1, so id 0 belongs only to a default-constructed callback, which never accepts.
std::atomic<uint64_t> g_callback_ids{1};
std::atomic<uint64_t> g_completion_ids{1};

const support::ScriptLocal<std::unique_ptr<Receiver>> t_receiver;
// The functions stay on the thread that added them; only their numbers travel through the queue.
const support::ScriptLocal<std::unordered_map<uint64_t, std::function<void()>>> t_completions;

struct CaptureState {
    uint32_t scope_depth = 0;
    bool in_scope = false;
    // Guarded calls entered since the innermost capture scope opened, because opening a scope sets
    // this back to 0.
    uint32_t guarded_depth = 0;
};
namespace slot = ::tavun::errors::capture_slot;
thread_local CaptureState t_capture;

bool same_target(const std::optional<Target>& a, const std::optional<Target>& b) { return a == b; }

int make_wake_fd() {
    // Non-blocking in both directions: `consume_wake` returns at once when nothing was signalled,
    // and `wake` cannot hang on a full counter.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) fatal("device: cannot create the wake descriptor");
    return fd;
}

struct WakeHook {
    std::mutex lock;
    void (*hook)() = nullptr;
};
WakeHook& wake_hook() {
    static auto* w = new WakeHook;
    return *w;
}

// Splits the queue: this target's entries in order; the rest stay.
std::deque<QueuedEvent> take_batch(const std::optional<Target>& me) {
    std::deque<QueuedEvent> batch;
    EventQueue& q = queue();
    std::lock_guard<std::mutex> g(q.lock);
    // Other targets' events stay where they are: only the entries after the
    // first of ours move (closing the gaps in order), so a drain with many
    // foreign events queued costs a scan, not a copy of the queue.
    std::deque<QueuedEvent>& ev = q.events;
    size_t first = 0;
    while (first < ev.size() && !same_target(ev[first].target, me)) ++first;
    if (first == ev.size()) return batch;
    // `keep` is the next slot for a foreign event. With B1 A1 B2 A2 B3 queued and A draining,
    // `first` and `keep` start at 1, B2 moves to slot 1 and B3 to slot 2; the erase from 3 leaves
    // B1 B2 B3, and the batch holds A1 A2.
    size_t keep = first;
    for (size_t i = first; i < ev.size(); ++i) {
        if (same_target(ev[i].target, me)) {
            batch.push_back(std::move(ev[i]));
        } else {
            if (keep != i) ev[keep] = std::move(ev[i]);
            ++keep;
        }
    }
    ev.erase(ev.begin() + static_cast<std::ptrdiff_t>(keep), ev.end());
    return batch;
}

// Runs a native task inside a capture scope; the exception it leaves, if any.
std::optional<Pval> run_native(std::function<void()>& task) {
    CaptureScope scope;
    try {
        task();
    } catch (const callable::ScriptThrow& t) {
        capture_thrown(t.value);
    } catch (const errors::Raise& r) {
        // A raise that carries no script object yet gets one built from its class name and
        // message, so the drain handles a single form of exception.
        if (r.has_thrown())
            capture_thrown(r.thrown());
        else
            capture_thrown(errors::new_exception_of_class(r.class_name(), value::from_str(r.message()),
                                                          value::integer(0)));
    }
    // The task's own scope is closing: the exception is the drain's.
    return slot::take();
}

// A delivered callback's arguments as script values, in order.
std::vector<Pval> converted(const DList& args) {
    std::vector<Pval> values;
    values.reserve(args.size());
    for (const DVal& a : args) values.push_back(a.to_pval());
    return values;
}

// One guarded call of a delivered callback with its converted arguments.
support::Outcome call_converted(Pval callable, std::vector<Pval>& values) {
    struct Guarded {
        Guarded() { ++t_capture.guarded_depth; }
        // Runs on unwinding too, so a runtime error leaving the call cannot leave the depth
        // raised.
        ~Guarded() { --t_capture.guarded_depth; }
    } guarded;
    return ::tavun::gc::fibers::call_guarded(callable, values.data(), static_cast<uint32_t>(values.size()));
}

support::Outcome call_delivered(Pval callable, const DList& args) {
    std::vector<Pval> values = converted(args);
    return call_converted(callable, values);
}

}  // namespace

// ---- targets and receivers ----

std::optional<Target> Target::current() {
    // The heap pointer alone would not do: the thread id keeps two threads that share a heap from
    // taking each other's events.
    native_roots::HeapRef heap = native_roots::current_heap();
    if (!heap) return std::nullopt;
    return Target{heap.get(), support::script_thread()};
}

void Receiver::close() {
    // The flag falls before the queue is swept. Posts test it under the queue's lock, so a post
    // either got in earlier and is swept below, or sees the closed flag and queues nothing. The
    // exchange also makes a second close, such as the destructor's, do nothing.
    if (!accepting->exchange(false)) return;
    {
        EventQueue& q = queue();
        // Outlives the lock guard below, so the arguments and callbacks of swept events are
        // destroyed with the queue unlocked.
        std::deque<QueuedEvent> gone;
        {
            std::lock_guard<std::mutex> g(q.lock);
            std::deque<QueuedEvent> rest;
            for (QueuedEvent& e : q.events) {
                if (e.target && *e.target == target)
                    gone.push_back(std::move(e));
                else
                    rest.push_back(std::move(e));
            }
            q.events.swap(rest);
        }
    }
    for (auto& w : pins)
        if (auto p = w.lock()) p->release();
    pins.clear();
}

// A later capture on this thread makes a fresh receiver; callbacks of the old one stay closed.
void close_receiver() { t_receiver->reset(); }

// ---- callbacks ----

Callback Callback::capture(Pval callable) {
    Callback cb;
    uint64_t id = g_callback_ids.fetch_add(1, std::memory_order_relaxed);
    if (id == UINT64_MAX) ::tavun::gc::protocol_failure("device callback IDs exhausted");
    cb.id_ = id;
    cb.live_ = std::make_shared<std::atomic<bool>>(true);
    cb.callable_ = callable;
    cb.target_ = Target::current();
    cb.pin_ = std::make_shared<Pin>();
    cb.pin_->lease = native_roots::enroll(&callable, 1);
    // Without a current heap there is no receiver, and only the live flag decides whether the
    // callback accepts.
    if (cb.target_) {
        if (*t_receiver && (*t_receiver)->target.heap != cb.target_->heap)
            ::tavun::gc::protocol_failure("device receiver changed GC heap");
        if (!*t_receiver) *t_receiver = std::make_unique<Receiver>(*cb.target_);
        std::vector<std::weak_ptr<Pin>>& pins = (*t_receiver)->pins;
        // Sweeps dead pins only when the size is a multiple of 64, which spreads the cost over
        // many captures. If 60 of 64 have expired, 4 remain and the next sweep comes at 64 again;
        // if none has, it comes at 128.
        if (!pins.empty() && pins.size() % 64 == 0)
            std::erase_if(pins, [](const std::weak_ptr<Pin>& w) { return w.expired(); });
        pins.push_back(cb.pin_);
        cb.receiver_ = (*t_receiver)->accepting;
        cb.has_receiver_ = true;
    }
    return cb;
}

Callback Callback::from(Pval callable) {
    if (::tavun::gc::startup::automatic_program() && !Target::current())
        ::tavun::gc::protocol_failure("native producer requires a captured device callback");
    return capture(callable);
}

std::string Callback::debug_text() const {
    return std::string("DeviceCallback { accepting: ") + (accepting() ? "true" : "false") + ", .. }";
}

bool Callback::accepting() const {
    if (!live_ || !live_->load(std::memory_order_acquire)) return false;
    if (!has_receiver_) return true;
    // The lock fails once the receiver is destroyed, which counts as closed.
    auto r = receiver_.lock();
    return r && r->load(std::memory_order_acquire);
}

Pval Callback::resolve() const {
    if (!same_target(target_, Target::current()) || !accepting())
        ::tavun::gc::protocol_failure("device callback on a foreign or closed receiver");
    return callable_;
}

void Callback::cancel() const {
    if (!same_target(target_, Target::current()))
        ::tavun::gc::protocol_failure("device callback cancelled on a foreign receiver");
    // The flag is cleared before the root goes. Calls already queued are not removed here; `drain`
    // drops them uncounted when it finds the callback no longer accepting.
    if (live_) live_->store(false, std::memory_order_release);
    if (pin_) pin_->release();
}

Pval Callback::invoke_now(const DList& args) const {
    // Tested before `resolve`, which would end the process for a closed callback instead of giving
    // null.
    if (!accepting()) return value::null();
    Pval callable = resolve();
    support::Outcome o = ::tavun::gc::with_native_borrow([&] { return call_delivered(callable, args); });
    if (o.threw()) {
        // Only a throw directly inside a capture scope is kept. With a guarded call active in
        // between, it is raised so that it reaches that guard.
        if (in_capture_scope() && !guarded_call_active()) {
            capture_thrown(o.value);
            return value::null();
        }
        callable::throw_script(o.value);
    }
    return o.returned() ? o.value : value::null();
}

std::optional<Callback> cb_arg(Args args, size_t index) {
    if (index >= args.size() || type_code(args[index]) <= TAVUN_T_NULL) return std::nullopt;
    if (!callable::is_callable(args[index])) return std::nullopt;
    return Callback::from(keep(args[index]));
}

// ---- posting ----

bool post_callback(const Callback& callback, DList args) {
    {
        EventQueue& q = queue();
        std::lock_guard<std::mutex> g(q.lock);
        // Must be tested under the queue's lock, or a receiver could close and sweep between the
        // test and the push, leaving an event behind for a dead target.
        if (!callback.accepting()) return false;
        q.events.push_back(QueuedEvent{callback.target(), CallbackEvent{std::move(args), callback}});
    }
    // Called with the queue unlocked: `wake` takes the signal lock, and `poll` takes the queue's
    // lock while holding that one, so waking from inside the block could deadlock.
    wake();
    return true;
}

void post_opt(const std::optional<Callback>& callback, DList args) {
    if (callback) post_callback(*callback, std::move(args));
}

void post_native(const Callback& callback, std::function<void()> task) {
    {
        EventQueue& q = queue();
        std::lock_guard<std::mutex> g(q.lock);
        if (!callback.accepting()) return;
        q.events.push_back(QueuedEvent{callback.target(), NativeEvent{callback, std::move(task)}});
    }
    wake();
}

// Call this on the thread the callback belongs to, since the posted task looks the number up in
// the map of the thread that drains it.
uint64_t add_completion(std::function<void()> run) {
    uint64_t id = g_completion_ids.fetch_add(1, std::memory_order_relaxed);
    if (id == UINT64_MAX) fatal("native completion IDs exhausted");
    t_completions->emplace(id, std::move(run));
    return id;
}

void post_completion(const Callback& callback, uint64_t completion_id) {
    post_native(callback, [callback, completion_id] {
        // Tested again at delivery, because the callback may have been cancelled after the post.
        if (!callback.accepting()) return;
        auto it = t_completions->find(completion_id);
        if (it == t_completions->end()) return;
        // Moved out and erased before it runs, so `run` may add completions without disturbing the
        // iterator, and a second post of the same number finds nothing.
        std::function<void()> run = std::move(it->second);
        t_completions->erase(it);
        run();
    });
}

size_t pending_completions() { return t_completions->size(); }
void drop_completions() { t_completions->clear(); }

// ---- waking ----

struct Signal {
    std::mutex lock;
    std::condition_variable cv;
};
Signal& signal() {
    static auto* s = new Signal;
    return *s;
}

int wake_fd() {
    static const int fd = make_wake_fd();
    return fd;
}

bool consume_wake() {
    uint64_t n = 0;
    // One read returns the whole eventfd count and resets it: after three wakes the first call
    // gives true and the next gives false.
    return read(wake_fd(), &n, sizeof n) == static_cast<ssize_t>(sizeof n);
}

void set_wake_hook(void (*hook)()) {
    WakeHook& w = wake_hook();
    std::lock_guard<std::mutex> g(w.lock);
    w.hook = hook;
}

void notify() {
    Signal& s = signal();
    // Taking the lock closes the gap in `poll` between finding no event and starting to sleep: the
    // notification comes either before that check or once the wait has begun.
    std::lock_guard<std::mutex> g(s.lock);
    s.cv.notify_all();
}

void wake() {
    notify();
    uint64_t one = 1;
    // A full counter already wakes the loop; nothing is lost by a failed add.
    [[maybe_unused]] ssize_t n = write(wake_fd(), &one, sizeof one);
    WakeHook& w = wake_hook();
    std::lock_guard<std::mutex> g(w.lock);
    // Runs with the hook lock held, so `set_wake_hook` cannot return while the old hook is still
    // running. The hook must not call `wake` or `set_wake_hook` itself, as both take this same
    // lock.
    if (w.hook) w.hook();
}

void wait_signal_ms(int64_t ms) {
    if (ms <= 0) return;
    Signal& s = signal();
    std::unique_lock<std::mutex> g(s.lock);
    // Waits without a condition, so it can end early on an unrelated notification; callers must
    // check their own state again.
    s.cv.wait_for(g, std::chrono::milliseconds(ms));
}

// ---- delivery ----

uint64_t drain() {
    // An exception already waiting belongs to someone else; running more script now could mix a
    // second one with it.
    if (slot::holds()) return 0;
    std::optional<Target> me = Target::current();
    uint64_t count = 0;
    std::optional<Pval> thrown;
    ::tavun::gc::with_native_borrow([&] {
        // An exception a delivered callback left in the capture slot waits
        // for its owner: no further batch is taken, so what is still queued
        // stays queued.
        while (!slot::holds()) {
            // Events posted by the handlers of one batch are picked up by the next round, within
            // the same drain.
            std::deque<QueuedEvent> batch = take_batch(me);
            if (batch.empty()) return;
            // A taken event is never put back: each leaves the batch as it
            // is handled (its arguments and references released with it),
            // and whatever a throw or a pending capture leaves in the batch
            // is discarded with it, as is the rest when a runtime error
            // raised inside a call leaves as it is.
            while (!batch.empty()) {
                if (slot::holds()) return;
                QueuedEvent e = std::move(batch.front());
                batch.pop_front();
                if (auto* n = std::get_if<NativeEvent>(&e.body)) {
                    thrown = run_native(n->task);
                    if (thrown) return;
                    ++count;
                    continue;
                }
                auto& c = std::get<CallbackEvent>(e.body);
                if (!c.callback.accepting()) continue;
                std::vector<Pval> values = converted(c.args);
                Pval callable = c.callback.resolve();
                // Counted before the callable test, so an event whose value can no longer be
                // called still counts as delivered.
                ++count;
                if (!callable::is_callable(callable)) continue;
                support::Outcome o = call_converted(callable, values);
                if (o.threw()) {
                    thrown = o.value;
                    return;
                }
            }
        }
    });
    if (!thrown) {
        if (count) request_redraw();
        return count;
    }
    // Raised only here, after the native borrow has ended, rather than from inside the lambda.
    if (!in_capture_scope() || guarded_call_active()) callable::throw_script(*thrown);
    capture_thrown(*thrown);
    return 0;
}

bool has_pending_for_current() {
    std::optional<Target> me = Target::current();
    EventQueue& q = queue();
    std::lock_guard<std::mutex> g(q.lock);
    for (const QueuedEvent& e : q.events)
        if (same_target(e.target, me)) return true;
    return false;
}

size_t queued_events() {
    EventQueue& q = queue();
    std::lock_guard<std::mutex> g(q.lock);
    return q.events.size();
}

namespace {

// Set once by the virtual layer before any script runs; read by every poll.
std::atomic<bool (*)()> g_virtual_active{nullptr};
std::atomic<void (*)(uint64_t)> g_virtual_advance{nullptr};

}  // namespace

void register_virtual_layer(VirtualLayer layer) {
    // `advance` is stored before `active`, and `poll` loads them in the opposite order, so a poll
    // that sees the new `active` also sees its `advance`.
    g_virtual_advance.store(layer.advance, std::memory_order_release);
    g_virtual_active.store(layer.active, std::memory_order_release);
}

uint64_t poll(int64_t ms) {
    if (ms < 0) ms = 0;
    bool (*const active)() = g_virtual_active.load(std::memory_order_acquire);
    void (*const advance)(uint64_t) = g_virtual_advance.load(std::memory_order_acquire);
    if (active && advance && active()) {
        // Delivers what is already queued before time moves, so even a poll of 0 ms drains once.
        uint64_t total = drain();
        int64_t left = ms;
        while (left > 0) {
            // A poll of 25 ms advances by 10, 10 and 5. Unlike the real-time branch, it runs
            // through the whole time and sums the deliveries.
            int64_t step = left < 10 ? left : 10;
            advance(static_cast<uint64_t>(step));
            total += drain();
            left -= step;
        }
        return total;
    }
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms);
    pump();
    // Returns at the first drain that delivers something. With 0 ms this single pump and drain is
    // all that happens.
    if (uint64_t n = drain()) return n;
    while (clock::now() < deadline) {
        {
            Signal& s = signal();
            std::unique_lock<std::mutex> g(s.lock);
            // Checked while holding the signal lock: a post made after this check must wait for
            // that lock to notify, so its wake reaches the sleep below.
            if (!has_pending_for_current()) {
                clock::duration left = deadline - clock::now();
                // Caps each sleep so that `pump` runs again even when nobody signals. A quiet poll
                // of 40 ms sleeps about 15, 15 and 10 ms.
                clock::duration slice = std::chrono::milliseconds(15);
                s.cv.wait_for(g, left < slice ? left : slice);
            }
        }
        pump();
        if (uint64_t n = drain()) return n;
    }
    return 0;
}

// ---- capture scope ----

CaptureScope::CaptureScope() : saved_guarded_(t_capture.guarded_depth), saved_in_scope_(t_capture.in_scope) {
    ++t_capture.scope_depth;
    // Starts the count afresh so that throws in this scope are kept even when it opens inside a
    // guarded call. If a delivered callback at depth 1 polls and a native task runs, the task sees
    // 0, and the destructor puts the 1 back.
    t_capture.guarded_depth = 0;
    t_capture.in_scope = true;
}

CaptureScope::~CaptureScope() {
    --t_capture.scope_depth;
    t_capture.guarded_depth = saved_guarded_;
    t_capture.in_scope = saved_in_scope_;
}

bool in_capture_scope() { return t_capture.scope_depth > 0 && t_capture.in_scope; }
bool guarded_call_active() { return t_capture.guarded_depth > 0; }
bool has_captured() { return slot::holds(); }

void capture_thrown(Pval thrown) {
    if (slot::holds()) return;
    slot::store(keep(thrown));
}

std::optional<Pval> take_pending() {
    if (!slot::holds()) return std::nullopt;
    // Inside a scope the exception is left for the scope's owner to take.
    if (in_capture_scope() && !guarded_call_active()) return std::nullopt;
    return slot::take();
}

void raise_pending_capture() {
    if (auto p = take_pending()) callable::throw_script(*p);
}

}  // namespace tavun::device
