// Halvex\Shared\AsyncApi and Halvex\Client\Model\ApiClient: the backend
// calls of the UI thread. request queues a job and starts queued jobs
// (it delivers nothing: results come only from a tick of their own); tick
// harvests the workers that ended, retries retryable failures after 0.5 s
// doubling to 5 s (at most 10 times, telling a watched job's onRetry of
// each), drops results of an abandoned session
// and calls each job's callback with one result record; then it starts
// queued jobs on runtime threads while fewer than three run. Everything
// here runs on the UI thread; workers share nothing with it but their
// argument (copied into the thread) and their result (taken by join).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <cmath>

#include "api.h"
#include "app.h"
#include "std_lib.h"

namespace halvex::api {

using namespace tavun::std_lib;
using halvex::app::Method;
using halvex::app::method;

namespace {

// The limit counts entries in ASYNC_ACTIVE, so a job whose thread could not start also uses a slot
// until it is harvested.
constexpr int MAX_WORKERS = 3;
// Counts repeats, not sends: with the first attempt a job can make 11 transfers.
constexpr int64_t MAX_RETRIES = 10;
// spawn_guarded looks the worker up by this name, so it must be the one register_api_classes
// registers. sizeof minus 1 leaves out the closing NUL.
constexpr char WORKER[] = "__tavun_closure_171";

double microtime_clock() {
    Pval t = tavun_microtime(true);
    double d;
    // The payload holds the bits of a double; copying them reads the value without an aliasing
    // cast or a numeric conversion.
    std::memcpy(&d, &t.payload, sizeof d);
    return d;
}
Pval spawn_thread(Pval callable, Pval argument) { return tavun_thread_spawn(callable, argument); }

std::atomic<Clock> g_clock{&microtime_clock};
std::atomic<Spawn> g_spawn{&spawn_thread};
// Source of the negative ids for jobs that got no thread. It only grows, so two such jobs never
// share a key in ASYNC_ACTIVE.
std::atomic<int64_t> g_unstarted{0};
std::atomic<QueuedHook> g_queued{nullptr};

// Both the setting of ready_at and the test against it read this clock, so a replaced clock moves
// the two together.
double now() { return g_clock.load()(); }

using halvex::app::get;
using halvex::app::put;
Pval member(Pval array, const char* key) { return tavun_array_get_quiet(array, str(key)); }

// Stands in for a result that is not an array. Its code is not "network_unknown", so
// http_transport_can_retry refuses it and the job ends at once; unknown is true because nothing
// tells how far the worker got.
Pval worker_failure() {
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
    f[0] = tavun_array_set(f[0], str("ok"), boolean(false));
    f[0] = tavun_array_set(f[0], str("status"), integer(0));
    f[0] = tavun_array_set(f[0], str("code"), str("worker_failed"));
    f[0] = tavun_array_set(f[0], str("message"), str("请求未完成，请重试"));
    f[0] = tavun_array_set(f[0], str("unknown"), boolean(true));
    return f.leave(f[0]);
}

// Matches the end of the path only: "/api/v1/x/messages" passes, while "/api/v1/messages/5" and
// "/messages?x=1" do not.
bool is_viewport_path(std::string_view path) {
    for (std::string_view word : {"/messages", "/confirm", "/ui-adaptations", "/answers", "/resume"})
        if (path.size() >= word.size() && path.substr(path.size() - word.size()) == word) return true;
    return false;
}

// The callback's return value is ignored, and an exception from it passes through
// harvest_and_start to run_tick.
void deliver(Pval callback, Pval result) {
    Pval arg[1] = {result};
    tavun_call_callable(callback, arg, 1);
}

// A started thread, or null when the thread could not be started.
Pval spawn_guarded(Pval request) {
    Frame<3> f;
    f.enter_with({request});
    Try t;
    TAVUN_TRY(t) {
        f[1] = tavun_closure_new(WORKER, sizeof WORKER - 1, nullptr, 0);
        f[2] = g_spawn.load()(f[1], f[0]);
        t.close();
    } else {
        t.caught();
        f[2] = null();
    }
    // Anything but a thread value becomes null, so the caller has a single failure case to test.
    if (type_of(f[2]) != TAVUN_T_THREAD) f[2] = null();
    return f.leave(f[2]);
}

// A copy of `array` without `key`, the other entries in their order.
Pval without_key(Pval array, Pval key) {
    Frame<3> f;
    f.enter_with({array, key});
    f[2] = tavun_new_array();
    const uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++) {
        Pval k = tavun_array_iter_key(f[0], i);
        // Entries are set under their own keys, not pushed, because the keys of ASYNC_ACTIVE are
        // thread ids that must survive the removal of a neighbour.
        if (!truthy(tavun_identical(k, f[1]))) f[2] = tavun_array_set(f[2], k, tavun_share(tavun_array_iter_val(f[0], i)));
    }
    return f.leave(f[2]);
}

// Steps 2 and 3 of a tick: harvest, then start.
void harvest_and_start(Pval self) {
    // 0 self, 1 snapshot, 2 entry, 3 result, 4 jobs, 5 active, 6 job,
    // 7 thread, 8 scratch
    Frame<9> f;
    f.enter_with({self});
    // The loop walks the array as it stood at the start, while each harvested worker is taken out
    // of the current field.
    f[1] = tavun_share(get(f[0], ASYNC_ACTIVE));
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = tavun_share(tavun_array_iter_val(f[1], i));
        f[7] = member(f[2], "thread");
        // A running worker is skipped, so the join below is reached only for one that has ended
        // and does not hold up the UI thread.
        if (truthy(tavun_thread_is_alive(f[7]))) continue;
        f[3] = halvex::app::join_guarded(f[7]);
        // Removal comes before the epoch test, so an abandoned worker also frees its slot, and
        // before delivery, so a callback that throws cannot get the same result again on the next
        // tick.
        put(f[0], ASYNC_ACTIVE, without_key(get(f[0], ASYNC_ACTIVE), tavun_array_iter_key(f[1], i)));
        // The epoch is read anew for each entry: if one callback calls reset, the results of old
        // workers later in this same loop are dropped too.
        if (!truthy(tavun_identical(member(f[2], "epoch"), get(f[0], ASYNC_EPOCH)))) continue;
        if (!is_arr(f[3])) f[3] = worker_failure();
        if (truthy(http_transport_can_retry(member(f[2], "request"), f[3]))) {
            const int64_t retries = intval(member(f[2], "retries"));
            if (retries < MAX_RETRIES) {
                // Retries 0, 1, 2, 3 give 0.5, 1, 2 and 4 s; from 4 on, 0.5 * 2^4 = 8 is cut to 5
                // s. All ten waits add up to 37.5 s, transfers not counted.
                const int64_t k = std::min<int64_t>(4, retries);  // the new count minus 1
                const double delay = std::min(5.0, 0.5 * std::pow(2.0, static_cast<double>(k)));
                f[2] = tavun_array_set_cow(f[2], str("retries"), integer(retries + 1));
                f[2] = tavun_array_set_cow(f[2], str("ready_at"), floating(now() + delay));
                // The joined thread is dropped and the entry becomes a queued job again. Its
                // request is unchanged, so the retry carries the same idempotency key and upload
                // boundary.
                f[2] = tavun_array_unset_cow(f[2], str("thread"));
                f[4] = tavun_array_push_cow(tavun_share(get(f[0], ASYNC_JOBS)), f[2]);
                put(f[0], ASYNC_JOBS, f[4]);
                continue;
            }
            // Reached only by a retryable failure with its ten retries used up. The code and the
            // unknown flag stay as the transport set them; only the message is replaced and the
            // count added.
            f[3] = tavun_array_set_cow(f[3], str("message"), str("连接失败，已重试10次，请稍后重试"));
            f[3] = tavun_array_set_cow(f[3], str("retries"), integer(retries));
        }
        deliver(member(f[2], "callback"), f[3]);
    }

