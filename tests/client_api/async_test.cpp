// The asynchronous API client against the scripted backend: at most three
// workers, the retry schedule on an injected clock, stale epochs, callbacks
// only inside a tick, the phone viewport, uploads across retries, workers
// that fail or cannot start, a token with CR/LF from a reply, and a hundred
// jobs under injected faults that each end in exactly one result.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api_test.h"
#include "support/eventually.h"

using namespace api_test;
namespace api = halvex::api;
namespace app = halvex::app;

namespace {

// ---- the callback and what it saw ----

struct Delivery {
    // The number bound into the closure when the job was queued; it ties a result to its request.
    int64_t id;
    std::string result;
    bool in_tick;
    // True when the result arrived while the request call for this same id was still on the stack.
    bool in_own_request;
};
std::vector<Delivery> g_deliveries;
bool g_in_tick = false;          // set by the test around request and tick
int64_t g_requesting = -1;       // the id whose request call is running
enum class Then { NOTHING, RESET, REQUEST };
// A one-shot order for the next delivery: the callback puts it back to NOTHING before acting on
// it.
Then g_then = Then::NOTHING;
Pval g_api;
Pval g_last_data;                // the data member of the last result

// The result comes from the client at delivery, while the id is the value bound by
// tavun_closure_new, which follows the call's own argument.
Pval test_callback(Pval result, Pval id) {
    g_deliveries.push_back({static_cast<int64_t>(id.payload), json(result), g_in_tick,
                            static_cast<int64_t>(id.payload) == g_requesting});
    g_last_data = tavun_array_get_quiet(result, S("data"));
    Then then = g_then;
    // Cleared before the reaction runs, so that a delivery caused by that reaction cannot trigger
    // it a second time.
    g_then = Then::NOTHING;
    if (then == Then::RESET) api::async_api_reset(g_api, S(""));
    if (then == Then::REQUEST) {
        Pval nid = tavun_pval_int(900);
        // 17 is the length of the registered name, and the last 1 is the number of bound values.
        Pval cb = tavun_closure_new("test_api_callback", 17, &nid, 1);
        api::async_api_request(g_api, S("GET"), S("/api/v1/nested"), tavun_pval_null(), cb, Pval{}, Pval{});
    }
    return tavun_pval_null();
}
// Stands in for a worker that ends normally but hands back a plain integer where the client
// expects an array.
Pval worker_returns_int(Pval) { return tavun_pval_int(5); }
// Drops the worker closure the client passes and starts the integer worker in its place, so a real
// thread runs but no request is sent.
Pval int_worker_spawn(Pval, Pval argument) {
    return tavun_thread_spawn(tavun_closure_new("test_int_worker", 15, nullptr, 0), argument);
}
// Throws instead of returning a thread, the way a spawn that cannot get one would fail.
Pval failing_spawn(Pval, Pval) {
    tavun::compiled::throw_value(tavun_new_builtin_exception("RuntimeException", 16, S("no thread"), tavun_pval_int(0)));
}

// The phone root: getBounds answers with the size the test sets.
int64_t g_root_width = 390, g_root_height = 844;
// Builds a new array from the two globals at each call, so a test can change the phone's size
// between requests without replacing the root object.
Pval root_get_bounds(Pval) {
    Pval b = tavun_new_array();
    b = tavun_array_set(b, S("x"), tavun_pval_int(0));
    b = tavun_array_set(b, S("y"), tavun_pval_int(0));
    b = tavun_array_set(b, S("width"), tavun_pval_int(g_root_width));
    b = tavun_array_set(b, S("height"), tavun_pval_int(g_root_height));
    return b;
}
// Used both for the class row registered in SetUpTestSuite and for the objects the viewport test
// makes; the two must agree for getBounds to be found.
constexpr uint32_t ROOT_CLASS = 901;

// The injected clock.
double g_now = 1000.0;
// Stands still until a test moves g_now, so a retry delay cannot run out by itself however slow
// the machine is.
double fake_clock() { return g_now; }
// A fast clock for the long runs: fifty times real time.
double fast_clock() {
    using namespace std::chrono;
    // At this rate a retry delay of 5 seconds passes in 0.1 seconds of real time.
    return 50.0 * duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A gate the backend's script waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers both a spurious wake-up and a gate opened before the wait began.
        // The gate never closes again, so later requests pass straight through.
        cv_.wait(l, [&] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Async : public ::testing::Test {
protected:
    // Runs once for the whole suite. The callback and the integer worker are registered by name
    // with their parameter counts, 2 and 1, because closures refer to them by that name.
    static void SetUpTestSuite() {
        register_all();
        tavun_register_function_gc("test_api_callback", 17, reinterpret_cast<const void*>(&test_callback), 2,
                                   TAVUN_FUNCTION_GC_ABI);
        tavun_register_function_gc("test_int_worker", 15, reinterpret_cast<const void*>(&worker_returns_int), 1,
                                   TAVUN_FUNCTION_GC_ABI);
        static const app::Method root_methods[] = {app::method("getBounds", root_get_bounds, 1, app::METHOD_INSTANCE)};
        static const app::ClassRow root[] = {{ROOT_CLASS, "Test\\PhoneRoot", app::NO_PARENT, {}, root_methods, nullptr}};
        app::register_classes(root);
    }
    void SetUp() override {
        g_deliveries.clear();
        g_then = Then::NOTHING;
        g_now = 1000.0;
        api::set_clock(fake_clock);
    }
    void TearDown() override {
        api::set_clock(nullptr);
        // Puts back the normal way of starting workers after a case that replaced it, so the next
        // case gets real ones.
        api::set_spawn(nullptr);
        // Every worker of the case is joined before the next one starts.
        wait_idle();
        g_in_tick = true;
        // The reset drops queued jobs and makes the results still held by workers stale; the tick
        // after it then harvests the finished workers and has nothing left to start.
        api::async_api_reset(g_api, S(""));
        api::async_api_tick(g_api);
        g_in_tick = false;
    }

    // Makes a new client for the backend's own origin and puts it in g_api, which the helpers
    // below all read. It has to come before the first request of a case.
    void make_client(const ScriptedBackend& b) {
        static const char NAME[] = "Halvex\\Shared\\ClientConfig";
        Pval c = tavun_new_object(app::CLIENT_CONFIG_CLASS, app::CONFIG_SLOTS, NAME, sizeof NAME - 1);
        tavun_object_set_prop(c.payload, c.tag, app::CONFIG_ORIGIN, S(b.origin()));
        tavun_object_set_prop(c.payload, c.tag, app::CONFIG_DEVICE_ID, S("0123456789abcdef0123456789abcdef"));
        g_api = api::api_client_new(c);
    }
    // Reads the slot from the client at the time of the call, so the counts below are never a
    // saved copy.
    static Pval prop(uint32_t slot) { return tavun_object_get_prop(g_api.payload, g_api.tag, slot); }
    static uint64_t active() { return tavun_array_count(prop(api::ASYNC_ACTIVE)); }
    static uint64_t queued() { return tavun_array_count(prop(api::ASYNC_JOBS)); }

    // Queues one job whose closure carries the id. The empty defaults for key and upload mean that
    // neither is sent.
    static void request(int64_t id, const char* method, const std::string& path, Pval body = tavun_pval_null(),
                        Pval key = Pval{}, Pval upload = Pval{}) {
        Pval idv = tavun_pval_int(id);
        Pval cb = tavun_closure_new("test_api_callback", 17, &idv, 1);
        // A request runs a tick of its own, so results of earlier jobs may rightly arrive during
        // this call. What must not arrive is the result of the job being queued, which
        // g_requesting lets the callback detect.
        g_in_tick = true;
        g_requesting = id;
        api::async_api_request(g_api, S(method), S(path), body, cb, key, upload);
        g_requesting = -1;
        g_in_tick = false;
    }
    static void tick() {
        g_in_tick = true;
        api::async_api_tick(g_api);
        g_in_tick = false;
    }
    // Waits (in real time) until no worker of the client is still running;
    // the bound is one only a hang reaches.
    static void wait_idle() {
        // This looks at the threads but runs no tick: finished workers stay in the active list,
        // with their results undelivered, until the test ticks. Tests use that to decide which
        // tick does the harvesting. A failed ASSERT here leaves this helper, not the test that
        // called it.
        ASSERT_TRUE(tavun_test::eventually([] {
            Pval a = prop(api::ASYNC_ACTIVE);
            for (uint64_t k = 0; k < tavun_array_iter_len(a); k++)
                if (tavun_is_truthy(
                        tavun_thread_is_alive(tavun_array_get_quiet(tavun_array_iter_val(a, k), S("thread")))))
                    return false;
            return true;
        })) << "a worker never ended";
    }
    static bool wait_for(const std::function<bool()>& cond) { return tavun_test::eventually(cond); }
    // Checks the deliveries recorded since the list was last cleared, so a test that clears it
    // halfway checks its later part.
    static void expect_all_inside_ticks() {
        for (const Delivery& d : g_deliveries) {
            EXPECT_TRUE(d.in_tick) << d.id;
            EXPECT_FALSE(d.in_own_request) << d.id << " delivered inside the request call that queued it";
        }
    }
};

TEST_F(Async, AtMostThreeWorkers) {
    // Declared before the backend, so it is destroyed after it and the script never waits at a
    // dead gate.
    Gate gate;
    ScriptedBackend b([&](const BackendRequest&) {
        gate.wait();
        return BackendReply::ok();
    });
    make_client(b);
    // No explicit tick is needed to fill the slots: the tick inside each request starts a job
    // while fewer than three are active, which leaves the fourth queued.
    for (int i = 1; i <= 4; i++) request(i, "GET", "/api/v1/apps?i=" + std::to_string(i));
    EXPECT_EQ(active(), 3u);
    EXPECT_EQ(queued(), 1u);
    // The three requests read by the backend (a connection is counted when
    // it is accepted, before its request has come).
    EXPECT_TRUE(wait_for([&] { return b.requests().size() == 3; }));
    // Gives a wrongly started fourth worker time to connect; without the pause the count below
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tick();
    EXPECT_EQ(b.connections(), 3u) << "the fourth waits while three run";
    gate.open();
    EXPECT_TRUE(wait_for([&] {
        tick();
        return g_deliveries.size() == 4;
    }));
    EXPECT_LE(b.peak_concurrency(), 3);
    // The fourth job gets a slot after an earlier one is harvested, and by then the other three
    // requests have all been read, so it must be the last.
    EXPECT_EQ(b.requests().back().path, "/api/v1/apps?i=4");
    for (const Delivery& d : g_deliveries)
        EXPECT_EQ(d.result, "{\"ok\":true,\"status\":200,\"data\":[],\"unknown\":false}");
    expect_all_inside_ticks();
}

TEST_F(Async, RetryScheduleOnTheInjectedClock) {
    g_deliveries.clear();
    ScriptedBackend b([](const BackendRequest&) { return BackendReply::dropped(); });
    make_client(b);
    request(1, "GET", "/api/v1/apps");
    // The delay doubles from half a second and is capped at 5, so 4 is followed by 5 and not by 8.
    // Ten delays mean ten retries after the first attempt.
    const double delays[] = {0.5, 1, 2, 4, 5, 5, 5, 5, 5, 5};
    for (size_t attempt = 0; attempt < 10; attempt++) {
        ASSERT_TRUE(wait_for([&] { return b.connections() == attempt + 1; })) << attempt;
        // A connection counts before the worker has noticed the drop; a tick without this wait
        // could find the worker still running and harvest nothing.
        wait_idle();
        tick();  // harvests the failure: re-queued with its delay
        EXPECT_EQ(queued(), 1u);
        EXPECT_TRUE(g_deliveries.empty());
        // Stops just short of the due time. For the first retry, the failure is harvested at
        // 1000.0, the tick at 1000.49 must start nothing, and the one at 1000.5 must start the
        // worker.
        g_now += delays[attempt] - 0.01;
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(b.connections(), attempt + 1) << "retry " << attempt + 1 << " started early";
        g_now += 0.01;
        tick();
        EXPECT_EQ(active(), 1u) << "retry " << attempt + 1 << " started on time";
    }
    // The first attempt plus ten retries. The failure of the eleventh is the one reported, and
    // none of the earlier ones reached the callback.
    ASSERT_TRUE(wait_for([&] { return b.connections() == 11; }));
    wait_idle();
    tick();
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_EQ(g_deliveries[0].result,
              "{\"ok\":false,\"status\":0,\"code\":\"network_unknown\",\"transport_errno\":52,"
              "\"message\":\"连接失败，已重试10次，请稍后重试\",\"unknown\":false,\"retries\":10}");
    expect_all_inside_ticks();
}

TEST_F(Async, UploadsKeepTheirBoundaryAndKeyAcrossRetries) {
    Scratch dir;
    write_file(dir / "img.png", "png bytes");
    int n = 0;
    // The count is shared with the backend's script, which may be called from another thread than
    // the test's.
    std::mutex m;
    ScriptedBackend b([&](const BackendRequest&) {
        std::lock_guard<std::mutex> g(m);
        // Two attempts are dropped and the third succeeds, so three requests can be compared
        // below.
        return ++n <= 2 ? BackendReply::dropped() : BackendReply::ok("{\"id\":\"img1\"}");
    });
    make_client(b);
    Pval key = api::async_api_key();
    request(1, "POST", "/api/v1/attachments", tavun_pval_null(), key, S(dir / "img.png"));
    for (int i = 0; i < 3 && g_deliveries.empty(); i++) {
        ASSERT_TRUE(wait_for([&] { return b.connections() == static_cast<size_t>(i + 1); }));
        wait_idle();
        tick();
        // Longer than the longest delay of 5 seconds, so the next tick starts the retry whichever
        // attempt it is.
        g_now += 10;
        tick();
    }
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !g_deliveries.empty();
    }));
    EXPECT_EQ(g_deliveries[0].result, "{\"ok\":true,\"status\":200,\"data\":{\"id\":\"img1\"},\"unknown\":false}");
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string ct = reqs[0].header("content-type");
    // Skips the 9 characters of "boundary=" and takes the rest of the header value.
    const std::string boundary = ct.substr(ct.find("boundary=") + 9);
    // The 6 letters of "halvex" followed by 32 hex digits.
    EXPECT_EQ(boundary.size(), 38u);
    EXPECT_EQ(boundary.rfind("halvex", 0), 0u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    // The whole content type must match, boundary included: a retry that built a new boundary or
    // took a new key would fail here.
    for (const auto& r : reqs) {
        EXPECT_EQ(r.header("content-type"), ct);
        EXPECT_EQ(r.header("idempotency-key"), text(key));
    }
}

TEST_F(Async, RequestRecordsAndThePhoneViewport) {
    ScriptedBackend b([](const BackendRequest&) { return BackendReply::ok(); });
    make_client(b);
    struct Case {
        const char* method;
        const char* path;
        bool root;
        int64_t w, h;
        const char* viewport;  // the header value, or empty for none
    };
    // The header holds the width and the height less 80, so 390 by 844 gives 390x764. It is left
    // out when either number would not be positive (height 80 leaves 0), when there is no root,
    // when the method is not exactly POST, or when the path's last segment is not exactly one of
    // the five names.
    const Case cases[] = {
        {"POST", "/api/v1/c/1/messages", true, 390, 844, "390x764"},
        {"POST", "/api/v1/c/1/confirm", true, 390, 844, "390x764"},
        {"POST", "/api/v1/x/ui-adaptations", true, 400, 900, "400x820"},
        {"POST", "/api/v1/c/1/answers", true, 390, 844, "390x764"},
        {"POST", "/api/v1/c/1/resume", true, 390, 844, "390x764"},
        {"GET", "/api/v1/c/1/messages", true, 390, 844, ""},
        {"post", "/api/v1/c/1/messages", true, 390, 844, ""},
        {"POST", "/api/v1/c/1/messages/", true, 390, 844, ""},
        {"POST", "/api/v1/c/1/messages\n", true, 390, 844, ""},
        {"POST", "/api/v1/c/1/mymessages", true, 390, 844, ""},
        {"POST", "/api/v1/c/1/messages", true, 390, 80, ""},
        {"POST", "/api/v1/c/1/messages", true, 0, 844, ""},
        {"POST", "/api/v1/c/1/messages", false, 390, 844, ""},
    };
    static const char ROOT[] = "Test\\PhoneRoot";
    for (const Case& c : cases) {
        g_root_width = c.w;
        g_root_height = c.h;
        tavun_object_set_prop(g_api.payload, g_api.tag, api::API_CLIENT_MOBILE_ROOT,
                              c.root ? tavun_new_object(ROOT_CLASS, 0, ROOT, sizeof ROOT - 1) : tavun_pval_null());
        g_deliveries.clear();
        // The backend keeps the requests of all earlier cases, so each case is judged by the
        // growth of the list.
        const size_t before = b.requests().size();
        request(1, c.method, c.path, J("[]"));
        ASSERT_TRUE(wait_for([&] {
            tick();
            return !g_deliveries.empty();
        }));
        const std::string label = std::string(c.method) + " " + c.path;
        // The job still ends in a delivery, which the wait above has seen, but nothing was sent
        // and there is no new request to inspect.
        if (std::string(c.path).find('\n') != std::string::npos) {
            EXPECT_EQ(b.requests().size(), before) << label << ": refused by the transport";
            continue;
        }
        ASSERT_EQ(b.requests().size(), before + 1) << label;
        EXPECT_EQ(b.requests().back().header("x-halvex-mobile-viewport"), c.viewport) << label;
        EXPECT_EQ(b.requests().back().body, "{}") << label << ": an empty array is a body";
    }
    // A null body adds no body; the device id and token travel.
    tavun_object_set_prop(g_api.payload, g_api.tag, api::API_CLIENT_MOBILE_ROOT, tavun_pval_null());
    // The second argument is the token for the requests that follow.
    api::async_api_reset(g_api, S("tok123"));
    g_deliveries.clear();
    request(2, "PUT", "/api/v1/x");
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !g_deliveries.empty();
    }));
    auto last = b.requests().back();
    EXPECT_EQ(last.body, "");
    EXPECT_EQ(last.header("content-type"), "");
    EXPECT_EQ(last.header("authorization"), "Bearer tok123");
    EXPECT_EQ(last.header("x-halvex-device"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(last.header("idempotency-key"), "");
}

TEST_F(Async, ResetDropsQueuedJobsAndStaleResults) {
    Gate gate;
    ScriptedBackend b([&](const BackendRequest&) {
        gate.wait();
        return BackendReply::ok();
    });
    make_client(b);
    // Jobs 1 to 3 take the slots and 4 and 5 stay queued; the reset below removes those two before
    // they ever reach the backend.
    for (int i = 1; i <= 5; i++) request(i, "GET", "/api/v1/a");
    EXPECT_EQ(active(), 3u);
    EXPECT_EQ(queued(), 2u);
    api::async_api_reset(g_api, S("t2"));
    EXPECT_EQ(queued(), 0u);
    // Queued in the new session, but it cannot start yet because the three old workers still fill
    // the slots.
    request(6, "GET", "/api/v1/b");
    EXPECT_EQ(active(), 3u) << "the old workers keep their slots until harvested";
    gate.open();
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !g_deliveries.empty();
    }));
    // The new result may arrive before every old worker is harvested. Waiting and ticking once
    // more brings in the rest, so a stale result wrongly delivered would show in the count.
    wait_idle();
    tick();
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_EQ(g_deliveries[0].id, 6);
    // The old workers' requests and the new one reach the backend in any
    // order once the gate is open: look the new one up by its path.
    const auto requests = b.requests();
    // Three requests from the old workers and the one made after the reset.
    EXPECT_EQ(requests.size(), 4u);
    const auto fresh = std::find_if(requests.begin(), requests.end(),
                                    [](const BackendRequest& r) { return r.path == "/api/v1/b"; });
    ASSERT_NE(fresh, requests.end());
    EXPECT_EQ(fresh->header("authorization"), "Bearer t2");
}

