// The verification gate: every refusal of Launcher::prepare in its order
// with envelopes signed by a key openssl made for the test, the runtime
// configuration and its address rules, the grant's expiry beside php-cli's
// strtotime, the package paths of each platform, and the two private files
// (receipt and launch context) with their names and encodings beside
// php-cli's json_encode and hash.
#include "launcher_test.h"

using namespace launcher_test;

namespace {

class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("openssl");
        REQUIRE_TOOL("php");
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
    // "ok" and the plan, or the refusal's text.
    std::string verdict(const std::string& answer, bool local = false, const std::string& user = "u1",
                        const std::string& app = "app1") {
        plan_ = outcome([&] {
            return launcher::launcher_prepare(desk_.launcher(), J(answer), S(app), S(user), S("应用一"),
                                              tavun_pval_bool(local));
        });
        if (plan_.rfind("{\"receipt\":", 0) == 0) return "ok";
        const size_t colon = plan_.find(": ");
        return colon == std::string::npos ? plan_ : plan_.substr(colon + 2);
    }
    std::string verdict(const Release& r, bool local = false) { return verdict(r.answer_json(signer()), local, r.user, r.app); }
    std::string plan_field(const std::string& key) { return json(tavun_array_get(J(plan_), S(key))); }

    BuildUnder build_{signer()};
    Client client_{[](const BackendRequest&) { return BackendReply::refusal(404, "\"not_found\"", "没有"); }};
    Desk desk_{client_};
    std::string plan_;
};

}  // namespace

