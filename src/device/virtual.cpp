/*
 * Runs simulated devices on a clock that moves only when told to. Code asks whether the virtual
 * mode is on, reads simulated values by key and adds timers; advancing the clock then runs the due
 * timers in order and steps the device objects. Mode override, simulated values, clock, timers and
 * log share one script-local state, while atomics hold the process-wide mode and the timer ids.
 * Permission questions are answered from the simulated values in virtual mode and by the platform
 * otherwise.
 */
#include "device/virtual.h"

#include <atomic>
#include <map>
#include <memory>

#include "device/device.h"
#include "device/hub.h"
#include "device/platform.h"
#include "gc/native_borrow.h"
#include "gc/native_roots.h"
#include "support/env.h"
#include "value/utf8.h"
#include "support/script_local.h"

namespace tavun::device {

namespace native_roots = ::tavun::gc::native_roots;

namespace {

std::atomic<bool> g_virtual_set{false};
std::atomic<bool> g_virtual_value{false};
std::atomic<uint64_t> g_timer_ids{1};

enum class Override : uint8_t { UNSET, OFF, ON };

// A pending callback, due at a reading of the virtual clock. The lease is null when enrolling gave
// none; otherwise it is held until the task has run or the timer is dropped.
struct Timer {
    uint64_t due;
    uint64_t id;
    std::function<void()> task;
    std::unique_ptr<native_roots::Lease> lease;
};

struct VirtualState {
    Override mode = Override::UNSET;
    std::map<std::string, DVal, std::less<>> sims;
    uint64_t clock = 0;
    std::vector<Timer> timers;
    std::vector<std::string> log;
};
const support::ScriptLocal<VirtualState> t_virtual;

bool has_current_heap() { return native_roots::current_heap() != nullptr; }

// The earliest due timer at or before `target` (smallest id among equals).
std::optional<size_t> next_due(uint64_t target) {
    // Gives an index into the timer vector, valid only until that vector changes. Ids grow as
    // timers are added, so of two timers due at 50 the one added first runs first.
    std::optional<size_t> best;
    const std::vector<Timer>& ts = t_virtual->timers;
    for (size_t i = 0; i < ts.size(); ++i) {
        if (ts[i].due > target) continue;
        if (!best || ts[i].due < ts[*best].due || (ts[i].due == ts[*best].due && ts[i].id < ts[*best].id))
            best = i;
    }
    return best;
}

void run_timer(Timer& t) {
    // A leased timer must run where its lease is current, and the lease is given up only after the
    // task has finished.
    if (t.lease) t.lease->assert_current();
    ::tavun::gc::with_native_borrow([&] { t.task(); });
    t.lease.reset();
}

// The queue's poll runs virtual steps through this layer.
[[maybe_unused]] const bool g_registered = (register_virtual_layer({&is_virtual, &advance}), true);

}  // namespace

bool is_virtual() {
    // The first source that has an opinion decides: the script's own override, then the
    // process-wide setting, then the environment variable, and finally whether the UI is headless.
    if (t_virtual->mode != Override::UNSET && has_current_heap()) return t_virtual->mode == Override::ON;
    if (g_virtual_set.load(std::memory_order_acquire)) return g_virtual_value.load(std::memory_order_acquire);
    std::optional<std::string> env = support::env_get("TAVUN_VIRTUAL_DEVICES");
    if (env && value::utf8::is_valid(*env) && *env != "0") return true;
    // The flag is a plain bool of the UI context: read without a borrow, so
    // that the question may also be asked while the collector shuts down.
    return ui_headless();
}

void set_virtual(bool on) {
    if (has_current_heap()) {
        t_virtual->mode = on ? Override::ON : Override::OFF;
        return;
    }
    // The value is stored before the flag that announces it, so a thread that sees g_virtual_set
    // as true also sees the matching value.
    g_virtual_value.exchange(on, std::memory_order_acq_rel);
    g_virtual_set.exchange(true, std::memory_order_acq_rel);
}

void simulate(std::string key, DVal value) { t_virtual->sims.insert_or_assign(std::move(key), std::move(value)); }

std::optional<DVal> sim(std::string_view key) {
    auto it = t_virtual->sims.find(key);
    if (it == t_virtual->sims.end()) return std::nullopt;
    return it->second;
}

void clear_simulated() { t_virtual->sims.clear(); }

bool has_sim(std::string_view key) { return t_virtual->sims.find(key) != t_virtual->sims.end(); }

uint64_t vnow() { return t_virtual->clock; }

uint64_t add_vtimer(uint64_t delay, std::function<void()> task) {
    // Relaxed order is enough because the counter only has to hand out distinct ids.
    uint64_t id = g_timer_ids.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<native_roots::Lease> lease;
    if (std::optional<native_roots::Lease> l = native_roots::enroll(nullptr, 0))
        lease = std::make_unique<native_roots::Lease>(std::move(*l));
    t_virtual->timers.push_back(Timer{t_virtual->clock + delay, id, std::move(task), std::move(lease)});
    return id;
}

void cancel_vtimer(uint64_t id) {
    // Cancelled timers are moved out and destroyed at the end of the function, so whatever their
    // tasks captured is released only after erase_if has finished with the vector. An unknown id
    // changes nothing.
    std::vector<Timer> gone;
    std::erase_if(t_virtual->timers, [&](Timer& t) {
        if (t.id != id) return false;
        gone.push_back(std::move(t));
        return true;
    });
}

size_t vtimer_count() { return t_virtual->timers.size(); }

void drop_vtimers() {
    std::vector<Timer> gone;
    // The queue is already empty when the old tasks are destroyed, so a destructor that touches
    // the timers does not meet a half-cleared vector.
    gone.swap(t_virtual->timers);
}

void advance(uint64_t ms) {
    {
        CaptureScope scope;
        ::tavun::gc::with_native_borrow([&] {
            // Leaves only the lambda; the pending capture is still raised below.
            if (!is_virtual()) return;
            uint64_t target = t_virtual->clock + ms;
            // The queue is searched again after each task, so timers added meanwhile can run in
            // the same step. From clock 0, advance(100) runs a timer due at 30; if that adds one
            // with delay 50, it runs at 80.
            while (std::optional<size_t> i = next_due(target)) {
                Timer t = std::move(t_virtual->timers[*i]);
                // Removed before it runs, because the task may add or cancel timers and so
                // invalidate the index.
                t_virtual->timers.erase(t_virtual->timers.begin() + static_cast<std::ptrdiff_t>(*i));
                // The clock shows the due time while the task runs, so delays it requests count
                // from there and not from the end of the step.
                if (t.due > t_virtual->clock) t_virtual->clock = t.due;
                run_timer(t);
            }
            t_virtual->clock = target;
            advance_objects(target);
        });
    }
    // The step's scope is closed: an exception it captured goes to the
    // caller unless an outer scope owns it.
    raise_pending_capture();
}

void push_log(std::string line) { t_virtual->log.push_back(std::move(line)); }
void clear_log() { t_virtual->log.clear(); }
std::vector<std::string> get_log() { return t_virtual->log; }

std::string permission_status(std::string_view kind) {
    if (!is_virtual()) return platform::permission_status(kind);
    std::string key = "permission.";
    key += kind;
    // Looks under a key such as "permission.camera"; a simulated value without a text form, such
    // as a boolean, leaves the default in place.
    if (std::optional<DVal> v = sim(key))
        if (std::optional<std::string> s = v->str()) return *s;
    return "granted";
}

std::optional<std::string> require(std::string_view kind) {
    // Only "denied" blocks; any other status lets the caller go on.
    if (permission_status(kind) != "denied") return std::nullopt;
    std::string k(kind);
    return "Permission denied: " + k + " (Permissions::request(['" + k + "'], ...))";
}

DVal request_permissions(const std::vector<std::string>& kinds, const std::optional<Callback>& callback) {
    if (!is_virtual()) {
        // Here the answers do not come from the return value, which is null; the callback is
        // handed to the platform.
        platform::ask(kinds, callback);
        return DVal();
    }
    DMap answers;
    std::string line = "permissions: ";
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Stricter than require: a status that is neither "granted" nor "denied" is reported as
        // false here, yet passes there.
        answers.emplace_back(kinds[i], DVal(permission_status(kinds[i]) == "granted"));
        if (i) line += ", ";
        line += kinds[i];
    }
    push_log(std::move(line));
    DVal map = DVal::map(std::move(answers));
    // The braces wrap the map in a one-item argument list, so the callback's answers match the
    // returned map.
    post_opt(callback, DList{map});
    return map;
}

}  // namespace tavun::device
