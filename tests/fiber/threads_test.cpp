// PHP threads and parallel map and run on a heap-bound thread; the script
// state a fiber body sees; plain fibers of a thread without a heap.
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "fixture.h"
#include "fiber/carried.h"
#include "gc/fibers/identity.h"
#include "parallel/parallel.h"
#include "support/processors.h"
#include "value/array.h"

using namespace fiber_test;
using tavun::TavunArray;

namespace {

// function ($x) { return $x * 10; }
Pval times_ten(Pval x) { return integer(static_cast<int64_t>(x.payload) * 10); }
// function ($v, $k) { return "$k=$v"; }
Pval key_value(Pval v, Pval k) {
    std::string s = show(k) + "=" + show(v);
    return str(s);
}
// function ($v, $k) { return Thread::id(); }
Pval thread_of(Pval, Pval) { return tavun_thread_id(); }
// function ($v) { if ($v == 3) throw new RuntimeException("three"); return $v; }
Pval throws_on_three(Pval v, Pval) {
    if (v.payload == 3) throw_value(exception("RuntimeException", "three"));
    return v;
}
// function ($a) { $a[0] = 99; return $a; }  (the array is the thread's own)
Pval writes_array(Pval a) {
    Frame<1> f;
    f.enter_with({a});
    tavun::value::array_block(f[0])->set(integer(0), integer(99));
    return f.leave(f[0]);
}
// function ($pair) { [$map, $keys] = $pair; return the count of $keys[$i]
// found in $map under $i, by the key itself and by a new string of its bytes; }
Pval finds_keys(Pval pair) {
    const TavunArray& p = arr(pair);
    const TavunArray& map = arr(p.get(integer(0)));
    const TavunArray& keys = arr(p.get(integer(1)));
    int64_t found = 0;
    for (uint64_t i = 0; i < keys.count(); i++) {
        Pval k = keys.get(integer(static_cast<int64_t>(i)));
        Pval by_key = map.get(k);
        Pval by_bytes = map.get(str(std::string(tavun::value::string_bytes(k))));
        if (tavun::type_code(by_key) == TAVUN_T_INT && by_key.payload == i && tavun::type_code(by_bytes) == TAVUN_T_INT &&
            by_bytes.payload == i)
            found++;
    }
    return integer(found);
}
// function ($o) { $o->slot0 = "changed"; return 1; }
Pval writes_object(Pval o) {
    tavun::objects::object_block(o)->slots[0] = str("changed by the thread");
    return integer(1);
}
// A module's per-thread setting that a PHP thread takes along.
thread_local int64_t t_setting = 0;
void* capture_setting() { return new int64_t(t_setting); }
void install_setting(void* copy) {
    t_setting = *static_cast<int64_t*>(copy);
    delete static_cast<int64_t*>(copy);
}
void drop_setting(void* copy) { delete static_cast<int64_t*>(copy); }
// function ($x) { return the setting; }
Pval read_setting(Pval) { return integer(t_setting); }
Pval run_f(Pval) { return str("f"); }
Pval run_g(Pval) { throw_value(exception("LogicException", "g failed")); }
Pval run_h(Pval) { return str("h"); }

// The size of the calling thread's stack.
int64_t own_stack_bytes() {
    size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    return static_cast<int64_t>(stack);
}
// function ($x) { return the size of this thread's stack; }
Pval stack_of(Pval) { return integer(own_stack_bytes()); }
Pval stack_of_entry(Pval, Pval) { return integer(own_stack_bytes()); }

// Runs the calling test again in a child process of its own and answers
// true there: the C library gives a new thread a cached stack of an ended
// thread when it is up to four times the size asked for, so the size seen
// is the one asked for only where no larger thread has ended yet.
// `env` is put before the command (assignments the child runs with).
bool in_child_of(const char* test, const std::string& env = "") {
    if (std::getenv("TAVUN_THREAD_STACK_CHILD")) return true;
    std::string cmd = env + " TAVUN_THREAD_STACK_CHILD=1 " + TAVUN_TEST_BINARY + " --gtest_filter=" + test +
                      " >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child failed: " << cmd;
    return false;
}

// Every thread a spawn, a map, a run or a fiber starts, and the stack each
// reported.
void expect_stacks_of(size_t bytes) {
    const std::string two = std::to_string(bytes);
    EXPECT_EQ(show(tavun_thread_join(tavun_thread_spawn(str("stack_of"), null()))), two) << "spawn";
    Pval mapped = tavun_parallel_map(array_of({{integer(0), integer(1)}, {integer(1), integer(2)}, {integer(2), integer(3)}}),
                                     str("stack_of_entry"));
    ASSERT_EQ(arr(mapped).count(), 3u);
    for (const auto& e : arr(mapped).entries) EXPECT_EQ(show(e.value), two) << "map";
    Pval ran = tavun_parallel_run(array_of({{integer(0), str("stack_of")}, {integer(1), str("stack_of")}}));
    ASSERT_EQ(arr(ran).count(), 2u);
    for (const auto& e : arr(ran).entries) EXPECT_EQ(show(e.value), two) << "run";
    Pval fiber = tavun_fiber_create(str("stack_of"));
    tavun_fiber_start(fiber, null());
    EXPECT_EQ(show(tavun_fiber_get_return(fiber)), two) << "fiber";
}

class Threads : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("times_ten", times_ten, 1);
        register_function("key_value", key_value, 2);
        register_function("thread_of", thread_of, 2);
        register_function("throws_on_three", throws_on_three, 2);
        register_function("writes_array", writes_array, 1);
        register_function("writes_object", writes_object, 1);
        register_function("finds_keys", finds_keys, 1);
        register_function("read_setting", read_setting, 1);
        register_function("run_f", run_f, 1);
        register_function("run_g", run_g, 1);
        register_function("run_h", run_h, 1);
        register_function("stack_of", stack_of, 1);
        register_function("stack_of_entry", stack_of_entry, 2);
    }
};

