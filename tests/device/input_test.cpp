// Input injection: every method's log line and answer in virtual-device
// mode (defaults, fixed decimals, a negative display), the failures outside
// it, the process-wide blocking flag in both modes, declined names, and the
// router's lowered method names and raised failures.
#include <cstring>
#include <thread>

#include "device/input.h"
#include "family_support.h"

using namespace tavun;
using namespace devtest;
using testsupport::text;

namespace {

device::Answer call(const char* method, std::vector<Pval> args = {}, const char* cls = "Input") {
    return device::call_static(cls, method, device::Args(args.data(), args.size()));
}
Pval f(double v) { return value::floating(v); }
Pval b(bool v) { return value::boolean(v); }

struct Injection {
    const char* method;
    std::vector<Pval> args;
    const char* line;
};

// Each injecting method with its defaults and with arguments.
std::vector<Injection> injections() {
    return {
        {"keyevent", {}, "input: key_event vk=0 scan=0 down=true ext=false"},
        {"keyevent", {i(65), i(30), b(false), b(true)}, "input: key_event vk=65 scan=30 down=false ext=true"},
        {"keyevent", {s("13"), value::null(), i(0)}, "input: key_event vk=13 scan=0 down=false ext=false"},
        {"typetext", {}, "input: type_text \"\""},
        {"typetext", {s("Hello, \xe4\xb8\x96\xe7\x95\x8c")}, "input: type_text \"Hello, \xe4\xb8\x96\xe7\x95\x8c\""},
        {"mousemove", {}, "input: mouse_move x=0.0000 y=0.0000 norm=true disp=0"},
        {"mousemove", {i(10), i(20)}, "input: mouse_move x=10.0000 y=20.0000 norm=true disp=0"},
        {"mousemove", {f(0.123456), f(-1.5), b(false), i(2)}, "input: mouse_move x=0.1235 y=-1.5000 norm=false disp=2"},
        {"mousemove", {f(1), f(1), b(true), i(-3)}, "input: mouse_move x=1.0000 y=1.0000 norm=true disp=0"},
        {"mousewheel", {}, "input: mouse_wheel dx=0.00 dy=0.00"},
        {"mousewheel", {f(1.5), i(-2)}, "input: mouse_wheel dx=1.50 dy=-2.00"},
        {"mousewheel", {f(0.125), f(1234.5)}, "input: mouse_wheel dx=0.12 dy=1234.50"},
        {"mousebutton", {}, "input: mouse_button btn=0 down=true"},
        {"mousebutton", {i(2), b(false)}, "input: mouse_button btn=2 down=false"},
    };
}

class DeviceInput : public ::testing::Test {
protected:
    // Each test starts unblocked, with an empty log.
    void SetUp() override {
        call("setblocked", {b(false)});
        device::clear_log();
    }
    void TearDown() override { call("setblocked", {b(false)}); }
};

class DeviceInputSimulated : public DeviceInput {
protected:
    ThreadHeap heap;
};

class DeviceInputReal : public DeviceInput {
protected:
    ThreadHeap heap{false};
};

}  // namespace

TEST_F(DeviceInputSimulated, EveryMethodLogsItsLineAndAnswersTrue) {
    std::vector<Injection> cases = injections();
    cases.push_back({"sendsas", {}, "input: send_sas"});
    cases.push_back({"setblocked", {}, "input: set_blocked true"});
    cases.push_back({"setblocked", {b(false)}, "input: set_blocked false"});
    for (const Injection& c : cases) {
        device::clear_log();
        for (const char* cls : {"Input", "Device\\Input"}) {
            device::Answer a = call(c.method, c.args, cls);
            EXPECT_EQ(answer_text(a), "true") << c.method << " " << c.line;
        }
        EXPECT_EQ(device::get_log(), (std::vector<std::string>{c.line, c.line})) << c.method;
    }
}

