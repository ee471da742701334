// The toolchain's native channels Tavun\Native\Android and Ios over
// Device::native: the typed-extras encoding both ways, one host listener
// however many PHP listeners, the host's answers as the classes hand them
// on, Device::native's desktop error outside the virtual phone, and the
// late static binding of encodeIntent and decodeTyped for a subclass; a
// fiber's listeners are its thread's.
#include <cstring>

#include "connect_test.h"
#include "objects/class_table.h"
#include "phone_host.h"

namespace connect_test {
namespace {

namespace ph = phone_host;

constexpr const char* ANDROID = "Tavun\\Native\\Android";
constexpr const char* IOS = "Tavun\\Native\\Ios";

// One list for the whole test program, in the order of the calls. It outlives a test, so a test
// that compares it has to clear it first.
std::vector<std::string>& heard() {
    static std::vector<std::string> h;
    return h;
}
// Joins the arguments as JSON with a blank between them. An argument that was not passed is left
// out, while a passed null is written as "null", so the entries also show how many arguments a
// callback received.
Pval hear(Pval a, Pval b) {
    heard().push_back(json(a) + (TAVUN_TYPE_CODE(b) == TAVUN_T_ABSENT ? "" : " " + json(b)));
    return tavun_pval_null();
}
// The function name is registered for the whole process, so the static flag limits that to the
// first call; the closure is asked for anew each time.
Pval listener() {
    static bool registered = false;
    if (!registered) {
        tavun::compiled::register_function("__channels_test_hear", hear, 2);
        registered = true;
    }
    return closure_of("__channels_test_hear");
}

// Runs f as a guarded compiled call and returns "Class: message" for the exception it threw, or an
// empty string if it threw none. The address of f travels as the payload of an integer value and
// is cast back inside, which is valid because f outlives the call.
std::string message_of(const std::function<void()>& f) {
    // The plus sign turns the lambda into a plain function pointer. That works only without
    // captures, which is why f has to come in through the argument.
    auto entry = +[](Pval c) -> Pval {
        (*reinterpret_cast<const std::function<void()>*>(c.payload))();
        return tavun_pval_null();
    };
    const auto r = tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(entry),
                                                       {Pval{reinterpret_cast<uint64_t>(&f), TAVUN_T_INT}});
    return r.threw ? text(tavun_fn_get_class(r.value)) + ": " + text(tavun_exception_get_message(r.value)) : "";
}

TEST(NativeChannels, TypedExtrasEncodeAndDecodeByTheirTags) {
    Connect app(Connect::phone());
    ph::reset();
    // Both members are the JSON of the extras list alone; the loop wraps them in the same intent
    // before comparing.
    struct Case {
        const char* extras;
        const char* wire;
    };
    const Case cases[] = {
        {"[[\"b\",\"bytes\",\"\\u0000\\u00ff\"]]", "[[\"b\",\"bytes\",\"AMO/\"]]"},
        {"[[\"l\",\"long\",9007199254740993]]", "[[\"l\",\"long\",\"9007199254740993\"]]"},
        {"[[\"i\",\"int\",\"7x\"],[\"f\",\"bool\",\"0\"],[\"d\",\"double\",\"1.5\"]]",
         "[[\"i\",\"int\",7],[\"f\",\"bool\",false],[\"d\",\"double\",1.5]]"},
        {"[[\"k\",\"string\",null],[\"n\",\"null\",\"x\"],[5,\"string\",5]]",
         "[[\"k\",\"string\",null],[\"n\",\"null\",null],[\"5\",\"string\",\"5\"]]"},
        {"[[\"k\",\"strings\",{\"a\":1,\"b\":true}]]", "[[\"k\",\"strings\",[\"1\",\"1\"]]]"},
        {"[[\"b\",\"bundle\",[[\"x\",\"int\",\"7\"]]]]", "[[\"b\",\"bundle\",[[\"x\",\"int\",7]]]]"},
    };
    for (const Case& k : cases) {
        const Pval out = ph::static_of(ANDROID, "encodeIntent", {J(std::string("{\"action\":\"a\",\"extras\":") + k.extras + "}")});
        EXPECT_EQ(json(out), std::string("{\"action\":\"a\",\"extras\":") + k.wire + "}") << k.extras;
    }
    // An intent without extras still gets an empty list, and no other member is invented for it.
    EXPECT_EQ(json(ph::static_of(ANDROID, "encodeIntent", {J("{\"data\":\"d\"}")})), "{\"data\":\"d\",\"extras\":[]}");
    // A "strings" or "bundle" value that is no array is cast as PHP casts
    // it: a scalar becomes a one-element list, an object its properties.
    for (const char* tag : {"strings", "bundle"}) {
        const bool strings = std::strcmp(tag, "strings") == 0;
        // JSON text yields arrays here, so the object has to be made by a cast. For the bundle the
        // list becomes an object whose one property, "0", is the inner extra.
        Pval value = strings ? tavun_to_object(J("{\"a\":1,\"b\":true}")) : tavun_to_object(J("[[\"x\",\"int\",\"7\"]]"));
        // Built through extra() because the value is an object, which the JSON helper used in the
        // other cases would not produce.
        Pval extra = ph::static_of(ANDROID, "extra", {S("k"), S(tag), value});
        Pval intent = tavun_array_set(tavun_new_array(), S("extras"), tavun_array_push(tavun_new_array(), extra));
        EXPECT_EQ(json(ph::static_of(ANDROID, "encodeIntent", {intent})),
                  strings ? "{\"extras\":[[\"k\",\"strings\",[\"1\",\"1\"]]]}"
                          : "{\"extras\":[[\"k\",\"bundle\",[[\"x\",\"int\",7]]]]}")
            << tag;
    }
    EXPECT_EQ(json(ph::static_of(ANDROID, "encodeIntent", {J("{\"extras\":[[\"k\",\"strings\",7]]}")})),
              "{\"extras\":[[\"k\",\"strings\",[\"7\"]]]}");
    // Tags are matched exactly, so "Int" is as unknown as "blob". For the empty tag the expected
    // message simply ends after the blank.
    for (const char* tag : {"Int", "", "blob"})
        EXPECT_EQ(message_of([&] {
                      ph::static_of(ANDROID, "encodeIntent",
                                    {J(std::string("{\"extras\":[[\"k\",\"") + tag + "\",1]]}")});
                  }),
                  std::string("InvalidArgumentException: Unknown extra type ") + tag);
    // The result is a pair: the values by name, then their tags by name. Decoding is more lenient
    // than encoding: an unknown tag passes its value through, and a bundle that is no array
    // becomes an empty one. The bool "false" is true, since it is a non-empty string, and a string
    // tag leaves the integer 5 as it is.
    EXPECT_EQ(json(ph::static_of(ANDROID, "decodeTyped",
                                 {J("[[\"a\",\"bool\",\"false\"],[\"n\",\"string\",5],[\"b\",\"bytes\",\"aGk=\"],"
                                    "[\"u\",\"odd\",[1]],[\"m\",\"bundle\",\"x\"],[\"l\",\"long\",\"12\"]]")})),
              "[{\"a\":true,\"n\":5,\"b\":\"hi\",\"u\":[1],\"m\":[],\"l\":12},"
              "{\"a\":\"bool\",\"n\":\"string\",\"b\":\"bytes\",\"u\":\"odd\",\"m\":\"bundle\",\"l\":\"long\"}]");
    EXPECT_EQ(json(ph::static_of(ANDROID, "extra", {S("k"), S("int"), tavun_pval_int(1)})), "[\"k\",\"int\",1]");
    // With no callback given there is nothing to wrap, so null stays null.
    EXPECT_EQ(TAVUN_TYPE_CODE(ph::static_of(ANDROID, "doneCallback", {tavun_pval_null()})), TAVUN_T_NULL);
}

TEST(NativeChannels, OneHostListenerAndTheHostsAnswers) {
    Connect app(Connect::phone());
    auto& c = app.client();
    ph::reset();
    heard().clear();
    // The simulated platform decides which of the two channels reports itself available; the
    // switch to ios further down makes the other one usable.
    ph::simulate("phone.platform", S("android"));
    EXPECT_TRUE(tavun_is_truthy(ph::static_of(ANDROID, "available", {})));
    EXPECT_FALSE(tavun_is_truthy(ph::static_of(IOS, "available", {})));
    ph::static_of(ANDROID, "listen", {listener()});
    // The second listener must be added on the PHP side alone. Later checks expect the intent
    // twice in heard() but a single android.listen call at the host.
    ph::static_of(ANDROID, "listen", {listener()});
    ph::inject_intent(J("{\"component\":\"p/c\",\"extras\":[[\"n\",\"int\",\"3\"]],\"data\":\"x:y\"}"));
    // Injected events are delivered while the client's clock advances, so heard() is compared only
    // after this step.
    c.advance(100);
    // The extras arrive decoded, with "3" turned into the integer 3, and their tags follow in a
    // separate types member after the intent's own members.
    const std::string intent = "{\"component\":\"p/c\",\"extras\":{\"n\":3},\"data\":\"x:y\",\"types\":{\"n\":\"int\"}}";
    EXPECT_EQ(heard(), (std::vector<std::string>{intent, intent}));
    EXPECT_EQ(ph::calls("android.listen").size(), 1u);
    EXPECT_EQ(TAVUN_TYPE_CODE(ph::static_of(ANDROID, "package", {S("com.none")})), TAVUN_T_NULL);
    EXPECT_EQ(ph::calls("android.package").back(), "android.package {\"name\":\"com.none\"}");
    EXPECT_EQ(TAVUN_TYPE_CODE(ph::static_of(ANDROID, "query", {S("content://q")})), TAVUN_T_NULL);
    // Arguments left out by the caller are still sent, as null or, for the limit, as 1000, so the
    // host receives the same set of members every time.
    EXPECT_EQ(ph::calls("android.query").back(), "android.query {\"uri\":\"content://q\",\"projection\":null,"
                                                 "\"selection\":null,\"args\":null,\"sort\":null,\"limit\":1000}");
    // The answer holds one list of typed extras per row. A row without columns stays in the result
    // as an empty array and is not dropped.
    ph::simulate("phone.android.query", J("{\"content://q\":[[[\"c\",\"long\",\"5\"],[\"d\",\"string\",\"e\"]],[]]}"));
    EXPECT_EQ(json(ph::static_of(ANDROID, "query", {S("content://q")})), "[{\"c\":5,\"d\":\"e\"},[]]");
    ph::static_of(ANDROID, "broadcast", {J("{\"action\":\"b\"}")});
    EXPECT_EQ(ph::calls("android.broadcast").back(), "android.broadcast {\"action\":\"b\",\"extras\":[],\"permission\":null}");

    ph::simulate("phone.platform", S("ios"));
    // The answer is looked up by the exact URL: 1 counts as yes, and a URL that is not listed
    // counts as no.
    ph::simulate("phone.ios.canopen", J("{\"weixin://\":1}"));
    EXPECT_TRUE(tavun_is_truthy(ph::static_of(IOS, "canOpen", {S("weixin://")})));
    EXPECT_FALSE(tavun_is_truthy(ph::static_of(IOS, "canOpen", {S("alipay://")})));
    ph::static_of(IOS, "open", {S("https://x/")});
    EXPECT_EQ(ph::calls("ios.open").back(), "ios.open {\"url\":\"https://x/\",\"universal\":false}");
    ph::static_of(IOS, "pasteboardSet", {S("content"), S("")});
    EXPECT_EQ(ph::calls("ios.pasteboard.set").back(), "ios.pasteboard.set {\"type\":\"content\",\"data\":\"\"}");
    // An empty string is stored content and comes back as such; null is kept for a type that holds
    // nothing.
    EXPECT_EQ(json(ph::static_of(IOS, "pasteboardGet", {S("content")})), "\"\"");
    EXPECT_EQ(TAVUN_TYPE_CODE(ph::static_of(IOS, "pasteboardGet", {S("other")})), TAVUN_T_NULL);
    heard().clear();
    ph::static_of(IOS, "listen", {listener()});
    ph::static_of(IOS, "listen", {listener()});
    ph::inject_url("app://back");
    // This form names its own kind, "universal", while a plain injected URL arrives as kind "url".
    // The kind is the listener's second argument.
    ph::simulate("phone.url", J("[\"https://l/\",\"universal\"]"));
    c.advance(100);
    // Events keep their order, and each is given to both listeners before the next one follows.
    EXPECT_EQ(heard(), (std::vector<std::string>{"\"app://back\" \"url\"", "\"app://back\" \"url\"",
                                                 "\"https://l/\" \"universal\"", "\"https://l/\" \"universal\""}));
    EXPECT_EQ(ph::calls("ios.listen").size(), 1u);
}

// A listener added inside a Fiber is its thread's: the host is still asked
// once, and both listeners hear the intent.
Pval listen_in_fiber(Pval) {
    // Uses the same listen call as ordinary code; what differs is only that a fiber is running it.
    ph::static_of(ANDROID, "listen", {listener()});
    return tavun_pval_null();
}

TEST(NativeChannels, AFibersListenersAreItsThreads) {
    Connect app(Connect::phone());
    auto& c = app.client();
    ph::reset();
    heard().clear();
    ph::simulate("phone.platform", S("android"));
    ph::static_of(ANDROID, "listen", {listener()});
    tavun::compiled::register_function("__channels_test_listen_in_fiber", listen_in_fiber, 1);
    Pval fiber = tavun_fiber_create(S("__channels_test_listen_in_fiber"));
    // The function never suspends, so a single start runs it to its end, which the check below
    // confirms before any intent is injected.
    tavun_fiber_start(fiber, tavun_pval_null());
    EXPECT_TRUE(tavun_is_truthy(tavun_fiber_is_terminated(fiber)));
    ph::inject_intent(J("{\"component\":\"p/c\",\"extras\":[],\"data\":\"x:y\"}"));
    c.advance(100);
    // Two entries from one intent show that the listener added in the fiber outlives it and stands
    // beside the one added outside.
    EXPECT_EQ(heard().size(), 2u);
    EXPECT_EQ(ph::calls("android.listen").size(), 1u);
}

TEST(NativeChannels, OffThePhoneDeviceNativeKeepsItsDesktopError) {
    // The desktop this test runs on.
#if defined(__APPLE__)
    const char* desktop = "macos";
#elif defined(_WIN32)
    const char* desktop = "windows";
#else
    const char* desktop = "linux";
#endif
    Connect app;
    ph::reset();
    EXPECT_FALSE(tavun_is_truthy(ph::static_of(ANDROID, "available", {})));
    EXPECT_EQ(text(ph::device("platform", {})), desktop);
    // The call fails with the name of the operation in its message, which tells the caller what
    // needs a phone.
    const std::string error = message_of([] { ph::static_of(ANDROID, "self", {}); });
    EXPECT_NE(error.find("Native operation android.self requires Android or iOS"), std::string::npos) << error;
    // The blank and the exclamation mark make the name malformed, and the message must say that
    // instead of asking for a phone.
    const std::string invalid = message_of([] { ph::device("native", {S("bad name!"), tavun_new_array()}); });
    EXPECT_NE(invalid.find("Invalid native operation"), std::string::npos) << invalid;
    // A platform other than the two phones is no phone either.
    ph::simulate("phone.platform", S("windows"));
    EXPECT_EQ(text(ph::device("platform", {})), desktop);
    // Covers the whole test: neither the failed operations nor the simulated windows platform may
    // lead to a call at the host.
    EXPECT_TRUE(ph::calls().empty());
}

// The phone host's contract, method by method, as the virtual host keeps
// it and the channels hand it on: package information or null, the host's
// own information, completions with their status, activity results and
// URL openings by kind.
TEST(NativeChannels, TheVirtualHostKeepsThePhoneHostContract) {
    Connect app(Connect::phone());
    auto& c = app.client();
    ph::reset();
    heard().clear();
    ph::simulate("phone.platform", S("android"));
    ph::simulate("phone.android.self", J("{\"name\":\"com.h\",\"versionName\":\"2\"}"));
    // Answers are keyed by package name, so "com.a" gets its entry and "com.b", which has none,
    // comes back as null.
    ph::simulate("phone.android.package", J("{\"com.a\":{\"signatures\":[\"00\"],\"versionCode\":7}}"));
    EXPECT_EQ(json(ph::static_of(ANDROID, "self", {})), "{\"name\":\"com.h\",\"versionName\":\"2\"}");
    EXPECT_EQ(json(ph::static_of(ANDROID, "package", {S("com.a")})), "{\"signatures\":[\"00\"],\"versionCode\":7}");
    EXPECT_EQ(TAVUN_TYPE_CODE(ph::static_of(ANDROID, "package", {S("com.b")})), TAVUN_T_NULL);
    // No answer is set for this first start, and the host then reports success. The "no_activity"
    // set on the next line applies to the second start, so the order of these lines gives the
    // "true" and "false" expected below.
    ph::static_of(ANDROID, "start", {J("{\"action\":\"a\"}"), listener()});
    ph::simulate("phone.android.start", S("no_activity"));
    ph::static_of(ANDROID, "start", {J("{\"action\":\"a\"}"), listener()});
    // Made before a result is simulated, so its callback gets null as the value and "failed" as
    // the error.
    ph::static_of(ANDROID, "startForResult", {J("{\"action\":\"r\"}"), listener()});
    ph::simulate("phone.android.result",
                 J("[\"ok\",null,{\"resultCode\":\"-1\",\"intent\":{\"extras\":[[\"a\",\"long\",\"5\"]]}}]"));
    ph::static_of(ANDROID, "startForResult", {J("{\"action\":\"r\"}"), listener()});
    c.advance(100);
    // Callbacks take the value first and the error second. In the last entry the result code "-1"
    // has become an integer and the returned intent's extras are decoded, just as for a listened
    // intent.
    EXPECT_EQ(heard(), (std::vector<std::string>{
                           "true null", "false null", "null \"failed\"",
                           "{\"resultCode\":-1,\"intent\":{\"extras\":{\"a\":5},\"types\":{\"a\":\"long\"}}} null"}));
    heard().clear();
    ph::simulate("phone.platform", S("ios"));
    ph::simulate("phone.ios.self", J("{\"bundleId\":\"com.h\",\"version\":\"1\",\"systemVersion\":\"17.0\"}"));
    EXPECT_EQ(json(ph::static_of(IOS, "self", {})), "{\"bundleId\":\"com.h\",\"version\":\"1\",\"systemVersion\":\"17.0\"}");
    // The answers are kept by kind of opening: 0 for a universal link gives false, "1" for a
    // scheme gives true. The second argument of open selects the kind.
    ph::simulate("phone.ios.open", J("{\"universal\":0,\"scheme\":\"1\"}"));
    ph::static_of(IOS, "open", {S("https://u/"), tavun_pval_bool(true), listener()});
    ph::static_of(IOS, "open", {S("app://s"), tavun_pval_bool(false), listener()});
    c.advance(100);
    // These callbacks receive one argument, so no "null" follows the value as it does for the
    // Android ones.
    EXPECT_EQ(heard(), (std::vector<std::string>{"false", "true"}));
}

}  // namespace
}  // namespace connect_test