TEST_F(Threads, EveryThreadHasATwoMebibyteStack) {
    if (in_child_of("Threads.EveryThreadHasATwoMebibyteStack")) expect_stacks_of(2u * 1024 * 1024);
}

// TAVUN_MIN_STACK, a decimal, sets every thread's stack size instead; a
// value that is no decimal leaves the 2 MiB.
TEST_F(Threads, TheStackSettingSetsEveryThreadsStack) {
    if (in_child_of("Threads.TheStackSettingSetsEveryThreadsStack", "TAVUN_MIN_STACK=+3145728"))
        expect_stacks_of(3u * 1024 * 1024);
    in_child_of("Threads.EveryThreadHasATwoMebibyteStack", "TAVUN_MIN_STACK=3MiB");
}

TEST_F(Threads, SpawnJoinIdsAndLiveness) {
    Pval a = tavun_thread_spawn(str("times_ten"), integer(4));
    Pval b = tavun_thread_spawn(str("times_ten"), integer(5));
    int64_t ia = static_cast<int64_t>(tavun_thread_get_id(a).payload);
    EXPECT_GE(ia, 100);
    EXPECT_EQ(static_cast<int64_t>(tavun_thread_get_id(b).payload), ia + 1);
    EXPECT_EQ(outcome([&] { return tavun_thread_join(a); }), "40");
    EXPECT_EQ(outcome([&] { return tavun_thread_join(a); }), "40");
    EXPECT_EQ(outcome([&] { return tavun_thread_join(b); }), "50");
    EXPECT_EQ(show(tavun_thread_is_alive(a)), "false");
    EXPECT_EQ(static_cast<int64_t>(tavun_thread_get_id(a).payload), ia);

    // Not a thread value.
    EXPECT_EQ(show(tavun_thread_join(integer(42))), "null");
    EXPECT_EQ(show(tavun_thread_is_alive(integer(42))), "false");
    EXPECT_EQ(show(tavun_thread_get_id(integer(42))), "0");
}

// The carriers the modules register travel in key order with a fiber; a
// carrier that captures gives a starting PHP thread its copy, and without
// it the thread starts with its own default.
TEST_F(Threads, CarriedStateOfFibersAndThreads) {
    std::vector<std::string> names;
    for (const tavun::module::ThreadCarry& c : tavun::fiber::carriers()) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"diagnostics", "output", "strtok", "xml", "script thread values"}));

    t_setting = 7;
    EXPECT_EQ(outcome([] { return tavun_thread_join(tavun_thread_spawn(str("read_setting"), null())); }), "0");
    tavun::fiber::register_carrier(
        {.order = 300, .name = "test setting", .capture = capture_setting, .install = install_setting, .drop = drop_setting});
    EXPECT_EQ(outcome([] { return tavun_thread_join(tavun_thread_spawn(str("read_setting"), null())); }), "7");
    tavun::fiber::register_carrier({.order = 300, .name = "test setting"});  // removed again
    EXPECT_EQ(outcome([] { return tavun_thread_join(tavun_thread_spawn(str("read_setting"), null())); }), "0");
    t_setting = 0;
}

