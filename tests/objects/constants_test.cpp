// User constants: lookup rules and the per-heap tables.
#include "support.h"
#include "support/rooted.h"

using namespace tavun;
using testsupport::Rooted;
using namespace testsupport;

namespace {

// Constants sit in a table picked by the current heap identity, and two settable sources steer
// lookups: one supplies the text of __PUBLIC__, the other the heap pointer. Each test installs the
// source it needs, checks through it and puts nullptr back, so that later lookups use the default
// again.
Pval public_dir() { return str("/srv/app/public"); }

// Only the address counts: it names a second table for define, visit and drop, and the zero is not
// read here.
int g_heap_marker = 0;
const void* other_heap() { return &g_heap_marker; }

TEST(Constants, LookupRules) {
    ASSERT_EQ(objects::define_constant("FOO", value::integer(1)), objects::DefineResult::Defined);
    // The leading backslash goes before the name is stored, so this collides with FOO and the
    // value stays 1.
    EXPECT_EQ(objects::define_constant("\\FOO", value::integer(2)), objects::DefineResult::AlreadyDefined);
    EXPECT_EQ(objects::define_constant("__Public__", value::integer(2)), objects::DefineResult::BuiltIn);
    EXPECT_EQ(value::int_of(objects::lookup_constant("FOO")), 1);
    EXPECT_EQ(value::int_of(objects::lookup_constant("\\FOO")), 1);   // one backslash dropped
    EXPECT_EQ(value::int_of(objects::lookup_constant("App\\Config\\FOO")), 1);  // falls back to the global name
    EXPECT_EQ(raised([] { objects::lookup_constant("\\\\FOO"); }), "Undefined constant \"\\FOO\"");
    EXPECT_EQ(raised([] { objects::lookup_constant("foo"); }), "Undefined constant \"foo\"");  // case kept
    objects::set_public_dir_source(&public_dir);
    EXPECT_EQ(text(objects::lookup_constant("__PUBLIC__")), "/srv/app/public");
    objects::set_public_dir_source(nullptr);
    // An array constant comes back shared, so a write through it copies.
    Rooted arr = value::list_from_values({value::integer(1)});
    objects::define_constant("LIST", arr);
    EXPECT_EQ(value::array_block(objects::lookup_constant("LIST"))->shared, 1);
}

TEST(Constants, EachHeapHasItsOwnTable) {
    objects::define_constant("PER_HEAP", value::integer(1));
    objects::set_heap_identity_source(&other_heap);
    EXPECT_FALSE(objects::find_constant("PER_HEAP"));
    objects::define_constant("PER_HEAP", value::integer(2));
    std::vector<int64_t> roots;
    objects::visit_constants(
        &g_heap_marker, [](Pval v, void* ctx) { static_cast<std::vector<int64_t>*>(ctx)->push_back(value::int_of(v)); },
        &roots);
    // Just the marker's own 2 is visited; the 1 defined before the switch belongs to the other
    // table.
    EXPECT_EQ(roots, std::vector<int64_t>{2});
    objects::drop_constants(&g_heap_marker);
    EXPECT_FALSE(objects::find_constant("PER_HEAP"));
    objects::set_heap_identity_source(nullptr);
    EXPECT_EQ(value::int_of(*objects::find_constant("PER_HEAP")), 1);
}

}  // namespace
