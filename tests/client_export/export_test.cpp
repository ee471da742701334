// Package exports end to end: the export request and its build polls, the
// adaptation offer (its buttons, Escape and Enter), the signed download with
// every refusal before any thread or file exists, the save panel answered
// by the harness, and every failure ending in its exact closing text. The
// backend is the scripted one; builds are signed with an RSA key the test
// makes with openssl, and downloaded files are checked with sha256sum.
#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "client/harness.h"
#include "export.h"

using namespace client_test;
namespace apps = halvex::apps;
namespace ui = halvex::ui;

namespace {

// Runs a shell command and returns what it printed on stdout. The exit status from pclose is not
// looked at, so a command that fails shows up as short or empty output; an empty string also comes
// back when popen itself fails.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    // Each append takes exactly n bytes, so output holding zero bytes comes through whole; the
    // loop ends at the first read that yields nothing.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
// Reads in binary mode up to the end. A file that cannot be opened gives an empty string rather
// than an error, so a save that did not happen shows as a mismatch in the comparison that follows.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string base64(const std::string& bytes) { return text(tavun_base64_encode(S(bytes))); }

// An RSA key made by openssl at test time, and envelopes signed with it.
struct Signer {
    // Holds the key pair and also the payload and sig files that envelope() rewrites on every
    // call.
    Scratch dir;
    // The public key is derived from the private one, and && skips that step if the key was not
    // made. Error output is thrown away, so a failure here appears later as an empty pub.pem and
    // signatures that do not verify.
    Signer() {
        sh("openssl genrsa -out '" + dir / "key.pem" + "' 2048 2>/dev/null && openssl rsa -in '" + dir / "key.pem" +
           "' -pubout -out '" + dir / "pub.pem" + "' 2>/dev/null");
    }
    // Maps the key id k1 to the public key's PEM text; json() escapes the PEM's line breaks. The
    // id has to be the one envelope() writes as key_id, or the client finds no key for the
    // signature.
    std::string key_set() const { return "{\"k1\":" + json(S(read_file(dir / "pub.pem"))) + "}"; }
    // Wraps a payload the way the backend signs builds. The signature covers the base64 text of
    // the payload, not the raw JSON, so the payload string must go into the reply exactly as it
    // was written to the signed file.
    std::string envelope(const std::string& payload_json) const {
        const std::string payload = base64(payload_json);
        write_file(dir / "payload", payload);
        sh("openssl dgst -sha256 -sign '" + dir / "key.pem" + "' -out '" + dir / "sig" + "' '" + dir / "payload" + "'");
        return "{\"key_id\":\"k1\",\"payload\":\"" + payload + "\",\"signature\":\"" + base64(read_file(dir / "sig")) +
               "\",\"algorithm\":\"RS256\"}";
    }
};

// Well-formed ids: "bld" with 40 lower-case hex digits, and "art" with 24. The failure tests
// change the length, the case or the prefix of these and expect a refusal, so the valid forms must
// stay as they are.
const std::string BUILD = "bld" + std::string(40, 'a');
const std::string ART = "art" + std::string(24, 'b');

// The artifact the backend serves.
struct Artifact {
    // The digest is not computed here: SetUp fills it in after writing the bytes. Tests copy the
    // struct and alter fields of the copy, so the signed record can disagree with what was asked
    // for while the bytes served stay the same.
    std::string bytes, sha256;
    std::string os = "linux", arch = "x86_64", kind = "desktop_zip", format = "zip";
    bool requires_signing = false;
    // The artifact object inside a signed build. byte_size follows the bytes, and requires_signing
    // is left out when false, so the tests cover its absence as well as true.
    std::string record() const {
        return "{\"id\":\"" + ART + "\",\"kind\":\"" + kind + "\",\"format\":\"" + format + "\",\"os\":\"" + os +
               "\",\"arch\":\"" + arch + "\",\"sha256\":\"" + sha256 + "\",\"byte_size\":" +
               std::to_string(bytes.size()) + (requires_signing ? ",\"requires_signing\":true" : "") + "}";
    }
};
std::string download_path() { return "/api/v1/artifacts/" + ART + "/download"; }
// One download reply of up to 4096 bytes. For 10000 bytes the offsets asked for are 0, 4096 and
// 8192; the last reply holds 1808 bytes, with next_offset 10000 and done true. An offset past the
// end makes substr throw std::out_of_range.
std::string piece(const Artifact& a, size_t offset) {
    const size_t end = std::min(a.bytes.size(), offset + 4096);
    return "{\"encoding\":\"base64\",\"content\":\"" + base64(a.bytes.substr(offset, end - offset)) +
           "\",\"artifact_id\":\"" + ART + "\",\"offset\":" + std::to_string(offset) + ",\"next_offset\":" +
           std::to_string(end) + ",\"sha256\":\"" + a.sha256 + "\",\"done\":" + (end == a.bytes.size() ? "true" : "false") +
           "}";
}

// What the stand-in controller's callables received.
std::vector<std::string> g_finished, g_progress;
// The answer on_page gives when an export asks whether its page is still shown. Tests lower it to
// play a page that was left; SetUp raises it again.
bool g_page_active = true;
// The API object the exports send through and on_tick drives. It is a global because the
// registered functions carry no state of their own; SetUp makes a new one for each test.
Pval g_api{};

// Records an export's closing text. finished() waits for this list to become non-empty, so a test
// that runs several exports must clear it before each one, or the wait ends at once on the old
// text.
Pval on_finish(Pval message) {
    g_finished.push_back(text(message));
    return tavun_pval_null();
}
Pval on_progress(Pval message) {
    g_progress.push_back(text(message));
    return tavun_pval_null();
}
Pval on_page() { return tavun_pval_bool(g_page_active); }
// Called by the interval timer set in SetUp; each tick lets the API object handle the replies that
// have come in.
Pval on_tick() {
    halvex::api::async_api_tick(g_api);
    return tavun_pval_null();
}
// A callable value for a function known to the runtime by name, with nothing bound to it. The name
// must be one that SetUp registered.
Pval fn(const char* name) { return tavun_closure_new(name, std::strlen(name), nullptr, 0); }

// The backend's side of one export: a scripted service state behind a lock.
struct Service {
    // Guards seen and counts. operator() calls answer while holding it, and std::mutex is not
    // recursive, so an answer function must not call lines() or downloads(): it would block on its
    // own lock.
    std::mutex m;
    std::vector<BackendRequest> seen;
    std::function<BackendReply(const BackendRequest&, int)> answer = [](const BackendRequest&, int) {
        return BackendReply::refusal(404, "\"not_found\"", "no");
    };  // request, its number among its path's
    // Keyed by method and path without the query, so every poll of one build, and every piece of
    // one artifact, share one count. The counts run on through the whole test and are not reset
    // between its exports.
    std::map<std::string, int> counts;
    BackendReply operator()(const BackendRequest& r) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(r);
        // For a path without a query, find gives npos and substr keeps the whole path.
        const std::string key = r.method + " " + r.path.substr(0, r.path.find('?'));
        // Incremented before the call, so the first request to a path is number 1.
        return answer(r, ++counts[key]);
    }
    // The requests in order as "METHOD path body", downloads left out because their number depends
    // on the artifact's size. A GET has no body, so its line ends in a space; the expected strings
    // keep that space.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (const BackendRequest& r : seen)
            if (r.path.find("/download") == std::string::npos) out.push_back(r.method + " " + r.path + " " + r.body);
        return out;
    }
    // Counts piece requests, not whole downloads: one complete download of the 10000 bytes adds
    // three.
    size_t downloads() {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (const BackendRequest& r : seen) n += r.path.find("/download") != std::string::npos;
        return n;
    }
};

