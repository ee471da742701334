// The phone delivery page: the card, the action rows by the release's
// fields, the "手机已适配" mark read from the payload whatever its signature
// (envelopes made by openssl), the history with its dates at UTC+8 and its notes, the
// export sheet with its targets, ids and height rule, and a golden frame.
#include <fstream>

#include "golden_frames.h"
#include "phone_test.h"

using namespace phone_test;

namespace {

constexpr const char* PAGE = "Halvex\\Client\\View\\Mobile\\DeliveryPage";

// The argument list's storage lasts until the end of the caller's full expression, so the pointer
// passed on stays valid for the whole call.
Pval page_call(const char* method, std::initializer_list<Pval> args) {
    return tavun_call_static_dynamic(PAGE, std::strlen(PAGE), method, std::strlen(method), std::data(args),
                                     static_cast<uint32_t>(args.size()));
}

// Stands in for the page's callbacks. The arguments of the call come first and the name bound by
// recorder last, so choosing a target writes the line choose "linux-x64". Only absent arguments
// are left out.
Pval record(Pval a, Pval b, Pval name) {
    std::string line = text(name);
    if (TAVUN_TYPE_CODE(a) != TAVUN_T_ABSENT) line += " " + json(a);
    if (TAVUN_TYPE_CODE(b) != TAVUN_T_ABSENT) line += " " + json(b);
    seen().push_back(line);
    return tavun_pval_null();
}
Pval recorder(const char* name) {
    // The function is registered once per process, while each call makes a new closure that
    // differs in its bound name. The 3 counts that name together with the two call arguments, and
    // 19 is the length of the function's name.
    static bool registered = false;
    if (!registered) {
        tavun::compiled::register_function("__phone_test_record", record, 3);
        registered = true;
    }
    Pval bound = S(name);
    return tavun_closure_new("__phone_test_record", 19, &bound, 1);
}

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    // The pipe is tested before each read, so a command that could not be started gives an empty
    // string. Appending by count keeps zero bytes in the output.
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
}
std::string b64(const std::string& bytes) { return text(tavun_base64_encode(S(bytes))); }

// An RSA key pair made by openssl, and envelopes signed with it.
struct Signer {
    explicit Signer(const std::string& dir) : dir(dir) {
        // The directory must already exist. The file names are fixed, so two signers need separate
        // directories or the second would replace the first one's keys.
        sh("openssl genrsa -out '" + dir + "/key.pem' 2048 2>/dev/null && openssl rsa -in '" + dir +
           "/key.pem' -pubout -out '" + dir + "/pub.pem' 2>/dev/null");
    }
    std::string key_set(const std::string& id = "k1") const {
        std::ifstream in(dir + "/pub.pem");
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The key set is a JSON object from key id to PEM text, encoded as base64. Passing the PEM
        // through json escapes its line breaks, which a JSON string cannot hold as they are.
        return b64("{\"" + id + "\":" + json(S(pem)) + "}");
    }
    std::string envelope(const std::string& payload_json, const std::string& id = "k1") const {
        // The signature covers the base64 text, not the JSON inside it, and key_id lies outside
        // what is signed.
        const std::string payload = b64(payload_json);
        // The unnamed stream is closed at the end of this statement, which puts the payload on
        // disk before openssl reads it.
        std::ofstream(dir + "/payload") << payload;
        sh("openssl dgst -sha256 -sign '" + dir + "/key.pem' -out '" + dir + "/sig' '" + dir + "/payload'");
        std::ifstream in(dir + "/sig", std::ios::binary);
        std::string sig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return "{\"key_id\":\"" + id + "\",\"payload\":\"" + payload + "\",\"signature\":\"" + b64(sig) +
               "\",\"algorithm\":\"RS256\"}";
    }
    std::string dir;
};

// Any request gets an empty list, as the releases under test are handed straight to render.
BackendReply replies(const BackendRequest&) { return BackendReply::ok("{\"items\":[]}"); }

