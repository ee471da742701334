/*
 * Runs the collector's start protocol in child processes, one scenario each, because a start
 * changes process-wide state and a refusal aborts. The refusal cases compare the child's whole
 * error text with one protocol line. The working cases check state inside the child and leave
 * through _exit with a code that tells which check failed, so the parent asserts exit status 0.
 * The usual order is to register the program and then call tavun_gc_start, which answers 1 when it
 * starts the heap and 0 when it is already there. The worker cases go on from a started heap:
 * reserve a mutator, install the heap in a thread, park the parent while it waits, and drop the
 * thread's mutator and heap before the thread ends.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cow/cow.h"
#include "gc/binding.h"
#include "gc/globals.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "program.h"
#include "support/asan.h"
#include "support/program_child.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using tavun_test::ChildEnd;
using tavun_test::protocol_line;
using tavun_test::run_case;

namespace {

// Replaces globals_current in the "null globals" row: a hook is registered, so the hooks count as
// complete, but it reports no block.
void* null_current() { return nullptr; }

// One refused start. prepare runs in the child and has to end in an abort. It is a plain function
// pointer, so the lambdas capture nothing, and the descriptors and slots they pass by address are
// static.
struct StartCase {
    const char* name;
    void (*prepare)();
    const char* message;
};

// Most rows register the complete program and then spoil one thing, so the message shows which
// check was reached. A row that spoiled two things would pass or fail by the order of the checks.
TEST(GcStart, RefusalsInCheckOrder) {
    const StartCase cases[] = {
        {"protocol", [] { register_program(); tavun_gc_start(2); }, "parent startup call ABI mismatch"},
        {"no program", [] { tavun_gc_start(TAVUN_GC_PROTOCOL); }, "parent startup requires a program contract"},
        {"mode 0",
         [] {
             // A copy, so that program_descriptor keeps its mode, and a static one, so that its
             // address stays valid after registration. The allocation mode is the one field that
             // differs.
             static TavunProgramDescriptor d = program_descriptor;
             d.allocation_mode = 0;
             tavun_gc_register_program(&d, 72);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "program did not request managed allocation"},
        {"mode 2",
         [] {
             // Built like the mode 0 row, but the refusal has its own text: mode 2 is not treated
             // as a program that asked for no managed allocation.
             static TavunProgramDescriptor d = program_descriptor;
             d.allocation_mode = 2;
             tavun_gc_register_program(&d, 72);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "automatic startup requires a compiled automatic program"},
        {"after shutdown",
         [] {
             // The shutdown mark is set directly, with no heap started before, so the refusal
             // rests on the mark alone.
             register_program();
             gc::startup::session::set_parent_shutdown();
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "PHP entry after parent GC shutdown"},
        {"after an allocation",
         [] {
             // The string is made while no heap exists, which is enough to refuse the start. 34 is
             // the text's length without its terminator.
             register_program();
             tavun_pval_string("a string made before the collector", 34);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent GC startup must precede runtime initialization, requests and legacy allocations"},
        {"inside a root frame",
         [] {
             // The frame is entered and not left, so the start finds the root stack in use.
             register_program();
             gc::shadow_stack::enter();
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent GC startup requires pristine compiler roots and request state"},
        {"with a persistent root",
         [] {
             // Static because the root registration takes the slot's address. The message is the
             // same as for an open root frame: both leave the root state other than pristine.
             register_program();
             static Pval slot;
             tavun_gc_roots_static(&slot);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent GC startup requires pristine compiler roots and request state"},
        {"after mutator registration",
         [] {
             // Enter and restore are paired, with no roots passed, so no frame is open when the
             // start runs. What remains is the mutator registration, which is why this row gets
             // another message than the open frame above.
             register_program();
             tavun_gc_roots_restore(tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0));
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent GC startup must precede compiler mutator registration"},
        {"entry guard missing",
         [] {
             // register_program fills the guard first, and the null registered after it takes the
             // guard away again. The order matters: the other way round the program's guard would
             // be in place at the start.
             register_program();
             tavun_register_gc_entry_guard(TAVUN_ENTRY_GUARD_ABI, nullptr);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent startup requires all compiler entry guards"},
        {"fiber guard missing",
         [] {
             // The fiber guard is a pair of functions. With the second one null the pair counts as
             // missing, and the message is the one for the entry guard.
             register_program();
             tavun_register_gc_fiber_guard(TAVUN_FIBER_GUARD_ABI, fiber_guard, nullptr);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent startup requires all compiler entry guards"},
        {"a globals hook missing",
         [] {
             // The visitor is there and the clone function is null: half of the pair is refused as
             // incomplete.
             register_program();
             tavun_register_globals_visitor(globals_visit, nullptr);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "incomplete compiler globals hooks at startup"},
        {"layout missing",
         [] {
             // The same calls as in LayoutAndDescriptorMustAgree, without
             // tavun_register_globals_layout. register_program cannot be used here because the
             // layout has to stay unregistered.
             tavun_register_globals_hooks(globals_current, globals_attach, globals_fresh);
             tavun_register_globals_visitor(globals_visit, globals_clone);
             tavun_register_gc_entry_guard(TAVUN_ENTRY_GUARD_ABI, entry_guard);
             tavun_register_native_call_guard(TAVUN_NATIVE_CALL_GUARD_ABI, native_call_guard);
             tavun_register_gc_fiber_guard(TAVUN_FIBER_GUARD_ABI, fiber_guard, raise_fiber_cancel);
             tavun_gc_register_program(&program_descriptor, 72);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "missing compiler globals layout at startup"},
        {"layout differs from the descriptor's",
         [] {
             // The layout registered first stands, so the one that comes with register_program is
             // the conflicting second. The abort happens during registration, and the row needs no
             // start call.
             tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 1, 0);
             register_program();
         },
         "compiler globals layout changed after registration"},
        {"null globals",
         [] {
             // The hooks are registered again after register_program, so that null_current is the
             // function the start asks.
             register_program();
             tavun_register_globals_hooks(null_current, globals_attach, globals_fresh);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "null compiler globals at startup"},
        {"another globals block",
         [] {
             // A fresh block becomes the current one, so the start no longer finds the block the
             // program began with.
             register_program();
             globals_attach(globals_fresh());
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent startup requires the original compiler globals"},
        {"a global already set",
         [] {
             // One slot that is set is enough. It holds an integer because a string would be an
             // allocation before the start, which is refused with a different message.
             register_program();
             program_globals.slots[9] = tavun_pval_int(1);
             tavun_gc_start(TAVUN_GC_PROTOCOL);
         },
         "parent startup must precede initialized compiler globals"},
    };
    for (const StartCase& c : cases) {
        // Each row gets its own child, so registrations and the shutdown mark of one row cannot
        // reach the next.
        ChildEnd end = run_case(c.prepare);
        EXPECT_TRUE(end.aborted()) << c.name << ": " << end.err;
        // Equality with the whole error text, not a search in it: a second message or stray output
        // fails the row as well.
        EXPECT_EQ(end.err, protocol_line(c.message)) << c.name;
    }
}

TEST(GcStart, LayoutAndDescriptorMustAgree) {
    ChildEnd end = run_case([] {
        // This is the one layout registered here, so it conflicts with no earlier layout, unlike
        // the "layout differs from the descriptor's" row. The disagreement is with the descriptor
        // and is reported by its own message.
        tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 24, 1);
        tavun_register_globals_hooks(globals_current, globals_attach, globals_fresh);
        tavun_register_globals_visitor(globals_visit, globals_clone);
        tavun_register_gc_entry_guard(TAVUN_ENTRY_GUARD_ABI, entry_guard);
        tavun_register_native_call_guard(TAVUN_NATIVE_CALL_GUARD_ABI, native_call_guard);
        tavun_register_gc_fiber_guard(TAVUN_FIBER_GUARD_ABI, fiber_guard, raise_fiber_cancel);
        tavun_gc_register_program(&program_descriptor, 72);
        tavun_gc_start(TAVUN_GC_PROTOCOL);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("program/compiler globals layout mismatch"));
}

TEST(GcStart, ParentStartMovesTheGlobalsIntoTheHeap) {
    ChildEnd end = run_case([] {
        if (tavun_gc_native_adapters_abi() != TAVUN_NATIVE_ADAPTERS_ABI) _exit(2);
        register_program();
        // Fixes the state before the start, so that the different pointer found afterwards is the
        // work of tavun_gc_start and not of the registration.
        if (current_globals() != &program_globals) _exit(3);
        if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 1) _exit(4);
        GlobalsBlock* heap_area = current_globals();
        if (heap_area == &program_globals) _exit(5);
        if (!gc::allocation::has_heap() || !gc::current_mutator()) _exit(6);
        // The new area has to begin with all slots absent. The payload is compared too, so a
        // leftover value under an absent tag is caught.
        for (const Pval& p : heap_area->slots)
            if (p.tag != TAVUN_T_ABSENT || p.payload != 0) _exit(7);
        // The runtime's hooks and the program's own accessor have to name the same block;
        // otherwise compiled code would write to one area and the collector would look at another.
        if (gc::hooks::current_globals().area != heap_area) _exit(8);
        auto id = gc::startup::session::parent_identity();
        if (!id || id->thread != std::this_thread::get_id() || id->heap != gc::allocation::active_heap_core())
            _exit(9);
        // Registration and start repeat on every entry: identical ones are
        // accepted, and the heap area stays.
        register_program();
        if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 0) _exit(10);
        if (tavun_prepare_globals(TAVUN_ROOT_ABI) != 0) _exit(11);
        if (current_globals() != heap_area) _exit(12);
        // The globals are roots: the area and its slots are published.
        heap_area->slots[5] = tavun_pval_string("a global on the heap", 20);
        // Published after slot 5 was written, since the addresses are collected at this call. Two
        // of them are looked for: the area's own, and the string's, which is the payload of the
        // slot.
        gc::PublishedRoots roots = gc::publish_current_thread_roots();
        auto addrs = roots.addresses();
        bool area_seen = false, string_seen = false;
        for (uint64_t a : addrs) {
            area_seen |= a == reinterpret_cast<uint64_t>(heap_area);
            string_seen |= a == heap_area->slots[5].payload;
        }
        if (!area_seen || !string_seen) _exit(13);
        uint64_t counters[3] = {9, 9, 9};
        if (tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, counters, 3) != 1) _exit(14);
        uint64_t status[7];
        // The size is given in bytes: seven 8-byte words make 56. The counters above are given as
        // a number of words instead.
        if (tavun_gc_status(TAVUN_GC_STATUS_VERSION, status, 56) != 1) _exit(15);
        if (status[3] == 0 || status[4] == 0) _exit(16);  // blocks and bytes: the area at least
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
}

TEST(GcStart, ChildThreadWithTheHeapOnlyChecksIdentity) {
    ChildEnd end = run_case([] {
        register_program();
        if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 1) _exit(2);
        auto heap = gc::allocation::active_heap();
        // The mutator record for the thread is reserved by the parent before the thread exists;
        // install_child then uses it up in the thread.
        auto reservation = gc::current_mutator()->world().reserve_mutator({});
        gc::PublishedRoots none;
        // The parent is about to block in join, where it reaches no safepoint, so it parks first.
        // It publishes no roots, as it reads nothing from the heap afterwards.
        auto parked = gc::current_mutator()->park(std::move(none));
        std::thread child([&] {
            // The heap comes first, then globals of the thread's own. The start that follows
            // answers 0 and has to leave exactly these globals attached.
            gc::allocation::install_child(heap, reservation);
            gc::hooks::attach_fresh_globals();
            GlobalsBlock* mine = current_globals();
            register_program();
            if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 0) _exit(3);
            if (current_globals() != mine) _exit(4);
            // The thread gives up its mutator record and then its hold on the heap before it ends,
            // and the parent's join returns after that.
            gc::COMPILER_MUTATOR.reset();
            gc::allocation::take_heap();
        });
        child.join();
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
}

TEST(GcStart, CounterAndStatusStorageChecks) {
    // Each body breaks one condition on the caller's storage: four words instead of three, version
    // 2, a null pointer, 48 bytes instead of 56, and a misaligned address.
    const std::pair<const char*, void (*)()> cases[] = {
        {"invalid GC counter storage", [] { uint64_t w[4]; tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, w, 4); }},
        {"invalid GC counter storage", [] { uint64_t w[3]; tavun_gc_counters(2, w, 3); }},
        {"invalid GC counter storage", [] { tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, nullptr, 3); }},
        {"invalid GC status storage", [] { uint64_t w[7]; tavun_gc_status(TAVUN_GC_STATUS_VERSION, w, 48); }},
        {"invalid GC status storage",
         [] {
             // The buffer is aligned to 8, so b + 4 is surely misaligned. It is also large enough:
             // 4 + 56 = 60 of its 64 bytes, so the alignment is the only thing wrong.
             alignas(8) unsigned char b[64];
             tavun_gc_status(TAVUN_GC_STATUS_VERSION, reinterpret_cast<uint64_t*>(b + 4), 56);
         }},
    };
    for (const auto& [message, body] : cases) {
        ChildEnd end = run_case(body);
        EXPECT_TRUE(end.aborted());
        EXPECT_EQ(end.err, protocol_line(message));
    }
    ChildEnd end = run_case([] {
        // With valid storage but no heap started, both calls answer 0 and still write zeros. The
        // fives put in beforehand show that the words were really written.
        uint64_t w[3] = {5, 5, 5};
        if (tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, w, 3) != 0 || w[0] || w[1] || w[2]) _exit(2);
        uint64_t s[7] = {5, 5, 5, 5, 5, 5, 5};
        if (tavun_gc_status(TAVUN_GC_STATUS_VERSION, s, 56) != 0) _exit(3);
        for (uint64_t x : s)
            if (x) _exit(4);
    });
    EXPECT_TRUE(end.exited && end.status == 0) << end.status << end.err;
}

}  // namespace

namespace {

TEST(GcStart, WorkerWithClonedGlobalsIsPinnedUntilItAdopts) {
    ChildEnd end = run_case([] {
        register_program();
        if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 1) _exit(2);
        GlobalsBlock* mine = current_globals();
        mine->slots[6] = tavun_pval_string("a parent's global string", 24);
        Pval arg = tavun_pval_string("handed to the worker", 20);
        // Clones the globals and reserves the worker's record in one call, and pins arg with it.
        // At this point no thread runs that could keep these objects alive by its own roots.
        auto start = gc::allocation::reserve_worker(true, mine, &arg, 1);
        if (!start.heap || !start.cloned || !start.area || start.area == mine) _exit(3);
        // The reserved, parked record keeps the copy, what its globals hold,
        // and the value.
        {
            // The lock guards the table of mutators while the record is read. The scope ends it
            // before the worker is started and the parent parks.
            auto locked = gc::current_mutator()->world().lock();
            auto& rec = locked.state().mutators.at(start.reservation->id());
            if (!rec.parked) _exit(4);
            auto addrs = rec.published.addresses();
            auto has = [&](uint64_t a) { return std::find(addrs.begin(), addrs.end(), a) != addrs.end(); };
            if (!has(reinterpret_cast<uint64_t>(start.area)) || !has(mine->slots[6].payload) || !has(arg.payload))
                _exit(5);
        }
        auto* copy = static_cast<GlobalsBlock*>(start.area);
        std::thread worker([&] {
            gc::allocation::install_child(start.heap, *start.reservation);
            // Makes the clone the worker's current globals, so what the reserved record pinned is
            // now held by the thread itself.
            gc::hooks::attach_globals(copy);
            if (current_globals() != copy) _exit(6);
            copy->slots[6] = tavun_pval_int(1);  // the parent's global is untouched
            gc::COMPILER_MUTATOR.reset();
            gc::allocation::take_heap();
        });
        // The parent waits parked with its roots published, because it still needs its globals
        // after the join.
        auto parked = gc::current_mutator()->park(gc::publish_current_thread_roots());
        worker.join();
        // Ends the parked state before the parent reads its slots again.
        parked.parked.reset();
        // The worker put an integer into slot 6 of its copy. A string here shows that the two
        // blocks share no slots.
        if (TAVUN_TYPE_CODE(mine->slots[6]) != TAVUN_T_STRING) _exit(7);
        // Without globals to clone, a reservation is still handed out, and cloned says that there
        // is no copy.
        auto none = gc::allocation::reserve_worker(false, nullptr, nullptr, 0);
        if (none.cloned || !none.reservation) _exit(8);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace

namespace {

// The text at $a[$k] (empty when absent or not a string).
std::string text_at(Pval array, const char* key) {
    Pval v = tavun_array_get_quiet(array, tavun_pval_string(key, std::strlen(key)));
    if (TAVUN_TYPE_CODE(v) != TAVUN_T_STRING) return {};
    return std::string(value::string_bytes(v));
}

// A worker given a copy of the globals writes into the arrays its globals
// hold, top level and nested, through the copy-on-write entry points as
// compiled code does; the parent's arrays keep their contents.
TEST(GcStart, WorkerWritesToClonedGlobalArraysLeaveTheParentsAlone) {
    ChildEnd end = run_case([] {
        register_program();
        if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 1) _exit(2);
        GlobalsBlock* mine = current_globals();
        auto key = [](const char* k) { return tavun_pval_string(k, std::strlen(k)); };
        // The set call returns the array to go on with, so its result is kept each time. The
        // outcome is outer = {who: parent, inner: {who: parent}}, stored in slot 3 before the
        // clone is made.
        Pval inner = tavun_array_set_cow(cow::new_array(TavunArray::with_capacity(0)), key("who"), key("parent"));
        Pval outer = tavun_array_set_cow(cow::new_array(TavunArray::with_capacity(0)), key("who"), key("parent"));
        outer = tavun_array_set_cow(outer, key("inner"), inner);
        mine->slots[3] = outer;
        auto start = gc::allocation::reserve_worker(true, mine, nullptr, 0);
        if (!start.cloned) _exit(3);
        auto* copy = static_cast<GlobalsBlock*>(start.area);
        std::thread worker([&] {
            gc::allocation::install_child(start.heap, *start.reservation);
            gc::hooks::attach_globals(copy);
            // $g['who'] = 'worker'; $g['inner']['who'] = 'worker';
            Pval& g = copy->slots[3];
            // g refers to the slot itself, so the assignment puts the array returned by the write
            // into the worker's globals.
            g = tavun_array_set_cow(g, key("who"), key("worker"));
            Pval in = tavun_array_get(g, key("inner"));
            in = tavun_array_set_cow(in, key("who"), key("worker"));
            // The write to the nested array may have returned another array than the one read from
            // g. Without storing it back, the outer array would still show the old contents.
            g = tavun_array_set_cow(g, key("inner"), in);
            if (text_at(g, "who") != "worker" || text_at(tavun_array_get(g, key("inner")), "who") != "worker")
                _exit(4);
            gc::COMPILER_MUTATOR.reset();
            gc::allocation::take_heap();
        });
        auto parked = gc::current_mutator()->park(gc::publish_current_thread_roots());
        worker.join();
        parked.parked.reset();
        // Read after the join, when both of the worker's writes are done. A missing copy at the
        // top level gives exit code 5, one at the nested level gives 6.
        Pval parent = mine->slots[3];
        if (text_at(parent, "who") != "parent") _exit(5);
        if (text_at(tavun_array_get(parent, key("inner")), "who") != "parent") _exit(6);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
}

// The program's start tells malloc to keep what is freed and to serve
// blocks below 4 MiB from its heap, unless the environment already set
// glibc's malloc tunables. A block served by a mapping of its own counts in
// mallinfo2's hblks.
TEST(GcStart, StartTunesMallocUnlessTheUserDid) {
#if defined(TAVUN_ASAN) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces malloc";
#else
    struct Case {
        const char* name;
        bool user_tunables;  // GLIBC_TUNABLES names a malloc tunable
        bool mapped;         // a 1 MiB block after the start has a mapping of its own
    };
    // The block of 1 MiB lies between the two thresholds: below the 4 MiB of the program's start,
    // so it comes from the heap, and above the 64 KiB of the user's choice, so it is mapped.
    const Case cases[] = {{"default", false, false}, {"user's choice", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildEnd end = run_case([c] {
            if (c.user_tunables) {
                // What the tunable would have done at process start, and the
                // variable that says so.
                mallopt(M_MMAP_THRESHOLD, 64 << 10);
                setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536", 1);
            }
            register_program();
            if (tavun_gc_start(TAVUN_GC_PROTOCOL) != 1) _exit(2);
            // Counted right before the allocation, so that mappings made by the start itself do
            // not enter the comparison.
            const size_t before = mallinfo2().hblks;
            void* block = std::malloc(1 << 20);
            if (!block) _exit(3);
            // The count is read before the free, which would unmap the block and bring the number
            // back to its old value.
            const bool own_mapping = mallinfo2().hblks == before + 1;
            std::free(block);
            _exit(own_mapping == c.mapped ? 0 : 4);
        });
        EXPECT_TRUE(end.exited) << end.err;
        EXPECT_EQ(end.status, 0) << end.err;
    }
#endif
}

}  // namespace
