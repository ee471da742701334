// Name matching: the one normaliser (support/names.h) and the meaning each
// table gives a leading backslash: class names lose all of them, function
// and constant names one; class and function names ignore ASCII case,
// constant names do not.
#include "callable/callable.h"
#include "runtime/runtime.h"
#include "support.h"
#include "support/names.h"

using namespace tavun;
using namespace testsupport;

namespace {

struct NameCase {
    const char* name;
    const char* bare_class;   // support::bare_class_name
    const char* bare_global;  // support::bare_global_name
    const char* class_key;    // support::class_name_key
    const char* function_key; // support::function_name_key
};

TEST(Names, NormaliserTable) {
    const NameCase cases[] = {
        {"Foo", "Foo", "Foo", "foo", "foo"},
        {"\\Foo", "Foo", "Foo", "foo", "foo"},
        {"\\\\Foo", "Foo", "\\Foo", "foo", "\\foo"},
        {"\\\\\\App\\Foo", "App\\Foo", "\\\\App\\Foo", "app\\foo", "\\\\app\\foo"},
        {"App\\Foo\\", "App\\Foo\\", "App\\Foo\\", "app\\foo\\", "app\\foo\\"},
        {"", "", "", "", ""},
        {"\\", "", "", "", ""},
        {"\\\\", "", "\\", "", "\\"},
        // Only A-Z fold; other bytes, UTF-8 included, stay.
        {"\\\xc3\x89t\xc3\xa9_ZZ", "\xc3\x89t\xc3\xa9_ZZ", "\xc3\x89t\xc3\xa9_ZZ", "\xc3\x89t\xc3\xa9_zz",
         "\xc3\x89t\xc3\xa9_zz"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(support::bare_class_name(c.name), c.bare_class) << c.name;
        EXPECT_EQ(support::bare_global_name(c.name), c.bare_global) << c.name;
        EXPECT_EQ(support::class_name_key(c.name), c.class_key) << c.name;
        EXPECT_EQ(support::function_name_key(c.name), c.function_key) << c.name;
    }
}

int probe_entry() { return 0; }

// Each table keeps its meaning of a leading backslash and of case.
TEST(Names, TablesMatchByTheirOwnRules) {
    objects::register_class(9101, "NamesProbe\\Widget", 0, "", "", 0);
    EXPECT_EQ(objects::class_id_of("NamesProbe\\Widget"), std::optional<uint32_t>(9101));
    EXPECT_EQ(objects::class_id_of("\\\\\\namesprobe\\WIDGET"), std::optional<uint32_t>(9101));
    EXPECT_FALSE(objects::class_id_of("namesprobe\\widget\\"));

    callable::register_function("Names_Probe_Fn", reinterpret_cast<const void*>(&probe_entry), 0, 0);
    EXPECT_TRUE(callable::lookup_function_name("names_probe_fn"));
    EXPECT_TRUE(callable::lookup_function_name("\\NAMES_PROBE_FN"));
    EXPECT_FALSE(callable::lookup_function_name("\\\\names_probe_fn"));
    EXPECT_EQ(callable::function_key("\\Names_Probe_Fn"), "names_probe_fn");

    ASSERT_TRUE(runtime::define_constant("\\NAMES_PROBE_C", value::integer(5)));
    {
        DiagCapture warnings;
        EXPECT_FALSE(runtime::define_constant("NAMES_PROBE_C", value::integer(6)));  // the same name
        EXPECT_EQ(warnings.messages(), std::vector<std::string>{"Constant NAMES_PROBE_C already defined"});
    }
    EXPECT_EQ(value::int_of(runtime::lookup_constant("NAMES_PROBE_C")), 5);
    EXPECT_EQ(value::int_of(runtime::lookup_constant("\\NAMES_PROBE_C")), 5);
    EXPECT_EQ(raised([] { runtime::lookup_constant("names_probe_c"); }), "Undefined constant \"names_probe_c\"");
    EXPECT_EQ(raised([] { runtime::lookup_constant("\\\\NAMES_PROBE_C"); }), "Undefined constant \"\\NAMES_PROBE_C\"");
}

}  // namespace
