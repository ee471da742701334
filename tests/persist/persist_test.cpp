// Persisting values out of the request arena of a thread without a heap:
// whatever a persisted value reaches must still read back after the arena is
// reset and its memory reused (under AddressSanitizer the reset memory is
// poisoned, so a dangling read is reported at once).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "arena/arena.h"
#include "cow/cow.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gcheap/heap_fixture.h"
#include "objects/object.h"
#include "persist/arena_reuse.h"
#include "persist/persist.h"
#include "program.h"
#include "support/child.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using persist_test::bytes_of;
using persist_test::end_request_and_reuse_arena;

namespace {

// Runs `body` on a fresh thread: no heap binding, an arena of its own.
template <class F>
void on_fresh_thread(F&& body) {
    // The lambda holds body by reference, so the thread has to be joined before this function
    // returns.
    std::thread t([&] {
        // A failed ASSERT returns from the lambda only: the body is then skipped, and the test is
        // marked failed.
        ASSERT_FALSE(gc::allocation::has_heap());
        body();
    });
    t.join();
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave just the helper, and the test would run on.
#define REQUIRE_ARENA() \
    if (!arena::arena_enabled()) GTEST_SKIP() << "TAVUN_REQUEST_ARENA is off in this environment"

Pval text(const char* s) { return value::from_str(s); }

// A string block of `s` even when it would fit inline (strings built by
// appending can be short blocks).
Pval block_string(std::string_view s) {
    // Header and bytes share one allocation: h + 1 is the first byte behind the header, so data
    // points into the block itself. No terminating zero is written; length alone bounds the text.
    auto* h = static_cast<TavunString*>(gc::alloc_bytes(8, sizeof(TavunString) + s.size()));
    char* b = reinterpret_cast<char*>(h + 1);
    std::memcpy(b, s.data(), s.size());
    h->length = s.size();
    h->data = b;
    h->buffer = nullptr;
    return Pval{reinterpret_cast<uint64_t>(h), TAVUN_T_STRING};
}

// Entries are set in the order given. Keys 0, 1, 2 in that order give a packed array, which the
// packed test below relies on.
Pval array_of(std::initializer_list<std::pair<Pval, Pval>> pairs) {
    TavunArray a = TavunArray::with_capacity(pairs.size());
    for (auto& [k, v] : pairs) a.set(k, v);
    return cow::new_array(a);
}
TavunArray* arr(Pval v) { return value::array_block(v); }
Pval get(Pval array, Pval key) { return arr(array)->get(key); }
Pval key(const char* s) { return value::from_str(s); }
Pval idx(int64_t i) { return value::integer(i); }

bool is_arena(const void* p) { return p && arena::current_arena().contains(p); }

// Walks everything `v` reaches and reports the first part that lies in the
// thread's arena (empty when none does).
std::string arena_part(Pval v, std::set<uint64_t>& seen) {
    // A zero payload points at no block, so a null array or string ends here before anything is
    // dereferenced.
    if (!v.payload) return {};
    switch (type_code(v)) {
    case TAVUN_T_STRING: {
        // An inline string has its bytes in the value itself, so there is no block to look up.
        if (value::is_inline_string(v)) return {};
        TavunString* s = value::string_block(v);
        // Header and bytes are checked apart: a header copied out of the arena could still point
        // at bytes left inside it.
        if (is_arena(s) || is_arena(s->data)) return "string \"" + bytes_of(v) + "\"";
        return {};
    }
    case TAVUN_T_ARRAY: {
        // Marking the array before its entries are walked ends cycles. A second visit reports
        // nothing, since the first one already reports whatever lies below.
        if (!seen.insert(v.payload).second) return {};
        TavunArray* a = arr(v);
        if (is_arena(a)) return "array block";
        for (uint64_t i = 0; i < a->count(); i++) {
            // Keys are walked like values, because a string key can be a block of its own.
            std::string k = arena_part(a->entries[i].key, seen);
            if (!k.empty()) return "key " + k;
            std::string e = arena_part(a->entries[i].value, seen);
            if (!e.empty()) return e;
        }
        return {};
    }
    case TAVUN_T_OBJECT: {
        // The tag alone does not prove an object block, so is_object is asked before the payload
        // is used as one.
        if (!objects::is_object(v) || !seen.insert(v.payload).second) return {};
        TavunObject* o = objects::object_block(v);
        if (is_arena(o)) return "object block";
        if (is_arena(o->slots)) return "object slots";
        if (is_arena(o->class_name)) return "class name";
        if (o->dynamic_props) {
            // The raw array pointer is wrapped as an array value so that the array case above
            // checks its block, keys and values, with the same seen set.
            std::string d = arena_part(Pval{reinterpret_cast<uint64_t>(o->dynamic_props), TAVUN_T_ARRAY}, seen);
            if (!d.empty()) return "dynamic " + d;
        }
        for (uint32_t i = 0; i < o->slot_count; i++) {
            std::string s = arena_part(o->slots[i], seen);
            if (!s.empty()) return s;
        }
        return {};
    }
    case TAVUN_T_REFERENCE: {
        // A cell can hold an array that contains the cell again, so cells go into the seen set
        // too.
        if (!seen.insert(v.payload).second) return {};
        auto* c = reinterpret_cast<RefCell*>(v.payload);
        if (is_arena(c)) return "reference cell";
        return arena_part(c->value, seen);
    }
    default:
        return {};
    }
}
// Starts each walk with an empty set. A set kept between calls would skip blocks seen earlier and
// could miss a part whose address was used again.
std::string arena_part(Pval v) {
    std::set<uint64_t> seen;
    return arena_part(v, seen);
}

// Long enough to need a string block, so that there is something in the arena to copy; a short
// text would sit inline in the value.
const char* const LONG = "twenty bytes long!!!";  // 20 bytes

TEST(Persist, ArenaValueOutlivesTheReset) {
    REQUIRE_ARENA();
    on_fresh_thread([] {
        arena::begin_request_scope();
        // Five bytes that would fit inline but are forced into a block here. The persisted copy is
        // expected to be inline again.
        Pval s5 = block_string("hello");
        Pval s20 = text(LONG);
        ASSERT_TRUE(is_arena(value::string_block(s20)));
        // Made by appending: its bytes are in an arena append buffer.
        Pval appended = value::concat_values(value::concat_values(s20, "+"), "-");
        ASSERT_TRUE(is_arena(value::append_buffer_of(appended)));

        // An object with declared slots, a dynamic property and a handle.
        Pval obj = objects::new_object_named(0, 2, "Thing");
        // Read now, because the arena object can't be read once the arena is reused. The copy must
        // report the same handle.
        uint64_t handle = objects::object_handle(obj);
        objects::object_block(obj)->slots[0] = s20;
        objects::object_block(obj)->slots[1] = array_of({{idx(0), s5}});
        objects::set_named(obj, "extra", text("a dynamic property"));
        ASSERT_NE(objects::object_block(obj)->dynamic_props, nullptr);

        // One arena array held twice; a cell holding a string; an array that
        // contains itself through a reference cell.
        Pval twice = array_of({{idx(0), text("held from two places")}});
        RefCell* cell = value::ref_new(text("in a reference cell"));
        RefCell* back = value::ref_new(value::null());
        Pval self = array_of({{key("me"), value::reference(back)}});
        // The cycle can be closed only now: the array needed the cell to exist, and the cell needs
        // the array. Walking it goes from self to back and to self again.
        back->value = self;

        // More than 8 entries, so the copy needs an index; a gap in the int
        // keys and a next free key above them all.
        TavunArray big = TavunArray::with_capacity(0);
        // Values run from 0 for "key number 0" to 110 for "key number 11"; the first and the last
        // are read back below.
        for (int i = 0; i < 12; i++) big.set(key(("key number " + std::to_string(i)).c_str()), idx(i * 10));
        big.set(idx(40), s20);
        // Set by hand to a number the keys don't imply. The largest int key is 40, so a copy that
        // worked the field out from its keys would get 41 and fail the check for 77.
        big.next_free = 77;
        Pval bigv = cow::new_array(big);
        // Sets the shared flag, so the test can tell whether the copy carries it over.
        cow::share(bigv);

        Pval root = array_of({{key("s5"), s5},
                              {key("s20"), s20},
                              {key("appended"), appended},
                              {key("nested"), array_of({{idx(0), array_of({{key("deep"), s20}})}})},
                              {key("obj"), obj},
                              {key("a"), twice},
                              {key("b"), twice},
                              {key("cell"), value::reference(cell)},
                              {key("self"), self},
                              {key("big"), bigv}});

        Pval kept = persist::persist_value(root);
        // The walk has to run before the arena is reused: a pointer left behind could still be
        // followed here, while afterwards it would lead to zeros or poisoned memory.
        EXPECT_EQ(arena_part(kept), "") << "a persisted part is still in the arena";
        EXPECT_NE(kept.payload, root.payload);
        end_request_and_reuse_arena();

        EXPECT_TRUE(value::is_inline_string(get(kept, key("s5"))));
        EXPECT_EQ(bytes_of(get(kept, key("s5"))), "hello");
        Pval k20 = get(kept, key("s20"));
        EXPECT_FALSE(value::is_inline_string(k20));
        EXPECT_EQ(bytes_of(k20), LONG);
        EXPECT_EQ(bytes_of(get(get(get(kept, key("nested")), idx(0)), key("deep"))), LONG);
        // The twenty bytes plus the two appended ones, 22 in all, which shows that the text was
        // taken from the append buffer at its final length.
        EXPECT_EQ(bytes_of(get(kept, key("appended"))), std::string(LONG) + "+-");

        Pval o = get(kept, key("obj"));
        ASSERT_TRUE(objects::is_object(o));
        // Slots and properties are new blocks, but the handle is the old one, so the copy still
        // counts as the same object.
        EXPECT_EQ(objects::object_handle(o), handle);
        EXPECT_EQ(objects::class_name_of(o), "Thing");
        EXPECT_EQ(objects::object_block(o)->slot_count, 2u);
        EXPECT_EQ(bytes_of(objects::object_block(o)->slots[0]), LONG);
        EXPECT_EQ(bytes_of(get(objects::object_block(o)->slots[1], idx(0))), "hello");
        EXPECT_EQ(bytes_of(objects::get_named(o, "extra")), "a dynamic property");

        Pval a = get(kept, key("a"));
        // Equal payloads mean that the second visit found the first copy. Two copies would let a
        // and b drift apart.
        EXPECT_EQ(a.payload, get(kept, key("b")).payload) << "one arena array became two copies";
        EXPECT_EQ(bytes_of(get(a, idx(0))), "held from two places");

        Pval c = get(kept, key("cell"));
        ASSERT_EQ(type_code(c), TAVUN_T_REFERENCE);
        EXPECT_EQ(bytes_of(reinterpret_cast<RefCell*>(c.payload)->value), "in a reference cell");

        Pval s = get(kept, key("self"));
        Pval r = get(s, key("me"));
        ASSERT_EQ(type_code(r), TAVUN_T_REFERENCE);
        // The cell in the copy must lead to the copy. A pointer to the arena original would close
        // no cycle and would dangle.
        EXPECT_EQ(reinterpret_cast<RefCell*>(r.payload)->value.payload, s.payload)
            << "the copy of a self-containing array refers to itself";

        Pval b = get(kept, key("big"));
        // Twelve string keys and the int key 40.
        EXPECT_EQ(arr(b)->count(), 13u);
        EXPECT_EQ(arr(b)->shared, 1);
        EXPECT_EQ(arr(b)->next_free, 77);
        EXPECT_EQ(arr(b)->packed, 0);
        EXPECT_FALSE(arr(b)->slots.len == 0) << "the copy has no index";
        EXPECT_EQ(value::int_of(get(b, key("key number 11"))), 110);
        EXPECT_EQ(bytes_of(get(b, idx(40))), LONG);
        EXPECT_EQ(value::int_of(arr(b)->entries[0].value), 0);  // entry order kept
    });
}

TEST(Persist, PackedArrayStaysPackedAndInternalPositionIsKept) {
    REQUIRE_ARENA();
    on_fresh_thread([] {
        arena::begin_request_scope();
        Pval list = array_of({{idx(0), text(LONG)}, {idx(1), idx(5)}, {idx(2), text("x")}});
        // Moves the internal position to the last of the three entries, so a copy that starts
        // again at 0 is noticed.
        arr(list)->position = 2;
        Pval kept = persist::persist_value(list);
        end_request_and_reuse_arena();
        EXPECT_EQ(arr(kept)->packed, 1);
        EXPECT_EQ(arr(kept)->position, 2u);
        EXPECT_EQ(arr(kept)->next_free, 3);
        EXPECT_EQ(bytes_of(get(kept, idx(0))), LONG);
    });
}

// The mended case: a shared array made before the request (in system
// memory) gets an entry set to an arena value during it. Persisting must walk
// the shared array too, or the entry dangles after the reset.
TEST(Persist, SharedArrayOutsideTheArenaIsWalked) {
    REQUIRE_ARENA();
    on_fresh_thread([] {
        // Created before the scope begins, so its block comes from outside the arena; the
        // assertion below confirms it.
        Pval early = array_of({{key("before"), text("made before the request")}});
        cow::share(early);
        Pval holder = array_of({{key("early"), early}});
        Pval obj = objects::new_object_named(0, 1, "Keeper");  // outside the arena too
        ASSERT_FALSE(arena::in_current_arena(arr(early)));

        arena::begin_request_scope();
        // Writes straight into the block although it is marked shared. No separate copy is made,
        // so the old block itself now holds an arena string.
        arr(early)->set(key("during"), text(LONG));
        arr(early)->set(key("list"), array_of({{idx(0), text("an arena array inside")}}));
        // The object lies outside the arena as well, and the walk gets to it only through early.
        // Its slot must be replaced in place.
        objects::object_block(obj)->slots[0] = array_of({{idx(0), text("held by an old object")}});
        arr(early)->set(key("obj"), obj);

        Pval kept = persist::persist_value(holder);
        EXPECT_EQ(kept.payload, holder.payload);
        EXPECT_EQ(get(kept, key("early")).payload, early.payload) << "a block outside the arena stays in place";
        EXPECT_EQ(arena_part(kept), "");
        end_request_and_reuse_arena();

        // Reads through early and obj, not through kept: the entries must have been replaced
        // inside the old blocks, for whoever else holds them.
        EXPECT_EQ(bytes_of(get(early, key("during"))), LONG);
        EXPECT_EQ(bytes_of(get(get(early, key("list")), idx(0))), "an arena array inside");
        EXPECT_EQ(bytes_of(get(objects::object_block(obj)->slots[0], idx(0))), "held by an old object");
        EXPECT_EQ(bytes_of(get(early, key("before"))), "made before the request");
        EXPECT_EQ(arr(early)->shared, 1);
    });
}

TEST(Persist, ObjectWithSlotStorageInTheArenaIsCopied) {
    REQUIRE_ARENA();
    on_fresh_thread([] {
        Pval obj = objects::new_object_named(0, 2, "Outside");
        uint64_t handle = objects::object_handle(obj);
        arena::begin_request_scope();
        TavunObject* o = objects::object_block(obj);
        // Allocated inside the scope, so the object block stays outside the arena while its slot
        // storage lies in it.
        o->slots = gc::alloc_value_slots(2);
        o->slots[1] = text(LONG);
        Pval kept = persist::persist_value(obj);
        // A new object block is expected here, unlike for an old object whose slot storage is
        // outside the arena too, which stays where it is.
        EXPECT_NE(kept.payload, obj.payload);
        EXPECT_EQ(arena_part(kept), "");
        end_request_and_reuse_arena();
        EXPECT_EQ(objects::object_handle(kept), handle);
        EXPECT_EQ(objects::class_name_of(kept), "Outside");
        EXPECT_EQ(bytes_of(objects::object_block(kept)->slots[1]), LONG);
    });
}

TEST(Persist, ValuesOutsideTheArenaOrWithoutBlocksComeBackUnchanged) {
    REQUIRE_ARENA();
    on_fresh_thread([] {
        Pval old_string = text(LONG);
        Pval old_array = array_of({{idx(0), old_string}});
        arena::begin_request_scope();
        // The values with a zero payload and the socket with payload 9 carry no usable pointer;
        // following one would crash. old_string and old_array have blocks, but made before the
        // scope.
        Pval values[] = {value::null(),   value::integer(-3),       value::floating(2.5),
                         text("short"),   value::empty_string(),    old_string,
                         old_array,       Pval{0, TAVUN_T_ARRAY},   Pval{0, TAVUN_T_STRING},
                         Pval{9, TAVUN_T_SOCKET}, Pval{0, TAVUN_T_REFERENCE}};
        for (Pval v : values) {
            Pval p = persist::persist_value(v);
            EXPECT_EQ(p.payload, v.payload) << value::debug_form(v);
            EXPECT_EQ(p.tag, v.tag) << value::debug_form(v);
        }
        arena::end_request_scope();
    });
}

// Persisting outside a request scope copies nothing: nothing lies in an
// active arena.
TEST(Persist, WithoutARequestScopeNothingIsCopied) {
    on_fresh_thread([] {
        // There is no arena check at the top of this test, since its result is the same with the
        // arena switched on or off.
        Pval a = array_of({{idx(0), text(LONG)}});
        Pval p = persist::persist_value(a);
        EXPECT_EQ(p.payload, a.payload);
        EXPECT_EQ(get(p, idx(0)).payload, get(a, idx(0)).payload);
    });
}

// The memo is emptied after each top-level use: a later request whose blocks
// reuse the same arena addresses gets copies of the new contents.
TEST(Persist, MemoDoesNotOutliveItsUse) {
    REQUIRE_ARENA();
    on_fresh_thread([] {
        Pval first, second;
        arena::begin_request_scope();
        Pval a = array_of({{idx(0), text("first request value")}});
        first = persist::persist_scope_value(a);
        end_request_and_reuse_arena();
        arena::begin_request_scope();
        Pval b = array_of({{idx(0), text("second request value")}});
        // Only the address is compared; the block behind a is gone by now. Without equal addresses
        // a stale memo entry could not be hit, and the test would prove nothing.
        EXPECT_EQ(b.payload, a.payload) << "fixture: the arena hands out the same address again";
        second = persist::persist_scope_value(b);
        end_request_and_reuse_arena();
        // A memo entry left from the first request would map this address to the first copy: both
        // payloads would be equal, and second would read "first request value".
        EXPECT_NE(first.payload, second.payload);
        EXPECT_EQ(bytes_of(get(first, idx(0))), "first request value");
        EXPECT_EQ(bytes_of(get(second, idx(0))), "second request value");
    });
}

TEST(Persist, WithAHeapTheVeryValueComesBack) {
    on_fresh_thread([] {
        heapfix::Bound bound;
        heapfix::Rooted roots(1);
        arena::begin_request_scope();
        // Held in the rooted slot, so the array, and through it the string and the object, stays
        // reachable while the checks run.
        roots[0] = array_of({{idx(0), text(LONG)}, {idx(1), objects::new_object_named(0, 1, "OnHeap")}});
        Pval values[] = {roots[0], get(roots[0], idx(0)), get(roots[0], idx(1)),
                         value::reference(value::ref_new(text(LONG)))};
        for (Pval v : values) {
            // All three entry points must hand back the same payload and tag, so nothing is copied
            // when a heap is bound.
            for (Pval p : {persist::persist_value(v), persist::persist_scope_value(v), persist::persist(v)}) {
                EXPECT_EQ(p.payload, v.payload);
                EXPECT_EQ(p.tag, v.tag);
            }
        }
        Pval slot = roots[0];
        persist::persist_slot(&slot);
        EXPECT_EQ(slot.payload, roots[0].payload);
        arena::end_request_scope();
    });
}

// The compiled program's globals, persisted through its registered visitor:
// every slot in one memo use, so two globals holding one arena array hold
// one copy.
TEST(Persist, CurrentGlobalsArePersistedThroughTheProgramVisitor) {
    REQUIRE_ARENA();
    register_program();
    on_fresh_thread([] {
        auto* g = static_cast<GlobalsBlock*>(globals_fresh());
        // persist_current_globals takes no argument and works on the block attached to this
        // thread, so attaching has to come first.
        globals_attach(g);
        arena::begin_request_scope();
        Pval list = array_of({{idx(0), text(LONG)}, {idx(1), text("second entry")}});
        g->slots[10] = list;
        g->slots[11] = list;
        g->slots[12] = text("a global string value");
        g->slots[13] = value::integer(99);
        persist::persist_current_globals();
        // Slot 13 is left out because an integer has no block that could lie in the arena.
        for (int i = 10; i <= 12; i++) EXPECT_EQ(arena_part(g->slots[i]), "") << "slot " << i;
        end_request_and_reuse_arena();
        EXPECT_EQ(g->slots[10].payload, g->slots[11].payload);
        EXPECT_EQ(bytes_of(get(g->slots[10], idx(0))), LONG);
        EXPECT_EQ(bytes_of(get(g->slots[11], idx(1))), "second entry");
        EXPECT_EQ(bytes_of(g->slots[12]), "a global string value");
        EXPECT_EQ(value::int_of(g->slots[13]), 99);
        // Detached before the block is freed, so that the thread is not left with a pointer to
        // freed memory.
        globals_attach(nullptr);
        free(g);
    });
}

// Fatal cases, each in a child process.
TEST(PersistFatal, NestedUseOfTheMemo) {
    // The child takes both the abort and the hooks registered here, so the program's own hooks in
    // the test process stay as they are.
    auto end = tavun_test::run_in_child([] {
        // Static, because the hooks are plain function pointers: their lambdas can't capture
        // anything, but they can name a static.
        static Pval area[2];
        tavun_register_globals_hooks([]() -> void* { return area; }, [](void*) {}, []() -> void* { return area; });
        // The visitor ignores the slot function it is given and calls persist_value, which begins
        // a second top-level use while persist_current_globals still holds the memo.
        tavun_register_globals_visitor(
            [](void* a, TavunGlobalSlotFn) { persist::persist_value(static_cast<Pval*>(a)[0]); },
            [](void* a) { return a; });
        persist::persist_current_globals();
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, "persist memo already in use on this thread\n");
}

TEST(PersistFatal, StringTooLarge) {
    if (!arena::arena_enabled()) GTEST_SKIP();
    auto end = tavun_test::run_in_child([] {
        arena::begin_request_scope();
        Pval s = block_string("x");
        // The block really holds one byte; only its length is then raised to 2^63 - 31. The size
        // has to be refused before any byte is copied, or the copy would run far past the block.
        value::string_block(s)->length = (uint64_t{1} << 63) - 31;
        persist::persist_value(s);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, "string too large\n");
}

}  // namespace