    for (;;) {
        if (tavun_array_count(get(f[0], ASYNC_ACTIVE)) >= MAX_WORKERS) break;
        f[4] = tavun_share(get(f[0], ASYNC_JOBS));
        const uint64_t count = tavun_array_count(f[4]);
        if (count == 0) break;
        // pick equal to count means that no job is ready yet.
        uint64_t pick = count;
        for (uint64_t j = 0; j < count; j++) {
            Pval ready_at = member(tavun_array_iter_val(f[4], j), "ready_at");
            // The first ready job in queue order wins. A job waiting for its retry does not hold
            // up those behind it, and a new job, with ready_at 0.0, is ready at once.
            if (tavun_is_truthy(tavun_gte(floating(now()), ready_at))) {
                pick = j;
                break;
            }
        }
        if (pick == count) break;
        f[6] = tavun_share(tavun_array_iter_val(f[4], pick));
        f[8] = tavun_new_array();
        for (uint64_t j = 0; j < count; j++)
            if (j != pick) f[8] = tavun_array_push(f[8], tavun_share(tavun_array_iter_val(f[4], j)));
        // The job leaves the queue before it is started, so it is never both queued and active and
        // cannot be picked twice.
        put(f[0], ASYNC_JOBS, f[8]);
        // A job of an earlier epoch is dropped without a callback, and the loop looks for another.
        if (!truthy(tavun_identical(member(f[6], "epoch"), get(f[0], ASYNC_EPOCH)))) continue;
        f[7] = spawn_guarded(member(f[6], "request"));
        f[6] = tavun_array_set_cow(f[6], str("thread"), f[7]);
        // A worker that could not start keeps its slot under an id no thread
        // has (thread ids are positive), without a thread: the next tick
        // harvests it as a worker that returned nothing, so the job still
        // ends in one result, delivered inside a tick as every result is.
        f[8] = type_of(f[7]) == TAVUN_T_NULL ? integer(-g_unstarted.fetch_add(1) - 1) : tavun_thread_get_id(f[7]);
        f[5] = tavun_array_set_cow(tavun_share(get(f[0], ASYNC_ACTIVE)), f[8], f[6]);
        put(f[0], ASYNC_ACTIVE, f[5]);
    }
    f.leave();
}