TEST_F(Gate, EveryRefusalInItsOrder) {
    const std::string recipe = "{\"name\":\"é\",\"path\":\"a/b\"}";
    const std::string recipe_sha =
        php("echo hash('sha256', json_encode(json_decode($argv[1], true), JSON_UNESCAPED_SLASHES));", {recipe});
    ASSERT_EQ(recipe_sha.size(), 64u);
    const auto signed_build = [&](const Release& r, const std::string& fields) {
        return ",\"signed_build\":" +
               signer().envelope("{\"type\":\"platform_build\",\"release_id\":\"" + r.release + "\"," + fields +
                                 "\"artifact\":" + r.artifact.record_json() + ",\"scope_app_id\":\"other\"}");
    };
    struct Case {
        const char* name;
        std::function<void(Release&)> change;
        bool local;
        std::string want;
    };
    const std::string layout = "此交付版本尚未验证当前设备布局", grant = "启动授权无效或已过期",
                      device = "交付文件与当前设备不匹配", ids = "应用标识无效";
    const std::vector<Case> cases = {
        {"the release as served", [](Release&) {}, false, "ok"},
        {"no layout profiles", [](Release& r) { r.release_extra = ""; }, false, "ok"},
        {"desktop profile ready", [](Release& r) { r.release_extra = ",\"ui_profiles\":{\"desktop\":{\"state\":\"ready\"}}"; }, false, "ok"},
        {"desktop profile pending", [](Release& r) { r.release_extra = ",\"ui_profiles\":{\"desktop\":{\"state\":\"pending\"}}"; }, false, layout},
        {"only a phone profile", [](Release& r) { r.release_extra = ",\"ui_profiles\":{\"mobile\":{\"state\":\"ready\"}}"; }, false, layout},
        {"layout before the grant", [](Release& r) { r.release_extra = ",\"ui_profiles\":{}"; r.user = "u2"; }, false, layout},
        {"another user's grant", [](Release& r) { r.grant_extra = ",\"user_id\":\"u9\""; }, false, grant},
        {"user id as a number", [](Release& r) { r.user = "42"; r.grant_extra = ",\"user_id\":42"; }, false, grant},
        {"grant for another artifact", [](Release& r) { r.grant_extra = ",\"artifact_id\":\"art9\""; }, false, grant},
        {"grant for another release", [](Release& r) { r.grant_extra = ",\"release_id\":\"rel9\""; }, false, grant},
        {"grant expired, fresh answer", [](Release& r) { r.grant_expires = "2026-01-02T03:00:00Z"; r.grant_extra = ",\"offline_install\":true"; r.requires_backend = "false"; }, false, grant},
        {"grant expired, offline receipt", [](Release& r) { r.grant_expires = "2026-01-02T03:00:00Z"; r.grant_extra = ",\"offline_install\":true"; r.requires_backend = "false"; }, true, "ok"},
        {"offline, backend not said", [](Release& r) { r.grant_expires = "2026-01-02T03:00:00Z"; r.grant_extra = ",\"offline_install\":true"; r.requires_backend = ""; }, true, grant},
        {"offline as a string", [](Release& r) { r.grant_expires = "2026-01-02T03:00:00Z"; r.grant_extra = ",\"offline_install\":\"true\""; r.requires_backend = "false"; }, true, grant},
        {"offline, a source app", [](Release& r) { r.grant_expires = "2026-01-02T03:00:00Z"; r.grant_extra = ",\"offline_install\":true"; r.requires_backend = "false"; r.release_extra = ",\"source_app_id\":\"s1\""; }, true, grant},
        {"schema 2 without a build", [](Release& r) { r.schema = "2"; }, false, "交付签名无法验证，请更新Halvex或联系管理员"},
        {"schema \"2\" reads the list", [](Release& r) { r.schema = "\"2\""; }, false, "ok"},
        {"build and release lack the source digest", [&](Release& r) { r.schema = "2"; r.answer_extra = signed_build(r, "\"recipe_sha256\":\"" + recipe_sha + "\","); r.release_extra = ",\"source\":{\"recipe\":" + recipe + "}"; }, false, "平台构建与源码版本不一致"},
        {"build of this source and recipe", [&](Release& r) { r.schema = "2"; r.answer_extra = signed_build(r, "\"source_sha256\":\"s1\",\"recipe_sha256\":\"" + recipe_sha + "\","); r.release_extra = ",\"source\":{\"source_sha256\":\"s1\",\"recipe\":" + recipe + "}"; }, false, "ok"},
        {"build of another recipe", [&](Release& r) { r.schema = "2"; r.answer_extra = signed_build(r, "\"source_sha256\":\"s1\",\"recipe_sha256\":\"" + std::string(64, '0') + "\","); r.release_extra = ",\"source\":{\"source_sha256\":\"s1\",\"recipe\":" + recipe + "}"; }, false, "平台构建与源码版本不一致"},
        {"artifact keys in another order", [](Release& r) { r.answer_artifact = "{\"kind\":\"desktop\",\"id\":\"art1\",\"os\":\"linux\",\"arch\":\"x86_64\",\"sha256\":\"" + r.artifact.sha256 + "\",\"byte_size\":1024}"; }, false, device},
        {"size as text in the answer", [](Release& r) { r.answer_artifact = "{\"id\":\"art1\",\"kind\":\"desktop\",\"os\":\"linux\",\"arch\":\"x86_64\",\"sha256\":\"" + r.artifact.sha256 + "\",\"byte_size\":\"1024\"}"; }, false, device},
        {"a phone artifact", [](Release& r) { r.artifact.kind = "applet"; }, false, device},
        {"another system", [](Release& r) { r.artifact.os = "macos"; }, false, device},
        {"another processor", [](Release& r) { r.artifact.arch = "arm64"; }, false, device},
        {"digest in upper case", [](Release& r) { for (char& c : r.artifact.sha256) c = static_cast<char>(std::toupper(c)); }, false, device},
        {"digest with a line end", [](Release& r) { r.artifact.sha256 += "\\n"; }, false, device},
        {"no runtime configuration", [](Release& r) { r.with_runtime = false; }, false, "应用服务尚未发布"},
        {"no backend, no configuration needed", [](Release& r) { r.with_runtime = false; r.requires_backend = "false"; }, false, "ok"},
        {"release id with a dot", [](Release& r) { r.release = "rel.1"; }, false, ids},
        {"release id with a slash", [](Release& r) { r.release = "rel/1"; }, false, ids},
        {"release id of 129", [](Release& r) { r.release = std::string(129, 'r'); }, false, ids},
        {"release id of 128", [](Release& r) { r.release = std::string(128, 'r'); }, false, "ok"},
        {"artifact id with a space", [](Release& r) { r.artifact.id = "art 1"; }, false, ids},
    };
    for (const Case& c : cases) {
        Release r = base();
        c.change(r);
        EXPECT_EQ(verdict(r, c.local), c.want) << c.name;
    }
}

