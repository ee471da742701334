// The launcher's tables and tick: the launch-ticket answer in each of its
// outcomes, build polling, the tick's walks and their failures, the
// version order beside php-cli's version_compare, whether a recorded
// process still runs, the id check before a request, the dry run, reset.
#include <unistd.h>

#include "launcher_test.h"
#define CHMOD_REFUSAL_DEFINES_CHMOD
#include "support/chmod_refusal.h"
#include "support/env.h"

using namespace launcher_test;

namespace {

std::vector<std::string>& closed_popups() {
    static std::vector<std::string> c;
    return c;
}
Pval record_popup(Pval app) {
    closed_popups().push_back(text(tavun_strval(app)));
    return tavun_pval_null();
}

class Tick : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("openssl");
        REQUIRE_TOOL("php");
        static bool registered = false;
        if (!registered) {
            tavun::compiled::register_function("launcher_test_popup", record_popup, 1);
            registered = true;
        }
    }
    void TearDown() override {
        tavun::support::env_unset("HALVEX_LAUNCH_DRY_RUN");
        tavun::support::env_unset("PEMTOR_LAUNCH_DRY_RUN");
        // Let download threads end before the backend goes.
        desk_.run_until([&] { return tavun_array_count(desk_.table(launcher::L_DOWNLOADS)) == 0 &&
                                     tavun_array_count(desk_.table(launcher::L_STARTS)) == 0; }, 30000);
    }
    static Signer& signer() {
        static Signer s;
        return s;
    }
    Release base() const {
        Release r;
        r.artifact = artifact_of("art1", std::string(1024, 'x'));
        return r;
    }
    Pval plan_for(const Release& r) {
        return launcher::launcher_prepare(desk_.launcher(), J(r.answer_json(signer())), S(r.app), S(r.user),
                                          S("应用一"), tavun_pval_bool(false));
    }
    // The launch-ticket answer as the API client delivers it.
    void answer(const std::string& result_json, bool background = false, const std::string& token = "session-1",
                int64_t generation = 0, const std::string& app = "app1") {
        launcher::launcher_ticket_answer(J(result_json), S(app), S("u1"), S("应用一"), desk_.notice(), tavun_pval_null(),
                                         tavun_pval_bool(background), S(token), tavun_pval_int(generation),
                                         desk_.launcher());
    }
    void mark_busy(const std::string& app = "app1") {
        desk_.set(launcher::L_BUSY, tavun_array_set(J(desk_.table_json(launcher::L_BUSY)), S(app), tavun_pval_int(0)));
    }
    bool busy(const std::string& app = "app1") { return desk_.has(launcher::L_BUSY, app); }
    std::string data() { return text(halvex::app::prop(client_.config(), "dataDirectory")); }

    BuildUnder build_{signer()};
    Client client_{[](const BackendRequest& r) {
        if (r.path.rfind("/api/v1/artifacts/", 0) == 0) return BackendReply::refusal(404, "\"gone\"", "交付文件不存在");
        return BackendReply::refusal(503, "\"busy\"", "服务繁忙");
    }};
    Desk desk_{client_};
};

const std::string BUILD = "bld" + std::string(40, 'c');

std::string build_answer(const std::string& id, const std::string& url, const std::string& state = "building") {
    return "{\"ok\":true,\"status\":200,\"data\":{\"state\":\"" + state + "\",\"build_id\":" + json(S(id)) +
           ",\"status_url\":" + json(S(url)) + ",\"release_id\":\"rel1\"},\"unknown\":false}";
}

}  // namespace