// Each test scripts service_.answer, starts an export through start() or make(), and advances the
// client until on_finish has recorded a text. The client, the API object, the signing key and the
// artifact are new for each test, while the recorded texts live in globals that SetUp clears.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        // Without openssl no build can be signed. A CI run, meaning CI set to something other than
        // empty or "0", fails so the gap is noticed; elsewhere the test is skipped. Both macros
        // return from SetUp, leaving client_ null, which TearDown allows for.
        if (!api_test::tool("openssl")) {
            const char* ci = std::getenv("CI");
            if (ci && *ci && std::strcmp(ci, "0") != 0) FAIL() << "openssl is not installed";
            GTEST_SKIP() << "openssl is not installed";
        }
        signer_ = std::make_unique<Signer>();
        // Kept as a member because the build settings are handed its c_str(): the text must stay
        // alive and unchanged until TearDown replaces the setting.
        keys_ = base64(signer_->key_set());
        halvex::app::build_settings().trusted_keys = keys_.c_str();
        client_ = std::make_unique<Client>([this](const BackendRequest& r) { return service_(r); });
        // SetUp runs before each test, but the functions are registered with the process-wide
        // runtime, so the static flag lets the first test register them and the later ones skip
        // it.
        static bool once = false;
        if (!once) {
            tavun::compiled::register_function("export_finish", on_finish, 1);
            tavun::compiled::register_function("export_progress", on_progress, 1);
            tavun::compiled::register_function("export_page", on_page, 0);
            tavun::compiled::register_function("export_tick", on_tick, 0);
            once = true;
        }
        g_finished.clear();
        g_progress.clear();
        g_page_active = true;
        g_api = halvex::api::api_client_new(client_->config());
        // Gives the collector the variable's address, as the object is held only from C++ here.
        tavun_gc_roots_static(&g_api);
        // Opens the session the exports run under. The session-change test moves the token away
        // from session-1 and later puts the same text back.
        halvex::api::async_api_reset(g_api, S("session-1"));
        // A running window is needed before an export starts: the adaptation offer is shown as a
        // dialog, and the tests look for its text in the client's tree.
        Pval window = ui::make_widget("Window", {S("Halvex"), tavun_pval_int(1240), tavun_pval_int(840)});
        ui::widget_call(window, "setContent", {ui::ui_text(S("发布"))});
        Pval every50[] = {tavun_pval_int(50), fn("export_tick")};
        // The numbers 3 and 11 are the byte lengths of "App" and "setInterval" and must change
        // with the names. The result identifies the timer and is what TearDown passes to
        // clearInterval.
        ticker_ = tavun_call_static_dynamic("App", 3, "setInterval", 11, every50, 2);
        ui_app_run(window);
        // 10000 bytes need more than two full pieces of 4096, so a download has a first, a middle
        // and a short last reply.
        artifact_.bytes.resize(10000);
        // A fixed seed gives the same bytes on every run.
        std::mt19937 g(7);
        for (char& c : artifact_.bytes) c = static_cast<char>(g());
        write_file(client_->root() / "artifact", artifact_.bytes);
        // sha256sum prints the digest and then the file name; the first 64 characters are the hex
        // digest. Taking it from an outside tool keeps the expected value independent of the
        // client's own hashing.
        artifact_.sha256 = sh("sha256sum '" + client_->root() / "artifact" + "'").substr(0, 64);
    }
    void TearDown() override {
        if (client_) {
            // Let every pending timer and reply of this test run out.
            client_->advance_until([&] { return false; }, 500);
            // Cleared only after the wait above, because the ticks are what bring pending replies
            // in.
            tavun_call_static_dynamic("App", 3, "clearInterval", 13, &ticker_, 1);
        }
        client_.reset();
        // keys_ goes away with the fixture, so the setting is pointed at a literal that outlives
        // it.
        halvex::app::build_settings().trusted_keys = "";
    }

    // A new export of release r1 of app1 for the target, started as the
    // controller starts it.
    Pval start(const std::string& target, const std::string& app = "app1", const std::string& release = "r1",
               bool with_progress = true) {
        // Makes the export and starts it with an absent second argument, leaving that choice to
        // package_export_start; the first request of such an export carries "retry":true.
        Pval e = make(target, app, release, with_progress);
        apps::package_export_start(e, Pval{0, 0});
        return e;
    }
    // The export as constructed, not started.
    Pval make(const std::string& target, const std::string& app = "app1", const std::string& release = "r1",
              bool with_progress = true, bool with_page = true, Pval name = Pval{0, 0}) {
        // The default name holds a colon and a slash on purpose: the suggested file name must turn
        // both into underscores, giving "Notes_ 笔记_v2". An empty name is not absent and is kept,
        // which the default-name test relies on.
        if (type_of(name) == TAVUN_T_ABSENT) name = S("Notes: 笔记/v2");
        Pval e = apps::package_export_new(client_->config(), g_api, S(app), S(release), S(target), name,
                                          fn("export_finish"), with_progress ? fn("export_progress") : Pval{0, 0},
                                          with_page ? fn("export_page") : Pval{0, 0});
        // The collector is given the address of each element, so the container must not move its
        // elements as it grows. A std::list keeps them in place; a vector would leave dangling
        // addresses after a reallocation.
        exports_.push_back(e);
        tavun_gc_roots_static(&exports_.back());
        return e;
    }
    // True as soon as any closing text is recorded, false if none came within the time. Which text
    // it was is left to the caller to check.
    bool finished(int64_t ms = 15000) {
        return client_->advance_until([] { return !g_finished.empty(); }, ms);
    }
    // The reply data that lets a download begin. Only the build is signed: download_url and ticket
    // stand outside the envelope, so a test can alter the address and keep a valid signature.
    // Anything in extra goes before the closing brace and has to start with a comma.
    std::string ready_json(const std::string& build_json, const std::string& extra = "") const {
        return "{\"state\":\"ready\",\"signed_build\":" + signer_->envelope(build_json) + ",\"download_url\":\"" +
               download_path() + "\",\"ticket\":\"ticket-1\"" + extra + "}";
    }
    // The payload to be signed. app is JSON text rather than a plain string, quotes included, so a
    // test can also put the number 7 where an id belongs.
    std::string build_json(const Artifact& a, const std::string& release = "r1", const std::string& app = "\"app1\"") const {
        return "{\"type\":\"platform_build\",\"scope_app_id\":" + app + ",\"release_id\":\"" + release +
               "\",\"artifact\":" + a.record() + "}";
    }
    // The data directory's export files.
    std::vector<std::string> export_files() const {
        // Lists the files whose names begin with "export-", where a download is kept until it is
        // saved or dropped. An absent data directory counts as holding none.
        std::vector<std::string> out;
        const std::string dir = text(halvex::app::prop(client_->config(), "dataDirectory"));
        if (!std::filesystem::is_directory(dir)) return out;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().rfind("export-", 0) == 0) out.push_back(e.path().filename());
        return out;
    }

    Service service_;
    std::unique_ptr<Signer> signer_;
    std::string keys_;
    std::unique_ptr<Client> client_;
    std::list<Pval> exports_;
    // The bytes the service hands out. Tests that need another record change a copy and go on
    // serving the pieces from here.
    Artifact artifact_;
    Pval ticker_{};
};

}  // namespace