TEST_F(Async, ResetAndRequestInsideACallback) {
    // The first two replies wait until both requests are made: a request
    // runs a tick, which would deliver the first one if it had finished.
    std::atomic<bool> held{true};
    ScriptedBackend b([&](const BackendRequest& r) {
        while (held.load() && (r.path == "/api/v1/a" || r.path == "/api/v1/b"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return BackendReply::ok();
    });
    // Frees the waiting script on every way out of the test, including a failed ASSERT. It is
    // declared after the backend and so destroyed before it, while the flag outlives both.
    struct Release {
        std::atomic<bool>& held;
        ~Release() { held = false; }
    } release{held};
    make_client(b);
    // Two finished workers of one session, harvested by one tick: the first
    // callback resets, so the second result is dropped.
    request(1, "GET", "/api/v1/a");
    request(2, "GET", "/api/v1/b");
    ASSERT_TRUE(wait_for([&] { return b.connections() == 2; }));
    held = false;
    // Both workers must have ended before the tick; otherwise it might harvest one alone, and the
    // drop of the second result would go untested.
    wait_idle();
    g_then = Then::RESET;
    tick();
    ASSERT_EQ(g_deliveries.size(), 1u);
    // A dropped result still gives its slot back.
    EXPECT_EQ(active(), 0u);

    // A request from inside a callback: its nested tick returns at once and
    // the job starts in the start phase of the running tick.
    g_deliveries.clear();
    request(3, "GET", "/api/v1/c");
    ASSERT_TRUE(wait_for([&] { return b.connections() == 3; }));
    wait_idle();
    g_then = Then::REQUEST;
    tick();
    ASSERT_EQ(g_deliveries.size(), 1u);
    // Had the job waited for a later tick, the active list would be empty here.
    EXPECT_EQ(active(), 1u) << "started by the tick that ran the callback";
    ASSERT_TRUE(wait_for([&] {
        tick();
        return g_deliveries.size() == 2;
    }));
    EXPECT_EQ(g_deliveries[1].id, 900);
    expect_all_inside_ticks();
}

TEST_F(Async, WorkersThatFailOrCannotStart) {
    ScriptedBackend b([](const BackendRequest&) { return BackendReply::ok(); });
    make_client(b);
    const std::string worker_failed =
        "{\"ok\":false,\"status\":0,\"code\":\"worker_failed\",\"message\":\"请求未完成，请重试\",\"unknown\":true}";
    // A worker whose result is not an array, even for a GET.
    api::set_spawn(int_worker_spawn);
    // A GET changes nothing on the server, yet the result is still marked unknown, because the
    // client cannot tell what the worker did.
    request(1, "GET", "/api/v1/a");
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !g_deliveries.empty();
    }));
    EXPECT_EQ(g_deliveries[0].result, worker_failed);
    // A worker that cannot start: one result all the same, in the next tick.
    api::set_spawn(failing_spawn);
    g_deliveries.clear();
    request(2, "POST", "/api/v1/b");
    // The failed start is noticed while the request call is running, but its result is held back
    // until the tick below.
    EXPECT_TRUE(g_deliveries.empty()) << "not inside its own request call";
    tick();
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_EQ(g_deliveries[0].result, worker_failed);
    EXPECT_EQ(active(), 0u);
    // Neither job reached the backend: the first ran the integer worker and the second had no
    // thread.
    EXPECT_EQ(b.connections(), 0u);
    expect_all_inside_ticks();
}