TEST_F(Tick, TicketAnswersThatEndOrWait) {
    const std::string url = "/api/v1/builds/" + BUILD + "?app_id=app1";
    // Another session or another page: nothing changes, the mark included.
    mark_busy();
    answer("{\"ok\":false,\"message\":\"失败\"}", false, "session-0");
    answer("{\"ok\":false,\"message\":\"失败\"}", false, "session-1", 7);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(notices().empty());
    // A failed request: the mark goes; the text only when someone waits.
    answer("{\"ok\":false,\"message\":\"服务繁忙\"}");
    EXPECT_FALSE(busy());
    mark_busy();
    answer("{\"ok\":false,\"message\":\"服务繁忙\"}", true);
    EXPECT_FALSE(busy());
    EXPECT_EQ(notices(), (std::vector<std::string>{"服务繁忙"}));
    // Build ids and status paths that are not exactly the expected form.
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"bld" + std::string(40, 'C'), ""}, {"bld" + std::string(39, 'c'), ""}, {"bld" + std::string(41, 'c'), ""},
             {BUILD + "\n", ""}, {BUILD, "/api/v1/builds/" + BUILD + "?app_id=app2"},
             {BUILD, "/api/v1/builds/" + BUILD + "?app_id=app1&x=1"}}) {
        notices().clear();
        mark_busy();
        answer(build_answer(id, path.empty() ? "/api/v1/builds/" + id + "?app_id=app1" : path));
        EXPECT_EQ(notices(), (std::vector<std::string>{"构建任务信息无效"})) << json(S(id)) << path;
        EXPECT_FALSE(busy());
    }
    // The status path carries the id as rawurlencode writes it.
    EXPECT_EQ(php("echo rawurlencode($argv[1]);", {"app_1-X"}), "app_1-X");
    notices().clear();
    mark_busy();
    answer(build_answer(BUILD, url, "failed"));
    EXPECT_EQ(notices(), (std::vector<std::string>{"应用准备失败，请再次点击打开应用重试"}));
    // A build in progress is recorded and waits; the mark stays.
    notices().clear();
    mark_busy();
    answer(build_answer(BUILD, url, "queued"));
    EXPECT_EQ(notices(), (std::vector<std::string>{"正在准备应用…"}));
    EXPECT_TRUE(busy());
    Pval record = tavun_array_get(desk_.table(launcher::L_BUILDS), S("app1"));
    EXPECT_EQ(json(tavun_array_get(record, S("next"))), std::to_string(now_s() + 2));
    EXPECT_EQ(json(tavun_array_get(record, S("active"))), "false");
    EXPECT_EQ(json(tavun_array_get(record, S("url"))), json(S(url)));
    // A ready answer whose download path differs in one character.
    Release r = base();
    std::string ready = r.answer_json(signer());
    ready.replace(ready.find("/download\""), 9, "/Download");
    notices().clear();
    mark_busy();
    answer("{\"ok\":true,\"data\":" + ready + "}");
    EXPECT_EQ(notices(), (std::vector<std::string>{"交付下载地址无效"}));
    EXPECT_FALSE(busy());
    EXPECT_EQ(tavun_array_count(desk_.table(launcher::L_DOWNLOADS)), 0u);
    // No state at all is a ready release: it goes to the gate.
    notices().clear();
    mark_busy();
    answer("{\"ok\":true,\"data\":{\"artifact\":{}}}");
    EXPECT_EQ(notices(), (std::vector<std::string>{"交付签名无法验证，请更新Halvex或联系管理员"}));
    // A good answer whose package is not on disk: downloaded, quietly when
    // in the background.
    notices().clear();
    mark_busy();
    answer("{\"ok\":true,\"data\":" + r.answer_json(signer()) + "}", true);
    EXPECT_TRUE(notices().empty());
    ASSERT_EQ(tavun_array_count(desk_.table(launcher::L_DOWNLOADS)), 1u);
    EXPECT_TRUE(busy());
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(tavun_array_get(desk_.table(launcher::L_DOWNLOADS), tavun_pval_int(0)),
                                                   S("prepared")), S("download_job"))),
              json(J("{\"origin\":" + json(halvex::app::prop(client_.config(), "origin")) +
                     ",\"method\":\"GET\",\"path\":\"/api/v1/artifacts/art1/download\",\"token\":\"dl-ticket-art1\"}")));
    // The download is refused; the tick ends the opening with the text.
    ASSERT_TRUE(desk_.run_until([&] { return !busy(); }, 30000));
    EXPECT_EQ(notices(), (std::vector<std::string>{"交付文件不存在"}));
}

