// The execution-progress box over its states and flags, its dots by the
// test clock, and the action cards under clicks and toggles.
#include "views_fixture.h"

using namespace views_test;

namespace {

// The test clock starts at a second whose remainder by 3 is 2: three dots.
constexpr const char* DOTS_AT_START = "···";

// A fresh view is built hidden, with both texts empty until the first tick or update writes them.
// hidden() reads visible="false" from the exported tree, so a text can be checked while its box is
// not shown.
TEST_F(Views, ProgressBoxStartsHiddenAndEmpty) {
    Pval view = ui::progress_view_new(pane());
    EXPECT_TRUE(hidden("execution-progress"));
    EXPECT_EQ(attr("execution-progress-title", "text"), "");
    EXPECT_EQ(attr("execution-progress-current", "text"), "");
    // A tick before any update: the title of no run, the current line
    // hidden, the box still hidden.
    ui::progress_view_tick(view);
    EXPECT_EQ(attr("execution-progress-title", "text"), "等待需求");
    EXPECT_TRUE(hidden("execution-progress-current"));
    EXPECT_TRUE(hidden("execution-progress"));
    EXPECT_EQ(attr("execution-progress", "background"), "#EEF1FF");
    EXPECT_EQ(attr("execution-progress", "radius"), "12");
}

// One view goes through the rows in order without being rebuilt, so each update also has to undo
// what the row before left behind. The third row, for instance, must hide the step line that the
// second one showed.
TEST_F(Views, ProgressBoxOverStatesAndFlags) {
    Pval view = ui::progress_view_new(pane());
    const std::string dots = DOTS_AT_START;
    // The title is compared even where shown is false: the "no run" and "delivered" rows expect a
    // title inside a hidden box.
    struct Case {
        const char* label;
        const char* run;
        bool offline, sending, pausing;
        bool shown;
        std::string title;
        const char* current;  // nullptr: the current line is hidden
    };
    // The rows fix the precedence. On the current line, sending wins over offline and over a stop
    // request, and offline wins over the run's own step. An empty array means no run and hides the
    // box, while a run whose state is null shows it. Delivered hides it too, until offline brings
    // it back. Going offline keeps the marker but drops the dots; pausing a run that awaits review
    // has no dots either, whereas pausing a queued one does.
    const Case cases[] = {
        {"no run", "[]", false, false, false, false, "等待需求", nullptr},
        {"running, building, a step", R"({"state":"running","stage":"building","progress":{"current":"编译模块"}})",
         false, false, false, true, "● 正在构建" + dots, "编译模块"},
        {"running without progress", R"({"state":"running","stage":"building"})", false, false, false, true,
         "● 正在构建" + dots, nullptr},
        {"stop requested with a step", R"({"state":"stop_requested","progress":{"current":"编译模块"}})", false, false,
         false, true, "● 正在请求暂停" + dots, "暂停请求已提交，等待执行端确认"},
        {"stop requested while sending", R"({"state":"stop_requested","progress":{"current":"x"}})", false, true,
         false, true, "● 正在发送需求" + dots, "正在提交这条消息，请勿重复发送"},
        {"offline while running", R"({"state":"running","stage":"building","progress":{"current":"编译模块"}})", true,
         false, false, true, "● 正在构建", "暂时无法连接Halvex，正在重新查询；不会重复提交任务"},
        {"sending and offline", R"({"state":"running"})", true, true, false, true, "● 正在发送需求",
         "正在提交这条消息，请勿重复发送"},
        {"pausing a run no longer in progress", R"({"state":"awaiting_review"})", false, false, true, true,
         "● 正在请求暂停", "等待后端确认暂停，已生成的内容会保留"},
        {"pausing a running run", R"({"state":"queued"})", false, false, true, true, "● 正在请求暂停" + dots,
         "等待后端确认暂停，已生成的内容会保留"},
        {"awaiting review", R"({"state":"awaiting_review"})", false, false, false, true, "等待回复", nullptr},
        {"awaiting review with a step", R"({"state":"awaiting_review","progress":{"current":"看一下"}})", false, false,
         false, true, "等待回复", "看一下"},
        {"offline, not in progress", R"({"state":"failed"})", true, false, false, true, "本轮未完成",
         "暂时无法连接Halvex，正在重新查询；不会重复提交任务"},
        {"delivered", R"({"state":"delivered"})", false, false, false, false, "已交付", nullptr},
        {"delivered and offline", R"({"state":"delivered"})", true, false, false, true, "已交付",
         "暂时无法连接Halvex，正在重新查询；不会重复提交任务"},
        {"sending without a run", "[]", false, true, false, true, "● 正在发送需求" + dots,
         "正在提交这条消息，请勿重复发送"},
        {"a null state", R"({"state":null,"progress":null})", false, false, false, true, "等待需求", nullptr},
    };
    for (const Case& c : cases) {
        // A failed EXPECT does not stop the loop, so the label tells which row a message belongs
        // to.
        SCOPED_TRACE(c.label);
        ui::progress_view_update(view, J(c.run), B(c.offline), B(c.sending), B(c.pausing));
        EXPECT_EQ(hidden("execution-progress"), !c.shown);
        EXPECT_EQ(attr("execution-progress-title", "text"), c.title);
        if (c.current) {
            EXPECT_FALSE(hidden("execution-progress-current"));
            EXPECT_EQ(attr("execution-progress-current", "text"), c.current);
        } else {
            EXPECT_TRUE(hidden("execution-progress-current"));
        }
    }
    // The flags default to false.
    ui::progress_view_update(view, J(R"({"state":"delivered"})"), omitted(), omitted(), omitted());
    // The last row left the box shown, so this checks a real change. Had the omitted offline flag
    // counted as true, the box would stay visible as in "delivered and offline".
    EXPECT_TRUE(hidden("execution-progress"));
}

TEST_F(Views, ProgressTickMovesOnlyTheDots) {
    Pval view = ui::progress_view_new(pane());
    Pval bound = view;
    // The 15 is the length of the function name and the last 1 the number of bound values; the 11
    // and 2 below do the same for setInterval and its arguments. Change a name and its length
    // together.
    Pval every_second[] = {I(1000), tavun_closure_new("views_test_tick", 15, &bound, 1)};
    tavun_call_static_dynamic("App", 3, "setInterval", 11, every_second, 2);
    ui::progress_view_update(view, J(R"({"state":"running","stage":"testing","progress":{"current":"跑测试"}})"),
                             B(false), B(false), B(false));
    std::vector<std::string> titles{attr("execution-progress-title", "text")};
    // The number of dots is the second's remainder by 3, plus one. From remainder 2 the steps
    // reach 0, 1 and 2, giving one, two and three dots, so the last title equals the first.
    for (int i = 0; i < 3; i++) {
        client().advance(1000);
        titles.push_back(attr("execution-progress-title", "text"));
        EXPECT_EQ(attr("execution-progress-current", "text"), "跑测试");
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"● 正在进行基本验证···", "● 正在进行基本验证·",
                                                "● 正在进行基本验证··", "● 正在进行基本验证···"}));
    // Offline: the marker stays, the dots stop.
    ui::progress_view_update(view, J(R"({"state":"running","stage":"testing"})"), B(true), B(false), B(false));
    // The tick is given just the view, so offline has to be remembered from the last update.
    // Without this step the check would miss a later tick that brings the dots back.
    client().advance(1000);
    EXPECT_EQ(attr("execution-progress-title", "text"), "● 正在进行基本验证");
}

