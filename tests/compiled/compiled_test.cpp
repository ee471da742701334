// Compiled functions written by hand on the support layer, as the compiler
// would emit them for:
//
//   class DivError {}
//   function checked_div($a, $b) { if ($b == 0) throw new DivError(); return intdiv($a, $b); }
//   function safe_div($a, $b) {
//       try { $r = checked_div($a, $b); }
//       catch (DivError $e) { $r = -1; }
//       finally { $GLOBALS['finally_runs']++; }
//       return $r;
//   }
//   function bang($x) { $x .= "!"; return $x; }
//   class Box { public $v; }
// and the `.=` of a string held in one of several places (see
// AppendKeepsEveryCopyTakenBefore).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiled.h"
#include "support/child.h"

using namespace tavun::compiled;

namespace {

constexpr uint32_t DIV_ERROR = 1;
int finally_runs = 0;

Pval checked_div(Pval a, Pval b) {
    Frame<2> f;
    f.enter_with({a, b});
    if (f[1].payload == 0) throw_value(tavun_new_object(DIV_ERROR, 0, "DivError", 8));
    return f.leave(integer(static_cast<int64_t>(f[0].payload) / static_cast<int64_t>(f[1].payload)));
}

Pval safe_div(Pval a, Pval b) {
    Frame<3> f;  // $a, $b, $r
    f.enter_with({a, b});
    Try t;
    TAVUN_TRY(t) {
        f[2] = call("checked_div", {f[0], f[1]});
        t.close();
        finally_runs++;
    } else {
        Pval e = t.caught();
        if (is_a(e, "DivError")) {
            f[2] = integer(-1);
            finally_runs++;
        } else {
            finally_runs++;
            rethrow(e);
        }
    }
    return f.leave(f[2]);
}

Pval bang(Pval x) {
    Frame<1> f;
    f.enter_with({x});
    f[0] = tavun_concat(f[0], str("!"));
    return f.leave(f[0]);
}

constexpr uint32_t BOX = 2;

class Compiled : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        tavun_register_class(DIV_ERROR, "DivError", 8, 0, nullptr, 0, nullptr, 0, 0);
        register_function("checked_div", checked_div, 2);
        register_function("safe_div", safe_div, 2);
        register_function("bang", bang, 1);
        tavun_register_class(BOX, "Box", 3, 0, "+v", 2, "", 0, 0);
        finally_runs = 0;
    }
};

TEST_F(Compiled, TryCatchFinallyOnBothPaths) {
    uint64_t depth = tavun_gc_roots_depth();
    TryFrame* head = try_chain_head_get();
    Pval r = call("safe_div", {integer(7), integer(2)});
    EXPECT_EQ(static_cast<int64_t>(r.payload), 3);
    r = call("safe_div", {integer(7), integer(0)});
    EXPECT_EQ(static_cast<int64_t>(r.payload), -1);
    EXPECT_EQ(finally_runs, 2);
    EXPECT_EQ(tavun_gc_roots_depth(), depth);
    EXPECT_EQ(try_chain_head_get(), head);
}

TEST_F(Compiled, UnmatchedExceptionLeavesThroughTheGuard) {
    // checked_div called directly under the call guard throws DivError out.
    Guarded g = call_guarded(str("checked_div"), {integer(1), integer(0)});
    EXPECT_TRUE(g.threw);
    EXPECT_TRUE(is_a(g.value, "DivError"));
    g = call_entry_guarded(reinterpret_cast<const void*>(safe_div), {integer(9), integer(3)});
    EXPECT_FALSE(g.threw);
    EXPECT_EQ(g.value.payload, 3u);
}

Pval cancels_inside_try() {
    Try t;
    TAVUN_TRY(t) {
        raise_fiber_cancel();
    } else {
        (void)t.caught();  // passes the cancellation on; never returns here
        ADD_FAILURE() << "a catch clause saw the fiber cancellation";
    }
    return str("not reached");
}

TEST_F(Compiled, CatchPassesFiberCancellationOn) {
    uint32_t status = 9;
    Pval r = fiber_guard(reinterpret_cast<const void*>(cancels_inside_try), nullptr, 0, &status);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(type_of(r), static_cast<uint32_t>(TAVUN_T_NULL));
}

