// The update announcements (the desktop window with its size, flags and
// texts; the phone Dialog over the applet page and its waiting states) and
// the interface-adaptation offer: its decisions, the consent dialog with its
// buttons, Escape and Enter, the POST it leads to, and the stale choices
// and answers it drops.
#include "launcher_test.h"

namespace launcher_test {
// The tests take back() as the window opened last, so the ids have to come in order of opening.
std::vector<uint64_t> open_windows();
// A null value stands for a window without a close handler; the test checks for it before calling
// the result.
Pval close_handler(uint64_t id);
}  // namespace launcher_test

using namespace launcher_test;

namespace {

// Rebuilds a widget value from its bare id: the id is the payload, the low 32 bits of the tag hold
// the integer type and the high 32 bits the widget-handle mark. Without that mark the value would
// be a plain integer with the same payload.
Pval handle(uint64_t id) { return Pval{id, TAVUN_T_INT | (uint64_t{TAVUN_AUX_WIDGET_HANDLE} << 32)}; }
std::string window_xml(uint64_t id) {
    ui_canvas_render(handle(id));
    return text(halvex::ui::widget_call(handle(id), "exportXml", {}));
}
bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Finding this text in the client's tree is how the tests know that the consent dialog is open. It
// has to match the launcher's wording exactly, or the waits for the dialog run out their time.
const std::string DIALOG_TEXT =
    "此版本尚未适配桌面界面。是否在原应用上继续适配？会按实际模型用量扣费，已有版本仍可使用。";

// Fixture that joins the fake backend, the client and the launcher. The order of the members
// matters: build_ sets the platform and the key before desk_ creates the launcher, and the two
// adaptation_ fields exist before the backend handler that reads them. Destruction runs the other
// way, so desk_ kills its processes first and the build settings are restored after the client is
// gone.
class Offers : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("openssl");
        window_ = halvex::ui::make_widget("Window", {S("Halvex"), tavun_pval_int(1240), tavun_pval_int(840)});
        tavun_gc_roots_static(&window_);
        halvex::ui::widget_call(window_, "setContent", {halvex::ui::ui_text(S("首页"))});
        ui_app_run(window_);
        desk_.set(launcher::L_WINDOW, window_);
    }
    // One key serves all tests of the program, because making a 2048-bit RSA key for each fixture
    // would be slow. The first use is the initializer of build_, before SetUp runs.
    static Signer& signer() {
        static Signer s;
        return s;
    }
    // Writes into the config object that the API client and the launcher were created with, so a
    // test can change between desktop and phone without building a new desk. 6 is the length of
    // the name.
    void set_mobile(bool on) { tavun_object_set_named(client_.config(), "mobile", 6, tavun_pval_bool(on)); }
    // Puts the opening under way by hand, as app id => page generation. The current table is
    // copied through JSON, so marks of other applications stay; mark_busy(1) leaves app1 => 1.
    void mark_busy(int64_t generation = 0, const std::string& app = "app1") {
        desk_.set(launcher::L_BUSY,
                  tavun_array_set(J(desk_.table_json(launcher::L_BUSY)), S(app), tavun_pval_int(generation)));
    }
    // Looks for the key and not its value, so a mark holding generation 0 counts as busy too.
    bool busy(const std::string& app = "app1") { return desk_.has(launcher::L_BUSY, app); }
    // Calls the offer step directly, without launcher_open. The busy mark is set first, so that a
    // missing mark afterwards shows that the launcher released it.
    void offer(const std::string& answer_json) {
        mark_busy();
        launcher::launcher_offer_adaptation(desk_.launcher(), S("app1"), S("u1"), S("应用一"), desk_.notice(),
                                            tavun_pval_null(), J(answer_json));
    }
    // Counts over the whole life of the fixture, since the backend's request list is not cleared
    // between cases. Tests therefore compare with a running total or with a count taken earlier.
    size_t posts_to(const std::string& path) {
        size_t n = 0;
        for (const auto& r : client_.backend().requests())
            if (r.method == "POST" && r.path == path) n++;
        return n;
    }
    // The limit is 10000 ms of the test clock, which is 200 periods of 50 ms. Each period sleeps 3
    // ms of real time, so a wait that fails takes at least 0.6 s.
    bool settle(const std::function<bool()>& done) { return desk_.run_until(done, 10000); }
    void set_generation(int64_t g) { desk_.set(launcher::L_PAGE_GENERATION, tavun_pval_int(g)); }

    Pval window_{};
    BuildUnder build_{signer()};
    // Both fields are read at the time of each request, so a test can change the backend's answer
    // between two openings.
    std::string adaptation_state_ = "queued";
    bool adaptation_fails_ = false;
    Client client_{[this](const BackendRequest& r) {
        if (r.path == "/api/v1/apps/app1/ui-adaptations") {
            if (adaptation_fails_) return BackendReply::refusal(402, "\"insufficient_balance\"", "余额不足");
            return BackendReply::ok("{\"state\":\"" + adaptation_state_ + "\"}");
        }
        // A launch ticket gets this same answer each time, so every opening through the backend
        // leads to the consent dialog and never to a download.
        if (r.path == "/api/v1/apps/app1/launch-ticket")
            return BackendReply::ok("{\"state\":\"ui_adaptation_required\",\"can_adapt\":true,"
                                    "\"target_profile\":\"desktop\",\"base_release_id\":\"rel1\"}");
        return BackendReply::refusal(404, "\"not_found\"", "no");
    }};
    Desk desk_{client_};
};