TEST_F(Gate, SizesAtTheLimit) {
    // Only the record is signed, so a record of any size can be tried.
    const std::string device = "交付文件与当前设备不匹配";
    for (const auto& [size, want] : std::vector<std::pair<std::string, std::string>>{
             {"268435456", "ok"}, {"268435457", device}, {"0", device}, {"1024.0", device}, {"-1", device}}) {
        const std::string record = "{\"id\":\"big\",\"kind\":\"desktop\",\"os\":\"linux\",\"arch\":\"x86_64\","
                                   "\"sha256\":\"" + std::string(64, 'a') + "\",\"byte_size\":" + size + "}";
        const std::string rel = "{\"app_id\":\"app1\",\"release_id\":\"rel1\",\"requires_backend\":false,"
                                "\"artifacts\":[" + record + "]}";
        const std::string grant = "{\"app_id\":\"app1\",\"user_id\":\"u1\",\"release_id\":\"rel1\","
                                  "\"artifact_id\":\"big\",\"expires_at\":\"2026-01-02T05:00:00Z\"}";
        EXPECT_EQ(verdict("{\"signed_release\":" + signer().envelope(rel) + ",\"launch_context\":" +
                          signer().envelope(grant) + ",\"artifact\":" + record + "}"),
                  want)
            << "byte_size " << size;
    }
}

TEST_F(Gate, EnvelopesThatDoNotVerify) {
    const Release r = base();
    const std::string good = r.answer_json(signer());
    const std::string unverified = "交付签名无法验证，请更新Halvex或联系管理员";
    const auto swap = [&](const std::string& from, const std::string& to) {
        std::string a = good;
        a.replace(a.find(from), from.size(), to);
        return a;
    };
    EXPECT_EQ(verdict(good), "ok");
    EXPECT_EQ(verdict(swap("\"key_id\":\"k1\"", "\"key_id\":\"k2\"")), unverified);
    EXPECT_EQ(verdict(swap("\"algorithm\":\"RS256\"", "\"algorithm\":\"rs256\"")), unverified);
    EXPECT_EQ(verdict(swap("\"signed_release\":", "\"signed_releases\":")), unverified);
    // Another key under the same name, and a payload that is no JSON object
    // or list: each in place of one envelope of the answer.
    Signer other;
    const auto answer_with = [&](const std::string& release, const std::string& grant) {
        return "{\"signed_release\":" + release + ",\"launch_context\":" + grant + ",\"artifact\":" +
               r.artifact.record_json() + ",\"runtime_config\":" + r.runtime_config(signer()) + "}";
    };
    EXPECT_EQ(verdict(answer_with(signer().envelope(r.release_payload()), signer().envelope(r.grant_payload()))), "ok");
    EXPECT_EQ(verdict(answer_with(other.envelope(r.release_payload()), signer().envelope(r.grant_payload()))),
              unverified);
    EXPECT_EQ(verdict(answer_with(signer().envelope(r.release_payload()), signer().envelope("\"text\""))),
              "交付签名内容无效");
}

TEST_F(Gate, TheGrantsExpiryReadAsStrtotimeReadsIt) {
    // Now is 2026-01-02 03:04:05 UTC (1767323045).
    const std::vector<std::string> texts = {"2026-01-02T03:04:05Z", "2026-01-02T03:04:06Z", "2026-01-02 03:04:04 UTC",
                                            "@1767323046", "@1767323045", "+1 hour", "-1 second", "tomorrow",
                                            "", "not a date", "2026-13-40"};
    for (const std::string& t : texts) {
        Release r = base();
        r.grant_expires = t;
        const std::string php_says =
            php("date_default_timezone_set('UTC'); $t = strtotime($argv[1], 1767323045); echo ($t !== false && $t > "
                "1767323045) ? 'ok' : 'expired';",
                {t});
        EXPECT_EQ(verdict(r) == "ok" ? "ok" : "expired", php_says) << t << ": " << plan_;
    }
}

