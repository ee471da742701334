// `.=` on a local variable as compiled code writes it (tavun_concat_assign):
// the string the variable holds alone grows in place, and every other holder
// of an older value keeps the bytes it had. A holder is made through the
// sharing steps (assignment, element, key, by-value argument, reference
// cell, closure); each of them must end the growth in place, and so must a
// collection, after which a remembered header address may name another block.
//
//   function f() {
//       $s = str_repeat("a", 8);
//       for (...) $s .= "x";            // grows in place
//       $t = $s;  $a[] = $s;  $k[$s] = 1;  g($s);  $r = &$s;
//       $s .= "y";                      // $t, $a[0], the key, g's copy keep theirs
//   }
#include <gtest/gtest.h>

#include <string>

#include "bound_heap.h"
#include "compiled.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun::compiled;
namespace work = tavun::support::work;

namespace {

std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

// The string headers made while `f` runs on this thread.
template <class F>
uint64_t headers_made(F&& f) {
    return work::of(work::STRING_HEADERS, f);
}

class ConcatAssign : public compiled_test::BoundHeap {};

// The buffers double as before (a string of 8 in one block, a buffer of exactly
// 9, then 20, 42, ...); between two doublings no header is made at all, where
// `$s = $s . "x"` makes one per append.
TEST_F(ConcatAssign, GrowsInPlaceBetweenDoublings) {
    Frame<2> f;
    f.enter();
    constexpr int N = 100000;
    f[1] = str("x");
    const uint64_t assigned = headers_made([&] {
        f[0] = str("");
        for (int i = 0; i < N; i++) tavun_concat_assign(&f[0], f[1]);
    });
    EXPECT_EQ(text(f[0]), std::string(N, 'x'));
    // One header per buffer: capacities 9, 20, 42, ... reach N within 16.
    EXPECT_LE(assigned, 16u);
    EXPECT_GE(assigned, 2u);
    const uint64_t concatenated = headers_made([&] {
        f[0] = str("");
        for (int i = 0; i < N; i++) f[0] = tavun_concat(f[0], f[1]);
    });
    EXPECT_EQ(text(f[0]), std::string(N, 'x'));
    EXPECT_EQ(concatenated, static_cast<uint64_t>(N - 8));
    // An int is appended in its decimal form, as tavun_concat writes it.
    f[0] = str("n=");
    for (int i = 0; i < 13; i++) tavun_concat_assign(&f[0], integer(i - 2));
    EXPECT_EQ(text(f[0]), "n=-2-1012345678910");
    // A variable bound by reference ($r = &$s; $s .= ...) changes its cell,
    // which every variable bound to it reads.
    f[0] = str("referenced");
    f[0] = tavun_pval_reference(tavun_ref_new(f[0]));
    tavun_concat_assign(&f[0], str(" and appended"));
    EXPECT_EQ(type_of(f[0]), TAVUN_T_REFERENCE);
    EXPECT_EQ(text(reinterpret_cast<Pval*>(f[0].payload)[0]), "referenced and appended");
    // A value that is not a string counts as empty; the result is stored.
    f[0] = null();
    Pval r = tavun_concat_assign(&f[0], str("from null, long"));
    EXPECT_EQ(text(f[0]), "from null, long");
    EXPECT_EQ(r.payload, f[0].payload);
    f.leave();
}

// Each way a second holder of the variable's value is made. After it the
// next `.=` leaves the old value as it was: the holder reads the same bytes
// and length, and the variable reads the longer string.
TEST_F(ConcatAssign, AnotherHolderKeepsItsValue) {
    struct Case {
        const char* holder;
        // Makes a holder of *s in the frame's slot 2 (or an array or cell
        // holding it); returns what the holder reads.
        Pval (*make)(Pval* s, Pval* keep);
        std::string (*read)(Pval keep);
    };
    static const Case CASES[] = {
        {"another variable ($t = $s)", [](Pval* s, Pval* keep) { return *keep = tavun_share(*s); },
         [](Pval keep) { return text(keep); }},
        {"an array slot ($a[] = $s)",
         [](Pval* s, Pval* keep) { return *keep = tavun_array_push_cow(tavun_new_array(), tavun_share(*s)); },
         [](Pval keep) { return text(tavun_array_get(keep, integer(0))); }},
        {"an array slot without the share step",
         [](Pval* s, Pval* keep) { return *keep = tavun_array_push_cow(tavun_new_array(), *s); },
         [](Pval keep) { return text(tavun_array_get(keep, integer(0))); }},
        {"an array key ($a[$s] = 1)",
         [](Pval* s, Pval* keep) { return *keep = tavun_array_set_cow(tavun_new_array(), *s, integer(1)); },
         [](Pval keep) { return text(tavun_array_iter_key(keep, 0)); }},
        {"a key of an array with a key index",
         [](Pval* s, Pval* keep) {
             Pval a = tavun_new_array();
             for (int i = 0; i < 20; i++) a = tavun_array_set_cow(a, tavun_concat(str("k"), integer(i)), integer(i));
             return *keep = tavun_array_set_cow(a, *s, integer(1));
         },
         [](Pval keep) { return text(tavun_array_iter_key(keep, 20)); }},
        {"a value under an int key of an array with a key index",
         [](Pval* s, Pval* keep) {
             Pval a = tavun_new_array();
             for (int i = 0; i < 20; i++) a = tavun_array_set_cow(a, tavun_concat(str("k"), integer(i)), integer(i));
             return *keep = tavun_array_set_cow(a, integer(7), *s);
         },
         [](Pval keep) { return text(tavun_array_get(keep, integer(7))); }},
        {"a value unshifted onto a list (array_unshift($a, $s))",
         [](Pval* s, Pval* keep) {
             Pval a = tavun_array_push_cow(tavun_new_array(), integer(1));
             tavun::value::array_block(a)->unshift(*s);
             return *keep = a;
         },
         [](Pval keep) { return text(tavun_array_get(keep, integer(0))); }},
        {"a value overwriting an entry",
         [](Pval* s, Pval* keep) {
             Pval a = tavun_array_set_cow(tavun_new_array(), str("key"), integer(0));
             return *keep = tavun_array_set_cow(a, str("key"), *s);
         },
         [](Pval keep) { return text(tavun_array_get(keep, str("key"))); }},
        {"a by-value argument (the inline lend)", [](Pval* s, Pval* keep) { return *keep = share_arg(*s); },
         [](Pval keep) { return text(keep); }},
        {"a by-value argument (the entry point)",
         [](Pval* s, Pval* keep) { return *keep = tavun_share_arg(*s); }, [](Pval keep) { return text(keep); }},
        {"a reference cell ($r = &$s)",
         [](Pval* s, Pval* keep) { return *keep = tavun_pval_reference(tavun_ref_new(*s)); },
         [](Pval keep) { return text(reinterpret_cast<Pval*>(keep.payload)[0]); }},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.holder);
        Frame<3> f;
        f.enter();
        f[0] = str("abcdefgh");
        for (char ch = 'i'; ch <= 'p'; ch++) tavun_concat_assign(&f[0], tavun_pval_string(&ch, 1));
        c.make(&f[0], &f[2]);
        const std::string before = c.read(f[2]);
        ASSERT_EQ(before, "abcdefghijklmnop");
        for (int i = 0; i < 40; i++) tavun_concat_assign(&f[0], str("+"));
        EXPECT_EQ(c.read(f[2]), before);
        EXPECT_EQ(text(f[0]), before + std::string(40, '+'));
        f.leave();
    }
}

