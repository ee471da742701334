/*
 * Ends the collector in child processes and checks what happens on the way out. A case forks
 * through run_case, starts the program, sets up some state and calls tavun_gc_finish. Its exit
 * status names the check that failed, and its stderr is compared as well. Recording callbacks
 * append to one shared event log, so comparing that log with an expected list checks the order of
 * the steps. g_heap has to be set before the finish, because the recorders use it as the key for
 * what is left of the heap. The stage list, the device method table and the constants table are
 * checked in the test process itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arena/arena.h"
#include "device/shutdown.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/finalize.h"
#include "gc/globals.h"
#include "gc/native_roots.h"
#include "gc/roots.h"
#include "gc/shared_heap.h"
#include "gc/shutdown.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "module/order.h"
#include "objects/class_table.h"
#include "program.h"
#include "support/program_child.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;
using tavun_test::ChildEnd;
using tavun_test::protocol_line;
using tavun_test::run_case;

namespace {

// The program's start as its entry does it.
void start() {
    register_program();
    // Status 90 stands apart from the small codes the cases use, so a failed start is not taken
    // for a failed check.
    if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 1) _exit(90);
}

// What the cases record, in order (one child per case, one thread at a time).
std::vector<std::string>& events() {
    // The vector is allocated and never deleted, so no static destructor can take it away while a
    // late callback still appends to it.
    static auto* e = new std::vector<std::string>();
    return *e;
}
void note(std::string e) { events().push_back(std::move(e)); }

const void* g_heap = nullptr;  // the parent's heap (identity only)

// Writes *closing only when a domain is found, so callers set it to false first. The registry
// mutex is held over the lookup and the read of d->closing, since the pointer found is used after
// the lookup.
bool domain_exists(const void* heap, bool* closing = nullptr) {
    std::lock_guard<std::mutex> g(fibers::registry_mutex());
    fibers::Domain* d = fibers::find_domain_locked(heap);
    if (d && closing) *closing = d->closing;
    return d != nullptr;
}

// The visitor has no captures, so the counter reaches it through the context pointer. Used after
// the release too, where it has to give 0.
size_t constants_of(const void* heap) {
    size_t n = 0;
    objects::visit_constants(heap, [](Pval, void* ctx) { ++*static_cast<size_t*>(ctx); }, &n);
    return n;
}

// A native resource block: its release queues a finalizer on the world's
// queue, as resource proxies do; both record what the heap release has done
// by then.
struct Resource {
    finalize::Queue* queue;
};

struct RecordingFinalizer : finalize::NativeFinalizer {
    uint64_t gc_account() const override { return 0; }
    uint64_t order_key() const override { return 0; }
    void finalize() override {
        // Asks for the domain again at this point: the release before it sees the domain closing,
        // the finalizer should find it gone.
        note(std::string("finalize, domain ") + (domain_exists(g_heap) ? "present" : "gone") + ", on " +
             (std::this_thread::get_id() == owner ? "the parent" : "another thread"));
    }
    // Taken when the finalizer is constructed, which is inside release_resource. "The parent" in
    // the log therefore means the thread that ran the release.
    std::thread::id owner = std::this_thread::get_id();
};

// Logs the state seen in the middle of the heap's release, then only queues the finalizer. That is
// why two resources log two releases before the first finalize. "Other" covers both a missing
// domain and one that is not closing.
void release_resource(void* block) {
    bool closing = false;
    bool domain = domain_exists(g_heap, &closing);
    note(std::string("release, constants ") + std::to_string(constants_of(g_heap)) + ", closed " +
         (shutdown::is_closed(g_heap) ? "yes" : "no") + ", domain " + (domain && closing ? "closing" : "other"));
    static_cast<Resource*>(block)->queue->push(std::make_unique<RecordingFinalizer>());
}

const BlockOps RESOURCE_OPS = {"test resource", nullptr, release_resource, nullptr, nullptr};

void allocate_resource() {
    auto* r = static_cast<Resource*>(alloc_managed(RESOURCE_OPS, 8, sizeof(Resource)));
    // A plain pointer into the world's queue, kept in the block because the release callback
    // receives nothing but the block. No root is made for the block, so the cases count on the
    // heap's release to run its callback.
    r->queue = current_mutator()->world().finalizer_queue().get();
}

// Leaves a global, a persistent root, a constant and two resources behind, then finishes. Exit
// codes 2 to 12 each stand for one check, so the status alone tells which one failed.
TEST(GcFinish, ReleasesTheHeapAndHandsTheStaticGlobalsBack) {
    ChildEnd end = run_case([] {
        start();
        GlobalsBlock* heap_area = current_globals();
        // The globals must have moved off the static block by now, otherwise the check after the
        // finish that they are back there would prove nothing.
        if (heap_area == &program_globals) _exit(2);
        heap_area->slots[6] = tavun_pval_string("a global string on the parent's heap", 36);
        // Static because its address is registered as a root and has to stay valid after this
        // statement's scope.
        static Pval persistent = tavun_pval_string("kept by a persistent root of the thread", 39);
        tavun_gc_roots_static(&persistent);
        objects::define_constant("FINISH_GREETING", tavun_pval_string("a constant's value on the heap", 30));
        allocate_resource();
        allocate_resource();
        // Held weakly so that the test does not keep the heap alive itself; the temporary from
        // lock() is gone at the end of the next statement.
        std::weak_ptr<shared::SharedHeap> weak = allocation::active_heap();
        g_heap = weak.lock().get();
        // Fetched while the thread still has its mutator, for the closed_hint check after the
        // finish.
        world::World* w = &current_mutator()->world();
        // One constant must exist before the finish, so that "constants 0" in the release events
        // shows the table was dropped before the blocks were released.
        if (constants_of(g_heap) != 1) _exit(3);

        tavun_gc_finish(TAVUN_GC_PROTOCOL);

        if (!weak.expired()) _exit(4);  // released on this thread, before finish returned
        if (allocation::has_heap() || allocation::active_heap_core()) _exit(5);
        if (current_globals() != &program_globals) _exit(6);
        hooks::Area now = hooks::current_globals();
        if (!now.found || now.area != &program_globals) _exit(7);
        if (startup::session::parent_identity() || !startup::session::parent_shutdown()) _exit(8);
        if (persistent_root_count() != 0) _exit(9);
        if (!w->closed_hint()) _exit(10);
        // The closed mark is temporary: the next test sees it set during the closing steps, but
        // the release events already say "closed no" and it is still clear here.
        if (shutdown::is_closed(g_heap) || domain_exists(g_heap) || constants_of(g_heap) != 0) _exit(11);
        const std::vector<std::string> expected = {
            "release, constants 0, closed no, domain closing",
            "release, constants 0, closed no, domain closing",
            "finalize, domain gone, on the parent",
            "finalize, domain gone, on the parent",
        };
        // On a mismatch the actual events go to stderr, which the parent prints with its failed
        // expectation.
        if (events() != expected) {
            for (auto& e : events()) fprintf(stderr, "%s\n", e.c_str());
            _exit(12);
        }
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");
}

// ---- the order of the closing steps ----

void* take_tasks(const void* heap) {
    // Stays false when no domain is found, which logs as "open". The address of the static is just
    // a non-null token handed to drop_tasks, which ignores it.
    bool closing = false;
    domain_exists(heap, &closing);
    note(std::string("main queue: take, fibers ") + (closing ? "closed" : "open"));
    static int bundle;
    return &bundle;
}
void drop_tasks(void*) { note(std::string("main queue: drop, heap ") + (shutdown::is_closed(g_heap) ? "closed" : "open")); }


// Indexed by the template argument of stage_fn, so this order has to match the registrations in
// install_recorders.
const char* const STAGE_NAMES[] = {"web views", "device callbacks", "native completions", "device timers",
                                   "ble scan",  "ble state",        "global shortcuts"};

// Two stages add state to their name: stage 0 logs the borrow depth it runs under, as in "web
// views, borrow depth 1", and stage 1 reads the closed mark through ClosedHeapsLock instead of
// is_closed.
shutdown::StageResult record_stage(unsigned i) {
    std::string e = STAGE_NAMES[i];
    if (i == 0) e += ", borrow depth " + std::to_string(current_mutator()->native_depth());
    if (i == 1) {
        shutdown::ClosedHeapsLock l;
        e += std::string(", heap ") + (l.closed(g_heap) ? "closed" : "open");
    }
    note(e);
    return shutdown::StageResult::DONE;
}

// A stage is registered as a function without arguments, so each index gets an instantiation of
// its own.
template <unsigned I>
shutdown::StageResult stage_fn() {
    return record_stage(I);
}

// Widget has no entry in the device method table. It is taken with the others but must cause no
// call, so the log shows two calls for three objects.
std::vector<device::DeviceObject> take_devices() {
    note("device objects: take");
    return {
        {tavun_pval_string("a playing sound object......", 28), "Sound"},
        {tavun_pval_string("an object of a class outside the table", 38), "Widget"},
        {tavun_pval_string("an open serial port object..", 28), "SerialPort"},
    };
}

// The shadow stack depth shows whether the object is rooted while its method runs: 1 is expected
// here, and 0 again after the finish.
void call_device(Pval object, const char* method) {
    note(std::string(value::string_bytes(object)) + " -> " + method + ", pinned frames " +
         std::to_string(shadow_stack::depth()));
}

// Has to pass the call on to globals_attach. A hook that only recorded would leave the globals
// where they were, and the finish would abort with "compiler globals detach was not applied".
void recording_attach(void* area) {
    note(area == program_descriptor.storage_identity ? "attach the static area" : "attach another area");
    globals_attach(area);
}

// Runs after start(). The stages reuse the names the modules register, and the expected log has
// each of them once. Device objects have a setter of their own instead of a stage entry here.
void install_recorders() {
    shutdown::set_main_queue_hook(take_tasks, drop_tasks);
    shutdown::register_stage({module::order::STAGE_WEB_VIEWS, "web views", stage_fn<0>, true});
    shutdown::register_stage({module::order::STAGE_DEVICE_CALLBACKS, "device callbacks", stage_fn<1>});
    shutdown::register_stage({module::order::STAGE_NATIVE_COMPLETIONS, "native completions", stage_fn<2>});
    shutdown::register_stage({module::order::STAGE_DEVICE_TIMERS, "device timers", stage_fn<3>});
    shutdown::register_stage({module::order::STAGE_BLE_SCAN, "ble scan", stage_fn<4>});
    shutdown::register_stage({module::order::STAGE_BLE_STATE, "ble state", stage_fn<5>});
    shutdown::register_stage({module::order::STAGE_GLOBAL_SHORTCUTS, "global shortcuts", stage_fn<6>});
    device::set_device_objects(take_devices, call_device);
    tavun_register_globals_hooks(globals_current, recording_attach, globals_fresh);
}

// The log shows three phases: the main queue and the stages run while the heap is marked closed,
// the static globals are attached once the device objects are stopped, and the heap's blocks are
// released after that.
TEST(GcFinish, ClosingStepsRunInTheirOrder) {
    ChildEnd end = run_case([] {
        start();
        g_heap = allocation::active_heap_core();
        allocate_resource();
        install_recorders();
        tavun_gc_finish(TAVUN_GC_PROTOCOL);
        const std::vector<std::string> expected = {
            "main queue: take, fibers closed",
            "main queue: drop, heap closed",
            "web views, borrow depth 1",
            "device callbacks, heap closed",
            "native completions",
            "device timers",
            "ble scan",
            "ble state",
            "global shortcuts",
            "device objects: take",
            "a playing sound object...... -> stop, pinned frames 1",
            "an open serial port object.. -> close, pinned frames 1",
            "attach the static area",
            "release, constants 0, closed no, domain closing",
            "finalize, domain gone, on the parent",
        };
        if (events() != expected) {
            for (auto& e : events()) fprintf(stderr, "%s\n", e.c_str());
            _exit(2);
        }
        if (shadow_stack::depth() != 0) _exit(3);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");
}

// ---- refusals ----

std::optional<native_roots::Lease>* g_leaked_lease;
// This and the lease above point to objects that are never deleted. Their destructors do not run,
// so the reservation or lease is still held when the finish looks for it.
std::optional<world::Reservation>* g_reservation;

// Stands in for the global shortcuts stage and reports a foreign receiver, which must end the
// finish instead of letting it go on.
shutdown::StageResult foreign_shortcut() { return shutdown::StageResult::FOREIGN_RECEIVER; }

// Removes the parent's own record and leaves another one in its place.
shutdown::StageResult swap_parent_record() {
    // Erasing one record and reserving another keeps the count at one. The finish then gets past
    // its check for leftover children and reaches the check that the remaining record belongs to
    // the parent. The inner scope lets go of the world's lock before reserve_mutator is called.
    world::Mutator* m = current_mutator();
    {
        auto locked = m->world().lock();
        locked.state().mutators.erase(m->id());
    }
    g_reservation = new std::optional<world::Reservation>(m->world().reserve_mutator({}));
    return shutdown::StageResult::DONE;
}

// Run as a stage, so the borrow appears after the check at the start of the finish has passed.
// That gives another message than the case which borrows before the finish. The borrow is never
// deleted and so stays in force.
shutdown::StageResult leak_borrow() {
    new world::NativeBorrow(current_mutator()->native_borrow());
    return shutdown::StageResult::DONE;
}

// Like leak_borrow, but leaves the parent parked; the same late check must catch it.
shutdown::StageResult leak_park() {
    new world::ParkResult(current_mutator()->park({}));
    return shutdown::StageResult::DONE;
}

void* null_current() { return nullptr; }
void ignore_attach(void*) {}

// prepare is a plain function pointer, so its lambdas cannot capture. What has to outlive them is
// static, global or allocated and never freed.
struct Refusal {
    const char* name;
    void (*prepare)();  // after the start, before the finish
    const char* message;
};

// Each case runs in its own child, which must abort with exactly the one protocol line on stderr.
// In the first case the finish inside prepare succeeds and the one in the loop below is refused.
TEST(GcFinish, RefusalsWithTheirMessages) {
    const Refusal cases[] = {
        {"a second finish", [] { tavun_gc_finish(TAVUN_GC_PROTOCOL); }, "PHP entry after parent GC shutdown"},
        {"inside a compiled frame", [] { tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0); },
         "parent GC shutdown requires all PHP frames and requests to end"},
        {"inside a request scope", [] { arena::begin_request_scope(); },
         "parent GC shutdown requires all PHP frames and requests to end"},
        {"inside a native borrow", [] { new world::NativeBorrow(current_mutator()->native_borrow()); },
         "parent GC shutdown requires all PHP frames and requests to end"},
        {"fibers cannot close inside a barrier", [] { fibers::raise_barrier(); },
         "parent GC shutdown could not close fibers"},
        {"a shortcut of another target",
         [] { shutdown::register_stage({module::order::STAGE_GLOBAL_SHORTCUTS, "global shortcuts", foreign_shortcut}); },
         "device callback cancelled on a foreign receiver"},
        {"a native root set never released",
         [] {
             Pval v = tavun_pval_string("held for a native callback", 26);
             g_leaked_lease = new std::optional<native_roots::Lease>(native_roots::enroll(&v, 1));
         },
         "parent GC shutdown still has native heap owners"},
        {"a worker start never taken up",
         [] { new allocation::WorkerStart(allocation::reserve_worker(false, nullptr, nullptr, 0)); },
         "parent GC shutdown still has native heap owners"},
        {"no mutator", [] { COMPILER_MUTATOR.reset(); }, "GC operation without mutator"},
        {"a mutator of another world",
         [] {
             // The thread's own mutator goes first, then one of a second world takes its place.
             // That world is static so that it outlives the lambda along with its mutator.
             COMPILER_MUTATOR.reset();
             static auto other = world::World::create(nullptr);
             COMPILER_MUTATOR.emplace(other->register_mutator());
         },
         "GC shutdown/mutator world mismatch"},
        {"a world closed already",
         [] {
             // Sets the flag directly, without any closing step. The lock ends with the lambda,
             // before the finish begins.
             auto locked = current_mutator()->world().lock();
             locked.state().closed.store(true);
         },
         "GC world is already closed"},
        {"a stop request active", [] { new std::optional<world::Request>(current_mutator()->world().request()); },
         "GC shutdown requires a quiescent world"},
        {"a reservation left", [] { g_reservation = new std::optional<world::Reservation>(
                                        current_mutator()->world().reserve_mutator({})); },
         "GC shutdown requires all child mutators and reservations to end"},
        {"a second mutator",
         [] { new world::Mutator(current_mutator()->world().register_mutator()); },
         "GC shutdown requires all child mutators and reservations to end"},
        {"a child thread still running",
         [] {
             // All of these are static because the thread goes on using them after the lambda has
             // returned.
             static std::mutex mu;
             static std::condition_variable cv;
             static bool registered = false;
             static world::World* w = &current_mutator()->world();
             // Never deleted: destroying a std::thread that is still joinable would call
             // std::terminate, and the abort would come from there instead of from the finish.
             new std::thread([] {
                 world::Mutator child = w->register_mutator();
                 {
                     std::lock_guard<std::mutex> g(mu);
                     registered = true;
                 }
                 cv.notify_all();
                 // pause() returns after a handled signal, hence the loop. The thread must never
                 // leave it, or its mutator would be destroyed.
                 for (;;) pause();
             });
             std::unique_lock<std::mutex> l(mu);
             // Without this wait the finish could run before the child has registered and find
             // nothing to refuse. The predicate also covers a notify that comes before the wait.
             cv.wait(l, [] { return registered; });
         },
         "GC shutdown requires all child mutators and reservations to end"},
        {"the one record is not the parent's",
         [] { shutdown::register_stage({module::order::STAGE_DEVICE_TIMERS, "device timers", swap_parent_record}); },
         "unregistered GC shutdown owner"},
        {"a borrow taken during the closing",
         [] { shutdown::register_stage({module::order::STAGE_DEVICE_TIMERS, "device timers", leak_borrow}); },
         "GC shutdown requires an unborrowed running parent"},
        {"parked during the closing", [] { shutdown::register_stage({module::order::STAGE_BLE_STATE, "ble state", leak_park}); },
         "GC shutdown requires an unborrowed running parent"},
        {"no attach hook", [] { tavun_register_globals_hooks(globals_current, nullptr, globals_fresh); },
         "missing compiler detach hook"},
        {"an attach hook that changes nothing",
         [] { tavun_register_globals_hooks(globals_current, ignore_attach, globals_fresh); },
         "compiler globals detach was not applied"},
        {"no current hook", [] { tavun_register_globals_hooks(nullptr, globals_attach, globals_fresh); },
         "compiler globals detach was not applied"},
        {"a current hook returning null",
         [] { tavun_register_globals_hooks(null_current, globals_attach, globals_fresh); },
         "compiler globals detach was not applied"},
    };
    for (const Refusal& c : cases) {
        void (*prepare)() = c.prepare;
        ChildEnd end = run_case([prepare] {
            start();
            prepare();
            tavun_gc_finish(TAVUN_GC_PROTOCOL);
        });
        EXPECT_TRUE(end.aborted()) << c.name << ": " << end.err;
        // Equality, not a search: any further output from the child fails the case too.
        EXPECT_EQ(end.err, protocol_line(c.message)) << c.name;
    }
}

// ---- the registered stages ----

// The stages the modules register keep the fixed closing order.
TEST(GcFinish, RegisteredStagesKeepTheClosingOrder) {
    // Reads the test process's own registrations. The recorders and failing stages of the other
    // cases are installed in their children and do not show up here.
    std::vector<std::string> names;
    for (const module::ShutdownStage& s : shutdown::stages()) {
        names.push_back(s.name);
    }
    const std::vector<std::string> want{"web views", "device callbacks", "native completions", "device timers",
                                        "ble scan",  "ble state",        "global shortcuts",   "device objects"};
    EXPECT_EQ(names, want);
    }

// ---- the device method table ----

TEST(GcFinish, DeviceMethodTable) {
    // A null method means that none may be found. "Sounds" and "Soun" show that the whole name
    // must match and not a prefix, and "\\" is a qualified name with nothing after the separator.
    const std::pair<const char*, const char*> cases[] = {
        {"Sound", "stop"},
        {"AudioRecorder", "stop"},
        {"Camera", "stop"},
        {"TrayIcon", "remove"},
        {"BleDevice", "disconnect"},
        {"HidDevice", "close"},
        {"SerialPort", "close"},
        {"sound", "stop"},           // class names ignore case
        {"\\SERIALPORT", "close"},   // a fully qualified name
        {"Widget", nullptr},
        {"Sounds", nullptr},
        {"Soun", nullptr},
        {"", nullptr},
        {"\\", nullptr},
    };
    for (const auto& [cls, method] : cases) {
        const char* got = device::device_method(cls);
        if (!method)
            EXPECT_EQ(got, nullptr) << cls;
        else
            EXPECT_STREQ(got, method) << cls;
    }
}

}  // namespace

// ---- constants: roots of their heap, released with it ----

#include "gcheap/heap_fixture.h"

namespace {

TEST(GcFinish, ConstantsAreRootsOfTheirHeapAndGoWithIt) {
    // Declared outside the block so that the table can still be asked for this heap after bound
    // has released it.
    const void* identity = nullptr;
    {
        heapfix::Bound bound;
        // Gives the address of the heap block a value refers to, or null when the value has no
        // edge.
        auto block_of = [](Pval v) {
            std::vector<uint64_t> edges;
            value_edge(v, edges);
            return edges.empty() ? nullptr : reinterpret_cast<const void*>(edges[0]);
        };
        Pval kept = tavun_pval_string("a constant's value, held by nothing else", 40);
        Pval loose = tavun_pval_string("a string that nothing holds at all......", 40);
        // Both strings must really have blocks, otherwise the holds_block checks below would be
        // asked about null.
        ASSERT_NE(block_of(kept), nullptr);
        ASSERT_NE(block_of(loose), nullptr);
        ASSERT_EQ(objects::define_constant("KEPT_BY_THE_TABLE", kept), objects::DefineResult::Defined);
        // The local variables are not roots, as the loss of loose shows, so kept can survive only
        // through the constants table.
        bound.collect();
        EXPECT_TRUE(bound.heap->holds_block(block_of(kept)));
        EXPECT_FALSE(bound.heap->holds_block(block_of(loose)));  // the collection did sweep
        auto found = objects::find_constant("KEPT_BY_THE_TABLE");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(value::string_bytes(*found), "a constant's value, held by nothing else");
        identity = bound.heap.get();
        EXPECT_EQ(constants_of(identity), 1u);
    }
    EXPECT_EQ(constants_of(identity), 0u);  // the release dropped the heap's table
}

}  // namespace

// ---- database handles left at finish ----

#include "db/proxies.h"

namespace {

// The database module's side, recorded: each released handle hands back a
// record naming it; finalizing a connection is its rollback.
std::shared_ptr<void> release_handle(uint32_t type_code, uint64_t id) {
    // The string is made as std::string and handed on as void; finalize_handle has to cast it back
    // to that same type. For type 12 and id 7 it reads "statement 7".
    return std::make_shared<std::string>((type_code == 11 ? "connection " : "statement ") + std::to_string(id));
}
void finalize_handle(uint32_t kind, std::shared_ptr<void>& record) {
    const std::string& name = *static_cast<std::string*>(record.get());
    note((kind == db::RETIRED_CONNECTION ? "roll back " : "finalize ") + name);
}

TEST(GcFinish, PdoHandlesLeftAllocatedFinalizeStatementsFirst) {
    ChildEnd end = run_case([] {
        start();
        db::install_table(db::TableOps{nullptr, release_handle, finalize_handle, nullptr});
        // The connection is tracked first and yet must be finalized last, so the order comes from
        // the kind of handle and not from the order of tracking. The two statements keep theirs, 7
        // before 8.
        if (!db::track(11, 1) || !db::track(12, 7) || !db::track(12, 8)) _exit(2);
        tavun_gc_finish(TAVUN_GC_PROTOCOL);
        const std::vector<std::string> expected = {"finalize statement 7", "finalize statement 8",
                                                   "roll back connection 1"};
        if (events() != expected) {
            for (auto& e : events()) fprintf(stderr, "%s\n", e.c_str());
            _exit(3);
        }
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");
}

}  // namespace

// ---- a program that ends without finishing, a MySQL connection open ----

#include "db/pdo.h"
#include "support/oracle_process.h"

namespace {

// exit() while the collector still runs destroys the thread's heap, and the
// connection's release closes it with COM_QUIT from there, where the thread
// can no longer park: the close must not try to. The scripted MySQL server
// of the MySQL tests (its key directory made here, since the child's exit
// runs the parent's exit handlers) reports the COM_QUIT.
TEST(GcFinish, ExitWithoutFinishClosesAnOpenMysqlConnection) {
    NET_REQUIRE("python3");
    NET_REQUIRE("openssl");
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char templ[] = "/tmp/tavun-exit-mysql-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    const std::string dir = templ;
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir +
                           "/private.pem >/dev/null 2>&1")
                              .c_str()),
              0);
    // The stand-in listens on a port the system gives it and names it in its
    // ready file.
    const std::string report = dir + "/report";
    auto server = std::make_unique<net_test::Child>(
        std::vector<std::string>{"python3", std::string(TAVUN_TEST_SOURCE_DIR) + "/mysql/fake_server.py", "0",
                                 "native", dir, report},
        false);
    // Polls for the ready file every 10 ms, at most 1000 times, so about ten seconds.
    for (int i = 0; i < 1000 && ::access((report + ".ready").c_str(), F_OK) != 0; i++) ::usleep(10000);
    std::ifstream ready(report + ".ready");
    int port = 0;
    // If the file is missing or holds no number, port stays 0 and the assertion below reports it.
    ready >> port;
    ASSERT_GT(port, 0) << "the MySQL stand-in did not start";
    const std::string dsn = "mysql:host=127.0.0.1;port=" + std::to_string(port) + ";dbname=shop";
    ChildEnd end = run_case([&] {
        start();
        Pval c = db::create(value::from_str(dsn), value::from_str("app"), value::from_str("secret"), value::absent());
        if (type_code(c) != TAVUN_T_PDO_CONNECTION) _exit(2);
        // std::exit and not _exit, since the test is about what runs at exit: it destroys this
        // thread's thread-local objects and runs the exit handlers, while _exit would skip both.
        std::exit(0);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");
    // Gives the server up to about five seconds to end by itself, so that its report is complete
    // before it is read.
    for (int i = 0; i < 500 && ::kill(server->pid(), 0) == 0; i++) {
        int status;
        // A process that has ended but was not waited for still answers kill with signal 0, so it
        // is reaped here; without this the loop would always run its full time.
        if (::waitpid(server->pid(), &status, WNOHANG) == server->pid()) break;
        ::usleep(10000);
    }
    server.reset();
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("quit"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

}  // namespace