// A carrier of the take-and-put kind, registered while a fiber is
// suspended and removed again: the hand-offs in between move every state
// through boxes, the others through the modules' slots, and the script
// state the body and its driver see is the same either way.
int64_t g_moves = 0;
void* take_setting() {
    g_moves++;
    auto* box = new int64_t(t_setting);
    t_setting = 0;
    return box;
}
void put_setting(void* box) {
    g_moves++;
    t_setting = *static_cast<int64_t*>(box);
    delete static_cast<int64_t*>(box);
}

// function () { for ($i = 0; $i < 3; $i++) { echo error_reporting(), " ", setting; error_reporting(100 + $i); Fiber::suspend(); } }
Pval body_mask_steps(Pval) {
    for (int64_t i = 0; i < 3; i++) {
        out(show(tavun_fn_error_reporting(tavun::value::absent())) + " " + std::to_string(t_setting));
        tavun_fn_error_reporting(integer(100 + i));
        tavun_fiber_suspend(null());
    }
    return null();
}

TEST_F(Threads, CarriedStateThroughCarrierChangesWhileAFiberIsSuspended) {
    register_function("body_mask_steps", body_mask_steps, 1);
    auto mask = [] { return show(tavun_fn_error_reporting(tavun::value::absent())); };
    Pval f = tavun_fiber_create(str("body_mask_steps"));
    tavun_fn_error_reporting(integer(1));
    t_setting = 7;
    outcome([&] { return tavun_fiber_start(f, null()); });
    out("driver " + mask() + " " + std::to_string(t_setting));
    tavun::fiber::register_carrier({.order = 350, .name = "test moved setting", .take = take_setting, .put = put_setting});
    tavun_fn_error_reporting(integer(2));
    g_moves = 0;
    outcome([&] { return tavun_fiber_resume(f, null()); });
    out("driver " + mask() + " " + std::to_string(t_setting) + " moves " + std::to_string(g_moves));
    tavun::fiber::register_carrier({.order = 350, .name = "test moved setting"});  // removed again
    tavun_fn_error_reporting(integer(3));
    outcome([&] { return tavun_fiber_resume(f, null()); });
    out("driver " + mask() + " " + std::to_string(t_setting));
    outcome([&] { return tavun_fiber_resume(f, null()); });
    EXPECT_EQ(show(tavun_fiber_is_terminated(f)), "true");
    std::vector<std::string> want = {"1 0",          "driver 100 7", "2 7", "driver 101 7 moves 4",
                                     "3 0",          "driver 102 7"};
    EXPECT_EQ(take_out(), want);
    tavun_fn_error_reporting(integer(32767));
    t_setting = 0;
}

TEST_F(Threads, AThreadThatThrowsRaisesTheSameExceptionAtEveryJoin) {
    Pval t = tavun_thread_spawn(str("run_g"), null());
    Attempt first = attempt([&] { return tavun_thread_join(t); });
    Attempt second = attempt([&] { return tavun_thread_join(t); });
    ASSERT_TRUE(first.threw);
    ASSERT_TRUE(second.threw);
    EXPECT_EQ(describe(first.value), "LogicException: g failed");
    EXPECT_TRUE(same(first.value, second.value));
    // A callable that is not callable returns null.
    EXPECT_EQ(outcome([] { return tavun_thread_join(tavun_thread_spawn(str("no_such_function"), null())); }), "null");
}

TEST_F(Threads, ValuesHandedToAThreadAreCopies) {
    Pval a = array_of({{integer(0), integer(1)}, {integer(1), str("a long string value")}});
    Pval r = attempt([&] { return tavun_thread_join(tavun_thread_spawn(str("writes_array"), a)); }).value;
    EXPECT_EQ(show(arr(a).get(integer(0))), "1");
    EXPECT_EQ(show(arr(r).get(integer(0))), "99");
    EXPECT_NE(arr(a).get(integer(1)).payload, arr(r).get(integer(1)).payload);  // the string was copied

    // Departure: an object is copied too (two threads never write one
    // object block: a shared object written by two threads would let a
    // script's race tear a 16-byte slot the collector reads), so the
    // spawning thread does not see the change (README says so).
    Pval o = tavun::objects::new_object(0, 1, "Box", 3);
    tavun::objects::object_block(o)->slots[0] = str("original");
    EXPECT_EQ(outcome([&] { return tavun_thread_join(tavun_thread_spawn(str("writes_object"), o)); }), "1");
    EXPECT_EQ(show(tavun::objects::object_block(o)->slots[0]), "original");
}