// Two variables appended in turn, and a string appended from the variable
// (`$u = $s . "!"`), which moves the buffer's used mark past the variable's
// end: every value keeps its own bytes.
TEST_F(ConcatAssign, InterleavedAppendsKeepEveryValue) {
    Frame<3> f;
    f.enter();
    f[0] = str("first---");
    f[1] = str("second--");
    std::string a = "first---", b = "second--";
    for (int i = 0; i < 200; i++) {
        tavun_concat_assign(&f[0], integer(i % 10));
        a += std::to_string(i % 10);
        if (i % 3 == 0) {
            tavun_concat_assign(&f[1], str("ab"));
            b += "ab";
        }
        if (i % 17 == 0) {
            f[2] = tavun_concat(f[0], str("!"));
            EXPECT_EQ(text(f[2]), a + "!");
        }
        EXPECT_EQ(text(f[0]), a);
        EXPECT_EQ(text(f[1]), b);
    }
    // The last `$u = $s . "!"` keeps its bytes after the variable grows on.
    const std::string u = text(f[2]);
    tavun_concat_assign(&f[0], str("tail"));
    EXPECT_EQ(text(f[2]), u);
    f.leave();
}

// A collection between two appends: the variable's header may be kept or
// (once unreachable) another block at its address; after it, the next
// append makes a new header, and the values stay right with the collector
// running at every safepoint.
TEST_F(ConcatAssign, ACollectionEndsTheGrowthInPlace) {
    Frame<3> f;
    f.enter();
    f[0] = str("abcdefgh");
    for (int i = 0; i < 5; i++) tavun_concat_assign(&f[0], str("x"));
    const uint64_t before = collections();
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    safepoint();
    tavun::gc::allocation::set_collect_at_every_safepoint(false);
    ASSERT_GT(collections(), before);
    const uint64_t made = headers_made([&] { tavun_concat_assign(&f[0], str("y")); });
    EXPECT_EQ(made, 1u);
    EXPECT_EQ(text(f[0]), "abcdefghxxxxxy");
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    std::string want = text(f[0]);
    for (int i = 0; i < 50; i++) {
        tavun_concat_assign(&f[0], str("z"));
        want += "z";
        if (i % 5 == 0) f[1] = tavun_share(f[0]);
        f[2] = tavun_concat(str("made to reuse freed blocks "), integer(i));
        safepoint();
        EXPECT_EQ(text(f[0]), want);
    }
    tavun::gc::allocation::set_collect_at_every_safepoint(false);
    f.leave();
}

}  // namespace