Pval run_tick(Pval self);

}  // namespace

// Null restores the built-in function here and in set_spawn; for the queued hook, null means that
// nothing is called.
void set_clock(Clock clock) { g_clock.store(clock ? clock : &microtime_clock); }
void set_spawn(Spawn spawn) { g_spawn.store(spawn ? spawn : &spawn_thread); }
void set_queued_hook(QueuedHook hook) { g_queued.store(hook); }

// Runs on the worker thread with the request record alone; what it returns is what the join in
// harvest_and_start yields.
Pval api_worker(Pval request) { return http_transport_perform(request); }

Pval async_api_initialize(Pval self) {
    put(self, ASYNC_JOBS, tavun_new_array());
    put(self, ASYNC_ACTIVE, tavun_new_array());
    put(self, ASYNC_EPOCH, integer(0));
    put(self, ASYNC_TICKING, boolean(false));
    put(self, ASYNC_TOKEN, str(""));
    return null();
}

// The parent's fields are filled by a direct call, since the class row of ApiClient names only
// this initializer.
Pval api_client_initialize(Pval self) {
    async_api_initialize(self);
    put(self, API_CLIENT_MOBILE_ROOT, null());
    return null();
}

Pval async_api_construct(Pval self, Pval config) {
    put(self, ASYNC_CONFIG, config);
    return null();
}

Pval api_client_construct(Pval self, Pval config) { return async_api_construct(self, config); }

// Running workers are not stopped: they keep their slots until a tick harvests them, sees the old
// epoch and discards their results. Queued jobs are dropped with no callback.
Pval async_api_reset(Pval self, Pval token) {
    Frame<2> f;
    f.enter_with({self, or_default(token, str(""))});
    put(f[0], ASYNC_EPOCH, integer(intval(get(f[0], ASYNC_EPOCH)) + 1));
    put(f[0], ASYNC_TOKEN, strval(f[1]));
    put(f[0], ASYNC_JOBS, tavun_new_array());
    return f.leave(null());
}

// Null means no viewport, and queue_request then leaves the member out; ApiClient overrides this.
Pval async_api_mobile_viewport(Pval) { return null(); }

// Gives [width, height - 80], or null without a root or when either number is not positive. Bounds
// of 390 by 844 give [390, 764], which the transport sends as "390x764"; a height of 80 gives
// null.
Pval api_client_mobile_viewport(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    f[1] = get(f[0], API_CLIENT_MOBILE_ROOT);
    if (type_of(f[1]) == TAVUN_T_NULL || is_absent(f[1])) return f.leave(null());
    f[1] = tavun_call_method_dynamic(f[1], "getBounds", 9, nullptr, 0);
    const int64_t width = intval(member(f[1], "width"));
    const int64_t height = intval(member(f[1], "height")) - 80;
    if (width <= 0 || height <= 0) return f.leave(null());
    f[1] = tavun_new_array();
    f[1] = tavun_array_push(f[1], integer(width));
    f[1] = tavun_array_push(f[1], integer(height));
    return f.leave(f[1]);
}

