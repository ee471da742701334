// Class registration: the two texts, slot layouts, re-registration, the
// method table and the name index.
#include "support.h"

using namespace tavun;
using namespace testsupport;

namespace {

// Registered as method entries by address. Telling a replaced entry from a kept one takes two
// separate functions, even though their bodies match.
Pval m_one(Pval self) { return self; }
Pval m_two(Pval self) { return self; }
Pval init_noop(Pval self) { return self; }

// One input text and the properties it must give, in line order, because a property's position in
// the text becomes its slot. As text is a plain C string, a case cannot hold an embedded NUL.
struct PropCase {
    const char* text;
    std::vector<std::tuple<std::string, std::string, int>> want;  // name, declaring class, visibility
};

TEST(Registration, PropertyTextLines) {
    // The first byte of a line gives the visibility, the name runs to the first tab and the rest
    // is the declaring class, so "#p\tBase" gives p, Base, 1. Blank lines give no entry: the five
    // newlines around +a and -b still yield two properties. The byte 0xFF is not valid UTF-8 and
    // comes back as U+FFFD, the bytes EF BF BD.
    std::vector<PropCase> cases = {
        {"+x", {{"x", "Own", 0}}},
        {"#p\tBase", {{"p", "Base", 1}}},
        {"-p\tA\tB", {{"p", "A\tB", 2}}},     // everything after the first tab
        {"\n\n+a\n\n-b\n", {{"a", "Own", 0}, {"b", "Own", 2}}},
        {"*weird", {{"weird", "Own", 0}}},    // any other marker is public
        {"+r\r", {{"r\r", "Own", 0}}},        // nothing is trimmed
        {"#", {{"", "Own", 1}}},              // a marker alone: empty name
        {"+t\t", {{"t", "Own", 0}}},          // nothing after the tab: own class
        {"+bad\xff", {{"bad\xEF\xBF\xBD", "Own", 0}}},
    };
    for (const auto& c : cases) {
        auto props = objects::parse_property_text(c.text, "Own");
        // Has to be an ASSERT: the loop below indexes both vectors with one counter, and a size
        // mismatch would read past the shorter one.
        ASSERT_EQ(props.size(), c.want.size()) << c.text;
        for (size_t i = 0; i < props.size(); i++) {
            EXPECT_EQ(props[i].name, std::get<0>(c.want[i])) << c.text;
            EXPECT_EQ(props[i].declaring_class, std::get<1>(c.want[i])) << c.text;
            EXPECT_EQ(props[i].visibility, std::get<2>(c.want[i])) << c.text;
        }
    }
}

TEST(Registration, RuntimeExceptionSubclassLayout) {
    const char* props =
        "#message\tRuntimeException\n#code\tRuntimeException\n#file\tRuntimeException\n#line\tRuntimeException\n"
        "-trace\tRuntimeException";
    // Lengths are passed by hand and must change with the literals: "extends:RuntimeException" is
    // 8 + 16 = 24 bytes.
    tavun_register_class(101, "App\\NotFound", 12, 0, props, strlen(props), "extends:RuntimeException", 24, 0);
    auto rec = objects::class_info(101);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->properties.size(), 5u);
    EXPECT_EQ(rec->properties[4].name, "trace");
    EXPECT_EQ(rec->properties[4].visibility, objects::VIS_PRIVATE);
    EXPECT_EQ(rec->properties[0].visibility, objects::VIS_PROTECTED);
    for (auto& p : rec->properties) EXPECT_EQ(p.declaring_class, "RuntimeException");
    EXPECT_EQ(rec->interface_lines, std::vector<std::string>{"extends:RuntimeException"});
    // Slots count from 0 in text order, so "line", the fourth line of the text, is slot 3.
    EXPECT_EQ(objects::find_slot(101, "line"), 3u);
    EXPECT_FALSE(objects::find_slot(101, "Line"));  // property names are case-sensitive
    EXPECT_FALSE(objects::find_slot(0, "line"));
}

