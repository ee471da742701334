// The exception rule: a builtin that fails while holding a lock and
// heap-owning locals raises its PHP exception only at the exported boundary,
// after its C++ frame has unwound. Under AddressSanitizer the leak check at
// exit shows that nothing those locals owned was left behind.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "value/pval.h"

using namespace tavun;

namespace {

std::mutex g_table_lock;
int g_live_trackers = 0;

// A destructor-bearing local whose destructor must run.
struct Tracker {
    Tracker() { g_live_trackers++; }
    ~Tracker() { g_live_trackers--; }
};

// The builtin's core: ordinary C++ that throws errors::Raise.
Pval str_pad_impl(Pval input, Pval length) {
    std::lock_guard<std::mutex> hold(g_table_lock);
    Tracker tracker;
    std::string text(value::string_bytes(input));
    std::vector<std::string> pieces(16, std::string(256, '*'));  // heap-owning
    auto scratch = std::make_unique<char[]>(4096);
    if (value::int_of(length) < 0) {
        std::string message = "str_pad(): Argument #2 ($length) must be greater than or equal to 0, " +
                              std::to_string(value::int_of(length)) + " given";
        errors::throw_error("ValueError", message);
    }
    text.resize(static_cast<size_t>(value::int_of(length)), ' ');
    return value::from_str(text);
}

// The exported entry point.
extern "C" Pval test_fn_str_pad(Pval input, Pval length) {
    return errors::boundary([&] { return str_pad_impl(input, length); });
}

TEST(Boundary, RaiseAfterTheFrameUnwound) {
    testbind::install();
    for (int round = 0; round < 200; round++) {
        TAVUN_TRY(f) {
            test_fn_str_pad(value::from_str("abc"), value::integer(-round - 1));
            ADD_FAILURE() << "no exception";
        }
        TAVUN_CATCH(f, v) {
            ASSERT_EQ(objects::class_name_of(v), "ValueError");
            if (round == 0) {
                EXPECT_EQ(value::to_string_lossy(tavun_exception_get_message(v)),
                          "str_pad(): Argument #2 ($length) must be greater than or equal to 0, -1 given");
            }
        }
        // The lock is free and every local's destructor ran.
        ASSERT_TRUE(g_table_lock.try_lock());
        g_table_lock.unlock();
        ASSERT_EQ(g_live_trackers, 0);
    }
    // The normal path still returns.
    Pval ok = test_fn_str_pad(value::from_str("ab"), value::integer(4));
    EXPECT_EQ(value::string_bytes(ok), "ab  ");
}

TEST(Boundary, ScriptThrowsCaughtNativelyLeaveAsTheSameValue) {
    // A value a call guard handed back travels through runtime frames as a
    // Raise and leaves the boundary as that very value.
    testbind::install();
    static Pval original;
    original = tavun_new_exception(value::from_str("from a callback"), value::integer(3));
    TAVUN_TRY(f) {
        errors::boundary([] {
            std::string held(100, 'x');
            throw errors::Raise(original, "Exception", "from a callback");
        });
        ADD_FAILURE();
    }
    TAVUN_CATCH(f, v) { EXPECT_EQ(v.payload, original.payload); }
}

}  // namespace