// String keys used (so hashed) before the hand-off are found in the thread's
// copy, by the copied keys and by new strings, and still at home afterwards.
TEST_F(Threads, KeysOfAnArrayHandedToAThreadAreFoundThere) {
    constexpr int64_t N = 3000;
    Pval map = tavun::value::from_array(TavunArray::with_capacity(0));
    Pval keys = tavun::value::from_array(TavunArray::with_capacity(0));
    for (int64_t i = 0; i < N; i++) {
        std::string bytes = "handed-over-key-" + std::to_string(i);
        Pval k = i % 2 ? str(bytes) : tavun::value::concat_values(str(bytes.substr(0, 9)), bytes.substr(9));
        tavun::value::array_block(map)->set(k, integer(i));
        tavun::value::array_block(keys)->push(k);
    }
    Pval pair = array_of({{integer(0), map}, {integer(1), keys}});
    EXPECT_EQ(show(finds_keys(pair)), std::to_string(N));  // hashed (and kept) here first
    EXPECT_EQ(outcome([&] { return tavun_thread_join(tavun_thread_spawn(str("finds_keys"), pair)); }),
              std::to_string(N));
    EXPECT_EQ(show(finds_keys(pair)), std::to_string(N));
}

// function () { $GLOBALS['g'][0] = 99; return 1; }  (written in place, as a
// compiled store into an unshared array does)
Pval writes_global(Pval) {
    tavun::value::array_block(current_globals()->slots[GLOBAL_FIRST_SCRIPT_SLOT])->set(integer(0), integer(99));
    return integer(1);
}

TEST_F(Threads, GlobalsOfAThreadAreItsOwnCopies) {
    register_function("writes_global", writes_global, 1);
    Pval& g = current_globals()->slots[GLOBAL_FIRST_SCRIPT_SLOT];
    g = array_of({{integer(0), integer(1)}});
    EXPECT_EQ(outcome([] { return tavun_thread_join(tavun_thread_spawn(str("writes_global"), null())); }), "1");
    EXPECT_EQ(show(arr(g).get(integer(0))), "1");
    g = null();
}

TEST(DeepClone, StringsArraysObjectsAndCycles) {
    using tavun::parallel::tavun_pval_deep_clone;
    Pval seven = tavun::value::from_str("1234567");
    Pval eight = tavun::value::from_str("12345678");
    Pval c7 = tavun_pval_deep_clone(seven);
    EXPECT_TRUE(tavun::value::is_inline_string(c7));
    EXPECT_EQ(tavun::value::string_bytes(c7), "1234567");
    Pval c8 = tavun_pval_deep_clone(eight);
    EXPECT_FALSE(tavun::value::is_inline_string(c8));
    EXPECT_NE(c8.payload, eight.payload);
    EXPECT_EQ(tavun::value::string_bytes(c8), "12345678");

    // An object that holds itself, met twice in an array: one copy, cycle kept.
    Pval o = tavun::objects::new_object(0, 1, "Node", 4);
    tavun::objects::object_block(o)->slots[0] = o;
    Pval a = array_of({{str("x"), o}, {str("y"), o}});
    Pval c = tavun_pval_deep_clone(a);
    Pval cx = arr(c).get(str("x"));
    EXPECT_NE(cx.payload, o.payload);
    EXPECT_EQ(cx.payload, arr(c).get(str("y")).payload);
    EXPECT_EQ(tavun::objects::object_block(cx)->slots[0].payload, cx.payload);
    EXPECT_EQ(tavun::objects::class_name_of(cx), "Node");
    for (Pval v : {null(), integer(3), boolean(true), floating(1.5)}) EXPECT_TRUE(same(tavun_pval_deep_clone(v), v));
}

TEST(Chunks, SizesFollowTheProcessorCount) {
    using tavun::parallel::chunk_size;
    struct Case {
        uint64_t n, w, size;
    } cases[] = {{10, 4, 3}, {5, 4, 2}, {3, 4, 1}, {3, 8, 1}, {1, 4, 1}, {8, 4, 2}, {9, 1, 9}};
    for (const Case& c : cases) EXPECT_EQ(chunk_size(c.n, c.w), c.size) << c.n << " on " << c.w;
}