TEST_F(Tick, ABackgroundTicketWhileRunningFollowsVersionCompare) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"1.0.0", "1.0.1"}, {"1.10", "1.9"},   {"1.0.0-beta", "1.0.0"}, {"1.0rc1", "1.0"},
        {"2", "1.99.99"},   {"1.0", "1.0.0"},   {"1.0-dev", "1.0-alpha"}, {"1.0pl1", "1.0"}};
    for (const auto& [offered, running] : pairs) {
        Release old = base();
        old.release = "relR";
        old.version = running;
        Release fresh = base();
        fresh.release = "rel2";
        fresh.version = offered;
        fresh.artifact = artifact_of("art2", std::string(100, 'y'));
        Pval entry = plan_for(old);
        desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), entry));
        desk_.set(launcher::L_DOWNLOADS, tavun_new_array());
        mark_busy();
        answer("{\"ok\":true,\"data\":" + fresh.answer_json(signer()) + "}", true);
        const bool older = php("echo version_compare($argv[1], $argv[2], '<') ? 'older' : 'newer';", {offered, running}) == "older";
        EXPECT_EQ(!busy(), older) << offered << " vs " << running;
        EXPECT_EQ(tavun_array_count(desk_.table(launcher::L_DOWNLOADS)), older ? 0u : 1u) << offered << " vs " << running;
    }
    // The same release and artifact: the context file and the receipt are
    // written again and the plan is merged into the running entry.
    Release same = base();
    Pval entry = plan_for(same);
    entry = tavun_array_set(entry, S("context_file"), S(data() + "/apps/app1/rel1/launch-art1-u1.json"));
    entry = tavun_array_set(entry, S("pid"), tavun_pval_int(12345));
    desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), entry));
    desk_.set(launcher::L_DOWNLOADS, tavun_new_array());
    mark_busy();
    answer("{\"ok\":true,\"data\":" + same.answer_json(signer()) + "}", true);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tavun_array_count(desk_.table(launcher::L_DOWNLOADS)), 0u);
    EXPECT_EQ(mode_of(data() + "/apps/app1/rel1/launch-art1-u1.json"), 0600);
    EXPECT_TRUE(std::filesystem::exists(text(launcher::launcher_receipt_path(desk_.launcher(), S("app1"), S("u1")))));
    Pval merged = tavun_array_get(desk_.table(launcher::L_RUNNING), S("app1"));
    EXPECT_EQ(json(tavun_array_get(merged, S("pid"))), "12345");
    EXPECT_EQ(json(tavun_array_get(merged, S("background"))), "true");
}