// Feeds one answer per case straight into the offer step. Each has to end with exactly one notice,
// no dialog, no busy mark and no POST.
TEST_F(Offers, AnswersThatCannotBeActedOnEndTheOpeningWithTheirText) {
    const std::string cannot = "此版本尚未适配当前设备，请联系应用作者", under_way = "正在适配，请在原创作会话查看消息",
                      stalled = "适配尚未完成，请回原创作会话回复“继续”", invalid = "适配版本信息无效，请重新打开";
    struct Case {
        const char* answer;
        bool phone;
        std::string text;
    };
    // The rows also fix the order of the decisions. can_adapt must be the boolean true; 1, "true"
    // and null are refused. A task is judged before the target: {"state":"running"} without
    // target_profile gives the under-way text, not the invalid one. An empty task still counts as
    // a task and reads as stalled. Last, the profile must match the device, so the desktop answer
    // that is good on a desktop is invalid on the phone, and base_release_id must be a string, so
    // 7 fails.
    const std::vector<Case> cases = {
        {R"({"target_profile":"desktop","base_release_id":"r1"})", false, cannot},
        {R"({"can_adapt":1,"target_profile":"desktop","base_release_id":"r1"})", false, cannot},
        {R"({"can_adapt":"true","target_profile":"desktop","base_release_id":"r1"})", false, cannot},
        {R"({"can_adapt":null,"target_profile":"desktop","base_release_id":"r1"})", false, cannot},
        {R"({"can_adapt":true,"task":{"state":"queued"},"target_profile":"desktop","base_release_id":"r1"})", false,
         under_way},
        {R"({"can_adapt":true,"task":{"state":"submitting"}})", false, under_way},
        {R"({"can_adapt":true,"task":{"state":"running"}})", false, under_way},
        {R"({"can_adapt":true,"task":{"state":"verifying"}})", false, under_way},
        {R"({"can_adapt":true,"task":{"state":"failed"}})", false, stalled},
        {R"({"can_adapt":true,"task":{}})", false, stalled},
        {R"({"can_adapt":true,"task":[]})", false, stalled},
        {R"({"can_adapt":true,"target_profile":"mobile","base_release_id":"r1"})", false, invalid},
        {R"({"can_adapt":true,"target_profile":"desktop","base_release_id":"r1"})", true, invalid},
        {R"({"can_adapt":true,"base_release_id":"r1"})", false, invalid},
        {R"({"can_adapt":true,"target_profile":"desktop","base_release_id":7})", false, invalid},
        {R"({"can_adapt":true,"target_profile":"desktop"})", false, invalid},
    };
    for (const Case& c : cases) {
        set_mobile(c.phone);
        notices().clear();
        offer(c.answer);
        EXPECT_EQ(notices(), std::vector<std::string>{c.text}) << c.answer;
        EXPECT_FALSE(busy()) << c.answer;
        EXPECT_FALSE(has(client_.tree(), "适配界面")) << c.answer;
    }
    EXPECT_EQ(posts_to("/api/v1/apps/app1/ui-adaptations"), 0u);
}