TEST_F(Threads, MapKeepsKeysAndOrderAndPassesValueThenKey) {
    Pval in = array_of({{str("b"), integer(2)}, {integer(7), integer(1)}, {str("a"), integer(3)}});
    Pval r = tavun_parallel_map(in, str("key_value"));
    ASSERT_EQ(arr(r).count(), 3u);
    EXPECT_EQ(show(arr(r).entries[0].key), "b");
    EXPECT_EQ(show(arr(r).entries[0].value), "b=2");
    EXPECT_EQ(show(arr(r).entries[1].key), "7");
    EXPECT_EQ(show(arr(r).entries[1].value), "7=1");
    EXPECT_EQ(show(arr(r).entries[2].value), "a=3");
    EXPECT_EQ(arr(tavun_parallel_map(array_of({}), str("key_value"))).count(), 0u);
    EXPECT_EQ(arr(tavun_parallel_map(str("not an array"), str("key_value"))).count(), 0u);
}

// 10 entries on 4 processors: chunks of 3, 3, 3 and 1 entries, one thread
// each. Run under `taskset -c 0-3` in a child process.
TEST_F(Threads, MapChunksOverFourProcessors) {
    if (!std::getenv("TAVUN_TASKSET_CHILD")) {
        if (std::thread::hardware_concurrency() < 4 || std::system("taskset -c 0-3 true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs taskset and 4 processors";
        std::string cmd = std::string("TAVUN_TASKSET_CHILD=1 taskset -c 0-3 ") + TAVUN_TEST_BINARY +
                          " --gtest_filter=Threads.MapChunksOverFourProcessors >/dev/null 2>&1";
        int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child under taskset failed";
        return;
    }
    ASSERT_EQ(tavun::support::usable_processors(), 4u);
    TavunArray in = TavunArray::with_capacity(10);
    for (int i = 0; i < 10; i++) in.push(integer(i));
    Pval r = tavun_parallel_map(tavun::value::from_array(in), str("thread_of"));
    ASSERT_EQ(arr(r).count(), 10u);
    std::vector<int> runs;
    for (uint64_t i = 0; i < 10; i++) {
        EXPECT_EQ(static_cast<int64_t>(arr(r).entries[i].key.payload), static_cast<int64_t>(i));
        if (i == 0 || arr(r).entries[i].value.payload != arr(r).entries[i - 1].value.payload)
            runs.push_back(1);
        else
            runs.back()++;
    }
    EXPECT_EQ(runs, (std::vector<int>{3, 3, 3, 1}));
}

TEST_F(Threads, MapRaisesTheExceptionOfAChunk) {
    Pval in = array_of({{integer(0), integer(1)}, {integer(1), integer(2)}, {integer(2), integer(3)}});
    EXPECT_EQ(outcome([&] { return tavun_parallel_map(in, str("throws_on_three")); }), "RuntimeException: three");
}

TEST_F(Threads, RunGivesAListInInputOrder) {
    Pval r = tavun_parallel_run(array_of({{str("a"), str("run_f")}, {str("b"), str("run_h")}}));
    ASSERT_EQ(arr(r).count(), 2u);
    EXPECT_EQ(show(arr(r).entries[0].key), "0");
    EXPECT_EQ(show(arr(r).entries[0].value), "f");
    EXPECT_EQ(show(arr(r).entries[1].key), "1");
    EXPECT_EQ(show(arr(r).entries[1].value), "h");
    EXPECT_EQ(outcome([] { return tavun_parallel_run(array_of({{integer(0), str("run_f")}, {integer(1), str("run_g")}})); }),
              "LogicException: g failed");
    EXPECT_EQ(arr(tavun_parallel_run(integer(3))).count(), 0u);
}

TEST_F(Threads, SleepParksAndAcceptsAnyValue) {
    EXPECT_EQ(show(tavun_thread_sleep(integer(-5))), "null");
    EXPECT_EQ(show(tavun_thread_sleep(str("2ms"))), "null");
}

// ---- the fiber body runs with its driver's script state ----

Pval error_handler(Pval level, Pval message, Pval, Pval) {
    out("handler " + show(level) + ": " + show(message));
    return boolean(true);
}
// function () { trigger_error("from fiber", E_USER_NOTICE); echo error_reporting(), "\n";
//               Fiber::suspend(null); echo error_reporting(), "\n"; trigger_error("again", E_USER_WARNING); }
Pval body_diag(Pval) {
    tavun_fn_trigger_error(str("from fiber"), integer(1024));
    out(show(tavun_fn_error_reporting(tavun::value::absent())));
    tavun_fiber_suspend(null());
    out(show(tavun_fn_error_reporting(tavun::value::absent())));
    tavun_fn_trigger_error(str("again"), integer(512));
    return null();
}

const char* DIAG_PHP = R"PHP(
set_error_handler(function ($no, $str) { echo "handler $no: $str\n"; return true; });
error_reporting(E_ALL & ~E_DEPRECATED);
$f = new Fiber(function () {
    trigger_error("from fiber", E_USER_NOTICE);
    echo error_reporting(), "\n";
    Fiber::suspend(null);
    echo error_reporting(), "\n";
    trigger_error("again", E_USER_WARNING);
});
$f->start();
@$f->resume();
echo error_reporting(), "\n";
)PHP";

void drive_diag() {
    register_function("error_handler", error_handler, 4);
    register_function("body_diag", body_diag, 1);
    tavun_fn_set_error_handler(str("error_handler"), tavun::value::absent());
    tavun_fn_error_reporting(integer(32767 & ~8192));
    Pval f = tavun_fiber_create(str("body_diag"));
    outcome([&] { return tavun_fiber_start(f, null()); });
    tavun_silence_begin();
    outcome([&] { return tavun_fiber_resume(f, null()); });
    tavun_silence_end(null());
    out(show(tavun_fn_error_reporting(tavun::value::absent())));
    tavun_fn_restore_error_handler();
    tavun_fn_error_reporting(integer(32767));
}

const std::vector<std::string> DIAG_LINES = {"handler 1024: from fiber", "24575", "4437", "handler 512: again",
                                             "24575"};

TEST_F(Threads, FiberBodyRunsWithItsOwnersHandlersMaskAndSilence) {
    drive_diag();
    EXPECT_EQ(take_out(), DIAG_LINES);
    if (php_oracle()) {
        // Departure: php-cli keeps an error_reporting value per fiber, so an
        // @ around resume() does not reach the body (it prints 24575 there);
        // here the @ depth travels with control like the rest of the state.
        std::vector<std::string> php = php_lines(DIAG_PHP);
        ASSERT_EQ(php.size(), DIAG_LINES.size());
        EXPECT_EQ(php[2], "24575");
        php[2] = "4437";
        EXPECT_EQ(php, DIAG_LINES);
    }
}

// function () { echo "in fiber "; Fiber::suspend(); echo "again"; }
Pval body_echo(Pval) {
    tavun_echo(str("in fiber "));
    tavun_fiber_suspend(null());
    tavun_echo(str("again"));
    return null();
}

TEST_F(Threads, FiberBodyWritesIntoItsOwnersOutputBuffers) {
    register_function("body_echo", body_echo, 1);
    Pval f = tavun_fiber_create(str("body_echo"));
    tavun_fn_ob_start(tavun::value::absent());
    outcome([&] { return tavun_fiber_start(f, null()); });
    out("[" + show(tavun_fn_ob_get_clean()) + "]");
    tavun_fn_ob_start(tavun::value::absent());
    outcome([&] { return tavun_fiber_resume(f, null()); });
    out("[" + show(tavun_fn_ob_get_clean()) + "]");
    std::vector<std::string> want = {"[in fiber ]", "[again]"};
    EXPECT_EQ(take_out(), want);
    if (php_oracle()) {
        EXPECT_EQ(php_lines(R"PHP(
ob_start();
$f = new Fiber(function () { echo "in fiber "; Fiber::suspend(); echo "again"; });
$f->start();
$a = ob_get_clean();
ob_start();
$f->resume();
$b = ob_get_clean();
show("[$a]"); show("[$b]");
)PHP"),
                  want);
    }
}

// ---- plain fibers (no heap on the thread) ----

Pval plain_body(Pval x) {
    Frame<2> f;
    f.enter_with({x});
    f[1] = tavun_fiber_suspend(integer(static_cast<int64_t>(f[0].payload) + 1));
    return f.leave(integer(static_cast<int64_t>(f[1].payload) * 2));
}

TEST(PlainFibers, SequenceAndErrorsWithoutAHeap) {
    register_program();
    register_function("plain_body", plain_body, 1);
    ASSERT_FALSE(tavun::gc::allocation::has_heap());
    Pval f = tavun_fiber_create(str("plain_body"));
    EXPECT_EQ(tavun::aux(f), 0u);
    EXPECT_EQ(outcome([&] { return tavun_fiber_get_return(f); }),
              "FiberError: Cannot get fiber return value: The fiber has not been started");
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, integer(1)); }), "2");
    EXPECT_EQ(show(tavun_fiber_is_suspended(f)), "true");
    EXPECT_EQ(outcome([&] { return tavun_fiber_get_return(f); }),
              "FiberError: Cannot get fiber return value: The fiber has not returned");
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, integer(1)); }),
              "FiberError: Cannot start a fiber that has already been started");
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, integer(21)); }), "null");
    EXPECT_EQ(show(tavun_fiber_get_return(f)), "42");
    EXPECT_EQ(show(tavun_fiber_is_terminated(f)), "true");
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f, null()); }),
              "FiberError: Cannot resume a fiber that is not suspended");
    EXPECT_EQ(outcome([] { return tavun_fiber_suspend(null()); }), "FiberError: Cannot suspend outside of a fiber");
    // A refused thread leaves the plain fiber unstarted.
    Pval g = tavun_fiber_create(str("plain_body"));
    tavun::gc::fibers::refuse_thread_creations(1);
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(g, integer(1)); }),
              "FiberError: Fibers need threads, which this build does not have (a single-threaded WebAssembly applet)");
    EXPECT_EQ(show(tavun_fiber_is_started(g)), "false");
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(g, integer(1)); }), "2");
    // A managed fiber value on a thread without a heap.
    Pval marked{0x1000, tavun::make_tag(TAVUN_T_FIBER, TAVUN_AUX_FIBER)};
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(marked, null()); }),
              "FiberError: Fiber belongs to a managed allocation context");
}