TEST_F(Tick, BuildStatusAnswers) {
    const std::string url = "/api/v1/builds/" + BUILD + "?app_id=app1";
    const auto recorded = [&] {
        mark_busy();
        notices().clear();
        answer(build_answer(BUILD, url, "building"));
        notices().clear();
        return tavun_share(tavun_array_get(desk_.table(launcher::L_BUILDS), S("app1")));
    };
    const auto status = [&](Pval record, const std::string& result) {
        launcher::launcher_build_answer(J(result), S("app1"), record, desk_.launcher());
    };
    struct Case {
        std::string result, want;
    };
    const std::string data_of = "{\"ok\":true,\"data\":{\"build_id\":\"" + BUILD + "\",";
    for (const Case& c : std::vector<Case>{
             {"{\"ok\":false,\"message\":\"网络不可用\"}", "网络不可用"},
             {data_of + "\"state\":\"building\"}}", ""},
             {data_of + "\"release_id\":\"rel1\",\"state\":\"failed\"}}", "应用准备失败，请再次点击打开应用重试"},
             {data_of + "\"release_id\":\"rel1\"}}", "应用准备失败，请再次点击打开应用重试"},
             {data_of + "\"release_id\":\"rel1\",\"state\":\"Ready\"}}", "应用准备失败，请再次点击打开应用重试"},
             {data_of + "\"release_id\":\"rel9\",\"state\":\"ready\"}}", "构建任务信息不一致"}}) {
        Pval record = recorded();
        status(record, c.result);
        EXPECT_EQ(notices(), (c.want.empty() ? std::vector<std::string>{"构建任务信息不一致"} : std::vector<std::string>{c.want}))
            << c.result;
        EXPECT_FALSE(busy());
        EXPECT_FALSE(desk_.has(launcher::L_BUILDS, "app1"));
    }
    // In progress: asked again two seconds on, one question at a time.
    Pval record = recorded();
    desk_.set(launcher::L_BUILDS, tavun_array_set(tavun_new_array(), S("app1"),
                                                  tavun_array_set_cow(tavun_share(record), S("next"), tavun_pval_int(now_s() + 1))));
    launcher::launcher_tick(desk_.launcher());
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(desk_.table(launcher::L_BUILDS), S("app1")), S("active"))), "false");
    desk_.set(launcher::L_BUILDS, tavun_array_set(tavun_new_array(), S("app1"),
                                                  tavun_array_set_cow(tavun_share(record), S("next"), tavun_pval_int(now_s()))));
    launcher::launcher_tick(desk_.launcher());
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(desk_.table(launcher::L_BUILDS), S("app1")), S("active"))), "true");
    status(record, data_of + "\"release_id\":\"rel1\",\"state\":\"validating\"}}");
    Pval waiting = tavun_array_get(desk_.table(launcher::L_BUILDS), S("app1"));
    EXPECT_EQ(json(tavun_array_get(waiting, S("active"))), "false");
    EXPECT_EQ(json(tavun_array_get(waiting, S("next"))), std::to_string(now_s() + 2));
    EXPECT_TRUE(busy());
    // An answer for a build the record no longer names changes nothing.
    Pval older = tavun_array_set_cow(tavun_share(record), S("id"), S("bld" + std::string(40, 'd')));
    status(older, "{\"ok\":false,\"message\":\"x\"}");
    EXPECT_TRUE(desk_.has(launcher::L_BUILDS, "app1"));
    // Ready: the record goes and a ticket naming the build is asked for.
    status(record, data_of + "\"release_id\":\"rel1\",\"state\":\"ready\"}}");
    EXPECT_FALSE(desk_.has(launcher::L_BUILDS, "app1"));
    EXPECT_TRUE(busy());
    // (The status question the tick sent above reaches the backend too.)
    const auto ticket = [&] {
        for (const auto& q : client_.backend().requests())
            if (q.method == "POST") return q.body;
        return std::string();
    };
    ASSERT_TRUE(desk_.run_until([&] { return !ticket().empty(); }, 30000));
    EXPECT_NE(ticket().find("\"retry_build\":false,\"build_id\":\"" + BUILD + "\""), std::string::npos);
    // Signed out: the record and its mark go at the next tick.
    recorded();
    halvex::api::async_api_reset(desk_.api(), S(""));
    launcher::launcher_tick(desk_.launcher());
    EXPECT_FALSE(desk_.has(launcher::L_BUILDS, "app1"));
    EXPECT_FALSE(busy());
}