TEST_F(DeviceInputSimulated, QueriesAnswerWithoutALogLine) {
    EXPECT_EQ(answer_text(call("isavailable")), "true");
    EXPECT_EQ(answer_text(call("issupported")), "true");
    EXPECT_TRUE(device::input::is_supported());
    // The same answer as the hub's capability of the name.
    EXPECT_EQ(answer_text(call("has", {s("input")}, "Device")), "true");
    EXPECT_EQ(answer_text(call("isblocked")), "false");
    EXPECT_TRUE(device::get_log().empty());
}

TEST_F(DeviceInputReal, InjectionAndSasFailWithoutALogLine) {
    for (const Injection& c : injections()) {
        device::Answer a = call(c.method, c.args);
        ASSERT_EQ(a.kind, device::Answer::FAILURE) << c.line;
        EXPECT_EQ(a.message, "Input simulation is not available on this platform") << c.line;
        // No code of its own: the router's generic pair applies.
        EXPECT_TRUE(a.code.empty()) << c.line;
    }
    device::Answer sas = call("sendsas");
    ASSERT_EQ(sas.kind, device::Answer::FAILURE);
    EXPECT_EQ(sas.message, "SAS is not available on this platform");
    EXPECT_EQ(answer_text(call("isavailable")), "false");
    EXPECT_EQ(answer_text(call("issupported")), "false");
    EXPECT_FALSE(device::input::is_supported());
    EXPECT_EQ(answer_text(call("has", {s("input")}, "Device")), "false");
    EXPECT_TRUE(device::get_log().empty());
}

TEST_F(DeviceInputReal, TheBlockingFlagIsSetAndReadOutsideSimulation) {
    EXPECT_EQ(answer_text(call("isblocked")), "false");
    EXPECT_EQ(answer_text(call("setblocked")), "true");  // no argument: blocked
    EXPECT_EQ(answer_text(call("isblocked")), "true");
    // One flag for the process: another thread reads what this one set.
    bool seen = false;
    std::thread([&] { seen = device::input::blocked(); }).join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(answer_text(call("setblocked", {i(0)})), "true");
    EXPECT_EQ(answer_text(call("isblocked", {}, "Device\\Input")), "false");
    EXPECT_FALSE(device::input::blocked());
    EXPECT_TRUE(device::get_log().empty());
}

TEST_F(DeviceInputSimulated, TheFlagSetInSimulationHoldsOutsideIt) {
    call("setblocked", {b(true)});
    device::set_virtual(false);
    EXPECT_EQ(answer_text(call("isblocked")), "true");
    device::set_virtual(true);
}

TEST_F(DeviceInputSimulated, OtherNamesAreDeclined) {
    // Names arrive lower-cased from the router: any other spelling is not one.
    for (const char* m : {"", "click", "keypress", "mousemoveto", "keyEvent", "SENDSAS", "type_text", "send_sas"})
        EXPECT_EQ(call(m).kind, device::Answer::DECLINED) << m;
    EXPECT_TRUE(device::get_log().empty());
}

TEST_F(DeviceInputSimulated, TheRouterLowersMethodNames) {
    Pval args[] = {i(3), i(4)};
    for (const char* m : {"MouseMove", "MOUSEMOVE", "mouseMove"}) {
        Pval r = tavun_call_static_dynamic("Input", 5, m, std::strlen(m), args, 2);
        EXPECT_EQ(type_code(r), static_cast<uint32_t>(TAVUN_T_BOOL)) << m;
        EXPECT_EQ(r.payload, 1u) << m;
    }
    EXPECT_EQ(device::get_log(), std::vector<std::string>(3, "input: mouse_move x=3.0000 y=4.0000 norm=true disp=0"));
}

TEST_F(DeviceInputReal, TheRouterRaisesFailuresWithTheDeviceCode) {
    Pval thrown = value::null();
    std::string cls;
    std::string msg = testsupport::raised(
        [&] {
            try {
                tavun_call_static_dynamic("Input", 5, "SendSas", 7, nullptr, 0);
            } catch (const testsupport::TestThrown& t) {
                thrown = t.value;
                throw;
            }
        },
        &cls);
    EXPECT_EQ(cls, "RuntimeException");
    EXPECT_EQ(msg, "SAS is not available on this platform");
    EXPECT_EQ(text(errors::exception_slot(thrown, 5)), "device.failed");
}