// The full path of one export: the first request is queued, the first poll says building, the
// second says ready, and only then is the export asked for again to get the signed build. The
// download and the save follow.
TEST_F(Exports, RequestPollsDownloadAndSave) {
    std::string ready = ready_json(build_json(artifact_));
    service_.answer = [&](const BackendRequest& r, int n) {
        if (r.path == "/api/v1/releases/r1/exports")
            return BackendReply::ok(n == 1 ? "{\"state\":\"queued\",\"build_id\":\"" + BUILD + "\"}" : ready);
        // The poll's ready reply carries no signed build, which is why a second export request,
        // this time with "retry":false, has to come after it.
        if (r.path.rfind("/api/v1/builds/", 0) == 0)
            return BackendReply::ok(n == 1 ? "{\"state\":\"building\",\"build_id\":\"" + BUILD + "\"}"
                                           : "{\"state\":\"ready\"}");
        // "?offset=" is 8 characters long, so the number starts at q + 8. Pieces are given only to
        // requests that carry the ticket from the ready reply as their bearer token; with any
        // other token the answer is 404 and the test fails.
        const size_t q = r.path.find("?offset=");
        if (r.path.substr(0, q) == download_path() && r.header("authorization") == "Bearer ticket-1")
            return BackendReply::ok(piece(artifact_, std::stoul(r.path.substr(q + 8))));
        return BackendReply::refusal(404, "\"not_found\"", "no");
    };
    const std::string chosen = client_->root() / "Notes-linux-x64.zip";
    // Set before the export starts, so that the answer is waiting when the save panel opens.
    client_->answer_file_dialog(chosen);
    start("linux-x64");
    ASSERT_TRUE(finished()) << ::testing::PrintToString(service_.lines());
    EXPECT_EQ(g_finished, (std::vector<std::string>{"安装包已保存"}));
    EXPECT_EQ(read_file(chosen), artifact_.bytes);
    EXPECT_EQ(sh("sha256sum '" + chosen + "'").substr(0, 64), artifact_.sha256);
    // The colon and the slash of the export's name became underscores, and the target and the
    // extension were added.
    EXPECT_EQ(client_->file_dialog_name(), "Notes_ 笔记_v2-linux-x64.zip");
    EXPECT_TRUE(export_files().empty()) << ::testing::PrintToString(export_files());
    const auto lines = service_.lines();
    // One export request, two polls and one more export request; downloads are not among these
    // lines.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "POST /api/v1/releases/r1/exports {\"format\":\"linux-x64\",\"retry\":true}");
    EXPECT_EQ(lines[1], "GET /api/v1/builds/" + BUILD + "?app_id=app1 ");
    EXPECT_EQ(lines[2], "GET /api/v1/builds/" + BUILD + "?app_id=app1 ");
    EXPECT_EQ(lines[3], "POST /api/v1/releases/r1/exports {\"format\":\"linux-x64\",\"retry\":false}");
    // Each export request carries a key of its own.
    std::set<std::string> keys;
    for (const BackendRequest& r : service_.seen)
        if (r.method == "POST") keys.insert(r.header("idempotency-key"));
    EXPECT_EQ(keys.size(), 2u);
    // No exact number of reports is asked for: only the first two texts are fixed, and no report
    // may claim 100%.
    ASSERT_GE(g_progress.size(), 2u);
    EXPECT_EQ(g_progress[0], "正在准备 Linux x64 安装包");
    EXPECT_EQ(g_progress[1], "正在下载 LINUX-X64 · 0%");
    for (const std::string& p : g_progress) EXPECT_EQ(p.find("100%"), std::string::npos) << p;
}