// $s is built by appending, so `.=` on it extends its buffer in place; a
// copy of $s taken before that, wherever it is held, keeps its bytes, and an
// append to the copy copies instead of writing over what $s appended.
//   $s = "abcdefgh"; $s .= "i"; $s .= "j";   (a buffer with room)
//   <holder> = $s;
//   $s .= "1"; $s .= "2";                     (in place)
//   <holder> .= "Y";                          (a copy of its own)
//   $s .= "3";                                (still in place)
TEST_F(Compiled, AppendKeepsEveryCopyTakenBefore) {
    GlobalsBlock* g = current_globals();
    const uint32_t global_slot = GLOBAL_FIRST_SCRIPT_SLOT, static_slot = GLOBAL_FIRST_SCRIPT_SLOT + 1;
    Frame<4> f;  // $s, the holder's container ($copy, $a, $box or the reference), $r
    f.enter();
    struct Holder {
        const char* name;
        std::function<void(Frame<4>&, Pval)> store;
        std::function<Pval(Frame<4>&)> load;
        std::function<void(Frame<4>&, Pval)> write;
    };
    const Holder holders[] = {
        {"variable", [](Frame<4>& f, Pval v) { f[1] = v; }, [](Frame<4>& f) { return f[1]; },
         [](Frame<4>& f, Pval v) { f[1] = v; }},
        {"array entry",
         [](Frame<4>& f, Pval v) { f[1] = tavun_array_set_cow(tavun_new_array(), integer(0), v); },
         [](Frame<4>& f) { return tavun_array_get(f[1], integer(0)); },
         [](Frame<4>& f, Pval v) { f[1] = tavun_array_set_cow(f[1], integer(0), v); }},
        {"object property",
         [](Frame<4>& f, Pval v) {
             f[1] = tavun_new_object(BOX, 1, "Box", 3);
             tavun_object_set_prop(f[1].payload, f[1].tag, 0, v);
         },
         [](Frame<4>& f) { return tavun_object_get_prop(f[1].payload, f[1].tag, 0); },
         [](Frame<4>& f, Pval v) { tavun_object_set_prop(f[1].payload, f[1].tag, 0, v); }},
        {"global", [g](Frame<4>&, Pval v) { g->slots[global_slot] = v; },
         [g](Frame<4>&) { return g->slots[global_slot]; },
         [g](Frame<4>&, Pval v) { g->slots[global_slot] = v; }},
        {"static", [g](Frame<4>&, Pval v) { g->slots[static_slot] = v; },
         [g](Frame<4>&) { return g->slots[static_slot]; },
         [g](Frame<4>&, Pval v) { g->slots[static_slot] = v; }},
        {"reference slot", [](Frame<4>& f, Pval v) { f[1] = tavun_pval_reference(tavun_ref_new(v)); },
         [](Frame<4>& f) { return *reinterpret_cast<Pval*>(f[1].payload); },
         [](Frame<4>& f, Pval v) { *reinterpret_cast<Pval*>(f[1].payload) = v; }},
    };
    auto text = [](Pval v) {
        size_t n = 0;
        const char* p = tavun_string_bytes(&v, &n);
        return std::string(p, n);
    };
    // The append buffer a string made by appending points into (tavun.h,
    // TavunStringHead).
    auto buffer = [](Pval v) { return reinterpret_cast<const TavunStringHead*>(v.payload)->append_buffer; };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        f[0] = tavun_concat(tavun_concat(str("abcdefgh"), str("i")), str("j"));
        ASSERT_NE(buffer(f[0]), nullptr);
        h.store(f, f[0]);
        Pval before = f[0];
        f[0] = tavun_concat(f[0], str("1"));
        f[0] = tavun_concat(f[0], str("2"));
        EXPECT_EQ(buffer(f[0]), buffer(before)) << "the appends to $s were not in place";
        EXPECT_EQ(text(h.load(f)), "abcdefghij");
        h.write(f, tavun_concat(h.load(f), str("Y")));
        f[0] = tavun_concat(f[0], str("3"));
        EXPECT_EQ(buffer(f[0]), buffer(before));
        EXPECT_EQ(text(h.load(f)), "abcdefghijY");
        EXPECT_EQ(text(f[0]), "abcdefghij123");
        g->slots[global_slot] = null();
        g->slots[static_slot] = null();
    }

    // $r = &$s; $copy = $r; $r .= "x": the copy keeps its bytes, $s sees the append.
    f[0] = tavun_pval_reference(tavun_ref_new(tavun_concat(tavun_concat(str("abcdefgh"), str("i")), str("j"))));
    Pval* cell = reinterpret_cast<Pval*>(f[0].payload);
    f[1] = *cell;
    *cell = tavun_concat(*cell, str("x"));
    EXPECT_EQ(text(f[1]), "abcdefghij");
    EXPECT_EQ(text(*cell), "abcdefghijx");

    // Across a function argument: the callee's `.=` leaves the caller's $s as
    // it was, and $s's own next append does not see the callee's bytes.
    f[0] = tavun_concat(tavun_concat(str("abcdefgh"), str("i")), str("j"));
    f[3] = call("bang", {f[0]});
    EXPECT_EQ(text(f[0]), "abcdefghij");
    f[0] = tavun_concat(f[0], str("?"));
    EXPECT_EQ(text(f[3]), "abcdefghij!");
    EXPECT_EQ(text(f[0]), "abcdefghij?");
    f.leave();
}

// compiled.h reads string bytes by the two forms of the value layout
// itself; it agrees with the runtime's reader on every form the runtime
// makes (inline, one piece, appended in place and by copying, a null block)
// and reads every other value as empty.
TEST_F(Compiled, StringBytesReadBothForms) {
    Frame<2> f;
    f.enter();
    f[0] = tavun_concat(tavun_concat(str("abcdefgh"), str("i")), str("j"));  // a copy into a new buffer
    f[1] = tavun_concat(f[0], str("kl"));                                    // in place
    const Pval values[] = {str(""),
                           str("abc"),
                           str(std::string_view("a\0b\0c\0d", 7)),
                           str("eight888"),
                           str(std::string(300, 'z')),
                           f[0],
                           f[1],
                           tavun_concat(f[0], str("XY")),
                           Pval{0, TAVUN_T_STRING},
                           integer(42),
                           null(),
                           tavun_new_array()};
    for (const Pval& v : values) {
        size_t n = 0;
        const char* p = tavun_string_bytes(&v, &n);
        EXPECT_EQ(string_bytes(v), std::string_view(p, n)) << v.tag;
    }
    EXPECT_EQ(string_bytes(f[1]), "abcdefghijkl");
    f.leave();
}

}  // namespace