// Each way of answering gets a full opening through the backend. Later parts reuse the same desk,
// so the notices are cleared before each part that checks them.
TEST_F(Offers, TheConsentDialogAndItsAnswers) {
    // The consent button and Enter (which presses the dialog's last
    // button, the consent) agree to the charge; the other button and
    // Escape decline.
    struct Case {
        const char* how;
        bool adapts;
    };
    const std::vector<Case> cases = {
        {"click 同意适配", true}, {"click 暂不适配", false}, {"Escape", false}, {"Enter", true}};
    // Expected total of adaptation POSTs so far: 1 after the consent click, still 1 after the two
    // refusals, and 2 after Enter.
    size_t posted = 0;
    for (const Case& c : cases) {
        notices().clear();
        desk_.open("app1");
        ASSERT_TRUE(settle([&] { return has(client_.tree(), DIALOG_TEXT); })) << c.how << client_.tree();
        EXPECT_TRUE(has(client_.tree(), "适配界面"));
        EXPECT_TRUE(busy()) << "the opening stays under way while the dialog is open";
        const std::string how = c.how;
        // A case that starts with "click " carries the button's label after those 6 bytes; the
        // other cases are names of keys.
        if (how.rfind("click ", 0) == 0) ASSERT_TRUE(client_.answer_dialog(how.substr(6))) << how;
        else client_.press_key(how);
        if (c.adapts) {
            // Consent has to wait for the POST and its answer, which arrive through the ticks.
            // Declining needs no request, so the other branch checks the mark at once, without
            // running a period.
            ASSERT_TRUE(settle([&] { return !busy(); })) << how;
            posted++;
            EXPECT_EQ(notices(), (std::vector<std::string>{"正在获取可用版本…", "正在提交适配任务…",
                                                           "已开始适配，可回原创作会话查看和继续交流；交付后再次打开即可"}));
        } else {
            EXPECT_FALSE(busy()) << how;
            // Declining ends with an empty notice, which replaces the progress text without
            // telling the user anything.
            EXPECT_EQ(notices(), (std::vector<std::string>{"正在获取可用版本…", ""})) << how;
        }
        EXPECT_FALSE(has(client_.tree(), DIALOG_TEXT)) << how;
        EXPECT_EQ(posts_to("/api/v1/apps/app1/ui-adaptations"), posted) << how;
    }
    // The request as sent, with the offer's idempotency key.
    const auto requests = client_.backend().requests();
    // Points into the local copy of the requests, so that copy has to live as long as the pointer
    // is used. The loop has no break and therefore keeps the last matching request.
    const BackendRequest* post = nullptr;
    for (const auto& r : requests)
        if (r.path == "/api/v1/apps/app1/ui-adaptations") post = &r;
    ASSERT_NE(post, nullptr);
    // Compared as text, so the order of the members and the absence of further ones are checked
    // too.
    EXPECT_EQ(post->body, "{\"base_release_id\":\"rel1\",\"target_profile\":\"desktop\",\"consent\":true}");
    EXPECT_EQ(post->header("idempotency-key").size(), 32u);

    // A failure shows the API client's message; an adapted version that is
    // ready opens the application again from a new launch ticket.
    adaptation_fails_ = true;
    notices().clear();
    desk_.open("app1");
    ASSERT_TRUE(settle([&] { return has(client_.tree(), DIALOG_TEXT); }));
    ASSERT_TRUE(client_.answer_dialog("同意适配"));
    ASSERT_TRUE(settle([&] { return !busy(); }));
    // Just the last notice is compared, since the progress texts come before it.
    EXPECT_EQ(notices().back(), "余额不足");
    adaptation_fails_ = false;
    adaptation_state_ = "ready";
    client_.press_key("Escape");
    const auto tickets = [&] { return posts_to("/api/v1/apps/app1/launch-ticket"); };
    desk_.open("app1");
    ASSERT_TRUE(settle([&] { return has(client_.tree(), DIALOG_TEXT); }));
    // Counted once the dialog is up, when this opening has already fetched its own ticket. One
    // more ticket after the consent can then come only from the launcher opening the application
    // again.
    const size_t before = tickets();
    ASSERT_TRUE(client_.answer_dialog("同意适配"));
    ASSERT_TRUE(settle([&] { return tickets() == before + 1; }));
    EXPECT_TRUE(busy()) << "the opening starts again";
}