// An artifact flagged requires_signing ends with a text that tells the user to sign it. The second
// half answers the save panel with a cancel and expects the downloaded file to be gone.
TEST_F(Exports, IpaNeedsSigningAndCancelledSavesRemoveTheDownload) {
    Artifact ipa = artifact_;
    // The record must match the ipa target's os, arch, kind and format, or the signed build would
    // be refused before the download. The bytes and their digest stay those of artifact_, which
    // the service still serves.
    ipa.os = "ios", ipa.arch = "arm64", ipa.kind = "ipa", ipa.format = "ipa", ipa.requires_signing = true;
    std::string ready = ready_json(build_json(ipa));
    service_.answer = [&](const BackendRequest& r, int) {
        if (r.path == "/api/v1/releases/r1/exports") return BackendReply::ok(ready);
        const size_t q = r.path.find("?offset=");
        return BackendReply::ok(piece(artifact_, std::stoul(r.path.substr(q + 8))));
    };
    const std::string chosen = client_->root() / "Notes.ipa";
    client_->answer_file_dialog(chosen);
    // Started without a progress callable, so g_progress has to stay empty through a complete
    // download.
    start("ipa", "app1", "r1", false);
    ASSERT_TRUE(finished());
    EXPECT_EQ(g_finished, (std::vector<std::string>{"IPA 已保存，签名后可安装"}));
    // The ipa target adds only its extension, with no target key in the name as linux-x64 has.
    EXPECT_EQ(client_->file_dialog_name(), "Notes_ 笔记_v2.ipa");
    EXPECT_EQ(read_file(chosen), artifact_.bytes);
    EXPECT_TRUE(g_progress.empty());

    g_finished.clear();
    // No value stands for the user closing the panel without choosing a place.
    client_->answer_file_dialog(std::nullopt);
    start("ipa");
    ASSERT_TRUE(finished());
    EXPECT_EQ(g_finished, (std::vector<std::string>{"已取消保存"}));
    EXPECT_TRUE(export_files().empty());
}

