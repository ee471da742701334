// The launcher's main road end to end on this machine: open → the build is
// polled → the ticket → the chunked download → a verified process start
// with a 0600 launch-context file → the receipt → a reopen from the
// receipt while the backend is unreachable → a background update that
// replaces the running process. The scripted backend plays the service.
#include "launcher_test.h"

using namespace launcher_test;

namespace {

constexpr size_t PIECE = 6000;

// The service: launch tickets (a build first, then the release in force),
// build status, artifact pieces and the runtime configuration.
struct Service {
    std::mutex m;
    bool down = false;
    int building_answers = 2;  // status answers "building" before "ready"
    bool build_first = true;
    Release current;
    std::string answer;  // the ready answer of `current`, signed
    std::string runtime_config = "{}";
    std::vector<Artifact> artifacts;
    const std::string build_id = "bld" + std::string(40, 'a');

    BackendReply operator()(const BackendRequest& r) {
        std::lock_guard<std::mutex> g(m);
        if (down) return BackendReply::dropped();
        if (r.method == "POST" && r.path == "/api/v1/apps/" + current.app + "/launch-ticket") {
            if (build_first && r.body.find("\"build_id\"") == std::string::npos)
                return BackendReply::ok("{\"state\":\"queued\",\"build_id\":\"" + build_id +
                                        "\",\"status_url\":\"/api/v1/builds/" + build_id + "?app_id=" + current.app +
                                        "\",\"release_id\":\"" + current.release + "\"}");
            return BackendReply::ok(answer);
        }
        if (r.method == "GET" && r.path == "/api/v1/builds/" + build_id + "?app_id=" + current.app) {
            const std::string state = building_answers-- > 0 ? "building" : "ready";
            return BackendReply::ok("{\"build_id\":\"" + build_id + "\",\"release_id\":\"" + current.release +
                                    "\",\"state\":\"" + state + "\"}");
        }
        if (r.method == "GET" && r.path == "/api/v1/apps/" + current.app + "/runtime-config")
            return BackendReply::ok(runtime_config);
        for (const Artifact& a : artifacts)
            if (r.method == "GET" && r.path.rfind("/api/v1/artifacts/" + a.id + "/download?offset=", 0) == 0) {
                if (r.header("authorization") != "Bearer dl-ticket-" + a.id)
                    return BackendReply::refusal(401, "\"invalid_launch_ticket\"", "过期");
                return BackendReply::ok(piece_json(a, static_cast<size_t>(offset_of(r)), PIECE));
            }
        return BackendReply::refusal(404, "\"not_found\"", "没有");
    }
};

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t nl = s.find('\n', at);
        out.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}
int pid_in(const std::string& record) { return record.rfind("pid ", 0) == 0 ? std::stoi(record.substr(4)) : 0; }

}  // namespace