TEST_F(Views, DesignCards) {
    // Desktop: no agreement box; the button always confirms with true.
    ui::actions_design(pane(), J(R"({"content":"做一个记账本","version":3})"), B(false), cb("confirm"));
    // Container and Column print bare because they have none of the keys id, text and label. The
    // content from the JSON does not appear here, while the phone card below prints it.
    EXPECT_EQ(outline("pane"),
              "Column id=pane\n"
              "  Container\n"
              "    Column\n"
              "      Text text=\"方案 v3 · 确认后开始开发\"\n"
              "      Text text=\"按实际消费扣账户余额，余额不足时停止；充值后可继续原任务。\"\n"
              "      Button id=confirm-design label=\"确认设计并开发\"\n");
    EXPECT_FALSE(client().exists("confirm-design-agreement"));
    client().click("confirm-design");
    EXPECT_EQ(log(), (std::vector<std::string>{"confirm true"}));

    // Phone: the agreement at the moment of each click.
    ui::widget_call(pane(), "clear", {});
    // Clearing leaves the phone card alone in the pane, so its outline is exact and confirm-design
    // names a single button.
    log().clear();
    ui::actions_design(pane(), J(R"({"content":"做一个记账本","version":2})"), B(true), cb("confirm"));
    EXPECT_EQ(outline("pane"),
              "Column id=pane\n"
              "  Container\n"
              "    Column\n"
              "      Text text=\"reruvid · 方案待确认\"\n"
              "      Text text=\"做一个记账本\"\n"
              "      Text text=\"按实际消费扣账户余额，余额不足时停止；充值后可继续原任务。\"\n"
              "      Checkbox id=confirm-design-agreement label=\"确认设计 v2\"\n"
              "      Button id=confirm-design label=\"确认并开始开发\"\n");
    // The box starts unticked and the button still calls back, passing false rather than blocking
    // the click.
    client().click("confirm-design");
    client().toggle("confirm-design-agreement");
    client().click("confirm-design");
    client().toggle("confirm-design-agreement");
    client().click("confirm-design");
    // Unticked, ticked, unticked again. A value captured when the card was built would give false
    // three times.
    EXPECT_EQ(log(), (std::vector<std::string>{"confirm false", "confirm true", "confirm false"}));
}