// Calls the two callbacks directly with the page generation and token they would have held since
// the offer, to cover changes that happen while a dialog or a request is pending.
TEST_F(Offers, StaleChoicesAndAnswersOnlyReleaseTheirOwnOpening) {
    const Pval answer = J(R"({"can_adapt":true,"target_profile":"desktop","base_release_id":"rel1"})");
    tavun_gc_roots_static(const_cast<Pval*>(&answer));
    // Held values are passed in here, while the current ones live in the desk: the token is
    // "session-1" from its constructor and the generation is whatever set_generation stored last.
    const auto choose = [&](Pval choice, int64_t held_generation, const std::string& held_token) {
        launcher::launcher_adaptation_choice(choice, S("同意适配"), S("app1"), S("u1"), S("应用一"), desk_.notice(),
                                             tavun_pval_null(), answer, S("desktop"), S(held_token),
                                             S(std::string(32, 'a')), tavun_pval_int(held_generation), desk_.launcher());
    };
    // The page generation moved on: nothing is sent; the busy mark goes only
    // while it still holds the offer's generation.
    set_generation(1);
    mark_busy(0);
    notices().clear();
    choose(tavun_pval_int(1), 0, "session-1");
    EXPECT_FALSE(busy());
    // This mark belongs to a later opening, generation 1, while the choice still holds 0. Removing
    // it would let a stale dialog end an opening it does not own.
    mark_busy(1);
    choose(tavun_pval_int(1), 0, "session-1");
    EXPECT_TRUE(busy());
    EXPECT_TRUE(notices().empty());
    // The token changed since the offer, or the choice is not the consent
    // index: a quiet refusal.
    for (Pval c : {tavun_pval_int(0), tavun_pval_int(1), tavun_pval_int(-1), S("0"), tavun_pval_null()}) {
        mark_busy(1);
        notices().clear();
        // Integer 1 is the consent index, so that case holds an old token and the token check has
        // to refuse it. The other values hold the current token, so it is the choice itself that
        // is refused. The type is tested first because the payload is a plain number just for
        // integers.
        const bool consent = TAVUN_TYPE_CODE(c) == TAVUN_T_INT && c.payload == 1;
        choose(c, 1, consent ? "session-0" : "session-1");
        EXPECT_FALSE(busy());
        // With a matching generation the refusal still sends an empty notice, unlike the stale
        // generation above, which sends none.
        EXPECT_EQ(notices(), std::vector<std::string>{""});
    }
    EXPECT_EQ(posts_to("/api/v1/apps/app1/ui-adaptations"), 0u);

    // The answer: a stale generation releases only its own mark; a changed
    // token releases the opening without a message.
    const auto deliver = [&](const std::string& result, int64_t held_generation, const std::string& held_token) {
        launcher::launcher_adaptation_answer(J(result), S("app1"), S("u1"), S("应用一"), desk_.notice(),
                                             tavun_pval_null(), S(held_token), tavun_pval_int(held_generation),
                                             desk_.launcher());
    };
    const std::string started = R"({"ok":true,"data":{"state":"queued"}})";
    notices().clear();
    mark_busy(1);
    // Held generation 0 against a mark of 1: the mark stays. With the mark set back to 0 below,
    // the same answer removes it, although the page generation is still 1.
    deliver(started, 0, "session-1");
    EXPECT_TRUE(busy());
    mark_busy(0);
    deliver(started, 0, "session-1");
    EXPECT_FALSE(busy());
    mark_busy(1);
    deliver(started, 1, "session-0");
    EXPECT_FALSE(busy());
    EXPECT_TRUE(notices().empty());
    mark_busy(1);
    // A successful answer without data has no state to read and is reported as a started
    // adaptation.
    deliver(R"({"ok":true,"data":null})", 1, "session-1");
    EXPECT_EQ(notices(), std::vector<std::string>{"已开始适配，可回原创作会话查看和继续交流；交付后再次打开即可"});
}

