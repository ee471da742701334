// ini settings: defaults, per-thread overrides, replacement of a name set
// again, a list as long as the names set, the date.timezone link and the
// end-of-request reset.
#include <gtest/gtest.h>

#include <thread>

#include "datetime/datetime.h"
#include "module/module.h"
#include "ini/ini.h"
#include "value/pval.h"

namespace tavun::module {
extern const Module INI_MODULE;
}  // namespace tavun::module
using tavun::module::INI_MODULE;

using namespace tavun;
using namespace tavun::ini;

namespace {

class Ini : public testing::Test {
protected:
    void SetUp() override {
        ini_reset();
        datetime::reset_current_zone();
    }
    void TearDown() override {
        ini_reset();
        datetime::reset_current_zone();
    }
};

std::string shown(Pval v) {
    if (type_code(v) == TAVUN_T_BOOL) return value::int_of(v) ? "true" : "false";
    return "\"" + std::string(value::string_bytes(v)) + "\"";
}

}  // namespace

TEST_F(Ini, DefaultsAreExactAndCaseSensitive) {
    const std::pair<const char*, const char*> cases[] = {
        {"precision", "\"14\""},        {"PRECISION", "false"},         {"no.such", "false"},
        {"memory_limit", "\"128M\""},   {"serialize_precision", "\"-1\""}, {"date.timezone", "\"Asia/Shanghai\""},
        {"session.name", "\"PHPSESSID\""}, {"allow_url_fopen", "\"1\""}, {"", "false"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(shown(tavun_fn_ini_get(value::from_str(name))), expected) << name;
}

TEST_F(Ini, SetReturnsTheOldValueAndRecords) {
    struct Step {
        const char* name;
        Pval value;
        const char* returned;
        const char* read_after;
    };
    const Step steps[] = {
        {"precision", value::integer(17), "\"14\"", "\"17\""},
        {"precision", value::from_str("12"), "\"17\"", "\"12\""},
        {"my.flag", value::boolean(true), "false", "\"1\""},
        {"my.flag", value::boolean(false), "\"1\"", "\"\""},
        {"my.flag", value::null(), "\"\"", "\"\""},
        {"memory_limit", value::floating(1.5), "\"128M\"", "\"1.5\""},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(shown(tavun_fn_ini_set(value::from_str(s.name), s.value)), s.returned) << s.name;
        EXPECT_EQ(shown(tavun_fn_ini_get(value::from_str(s.name))), s.read_after) << s.name;
    }
    // One entry per name however often it is set.
    EXPECT_EQ(ini_override_count(), 3u);
}

TEST_F(Ini, OverridesArePerThread) {
    ini_set("precision", "17");
    std::optional<std::string> seen_elsewhere;
    std::thread([&] { seen_elsewhere = ini_lookup("precision"); }).join();
    EXPECT_EQ(seen_elsewhere, "14");
    EXPECT_EQ(ini_lookup("precision"), "17");
}

TEST_F(Ini, TheListGrowsWithEveryName) {
    const size_t names = 5000;
    for (size_t i = 0; i < names; i++) ini_set("x." + std::to_string(i), "v");
    EXPECT_EQ(ini_override_count(), names);
    EXPECT_EQ(ini_lookup("x.0"), "v");
    EXPECT_EQ(ini_lookup("x." + std::to_string(names - 1)), "v");
    EXPECT_EQ(ini_set("x.0", "w"), "v");
    EXPECT_EQ(ini_lookup("x.0"), "w");
    EXPECT_EQ(ini_set("precision", "9"), "14");
    EXPECT_EQ(ini_lookup("precision"), "9");
    EXPECT_EQ(ini_override_count(), names + 1);
}

TEST_F(Ini, DateTimezoneSetsTheDefaultZone) {
    EXPECT_EQ(ini_set("date.timezone", "UTC"), "Asia/Shanghai");
    EXPECT_EQ(datetime::current_zone().identifier, "UTC");
    EXPECT_EQ(ini_set("date.timezone", ""), "UTC");
    EXPECT_EQ(datetime::current_zone().identifier, "UTC");
    EXPECT_EQ(ini_lookup("date.timezone"), "");
    // An unknown zone is recorded but leaves the default zone alone.
    EXPECT_EQ(ini_set("date.timezone", "Mars/Base"), "");
    EXPECT_EQ(datetime::current_zone().identifier, "UTC");
}

TEST_F(Ini, TheRequestHookStartsTheNextRequestFromTheDefaults) {
    ini_set("precision", "17");
    ini_set("my.flag", "1");
    ASSERT_EQ(INI_MODULE.request_hooks.size(), 1u);
    INI_MODULE.request_hooks[0].run();
    EXPECT_EQ(ini_override_count(), 0u);
    EXPECT_EQ(ini_lookup("precision"), "14");
    EXPECT_EQ(ini_lookup("my.flag"), std::nullopt);
    ini_set("my.flag", "2");
    ini_reset();
    EXPECT_EQ(ini_lookup("my.flag"), std::nullopt);
}

// The default zone is the process's: the one a request set through
// date.timezone goes back at its end with the overrides, and one set
// before the request stays.
TEST_F(Ini, TheRequestHookPutsBackTheZoneTheRequestSet) {
    datetime::set_default_timezone("Europe/Paris");
    ini_set("date.timezone", "UTC");
    ini_set("date.timezone", "America/New_York");
    EXPECT_EQ(datetime::current_zone().identifier, "America/New_York");
    INI_MODULE.request_hooks[0].run();
    EXPECT_EQ(ini_lookup("date.timezone"), "Asia/Shanghai");
    EXPECT_EQ(datetime::current_zone().identifier, "Europe/Paris");
    // A request that never set it leaves the zone alone.
    INI_MODULE.request_hooks[0].run();
    EXPECT_EQ(datetime::current_zone().identifier, "Europe/Paris");
}