struct Page {
    // Members are initialised in the order they are declared: saved takes the old keys first, then
    // the comma expression installs the new ones before the phone is built. With app declared
    // above saved, the replaced value would be the one remembered.
    explicit Page(const std::string& keys = "")
        : saved(halvex::app::build_settings().trusted_keys),
          app((halvex::app::build_settings().trusted_keys = keys_of(keys), replies)) {
        app.set(d::C_USER, J("{\"id\":\"u1\"}"));
        app.call("base", {tavun_pval_bool(true), tavun_pval_bool(true), tavun_pval_bool(true)});
        // The record of calls is shared by all tests in the process, so each page starts it empty.
        seen().clear();
    }
    // Puts the previous keys back, so that later tests do not run with this page's set.
    ~Page() { halvex::app::build_settings().trusted_keys = saved; }
    static const char* keys_of(const std::string& keys) {
        // The settings keep a bare pointer, so the text needs storage that outlives the call.
        // There is one such string, and the next call overwrites it, so two pages with different
        // keys cannot be alive together.
        static std::string held;
        held = keys;
        return held.c_str();
    }
    Pval render(const std::string& releases, const std::string& app_json = "{\"id\":\"a1\",\"name\":\"天气\"}") {
        // The callbacks are passed by position, each a recorder under its own name, so swapped
        // arguments would show up as wrong names in seen().
        return page_call("render", {app.slot(d::C_PAGE), app.slot(d::C_CONFIG), J(app_json), J(releases),
                                    recorder("open"), recorder("publish"), recorder("bills"), recorder("market"),
                                    S("市场上架"), recorder("export")});
    }
    // The ids of the action rows, top to bottom.
    std::string rows() {
        std::string out;
        // The order of the result is that of this list, not one read from the layout. Each id is
        // followed by a space, which is why the expected strings end in one.
        for (const char* id : {"delivery-export", "delivery-publish", "market-submission-open", "delivery-bills"})
            if (app.exists(id)) out += std::string(id) + " ";
        return out;
    }
    std::string version_line() {
        const std::string xml = app.client().tree();
        // Takes the first text in the export that begins with "v". The 6 skips text=" and keeps
        // the "v", so the result reads like "v1.2 · 最新版本"; it is empty when there is no such text.
        const size_t at = xml.find("text=\"v");
        return at == std::string::npos ? "" : xml.substr(at + 6, xml.find('"', at + 6) - at - 6);
    }
    const char* saved;
    Phone app;
};

}  // namespace