// A running desktop copy of app1, recorded as its start recorded it.
class Announcements : public Offers {
protected:
    // Starts a real process and writes the running entry by hand, with rel1 as the running
    // release. The process value comes from the platform's own spawn call, so the launcher can
    // check it as it would after a normal start.
    void run_program() {
        const std::string program = build_program(dir_, "1", dir_.path());
        Pval process = halvex::apps::platform_process_spawn(S(program), S(dir_ / "ctx.json"), S("linux"),
                                                            S(dir_.path()));
        ASSERT_EQ(TAVUN_TYPE_CODE(process), TAVUN_T_ARRAY) << json(process);
        // The program pauses in an endless loop, so the pid is handed to the desk, whose
        // destructor kills it even when a test stops early.
        desk_.pids().push_back(static_cast<int>(tavun_array_get(process, S("pid")).payload));
        Pval entry = J(R"({"name":"应用一","release":{"app_id":"app1","release_id":"rel1"}})");
        entry = tavun_array_set(entry, S("process"), process);
        entry = tavun_array_set(entry, S("pid"), tavun_array_get(process, S("pid")));
        desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), entry));
    }
    void announce(const std::string& release) {
        launcher::launcher_announce_update(desk_.launcher(), S("app1"), S(release));
    }
    // Gives "null" both when the application has no running entry and when the entry has no
    // announced release; a release comes back as JSON, with its quotes.
    std::string announced() {
        return json(tavun_array_get_quiet(tavun_array_get_quiet(desk_.table(launcher::L_RUNNING), S("app1")),
                                          S("announced_release")));
    }
    size_t popups() { return tavun_array_count(desk_.table(launcher::L_UPDATE_POPUPS)); }
    Scratch dir_;
};