TEST_F(Tick, ARunningProcessIsItsIdAndItsStartStamp) {
    const int self = static_cast<int>(::getpid());
    std::string stamp = sh("LC_ALL=C ps -p " + std::to_string(self) + " -o lstart=");
    stamp = stamp.substr(0, stamp.find_last_not_of(" \n") + 1);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto running_with = [&](const std::string& entry_json) {
        desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), J(entry_json)));
        return tavun_is_truthy(launcher::launcher_is_running(desk_.launcher(), S("app1")));
    };
    const std::string pid = "\"pid\":" + std::to_string(self);
    const struct {
        std::string entry;
        bool running;
    } cases[] = {
        {"{" + pid + ",\"process\":{" + pid + ",\"stamp\":" + json(S(stamp)) + ",\"file\":" + json(S(exe)) + "}}", true},
        // The executable is not compared: a started script runs as its
        // interpreter, not as the file that was started.
        {"{" + pid + ",\"process\":{" + pid + ",\"stamp\":" + json(S(stamp)) + ",\"file\":\"/bin/sh\"}}", true},
        // The same id with another start stamp: the id was reused.
        {"{" + pid + ",\"process\":{" + pid + ",\"stamp\":\"Thu Jan  1 00:00:00 1970\"}}", false},
        // A live pid without a process record (or another one's) is running.
        {"{" + pid + "}", true},
        {"{" + pid + ",\"process\":{\"pid\":0}}", true},
        {"{\"pid\":0}", false},
        {"{}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(running_with(c.entry), c.running) << c.entry;

    // A script the launcher started reads as running while it runs.
    Scratch dir;
    const std::string script = dir / "app.sh";
    write_file(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    Pval process = halvex::apps::platform_process_spawn(S(script), S(dir / "ctx.json"), S("linux"), S(dir.path()));
    ASSERT_EQ(TAVUN_TYPE_CODE(process), TAVUN_T_ARRAY) << json(process);
    const int64_t child = static_cast<int64_t>(tavun_array_get(process, S("pid")).payload);
    desk_.pids().push_back(static_cast<int>(child));
    Pval entry = tavun_array_set(J("{}"), S("pid"), tavun_pval_int(child));
    entry = tavun_array_set(entry, S("process"), process);
    desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), entry));
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_is_running(desk_.launcher(), S("app1"))));

    // An entry whose copy is gone is removed by the next open.
    running_with("{}");
    desk_.open("app1");
    EXPECT_FALSE(desk_.has(launcher::L_RUNNING, "app1"));
    EXPECT_EQ(notices(), (std::vector<std::string>{"正在获取可用版本…"}));
}

// The launch-context file and the receipt are written on a data folder
// that refuses chmod too: the mode is asked for, its refusal not looked at.
TEST_F(Tick, ContextAndReceiptAreWrittenWhereChmodIsRefused) {
    Pval plan = plan_for(base());
    plan = tavun_array_set(plan, S("context_file"), S(data() + "/ctx-refused.json"));
    {
        chmod_refusal::Refused refused;
        EXPECT_EQ(outcome([&] { return launcher::launcher_write_context(desk_.launcher(), plan); }), "null");
        launcher::launcher_remember(desk_.launcher(), plan);
    }
    EXPECT_NE(read_file(data() + "/ctx-refused.json").find("\"schema_version\":1"), std::string::npos);
    const std::string receipt =
        text(launcher::launcher_receipt_path(desk_.launcher(), S("app1"), S("u1")));
    EXPECT_EQ(json(J(read_file(receipt))), json(tavun_array_get(plan, S("receipt"))));
}

TEST_F(Tick, AnIdThatIsNoIdentifierIsNeverSent) {
    for (const std::string& app : std::vector<std::string>{"../app", "a b", "app%2F", std::string(129, 'a'), ""}) {
        notices().clear();
        desk_.open(app);
        EXPECT_EQ(notices(), (std::vector<std::string>{"正在获取可用版本…", "应用标识无效"})) << app;
        EXPECT_FALSE(busy(app));
    }
    desk_.run_until([] { return false; }, 300);
    EXPECT_TRUE(client_.backend().requests().empty());
    // A second open while one is under way only says so.
    notices().clear();
    mark_busy();
    desk_.open("app1");
    EXPECT_EQ(notices(), (std::vector<std::string>{"正在准备应用，请稍候"}));
}