TEST(PhoneDelivery, TheCardAndTheActionRows) {
    Page page;
    // Without a release there is no market row whose label could be returned, so render gives null
    // and the page shows its waiting text.
    EXPECT_EQ(TAVUN_TYPE_CODE(page.render("[]")), TAVUN_T_NULL);
    EXPECT_NE(page.app.client().tree().find("交付文件验证完成后显示在这里。"), std::string::npos);
    struct Case {
        const char* release;
        const char* rows;
    };
    // The export row needs a known target, from either export_targets or export_formats; "zip"
    // alone brings none. The publishing row accepts 1, "1" and true for requires_backend, but not
    // 2 or "yes". The last two rows appear for every release here.
    const Case cases[] = {
        {"{\"id\":\"r1\",\"version\":\"1.2\",\"requires_backend\":1,\"export_targets\":[\"apk\"]}",
         "delivery-export delivery-publish market-submission-open delivery-bills "},
        {"{\"id\":\"r1\",\"version\":\"1.2\",\"requires_backend\":\"1\",\"export_formats\":[\"ipa\"]}",
         "delivery-export delivery-publish market-submission-open delivery-bills "},
        {"{\"id\":\"r1\",\"version\":\"1.2\",\"requires_backend\":true}", "delivery-publish market-submission-open delivery-bills "},
        {"{\"id\":\"r1\",\"version\":\"1.2\",\"requires_backend\":2,\"export_targets\":[\"zip\"]}",
         "market-submission-open delivery-bills "},
        {"{\"id\":\"r1\",\"version\":\"1.2\",\"requires_backend\":\"yes\"}", "market-submission-open delivery-bills "},
        {"{\"id\":\"r1\",\"version\":\"1.2\"}", "market-submission-open delivery-bills "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.release);
        const Pval label = page.render(std::string("[") + k.release + "]");
        EXPECT_EQ(page.rows(), k.rows);
        // For a release, render returns the market row's label widget, and its text is the one
        // passed in.
        EXPECT_EQ(text(halvex::ui::widget_call(label, "getText", {})), "市场上架");
        EXPECT_EQ(page.version_line(), "v1.2 · 最新版本");
        EXPECT_TRUE(page.app.exists("delivery-open-r1"));
        EXPECT_FALSE(page.app.exists("delivery-history"));
    }
    page.render("[{\"id\":\"r1\",\"version\":\"1.2\",\"requires_backend\":1,\"export_targets\":[\"linux-x64\",\"apk\"]}]");
    auto& c = page.app.client();
    for (const char* id : {"delivery-open-r1", "delivery-export", "delivery-publish", "market-submission-open", "delivery-bills"})
        c.click(id);
    // Rendering calls none of the callbacks, so five clicks leave exactly five lines, in click
    // order. The assertion also guards the indexing below.
    ASSERT_EQ(seen().size(), 5u);
    EXPECT_EQ(seen()[0], "open");
    EXPECT_EQ(seen()[1].substr(0, 13), "export {\"id\":");
    // The export callback receives the release and then its targets in the order the release lists
    // them.
    EXPECT_NE(seen()[1].find(" [\"linux-x64\",\"apk\"]"), std::string::npos) << seen()[1];
    EXPECT_EQ(seen()[2].substr(0, 14), "publish {\"id\":");
    EXPECT_EQ(seen()[3], "market");
    EXPECT_EQ(seen()[4], "bills");
    // Notes of white space only count as none.
    page.render("[{\"id\":\"r1\",\"version\":\"1\",\"delivery_notes\":\" \\n \"}]");
    EXPECT_EQ(c.tree().find("本次更新"), std::string::npos);
    page.render("[{\"id\":\"r1\",\"version\":\"1\",\"delivery_notes\":\"修好了天气卡片\"}]");
    EXPECT_NE(c.tree().find("本次更新"), std::string::npos);
}

// The mark is read from the envelope's payload as it stands: a text, so
// the signature is not checked (an unsigned claim or one signed by a key
// the client does not trust marks too); an undecodable payload marks
// nothing.
TEST(PhoneDelivery, ThePhoneMarkReadsThePayloadWithoutItsSignature) {
    REQUIRE_TOOL("openssl");
    Scratch dir;
    // The second signer's directory has to be there before its constructor writes keys into it.
    sh("mkdir -p '" + dir.path() + "/other'");
    Signer trusted(dir.path()), stranger(dir.path() + "/other");
    // Only the first signer's key is given to the client, under "k1"; the other signer's key and
    // the id "k9" are unknown to it.
    Page page(trusted.key_set());
    const std::string ready = "{\"ui_profiles\":{\"mobile\":{\"state\":\"ready\"}}}";
    struct Case {
        std::string signed_payload;
        bool mark;
    };
    // What decides is the state inside the payload, compared with case: "READY" does not mark.
    // Payloads that are not base64, not JSON or not a string give no mark, nor does a
    // signed_payload that is a bare string or null.
    const Case cases[] = {
        {trusted.envelope(ready), true},
        {trusted.envelope("{\"ui_profiles\":{\"mobile\":{\"state\":\"pending\"}}}"), false},
        {trusted.envelope("{\"ui_profiles\":{}}"), false},
        {"{\"key_id\":\"k1\",\"payload\":\"" + b64(ready) + "\"}", true},
        {"{\"payload\":\"" + b64(ready) + "\"}", true},
        {stranger.envelope(ready), true},
        {stranger.envelope(ready, "k9"), true},
        {"{\"payload\":\"" + b64("{\"ui_profiles\":{\"mobile\":{\"state\":\"READY\"}}}") + "\"}", false},
        {"{\"payload\":\"" + b64("not json") + "\"}", false},
        {"{\"payload\":\"%%%\"}", false},
        {"{\"payload\":12}", false},
        {"\"" + b64(ready) + "\"", false},
        {"null", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.signed_payload);
        // The value is inserted without quotes because the cases include objects, a string that
        // brings its own quotes, and null.
        page.render("[{\"id\":\"r1\",\"version\":\"2.0\",\"signed_payload\":" + k.signed_payload + "}]");
        EXPECT_EQ(page.version_line(), k.mark ? "v2.0 · 最新版本 · 手机已适配" : "v2.0 · 最新版本");
    }
}

