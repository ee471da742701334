// `$obj->$name()` at a call site with its own cache, as compiled code writes
// it (compiled.h, method_call): the first call goes through the runtime and
// fills the site, later ones call the cached method's entry directly. Either
// way the method's exception reaches the caller's try frame with the same
// position and trace, and the frames and roots are as they were; the
// collector may run at every safepoint of a directly called method.
//
//   class Probe {
//       function check($k) {          // line 60 of /app/m.php
//           if ($k) throw new Exception("nope");    // line 61
//           return debug_backtrace();  // line 62
//       }
//       function keep($s) {            // line 80
//           $t = $s . "!";             // line 81
//           <safepoint>; return $t;
//       }
//   }
//   function caller($p, $m, $k) {      // line 70
//       try { return $p->$m($k); }    // line 71
//       catch (Exception $e) { return $e; }
//   }
#include <gtest/gtest.h>

#include <string>

#include "bound_heap.h"
#include "callframes/callframes.h"
#include "compiled.h"
#include "gc/schedule.h"

using namespace tavun::compiled;
namespace gc = tavun::gc;

namespace {

constexpr std::string_view FILE_M = "/app/m.php";
constexpr int32_t PROBE = 7801;

std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}

Pval probe_check(Pval self, Pval k) {
    Frame<2> f;  // rooted before the prologue's safepoint
    f.enter_with({self, k});
    static constexpr TavunFunctionInfo FN = function_info("check", FILE_M);
    enter_function(FN, 60);
    update_current_line(61);
    if (f[1].payload != 0) throw_value(tavun_new_exception(str("nope"), integer(0)));
    update_current_line(62);
    Pval t = tavun_debug_backtrace();
    leave_function();
    return f.leave(t);
}

Pval probe_keep(Pval self, Pval s) {
    Frame<3> f;
    f.enter_with({self, s});
    static constexpr TavunFunctionInfo FN = function_info("keep", FILE_M);
    enter_function(FN, 80);
    update_current_line(81);
    f[2] = tavun_concat(f[1], str("!"));
    safepoint();
    for (int i = 0; i < 8; i++) (void)tavun_concat(str(std::string(40, '.')), str("garbage!"));
    leave_function();
    return f.leave(f[2]);
}

void register_probe() {
    register_program();
    tavun_register_class(PROBE, "Probe", 5, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_method_gc(PROBE, "check", 5, reinterpret_cast<const void*>(&probe_check), 2, 0,
                             TAVUN_FUNCTION_GC_ABI);
    tavun_register_method_gc(PROBE, "keep", 4, reinterpret_cast<const void*>(&probe_keep), 2, 0,
                             TAVUN_FUNCTION_GC_ABI);
}

struct Caught {
    bool threw;
    Pval value;
};
Caught caller(TavunMethodSite& site, Pval p, Pval m, Pval k) {
    Frame<3> f;
    f.enter_with({p, m, k});
    static constexpr TavunFunctionInfo FN = function_info("caller", FILE_M);
    enter_function(FN, 70);
    update_current_line(71);
    Caught out{};
    Try t;
    TAVUN_TRY(t) {
        Pval v = method_call(site, f[0], f[1], f[2]);
        t.close();
        out = Caught{false, v};
    } else {
        out = Caught{true, t.caught()};
    }
    leave_function();
    f.leave();
    return out;
}

TEST(MethodSite, ThrowsAndBacktracesAreTheSameDirectOrThroughTheRuntime) {
    register_probe();
    tavun_push_call_frame("{main}", 6, FILE_M.data(), FILE_M.size(), 1);
    tavun_update_current_line(5);
    const uint64_t calls = tavun_get_call_stack_depth(), roots = tavun_gc_roots_depth();
    Pval p = tavun_new_object(PROBE, 0, "Probe", 5);
    Pval name = str("check");
    static TavunMethodSite site;
    std::string first_trace;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round == 0 ? "through the runtime" : "direct");
        const bool direct = tavun_method_site_entry(&site, p, name, 1) != nullptr;
        EXPECT_EQ(direct, round > 0) << "the first call fills the site";
        Caught r = caller(site, p, name, integer(1));
        ASSERT_TRUE(r.threw);
        EXPECT_EQ(text(tavun_exception_get_message(r.value)), "nope");
        EXPECT_EQ(text(tavun_exception_get_file(r.value)), FILE_M);
        EXPECT_EQ(tavun_exception_get_line(r.value).payload, 61u);
        std::string trace = text(tavun_exception_get_trace_as_string(r.value));
        // The trace's frames as the runtime writes them (the method's own
        // frame at the throw's line first, then the caller at the call's).
        EXPECT_EQ(trace, "#0 /app/m.php(61): check()\n#1 /app/m.php(71): caller()\n#2 {main}\n");
        if (round == 0)
            first_trace = trace;
        else
            EXPECT_EQ(trace, first_trace);
        EXPECT_EQ(tavun_get_call_stack_depth(), calls);
        EXPECT_EQ(tavun_gc_roots_depth(), roots);
        // A return the same way: the backtrace seen inside the method.
        r = caller(site, p, name, integer(0));
        ASSERT_FALSE(r.threw);
        ASSERT_EQ(tavun_array_iter_len(r.value), 3u);
        Pval top = tavun_array_iter_val(r.value, 0);
        EXPECT_EQ(text(tavun_array_get(top, str("function"))), "check");
        EXPECT_EQ(tavun_array_get(top, str("line")).payload, 62u);
        EXPECT_EQ(tavun_array_get(tavun_array_iter_val(r.value, 1), str("line")).payload, 71u);
        EXPECT_EQ(tavun_get_call_stack_depth(), calls);
        EXPECT_EQ(tavun::callframes::current_line(), 5u) << "the caller's line is back";
    }
    tavun_pop_call_frame();
}

// A thread bound to a collector heap (bound_heap.h) that collects at every
// safepoint while a directly called method holds its argument and a fresh
// value.
class MethodSiteCollecting : public compiled_test::BoundHeap {
protected:
    void SetUp() override {
        register_probe();  // the program binding before the heap is bound
        BoundHeap::SetUp();
    }
};

TEST_F(MethodSiteCollecting, DirectCallsKeepTheirValuesThroughCollections) {
    static constexpr TavunFunctionInfo FN = function_info("holder", FILE_M);
    enter_function(FN, 90);
    Frame<3> f;  // $p, $m, the results
    f.enter();
    f[0] = tavun_new_object(PROBE, 0, "Probe", 5);
    f[1] = tavun_concat(str("ke"), str("ep"));  // a name built at run time
    f[2] = tavun_new_array();
    static TavunMethodSite site;
    gc::allocation::set_collect_at_every_safepoint(true);
    const uint64_t before = collections();
    int direct = 0;
    for (int i = 0; i < 30; i++) {
        if (tavun_method_site_entry(&site, f[0], f[1], 1)) direct++;
        Pval arg = tavun_concat(str(std::string(40, '.')), integer(i));
        f[2] = tavun_array_push_cow(f[2], method_call(site, f[0], f[1], arg));
        safepoint();
    }
    EXPECT_EQ(direct, 29) << "every call after the first is direct";
    EXPECT_GE(collections() - before, 30u);
    ASSERT_EQ(tavun_array_iter_len(f[2]), 30u);
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(text(tavun_array_iter_val(f[2], i)), std::string(40, '.') + std::to_string(i) + "!");
    leave_function();
    f.leave();
}

}  // namespace