namespace {

// Splits the call in two: the request record is all the worker gets, while the callback, epoch and
// retry state stay in the job on the UI thread.
Pval queue_request(Pval self, Pval method, Pval path, Pval body, Pval callback, Pval key, Pval upload) {
    // 0 self, 1 method, 2 path, 3 body, 4 callback, 5 key, 6 upload,
    // 7 record, 8 config, 9 scratch, 10 job
    Frame<11> f;
    f.enter_with({self, method, path, or_default(body, null()), callback, or_default(key, str("")),
                  or_default(upload, null())});
    f[8] = get(f[0], ASYNC_CONFIG);
    f[7] = tavun_new_array();
    f[7] = tavun_array_set(f[7], str("origin"), tavun_share(halvex::app::prop(f[8], "origin")));
    f[7] = tavun_array_set(f[7], str("method"), f[1]);
    f[7] = tavun_array_set(f[7], str("path"), f[2]);
    // Token, origin and device id are fixed when the job is queued; a retry sends these values,
    // not later ones.
    f[7] = tavun_array_set(f[7], str("token"), get(f[0], ASYNC_TOKEN));
    f[7] = tavun_array_set(f[7], str("idempotency_key"), f[5]);
    f[7] = tavun_array_set(f[7], str("device_id"), tavun_share(halvex::app::prop(f[8], "deviceId")));
    if (is_str(f[1]) && bytes(f[1]) == "POST" && is_str(f[2]) && is_viewport_path(bytes(f[2]))) {
        // Called by name on the object, so that a subclass's override is the one that runs.
        f[9] = tavun_call_method_dynamic(f[0], "mobileViewport", 14, nullptr, 0);
        if (type_of(f[9]) != TAVUN_T_NULL) f[7] = tavun_array_set(f[7], str("mobile_viewport"), f[9]);
    }
    // Null means no body at all, whereas an empty array is kept and goes out as "{}".
    if (type_of(f[3]) != TAVUN_T_NULL) f[7] = tavun_array_set(f[7], str("body"), tavun_share(f[3]));
    if (type_of(f[6]) != TAVUN_T_NULL) {
        f[7] = tavun_array_set(f[7], str("upload"), f[6]);
        // 16 random bytes become 32 hex digits, so the boundary has 38 characters. Choosing it
        // here keeps it the same over all retries.
        f[9] = cat({"halvex", bytes(tavun_fn_bin2hex(tavun_fn_random_bytes(integer(16))))});
        f[7] = tavun_array_set(f[7], str("upload_boundary"), f[9]);
    }
    f[10] = tavun_new_array();
    f[10] = tavun_array_set(f[10], str("request"), f[7]);
    f[10] = tavun_array_set(f[10], str("callback"), tavun_share(f[4]));
    f[10] = tavun_array_set(f[10], str("epoch"), get(f[0], ASYNC_EPOCH));
    f[10] = tavun_array_set(f[10], str("retries"), integer(0));
    f[10] = tavun_array_set(f[10], str("ready_at"), floating(0.0));
    f[9] = tavun_array_push_cow(tavun_share(get(f[0], ASYNC_JOBS)), f[10]);
    put(f[0], ASYNC_JOBS, f[9]);
    // The hook runs once the job is stored but before the tick, so it sees the job still in the
    // queue.
    if (QueuedHook hook = g_queued.load()) hook(f[0]);
    // A whole tick: the job starts at once, and the results of earlier jobs
    // whose workers have ended are delivered now (never the new job's own).
    run_tick(f[0]);
    return f.leave(null());
}

}  // namespace

Pval async_api_request(Pval self, Pval method, Pval path, Pval body, Pval callback, Pval key, Pval upload) {
    return queue_request(self, method, path, body, callback, key, upload);
}

namespace {

// One tick, guarded against re-entry.
Pval run_tick(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    // A callback that calls request or tick comes back here during a tick and returns at once. Its
    // new job is already queued, and the start loop of the outer tick can still pick it up.
    if (truthy(get(f[0], ASYNC_TICKING))) return f.leave(null());
    put(f[0], ASYNC_TICKING, boolean(true));
    Try t;
    TAVUN_TRY(t) {
        harvest_and_start(f[0]);
        t.close();
    } else {
        Pval e = t.caught();
        // The flag must be cleared before the exception goes on; left set, it would make every
        // later tick return at once and no job would run again.
        put(f[0], ASYNC_TICKING, boolean(false));
        rethrow(e);
    }
    put(f[0], ASYNC_TICKING, boolean(false));
    return f.leave(null());
}

}  // namespace

Pval async_api_tick(Pval self) { return run_tick(self); }

// Yields 32 hex digits. A request other than GET is retried only if it carries such a key.
Pval async_api_key() { return tavun_fn_bin2hex(tavun_fn_random_bytes(integer(16))); }