TEST(PhoneDelivery, TheHistoryOpensOnceAndShowsEachReleasesNotes) {
    Page page;
    auto& c = page.app.client();
    // The first release is the current one, so four records give a history of three. The numeric
    // id 42 must work in a widget id as well, and r0 has neither a version nor a readable date.
    page.render(
        "[{\"id\":\"r3\",\"version\":\"3\"},{\"id\":\"r2\",\"version\":\"2\",\"created_at\":\"2024-05-01T20:30:00Z\","
        "\"delivery_notes\":\"  第二版说明 \"},{\"id\":42,\"version\":\"1\",\"created_at\":\"2024-05-01T10:00:00Z\"},"
        "{\"id\":\"r0\",\"created_at\":\"bad\"}]");
    EXPECT_EQ(page.app.attr("delivery-history", "label"), "历史版本（3）  ›");
    // The history rows do not exist until the history is first opened.
    EXPECT_FALSE(page.app.exists("history-r2"));
    c.click("delivery-history");
    EXPECT_EQ(page.app.attr("delivery-history", "label"), "收起历史版本");
    const std::string xml = c.tree();
    // 20:30Z on 1 May is 04:30 on 2 May at UTC+8, so r2 shows the later day; 10:00Z is 18:00 and
    // stays on the first.
    EXPECT_NE(xml.find("text=\"2024-05-02\""), std::string::npos);
    EXPECT_NE(xml.find("text=\"2024-05-01\""), std::string::npos);
    EXPECT_TRUE(page.app.exists("history-42"));
    // A missing version leaves just the prefix.
    EXPECT_EQ(page.app.attr("history-r0", "a11yLabel"), "v");
    c.click("history-r2");
    EXPECT_NE(c.tree().find("text=\"第二版说明\""), std::string::npos);
    c.click("history-r2");
    const std::string closed = c.tree();
    // Closing a note hides it without removing it: the text must still be in the export, followed
    // by a hidden mark.
    const size_t note = closed.find("text=\"第二版说明\"");
    ASSERT_NE(note, std::string::npos);
    EXPECT_NE(closed.find("qv:hidden=\"1\"", note), std::string::npos);
    c.click("history-42");
    EXPECT_NE(c.tree().find("此版本没有更新说明"), std::string::npos);
    c.click("delivery-history");
    EXPECT_EQ(page.app.attr("delivery-history", "label"), "历史版本（3）  ›");
    EXPECT_EQ(page.app.attr("history-r2", "qv:hidden"), "1");
    // The third click shows the same rows, not new ones.
    c.click("delivery-history");
    const std::string again = c.tree();
    size_t rows = 0;
    // Counting the ids shows whether reopening added a second set of rows; a plain existence check
    // could not tell.
    for (size_t at = again.find("id=\"history-r2\""); at != std::string::npos; at = again.find("id=\"history-r2\"", at + 1)) rows++;
    EXPECT_EQ(rows, 1u);
    // The note of release 42 was opened before the history was closed and is still there
    // afterwards.
    EXPECT_NE(again.find("此版本没有更新说明"), std::string::npos);
}