// The thread a plain fiber runs on: its name and its stack size.
std::string g_plain_thread;
Pval plain_where(Pval) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    g_plain_thread = std::string(name) + " " + std::to_string(own_stack_bytes());
    return null();
}

// Run in a child process of its own: the C library gives a new thread a
// cached stack of an ended thread when it is up to four times the size
// asked for, so the size seen is the one asked for only where no thread has
// ended yet.
TEST(PlainFibers, RunOnATavunFiberThreadWithATwoMebibyteStack) {
    if (!std::getenv("TAVUN_PLAIN_FIBER_CHILD")) {
        std::string cmd = std::string("TAVUN_PLAIN_FIBER_CHILD=1 ") + TAVUN_TEST_BINARY +
                          " --gtest_filter=PlainFibers.RunOnATavunFiberThreadWithATwoMebibyteStack >/dev/null 2>&1";
        int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child failed: " << cmd;
        return;
    }
    register_program();
    register_function("plain_where", plain_where, 1);
    ASSERT_FALSE(tavun::gc::allocation::has_heap());
    Pval f = tavun_fiber_create(str("plain_where"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    EXPECT_EQ(g_plain_thread, "tavun-fiber " + std::to_string(2u * 1024 * 1024));
}

// What ran where in a plain fiber that calls as the script thread: "script"
// on the thread that started it, "fiber" on another.
std::vector<std::string> g_relayed;
pthread_t g_script_thread;
void note_where(const char* what) {
    g_relayed.push_back(std::string(what) + (pthread_equal(pthread_self(), g_script_thread) ? " script" : " fiber"));
}
// A fiber started by a plain fiber: its call goes on to the thread that
// started the outer one.
Pval plain_inner_relays(Pval) {
    tavun::gc::fibers::as_script_thread([] { note_where("nested call"); });
    return null();
}
// function () { a call as the script thread, which calls back into the
// fiber, which calls as the script thread again and tries to suspend; }
Pval plain_relays(Pval) {
    note_where("body");
    tavun::gc::fibers::as_script_thread([] {
        note_where("call");
        tavun::gc::fibers::as_caller([] {
            note_where("back");
            tavun::gc::fibers::as_script_thread([] { note_where("inner call"); });
            g_relayed.push_back(outcome([] { return tavun_fiber_suspend(null()); }));
        });
    });
    Pval inner = tavun_fiber_create(str("plain_inner_relays"));
    tavun_fiber_start(inner, null());
    return integer(tavun::gc::fibers::as_script_thread([] { return int64_t{7}; }));
}

TEST(PlainFibers, CallAsTheScriptThreadOnTheirDriverAndAreCalledBackInTheFiber) {
    register_program();
    register_function("plain_relays", plain_relays, 1);
    register_function("plain_inner_relays", plain_inner_relays, 1);
    ASSERT_FALSE(tavun::gc::allocation::has_heap());
    g_script_thread = pthread_self();
    g_relayed.clear();
    Pval f = tavun_fiber_create(str("plain_relays"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, null()); }), "null");
    EXPECT_EQ(outcome([&] { return tavun_fiber_get_return(f); }), "7");
    const std::vector<std::string> want = {
        "body fiber", "call script", "back fiber", "inner call script",
        "FiberError: Cannot suspend a fiber in a call back from the script thread", "nested call script"};
    EXPECT_EQ(g_relayed, want);
}

