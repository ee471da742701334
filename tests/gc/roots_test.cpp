/*
 * Checks how a thread's roots are collected: frames entered on its shadow stack, persistent slots,
 * globals and the registered root sources are published as one set of edges and slots. An edge is
 * a fixed address, while a slot is read only when the addresses are computed. Frames are undone by
 * restoring an earlier depth, so the tests remember the depth they start from and return to it.
 * Tests that register hooks or sources, or that end the process, run their body in a child to
 * leave this process's state alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "support/child.h"
#include "db/connections.h"
#include "gc/protocol.h"
#include "curl/handles.h"
#include "db/proxies.h"
#include "gc/handles.h"
#include "ui/widgets.h"
#include "gc/binding.h"
#include "gc/finalize.h"
#include "gc/pin_frame.h"
#include "gc/roots.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "module/order.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

// value_edge appends to the vector it is given, so each call starts with a fresh one and shows the
// edges of one value alone.
std::vector<uint64_t> edges(Pval v) {
    std::vector<uint64_t> e;
    value_edge(v, e);
    return e;
}

TEST(Roots, EnterAndRestoreByDepth) {
    // Earlier tests may have left the stack at another depth, so checks are relative to this one.
    uint64_t base = tavun_gc_roots_depth();
    // Entering returns the depth before the push. That number is the checkpoint which removes the
    // frame again, and also the frame's index.
    EXPECT_EQ(tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0), base);  // an empty frame
    EXPECT_EQ(tavun_gc_roots_depth(), base + 1);
    EXPECT_NE(current_mutator(), nullptr);  // first entry registered the thread

    Pval a = value::null(), b = value::null();
    void* cell = nullptr;
    // Mixes both slot kinds, and gives the last descriptor a nonzero third field, which must not
    // get it refused.
    TavunRootDescriptor d[3] = {{reinterpret_cast<uint64_t>(&a), TAVUN_ROOT_VALUE_SLOT, 0},
                                {reinterpret_cast<uint64_t>(&cell), TAVUN_ROOT_CELL_SLOT, 0},
                                {reinterpret_cast<uint64_t>(&b), TAVUN_ROOT_VALUE_SLOT, 0xFFFF}};
    EXPECT_EQ(tavun_gc_roots_enter(TAVUN_ROOT_ABI, d, 3), base + 1);
    EXPECT_EQ(shadow_stack::frame_entry_count(base + 1), 3u);
    uint64_t id1 = shadow_stack::frame_id(base), id2 = shadow_stack::frame_id(base + 1);
    EXPECT_EQ(id2, id1 + 1);

    tavun_gc_roots_restore(base + 2);  // the current depth: nothing changes
    EXPECT_EQ(tavun_gc_roots_depth(), base + 2);
    // Restoring drops every frame at or above the given depth in one step, so frames needn't be
    // left one by one.
    tavun_gc_roots_restore(base);  // both frames go
    EXPECT_EQ(tavun_gc_roots_depth(), base);
    // Identifiers never repeat.
    tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0);
    EXPECT_GT(shadow_stack::frame_id(base), id2);
    tavun_gc_roots_restore(base);
}

TEST(Roots, EnterCallPinsCallableThenArguments) {
    uint64_t base = tavun_gc_roots_depth();
    tavun_gc_roots_enter_call(TAVUN_ROOT_ABI, value::null(), nullptr, 0);
    EXPECT_EQ(shadow_stack::frame_entry_count(base), 1u);  // the null callable
    Pval big = value::from_str("a string of heap size");
    Pval args[2] = {big, value::integer(4)};
    tavun_gc_roots_enter_call(TAVUN_ROOT_ABI, value::from_str("fn"), args, 2);
    EXPECT_EQ(shadow_stack::frame_entry_count(base + 1), 3u);
    // Four values have been pinned in the second frame's callable and arguments and the first
    // frame's null, yet only the long string has a heap block: null, "fn" and the integer 4 give
    // no address.
    EXPECT_EQ(shadow_stack::addresses(), std::vector<uint64_t>{big.payload});
    tavun_gc_roots_restore(base);
}

// The kind must already be registered under this name, since the lookup result is used without a
// check.
handles::Named named(const char* kind, uint64_t id) { return {resource_kind_named(kind)->slot, id}; }

TEST(Roots, ValueEdgeRule) {
    // A long string yields its block's address, while the five bytes of "short" need no block and
    // yield nothing.
    Pval heap_str = value::from_str("longer than seven");
    EXPECT_EQ(edges(heap_str), std::vector<uint64_t>{heap_str.payload});
    EXPECT_TRUE(edges(value::from_str("short")).empty());
    EXPECT_TRUE(edges(value::integer(77)).empty());
    EXPECT_TRUE(edges(Pval{0, TAVUN_T_STRING}).empty());  // null block
    // Invented addresses will do from here on, because the rule reports the payload without
    // reading the block behind it.
    EXPECT_EQ(edges(Pval{0x500, TAVUN_T_ARRAY}), std::vector<uint64_t>{0x500});
    EXPECT_TRUE(edges(Pval{0, TAVUN_T_ARRAY}).empty());
    EXPECT_EQ(edges(Pval{0x600, TAVUN_T_REFERENCE}), std::vector<uint64_t>{0x600});
    EXPECT_EQ(edges(Pval{0x700, TAVUN_T_OBJECT}), std::vector<uint64_t>{0x700});
    EXPECT_TRUE(edges(Pval{0x800, make_tag(TAVUN_T_FIBER, 0)}).empty());  // an unmanaged fiber record
    EXPECT_EQ(edges(Pval{0x800, make_tag(TAVUN_T_FIBER, TAVUN_AUX_FIBER)}), std::vector<uint64_t>{0x800});
    EXPECT_EQ(edges(Pval{0x900, make_tag(TAVUN_T_THREAD, TAVUN_AUX_THREAD)}), std::vector<uint64_t>{0x900});
    EXPECT_TRUE(edges(Pval{0x900, TAVUN_T_THREAD}).empty());

    // Numbered resources through their registered proxies.
    Pval widget{41, make_tag(TAVUN_T_INT, TAVUN_AUX_WIDGET_HANDLE)};
    // The same tagged integer has an edge only while a proxy is registered for its number, so
    // removing the proxy takes the edge away again.
    EXPECT_TRUE(edges(widget).empty());  // not in the registry
    ui::set_widget_proxy(41, 0xA000);
    EXPECT_EQ(edges(widget), std::vector<uint64_t>{0xA000});
    ui::remove_widget_proxy(41);
    EXPECT_TRUE(edges(widget).empty());

    curl::set_handle_proxy(5, 0xB000);
    EXPECT_EQ(edges(Pval{5, make_tag(TAVUN_T_INT, TAVUN_AUX_CURL_HANDLE)}), std::vector<uint64_t>{0xB000});
    curl::remove_handle_proxy(5);

    // A proxy is registered for stream 2 on purpose: the standard streams must give no edge even
    // when one exists.
    handles::insert_proxy(named("stream", 2), 0xC000);
    handles::insert_proxy(named("stream", 4), 0xC400);
    // Streams and sockets share a type code and are told apart by number; 2^32 is already a
    // socket.
    handles::insert_proxy(named("socket", uint64_t{1} << 32), 0xC800);
    EXPECT_TRUE(edges(Pval{2, TAVUN_T_STREAM}).empty());  // a standard stream
    EXPECT_EQ(edges(Pval{4, TAVUN_T_STREAM}), std::vector<uint64_t>{0xC400});
    EXPECT_EQ(edges(Pval{uint64_t{1} << 32, TAVUN_T_STREAM}), std::vector<uint64_t>{0xC800});

    handles::insert_proxy(named("key-value store", 3), 0xD000);
    EXPECT_EQ(edges(Pval{3, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}), std::vector<uint64_t>{0xD000});
    EXPECT_TRUE(edges(Pval{4, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}).empty());
    handles::insert_proxy(named("ZIP archive", 0xE000), 0xE800);
    // An archive gives two edges, first its proxy and then its own payload, where the key-value
    // store above gives just the proxy.
    EXPECT_EQ(edges(Pval{0xE000, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_ZIP_ARCHIVE)}),
              (std::vector<uint64_t>{0xE800, 0xE000}));

    EXPECT_TRUE(edges(Pval{9, TAVUN_T_PDO_CONNECTION}).empty());
    db::insert_proxy(TAVUN_T_PDO_CONNECTION, 9, 0xF000);
    EXPECT_EQ(edges(Pval{9, TAVUN_T_PDO_CONNECTION}), std::vector<uint64_t>{0xF000});
    EXPECT_TRUE(edges(Pval{9, TAVUN_T_PDO_STATEMENT}).empty());  // keyed by type code too
    EXPECT_TRUE(edges(Pval{0x1234, 17}).empty());                // reserved code
}

// A pin frame is a frame of its own: pinned copies and rooted slots are
// published while it is open (a slot as it reads at publication), and the
// stack is back at its depth when the scope closes, normally or by a C++
// exception.
TEST(Roots, PinFrameHoldsValuesForItsScope) {
    // Registers the thread with the collector before a frame is opened.
    ensure_compiler_mutator();
    const uint64_t base = shadow_stack::depth();
    Pval pinned = value::from_str("a pinned heap string");
    Pval slot = value::integer(1);
    try {
        PinFrame frame{pinned};
        frame.slot(&slot);
        EXPECT_EQ(frame.depth(), base);
        EXPECT_EQ(shadow_stack::depth(), base + 1);
        EXPECT_EQ(shadow_stack::frame_entry_count(base), 2u);
        // The slot held the integer 1 when it was rooted. The string stored afterwards must still
        // show up, which proves that the frame keeps the slot's address and not a copy of its
        // value.
        Pval later = value::from_str("stored into the rooted slot later");
        slot = later;
        EXPECT_EQ(shadow_stack::addresses(), (std::vector<uint64_t>{pinned.payload, later.payload}));
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(shadow_stack::depth(), base);
    {
        PinFrame outer;
        // C++ destroys the inner frame first, so the depth falls from base + 2 to base in the
        // right order.
        PinFrame inner{value::from_str("inner frame's value")};
        EXPECT_EQ(shadow_stack::depth(), base + 2);
    }
    EXPECT_EQ(shadow_stack::depth(), base);
}

TEST(Roots, SlotsAreReadWhenAddressesAreComputed) {
    Pval slot = value::integer(1);
    uint64_t cell_ptr = 0;
    PublishedRoots roots;
    roots.edge(0x10);
    roots.slot(&slot);
    roots.cell_slot(&cell_ptr);
    // The integer in the slot and the zero in the cell have no address to report, so only the
    // fixed edge is left.
    EXPECT_EQ(roots.addresses(), std::vector<uint64_t>{0x10});
    Pval s = value::from_str("now a heap string value");
    slot = s;
    cell_ptr = 0x3000;
    // The same set now gives three addresses without being built again. It points at the two
    // variables, so they must outlive it.
    EXPECT_EQ(roots.addresses(), (std::vector<uint64_t>{0x10, s.payload, 0x3000}));
}

// A parked thread's published set goes back to it as spare buffers; the next
// publication reuses them and must hold only what the thread roots now.
TEST(Roots, RepublicationAfterAParkHoldsOnlyTheCurrentRoots) {
    auto w = world::World::create(std::make_shared<finalize::Queue>());
    world::Mutator m = w->register_mutator();
    Pval a = value::from_str("first heap string, long enough"), b = value::from_str("second heap string, long too");
    uint64_t base = tavun_gc_roots_depth();
    TavunRootDescriptor two[2] = {{reinterpret_cast<uint64_t>(&a), TAVUN_ROOT_VALUE_SLOT, 0},
                                  {reinterpret_cast<uint64_t>(&b), TAVUN_ROOT_VALUE_SLOT, 0}};
    tavun_gc_roots_enter(TAVUN_ROOT_ABI, two, 2);
    // May include roots that were there before this test, so later checks compare against this
    // list and not against a fixed count.
    std::vector<uint64_t> both = current_thread_addresses();
    {
        // The park result holds the thread parked until the block ends. Meanwhile the published
        // set can be seen in the world's state, which is read under its lock.
        world::ParkResult p = m.park(publish_current_thread_roots());
        ASSERT_TRUE(p);
        EXPECT_EQ(w->lock().state().mutators.at(m.id()).published.addresses(), both);
    }
    // Leaving the park must take the set out of the world's state, or a collector would find roots
    // that are no longer current.
    EXPECT_TRUE(w->lock().state().mutators.at(m.id()).published.empty());
    tavun_gc_roots_restore(base);
    // two + 1 passes the second descriptor alone, so this frame roots b and no longer a. Anything
    // left over in a reused buffer would show up as a.
    tavun_gc_roots_enter(TAVUN_ROOT_ABI, two + 1, 1);
    PublishedRoots again = publish_current_thread_roots();
    std::vector<uint64_t> now = again.addresses();
    EXPECT_EQ(std::count(now.begin(), now.end(), a.payload), 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), b.payload), 1);
    // One address fewer than before, the one of a; all other roots are unchanged.
    EXPECT_EQ(now.size() + 1, both.size());
    tavun_gc_roots_restore(base);
}

// Plays the part of a compiled program's globals: three slots that visit_area hands to the
// collector one after the other.
Pval g_area[3];
Pval g_superglobal;
void visit_area(void* area, TavunGlobalSlotFn fn) {
    Pval* slots = static_cast<Pval*>(area);
    for (int i = 0; i < 3; i++) fn(&slots[i]);
}
void* current_area() { return g_area; }
// Answers for code 2 only. The null for other codes means no slot, so exactly one superglobal is
// expected in the publication.
Pval* superglobal(uint32_t code) { return code == 2 ? &g_superglobal : nullptr; }
void publish_buffers(PublishedRoots& out) { out.edge(0x7777); }

TEST(Roots, ThreadPublicationOrder) {
    // The hooks and sources registered here would change what later tests publish, hence the
    // child. Each check leaves with its own exit status, which tells a maintainer which one
    // failed.
    auto end = run_in_child([] {
        // stack frame with one slot, a persistent root, the globals, the
        // thrown value, the program's superglobal slot and an output-buffer source
        Pval local = value::null(), persistent = value::null();
        // Kind 0 is a value slot, 1 a cell slot.
        TavunRootDescriptor d{reinterpret_cast<uint64_t>(&local), 0, 0};
        uint64_t base = tavun_gc_roots_enter(TAVUN_ROOT_ABI, &d, 1);
        tavun_gc_roots_static(&persistent);
        tavun_gc_roots_static(&persistent);  // twice: one root
        tavun_register_globals_hooks(current_area, nullptr, nullptr);
        tavun_register_globals_visitor(visit_area, nullptr);
        tavun_register_superglobals(superglobal);
        register_root_source({module::order::ROOTS_OUTPUT_BUFFERS, "test buffers", publish_buffers});
        // a PDO connection the thread lists, with its proxy
        db::insert_proxy(TAVUN_T_PDO_CONNECTION, 41, 0x4141);
        db::note_connection(41);
        db::note_connection(41);  // twice: listed once
        Pval thrown = value::from_str("the thrown value, on the heap");
        tavun_set_thrown_val(thrown);
        PublishedRoots r = publish_current_thread_roots();
        // Edges and slots are kept in two lists, each in publication order. The globals area adds
        // its own address as an edge besides its three slots, and the persistent root appears once
        // although it was registered twice.
        std::vector<uint64_t> want_edges{reinterpret_cast<uint64_t>(g_area), thrown.payload, 0x4141, 0x7777};
        std::vector<uint64_t> want_slots{reinterpret_cast<uint64_t>(&local), reinterpret_cast<uint64_t>(&persistent),
                                         reinterpret_cast<uint64_t>(&g_area[0]),
                                         reinterpret_cast<uint64_t>(&g_area[1]),
                                         reinterpret_cast<uint64_t>(&g_area[2]),
                                         reinterpret_cast<uint64_t>(&g_superglobal)};
        std::vector<uint64_t> got_slots;
        for (auto& s : r.slots) got_slots.push_back(s.address);
        if (r.edges != want_edges) _exit(2);
        if (got_slots != want_slots) _exit(3);
        // The roots of a globals area alone: its address and its slots, without the thread's
        // stack, persistent roots or superglobal.
        PublishedRoots g = global_roots(g_area);
        if (g.edges != std::vector<uint64_t>{reinterpret_cast<uint64_t>(g_area)} || g.slots.size() != 3) _exit(4);
        // The proxy for 41 stays registered, yet its edge goes. A connection is published because
        // the thread lists it, not because a proxy exists.
        db::forget_connection(41);
        if (publish_current_thread_roots().edges != std::vector<uint64_t>{reinterpret_cast<uint64_t>(g_area), thrown.payload, 0x7777})
            _exit(5);
        tavun_gc_roots_restore(base);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0);
}

// The sources the modules register take their places in the fixed
// publication order around the collector's own steps.
TEST(Roots, RegisteredSourcesKeepThePublicationOrder) {
    std::vector<std::string> names;
    for (const module::RootSource& s : root_sources()) names.push_back(s.name);
    // The comparison is exact, so a source added, renamed or moved must be changed here too. It
    // also means that no test may register a source in this process.
    const std::vector<std::string> want{
        "shadow stack",      "persistent roots",   "compiled globals", "thrown value",
        "error handlers",    "PDO connections",    "request superglobals", "superglobal slots",
        "output buffers",    "exception handler",  "shutdown functions", "curl handles",
        "UI context",        "UI application hooks", "UI animations",  "media players and web views",
        "applet message callback",
    };
    EXPECT_EQ(names, want);
}

void first_source(PublishedRoots& out) { out.edge(1); }
void second_source(PublishedRoots& out) { out.edge(2); }
void replaced_source(PublishedRoots& out) { out.edge(3); }

// Equal keys publish in registration order; a name registered again
// replaces its entry; a null publisher removes it.
TEST(Roots, SourceRegistrationByKeyAndName) {
    auto end = run_in_child([] {
        const uint32_t key = module::order::ROOTS_MEDIA_AND_WEB_VIEWS + 50;
        register_root_source({key, "test a", first_source});
        register_root_source({key, "test b", second_source});
        // Compares the whole edge list, so this also relies on the thread having no other edges
        // when the child starts.
        if (publish_current_thread_roots().edges != std::vector<uint64_t>{1, 2}) _exit(2);
        // The name decides which entry is replaced, not the key. With the smaller key "test b" now
        // comes before "test a", so the edges change from 1, 2 to 3, 1.
        register_root_source({key - 1, "test b", replaced_source});
        if (publish_current_thread_roots().edges != std::vector<uint64_t>{3, 1}) _exit(3);
        register_root_source({key, "test a", nullptr});
        if (publish_current_thread_roots().edges != std::vector<uint64_t>{3}) _exit(4);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0);
}

struct FatalCase {
    const char* name;
    // A plain function pointer, so the bodies can't capture anything. That is why the slot they
    // use is static.
    void (*body)();
    const char* message;
};

TEST(RootsFatal, RefusalsEndTheProcessWithTheProtocolLine) {
    static Pval slot;
    const FatalCase cases[] = {
        {"version", [] { tavun_gc_roots_enter(1, nullptr, 0); }, "incompatible compiler/runtime ABI"},
        {"call version", [] { tavun_gc_roots_enter_call(3, Pval{}, nullptr, 0); }, "incompatible compiler/runtime ABI"},
        {"null array", [] { tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 1); }, "null root descriptor array"},
        {"null args", [] { tavun_gc_roots_enter_call(TAVUN_ROOT_ABI, Pval{}, nullptr, 2); }, "null callable arguments"},
        {"kind 2",
         [] {
             // The address is valid, so the unknown kind is the only reason left for the refusal.
             TavunRootDescriptor d{reinterpret_cast<uint64_t>(&slot), 2, 0};
             tavun_gc_roots_enter(TAVUN_ROOT_ABI, &d, 1);
         },
         "unknown root descriptor kind"},
        {"null slot",
         [] {
             TavunRootDescriptor d{0, 0, 0};
             tavun_gc_roots_enter(TAVUN_ROOT_ABI, &d, 1);
         },
         "null GC root slot"},
        {"null cell",
         [] {
             // The same null address as above but with kind 1, which has a message of its own.
             TavunRootDescriptor d{0, 1, 0};
             tavun_gc_roots_enter(TAVUN_ROOT_ABI, &d, 1);
         },
         "null GC cell slot"},
        {"checkpoint above depth", [] { tavun_gc_roots_restore(tavun_gc_roots_depth() + 1); },
         "invalid GC shadow stack checkpoint"},
        {"null persistent", [] { tavun_gc_roots_static(nullptr); }, "null persistent root"},
        {"native checkpoint without mutator",
         [] {
             // Entering a root frame registers a thread for good, so a new thread is needed to be
             // sure there is no mutator. Restoring to 0 is accepted even then; only the 1 is
             // refused.
             std::thread t([] {
                 tavun_gc_native_restore(0);  // nothing to do
                 tavun_gc_native_restore(1);
             });
             t.join();
         },
         "native checkpoint without mutator"},
        {"native checkpoint above depth",
         [] {
             // Entering a frame gives the thread a mutator, so the call gets past the previous
             // case's check and fails because no native borrow is open: 1 is above the depth of 0.
             tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0);
             tavun_gc_native_restore(1);
         },
         "invalid native borrow checkpoint"},
        {"after parent shutdown",
         [] {
             // Once this flag is set, entering a frame is refused even with valid arguments. It is
             // set in the child alone, so the other cases don't see it.
             startup::session::set_parent_shutdown();
             tavun_gc_roots_enter(TAVUN_ROOT_ABI, nullptr, 0);
         },
         "PHP entry after parent GC shutdown"},
        {"direct report", [] { protocol_failure("any message"); }, "any message"},
    };
    for (const FatalCase& c : cases) {
        // Each body ends its process, so each case needs a child of its own. The complete error
        // output is compared, so extra text would fail the case as well.
        auto end = run_in_child(c.body);
        EXPECT_TRUE(end.aborted()) << c.name;
        EXPECT_EQ(end.err, protocol_line(c.message)) << c.name;
    }
}

}  // namespace