TEST_F(Async, ATokenWithLineBreaksFromAReplyIsRefused) {
    ScriptedBackend b([](const BackendRequest& r) {
        // The doubled backslashes leave JSON escapes in the reply, so decoding it yields a token
        // with a real carriage return and line feed.
        if (r.path == "/api/v1/login") return BackendReply::ok("{\"token\":\"abc\\r\\nX-Evil: 1\"}");
        return BackendReply::ok();
    });
    make_client(b);
    request(1, "POST", "/api/v1/login", J("{\"user\":\"u\"}"));
    ASSERT_TRUE(wait_for([&] {
        tick();
        return !g_deliveries.empty();
    }));
    // Passes on the token value just as it was decoded from the login reply, the way a program
    // would after signing in.
    api::async_api_reset(g_api, tavun_array_get_quiet(g_last_data, S("token")));
    request(2, "GET", "/api/v1/me");
    ASSERT_TRUE(wait_for([&] {
        tick();
        return g_deliveries.size() == 2;
    }));
    EXPECT_EQ(g_deliveries[1].result, "{\"ok\":false,\"status\":0,\"code\":\"client_request_failed\","
                                      "\"message\":\"请求未完成，请检查连接后重试\",\"unknown\":false}");
    // The login is still the one request the backend has seen: the second ended in an error result
    // before anything was sent.
    EXPECT_EQ(b.requests().size(), 1u);
}