// function ($x) { return "inner got " . Fiber::suspend("inner suspended"); }
Pval suspends_once(Pval) { return str("inner got " + show(tavun_fiber_suspend(str("inner suspended")))); }
// function () { a call as the script thread, which calls back into the
// fiber, which tries to suspend and then runs a fiber of its own that
// suspends to it; once the call is answered the fiber suspends; }
Pval managed_calls_back(Pval) {
    tavun::gc::fibers::as_script_thread([] {
        tavun::gc::fibers::as_caller([] {
            g_relayed.push_back(outcome([] { return tavun_fiber_suspend(null()); }));
            Frame<1> f;
            f.enter();
            f[0] = tavun_fiber_create(str("suspends_once"));
            g_relayed.push_back(outcome([&] { return tavun_fiber_start(f[0], null()); }));
            g_relayed.push_back(outcome([&] { return tavun_fiber_resume(f[0], str("its value")); }));
            g_relayed.push_back(outcome([&] { return tavun_fiber_get_return(f[0]); }));
            f.leave();
        });
    });
    return str("returned " + show(tavun_fiber_suspend(str("after the call"))));
}

// A managed fiber, its context on its driver's thread or on its own thread:
// a callback the script thread runs for one of the fiber's own calls cannot
// suspend the fiber (its driver waits in that call for its answer, not for
// a report); a fiber started in the callback suspends to it as to any
// driver. Run in a child bounded by the test time limit, so that a suspend
// that leaves both sides waiting ends as a failure.
class ManagedCallBacks : public ManagedThread, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        tavun::gc::fibers::set_host_switch_enabled(GetParam());
        register_function("managed_calls_back", managed_calls_back, 1);
        register_function("suspends_once", suspends_once, 1);
    }
    void TearDown() override {
        ManagedThread::TearDown();
        tavun::gc::fibers::set_host_switch_enabled(true);
    }
};

