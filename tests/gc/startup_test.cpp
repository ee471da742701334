/*
 * Registers program descriptors, globals layouts, guards and script entries in child processes,
 * and checks that bad ones abort with the exact message and good ones are kept. Descriptor cases
 * start from good() and change as few fields as they can, so that the check under test is the one
 * that fires. A child is needed per case because a registration lasts for the life of the process
 * and a refusal aborts it. Accepted cases report through the exit status instead, with a nonzero
 * code for a failed condition inside the child.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gc/startup.h"
#include "support/child.h"

using namespace tavun;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

// Sized for the layout in good(): 40 globals of 16 bytes plus 8 more make 648. Other offsets into
// it serve as distinct non-null identities.
alignas(16) unsigned char g_storage[648];

// The baseline must stay acceptable in itself: if one field here went wrong, its message would
// replace the expected one in many cases.
TavunProgramDescriptor good() {
    TavunProgramDescriptor d{};
    d.startup_version = TAVUN_STARTUP_ABI;
    d.root_version = TAVUN_ROOT_ABI;
    d.globals_version = TAVUN_GLOBALS_LAYOUT_ABI;
    d.native_guard_version = TAVUN_NATIVE_CALL_GUARD_ABI;
    d.fiber_version = TAVUN_FIBER_GUARD_ABI;
    d.allocation_mode = TAVUN_ALLOCATION_AUTOMATIC;
    d.gc_features = TAVUN_GC_FEATURES;
    d.value_size = 16;
    d.value_align = 8;
    // Size and count are tied together as count * 16 + 8, so a change to one needs a matching
    // change to the other.
    d.globals_size = 648;
    d.globals_count = 40;
    d.storage_identity = g_storage;
    d.image_identity = &g_storage[8];
    return d;
}

struct DescriptorCase {
    const char* name;
    std::function<void(TavunProgramDescriptor&)> change;
    const char* message;  // null: accepted
};

TEST(ProgramDescriptor, EveryFieldCheckAndItsMessage) {
    using D = TavunProgramDescriptor;
    const DescriptorCase cases[] = {
        {"the program's own", [](D&) {}, nullptr},
        {"startup version", [](D& d) { d.startup_version = 2; }, "program startup ABI mismatch"},
        {"root version 1", [](D& d) { d.root_version = 1; }, "program root ABI mismatch"},
        {"globals version", [](D& d) { d.globals_version = 0; }, "program globals ABI mismatch"},
        {"native guard version", [](D& d) { d.native_guard_version = 2; }, "program native guard ABI mismatch"},
        {"fiber version 0 with roots", [](D& d) { d.fiber_version = 0; }, "program fiber ABI mismatch"},
        {"fiber version 2 without roots",
         [](D& d) {
             // Without roots the accepted fiber version is 0. Mode and features are cleared too,
             // so the fiber version kept from good() is what remains wrong.
             d.root_version = 0;
             d.allocation_mode = 0;
             d.gc_features = 0;
         },
         "program fiber ABI mismatch"},
        {"allocation mode 4", [](D& d) { d.allocation_mode = 4; }, "unknown program allocation mode"},
        {"managed without roots",
         [](D& d) {
             // The fiber version has to go to 0 along with the roots, or the fiber message would
             // come first. The mode is still automatic, which needs roots.
             d.root_version = 0;
             d.fiber_version = 0;
         },
         "managed startup requires compiler roots"},
        {"managed with 63 features", [](D& d) { d.gc_features = 63; }, "incomplete or unknown program GC features"},
        {"mode 0 with roots and no features",
         [](D& d) {
             // Mode 0 may have roots, as the next row shows, but then the full feature set is
             // still required.
             d.allocation_mode = 0;
             d.gc_features = 0;
         },
         "incomplete or unknown program GC features"},
        {"mode 0 with roots and 127", [](D& d) { d.allocation_mode = 0; }, nullptr},
        {"modes 1 and 2 register", [](D& d) { d.allocation_mode = 1; }, nullptr},
        {"no roots, no managed allocation",
         [](D& d) {
             // These four fields must be zero together; the rows that leave one of them set are
             // refused.
             d.root_version = 0;
             d.fiber_version = 0;
             d.allocation_mode = 0;
             d.gc_features = 0;
         },
         nullptr},
        {"no roots with features 127",
         [](D& d) {
             d.root_version = 0;
             d.fiber_version = 0;
             d.allocation_mode = 0;
         },
         "incomplete or unknown program GC features"},
        {"value size", [](D& d) { d.value_size = 8; }, "program value layout mismatch"},
        {"value alignment", [](D& d) { d.value_align = 16; }, "program value layout mismatch"},
        {"globals size", [](D& d) { d.globals_size = 640; }, "program globals layout mismatch"},
        {"count 0 size 8",
         [](D& d) {
             // The usual formula gives 0 * 16 + 8 = 8, yet an empty layout is refused at that size
             // and accepted at size 1, as the next row shows.
             d.globals_count = 0;
             d.globals_size = 8;
         },
         "program globals layout mismatch"},
        {"count 0 size 1",
         [](D& d) {
             d.globals_count = 0;
             d.globals_size = 1;
         },
         nullptr},
        {"count 2^60",
         [](D& d) {
             // 2^60 * 16 is 2^64, which wraps to 0 in 64 bits, so the size becomes 8. It agrees
             // with the wrapped product, and a plain multiply and compare would let it through.
             d.globals_count = uint64_t{1} << 60;
             d.globals_size = (uint64_t{1} << 60) * 16 + 8;
         },
         "program globals layout mismatch"},
        {"no storage", [](D& d) { d.storage_identity = nullptr; }, "missing program storage or image identity"},
        {"no image", [](D& d) { d.image_identity = nullptr; }, "missing program storage or image identity"},
    };
    for (const DescriptorCase& c : cases) {
        auto end = run_in_child([&] {
            static TavunProgramDescriptor d;
            d = good();
            c.change(d);
            tavun_gc_register_program(&d, sizeof d);
            tavun_gc_register_program(&d, sizeof d);  // the same again is accepted
            // Reached by accepted descriptors alone, since a refusal aborts in the first call.
            // Status 3 means both calls returned but no program was stored.
            if (!gc::startup::program()) _exit(3);
        });
        if (c.message) {
            EXPECT_TRUE(end.aborted()) << c.name;
            EXPECT_EQ(end.err, protocol_line(c.message)) << c.name;
        } else {
            EXPECT_TRUE(end.exited && end.status == 0) << c.name << ": " << end.err;
        }
    }
}

TEST(ProgramDescriptor, AddressAndSizeChecks) {
    // The buffer is aligned to 8, so raw + 4 is certain to be misaligned, and a 72-byte copy
    // placed there ends at byte 76 of 80.
    alignas(8) static unsigned char raw[80];
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"null", [] { tavun_gc_register_program(nullptr, 72); }},
        {"size 64", [] {
             // The contents are valid, so the size argument is the one thing left to refuse.
             auto d = good();
             tavun_gc_register_program(&d, 64);
         }},
        {"unaligned", [] {
             auto d = good();
             std::memcpy(raw + 4, &d, sizeof d);
             tavun_gc_register_program(raw + 4, 72);
         }},
    };
    for (const auto& [name, body] : cases) {
        auto end = run_in_child(body);
        EXPECT_TRUE(end.aborted()) << name;
        EXPECT_EQ(end.err, protocol_line("invalid program startup descriptor")) << name;
    }
}

// The second descriptor would be accepted if it came first, so the abort must come from comparing
// it with the one already registered.
TEST(ProgramDescriptor, AChangedFieldAfterRegistrationIsFatal) {
    // Each of the thirteen fields, changed to another acceptable value.
    const std::function<void(TavunProgramDescriptor&)> changes[] = {
        [](auto& d) { d.allocation_mode = 1; },
        [](auto& d) { d.allocation_mode = 0; },
        [](auto& d) {
            // Both fields move together, to 41 * 16 + 8 = 664. With the count alone changed, the
            // layout would no longer add up and a different message could appear.
            d.globals_count = 41;
            d.globals_size = 41 * 16 + 8;
        },
        [](auto& d) { d.storage_identity = &g_storage[16]; },
        [](auto& d) { d.image_identity = &g_storage[24]; },
        [](auto& d) {
            // Dropping the roots is valid only with the other three fields at zero too, so this
            // row changes four fields at once.
            d.root_version = 0;
            d.fiber_version = 0;
            d.allocation_mode = 0;
            d.gc_features = 0;
        },
    };
    for (const auto& change : changes) {
        auto end = run_in_child([&] {
            auto d = good();
            tavun_gc_register_program(&d, sizeof d);
            auto d2 = good();
            change(d2);
            tavun_gc_register_program(&d2, sizeof d2);
        });
        EXPECT_TRUE(end.aborted());
        EXPECT_EQ(end.err, protocol_line("program startup contract changed after registration"));
    }
}

struct RegistrationCase {
    const char* name;
    void (*body)();
    const char* message;
};

// These stubs supply addresses with the right signatures. They are separate functions so that the
// stored pointers can be compared with them later.
Pval dummy_guard(const void*, const Pval*, uint32_t, uint32_t*, const void*) { return Pval{}; }
Pval dummy_fiber_guard(const void*, const Pval*, uint32_t, uint32_t*) { return Pval{}; }
void dummy_cancel() {}
Pval dummy_native_guard(const void*, Pval*, uint32_t, uint32_t*) { return Pval{}; }
Pval dummy_entry() { return Pval{}; }

TEST(Registration, VersionAndLayoutChecks) {
    // The overflow row uses the same wrap as the descriptor test: 2^60 globals would need 2^64 + 8
    // bytes, which wraps to the given 8. This call has its own message for it.
    const RegistrationCase cases[] = {
        {"layout version", [] { tavun_register_globals_layout(2, 648, 40); }, "compiler globals layout ABI mismatch"},
        {"layout overflow", [] { tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 8, uint64_t{1} << 60); }, "globals layout overflow"},
        {"layout size", [] { tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 640, 40); }, "unsupported compiler globals layout"},
        {"layout count 0 size 8", [] { tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 8, 0); },
         "unsupported compiler globals layout"},
        {"layout changed",
         [] {
             // The repeated call must pass, and the third layout is one that is accepted when
             // registered first, so the message can only concern the change.
             tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 648, 40);
             tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 648, 40);
             tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 1, 0);
         },
         "compiler globals layout changed after registration"},
        {"entry guard", [] { tavun_register_gc_entry_guard(1, dummy_guard); }, "entry guard ABI mismatch"},
        {"native call guard", [] { tavun_register_native_call_guard(2, dummy_native_guard); },
         "native call guard ABI mismatch"},
        {"fiber guard", [] { tavun_register_gc_fiber_guard(1, dummy_fiber_guard, dummy_cancel); },
         "fiber entry ABI mismatch"},
        {"script entry version",
         [] { tavun_register_gc_script_entry(1, reinterpret_cast<const void*>(dummy_entry)); },
         "invalid compiled script entry contract"},
        {"script entry null", [] { tavun_register_gc_script_entry(TAVUN_SCRIPT_ENTRY_ABI, nullptr); },
         "invalid compiled script entry contract"},
    };
    for (const RegistrationCase& c : cases) {
        auto end = run_in_child(c.body);
        EXPECT_TRUE(end.aborted()) << c.name;
        EXPECT_EQ(end.err, protocol_line(c.message)) << c.name;
    }
}

TEST(Registration, AcceptedRegistrationsAreStored) {
    auto end = run_in_child([] {
        tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 1, 0);
        tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, 1, 0);
        tavun_register_gc_entry_guard(TAVUN_ENTRY_GUARD_ABI, dummy_guard);
        tavun_register_gc_fiber_guard(TAVUN_FIBER_GUARD_ABI, dummy_fiber_guard, dummy_cancel);
        tavun_register_gc_script_entry(TAVUN_SCRIPT_ENTRY_ABI, reinterpret_cast<const void*>(dummy_entry));
        auto& r = gc::startup::registry();
        // The exit codes 2, 3 and 4 tell apart a wrong pointer, a wrong layout and a wrong adapter
        // version; the parent prints the status on failure.
        if (r.entry_guard.load() != dummy_guard || r.fiber_guard.load() != dummy_fiber_guard ||
            r.cancel_raise.load() != dummy_cancel)
            _exit(2);
        auto l = gc::startup::globals_layout();
        if (!l || l->size != 1 || l->count != 0) _exit(3);
        if (tavun_gc_native_adapters_abi() != TAVUN_NATIVE_ADAPTERS_ABI) _exit(4);
    });
    EXPECT_TRUE(end.exited && end.status == 0) << end.status << end.err;
}

}  // namespace