TEST_F(Views, ContinuationCard) {
    ui::actions_continuation(pane(), S("已达到步数上限，是否继续？"), cb("continue"));
    EXPECT_EQ(outline("pane"),
              "Column id=pane\n"
              "  Text text=\"已达到步数上限，是否继续？\"\n"
              "  Text text=\"会话和工作区已保留。确认后按 qvagent 配置的步数继续，按实际消费扣账户余额；暂不操作则保持等待。\"\n"
              "  Button id=continue-creation label=\"继续执行\"\n");
    client().click("continue-creation");
    // The argument is a fixed string, neither the question nor the button's label; its quotes come
    // from the JSON form that note() logs.
    EXPECT_EQ(log(), (std::vector<std::string>{"continue \"继续\""}));
}

TEST_F(Views, BalanceCardStates) {
    // One yuan is 1000000 minor units, so 1500000 shows as ¥1.50. The card hands the resume
    // callable a release, which note_callable stores in kept_callable() for the steps below.
    ui::actions_balance_resume(pane(), J(R"({"available_minor":1500000})"), B(false),
                               cb_of("views_test_callable", "resume"), cb("recharge"));
    EXPECT_EQ(outline("pane", {"id", "text", "label", "padding"}),
              "Column id=pane\n"
              "  Container padding=18\n"
              "    Column padding=8\n"
              "      Text text=\"充值后继续原任务\"\n"
              "      Text text=\"当前可用余额 ¥1.50\"\n"
              "      Text text=\"会话、工作区和已确认设计已保留。充值不会自动执行，点击继续任务后按实际消费扣余额。\"\n"
              "      Button id=continue-task label=\"继续任务\" padding=8 13\n"
              "      Button id=recharge-for-task label=\"前往充值\" padding=8 13\n");
    EXPECT_FALSE(disabled("continue-task"));
    // Idle -> continuing: one call however often it is clicked.
    client().click("continue-task");
    // The release has not been called yet, so the card is still continuing and this click must add
    // no log entry.
    client().click("continue-task");
    EXPECT_EQ(log(), (std::vector<std::string>{"resume"}));
    EXPECT_TRUE(disabled("continue-task"));
    // The release: idle again, and the next click continues again.
    tavun_call_callable(kept_callable(), nullptr, 0);
    EXPECT_FALSE(disabled("continue-task"));
    client().click("continue-task");
    EXPECT_EQ(log(), (std::vector<std::string>{"resume", "resume"}));
    // A stray second release changes nothing but the button.
    tavun_call_callable(kept_callable(), nullptr, 0);
    tavun_call_callable(kept_callable(), nullptr, 0);
    EXPECT_FALSE(disabled("continue-task"));

    // Without balance the card never continues; top-up still works.
    const std::pair<const char*, const char*> wallets[] = {
        {R"({"available_minor":0})", "¥0.00"}, {R"({"available_minor":-5})", "-¥0.000005"}, {"{}", "—"}};
    // Amounts show two decimals, or more where needed: -5 becomes -¥0.000005. A wallet without
    // available_minor shows a dash and counts as having no balance.
    for (const auto& [wallet, shown] : wallets) {
        SCOPED_TRACE(wallet);
        ui::widget_call(pane(), "clear", {});
        // Entries from earlier clicks would otherwise remain and break the exact comparison below.
        log().clear();
        ui::actions_balance_resume(pane(), J(wallet), B(true), cb_of("views_test_callable", "resume"),
                                   cb("recharge"));
        EXPECT_TRUE(disabled("continue-task"));
        client().click("continue-task");
        client().click("recharge-for-task");
        EXPECT_EQ(log(), (std::vector<std::string>{"recharge"}));
        // The phone card sits in the phone kit's white box.
        const std::string card = outline("pane", {"text", "padding", "radius"});
        EXPECT_NE(card.find("  Container padding=16 radius=14\n    Column padding=8\n"), std::string::npos) << card;
        // The closing quote is part of the search: without it, ¥0.00 would also match the start of
        // a longer amount such as ¥0.000005.
        EXPECT_NE(card.find(std::string("Text text=\"当前可用余额 ") + shown + "\""), std::string::npos) << card;
    }
}

}  // namespace