TEST_F(Exports, AdaptationOfferButtonsEscapeAndEnter) {
    // Captured by reference in the service's answer, so assigning it changes the backend's
    // behaviour for the next phase of the test.
    std::string adaptation_state = "queued";
    service_.answer = [&](const BackendRequest& r, int n) {
        if (r.path == "/api/v1/releases/r1/exports") {
            // n runs on over all the exports of this test. The four cases take numbers 1 to 4
            // while the state is queued and get the offer. In the ready phase number 5 gets the
            // offer and number 6, the repeated request, gets the 402; the last export is number 7.
            // An extra export request earlier would shift this parity.
            if (n % 2 == 0 && adaptation_state == "ready") return BackendReply::refusal(402, "\"insufficient_balance\"", "x");
            return BackendReply::ok("{\"state\":\"ui_adaptation_required\",\"app_id\":\"app1\",\"base_release_id\":\"r1\","
                                    "\"target_profile\":\"mobile\",\"task\":null}");
        }
        if (r.path == "/api/v1/apps/app1/ui-adaptations")
            return BackendReply::ok("{\"state\":\"" + adaptation_state + "\"}");
        return BackendReply::refusal(404, "\"not_found\"", "no");
    };
    // "Android（APK）" is the label of the apk target, and the mobile wording follows from
    // target_profile. The text must match the dialog in full, as it is searched for in the tree.
    const std::string message =
        "导出 Android（APK） 需要先适配移动端界面。是否在原创作会话中开始适配？将按实际模型用量计费。";
    // The four ways to answer, each on a fresh export.
    struct Case {
        const char* how;
        std::string finish;
        bool adapts;
    };
    const std::vector<Case> cases = {
        {"click 同意适配", "适配任务已提交。可在原创作会话查看进度，交付后从新版本导出。", true},
        {"click 取消导出", "已取消导出", false},
        {"Escape", "已取消导出", false},
        {"Enter", "适配任务已提交。可在原创作会话查看进度，交付后从新版本导出。", true},
    };
    for (const Case& c : cases) {
        g_finished.clear();
        // The service's list grows through the whole test, so each case counts from where it
        // began.
        const size_t before = service_.lines().size();
        start("apk");
        ASSERT_TRUE(client_->advance_until([&] { return client_->tree().find(message) != std::string::npos; }))
            << c.how << client_->tree();
        EXPECT_NE(client_->tree().find("导出前需要适配"), std::string::npos);
        const std::string how = c.how;
        // Skips the 6 characters of "click " to get the button's label; any other entry is the
        // name of a key to press.
        if (how.rfind("click ", 0) == 0) ASSERT_TRUE(client_->answer_dialog(how.substr(6))) << how;
        else client_->press_key(how);
        ASSERT_TRUE(finished()) << how;
        EXPECT_EQ(g_finished, (std::vector<std::string>{c.finish})) << how;
        const auto lines = service_.lines();
        // Consent costs two requests, the export and the adaptation. Declining leaves just the
        // export request.
        ASSERT_EQ(lines.size() - before, c.adapts ? 2u : 1u) << how;
        if (c.adapts) {
            EXPECT_EQ(lines.back(), "POST /api/v1/apps/app1/ui-adaptations "
                                    "{\"base_release_id\":\"r1\",\"target_profile\":\"mobile\",\"consent\":true}");
        }
    }
    // An adaptation already done asks for the export again (retry false),
    // whose failure ends the export with its text.
    g_finished.clear();
    adaptation_state = "ready";
    start("apk");
    // answer_dialog serves as the condition itself: it is tried again until the dialog is there
    // and has taken the answer.
    ASSERT_TRUE(client_->advance_until([&] { return client_->answer_dialog("同意适配"); }));
    ASSERT_TRUE(finished());
    EXPECT_EQ(g_finished, (std::vector<std::string>{"余额不足，请充值后重试"}));
    EXPECT_EQ(service_.lines().back(), "POST /api/v1/releases/r1/exports {\"format\":\"apk\",\"retry\":false}");
    // Consent after the page is gone sends nothing.
    g_finished.clear();
    adaptation_state = "queued";
    start("apk");
    ASSERT_TRUE(client_->advance_until([&] { return client_->tree().find(message) != std::string::npos; }));
    // Lowered only once the offer is on screen, so what is tested is the check made when the user
    // answers, not one made before the offer.
    g_page_active = false;
    const size_t before = service_.lines().size();
    ASSERT_TRUE(client_->answer_dialog("同意适配"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(g_finished, (std::vector<std::string>{"已取消导出"}));
    // The export request was already counted in before, so equality means that the consent itself
    // sent nothing.
    EXPECT_EQ(service_.lines().size(), before);
}

// The application id goes into the adaptation request's path as one
// segment, percent-encoded as rawurlencode writes it. Departure kept: the
// path takes the id unchanged, so an id holding "/" or ".." would send the
// consent somewhere else; "." and "..", which rawurlencode keeps, send
// nothing and end the export with the adaptation's failure text.
TEST_F(Exports, TheAdaptationPathTakesAnyApplicationIdAsOneSegment) {
    // Captured by reference; the service sends back the id of the case now running, escaped by
    // json() so that any character is valid in the reply.
    std::string app;
    service_.answer = [&](const BackendRequest& r, int) {
        if (r.path == "/api/v1/releases/r1/exports")
            return BackendReply::ok("{\"state\":\"ui_adaptation_required\",\"app_id\":" + json(S(app)) +
                                    ",\"base_release_id\":\"r1\",\"target_profile\":\"mobile\",\"task\":null}");
        return BackendReply::ok("{\"state\":\"queued\"}");
    };
    const struct {
        const char* app;
        const char* line;  // the adaptation request, or none
    } cases[] = {
        {"a b/../c", "POST /api/v1/apps/a%20b%2F..%2Fc/ui-adaptations "},
        {"d.1", "POST /api/v1/apps/d.1/ui-adaptations "},
        {"..", nullptr},
        {".", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        app = c.app;
        g_finished.clear();
        const size_t before = service_.lines().size();
        start("apk", app);
        ASSERT_TRUE(client_->advance_until([&] { return client_->answer_dialog("同意适配"); }));
        ASSERT_TRUE(finished()) << ::testing::PrintToString(service_.lines());
        const auto lines = service_.lines();
        if (c.line) {
            EXPECT_EQ(g_finished, (std::vector<std::string>{"适配任务已提交。可在原创作会话查看进度，交付后从新版本导出。"}));
            ASSERT_EQ(lines.size(), before + 2);
            // Compares only the start of the line. The expected text ends in the space after the
            // path, so an id that spilled into further segments would not match; the body is left
            // out of the check.
            EXPECT_EQ(lines.back().substr(0, std::string(c.line).size()), c.line);
        } else {
            EXPECT_EQ(g_finished, (std::vector<std::string>{"适配请求失败，请重试"}));
            // Just the export request went out; the consent led to no second one.
            EXPECT_EQ(lines.size(), before + 1);
        }
    }
}

// Each row is a new export whose replies are scripted by two functions, and it must end in exactly
// one closing text with no export file left behind. Two groups follow that test the ids
// themselves: release ids refused at once, and an application id that is encoded.
TEST_F(Exports, EveryFailureEndsInItsText) {
    // reply to the export request (number 1) and to the poll
    struct Case {
        const char* what;
        // An empty poll means that no poll is expected: if one came anyway it would get the
        // general 404.
        std::function<BackendReply()> first, poll;
        std::string finish;
        // A desktop target, so an adaptation reply for the mobile profile does not fit it and the
        // desktop one does.
        const char* target = "macos-x64";
    };
    // Turns reply data into a function returning it. The text is captured by value because the
    // functions outlive the expressions that built them.
    const auto ok = [](std::string data) { return [data] { return BackendReply::ok(data); }; };
    const auto building = ok("{\"state\":\"building\",\"build_id\":\"" + BUILD + "\"}");
    const std::vector<Case> cases = {
        {"refused export", [] { return BackendReply::refusal(402, "\"insufficient_balance\"", "x"); }, nullptr,
         "余额不足，请充值后重试"},
        {"unknown code", [] { return BackendReply::refusal(500, "\"boom\"", "x"); }, nullptr, "导出请求失败，请重试"},
        {"failed build", ok("{\"state\":\"failed\",\"error_code\":\"build_toolchain_changed\"}"), nullptr,
         "当前平台暂时无法构建，请稍后重试"},
        {"failed build without code", ok("{\"state\":\"failed\"}"), nullptr, "安装包构建失败，请重新导出"},
        {"no data", ok("null"), nullptr, "导出任务无效"},
        {"upper-case build id", ok("{\"state\":\"queued\",\"build_id\":\"bld" + std::string(40, 'A') + "\"}"), nullptr,
         "导出任务无效"},
        {"41 digits", ok("{\"build_id\":\"bld" + std::string(41, 'a') + "\"}"), nullptr, "导出任务无效"},
        {"trailing line feed", ok("{\"build_id\":\"" + BUILD + "\\n\"}"), nullptr, "导出任务无效"},
        {"failed poll", building, [] { return BackendReply::refusal(400, "\"source_release_required\"", "x"); },
         "此版本缺少可导出的源码，请先交付新版本"},
        {"poll adapts, wrong profile",
         building,
         [] {
             // The adaptation arrives from a poll instead of the export request, and its mobile
             // profile does not belong to macos-x64.
             return BackendReply::ok("{\"state\":\"ui_adaptation_required\",\"app_id\":\"app1\","
                                     "\"base_release_id\":\"r1\",\"target_profile\":\"mobile\"}");
         },
         "适配信息与所选安装包不匹配，请刷新后重试"},
        {"adapts without app id",
         ok("{\"state\":\"ui_adaptation_required\",\"base_release_id\":\"r1\",\"target_profile\":\"desktop\"}"),
         nullptr, "适配信息与所选安装包不匹配，请刷新后重试"},
        {"adaptation on record",
         ok("{\"state\":\"ui_adaptation_required\",\"app_id\":\"app1\",\"base_release_id\":\"r1\","
            "\"target_profile\":\"desktop\",\"task\":{\"id\":\"t1\"}}"),
         nullptr, "此版本已有适配记录，请在原创作会话查看进度，完成后从新版本导出"},
        {"download refused", ok(ready_json(build_json([&] {
             // The default record is for linux; with os set to macos it matches macos-x64 and
             // passes the checks. The failure then comes from the download, which the service
             // answers with 404.
             Artifact a = artifact_;
             a.os = "macos";
             return a;
         }()))),
         nullptr, "安装包下载失败，请重新导出"},
    };
    for (const Case& c : cases) {
        g_finished.clear();
        service_.answer = [&](const BackendRequest& r, int) {
            if (r.path.rfind("/api/v1/builds/", 0) == 0 && c.poll) return c.poll();
            if (r.path == "/api/v1/releases/r1/exports") return c.first();
            return BackendReply::refusal(404, "\"not_found\"", "no");
        };
        start(c.target);
        ASSERT_TRUE(finished()) << c.what;
        EXPECT_EQ(g_finished, (std::vector<std::string>{c.finish})) << c.what;
        EXPECT_TRUE(export_files().empty()) << c.what;
    }
    // Release ids that are not plain ids end the export before any request.
    const size_t before = service_.lines().size();
    // The ids hold a slash, are empty, or are 129 plain letters, which can only be refused for
    // their length. The closing text is checked right after start() with no time advanced, so the
    // refusal has to happen within the call.
    for (const std::string& release : {std::string("../r1"), std::string("r1/x"), std::string(""), std::string(129, 'r')}) {
        g_finished.clear();
        start("apk", "app1", release);
        EXPECT_EQ(g_finished, (std::vector<std::string>{"导出请求失败，请重试"})) << release;
    }
    EXPECT_EQ(service_.lines().size(), before);
    // An application id that is none goes on, percent-encoded in the poll's
    // query as rawurlencode writes it.
    service_.answer = [&](const BackendRequest& r, int) {
        // The poll is then answered with 404, which ends the export; only the query of that poll
        // matters here.
        if (r.path == "/api/v1/releases/r1/exports")
            return BackendReply::ok("{\"state\":\"queued\",\"build_id\":\"" + BUILD + "\"}");
        return BackendReply::refusal(404, "\"not_found\"", "no");
    };
    g_finished.clear();
    start("apk", "a b/c", "r1");
    ASSERT_TRUE(finished());
    const auto lines = service_.lines();
    // The space became %20 and the slash %2F. The line is searched for rather than indexed because
    // the list still holds the requests of the cases above.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /api/v1/builds/" + BUILD + "?app_id=a%20b%2Fc "), lines.end())
        << ::testing::PrintToString(lines);
}

// Hands replies straight to package_export_receive and checks the closing text before any time
// passes. Most cases carry a valid signature over altered contents, so it is the comparison with
// the requested export that must refuse them, not the signature check.
TEST_F(Exports, SignedDownloadRefusalsComeBeforeAnyThreadOrFile) {
    // Alters a copy of the artifact before it is signed, which keeps the envelope valid.
    const auto with = [&](std::function<void(Artifact&)> change) {
        Artifact a = artifact_;
        change(a);
        return build_json(a);
    };
    // Rewrites the "byte_size":10000 of the payload before it is signed. An empty argument puts an
    // unrelated field in its place, so that the size is absent altogether.
    const auto size = [&](const std::string& v) {
        std::string b = build_json(artifact_);
        const std::string from = "\"byte_size\":" + std::to_string(artifact_.bytes.size());
        return b.replace(b.find(from), from.size(), v.empty() ? std::string("\"x\":0") : "\"byte_size\":" + v);
    };
    // Changes the address after signing. This works because the address is outside the envelope,
    // and the client must compare it with the signed artifact id.
    const auto url = [&](const std::string& u) {
        std::string d = ready_json(build_json(artifact_));
        return d.replace(d.find(download_path()), download_path().size(), u);
    };
    // The answer to every mismatch in the cases below. The last case has a signature that does not
    // verify and gets a different text.
    const std::string refused = "安装包签名校验失败";
    // data of the ready reply -> closing text
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ready_json(size("268435457")), refused},
        {ready_json(size("0")), refused},
        {ready_json(size("-5")), refused},
        {ready_json(size("")), refused},
        {ready_json(with([](Artifact& a) { a.os = "windows"; })), refused},
        {ready_json(with([](Artifact& a) { a.arch = "arm64"; })), refused},
        {ready_json(with([](Artifact& a) { a.kind = "apk"; })), refused},
        {ready_json(with([](Artifact& a) { a.format = "apk"; })), refused},
        {ready_json(with([](Artifact& a) { a.sha256[3] = 'A'; })), refused},
        {ready_json(with([](Artifact& a) { a.sha256.pop_back(); })), refused},
        {ready_json(build_json(artifact_, "r2")), refused},
        {ready_json(build_json(artifact_, "r1", "\"app2\"")), refused},
        {ready_json(build_json(artifact_, "r1", "7")), refused},
        {ready_json("{\"type\":\"launch\",\"scope_app_id\":\"app1\",\"release_id\":\"r1\",\"artifact\":" +
                    artifact_.record() + "}"),
         refused},
        {url("http://127.0.0.1:1" + download_path()), refused},
        {url(download_path() + "?x=1"), refused},
        {url("/api/v1/artifacts/art" + std::string(24, 'c') + "/download"), refused},
        {"{\"state\":\"ready\",\"signed_build\":{\"key_id\":\"k1\",\"payload\":\"e30=\",\"signature\":\"AAAA\","
         "\"algorithm\":\"RS256\"},\"download_url\":\"" + download_path() + "\"}",
         "交付签名无法验证，请更新Halvex或联系管理员"},
    };
    // The malformed id goes into both the signed record and the address, so the two agree and only
    // the form of the id can cause the refusal. The last one carries a JSON-escaped line feed
    // after an otherwise valid id.
    for (const std::string& bad_id :
         {"art" + std::string(24, 'B'), "art" + std::string(23, 'b'), "art" + std::string(25, 'b'), "arx" + std::string(24, 'b'),
          ART + "\\n"}) {
        std::string b = build_json(artifact_);
        b.replace(b.find(ART), ART.size(), bad_id);
        std::string data = "{\"state\":\"ready\",\"signed_build\":" + signer_->envelope(b) +
                           ",\"download_url\":\"/api/v1/artifacts/" + bad_id + "/download\",\"ticket\":\"t\"}";
        // Made but not started: the reply is given to it directly, so no export request reaches
        // the service.
        Pval e = make("linux-x64");
        Pval reply = tavun_array_set(J("{\"ok\":true}"), S("data"), J(data));
        g_finished.clear();
        apps::package_export_receive(e, reply, tavun_pval_bool(false));
        EXPECT_EQ(g_finished, (std::vector<std::string>{refused})) << bad_id;
    }
    // A download that did start would be answered with this and still be counted, so the zero
    // checked after the loop covers these cases too.
    service_.answer = [](const BackendRequest&, int) { return BackendReply::refusal(503, "\"busy\"", "x"); };
    for (const auto& [data, finish] : cases) {
        Pval e = make("linux-x64");
        Pval reply = tavun_array_set(J("{\"ok\":true}"), S("data"), J(data));
        g_finished.clear();
        apps::package_export_receive(e, reply, tavun_pval_bool(false));
        // Refused at once: no download request, no file, no thread to poll.
        EXPECT_EQ(g_finished, (std::vector<std::string>{finish})) << data;
        EXPECT_TRUE(export_files().empty()) << data;
    }
    // Counted over the bad ids and the table together.
    EXPECT_EQ(service_.downloads(), 0u);

    // The largest size passes the checks: its download starts (and the
    // backend's refusal ends it).
    service_.answer = [](const BackendRequest&, int) { return BackendReply::refusal(404, "\"not_found\"", "x"); };
    Pval e = make("linux-x64");
    g_finished.clear();
    // 268435456 bytes, which is 256 MiB, is still accepted, while 268435457 in the table is
    // refused. The expected text is therefore the one for a failed download, not for a failed
    // signature check.
    apps::package_export_receive(e, tavun_array_set(J("{\"ok\":true}"), S("data"), J(ready_json(size("268435456")))),
                                 tavun_pval_bool(false));
    ASSERT_TRUE(finished());
    EXPECT_EQ(g_finished, (std::vector<std::string>{"安装包下载失败，请重新导出"}));
    EXPECT_GE(service_.downloads(), 1u);
}

// Covers two moments: a change of session while a poll is waiting, and one while a download is
// running. Neither may produce a closing text.
TEST_F(Exports, ASessionChangeStopsTheExportSilently) {
    // A pending poll after a sign-out sends nothing; a download that ends
    // after one is deleted without a word.
    service_.answer = [&](const BackendRequest& r, int) {
        if (r.path == "/api/v1/releases/r1/exports")
            return BackendReply::ok("{\"state\":\"queued\",\"build_id\":\"" + BUILD + "\"}");
        return BackendReply::ok("{\"state\":\"building\",\"build_id\":\"" + BUILD + "\"}");
    };
    start("windows-x64");
    // Waits until the export request is out and progress was reported, so the next thing the
    // export would send is its poll.
    ASSERT_TRUE(client_->advance_until([&] { return service_.lines().size() == 1 && !g_progress.empty(); }));
    // The 5 is the byte length of "token".
    tavun_object_set_named(g_api, "token", 5, S("someone-else"));
    // Five seconds are given for the poll to show up; the count of 1 afterwards means it was not
    // sent.
    client_->advance(5000);
    EXPECT_EQ(service_.lines().size(), 1u);
    EXPECT_TRUE(g_finished.empty());

    // The session is put back so that the second export starts as a signed-in one.
    tavun_object_set_named(g_api, "token", 5, S("session-1"));
    Artifact slow = artifact_;
    std::string ready = ready_json(build_json(artifact_));
    service_.answer = [&](const BackendRequest& r, int) {
        if (r.path == "/api/v1/releases/r1/exports") return BackendReply::ok(ready);
        const size_t q = r.path.find("?offset=");
        BackendReply reply = BackendReply::ok(piece(artifact_, std::stoul(r.path.substr(q + 8))));
        // Each reply is sent in 4 parts with 60 ms between them, which keeps the download running
        // long enough for the token to change in the middle of it.
        reply.fault = BackendReply::SLOW;
        reply.slow_pieces = 4;
        reply.slow_gap_ms = 60;
        return reply;
    };
    // An answer is ready for the panel, so if the export did go on to save, never.zip would exist
    // and the last check would catch it.
    client_->answer_file_dialog(client_->root() / "never.zip");
    start("linux-x64");
    ASSERT_TRUE(client_->advance_until([&] { return service_.downloads() > 0; }));
    tavun_object_set_named(g_api, "token", 5, S(""));
    // Taken right after the sign-out: progress, like the closing text, must stop there.
    const size_t reports = g_progress.size();
    // The thread runs to its end; its file is then deleted.
    EXPECT_TRUE(client_->advance_until([&] { return export_files().empty(); }, 30000))
        << ::testing::PrintToString(export_files());
    // Leaves a further second for a late closing text or report before the lists are checked.
    client_->advance(1000);
    EXPECT_TRUE(g_finished.empty());
    EXPECT_EQ(g_progress.size(), reports);
    EXPECT_TRUE(export_files().empty()) << ::testing::PrintToString(export_files());
    EXPECT_FALSE(std::filesystem::exists(client_->root() / "never.zip"));
}

TEST_F(Exports, OfferedTargetsAndCodeTexts) {
    // release record -> offered keys
    const std::vector<std::pair<std::string, std::string>> offered = {
        {"{\"export_targets\":[\"ipa\",\"linux-x64\",\"windows-x64\"]}", "[\"windows-x64\",\"linux-x64\",\"ipa\"]"},
        {"{\"export_targets\":[],\"export_formats\":[\"apk\"]}", "[]"},
        {"{\"export_targets\":null,\"export_formats\":[\"apk\"]}", "[\"apk\"]"},
        {"{\"export_formats\":[\"apk\",\"apk\",\"APK\",\"mac\"]}", "[\"apk\"]"},
        {"{}", "[]"},
        {"{\"export_targets\":{\"a\":\"macos-arm64\",\"b\":\"macos-x64\"}}", "[\"macos-arm64\",\"macos-x64\"]"},
        {"{\"export_targets\":\"apk\"}", "[]"},  // not a list: nothing offered, no TypeError
        {"{\"export_targets\":7,\"export_formats\":[\"apk\"]}", "[]"},
    };
    // The result follows the client's own order, not the release's: ipa, linux-x64, windows-x64
    // comes out as windows-x64, linux-x64, ipa. Duplicates and unknown keys are dropped. An empty
    // export_targets list still counts and hides export_formats; only null or absence falls back
    // to it.
    for (const auto& [release, keys] : offered) EXPECT_EQ(json(apps::export_target_offered(J(release))), keys) << release;
    EXPECT_EQ(json(apps::export_target_row(S("macos-arm64"))),
              "{\"os\":\"macos\",\"arch\":\"arm64\",\"label\":\"macOS · Apple 芯片\",\"kind\":\"desktop_zip\",\"ext\":\"zip\"}");
    EXPECT_EQ(json(apps::export_target_row(S("apk"))),
              "{\"os\":\"android\",\"arch\":\"arm64\",\"label\":\"Android（APK）\",\"kind\":\"apk\",\"ext\":\"apk\"}");
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"network_unknown", "连接失败，请检查网络后重试"},
        {"insufficient_balance", "余额不足，请充值后重试"},
        {"build_target_unavailable", "当前平台暂时无法构建，请稍后重试"},
        {"build_toolchain_unavailable", "当前平台暂时无法构建，请稍后重试"},
        {"build_toolchain_changed", "当前平台暂时无法构建，请稍后重试"},
        {"source_release_required", "此版本缺少可导出的源码，请先交付新版本"},
        {"Network_unknown", "fallback"},
        {"", "fallback"},
    };
    // Codes are matched exactly, case included: "Network_unknown" and the empty code both give the
    // caller's fallback.
    for (const auto& [code, t] : texts)
        EXPECT_EQ(text(apps::package_export_request_failure(S(code), S("fallback"))), t) << code;
}