TEST_F(Tick, DryRunsAndAFailureInTheStepAfterAStart) {
    Release r = base();
    Pval plan = plan_for(r);
    write_file(text(tavun_array_get(plan, S("file"))), r.artifact.bytes);
    const auto dry_run_of = [&](const char* name, const char* value) {
        // Through the runtime's environment lock: a start of the step
        // before may still be spawning its process, which copies the
        // environment under that lock.
        tavun::support::env_unset("HALVEX_LAUNCH_DRY_RUN");
        tavun::support::env_unset("PEMTOR_LAUNCH_DRY_RUN");
        if (value) tavun::support::env_set(name, value);
        launcher::launcher_start(desk_.launcher(), S("app1"), plan, desk_.notice(), tavun_pval_null());
        return json(tavun_array_get(tavun_array_get(desk_.table(launcher::L_STARTS), S("app1")), S("dry_run")));
    };
    EXPECT_EQ(dry_run_of("HALVEX_LAUNCH_DRY_RUN", "true"), "false");
    EXPECT_EQ(dry_run_of("HALVEX_LAUNCH_DRY_RUN", "yes"), "false");
    EXPECT_EQ(dry_run_of("HALVEX_LAUNCH_DRY_RUN", " 1"), "false");
    EXPECT_EQ(dry_run_of("PEMTOR_LAUNCH_DRY_RUN", "1"), "true");
    EXPECT_EQ(dry_run_of("HALVEX_LAUNCH_DRY_RUN", "1"), "true");
    // A dry run verifies and reports; the receipt of this plan cannot be
    // encoded, so opened fails: the tick ends the opening with the text
    // and a later open is not refused as "under way".
    notices().clear();
    mark_busy();
    Pval broken = tavun_array_set(J(json(plan)), S("receipt"), S("\xff"));
    launcher::launcher_start(desk_.launcher(), S("app1"), broken, desk_.notice(), tavun_pval_null());
    ASSERT_TRUE(desk_.run_until([&] { return !busy(); }, 30000));
    ASSERT_EQ(notices().size(), 3u) << ::testing::PrintToString(notices());
    EXPECT_EQ(notices()[0], "正在启动应用…");
    EXPECT_EQ(notices()[1], "交付已校验（测试模式未启动）");
    EXPECT_NE(notices()[2].find("UTF-8"), std::string::npos) << notices()[2];
    notices().clear();
    desk_.open("app1");
    EXPECT_NE(notices().front(), "正在准备应用，请稍候");
    // A file of the right size but other bytes: checked at the start; a
    // plan already downloaded ends with the text, another downloads again.
    tavun::support::env_unset("HALVEX_LAUNCH_DRY_RUN");
    // That open's own start ends first, its notices and all: on a loaded
    // machine it can still be verifying when the file is replaced.
    ASSERT_TRUE(desk_.run_until([&] { return !busy() && !desk_.has(launcher::L_STARTS, "app1"); }, 30000));
    // The file is replaced, not written over: the real starts above ran it,
    // and a file that is being executed cannot be opened for writing.
    const std::string file = text(tavun_array_get(plan, S("file")));
    write_file(file + ".new", std::string(1024, 'z'));
    ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    for (const bool downloaded : {true, false}) {
        notices().clear();
        mark_busy();
        Pval p = tavun_array_set(J(json(plan)), S("downloaded"), tavun_pval_bool(downloaded));
        p = tavun_array_set(p, S("download_job"), J("{\"origin\":" + json(halvex::app::prop(client_.config(), "origin")) +
                                                    ",\"method\":\"GET\",\"path\":\"/api/v1/artifacts/art1/download\",\"token\":\"t\"}"));
        launcher::launcher_start(desk_.launcher(), S("app1"), p, desk_.notice(), tavun_pval_null());
        ASSERT_TRUE(desk_.run_until([&] { return !desk_.has(launcher::L_STARTS, "app1"); }, 30000));
        if (downloaded) {
            EXPECT_EQ(notices(), (std::vector<std::string>{"正在启动应用…", "应用文件校验失败，未启动应用"}));
            EXPECT_FALSE(busy());
        } else {
            EXPECT_EQ(notices(), (std::vector<std::string>{"正在启动应用…", "正在下载应用…"}));
            ASSERT_TRUE(desk_.run_until([&] { return !busy(); }, 30000));
            EXPECT_EQ(notices().back(), "交付文件不存在");
        }
    }
}