TEST(PhoneDelivery, TheExportSheet) {
    Page page(std::string(""));
    auto& c = page.app.client();
    const Pval overlay = page.app.slot(p::P_MENU_OVERLAY);
    const Pval release = J("{\"id\":42,\"version\":\"1.0\"}");
    const Pval keys = J("[\"windows-x64\",\"macos-arm64\",\"macos-x64\",\"linux-x64\",\"apk\",\"ipa\"]");
    // The second round must replace what the first put into the overlay.
    for (int i = 0; i < 2; i++)
        page_call("exportSheet", {overlay, S("天气"), release, keys, recorder("choose"), recorder("close")});
    // Opening twice leaves one scrim and one sheet.
    EXPECT_EQ(tavun_array_count(halvex::ui::widget_call(overlay, "getChildren", {})), 2);
    // An entry's id joins the target and the release id, here the number 42, while its label is a
    // readable name for the target.
    EXPECT_EQ(page.app.attr("export-macos-arm64-42", "label"), "macOS · Apple 芯片");
    EXPECT_EQ(page.app.attr("export-apk-42", "label"), "Android（APK）");
    EXPECT_TRUE(page.app.exists("delivery-export-cancel"));
    // Six targets give a list of 304 pixels, more than six times the 44 of a single one.
    EXPECT_NE(c.tree().find("<ScrollView height=\"304\""), std::string::npos);
    EXPECT_NE(c.tree().find("text=\"导出天气 v1.0\""), std::string::npos);
    c.click("export-linux-x64-42");
    // A choice closes the sheet first and then reports the target's key, not its label.
    EXPECT_EQ(seen(), (std::vector<std::string>{"close", "choose \"linux-x64\""}));
    // One target: a list of 44 pixels.
    page_call("exportSheet", {overlay, S("天气"), release, J("[\"apk\"]"), recorder("choose"), recorder("close")});
    EXPECT_NE(c.tree().find("<ScrollView height=\"44\""), std::string::npos);
    // The earlier choice is still recorded and would otherwise be compared too; cancelling must
    // call close and nothing else.
    seen().clear();
    c.click("delivery-export-cancel");
    EXPECT_EQ(seen(), (std::vector<std::string>{"close"}));
}

// The current release needs the backend service: its rows include the
// publishing service's, with the cloud icon.
TEST(PhoneDelivery, DeliveryFrame) {
    Page page;
    page.render(
        "[{\"id\":\"r2\",\"version\":\"1.1\",\"export_targets\":[\"apk\"],\"requires_backend\":1,\"delivery_notes\":"
        "\"Faster forecast cards\"},{\"id\":\"r1\",\"version\":\"1.0\",\"created_at\":\"2025-12-20T08:00:00Z\"}]",
        "{\"id\":\"a1\",\"name\":\"Weather\"}");
    expect_window_golden(page.app.client().window(), "delivery_page");
}

// The page's card with names short and long, at the phone's width and a
// narrower one: a name that wraps makes the card's header as tall as its
// lines, so the version line stays between the name and "打开小程序" and
// nothing leaves its parent's box or overlaps a sibling (read from the live
// tree).
TEST(PhoneDelivery, TheCardHeaderGrowsWithAWrappedName) {
    Page page;
    const char* names[] = {"天气", "家庭记账本与每月预算助手（含共享账户和年度报表）",
                           "A rather long application name that wraps more than once"};
    for (const int64_t width : {390, 320}) {
        // The width is set before rendering, so each name is laid out afresh for it. One page
        // serves all six combinations.
        page.app.client().set_width(width);
        for (const char* name : names) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(width));
            page.render("[{\"id\":\"r1\",\"version\":\"1.0\",\"delivery_notes\":\"修好了\"}]",
                        std::string("{\"id\":\"a1\",\"name\":\"") + name + "\"}");
            // The export is taken once, because the offsets found below are positions in this very
            // string.
            const std::string xml = page.app.client().tree();
            const size_t open = widget_tree::element_of(xml, "delivery-open-r1");
            ASSERT_NE(open, std::string::npos);
            const size_t card = widget_tree::parent_of(xml, open);
            // Comparing with an empty list, not just testing for emptiness, prints the faults
            // found when the check fails.
            EXPECT_EQ(widget_tree::layout_faults_at(xml, card), std::vector<std::string>{});
            const size_t version = xml.find("text=\"v1.0 · 最新版本\"");
            ASSERT_NE(version, std::string::npos);
            // The version line's lower edge may touch the top of the button but not pass it.
            EXPECT_LE(widget_tree::box_at(xml, version).y + widget_tree::box_at(xml, version).height,
                      widget_tree::box_at(xml, open).y);
            // The card's right edge must stay within the window, so a long name has to wrap
            // instead of widening the card.
            EXPECT_LE(widget_tree::box_at(xml, card).x + widget_tree::box_at(xml, card).width, width);
        }
    }
}