namespace connect_test {
namespace {

// A subclass of Tavun\Native\Android that replaces encodeIntent, registered
// as compiled code registers one: the parent's other methods again under
// its own id with the parent's entries.
constexpr uint32_t SUBCLASS = 970;
constexpr const char* SUBCLASS_NAME = "ChannelsTestAndroid";
// Collects the class id that each call to the replaced method was made on, which is how the test
// sees what static:: resolved to.
std::vector<int64_t>& encoded_for() {
    static std::vector<int64_t> v;
    return v;
}
// Receives the called class before the PHP arguments. It empties the extras and adds a "by"
// member, so a payload that passed through it cannot be mistaken for one encoded by the parent.
Pval subclass_encode(Pval called, Pval intent) {
    encoded_for().push_back(static_cast<int64_t>(called.payload));
    Pval out = tavun_array_set(intent, S("extras"), tavun_new_array());
    return tavun_array_set(out, S("by"), S("subclass"));
}
// Class and method tables last for the whole process, so the flag keeps the registration from
// running twice. It is set before the work starts, so a failed assertion does not lead to a second
// attempt.
void register_subclass() {
    static bool done = false;
    if (done) return;
    done = true;
    tavun_register_class(SUBCLASS, SUBCLASS_NAME, std::strlen(SUBCLASS_NAME), halvex::connect::ANDROID_CHANNEL_CLASS,
                         "", 0, "", 0, 0);
    const auto parent = tavun::objects::class_info(halvex::connect::ANDROID_CHANNEL_CLASS);
    ASSERT_TRUE(parent);
    // Copies the parent's entry, arity and flags under the new id, leaving out encodeIntent so
    // that the replacement below is the only one of that name in the subclass.
    for (const auto& [key, m] : parent->methods)
        if (m.name != "encodeIntent")
            tavun_register_method_gc(SUBCLASS, m.name.data(), m.name.size(), m.entry, m.arity, m.flags,
                                     TAVUN_FUNCTION_GC_ABI);
    // 12 is the length of "encodeIntent". The arity of 2 counts the called class as well as the
    // intent, matching the two parameters of the function.
    tavun_register_method_gc(SUBCLASS, "encodeIntent", 12, reinterpret_cast<const void*>(subclass_encode), 2, 3,
                             TAVUN_FUNCTION_GC_ABI);
}

// start, startForResult, broadcast and encodeIntent's bundles reach
// encodeIntent through the class they were called on (static::): on the
// subclass its own, on Android itself Android's.
TEST(NativeChannels, TheCalledClassesEncodingThroughLateStaticBinding) {
    Connect app(Connect::phone());
    ph::reset();
    ph::simulate("phone.platform", S("android"));
    register_subclass();
    encoded_for().clear();
    ph::static_of(SUBCLASS_NAME, "broadcast", {J("{\"action\":\"b\",\"extras\":[[\"n\",\"int\",\"3\"]]}")});
    // The broadcast code is the parent's, yet the extra "n" is gone and "by" is present, so the
    // encoding was chosen by the class the call was made on. The permission is added after the
    // encoding and therefore comes last.
    EXPECT_EQ(ph::calls("android.broadcast").back(),
              "android.broadcast {\"action\":\"b\",\"extras\":[],\"by\":\"subclass\",\"permission\":null}");
    ph::static_of(SUBCLASS_NAME, "start", {J("{\"action\":\"s\"}")});
    EXPECT_EQ(ph::calls("android.start").back(), "android.start {\"action\":\"s\",\"extras\":[],\"by\":\"subclass\"}");
    // One entry per call, both with the subclass's id: the parent's code passed on the called
    // class and not its own.
    EXPECT_EQ(encoded_for(), (std::vector<int64_t>{SUBCLASS, SUBCLASS}));
    // The parent's decodeTyped called on the subclass: a bundle inside goes
    // through the subclass's decodeTyped, here the parent's entry again.
    EXPECT_EQ(json(ph::static_of(SUBCLASS_NAME, "decodeTyped", {J("[[\"m\",\"bundle\",[[\"x\",\"int\",\"7\"]]]]")})),
              "[{\"m\":{\"x\":7}},{\"m\":\"bundle\"}]");
    // Android itself keeps its own encoding.
    ph::static_of(ANDROID, "start", {J("{\"action\":\"s\",\"extras\":[[\"n\",\"int\",\"3\"]]}")});
    EXPECT_EQ(ph::calls("android.start").back(), "android.start {\"action\":\"s\",\"extras\":[[\"n\",\"int\",3]]}");
    // Still the two entries from before: the start on Android itself did not reach the subclass's
    // method.
    EXPECT_EQ(encoded_for().size(), 2u);
}

}  // namespace
}  // namespace connect_test
