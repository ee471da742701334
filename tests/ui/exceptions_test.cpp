// The native UI frame and captured exceptions: depths, the take rules and
// the nested capture scope.
#include <gtest/gtest.h>

#include "callable/callable.h"
#include "fixture.h"
#include "support/test_guards.h"
#include "ui/exceptions/exceptions.h"
#include "value/pval.h"

using namespace uitest;
using tavun::type_code;
namespace value = tavun::value;
namespace ex = tavun::ui::exceptions;

namespace {

Pval depth_of(void* out) {
    *static_cast<int64_t*>(out) = ex::native_depth();
    return value::integer(7);
}

TEST(UiExceptions, NativeEnterRaisesTheDepthForItsCall) {
    on_fresh_thread([] {
        int64_t seen = -1;
        Pval r = tavun_ui_native_enter(depth_of, &seen);  // a thread without a mutator
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(value::int_of(r), 7);
        EXPECT_EQ(ex::native_depth(), 0);
        EXPECT_FALSE(ex::capture_active());
    });
}

TEST(UiExceptions, TakeRules) {
    on_fresh_thread([] {
        ex::capture_thrown(value::from_str("first"));
        ex::capture_thrown(value::from_str("second"));  // the first one wins
        {
            ex::Scope frame;
            EXPECT_TRUE(ex::capture_active());
            // Inside a native frame neither take hands it out ...
            EXPECT_EQ(type_code(tavun_ui_take_native_exception()), TAVUN_T_NULL);
            EXPECT_EQ(type_code(tavun_ui_take_native_exception_for_php()), TAVUN_T_NULL);
            EXPECT_TRUE(ex::pending());
            // ... while a callback waits for it, later callbacks are skipped.
            EXPECT_EQ(ex::invoke_guarded(value::from_str("strlen"), nullptr, 0).tag, TAVUN_T_BOOL);
            {
                ex::PhpGuard guarded;  // inside a guarded script call the PHP take works
                EXPECT_FALSE(ex::capture_active());
                Pval v = tavun_ui_take_native_exception_for_php();
                EXPECT_EQ(std::string(value::string_bytes(v)), "first");
            }
        }
        EXPECT_FALSE(ex::pending());
        ex::capture_thrown(value::from_str("third"));
        Pval v = tavun_ui_take_native_exception();
        EXPECT_EQ(value::string_bytes(v), "third");
        EXPECT_EQ(type_code(tavun_ui_take_native_exception()), TAVUN_T_NULL);
    });
}

TEST(UiExceptions, NestedCaptureKeepsTheOuterException) {
    on_fresh_thread([] {
        ex::capture_thrown(value::from_str("outer"));
        {
            ex::Capture nested;
            ex::Scope frame;
            EXPECT_FALSE(ex::pending());
            ex::capture_thrown(value::from_str("inner, never taken"));
            EXPECT_TRUE(ex::pending());
        }
        ASSERT_TRUE(ex::pending());
        Pval outer = *ex::take_pending();
        EXPECT_EQ(value::string_bytes(outer), "outer");
        EXPECT_FALSE(ex::take_pending());
    });
}

int g_calls = 0;
Pval throws_once_called() {
    g_calls++;
    testsupport::test_throw_routine(value::from_str("thrown by a callback"));
}
Pval answers_three() {
    g_calls++;
    return value::integer(3);
}

// Inside the frame: the first callback's exception is kept, the later
// callbacks are skipped and answer false; outside it, calls run as usual.
Pval run_callbacks(void* out) {
    auto* results = static_cast<std::vector<Pval>*>(out);
    results->push_back(callable::call_compiled(reinterpret_cast<const void*>(&answers_three), 0, nullptr, 0));
    results->push_back(callable::call_compiled(reinterpret_cast<const void*>(&throws_once_called), 0, nullptr, 0));
    results->push_back(callable::call_compiled(reinterpret_cast<const void*>(&answers_three), 0, nullptr, 0));
    return value::null();
}

TEST(UiExceptions, CallbacksInsideANativeFrameAreCaptured) {
    testsupport::install_test_guards();
    on_fresh_thread([] {
        g_calls = 0;
        std::vector<Pval> results;
        tavun_ui_native_enter(run_callbacks, &results);
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(value::int_of(results[0]), 3);
        EXPECT_EQ(results[1].tag, TAVUN_T_BOOL);
        EXPECT_EQ(results[1].payload, 0u);
        EXPECT_EQ(results[2].tag, TAVUN_T_BOOL);  // skipped while the exception waits
        EXPECT_EQ(g_calls, 2);
        Pval e = tavun_ui_take_native_exception_for_php();
        EXPECT_EQ(std::string(value::string_bytes(e)), "thrown by a callback");
        // Outside a native frame a compiled call's exception travels as usual.
        EXPECT_THROW(callable::call_compiled(reinterpret_cast<const void*>(&throws_once_called), 0, nullptr, 0),
                     callable::ScriptThrow);
    });
}

// A method call at a call site with its own cache: inside the native frame
// the site offers compiled code no direct call (the capture scope must see
// the call), so the method's exception is captured as any callback's is;
// outside it the same site offers the method's entry.
constexpr uint32_t CAPTURED_SITE_CLASS = 7701;
Pval method_throws(Pval) {
    g_calls++;
    testsupport::test_throw_routine(value::from_str("thrown by a method"));
}

struct SiteCalls {
    TavunMethodSite* site;
    Pval receiver;
    const void* offered = reinterpret_cast<const void*>(1);
    Pval result{0, 0};
};

Pval call_at_site(void* out) {
    auto* c = static_cast<SiteCalls*>(out);
    Pval name = value::from_str("fail");
    c->offered = tavun_method_site_entry(c->site, c->receiver, name, 0);
    c->result = tavun_method_call_site(c->site, c->receiver, name, nullptr, 0);
    return value::null();
}

TEST(UiExceptions, MethodCallsAtACachedSiteAreCapturedToo) {
    testsupport::install_test_guards();
    on_fresh_thread([] {
        tavun_register_class(CAPTURED_SITE_CLASS, "CapturedSite", 12, 0, nullptr, 0, nullptr, 0, 0);
        tavun_register_method_gc(CAPTURED_SITE_CLASS, "fail", 4, reinterpret_cast<const void*>(&method_throws), 1, 0,
                                 TAVUN_FUNCTION_GC_ABI);
        Pval receiver = tavun_new_object(CAPTURED_SITE_CLASS, 0, "CapturedSite", 12);
        static TavunMethodSite site;
        g_calls = 0;
        // Filled outside the frame: the throw travels as usual.
        EXPECT_THROW(tavun_method_call_site(&site, receiver, value::from_str("fail"), nullptr, 0),
                     testsupport::TestThrown);
        ASSERT_EQ(tavun_method_site_entry(&site, receiver, value::from_str("fail"), 0),
                  reinterpret_cast<const void*>(&method_throws));
        SiteCalls c{&site, receiver};
        tavun_ui_native_enter(call_at_site, &c);
        EXPECT_EQ(c.offered, nullptr);
        EXPECT_EQ(c.result.tag, TAVUN_T_BOOL);
        EXPECT_EQ(c.result.payload, 0u);
        EXPECT_EQ(g_calls, 2);
        Pval e = tavun_ui_take_native_exception_for_php();
        EXPECT_EQ(std::string(value::string_bytes(e)), "thrown by a method");
        EXPECT_EQ(tavun_method_site_entry(&site, receiver, value::from_str("fail"), 0),
                  reinterpret_cast<const void*>(&method_throws));
    });
}

}  // namespace

namespace {

// A request end whose callback throws.
void request_end_with_a_throwing_callback() {
    callable::call_compiled(reinterpret_cast<const void*>(&throws_once_called), 0, nullptr, 0);
}
void quiet_request_end() {}

// The request end runs as a frame of its own: its exception comes back to
// the caller, and one that waited before it stays waiting.
TEST(UiExceptions, TheRequestEndsExceptionIsHandedBack) {
    testsupport::install_test_guards();
    on_fresh_thread([] {
        g_calls = 0;
        ex::capture_thrown(value::from_str("waiting before"));
        std::optional<Pval> thrown = ex::end_request_captured(request_end_with_a_throwing_callback);
        ASSERT_TRUE(thrown);
        EXPECT_EQ(std::string(value::string_bytes(*thrown)), "thrown by a callback");
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(ex::native_depth(), 0);
        EXPECT_FALSE(ex::end_request_captured(quiet_request_end));
        std::optional<Pval> before = ex::take_pending();
        ASSERT_TRUE(before);
        EXPECT_EQ(std::string(value::string_bytes(*before)), "waiting before");
    });
}

}  // namespace
