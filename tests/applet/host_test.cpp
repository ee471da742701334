// The applet host functions of the disabled desktop host: their answers,
// the OS name and PHP_OS derived from it, the script thread's message
// callback (a fiber's is its thread's) and the delivery of a message
// received in chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "applet/applet.h"
#include "process_control/host.h"
#include "support/test_guards.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Holds one text per message that reached sink, in order of arrival. It outlives a single test, so
// a test that compares it clears it first.
std::vector<std::string> g_received;

// Renders the message as "key=value;" per entry in array order, so {"a":"x","n":3} is recorded as
// "a=x;n=3;". A message that is not an array, or has a zero payload, still adds an empty text,
// which keeps the count of calls honest.
Pval sink(Pval message) {
    std::string seen;
    if (type_code(message) == TAVUN_T_ARRAY && message.payload) {
        for (const auto& e : value::array_block(message)->entries) {
            Pval v = e.value;
            // A value that is not a string has its payload printed as a signed integer, so these
            // tests send only strings and integers.
            seen += std::string(value::string_bytes(e.key)) + "=" +
                    (type_code(v) == TAVUN_T_STRING ? std::string(value::string_bytes(v))
                                                     : std::to_string(static_cast<int64_t>(v.payload))) +
                    ";";
        }
    }
    g_received.push_back(seen);
    return value::null();
}
// Records nothing. It gives the callback slot a second name, so a test can tell which of two
// callbacks was set.
Pval other(Pval) { return value::null(); }
// function () { __tavun_applet_on_message("applet_sink"); }
Pval set_sink(Pval) {
    applet::on_message(value::from_str("applet_sink"));
    return value::null();
}

class AppletHost : public ::testing::Test {
protected:
    // Registration happens once for the suite. The number after each name is its length in bytes
    // (11, 12, 15) and must change together with the name.
    static void SetUpTestSuite() {
        testsupport::install_test_guards();
        tavun_register_function_gc("applet_sink", 11, reinterpret_cast<const void*>(&sink), 1, TAVUN_FUNCTION_GC_ABI);
        tavun_register_function_gc("applet_other", 12, reinterpret_cast<const void*>(&other), 1, TAVUN_FUNCTION_GC_ABI);
        tavun_register_function_gc("applet_set_sink", 15, reinterpret_cast<const void*>(&set_sink), 1,
                                   TAVUN_FUNCTION_GC_ABI);
    }
    // Empties this thread's callback slot and the variable even after a failed test, since later
    // tests start from an empty slot. The page handler and g_received are not reset here.
    void TearDown() override {
        applet::on_message(value::null());
        unsetenv("TAVUN_HOST_OS");
    }
};

// Gives a marker for a value that is not a string, so a wrong type shows up as a readable mismatch
// and its payload is never read as text.
std::string text(Pval v) { return type_code(v) == TAVUN_T_STRING ? std::string(value::string_bytes(v)) : "<not text>"; }

}  // namespace

TEST_F(AppletHost, DisabledAnswers) {
    // No argument, one, and two of other types: the answers must not depend on them. For the empty
    // list, data() may be null and goes with a count of 0.
    const std::vector<std::vector<Pval>> arg_lists = {{}, {value::from_str("pkg")}, {value::integer(1), value::null()}};
    for (const auto& args : arg_lists) {
        Pval r = tavun_fn___tavun_applet_serve(args.data(), static_cast<uint32_t>(args.size()));
        ASSERT_EQ(type_code(r), TAVUN_T_ARRAY);
        const TavunArray* a = value::array_block(r);
        // Must stop the test on failure, because the next lines index the first entry.
        ASSERT_EQ(a->entries.len, 1u);
        EXPECT_EQ(text(a->entries.ptr[0].key), "error");
        EXPECT_EQ(text(a->entries.ptr[0].value), "Applet host is supported only on Android and iOS");
        EXPECT_EQ(type_code(tavun_fn___tavun_applet_storage(args.data(), static_cast<uint32_t>(args.size()))),
                  TAVUN_T_NULL);
        Pval posted = tavun_fn___tavun_applet_post(args.data(), static_cast<uint32_t>(args.size()));
        // The type is checked as well as the payload, because a payload of 0 alone would not tell
        // false from the integer 0.
        EXPECT_EQ(type_code(posted), TAVUN_T_BOOL);
        EXPECT_EQ(posted.payload, 0u);
    }
}

TEST_F(AppletHost, HostOsAndPhpOs) {
    struct Case {
        const char* env;  // null: unset
        const char* os;
        const char* php_os;
    };
    // Unset, empty and a byte that is not UTF-8 all fall back to "browser", for which PHP_OS is
    // "Unknown".
    const Case cases[] = {
        {nullptr, "browser", "Unknown"}, {"", "browser", "Unknown"}, {"android", "android", "Linux"},
        {"ios", "ios", "Darwin"},        {"\xff", "browser", "Unknown"},
    };
    for (const Case& c : cases) {
        // Unset and empty are separate cases, so null must remove the variable and not set it to
        // "".
        if (c.env) setenv("TAVUN_HOST_OS", c.env, 1);
        else unsetenv("TAVUN_HOST_OS");
        // Both functions are asked again after each change of the variable, so an answer
        // remembered from an earlier row would fail a later one.
        EXPECT_EQ(applet::host_os(), c.os) << (c.env ? c.env : "unset");
        EXPECT_STREQ(process_control::host_php_os(false), c.php_os) << (c.env ? c.env : "unset");
    }
    EXPECT_EQ(applet::reset_try_stack(), 0);
    EXPECT_GT(applet::process_id(), 0);
    EXPECT_FALSE(applet::temp_dir().empty());
}