TEST(LauncherFlow, OpenBuildDownloadStartReopenAndUpdate) {
    REQUIRE_TOOL("openssl");
    REQUIRE_TOOL("cc");
    REQUIRE_TOOL("php");
    Signer signer;
    BuildUnder build(signer);
    Scratch work;
    const std::string records = work / "records";
    std::filesystem::create_directory(records);
    Service service;
    const Artifact v1 = artifact_of("art1", read_file(build_program(work, "v1", records)));
    const Artifact v2 = artifact_of("art2", read_file(build_program(work, "v2", records)));
    ASSERT_GT(v1.bytes.size(), 2 * PIECE);
    service.current.artifact = v1;
    service.answer = service.current.answer_json(signer);
    service.artifacts = {v1, v2};
    Client client([&](const BackendRequest& r) { return service(r); });
    Desk desk(client);
    const std::string data = text(halvex::app::prop(client.config(), "dataDirectory"));

    // ---- the first opening: no receipt, a build in progress ----
    desk.open("app1");
    EXPECT_EQ(notices(), (std::vector<std::string>{"正在获取可用版本…"}));
    EXPECT_TRUE(desk.has(launcher::L_BUSY, "app1"));
    std::vector<std::pair<std::string, int64_t>> seen;  // request path, clock second
    size_t count = 0;
    const auto watch = [&] {
        const auto reqs = client.backend().requests();
        for (; count < reqs.size(); count++) seen.push_back({reqs[count].method + " " + reqs[count].path, now_s()});
    };
    ASSERT_TRUE(desk.run_until([&] {
        watch();
        return !desk.has(launcher::L_BUSY, "app1");
    })) << ::testing::PrintToString(notices());
    EXPECT_EQ(notices(), (std::vector<std::string>{"正在获取可用版本…", "正在准备应用…", "正在下载应用…",
                                                   "正在启动应用…", "已发起独立应用启动"}));
    // The requests in order: the ticket, three status questions two seconds
    // apart, the ticket naming the build, the pieces of the artifact.
    std::vector<std::string> paths;
    for (const auto& [p, t] : seen) paths.push_back(p);
    std::vector<std::string> want = {"POST /api/v1/apps/app1/launch-ticket"};
    for (int i = 0; i < 3; i++) want.push_back("GET /api/v1/builds/" + service.build_id + "?app_id=app1");
    want.push_back("POST /api/v1/apps/app1/launch-ticket");
    for (size_t off = 0; off < v1.bytes.size(); off += PIECE)
        want.push_back("GET /api/v1/artifacts/art1/download?offset=" + std::to_string(off));
    EXPECT_EQ(paths, want);
    for (int i = 1; i <= 3; i++) {
        EXPECT_GE(seen[i].second - seen[i - 1].second, 1) << i;
        EXPECT_LE(seen[i].second - seen[i - 1].second, 3) << i;
    }
    const auto reqs = client.backend().requests();
    EXPECT_EQ(reqs[0].body, "{\"os\":\"linux\",\"arch\":\"x86_64\",\"protocol_version\":2,\"retry_build\":true}");
    EXPECT_EQ(reqs[4].body, "{\"os\":\"linux\",\"arch\":\"x86_64\",\"protocol_version\":2,\"retry_build\":false,"
                            "\"build_id\":\"" + service.build_id + "\"}");
    EXPECT_EQ(reqs[0].header("idempotency-key").size(), 32u);
    EXPECT_NE(reqs[0].header("idempotency-key"), reqs[4].header("idempotency-key"));
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer session-1");

    // The process runs from the release directory with its context file.
    const std::string dir = data + "/apps/app1/rel1";
    const std::string context = dir + "/launch-art1-u1.json";
    ASSERT_TRUE(desk.run_until([&] { return std::filesystem::exists(records + "/record-v1"); }, 30000));
    const auto rec1 = lines_of(read_file(records + "/record-v1"));
    desk.pids().push_back(pid_in(rec1[0]));
    EXPECT_EQ(rec1[1], "arg --halvex-launch-context");
    EXPECT_EQ(rec1[2], "arg " + context);
    EXPECT_EQ(rec1[3], "cwd " + dir);  // a plain executable starts beside itself
    EXPECT_EQ(mode_of(context), 0600);
    EXPECT_EQ(mode_of(dir + "/art1.bin"), 0500);
    EXPECT_EQ(sha256_hex(read_file(dir + "/art1.bin")), v1.sha256);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
    // The context file is json_encode's text of the four members, as
    // php-cli writes it with JSON_UNESCAPED_UNICODE.
    const std::string plan_json = json(tavun_array_get(desk.table(launcher::L_RUNNING), S("app1")));
    const std::string expected_context = php(
        "$p = json_decode($argv[1], true); echo json_encode(['schema_version' => 1, 'app_id' => "
        "$p['release']['app_id'], 'runtime_config' => $p['runtime'], 'launch_context' => $p['launch_context']], "
        "JSON_UNESCAPED_UNICODE);",
        {plan_json});
    EXPECT_EQ(read_file(context), expected_context);
    EXPECT_EQ(rec1[4], "context " + expected_context);

    // The receipt: its name and contents as php-cli computes them.
    const std::string receipt =
        data + "/installed-" +
        php("echo hash('sha256', json_encode(['u1', 'app1', 'linux', 'x86_64'], JSON_THROW_ON_ERROR));") + ".json";
    ASSERT_TRUE(std::filesystem::exists(receipt));
    EXPECT_EQ(mode_of(receipt), 0600);
    EXPECT_EQ(read_file(receipt),
              php("$p = json_decode($argv[1], true); echo json_encode($p['receipt'], JSON_THROW_ON_ERROR);",
                  {plan_json}));
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_is_running(desk.launcher(), S("app1"))));
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_storage_busy(desk.launcher(), S("app1"))));

    // ---- the program ends; the backend is unreachable; the receipt opens it ----
    ::kill(pid_in(rec1[0]), SIGTERM);
    ASSERT_TRUE(desk.run_until(
        [&] { return !tavun_is_truthy(launcher::launcher_is_running(desk.launcher(), S("app1"))); }, 30000));
    std::filesystem::remove(records + "/record-v1");
    { std::lock_guard<std::mutex> g(service.m); service.down = true; }
    const size_t before = client.backend().requests().size();
    notices().clear();
    desk.open("app1");
    EXPECT_EQ(notices(), (std::vector<std::string>{"正在启动应用…"}));
    ASSERT_TRUE(desk.run_until([&] { return std::filesystem::exists(records + "/record-v1"); }, 30000));
    const auto again = lines_of(read_file(records + "/record-v1"));
    desk.pids().push_back(pid_in(again[0]));
    EXPECT_EQ(again[2], "arg " + context);
    // Started, then the background ticket fails quietly and the opening ends.
    ASSERT_TRUE(desk.run_until([&] { return !desk.has(launcher::L_BUSY, "app1"); }, 90000));
    EXPECT_EQ(notices(), (std::vector<std::string>{"正在启动应用…", "已发起独立应用启动"}));
    // Nothing was downloaded: only tickets and refreshes were asked for.
    for (size_t i = before; i < client.backend().requests().size(); i++)
        EXPECT_TRUE(client.backend().requests()[i].path == "/api/v1/apps/app1/launch-ticket" ||
                    client.backend().requests()[i].path == "/api/v1/apps/app1/runtime-config")
            << client.backend().requests()[i].path;
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_is_running(desk.launcher(), S("app1"))));

    // ---- a newer release while it runs: downloaded and swapped in ----
    {
        std::lock_guard<std::mutex> g(service.m);
        service.down = false;
        service.build_first = false;
        service.current.release = "rel2";
        service.current.version = "1.1.0";
        service.current.artifact = v2;
        service.answer = service.current.answer_json(signer);
    }
    notices().clear();
    desk.open("app1");
    EXPECT_TRUE(notices().empty());
    ASSERT_TRUE(desk.run_until([&] { return !desk.has(launcher::L_BUSY, "app1"); }));
    EXPECT_EQ(notices(), (std::vector<std::string>{"已发起独立应用启动"}));
    ASSERT_TRUE(desk.run_until([&] { return std::filesystem::exists(records + "/record-v2"); }, 30000));
    const auto rec2 = lines_of(read_file(records + "/record-v2"));
    desk.pids().push_back(pid_in(rec2[0]));
    EXPECT_EQ(rec2[2], "arg " + data + "/apps/app1/rel2/launch-art2-u1.json");
    EXPECT_NE(read_file(records + "/record-v1").find("term\n"), std::string::npos);
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(desk.table(launcher::L_RUNNING), S("app1")), S("pid"))),
              std::to_string(pid_in(rec2[0])));
    EXPECT_NE(read_file(receipt).find(v2.sha256), std::string::npos);
    EXPECT_TRUE(tavun_is_truthy(launcher::launcher_is_running(desk.launcher(), S("app1"))));

    // ---- the 30-second refresh brings a newer runtime configuration ----
    const std::string context2 = data + "/apps/app1/rel2/launch-art2-u1.json";
    EXPECT_NE(read_file(context2).find("\"config_revision\":1,"), std::string::npos);
    {
        std::lock_guard<std::mutex> g(service.m);
        service.current.config_revision = "2";
        service.runtime_config = service.current.runtime_config(signer);
    }
    ASSERT_TRUE(desk.run_until([&] { return read_file(context2).find("\"config_revision\":2,") != std::string::npos; },
                               35000));
    EXPECT_EQ(mode_of(context2), 0600);
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(tavun_array_get(desk.table(launcher::L_RUNNING), S("app1")),
                                                   S("runtime")), S("config_revision"))), "2");
    // A lower revision changes nothing.
    {
        std::lock_guard<std::mutex> g(service.m);
        service.current.config_revision = "1";
        service.runtime_config = service.current.runtime_config(signer);
    }
    const size_t asked = client.backend().requests().size();
    ASSERT_TRUE(desk.run_until([&] { return client.backend().requests().size() > asked; }, 35000));
    desk.run_until([] { return false; }, 500);
    EXPECT_NE(read_file(context2).find("\"config_revision\":2,"), std::string::npos);
    EXPECT_TRUE(notices().size() == 1) << ::testing::PrintToString(notices());
}