TEST_F(Gate, PackagePathsAndTheReceiptReplayed) {
    Release r = base();
    ASSERT_EQ(verdict(r), "ok");
    const std::string data = text(halvex::app::prop(client_.config(), "dataDirectory"));
    EXPECT_EQ(plan_field("file"), json(S(data + "/apps/app1/rel1/art1.bin")));
    EXPECT_EQ(plan_field("directory"), json(S(data + "/apps/app1/rel1")));
    EXPECT_EQ(mode_of(data + "/apps/app1/rel1"), 0700);
    const std::string first = plan_;
    // The receipt fed back as a stored answer: the same place, artifact and
    // configuration.
    const std::string receipt = json(tavun_array_get(J(first), S("receipt")));
    EXPECT_EQ(verdict(receipt, true), "ok");
    for (const char* key : {"directory", "file", "artifact", "runtime", "launch_context", "release"})
        EXPECT_EQ(json(tavun_array_get(J(plan_), S(key))), json(tavun_array_get(J(first), S(key)))) << key;
    EXPECT_EQ(plan_field("local"), "true");
    // A packaged application is a ".zip" on every platform.
    r.artifact = artifact_of("pkg1", std::string(100, 'p'));
    r.release_extra = "";
    std::string answer = r.answer_json(signer());
    EXPECT_EQ(verdict(answer), "ok");
    EXPECT_EQ(plan_field("file"), json(S(data + "/apps/app1/rel1/pkg1.bin")));
    // The backend not needed: no runtime in the plan, none in the receipt.
    Release plain = base();
    plain.requires_backend = "false";
    ASSERT_EQ(verdict(plain), "ok");
    EXPECT_EQ(plan_field("runtime"), "null");
    EXPECT_EQ(json(tavun_array_get(tavun_array_get(J(plan_), S("receipt")), S("runtime_config"))), "null");
}

TEST(GatePlatforms, ExtensionsByPlatformAndFormat) {
    REQUIRE_TOOL("openssl");
    Signer signer;
    for (const auto& [platform, format, ext] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"windows", "", ".exe"}, {"macos", "", ".bin"}, {"windows", ",\"format\":\"tavun-app-zip-v1\"", ".zip"},
             {"macos", ",\"format\":\"tavun-app-zip-v1\"", ".zip"}}) {
        BuildUnder build(signer, platform);
        Client client([](const BackendRequest&) { return BackendReply::refusal(404, "\"x\"", "x"); });
        Desk desk(client);
        Release r;
        r.artifact = artifact_of("art1", "abc");
        r.artifact.os = platform;
        std::string record = r.artifact.record_json();
        record.insert(record.size() - 1, format);
        const std::string rel = "{\"app_id\":\"app1\",\"release_id\":\"rel1\",\"requires_backend\":false,\"artifacts\":[" + record + "]}";
        const std::string answer = "{\"signed_release\":" + signer.envelope(rel) +
                                   ",\"launch_context\":" + signer.envelope(r.grant_payload()) + ",\"artifact\":" + record + "}";
        const std::string plan = outcome([&] {
            return launcher::launcher_prepare(desk.launcher(), J(answer), S("app1"), S("u1"), S("n"), tavun_pval_bool(false));
        });
        const std::string data = text(halvex::app::prop(client.config(), "dataDirectory"));
        EXPECT_EQ(json(tavun_array_get(J(plan), S("file"))), json(S(data + "/apps/app1/rel1/art1" + ext)))
            << platform << format << plan;
    }
}