TEST_F(Tick, EmptyTablesResetAndSignOut) {
    // The first tick with a session runs the refresh step at once.
    EXPECT_EQ(json(desk_.table(launcher::L_REFRESH_AT)), "0");
    launcher::launcher_tick(desk_.launcher());
    EXPECT_EQ(json(desk_.table(launcher::L_REFRESH_AT)), std::to_string(now_s() + 30));
    // A fresh reset only moves the generation on.
    launcher::launcher_reset(desk_.launcher());
    EXPECT_EQ(json(desk_.table(launcher::L_PAGE_GENERATION)), "1");
    for (uint32_t slot : {launcher::L_BUSY, launcher::L_RUNNING, launcher::L_BUILDS, launcher::L_DOWNLOADS,
                          launcher::L_STARTS, launcher::L_MOBILE_PAGE, launcher::L_UPDATE_POPUPS})
        EXPECT_EQ(desk_.table_json(slot), "[]") << slot;
    // Reset with work under way: popups closed, starts and downloads
    // cancelled until the tick collects them, desktop processes forgotten.
    Release r = base();
    Pval plan = plan_for(r);
    Pval job = J("{\"origin\":" + json(halvex::app::prop(client_.config(), "origin")) +
                 ",\"method\":\"GET\",\"path\":\"/api/v1/artifacts/art1/download\",\"token\":\"t\"}");
    mark_busy();
    launcher::launcher_download(desk_.launcher(), S("app1"), job, plan, desk_.notice(), tavun_pval_null());
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_storage_busy(desk_.launcher(), S("app1"))));
    desk_.set(launcher::L_BUSY, tavun_new_array());
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_storage_busy(desk_.launcher(), S("app1"))));
    EXPECT_FALSE(tavun_is_truthy(launcher::launcher_storage_busy(desk_.launcher(), S("app2"))));
    write_file(text(tavun_array_get(plan, S("file"))), r.artifact.bytes);
    tavun::support::env_set("HALVEX_LAUNCH_DRY_RUN", "1");
    launcher::launcher_start(desk_.launcher(), S("app1"), plan, desk_.notice(), tavun_pval_null());
    Pval bound[1] = {S("app7")};
    desk_.set(launcher::L_UPDATE_POPUPS, tavun_array_set(tavun_new_array(), S("app7"),
                                                        tavun_closure_new("launcher_test_popup", 19, bound, 1)));
    desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), plan));
    notices().clear();
    launcher::launcher_reset(desk_.launcher());
    EXPECT_EQ(closed_popups(), (std::vector<std::string>{"app7"}));
    EXPECT_EQ(desk_.table_json(launcher::L_RUNNING), "[]");
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(desk_.table(launcher::L_DOWNLOADS), tavun_pval_int(0)), S("cancelled"))),
              "true");
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(desk_.table(launcher::L_STARTS), S("app1")), S("cancelled"))), "true");
    // The cancelled results are dropped without a word.
    ASSERT_TRUE(desk_.run_until([&] { return tavun_array_count(desk_.table(launcher::L_DOWNLOADS)) == 0 &&
                                             tavun_array_count(desk_.table(launcher::L_STARTS)) == 0; }, 30000));
    EXPECT_TRUE(notices().empty()) << ::testing::PrintToString(notices());
    EXPECT_EQ(desk_.table_json(launcher::L_RUNNING), "[]");
    // Signed out: no refresh is asked for.
    halvex::api::async_api_reset(desk_.api(), S(""));
    desk_.set(launcher::L_REFRESH_AT, tavun_pval_int(0));
    launcher::launcher_tick(desk_.launcher());
    EXPECT_EQ(json(desk_.table(launcher::L_REFRESH_AT)), "0");
}