Pval api_client_new(Pval config) {
    static const char NAME[] = "Halvex\\Client\\Model\\ApiClient";
    Frame<2> f;
    f.enter_with({config});
    f[1] = tavun_new_object(API_CLIENT_CLASS, API_CLIENT_SLOTS, NAME, sizeof NAME - 1);
    // Fills the field defaults, among them the empty queue and epoch 0, that request and tick rely
    // on; the constructor adds only the config.
    tavun_initialize_object(f[1]);
    api_client_construct(f[1], f[0]);
    return f.leave(f[1]);
}

namespace {

using halvex::app::ClassRow;
using halvex::app::METHOD_INSTANCE;
using halvex::app::METHOD_STATIC;
using halvex::app::NO_PARENT;
using halvex::app::Property;

constexpr Property ASYNC_PROPS[] = {{'-', "config"}, {'-', "jobs"},    {'-', "active"},
                                    {'-', "epoch"},  {'-', "ticking"}, {'+', "token"}};
// The counts include self for instance methods: request has 7, self and six arguments, while the
// static key has 0.
const Method ASYNC_METHODS[] = {
    method("__construct", async_api_construct, 2, METHOD_INSTANCE),
    method("reset", async_api_reset, 2, METHOD_INSTANCE),
    method("mobileViewport", async_api_mobile_viewport, 1, METHOD_INSTANCE),
    method("request", async_api_request, 7, METHOD_INSTANCE),
    method("tick", async_api_tick, 1, METHOD_INSTANCE),
    method("key", async_api_key, 0, METHOD_STATIC),
};
const Method TRANSPORT_METHODS[] = {
    method("canRetry", http_transport_can_retry, 2, METHOD_STATIC),
    method("perform", http_transport_perform, 1, METHOD_STATIC),
};
constexpr Property CLIENT_PROPS[] = {{'+', "mobileRoot"}};
// Only the overrides are listed; request, tick and reset come from the parent named in the class
// row.
const Method CLIENT_METHODS[] = {
    method("mobileViewport", api_client_mobile_viewport, 1, METHOD_INSTANCE),
    method("__construct", api_client_construct, 2, METHOD_INSTANCE),
};

const Method DOWNLOAD_METHODS[] = {
    method("run", artifact_download_run, 1, METHOD_STATIC),
    method("chunk", artifact_download_chunk, 3, METHOD_STATIC),
};
constexpr Property RANGE_PROPS[] = {
    {'-', "status"}, {'-', "contentRange"}, {'-', "contentType"}, {'-', "errorBody"}, {'-', "failure"}};
const Method RANGE_METHODS[] = {
    method("__construct", package_range_construct, 1, METHOD_INSTANCE),
    method("receive", package_range_receive, 4, METHOD_INSTANCE),
};

// Classes without fields have a null initializer. ApiClient's row names AsyncApi as its parent,
// which must be registered under the same class id.
const ClassRow API_CLASSES[] = {
    {ASYNC_API_CLASS, "Halvex\\Shared\\AsyncApi", NO_PARENT, ASYNC_PROPS, ASYNC_METHODS,
     reinterpret_cast<const void*>(&async_api_initialize)},
    {HTTP_TRANSPORT_CLASS, "Halvex\\Shared\\HttpTransport", NO_PARENT, {}, TRANSPORT_METHODS, nullptr},
    {API_CLIENT_CLASS, "Halvex\\Client\\Model\\ApiClient", static_cast<int32_t>(ASYNC_API_CLASS), CLIENT_PROPS,
     CLIENT_METHODS, reinterpret_cast<const void*>(&api_client_initialize)},
    {ARTIFACT_DOWNLOAD_CLASS, "Halvex\\Client\\Model\\ArtifactDownload", NO_PARENT, {}, DOWNLOAD_METHODS, nullptr},
    {PACKAGE_RANGE_CLASS, "Halvex\\Client\\Model\\PackageRange", NO_PARENT, RANGE_PROPS, RANGE_METHODS,
     reinterpret_cast<const void*>(&package_range_initialize)},
};

}  // namespace

std::span<const ClassRow> api_classes() { return API_CLASSES; }

// Must run before the first request, because spawn_guarded builds its closure from the name
// registered here.
void register_api_classes() {
    halvex::app::register_classes(API_CLASSES);
    tavun_register_function_gc(WORKER, sizeof WORKER - 1, reinterpret_cast<const void*>(&api_worker), 1,
                               TAVUN_FUNCTION_GC_ABI);
    register_function("__tavun_closure_332", package_range_header, 3);
    register_function("__tavun_closure_333", package_range_write, 6);
}

}  // namespace halvex::api