TEST_F(Gate, RuntimeConfigurationAndItsAddress) {
    const std::string bad = "运行地址无效或已过期", differs = "运行配置与签名不一致";
    const auto check = [&](const Release& r, const std::string& plain_override = "") {
        std::string config = r.runtime_config(signer());
        if (!plain_override.empty()) {
            const size_t at = config.find(",\"config_revision\":1,", config.find("},"));
            config.replace(at, std::strlen(",\"config_revision\":1,"), plain_override);
        }
        const std::string got = outcome([&] {
            return launcher::launcher_runtime(desk_.launcher(), J(config), S(r.app), S(r.user));
        });
        if (got.rfind("{\"signed_config\":", 0) == 0) return got == json(J(config)) ? std::string("ok") : "changed: " + got;
        return got.substr(got.find(": ") + 2);
    };
    struct Case {
        const char* url;
        std::string want;
    };
    const std::vector<Case> urls = {
        {"https://u1.apps.halvex.app/apps/app1/api", "ok"},
        {"https://u1.apps.halvex.app:8443/apps/app1/api", "ok"},
        {"HTTPS://u1.apps.halvex.app/apps/app1/api", bad},
        {"https://u1.apps.halvex.app/apps/app1/api/", bad},
        {"https://u1.apps.halvex.app/apps/app1/api?x=1", bad},
        {"https://u1.apps.halvex.app/apps/app1/api#top", bad},
        {"https://me@u1.apps.halvex.app/apps/app1/api", bad},
        {"https://U1.apps.halvex.app/apps/app1/api", bad},
        {"https://u2.apps.halvex.app/apps/app1/api", bad},
        {"https://x.u1.apps.halvex.app/apps/app1/api", bad},
        {"https://u1.apps.halvex.app/apps/app2/api", bad},
        {"ftp://u1.apps.halvex.app/apps/app1/api", bad},
        // Plain HTTP carries the user's grant in clear: only to this machine.
        {"http://u1.apps.halvex.app/apps/app1/api", bad},
        {"http:///apps/app1/api", bad},
    };
    for (const Case& c : urls) {
        Release r = base();
        r.api_base_url = c.url;
        EXPECT_EQ(check(r), c.want) << c.url;
    }
    Release r = base();
    EXPECT_EQ(check(r, ",\"config_revision\":\"1\","), differs);
    r.config_expires = "2026-01-02T03:04:05Z";
    EXPECT_EQ(check(r), bad);
    r.config_expires = "2026-01-02T03:04:06Z";
    EXPECT_EQ(check(r), "ok");
    r.config_expires = "whenever";
    EXPECT_EQ(check(r), bad);
    // With the service domain under "localhost", plain HTTP to it is fine.
    auto& settings = launcher::launcher_settings();
    const char* saved = settings.app_domain_suffix;
    settings.app_domain_suffix = ".localhost";
    Release local = base();
    local.api_base_url = "http://u1.localhost:8080/apps/app1/api";
    EXPECT_EQ(check(local), "ok");
    local.api_base_url = "https://u1.localhost/apps/app1/api";
    EXPECT_EQ(check(local), "ok");
    settings.app_domain_suffix = saved;
    EXPECT_EQ(launcher::runtime_scheme_allowed(S("http"), S("127.0.0.1")), true);
    EXPECT_EQ(launcher::runtime_scheme_allowed(S("http"), S("[::1]")), true);
    EXPECT_EQ(launcher::runtime_scheme_allowed(S("http"), S("localhost.example.com")), false);
    EXPECT_EQ(launcher::runtime_scheme_allowed(S("http"), S("10.0.0.1")), false);
}

