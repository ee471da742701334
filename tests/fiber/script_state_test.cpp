// A fiber shares the script state its thread keeps outside the carried
// modules: hash contexts made on either side finish on the other, mt_rand's
// sequence, the last JSON and preg errors and the umask carry on (php-cli as
// the oracle), and the device hub's objects, virtual mode, log, clock and
// timers, and the ini overrides are the thread's inside the fiber too.
#include <memory>
#include <new>

#include "device/device.h"
#include "device/hub.h"
#include "device/virtual.h"
#include "errors/shutdown.h"
#include "fixture.h"

namespace {

using namespace fiber_test;
namespace device = tavun::device;

// function ($a) { hash_update($a, "def"); $b = hash_init("md5");
//                 hash_update($b, "xyz"); Fiber::suspend($b); }
Pval body_hash(Pval a) {
    Frame<2> f;
    f.enter_with({a});
    tavun_fn_hash_update(f[0], str("def"));
    f[1] = tavun_fn_hash_init(str("md5"), tavun::value::absent(), tavun::value::absent());
    tavun_fn_hash_update(f[1], str("xyz"));
    tavun_fiber_suspend(f[1]);
    return f.leave(null());
}

class ScriptStateFibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("body_hash", body_hash, 1);
    }
};

TEST_F(ScriptStateFibers, HashContextsAreTheThreads) {
    Pval a = tavun_fn_hash_init(str("md5"), tavun::value::absent(), tavun::value::absent());
    tavun_fn_hash_update(a, str("abc"));
    Pval f = tavun_fiber_create(str("body_hash"));
    Pval b = null();
    const std::string started = outcome([&] { return b = tavun_fiber_start(f, a); });
    EXPECT_EQ(started, show(b));
    std::vector<std::string> ours = {show(tavun_fn_hash_final(b, tavun::value::absent())),
                                     show(tavun_fn_hash_final(a, tavun::value::absent()))};
    outcome([&] { return tavun_fiber_resume(f, null()); });
    if (!php_available()) GTEST_SKIP() << "php-cli not installed";
    EXPECT_EQ(ours, php_lines(R"PHP(
$a = hash_init("md5"); hash_update($a, "abc");
$f = new Fiber(function ($a) { hash_update($a, "def"); $b = hash_init("md5"); hash_update($b, "xyz"); Fiber::suspend($b); });
$b = $f->start($a);
show(hash_final($b)); show(hash_final($a));
)PHP"));
}

// Compiled code's own values of the script thread (tavun_script_local): a
// counter the thread made is the one a fiber counts on, and a value whose
// maker gives nothing (memory ran out) is a PHP Error, not a C++ exception
// leaving the entry point.
const char g_counter_key = 0, g_nothing_key = 0;
void* make_counter() { return new (std::nothrow) int(0); }
void drop_counter(void* p) { delete static_cast<int*>(p); }
void* make_nothing() { return nullptr; }
void drop_nothing(void*) {}
int& counter() { return *static_cast<int*>(tavun_script_local(&g_counter_key, make_counter, drop_counter)); }

// function () { $counter++; }
Pval body_count(Pval) {
    counter()++;
    return null();
}

TEST_F(ScriptStateFibers, CompiledCodesOwnValuesAreTheThreads) {
    register_function("body_count", body_count, 1);
    counter() = 1;
    Pval f = tavun_fiber_create(str("body_count"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    EXPECT_EQ(counter(), 2);
    EXPECT_EQ(outcome([] {
                  tavun_script_local(&g_nothing_key, make_nothing, drop_nothing);
                  return null();
              }),
              "Error: out of memory for the script thread's state");
}

// function () { show(mt_rand()); json_decode("{"); preg_match("/a/u", "\xC0");
//                show(umask(077)); }
Pval body_builtins(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    out(show(tavun_fn_mt_rand(tavun::value::absent(), tavun::value::absent())));
    tavun_fn_json_decode(str("{"), tavun::value::absent(), tavun::value::absent(), tavun::value::absent());
    tavun_fn_preg_match(str("/a/u"), str("\xC0"), tavun::value::absent(), tavun::value::absent(),
                        tavun::value::absent());
    out(show(tavun_fn_umask(integer(077))));
    return f.leave(null());
}

// mt_rand's sequence, the last JSON and preg errors and the umask: the
// fiber continues and leaves its thread's.
TEST_F(ScriptStateFibers, BuiltinStateIsTheThreads) {
    register_function("body_builtins", body_builtins, 1);
    tavun_fn_mt_srand(integer(42), tavun::value::absent());
    out(show(tavun_fn_mt_rand(tavun::value::absent(), tavun::value::absent())));
    Pval old_mask = tavun_fn_umask(integer(027));
    Pval f = tavun_fiber_create(str("body_builtins"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    out(show(tavun_fn_mt_rand(tavun::value::absent(), tavun::value::absent())));
    out(show(tavun_fn_json_last_error()));
    out(show(tavun_fn_preg_last_error()));
    out(show(tavun_fn_umask(old_mask)));
    std::vector<std::string> ours = take_out();
    if (!php_available()) GTEST_SKIP() << "php-cli not installed";
    EXPECT_EQ(ours, php_lines(R"PHP(
mt_srand(42); show(mt_rand());
$old = umask(027);
$f = new Fiber(function () { show(mt_rand()); json_decode("{"); preg_match("/a/u", "\xC0"); show(umask(077)); });
$f->start();
show(mt_rand()); show(json_last_error()); show(preg_last_error()); show(umask($old));
)PHP"));
}

// function () { show(spl_object_id(new stdClass)); show(readdir($GLOBALS["d"]) === false ? "none" : "read"); }
Pval g_dir = {0, TAVUN_T_NULL};
Pval body_handles(Pval) {
    Frame<1> f;
    f.enter_with({tavun_new_stdclass()});
    out(show(tavun_fn_spl_object_id(f[0])));
    out(tavun::type_code(tavun_fn_readdir(g_dir)) == TAVUN_T_BOOL ? "none" : "read");
    return f.leave(null());
}

// Object handles and directory handles are the thread's: an object a fiber
// makes takes the thread's next handle (never one the thread gave
// already), and a directory the thread opened reads inside the fiber.
TEST_F(ScriptStateFibers, ObjectAndDirectoryHandlesAreTheThreads) {
    register_function("body_handles", body_handles, 1);
    int64_t last = 0;
    for (int i = 0; i < 1000; i++) last = static_cast<int64_t>(tavun_fn_spl_object_id(tavun_new_stdclass()).payload);
    g_dir = tavun_fn_opendir(str(TAVUN_TEST_SOURCE_DIR "/fiber"), tavun::value::absent());
    ASSERT_NE(tavun::type_code(g_dir), TAVUN_T_BOOL);
    Pval f = tavun_fiber_create(str("body_handles"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{std::to_string(last + 1), "read"}));
    g_dir = null();
}

// function () { register_shutdown_function("body_hash", 1); set_exception_handler("body_hash"); }
Pval body_shutdown(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    const Pval args[] = {str("body_hash"), integer(1)};
    tavun_fn_register_shutdown_function(args, 2);
    tavun_fn_set_exception_handler(str("body_hash"));
    return f.leave(null());
}

// A shutdown function and an exception handler a fiber registers are its
// thread's.
TEST_F(ScriptStateFibers, ShutdownFunctionsAndTheExceptionHandlerAreTheThreads) {
    register_function("body_shutdown", body_shutdown, 1);
    Pval f = tavun_fiber_create(str("body_shutdown"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    std::optional<tavun::errors::ShutdownEntry> e = tavun::errors::pop_shutdown_function();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(show(e->callable), "body_hash");
    EXPECT_FALSE(tavun::errors::pop_shutdown_function().has_value());
    std::optional<Pval> handler = tavun::errors::take_exception_handler();
    ASSERT_TRUE(handler.has_value());
    EXPECT_EQ(show(*handler), "body_hash");
}

// A device object of the test's own.
struct Probe : device::DevObj {
    std::string_view class_name() const override { return "Probe"; }
    device::Answer call(uint64_t id, std::string_view method, device::Args) override {
        if (method == "id") return device::Answer::of(tavun::value::integer(static_cast<int64_t>(id)));
        if (method == "close") return device::Answer::of(tavun::value::null());
        return device::Answer::declined();
    }
};

Pval static_call(const char* cls, const char* method, std::initializer_list<Pval> args = {}) {
    return tavun_static_call_dyn(str(cls), str(method), args.begin(), static_cast<uint32_t>(args.size()));
}

// The object's id, Device::log, Device::isVirtual, then Device::wait(250),
// which runs the thread's timer due at 100, and ini_get("precision").
Pval body_device(Pval handle) {
    Frame<2> f;
    f.enter_with({handle});
    out(show(tavun_call_method_dynamic(f[0], "id", 2, nullptr, 0)));
    f[1] = static_call("Device", "log");
    out(show(tavun_implode(str("|"), f[1])));
    out(show(static_call("Device", "isVirtual")));
    static_call("Device", "wait", {integer(250)});
    out(show(tavun_fn_ini_get(str("precision"))));
    tavun_fn_ini_set(str("precision"), str("9"));
    return f.leave(null());
}

Pval note_delivered() {
    out("delivered");
    return null();
}

// Captures the callable "note_delivered" and posts it: the event is the
// thread's, for the thread's next wait to deliver.
void post_note() {
    device::Callback cb = device::Callback::capture(str("note_delivered"));
    device::post_callback(cb, {});
}

// Speech::isSpeaking() after the thread's Speech::speak, then a callback
// captured and posted inside the fiber.
Pval body_speech(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    out(show(static_call("Speech", "isSpeaking")));
    post_note();
    return f.leave(null());
}

// $tray->click(): the simulated click of the thread's tray.
Pval body_tray(Pval tray) {
    Frame<1> f;
    f.enter_with({tray});
    tavun_call_method_dynamic(f[0], "click", 5, nullptr, 0);
    return f.leave(null());
}

Pval note_started(Pval result) {
    out("started " + show(result));
    return null();
}

// Device::native("android.start", [], "note_started") on the virtual phone:
// a device call that takes a callback.
Pval body_native(Pval) {
    Frame<1> f;
    f.enter_with({tavun_new_array()});
    out(show(static_call("Device", "native", {str("android.start"), f[0], str("note_started")})));
    return f.leave(null());
}

class DeviceFibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("body_device", body_device, 1);
        register_function("body_speech", body_speech, 1);
        register_function("body_tray", body_tray, 1);
        register_function("note_delivered", note_delivered, 0);
        register_function("body_native", body_native, 1);
        register_function("note_started", note_started, 1);
        device::set_virtual(true);
        device::clear_log();
    }
    void TearDown() override {
        device::close_receiver();
        device::drop_vtimers();
        device::close_thread_objects();
        device::clear_log();
        device::clear_simulated();
        device::set_virtual(false);
        tavun_fn_ini_set(str("precision"), str("14"));
        ManagedThread::TearDown();
    }
};

TEST_F(DeviceFibers, ObjectsVirtualModeLogClockAndIniAreTheThreads) {
    const uint64_t id = device::next_obj_id();
    Pval h = device::insert_obj(id, std::make_shared<Probe>());
    device::push_log("owner: one");
    device::push_log("owner: two");
    tavun_fn_ini_set(str("precision"), str("17"));
    const uint64_t start = device::vnow();
    device::add_vtimer(100, [] { out("timer"); });
    Pval f = tavun_fiber_create(str("body_device"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, h); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{std::to_string(id), "owner: one|owner: two", "true", "timer", "17"}));
    EXPECT_EQ(device::vnow() - start, 250u);
    EXPECT_EQ(device::vtimer_count(), 0u);
    EXPECT_EQ(show(tavun_fn_ini_get(str("precision"))), "9");
}

// The speech state and the event receiver are the thread's: a fiber sees
// the thread's speech going on, and an event a fiber posts is delivered by
// the thread's wait.
TEST_F(DeviceFibers, SpeechAndTheEventReceiverAreTheThreads) {
    static_call("Speech", "speak", {str("hello there")});
    Pval f = tavun_fiber_create(str("body_speech"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"true"}));
    static_call("Device", "wait", {integer(10)});
    EXPECT_EQ(take_out(), (std::vector<std::string>{"delivered"}));
    static_call("Speech", "stop");
}

// A device call a fiber makes with a callback captures the callback for
// its thread, as outside a fiber: the call returns, and the thread's wait
// delivers the completion once the fiber has ended.
TEST_F(DeviceFibers, ADeviceCallWithACallbackCapturesItForTheThread) {
    static_call("Device", "simulate", {str("phone.platform"), str("android")});
    Pval f = tavun_fiber_create(str("body_native"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"null"}));
    static_call("Device", "wait", {integer(10)});
    EXPECT_EQ(take_out(), (std::vector<std::string>{"started ok"}));
}

// The tray registries are the thread's: a click simulated inside a fiber
// posts the click callback the thread set.
TEST_F(DeviceFibers, TrayRegistriesAreTheThreads) {
    Pval tray = tavun_new_builtin_object("TrayIcon", 8, std::vector<Pval>{str("App")}.data(), 1);
    Pval cb = str("note_delivered");
    tavun_call_method_dynamic(tray, "onClick", 7, &cb, 1);
    Pval f = tavun_fiber_create(str("body_tray"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, tray); }), "null");
    static_call("Device", "wait", {integer(10)});
    EXPECT_EQ(take_out(), (std::vector<std::string>{"delivered"}));
    tavun_call_method_dynamic(tray, "remove", 6, nullptr, 0);
}

// static $cache = [str_repeat("s", 1 << 20)]; first reached inside a
// fiber: compiled code roots such a static where it is first touched.
Pval g_fiber_static = tavun::value::null();
Pval body_static(Pval) {
    Frame<1> f;
    f.enter_with({null()});
    f[0] = tavun_new_array();
    tavun_array_push(f[0], str(std::string(1u << 20, 's')));
    g_fiber_static = f[0];
    tavun_gc_roots_static(&g_fiber_static);
    return f.leave(null());
}

class RootFibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("body_static", body_static, 1);
    }
    void TearDown() override {
        g_fiber_static = null();
        ManagedThread::TearDown();
    }
};

// A static rooted inside a fiber is the thread's root: collections after
// the fiber has ended keep it (they freed it while its thread's roots were
// the fiber's own).
TEST_F(RootFibers, AStaticRootedInsideAFiberOutlivesTheFiber) {
    using namespace tavun::gc;
    shared::SharedHeap& heap = *allocation::active_heap_core();
    {
        auto g = heap.lock();
        heap.schedule().enable(heap.core().live_bytes());
    }
    Pval f = tavun_fiber_create(str("body_static"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    f = null();
    allocation::set_collect_at_every_safepoint(true);
    tavun_gc_safepoint();
    tavun_gc_safepoint();
    allocation::set_collect_at_every_safepoint(false);
    uint64_t live = 0;
    {
        auto g = heap.lock();
        live = heap.core().live_bytes();
    }
    ASSERT_GE(live, uint64_t{1} << 20) << "the static's array was freed";
    EXPECT_EQ(tavun::value::string_length(tavun_array_get_quiet(g_fiber_static, integer(0))), uint64_t{1} << 20);
}

}  // namespace
