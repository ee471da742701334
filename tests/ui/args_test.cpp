// Argument readers and widget handles. The integer, float, boolean and
// string rules are PHP's casts: each case is compared with php-cli 8.2's
// (int), (float), (bool) and (string) of the same value. Departures from
// the casts, each marked: an absent or null argument gives the reader's
// default, and the entry points' string rule gives "" for arrays.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "ops/object_link.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "ui/api/args.h"
#include "ui/mod/style.h"
#include "ui/widgets/ops.h"

using namespace uitest;
using namespace oracle;
using testsupport::Rooted;

namespace {

struct Cast {
    const char* php;  // the value as a PHP expression
    Pval v;
    // Departure: the runtime's float rule reads "-0" as the integer 0, so
    // (float) gives 0.0 where PHP's cast gives -0.0.
    bool float_departs = false;
};

TEST(Args, CastsMatchPhp) {
    if (!php_available()) {
        if (std::getenv("CI")) FAIL() << "php-cli is required in CI";
        GTEST_SKIP() << "php-cli not available";
    }
    Rooted held = testsupport::array_of({});
    const Cast cases[] = {
        {"true", B(true)},        {"false", B(false)},         {"0", I(0)},
        {"42", I(42)},            {"-7", I(-7)},               {"1.9", F(1.9)},
        {"-1.9", F(-1.9)},        {"1e19", F(1e19)},           {"-1e19", F(-1e19)},
        {"NAN", F(NAN)},          {"INF", F(INFINITY)},        {"-0.0", F(-0.0)},
        {"'  12abc'", S("  12abc")}, {"'abc'", S("abc")},      {"''", S("")},
        {"'0'", S("0")},          {"'1e19'", S("1e19")},       {"'-1e30'", S("-1e30")},
        {"'0.0'", S("0.0")},      {"' 3.5 '", S(" 3.5 ")},     {"'-0'", S("-0"), true},
        {"'0x1A'", S("0x1A")},    {"[]", L({})},               {"[1, 2]", L({I(1), I(2)})},
        {"9223372036854775807", I(INT64_MAX)}, {"2.5e-3", F(2.5e-3)},
    };
    std::vector<std::string> exprs;
    for (const Cast& c : cases) {
        exprs.push_back(std::string("tdump((int)(") + c.php + "))");
        exprs.push_back(std::string("tdump((float)(") + c.php + "))");
        exprs.push_back(std::string("tdump((bool)(") + c.php + "))");
        exprs.push_back(std::string("tdump((string)(") + c.php + "))");
    }
    std::vector<std::string> php = php_eval(exprs);
    ASSERT_EQ(php.size(), exprs.size());
    size_t i = 0;
    for (const Cast& c : cases) {
        const Pval* a = &c.v;
        EXPECT_EQ(typed_dump(I(api::int_arg(a, 1, 0, 99))), php[i++]) << "(int) " << c.php;
        const std::string& php_float = php[i++];
        if (c.float_departs)
            EXPECT_EQ(typed_dump(F(api::float_arg(a, 1, 0, 99.0))), typed_dump(F(0.0))) << "(float) " << c.php;
        else
            EXPECT_EQ(typed_dump(F(api::float_arg(a, 1, 0, 99.0))), php_float) << "(float) " << c.php;
        EXPECT_EQ(typed_dump(B(api::bool_arg(a, 1, 0, false))), php[i++]) << "(bool) " << c.php;
        EXPECT_EQ(typed_dump(S(api::string_arg(a, 1, 0, "default"))), php[i++]) << "(string) " << c.php;
    }
}

TEST(Args, DefaultsAndTheEntryPointRules) {
    Rooted held = testsupport::array_of({});
    const Pval args[] = {value::absent(), N(), L({I(1)}), I(4294967396), F(1.9)};
    // Departure: absent, null and an index past the count give the default.
    for (uint32_t index : {0u, 1u, 7u}) {
        EXPECT_EQ(api::int_arg(args, 5, index, 9), 9);
        EXPECT_EQ(api::float_arg(args, 5, index, 2.5), 2.5);
        EXPECT_TRUE(api::bool_arg(args, 5, index, true));
        EXPECT_EQ(api::string_arg(args, 5, index, "d"), "d");
        EXPECT_EQ(type_code(api::callback_arg(args, 5, index)), TAVUN_T_NULL);
    }
    EXPECT_EQ(api::int_arg(args, 2, 3, 5), 5);  // beyond the count, though an argument is there
    EXPECT_EQ(api::string_arg(args, 5, 2, ""), "Array");
    // Departure: the entry points give "" for arrays and 0 for absent and null.
    EXPECT_EQ(api::entry_string(args[2]), "");
    EXPECT_EQ(api::entry_string(args[1]), "");
    EXPECT_EQ(api::entry_string(I(12)), "12");
    EXPECT_EQ(api::entry_int(args[0]), 0);
    EXPECT_EQ(api::to_i32(args[3]), 100);
    EXPECT_EQ(api::to_i32(I(-1)), -1);
    EXPECT_EQ(api::to_i32(args[4]), 1);
}

// Objects whose slot 0 holds the next value, for handle_of's unwrapping.
std::vector<Pval> g_slots;
uint32_t slot_count(Pval o) { return o.payload < g_slots.size() ? 1 : 0; }
const Pval* slots(Pval o) { return &g_slots[o.payload]; }

TEST(Args, HandlesInsideObjects) {
    WidgetId w = make(WidgetKind::Text);
    ops::ObjectModel model = ops::object_model();
    model.slot_count = slot_count;
    model.slots = slots;
    ops::ObjectModel previous = ops::set_object_model(model);
    // Object i holds object i+1; object 9 holds the handle (unmarked).
    g_slots.clear();
    for (uint64_t i = 0; i < 9; i++) g_slots.push_back(Pval{i + 1, TAVUN_T_OBJECT});
    g_slots.push_back(Pval{w, TAVUN_T_INT});
    EXPECT_EQ(api::handle_of(Pval{9, TAVUN_T_OBJECT}), w);   // one object
    EXPECT_EQ(api::handle_of(Pval{2, TAVUN_T_OBJECT}), w);   // eight objects
    EXPECT_EQ(api::handle_of(Pval{1, TAVUN_T_OBJECT}), std::nullopt);  // nine
    EXPECT_EQ(api::handle_of(Pval{50, TAVUN_T_OBJECT}), std::nullopt);  // no first slot
    EXPECT_EQ(api::handle_of(handle_value(w)), w);
    EXPECT_EQ(api::handle_of(I(static_cast<int64_t>(w))), w);
    EXPECT_EQ(api::handle_of(F(static_cast<double>(w))), std::nullopt);
    EXPECT_EQ(api::handle_of(I(0)), std::nullopt);
    EXPECT_EQ(api::handle_of(I(static_cast<int64_t>(peek_next_widget_id()) + 5)), std::nullopt);
    ops::set_object_model(previous);
}

TEST(Args, AddChildrenFromAnArray) {
    Rooted held = testsupport::array_of({});
    WidgetId col = make(WidgetKind::Column), a = make(WidgetKind::Text), b = make(WidgetKind::Text);
    const Pval args[] = {L({handle_value(a), S("no"), I(static_cast<int64_t>(b)), I(0)})};
    api::add_children_arg(args, 1, 0, col);
    EXPECT_EQ(kind<kinds::Column>(col).children, (std::vector<WidgetId>{a, b}));
    api::add_children_arg(args, 1, 3, col);  // no argument there
    EXPECT_EQ(kind<kinds::Column>(col).children.size(), 2u);
}

TEST(Args, UnchangedSetterTest) {
    Rooted held = testsupport::array_of({});
    WidgetId t = make(WidgetKind::Text), win = make(WidgetKind::Window);
    widgets::set_text(t, "hello");
    widgets::apply_style_key(t, "bg", S("@primary"));
    widgets::apply_style_key(t, "width", I(40));
    struct Case {
        WidgetId id;
        const char* method;
        std::vector<Pval> args;
        bool unchanged;
    };
    const Case cases[] = {
        {t, "settext", {S("hello")}, true},
        {t, "settext", {S("other")}, false},
        {win, "settitle", {}, true},  // absent counts as the empty title
        {t, "setbg", {S("@primary")}, true},
        {t, "setbackgroundcolor", {I(0x2563eb)}, false},  // same colour, but no token
        {t, "setcolor", {N()}, true},
        {t, "setwidth", {I(40)}, true},
        {t, "setwidth", {S("40")}, true},
        {t, "setwidth", {}, false},
        {t, "setheight", {}, true},
        {t, "setheight", {N()}, true},
        {t, "setheight", {I(3)}, false},
        {t, "setvisible", {}, true},
        {t, "setvisible", {B(false)}, false},
        {t, "setenabled", {I(1)}, true},
        {t, "setdisabled", {B(false)}, true},
        {t, "setdisabled", {}, false},
        {t, "setfoo", {}, false},
        {0, "settext", {S("")}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(api::call_with_mutator(c.id, c.method, c.args.data(), static_cast<uint32_t>(c.args.size())),
                  c.unchanged)
            << c.method;
}

TEST(Args, PageMetaMovesANameToTheEnd) {
    on_fresh_thread([] {
        api::set_page_meta("title", "A");
        api::set_page_meta("description", "B");
        api::set_page_meta("title", "C");
        with_context([](UiContext& c) {
            using P = std::pair<std::string, std::string>;
            EXPECT_EQ(c.page_meta, (std::vector<P>{{"description", "B"}, {"title", "C"}}));
        });
        EXPECT_EQ(api::page_meta("title"), "C");
        EXPECT_EQ(api::page_meta("keywords"), std::nullopt);
    });
}

TEST(Args, TreeExpansionReachesEveryNode) {
    std::vector<TreeNode> roots(2);
    roots[0].children.resize(3);
    roots[0].children[1].children.resize(1);
    api::set_tree_expanded(roots, true);
    EXPECT_TRUE(roots[0].expanded && roots[1].expanded && roots[0].children[2].expanded);
    EXPECT_TRUE(roots[0].children[1].children[0].expanded);
    api::set_tree_expanded(roots, false);
    EXPECT_FALSE(roots[0].children[1].children[0].expanded);
}

}  // namespace