TEST_F(Tick, PhoneStartsBeforeTheAppletOpens) {
    Release r = base();
    Pval plan = plan_for(r);
    write_file(text(tavun_array_get(plan, S("file"))), r.artifact.bytes);
    Pval config = client_.config();
    tavun_object_set_prop(config.payload, config.tag, halvex::app::CONFIG_MOBILE, tavun_pval_bool(true));
    // A background start of an application that is not open: the receipt
    // is written, the opening ends, nothing is opened.
    mark_busy();
    Pval background = tavun_array_set(J(json(plan)), S("background"), tavun_pval_bool(true));
    launcher::launcher_start(desk_.launcher(), S("app1"), background, desk_.notice(), tavun_pval_null());
    EXPECT_FALSE(busy());
    EXPECT_FALSE(desk_.has(launcher::L_RUNNING, "app1"));
    EXPECT_TRUE(std::filesystem::exists(text(launcher::launcher_receipt_path(desk_.launcher(), S("app1"), S("u1")))));
    // A dry run checks the digest (not the size) on this thread and opens.
    tavun::support::env_set("HALVEX_LAUNCH_DRY_RUN", "1");
    mark_busy();
    notices().clear();
    launcher::launcher_start(desk_.launcher(), S("app1"), plan, desk_.notice(), tavun_pval_null());
    EXPECT_EQ(notices(), (std::vector<std::string>{"交付已校验（测试模式未启动）"}));
    EXPECT_FALSE(busy());
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(desk_.table(launcher::L_RUNNING), S("app1")), S("pid"))), "0");
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_is_running(desk_.launcher(), S("app1"))));
    write_file(text(tavun_array_get(plan, S("file"))), r.artifact.bytes + "!");
    EXPECT_EQ(outcome([&] {
                  return launcher::launcher_start(desk_.launcher(), S("app2"), plan, desk_.notice(), tavun_pval_null());
              }),
              "RuntimeException: 下载文件校验失败");
    // Without the dry run the applet is prepared, but only for an artifact
    // that names its trusted signers.
    tavun::support::env_unset("HALVEX_LAUNCH_DRY_RUN");
    EXPECT_EQ(outcome([&] {
                  return launcher::launcher_start(desk_.launcher(), S("app2"), plan, desk_.notice(), tavun_pval_null());
              }),
              "RuntimeException: 小程序签名信任信息缺失");
    EXPECT_EQ(tavun_array_count(desk_.table(launcher::L_MOBILE_JOBS)), 0u);
    tavun_object_set_prop(config.payload, config.tag, halvex::app::CONFIG_MOBILE, tavun_pval_bool(false));
}

TEST_F(Tick, RefreshAnswersThatAreIgnored) {
    Release r = base();
    Pval entry = plan_for(r);
    const std::string context = data() + "/apps/app1/rel1/launch-art1-u1.json";
    entry = tavun_array_set(entry, S("context_file"), S(context));
    desk_.set(launcher::L_RUNNING, tavun_array_set(tavun_new_array(), S("app1"), entry));
    const auto refresh = [&](const std::string& result) {
        std::filesystem::remove(context);
        launcher::launcher_runtime_answer(J(result), S("app1"), desk_.launcher());
        return std::filesystem::exists(context);
    };
    const auto ok = [](const std::string& config) { return "{\"ok\":true,\"data\":" + config + "}"; };
    // The same revision is applied again: the file is written anew.
    EXPECT_TRUE(refresh(ok(r.runtime_config(signer()))));
    // A failed request, another service interface, a signature that does
    // not verify, a plain field that differs: nothing is written.
    EXPECT_FALSE(refresh("{\"ok\":false,\"message\":\"x\"}"));
    Release other = r;
    other.api_major = "2";
    EXPECT_FALSE(refresh(ok(other.runtime_config(signer()))));
    Signer stranger;
    EXPECT_FALSE(refresh(ok(r.runtime_config(stranger))));
    std::string tampered = r.runtime_config(signer());
    tampered.replace(tampered.rfind("\"deployment_id\":\"dep1\""), 22, "\"deployment_id\":\"dep2\"");
    EXPECT_FALSE(refresh(ok(tampered)));
    // No running entry: nothing at all.
    desk_.set(launcher::L_RUNNING, tavun_new_array());
    EXPECT_FALSE(refresh(ok(r.runtime_config(signer()))));
    EXPECT_TRUE(notices().empty());
}