TEST_F(Exports, AFailedSaveEndsWithThePanelsText) {
    // The panel's failures reach the user as its user texts (release mode,
    // as the client runs), and the downloaded file is removed.
    tavun_enable_release_diagnostics();
    std::string ready = ready_json(build_json(artifact_));
    service_.answer = [&](const BackendRequest& r, int) {
        if (r.path == "/api/v1/releases/r1/exports") return BackendReply::ok(ready);
        const size_t q = r.path.find("?offset=");
        return BackendReply::ok(piece(artifact_, std::stoul(r.path.substr(q + 8))));
    };
    // The folder does not exist, so the chosen file cannot be created.
    std::vector<std::pair<std::string, std::string>> cases = {
        {client_->root() / "no-such-dir/Notes.zip", "文件未能保存，请重新选择保存位置。"}};
    // /dev/full is the Linux device whose writes fail with "no space left", which tests a full
    // disk without filling one. It is used only where it can be written to.
    if (access("/dev/full", W_OK) == 0) cases.push_back({"/dev/full", "存储空间不足，请释放空间后重试。"});
    for (const auto& [chosen, finish] : cases) {
        g_finished.clear();
        client_->answer_file_dialog(chosen);
        start("linux-x64");
        ASSERT_TRUE(finished()) << chosen;
        EXPECT_EQ(g_finished, (std::vector<std::string>{finish})) << chosen;
        EXPECT_TRUE(export_files().empty()) << chosen;
    }
}