TEST(Registration, NameIndexIgnoresCaseAndLeadingBackslashes) {
    tavun_register_class(102, "Foo", 3, 0, nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(objects::class_id_of("\\\\\\Foo"), 102u);
    EXPECT_EQ(objects::class_id_of("FOO"), 102u);
    EXPECT_FALSE(objects::class_id_of(""));
    // A lone backslash is stripped to the empty name, which must find no class, just like the
    // empty string above.
    EXPECT_FALSE(objects::class_id_of("\\"));
    EXPECT_EQ(objects::class_name_by_id(102), "Foo");
    EXPECT_EQ(objects::class_name_by_id(0), "");
}

TEST(Registration, MethodsBeforeClassAndReRegistrationKeepMethods) {
    // Registering a method for an unknown id creates a record with an empty name, which the later
    // class registration fills in without losing the method.
    tavun_register_method_gc(107, "doThing", 7, reinterpret_cast<const void*>(&m_one), 1, 0, TAVUN_FUNCTION_GC_ABI);
    auto placeholder = objects::class_info(107);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->name, "");
    tavun_register_class(107, "Seven", 5, 0, "+a", 2, nullptr, 0, 0);
    // Comes after the class on purpose: unlike a method, an initializer does not create the record
    // it belongs to.
    tavun_register_class_initializer(107, reinterpret_cast<const void*>(&init_noop));
    ASSERT_TRUE(objects::find_method(107, "DOTHING"));
    EXPECT_EQ(objects::find_method(107, "dothing")->name, "doThing");
    // Registered again (as every request of the server does): methods and
    // initializer stay, the rest is replaced.
    tavun_register_class(107, "Seven", 5, 0, "+a\n+b", 5, nullptr, 0, 0);
    EXPECT_TRUE(objects::find_method(107, "doThing"));
    EXPECT_EQ(objects::class_initializer(107), reinterpret_cast<const void*>(&init_noop));
    EXPECT_EQ(objects::class_info(107)->properties.size(), 2u);
}

TEST(Registration, LaterMethodOfSameLowerCaseNameWins) {
    tavun_register_class(108, "Eight", 5, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_method_gc(108, "getX", 4, reinterpret_cast<const void*>(&m_one), 1, 0, TAVUN_FUNCTION_GC_ABI);
    // Both spellings fold to the key "getx", so this call replaces the whole earlier entry: name,
    // address and ABI. This form takes no ABI argument and records 0.
    tavun_register_method(108, "GETX", 4, reinterpret_cast<const void*>(&m_two), 1, 0);
    auto rec = objects::class_info(108);
    ASSERT_EQ(rec->methods.size(), 1u);
    auto m = objects::find_method(108, "getx");
    EXPECT_EQ(m->name, "GETX");
    EXPECT_EQ(m->entry, reinterpret_cast<const void*>(&m_two));
    EXPECT_EQ(m->abi, 0u);
}

TEST(Registration, GrowingLeavesEmptySlots) {
    tavun_register_class(3012, "Far", 3, 0, nullptr, 0, nullptr, 0, 0);
    // Ids index the table from 0, so id 3012 needs at least 3013 places. The check is not an exact
    // count because tests in the same process share the table and may register higher ids.
    EXPECT_GE(objects::class_count(), 3013u);
    // Relies on no test in this process registering id 3011.
    EXPECT_FALSE(objects::class_info(3011));
    EXPECT_EQ(objects::is_interface_id(3011), objects::InterfaceAnswer::NoClass);
    EXPECT_EQ(objects::is_interface_id(3012), objects::InterfaceAnswer::NotInterface);
    EXPECT_FALSE(objects::class_info(999999));
}

TEST(Registration, InitializerForUnregisteredIdIsDropped) {
    // Needs an id that no earlier call has registered; with a record already in place the
    // initializer would be kept.
    tavun_register_class_initializer(3100, reinterpret_cast<const void*>(&init_noop));
    tavun_register_class(3100, "LateInit", 8, 0, nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(objects::class_initializer(3100), nullptr);
}

TEST(Registration, InterfaceFlagAndTextLines) {
    std::string lines = "\nCountable\n\nJsonSerializable\r\n";
    // The final argument, 2, is the flags value: it comes back from class_flags_of and makes
    // is_interface_id answer Interface, where class 3012 with flags 0 gets NotInterface.
    tavun_register_class(110, "Shape", 5, 0, nullptr, 0, lines.data(), lines.size(), 2);
    EXPECT_EQ(objects::is_interface_id(110), objects::InterfaceAnswer::Interface);
    EXPECT_EQ(objects::class_flags_of("\\shape"), 2u);
    // Blank lines are skipped and only "\n" ends a line, so the "\r" stays in the second name.
    EXPECT_EQ(objects::class_info(110)->interface_lines,
              (std::vector<std::string>{"Countable", "JsonSerializable\r"}));
}

using RegistrationDeathTest = ::testing::Test;
TEST(RegistrationDeathTest, MethodAbiMismatchEndsTheProcess) {
    // The last argument, 1, replaces the TAVUN_FUNCTION_GC_ABI passed elsewhere. EXPECT_DEATH runs
    // the call in a child process, so the test process lives on, and matches stderr against a
    // regular expression, hence the escaped brackets.
    EXPECT_DEATH(tavun_register_method_gc(111, "f", 1, reinterpret_cast<const void*>(&m_one), 1, 0, 1),
                 "\\[Tavun GC\\] root protocol error: compiled method root ABI mismatch");
}

}  // namespace