TEST_F(Gate, TheLaunchContextFile) {
    Release r = base();
    ASSERT_EQ(verdict(r), "ok");
    const std::string data = text(halvex::app::prop(client_.config(), "dataDirectory"));
    Pval plan = J(plan_);
    plan = tavun_array_set(plan, S("runtime"), J("{\"note\":\"a/b 你好\"}"));
    const mode_t old = ::umask(0);
    const std::string written = outcome([&] { return launcher::launcher_write_context(desk_.launcher(), plan); });
    ::umask(old);
    EXPECT_EQ(written, "null");
    const std::string path = data + "/apps/app1/rel1/launch-context-u1.json";
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(read_file(path),
              php("$p = json_decode($argv[1], true); echo json_encode(['schema_version' => 1, 'app_id' => "
                  "$p['release']['app_id'], 'runtime_config' => $p['runtime'], 'launch_context' => "
                  "$p['launch_context']], JSON_UNESCAPED_UNICODE);",
                  {json(plan)}));
    EXPECT_NE(read_file(path).find("\"note\":\"a\\/b 你好\""), std::string::npos);
    // A named file is written there; runtime null is written as null.
    plan = tavun_array_set(plan, S("context_file"), S(data + "/apps/app1/rel1/named.json"));
    plan = tavun_array_set(plan, S("runtime"), tavun_pval_null());
    launcher::launcher_write_context(desk_.launcher(), plan);
    EXPECT_NE(read_file(data + "/apps/app1/rel1/named.json").find(",\"runtime_config\":null,"), std::string::npos);
    // No release directory: refused, and nothing is left behind.
    plan = tavun_array_set(plan, S("context_file"), S(data + "/apps/app1/gone/c.json"));
    EXPECT_EQ(outcome([&] { return launcher::launcher_write_context(desk_.launcher(), plan); }),
              "RuntimeException: 运行配置保存失败");
    EXPECT_FALSE(std::filesystem::exists(data + "/apps/app1/gone"));
    // A directory that refuses the rename target: the temporary file goes.
    std::filesystem::create_directory(data + "/apps/app1/rel1/taken.json");
    plan = tavun_array_set(plan, S("context_file"), S(data + "/apps/app1/rel1/taken.json"));
    EXPECT_EQ(outcome([&] { return launcher::launcher_write_context(desk_.launcher(), plan); }),
              "RuntimeException: 运行配置保存失败");
    for (const auto& e : std::filesystem::directory_iterator(data + "/apps/app1/rel1"))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
    // Text that is not UTF-8 cannot be encoded: nothing is written.
    plan = tavun_array_set(plan, S("context_file"), S(data + "/apps/app1/rel1/bad.json"));
    plan = tavun_array_set(plan, S("runtime"), S("\xff"));
    EXPECT_EQ(outcome([&] { return launcher::launcher_write_context(desk_.launcher(), plan); }).rfind("JsonException", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(data + "/apps/app1/rel1/bad.json"));
}

TEST_F(Gate, ReceiptNamesAndWrites) {
    const auto path = [&](const std::string& app, const std::string& user) {
        return text(launcher::launcher_receipt_path(desk_.launcher(), S(app), S(user)));
    };
    const std::string data = text(halvex::app::prop(client_.config(), "dataDirectory"));
    EXPECT_EQ(path("a1", "u1"),
              data + "/installed-" + php("echo hash('sha256', json_encode(['u1', 'a1', 'linux', 'x86_64']));") + ".json");
    EXPECT_NE(path("a1", "u1"), path("u1", "a1"));
    Release r = base();
    ASSERT_EQ(verdict(r), "ok");
    Pval plan = J(plan_);
    launcher::launcher_remember(desk_.launcher(), plan);
    launcher::launcher_remember(desk_.launcher(), plan);
    const std::string receipt = path("app1", "u1");
    EXPECT_EQ(mode_of(receipt), 0600);
    EXPECT_EQ(read_file(receipt), php("echo json_encode(json_decode($argv[1], true)['receipt']);", {plan_}));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(data)) files += e.path().filename().string().rfind("installed-", 0) == 0;
    EXPECT_EQ(files, 1u);
    // An encoding error leaves the receipt as it was and no temporary file.
    const std::string kept = read_file(receipt);
    Pval bad = tavun_array_set(J(plan_), S("receipt"), S("\xfe"));
    EXPECT_EQ(outcome([&] { return launcher::launcher_remember(desk_.launcher(), bad); }).rfind("JsonException", 0), 0u);
    EXPECT_EQ(read_file(receipt), kept);
    for (const auto& e : std::filesystem::directory_iterator(data))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}