TEST_F(Announcements, DesktopWindowOncePerRelease) {
    // SetUp has already opened the main window, so the checks below compare with this count and
    // not with zero.
    const size_t windows = open_windows().size();
    // Nothing while the application does not run, for the running release,
    // or while the recorded process is gone.
    announce("rel2");
    EXPECT_EQ(open_windows().size(), windows);
    run_program();
    announce("rel1");
    EXPECT_EQ(open_windows().size(), windows);
    EXPECT_EQ(announced(), "null");

    announce("rel2");
    ASSERT_EQ(open_windows().size(), windows + 1);
    const uint64_t first = open_windows().back();
    const std::string xml = window_xml(first);
    EXPECT_TRUE(has(xml, "应用一 · 新版本准备中")) << xml;
    EXPECT_TRUE(has(xml, "你可以继续使用当前版本。")) << xml;
    EXPECT_TRUE(has(xml, "准备完成后会自动切换到新版。")) << xml;
    EXPECT_TRUE(has(xml, "知道了")) << xml;
    EXPECT_EQ(json(halvex::ui::widget_call(handle(first), "isResizable", {})), "false");
    EXPECT_EQ(json(halvex::ui::widget_call(handle(first), "isAlwaysOnTop", {})), "true");
    EXPECT_TRUE(has(xml, "width=\"410\"") && has(xml, "height=\"158\"")) << xml;
    EXPECT_EQ(announced(), "\"rel2\"");
    // Two separate records: announced_release stays with the running entry and keeps a release
    // from being announced twice, while the popup entry lasts as long as the window is open.
    EXPECT_EQ(popups(), 1u);

    // The same release again: nothing, also after the window was closed.
    announce("rel2");
    EXPECT_EQ(open_windows().size(), windows + 1);
    // A newer release closes the older window first.
    announce("rel3");
    ASSERT_EQ(open_windows().size(), windows + 1);
    const uint64_t second = open_windows().back();
    // The count is the same whether the old window stayed or was replaced, so the ids have to be
    // compared as well.
    EXPECT_NE(second, first);
    EXPECT_EQ(announced(), "\"rel3\"");
    // The user closes it with its own control: the handler answers true and
    // the entry goes; a later close does nothing.
    const Pval handler = close_handler(second);
    ASSERT_NE(TAVUN_TYPE_CODE(handler), TAVUN_T_NULL);
    // The guarded call reports an exception in r.threw, so a failing handler fails the check
    // instead of unwinding through the test.
    const auto r = tavun::compiled::call_guarded(handler, {});
    ASSERT_FALSE(r.threw);
    EXPECT_EQ(json(r.value), "true");
    halvex::ui::widget_call(handle(second), "close", {});
    EXPECT_EQ(popups(), 0u);
    launcher::launcher_close_update_popup(desk_.launcher(), S("app1"));
    // The popup entry is gone, but the running entry still names rel3 as announced, so no window
    // comes back.
    announce("rel3");
    EXPECT_EQ(open_windows().size(), windows);

    // The launcher closes an open one.
    announce("rel4");
    ASSERT_EQ(open_windows().size(), windows + 1);
    launcher::launcher_close_update_popup(desk_.launcher(), S("app1"));
    EXPECT_EQ(open_windows().size(), windows);
    EXPECT_EQ(popups(), 0u);

    // A process that has ended is not announced to.
    for (int pid : desk_.pids()) ::kill(pid, SIGKILL);
    // SIGKILL takes effect some time after kill returns. Without this wait the launcher could
    // still see a running process and announce rel5 to it.
    ASSERT_TRUE(desk_.run_until([&] { return !tavun_is_truthy(launcher::launcher_is_running(desk_.launcher(), S("app1"))); }, 10000));
    announce("rel5");
    EXPECT_EQ(open_windows().size(), windows);
}

