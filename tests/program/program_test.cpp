// The program side of the binding: globals hooks, try frames and throwing,
// the guards. Throws are longjmps, so every protected region below keeps
// only trivially destructible locals, and values read after a throw that
// were changed inside the region are volatile.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "gc/startup.h"
#include "gc/world.h"
#include "program.h"
#include "support/child.h"
#include "value/pval.h"

using namespace tavun;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

// Tests throws, the try chain and the guards by what they leave behind: a test notes the four
// depths and the chain head, goes through a throw or a guard, and expects both to be as before.
// deepen raises the depths so that there is something to unwind. The small entry functions are
// handed to the guards by address or by registered name, and the one that throws takes its object
// from g_thrown, which a test sets first. Cases that end the process run in a child.
struct Depths {
    uint64_t call, root, native;
    uint32_t silence;
    bool operator==(const Depths&) const = default;
};
// The values fill the struct by position, so their order has to follow the member order: call,
// root, native, silence.
Depths depths() {
    return {tavun_get_call_stack_depth(), tavun_gc_roots_depth(), tavun_gc_native_depth(), tavun_silence_depth()};
}

// Raises every depth by one: a root frame, a call frame, a silence level, a
// native borrow (heap-allocated: its guard must not sit in a frame a throw
// crosses; a checkpoint restore drops its token).
std::vector<gc::world::NativeBorrow*> g_borrows;
// Nothing here is paired with a leave. The depths come down again only when a throw or a guard
// restores an earlier checkpoint.
void deepen() {
    tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0);
    tavun_push_call_frame("f", 1, "x.php", 5, 3);
    tavun_silence_begin();
    g_borrows.push_back(new gc::world::NativeBorrow(gc::current_mutator()->native_borrow()));
}

Pval text(const char* s) { return tavun_pval_string(s, std::strlen(s)); }

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0);  // makes sure the thread has a mutator
        // Takes the frame just entered off again; the mutator stays with the thread.
        tavun_gc_roots_restore(0);
    }
    void TearDown() override {
        // Borrows abandoned by a throw: their tokens are gone already, so
        // releasing them changes nothing.
        uint64_t depth = tavun_gc_native_depth();
        for (auto* b : g_borrows) delete b;
        g_borrows.clear();
        EXPECT_EQ(tavun_gc_native_depth(), depth);
    }
};

TEST_F(Program, RegistrationIsRepeatableAndComplete) {
    // SetUp has registered once already, so these are the second and third times with the same
    // descriptor.
    register_program();
    register_program();
    auto d = gc::startup::program();
    ASSERT_TRUE(d);
    EXPECT_EQ(std::memcmp(&*d, &program_descriptor, 72), 0);
    // 40 slots of 16 bytes make 640, and the trailing word adds 8.
    EXPECT_EQ(d->globals_size, 648u);
    EXPECT_EQ(d->globals_count, 40u);
    EXPECT_EQ(d->storage_identity, &program_globals);
    EXPECT_EQ(d->image_identity, &program_descriptor);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&program_descriptor) % 8, 0u);
    auto& r = gc::startup::registry();
    EXPECT_EQ(r.globals_current.load(), globals_current);
    EXPECT_EQ(r.globals_attach.load(), globals_attach);
    EXPECT_EQ(r.globals_fresh.load(), globals_fresh);
    EXPECT_EQ(r.globals_visit.load(), globals_visit);
    EXPECT_EQ(r.globals_clone.load(), globals_clone);
    EXPECT_EQ(r.superglobal_slot.load(), superglobal_slot);
    EXPECT_EQ(r.entry_guard.load(), entry_guard);
    EXPECT_EQ(r.fiber_guard.load(), fiber_guard);
    EXPECT_EQ(r.cancel_raise.load(), raise_fiber_cancel);
    // Before the collector starts the static block stays current.
    EXPECT_EQ(tavun_prepare_globals(TAVUN_ROOT_ABI), 0u);
    EXPECT_EQ(current_globals(), &program_globals);
}