// Runs a full export per row. The suggested name must be cleaned of characters that do not belong
// in file names, and the closing text must follow the artifact's signing flag.
TEST_F(Exports, DefaultNamesAndTheSigningHint) {
    // name, target, artifact's requires_signing -> suggested name, closing text
    struct Case {
        std::string name, target;
        bool signing;
        std::string suggested, finish;
    };
    // "a/b::c" becomes "a_b_c", the double colon giving one underscore. Dots, dashes and spaces
    // are trimmed from both ends, and a name left empty, the name "0", or invalid UTF-8 turns into
    // "app". The last row shows that the signing text depends on the flag alone, as its target is
    // linux-x64.
    const std::vector<Case> cases = {
        {"Café 日记 2", "apk", false, "Café 日记 2.apk", "安装包已保存"},
        {"a/b::c", "windows-x64", false, "a_b_c-windows-x64.zip", "安装包已保存"},
        {" .-Notes-. ", "macos-arm64", false, "Notes-macos-arm64.zip", "安装包已保存"},
        {"", "ipa", false, "app.ipa", "安装包已保存"},
        {"0", "ipa", true, "app.ipa", "IPA 已保存，签名后可安装"},
        {"..- .", "apk", false, "app.apk", "安装包已保存"},
        {"bad \xff name", "apk", false, "app.apk", "安装包已保存"},
        {"Notes", "linux-x64", true, "Notes-linux-x64.zip", "IPA 已保存，签名后可安装"},
    };
    for (const Case& c : cases) {
        // The record is filled from the target's own row, so it matches what the client expects
        // for any target in the table; format takes the row's ext.
        Pval row = apps::export_target_row(S(c.target));
        Artifact a = artifact_;
        a.os = text(tavun_array_get_quiet(row, S("os")));
        a.arch = text(tavun_array_get_quiet(row, S("arch")));
        a.kind = text(tavun_array_get_quiet(row, S("kind")));
        a.format = text(tavun_array_get_quiet(row, S("ext")));
        a.requires_signing = c.signing;
        const std::string ready = ready_json(build_json(a));
        service_.answer = [&](const BackendRequest& r, int) {
            if (r.path == "/api/v1/releases/r1/exports") return BackendReply::ok(ready);
            const size_t q = r.path.find("?offset=");
            return BackendReply::ok(piece(artifact_, std::stoul(r.path.substr(q + 8))));
        };
        g_finished.clear();
        client_->answer_file_dialog(client_->root() / "saved");
        // Built through make() because start() has no parameter for the name.
        apps::package_export_start(make(c.target, "app1", "r1", true, true, S(c.name)), Pval{0, 0});
        ASSERT_TRUE(finished()) << c.name;
        EXPECT_EQ(client_->file_dialog_name(), c.suggested) << c.name;
        EXPECT_EQ(g_finished, (std::vector<std::string>{c.finish})) << c.name;
    }
}