TEST_P(ManagedCallBacks, CannotSuspendTheFiberWhoseCallTheyServe) {
    const testing::TestInfo* me = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(me->test_suite_name()) + "." + me->name();
    if (!in_child_of(name.c_str(), "TAVUN_TEST_TIME_LIMIT=30")) return;
    g_relayed.clear();
    Frame<1> f;
    f.enter();
    f[0] = tavun_fiber_create(str("managed_calls_back"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f[0], null()); }), "after the call");
    EXPECT_EQ(outcome([&] { return tavun_fiber_resume(f[0], str("resumed")); }), "null");
    EXPECT_EQ(outcome([&] { return tavun_fiber_get_return(f[0]); }), "returned resumed");
    f.leave();
    const std::vector<std::string> want = {"FiberError: Cannot suspend a fiber in a call back from the script thread",
                                           "inner suspended", "null", "inner got its value"};
    EXPECT_EQ(g_relayed, want);
}

INSTANTIATE_TEST_SUITE_P(Paths, ManagedCallBacks, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Hosted" : "OwnThread"; });

TEST(PlainThreads, SpawnJoinMapAndRunWithoutAHeap) {
    register_program();
    register_function("times_ten", times_ten, 1);
    register_function("key_value", key_value, 2);
    register_function("run_f", run_f, 1);
    register_function("run_h", run_h, 1);
    Pval t = tavun_thread_spawn(str("times_ten"), integer(6));
    EXPECT_EQ(tavun::aux(t), 0u);
    EXPECT_GE(static_cast<int64_t>(tavun_thread_get_id(t).payload), 100);
    EXPECT_EQ(show(tavun_thread_join(t)), "60");
    EXPECT_EQ(show(tavun_thread_join(t)), "60");
    EXPECT_EQ(show(tavun_thread_is_alive(t)), "false");
    Pval m = tavun_parallel_map(array_of({{str("a"), integer(1)}, {str("b"), integer(2)}}), str("key_value"));
    ASSERT_EQ(arr(m).count(), 2u);
    EXPECT_EQ(show(arr(m).get(str("a"))), "a=1");
    EXPECT_EQ(show(arr(m).entries[1].value), "b=2");
    Pval r = tavun_parallel_run(array_of({{integer(0), str("run_f")}, {integer(1), str("run_h")}}));
    EXPECT_EQ(show(arr(r).entries[1].value), "h");
}

TEST(PlainThreads, EveryThreadHasATwoMebibyteStack) {
    if (!in_child_of("PlainThreads.EveryThreadHasATwoMebibyteStack")) return;
    register_program();
    register_function("stack_of", stack_of, 1);
    register_function("stack_of_entry", stack_of_entry, 2);
    ASSERT_FALSE(tavun::gc::allocation::has_heap());
    expect_stacks_of(2u * 1024 * 1024);
}

}  // namespace