TEST_F(Program, ChangedRegistrationIsFatal) {
    // SetUp has registered the real descriptor. The copy differs in image_identity alone, and that
    // is enough to be refused. The abort ends the process, so it has to happen in a child.
    auto end = run_in_child([] {
        TavunProgramDescriptor changed = program_descriptor;
        changed.image_identity = &changed;
        tavun_gc_register_program(&changed, sizeof changed);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("program startup contract changed after registration"));
}

TEST_F(Program, GlobalsHooks) {
    // Code 99 stands for any unknown code: it falls back to the same slot as code 4.
    const std::pair<uint32_t, int> codes[] = {{0, GLOBAL_SESSION}, {1, GLOBAL_COOKIE}, {2, GLOBAL_FILES},
                                              {3, GLOBAL_REQUEST}, {4, GLOBAL_ENV},    {99, GLOBAL_ENV}};
    for (auto [code, slot] : codes) EXPECT_EQ(superglobal_slot(code), &program_globals.slots[slot]) << code;

    auto* fresh = static_cast<GlobalsBlock*>(globals_fresh());
    // The OR is zero only when both words are zero, so one comparison checks the whole value.
    for (const Pval& p : fresh->slots) EXPECT_EQ(p.tag | p.payload, 0u);  // absent
    globals_attach(fresh);
    EXPECT_EQ(globals_current(), fresh);
    // The lookup follows the attached block: the same code gave a slot of the static block a
    // moment ago.
    EXPECT_EQ(superglobal_slot(0), &fresh->slots[GLOBAL_SESSION]);
    fresh->slots[7] = tavun_pval_int(42);
    // Sets the word behind the slots too, so that the comparison of all 648 bytes shows whether
    // the clone takes it along.
    fresh->trailing = 0xABCD;
    auto* copy = static_cast<GlobalsBlock*>(globals_clone(fresh));
    EXPECT_EQ(std::memcmp(copy, fresh, 648), 0);
    copy->slots[7] = tavun_pval_int(1);
    EXPECT_EQ(fresh->slots[7].payload, 42u);  // no shared memory
    // Attaching null makes the static block current again. This has to come before the free below,
    // or the current block would be freed memory.
    globals_attach(nullptr);
    EXPECT_EQ(globals_current(), &program_globals);

    // Static because the visitor captures nothing and can reach only names with static storage. It
    // outlives the test, hence the clear.
    static std::vector<Pval*> seen;
    seen.clear();
    globals_visit(fresh, [](Pval* slot) { seen.push_back(slot); });
    ASSERT_EQ(seen.size(), 40u);
    for (int i = 0; i < 40; i++) EXPECT_EQ(seen[i], &fresh->slots[i]);
    free(fresh);
    free(copy);
}

TEST_F(Program, ThrowThroughNestedFramesRestoresAllFourDepths) {
    const Depths before = depths();
    TryFrame* const head_before = try_chain_head_get();
    Pval thrown = text("thrown through two frames");
    volatile int landed_inner = 0, landed_outer = 0;
    TryFrame outer;
    // Opening the frame links it and records the depths to return to. setjmp has to be called in
    // this function itself, since a jump buffer is no longer valid once the function that called
    // setjmp has returned.
    try_frame_open(&outer);
    if (setjmp(outer.jump) == 0) {
        // Puts the inner checkpoint one level above the outer one, so the two landings can be told
        // apart. With the start at d, inner is opened at d+1, the throw leaves from d+3, the first
        // landing is back at d+1 and the second at d.
        deepen();
        const Depths at_inner = depths();
        EXPECT_EQ(at_inner.root, before.root + 1);
        EXPECT_EQ(at_inner.native, before.native + 1);
        TryFrame inner;
        try_frame_open(&inner);
        if (setjmp(inner.jump) == 0) {
            deepen();
            deepen();
            throw_to_try_frame(thrown);
        } else {
            landed_inner = 1;
            EXPECT_EQ(depths(), at_inner);
            // The throw has already unlinked the frame it landed in. That is why the handler needs
            // no try_frame_close, and why the rethrow below reaches outer instead of landing here
            // again.
            EXPECT_EQ(try_chain_head_get(), &outer);
            Pval got = tavun_get_thrown_val();
            EXPECT_EQ(got.payload, thrown.payload);
            throw_to_try_frame(got);  // on to the outer frame
        }
    } else {
        landed_outer = 1;
        EXPECT_EQ(depths(), before);
        EXPECT_EQ(try_chain_head_get(), head_before);
        EXPECT_EQ(tavun_get_thrown_val().payload, thrown.payload);
    }
    // The checks inside the handlers say nothing if a handler never runs, so both landings are
    // checked here.
    EXPECT_EQ(landed_inner, 1);
    EXPECT_EQ(landed_outer, 1);
}

TEST_F(Program, LeavingAFrameNormallyUnlinksIt) {
    TryFrame* head_before = try_chain_head_get();
    TryFrame f;
    try_frame_open(&f);
    if (setjmp(f.jump) == 0) {
        EXPECT_EQ(try_chain_head_get(), &f);
        // Without a throw nobody else unlinks the frame. It lives on this stack, so a link left
        // behind would dangle after the return.
        try_frame_close(&f);
    }
    EXPECT_EQ(try_chain_head_get(), head_before);
}

// Compiled functions for the guards.
// The thrown object (any object value travels the same way as an exception).
Pval g_thrown;
// Has no return statement because throw_to_try_frame does not come back.
Pval throwing_entry() { throw_to_try_frame(g_thrown); }
Pval returning_entry() { return text("returned"); }

// Makes a function with one Pval parameter for each index in I. Each argument is multiplied by its
// position, so swapped arguments change the result where a plain sum would not: 1, 2, 3 give 1 + 4
// + 9 = 14, but 2, 1, 3 give 2 + 2 + 9 = 13.
template <size_t... I>
Pval weighted_sum(decltype((void)I, Pval{})... a) {
    int64_t s = 0;
    ((s += static_cast<int64_t>(a.payload) * static_cast<int64_t>(I + 1)), ...);
    return tavun_pval_int(s);
}
// The argument only carries the indices: its type selects the instance with that many parameters,
// whose address is returned untyped, as the guards take it.
template <size_t... I>
const void* sum_entry(std::index_sequence<I...>) {
    return reinterpret_cast<const void*>(&weighted_sum<I...>);
}
// Element n is the entry that takes n arguments, so a sequence of 17 covers 0 to 16.
template <size_t... N>
std::array<const void*, sizeof...(N)> sum_entries(std::index_sequence<N...>) {
    return {sum_entry(std::make_index_sequence<N>{})...};
}

TEST_F(Program, EntryGuardSpreadsZeroToSixteenArguments) {
    const auto entries = sum_entries(std::make_index_sequence<17>{});
    Pval args[16];
    for (int i = 0; i < 16; i++) args[i] = tavun_pval_int(i + 1);
    for (uint32_t n = 0; n <= 16; n++) {
        int64_t want = 0;
        // Argument i holds i + 1 and has weight i + 1, so the sum is one of squares: 0 for no
        // arguments, 1496 for sixteen.
        for (uint32_t i = 0; i < n; i++) want += static_cast<int64_t>(i + 1) * (i + 1);
        // 9 is neither of the values a guard reports, so a guard that failed to write the flag
        // would show.
        uint32_t threw = 9;
        uint64_t depth = tavun_gc_roots_depth();
        Pval r = entry_guard(entries[n], args, n, &threw, entries[n]);
        EXPECT_EQ(threw, 0u) << n;
        EXPECT_EQ(static_cast<int64_t>(r.payload), want) << n;
        EXPECT_EQ(tavun_gc_roots_depth(), depth);
        threw = 9;
        r = native_call_guard(entries[n], args, n, &threw);
        EXPECT_EQ(static_cast<int64_t>(r.payload), want) << n;
        EXPECT_EQ(threw, 0u);
    }
    // One argument more than the guard can spread: it aborts, and prints nothing.
    auto end = run_in_child([] {
        uint32_t threw;
        Pval many[17] = {};
        entry_guard(reinterpret_cast<const void*>(returning_entry), many, 17, &threw, nullptr);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, "");
}

TEST_F(Program, GuardsReturnTheThrownValueAndKeepTheTryChain) {
    // call_guard finds its target by name, so the entries have to be registered first. The other
    // two guards take the address directly.
    tavun_register_function_gc("thrower", 7, reinterpret_cast<const void*>(throwing_entry), 0, TAVUN_FUNCTION_GC_ABI);
    tavun_register_function_gc("returner", 8, reinterpret_cast<const void*>(returning_entry), 0, TAVUN_FUNCTION_GC_ABI);
    g_thrown = tavun_new_stdclass();
    TryFrame* head_before = try_chain_head_get();
    const Depths before = depths();

    uint32_t threw = 9;
    Pval r = call_guard(text("thrower"), nullptr, 0, &threw);
    EXPECT_EQ(threw, 1u);
    // The guard hands the thrown value back as its result, and only the flag tells it from a
    // returned one. Payload and tag together show that it is the same object.
    EXPECT_EQ(r.payload, g_thrown.payload);
    EXPECT_EQ(r.tag, g_thrown.tag);
    EXPECT_EQ(try_chain_head_get(), head_before);
    EXPECT_EQ(depths(), before);

    // threw still holds 1 from the call before, so the 0 expected next has to be written by this
    // call.
    r = call_guard(text("returner"), nullptr, 0, &threw);
    EXPECT_EQ(threw, 0u);
    EXPECT_EQ(value::string_bytes(r), "returned");
    EXPECT_EQ(try_chain_head_get(), head_before);

    r = entry_guard(reinterpret_cast<const void*>(throwing_entry), nullptr, 0, &threw, nullptr);
    EXPECT_EQ(threw, 1u);
    EXPECT_EQ(type_code(r), TAVUN_T_OBJECT);
    EXPECT_EQ(try_chain_head_get(), head_before);
    EXPECT_EQ(depths(), before);

    r = native_call_guard(reinterpret_cast<const void*>(throwing_entry), nullptr, 0, &threw);
    EXPECT_EQ(threw, 1u);
    EXPECT_EQ(try_chain_head_get(), head_before);
}

Pval cancelled_entry() {
    // Leaves all four depths raised at the moment of the cancellation, so the guard has to bring
    // them down itself.
    deepen();
    raise_fiber_cancel();
}
// Catches the cancellation itself and returns normally: still cancelled.
Pval swallowing_entry() {
    TryFrame f;
    try_frame_open(&f);
    // The first pass raises and lands back in this setjmp with a nonzero value, so the return
    // below is reached only after the cancellation was caught.
    if (setjmp(f.jump) == 0) raise_fiber_cancel();
    return text("swallowed");
}

TEST_F(Program, FiberGuardTurnsCancellationIntoStatusTwo) {
    g_thrown = tavun_new_stdclass();
    const Depths before = depths();
    TryFrame* head_before = try_chain_head_get();
    uint32_t status = 9;
    Pval r = fiber_guard(reinterpret_cast<const void*>(cancelled_entry), nullptr, 0, &status);
    EXPECT_EQ(status, 2u);
    // The cancellation does not leak out as a value: both the result and the stored thrown value
    // are null afterwards.
    EXPECT_EQ(type_code(r), TAVUN_T_NULL);
    EXPECT_EQ(type_code(tavun_get_thrown_val()), TAVUN_T_NULL);
    EXPECT_EQ(depths(), before);
    EXPECT_EQ(try_chain_head_get(), head_before);
    EXPECT_EQ(in_fiber_guard_get(), 0u);

    r = fiber_guard(reinterpret_cast<const void*>(swallowing_entry), nullptr, 0, &status);
    // The entry returned a string in the normal way, yet the status still reports the
    // cancellation.
    EXPECT_EQ(status, 2u);

    // Run after two cancelled calls, this and the next call also show that a cancellation does not
    // carry over into a later guard: an ordinary throw gives 1, a plain return 0.
    r = fiber_guard(reinterpret_cast<const void*>(throwing_entry), nullptr, 0, &status);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(type_code(r), TAVUN_T_OBJECT);

    r = fiber_guard(reinterpret_cast<const void*>(returning_entry), nullptr, 0, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(value::string_bytes(r), "returned");
    EXPECT_TRUE(is_fiber_cancel(Pval{0x554E57494E44, 0x5156464300000000}));
}

TEST_F(Program, CancellationOutsideTheFiberGuardAborts) {
    auto end = run_in_child([] { raise_fiber_cancel(); });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, "");
}

TEST_F(Program, TryChainResetAndUncaughtThrow) {
    auto end = run_in_child([] {
        TryFrame f;
        try_frame_open(&f);
        tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0);
        (void)new gc::world::NativeBorrow(gc::current_mutator()->native_borrow());
        // Empties the try chain and brings the root and native depths to 0 in one call. No setjmp
        // was done on f, so the throw below must not find it still linked.
        try_chain_reset();
        // A failed check in the child ends it with status 2, which the parent tells apart from the
        // 255 of the uncaught throw.
        if (try_chain_head_get() || tavun_gc_roots_depth() != 0 || tavun_gc_native_depth() != 0) _exit(2);
        // No frame open: the value goes to the uncaught-exception report.
        throw_to_try_frame(tavun_new_stdclass());
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 255);
    EXPECT_NE(end.err.find("PHP Fatal error:  Uncaught"), std::string::npos) << end.err;
}

}  // namespace

namespace {

Pval twice_entry(Pval v) { return tavun_pval_int(static_cast<int64_t>(v.payload) * 2); }
Pval script_entry_stub() { return tavun_pval_int(11); }
// The object comes as the first parameter. That is why the method is registered with 2 parameters
// while its callers pass one argument.
Pval method_entry(Pval self, Pval v) {
    (void)self;
    return tavun_pval_int(static_cast<int64_t>(v.payload) + 100);
}

TEST_F(Program, NativeCallsOfCompiledEntriesAndMethods) {
    tavun_register_function_gc("twice", 5, reinterpret_cast<const void*>(twice_entry), 1, TAVUN_FUNCTION_GC_ABI);
    // Registered here as well as in the guards test, so this test does not depend on the other
    // having run.
    tavun_register_function_gc("thrower", 7, reinterpret_cast<const void*>(throwing_entry), 0, TAVUN_FUNCTION_GC_ABI);
    g_thrown = tavun_new_stdclass();
    // Two separate answers: handled says whether a compiled target was found and run, thrown
    // whether it ended in a throw. A call that threw still counts as handled.
    uint32_t handled = 9, thrown = 9;
    Pval four = tavun_pval_int(4);
    Pval r = tavun_gc_call_compiled_entry(text("twice"), &four, 1, &handled, &thrown);
    EXPECT_EQ(handled, 1u);
    EXPECT_EQ(thrown, 0u);
    EXPECT_EQ(r.payload, 8u);

    r = tavun_gc_call_compiled_entry(text("thrower"), nullptr, 0, &handled, &thrown);
    EXPECT_EQ(handled, 1u);
    EXPECT_EQ(thrown, 1u);
    EXPECT_EQ(r.payload, g_thrown.payload);

    // An unknown name is not an error: nothing is thrown, and handled is 0 with a null result.
    // thrown was 1 after the call before, so it has to be written here too.
    r = tavun_gc_call_compiled_entry(text("no_such_function"), nullptr, 0, &handled, &thrown);
    EXPECT_EQ(handled, 0u);
    EXPECT_EQ(thrown, 0u);
    EXPECT_EQ(type_code(r), TAVUN_T_NULL);

    // The script entry is known by its address.
    tavun_register_gc_script_entry(TAVUN_SCRIPT_ENTRY_ABI, reinterpret_cast<const void*>(script_entry_stub));
    // An integer value whose payload is the address of the function, in place of a name.
    Pval by_address{reinterpret_cast<uint64_t>(script_entry_stub), TAVUN_T_INT};
    r = tavun_gc_call_compiled_entry(by_address, nullptr, 0, &handled, &thrown);
    EXPECT_EQ(handled, 1u);
    EXPECT_EQ(r.payload, 11u);

    // The class id 7 ties the three calls together: the class, its method and the object all name
    // it.
    tavun_register_class(7, "Adder", 5, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_method_gc(7, "add", 3, reinterpret_cast<const void*>(method_entry), 2, 0, TAVUN_FUNCTION_GC_ABI);
    Pval obj = tavun_new_object(7, 0, "Adder", 5);
    r = tavun_gc_call_compiled_method(obj, text("add"), &four, 1, 0, &handled, &thrown);
    EXPECT_EQ(handled, 1u);
    EXPECT_EQ(thrown, 0u);
    // 4 from the argument plus the 100 the method adds. The object passed as self plays no part in
    // the sum.
    EXPECT_EQ(r.payload, 104u);
    r = tavun_gc_call_compiled_method(obj, tavun_pval_int(3), &four, 1, 0, &handled, &thrown);
    EXPECT_EQ(handled, 0u);  // the name must be a string
    r = tavun_gc_call_compiled_method(obj, text("missing"), &four, 1, 0, &handled, &thrown);
    EXPECT_EQ(handled, 0u);
}

}  // namespace