// Walks the page record through its states by writing the launcher's tables directly; no applet is
// really loaded. The same rel2 is announced in each state, which works because the earlier states
// leave announced_release unset.
TEST_F(Announcements, PhoneDialogWaitsForThePageAndShowsTheFailure) {
    set_mobile(true);
    // A stand-in applet: any object the page record and the running entry
    // can hold identically.
    Pval applet = tavun_fn_json_decode(S("{}"), tavun_pval_bool(false), Pval{0, 0}, Pval{0, 0});
    tavun_gc_roots_static(&applet);
    // Has the same content as the first object, so the launcher can tell the two apart by identity
    // alone.
    Pval other = tavun_fn_json_decode(S("{}"), tavun_pval_bool(false), Pval{0, 0}, Pval{0, 0});
    tavun_gc_roots_static(&other);
    Pval status = halvex::ui::make_widget("Text", {S("正在打开应用一…")});
    tavun_gc_roots_static(&status);
    Pval entry = J(R"({"name":"应用一","release":{"app_id":"app1","release_id":"rel1"}})");
    entry = tavun_array_set(entry, S("applet"), applet);
    desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), entry));
    // Replaces the whole page record, so an update_release marker left by the step before is
    // dropped along with it.
    const auto page = [&](bool ready, bool failed) {
        Pval p = tavun_array_set(tavun_new_array(), S("app_id"), S("app1"));
        p = tavun_array_set(p, S("status"), status);
        p = tavun_array_set(p, S("ready"), tavun_pval_bool(ready));
        p = tavun_array_set(p, S("failed"), tavun_pval_bool(failed));
        desk_.set(launcher::L_MOBILE_PAGE, p);
    };
    const auto page_has = [&](const char* key) { return tavun_array_key_exists(S(key), desk_.table(launcher::L_MOBILE_PAGE)); };
    const std::string message = "你可以继续使用当前版本，准备完成后会自动切换到新版。";

    // No applet shown, or another one: nothing, not even the marker.
    page(true, false);
    desk_.set(launcher::L_MOBILE_APPLET, tavun_pval_null());
    announce("rel2");
    desk_.set(launcher::L_MOBILE_APPLET, other);
    announce("rel2");
    EXPECT_FALSE(page_has("update_release"));
    EXPECT_EQ(popups(), 0u);

    // Still opening: only the marker.
    desk_.set(launcher::L_MOBILE_APPLET, applet);
    page(false, false);
    announce("rel2");
    // While the page is opening, the release is noted on the page and not in the running entry.
    // That leaves rel2 unannounced, and the Dialog can still appear once the page is ready.
    EXPECT_TRUE(page_has("update_release"));
    EXPECT_EQ(popups(), 0u);
    EXPECT_EQ(announced(), "null");
    EXPECT_FALSE(has(client_.tree(), message));

    // Failed: the status line says a new version is coming; no Dialog.
    page(false, true);
    announce("rel2");
    // The launcher writes into the very widget stored under "status" in the page record, so the
    // text can be read back from it here.
    EXPECT_EQ(text(halvex::ui::widget_call(status, "getText", {})), "当前版本运行失败，正在准备新版…");
    EXPECT_EQ(popups(), 0u);
    EXPECT_EQ(announced(), "null");

    // Ready: the Dialog over the page, dismissed by its button.
    page(true, false);
    announce("rel2");
    EXPECT_EQ(popups(), 1u);
    EXPECT_EQ(announced(), "\"rel2\"");
    std::string tree = client_.tree();
    EXPECT_TRUE(has(tree, message)) << tree;
    EXPECT_TRUE(has(tree, "应用一 · 新版本准备中")) << tree;
    ASSERT_TRUE(client_.answer_dialog("知道了"));
    // Checked without running a period: pressing the button removes the popup entry at once.
    EXPECT_EQ(popups(), 0u);
    EXPECT_FALSE(has(client_.tree(), message));
    // A newer release replaces an open Dialog; the launcher can close it.
    announce("rel3");
    announce("rel4");
    EXPECT_EQ(popups(), 1u);
    tree = client_.tree();
    // popups() counts table entries, not what is on screen. Counting the message in the tree shows
    // that the rel3 Dialog was really taken down; if it were left behind, the count would be 2.
    size_t dialogs = 0;
    for (size_t at = tree.find(message); at != std::string::npos; at = tree.find(message, at + 1)) dialogs++;
    EXPECT_EQ(dialogs, 1u) << tree;
    launcher::launcher_close_update_popup(desk_.launcher(), S("app1"));
    EXPECT_EQ(popups(), 0u);
    EXPECT_FALSE(has(client_.tree(), message));
}

}  // namespace