// Both optional callables are left out. The offer must still appear, and the consent must still be
// sent although g_page_active is false.
TEST_F(Exports, WithoutProgressOrPageCheckTheOfferStillRuns) {
    service_.answer = [&](const BackendRequest& r, int) {
        if (r.path == "/api/v1/releases/r1/exports")
            return BackendReply::ok("{\"state\":\"ui_adaptation_required\",\"app_id\":\"app1\",\"base_release_id\":\"r1\","
                                    "\"target_profile\":\"desktop\",\"task\":\"t1\"}");
        // The adaptation's reply has no state at all, and the export still ends as submitted.
        return BackendReply::ok("{}");
    };
    g_page_active = false;  // not asked: the export has no page check
    apps::package_export_start(make("macos-x64", "app1", "r1", false, false), Pval{0, 0});
    // The label and the desktop wording come from the macos-x64 target. task is a plain string in
    // this reply, and the offer is made all the same, whereas a task object with an id ends the
    // export in EveryFailureEndsInItsText.
    const std::string message =
        "导出 macOS · Intel 需要先适配桌面端界面。是否在原创作会话中开始适配？将按实际模型用量计费。";
    ASSERT_TRUE(client_->advance_until([&] { return client_->tree().find(message) != std::string::npos; }));
    ASSERT_TRUE(client_->answer_dialog("同意适配"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(g_finished, (std::vector<std::string>{"适配任务已提交。可在原创作会话查看进度，交付后从新版本导出。"}));
    EXPECT_EQ(service_.lines().back(), "POST /api/v1/apps/app1/ui-adaptations "
                                       "{\"base_release_id\":\"r1\",\"target_profile\":\"desktop\",\"consent\":true}");
    EXPECT_TRUE(g_progress.empty());
}