TEST_F(AppletHost, MessageCallbackSlot) {
    Pval first = value::from_str("applet_sink"), second = value::from_str("applet_other");
    // Setting a callback returns the one it replaces, so the four calls answer null, applet_sink,
    // applet_other, null. The first null relies on the slot being empty when the test starts.
    EXPECT_EQ(type_code(tavun_fn___tavun_applet_on_message(first)), TAVUN_T_NULL);
    EXPECT_EQ(text(tavun_fn___tavun_applet_on_message(second)), "applet_sink");
    EXPECT_EQ(text(tavun_fn___tavun_applet_on_message(value::null())), "applet_other");
    EXPECT_EQ(type_code(tavun_fn___tavun_applet_on_message(value::absent())), TAVUN_T_NULL);
    // Another thread has its own slot.
    tavun_fn___tavun_applet_on_message(first);
    // This thread's slot holds applet_sink while the new thread asks, so a shared slot would
    // answer with that name. The join fixes the order before the next check.
    std::thread([] { EXPECT_EQ(type_code(applet::on_message(value::null())), TAVUN_T_NULL); }).join();
    // The other thread also wrote null to its slot. Finding applet_sink here shows that the write
    // did not reach this one.
    EXPECT_EQ(text(applet::on_message(value::null())), "applet_sink");
}

TEST_F(AppletHost, ChunkedMessagesAreDeliveredOnceWhole) {
    g_received.clear();
    applet::message_chunk("{\"a\":", false);  // before any callback: kept, delivered with the rest
    applet::on_message(value::from_str("applet_sink"));
    applet::message_chunk("\"x\",", false);
    // A callback is set by now and two pieces have arrived, but nothing may be delivered until a
    // piece is marked as the last.
    EXPECT_TRUE(g_received.empty());
    // The three pieces join to {"a":"x","n":3}. None of them is valid JSON alone, so parsing has
    // to wait for the last.
    applet::message_chunk("\"n\":3}", true);
    // A whole message in one piece, right after a chunked one: text left over from the first would
    // spoil it.
    applet::message_chunk("{\"b\":\"y\"}", true);
    EXPECT_EQ(g_received, (std::vector<std::string>{"a=x;n=3;", "b=y;"}));
    applet::on_message(value::null());
    applet::message_chunk("{\"c\":1}", true);  // no callback: dropped
    EXPECT_EQ(g_received.size(), 2u);
}

namespace {
std::vector<std::string> g_page_taken;
// A page-message handler that takes messages holding "media".
bool media_page(Pval message) {
    // False means the message was not taken and goes on to the script's callback.
    if (type_code(message) != TAVUN_T_ARRAY) return false;
    for (const auto& e : value::array_block(message)->entries)
        if (value::string_bytes(e.key) == "media") {
            // The value is read as string bytes without a type check, so a "media" entry has to
            // hold a string.
            g_page_taken.push_back(std::string(value::string_bytes(e.value)));
            return true;
        }
    return false;
}
}  // namespace

TEST_F(AppletHost, ThePageMessageHandlerIsOfferedEachMessageFirst) {
    g_received.clear();
    g_page_taken.clear();
    applet::on_message(value::from_str("applet_sink"));
    applet::set_page_message_handler(media_page);
    applet::message_chunk("{\"media\":", false);
    // The handler returns true for this message, so the sink must not see it although a callback
    // is set.
    applet::message_chunk("\"ended\"}", true);
    // The handler finds no "media" key and returns false, so this one reaches the sink as "b=y;".
    applet::message_chunk("{\"b\":\"y\"}", true);
    // Removes the handler for the next step and for later tests, as TearDown does not do it.
    applet::set_page_message_handler(nullptr);
    // It has the key the handler looks for, but with the handler gone it goes to the sink as
    // "media=late;".
    applet::message_chunk("{\"media\":\"late\"}", true);
    applet::on_message(value::null());
    EXPECT_EQ(g_page_taken, std::vector<std::string>{"ended"});
    EXPECT_EQ(g_received, (std::vector<std::string>{"b=y;", "media=late;"}));
}

TEST_F(AppletHost, TheDisabledProxy) {
    struct Case {
        const char* path;
        bool proxy;
    };
    // The path must be exactly "__http", alone or followed by "?". The false rows rule out a plain
    // prefix test ("__https"), a suffix test ("app/__http") and a comparison that ignores case.
    for (const Case& c : std::vector<Case>{{"__http", true},
                                           {"__http?url=https%3A%2F%2Fa.example", true},
                                           {"__http?", true},
                                           {"__https", false},
                                           {"__htt", false},
                                           {"", false},
                                           {"app/__http", false},
                                           {"__HTTP", false}})
        EXPECT_EQ(applet::disabled::is_proxy_path(c.path), c.proxy) << c.path;
    // Every request, whatever it asks, gets the same error record.
    const std::string want = "{\"error\":7,\"message\":\"Applet host is supported only on Android and iOS\"}\n";
    for (const char* request : {"", "tavun-applet://app/__http?url=https://example.com", "\xff garbage"})
        EXPECT_EQ(applet::disabled::proxy_request(request), want);
}

// A callback set inside a Fiber is its thread's: the thread's messages reach it.
TEST_F(AppletHost, AFibersMessageCallbackIsItsThreads) {
    g_received.clear();
    // The callback runs inside the fiber and sets the slot there.
    tavun_fiber_start(tavun_fiber_create(value::from_str("applet_set_sink")), value::null());
    // The returned previous callback is the one the fiber set. A slot kept per fiber would give
    // null here. The same name is set again, so the message below has a receiver.
    EXPECT_EQ(text(applet::on_message(value::from_str("applet_sink"))), "applet_sink");
    applet::message_chunk("{\"k\":\"v\"}", true);
    EXPECT_EQ(g_received, (std::vector<std::string>{"k=v;"}));
}