TEST_F(Async, KeysAreFreshHexDigits) {
    const std::string a = text(api::async_api_key()), c = text(api::async_api_key());
    for (const std::string& k : {a, c}) {
        EXPECT_EQ(k.size(), 32u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(a, c);
}

TEST_F(Async, AHundredJobsUnderFaultsEachEndOnce) {
    api::set_clock(fast_clock);
    // Changes settings shared by the whole process, which is why the test puts the defaults back
    // at its end.
    api::transport_settings().timeout = 2;
    std::mutex m;
    unsigned n = 0;
    ScriptedBackend b([&](const BackendRequest&) {
        unsigned k;
        {
            // The lock covers the numbering alone, so a slow reply does not hold up the others and
            // three requests can overlap.
            std::lock_guard<std::mutex> g(m);
            k = n++;
        }
        // The fault follows the order of arrival, not the job, so a retried job usually meets a
        // different one. Request 0 is dropped, 1 gets a 503, 2 a body that is not valid JSON, 3 a
        // slow reply, 4 a 429 and 5 succeeds; request 6 is dropped again.
        switch (k % 6) {
            case 0: return BackendReply::dropped();
            case 1: return BackendReply::refusal(503, "\"busy\"", "x");
            case 2: return BackendReply::raw(200, "{bad", "application/json");
            case 3: {
                BackendReply s = BackendReply::ok("1");
                s.fault = BackendReply::SLOW;
                s.slow_pieces = 2;
                s.slow_gap_ms = 20;
                return s;
            }
            case 4: return BackendReply::refusal(429, "\"rate\"", "r");
            default: return BackendReply::ok("2");
        }
    });
    make_client(b);
    // Ids 0 to 99 give 34 reads, 33 writes with a key and 33 without.
    for (int i = 0; i < 100; i++) {
        // Half are writes with a key (retried), some writes without one.
        if (i % 3 == 0)
            request(i, "GET", "/api/v1/r/" + std::to_string(i));
        else if (i % 3 == 1)
            request(i, "POST", "/api/v1/w/" + std::to_string(i), J("{\"i\":1}"), api::async_api_key());
        else
            request(i, "POST", "/api/v1/w/" + std::to_string(i), J("{\"i\":2}"));
    }
    ASSERT_TRUE(wait_for(
        [&] {
            tick();
            // The test is for at least 100, not exactly 100, so that a job delivered twice ends
            // the wait and is caught by the counts below. Both lists must be empty as well, so no
            // late result is missed.
            return g_deliveries.size() >= 100 && queued() == 0 && active() == 0;
        }));
    std::vector<int> seen(100, 0);
    // An id outside 0 to 99 makes at() throw instead of writing past the vector.
    for (const Delivery& d : g_deliveries) seen.at(static_cast<size_t>(d.id))++;
    // A 0 would be a lost job and a 2 a job delivered twice; a total of 100 alone could hide one
    // of each.
    for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], 1) << i;
    EXPECT_LE(b.peak_concurrency(), 3);
    expect_all_inside_ticks();
    api::transport_settings() = api::TransportSettings{};
}

}  // namespace
