// The conversation suites' fixture: a scripted service whose answers a test
// sets per "METHOD path" (queued ones first, then a fixed one), that keeps
// the conversation record the refresh reads, and a signed-in desktop with
// one conversation open.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "desktop_test.h"

namespace conversation_test {

using namespace desktop_test;

struct Service {
    std::mutex m;
    std::string conversation = R"({"id":"c1","title":"记账本","messages":[],"app_id":"a1"})";
    std::map<std::string, std::deque<BackendReply>> queued;
    std::map<std::string, BackendReply> fixed;
    int conversation_gets = 0;

    BackendReply answer(const BackendRequest& r) {
        std::lock_guard<std::mutex> lock(m);
        const std::string key = r.method + " " + r.path;
        if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
            BackendReply reply = q->second.front();
            q->second.pop_front();
            return reply;
        }
        if (auto f = fixed.find(key); f != fixed.end()) return f->second;
        if (r.method == "GET" && r.path.rfind("/api/v1/conversations/", 0) == 0) {
            conversation_gets++;
            return BackendReply::ok(conversation);
        }
        if (r.path == "/api/v1/apps") return BackendReply::ok(R"({"items":[]})");
        return BackendReply::ok("{}");
    }
    void set_conversation(const std::string& c) {
        std::lock_guard<std::mutex> lock(m);
        conversation = c;
    }
    void queue(const std::string& key, BackendReply reply) {
        std::lock_guard<std::mutex> lock(m);
        queued[key].push_back(std::move(reply));
    }
    void set(const std::string& key, BackendReply reply) {
        std::lock_guard<std::mutex> lock(m);
        fixed[key] = std::move(reply);
    }
};

// A conversation record with a run (state, id, extra run members) and the
// messages as JSON.
inline std::string conversation_with(const std::string& run_json, const std::string& messages = "[]",
                                     const std::string& design = "null") {
    return R"({"id":"c1","title":"记账本","app_id":"a1","messages":)" + messages +
           (run_json.empty() ? "" : R"(,"latest_run":)" + run_json) + R"(,"latest_design":)" + design + "}";
}

inline std::string user_message(const std::string& text, const std::string& client_id = "") {
    return R"({"id":"m-)" + text + R"(","role":"user","content":{"text":")" + text + R"("})" +
           (client_id.empty() ? "" : R"(,"client_message_id":")" + client_id + "\"") + "}";
}

inline int file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

inline std::string file_bytes(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// SHA-256 of `bytes` by the sha256sum command, as lower-case hex.
inline std::string sha256_hex_of(const std::string& bytes) {
    Scratch dir;
    const std::string file = dir.path() + "/in";
    write_file(file, bytes);
    FILE* pipe = popen(("sha256sum '" + file + "'").c_str(), "r");
    char out[65] = {0};
    if (!pipe || std::fread(out, 1, 64, pipe) != 64) ADD_FAILURE() << "sha256sum";
    if (pipe) pclose(pipe);
    return out;
}

// A GD image of the size on the clipboard.
inline void clipboard_image(int64_t width, int64_t height, bool palette = true) {
    Pval image = tavun::compiled::call(palette ? "imagecreate" : "imagecreatetruecolor",
                                       {tavun_pval_int(width), tavun_pval_int(height)});
    if (palette) tavun::compiled::call("imagecolorallocate", {image, tavun_pval_int(40), tavun_pval_int(90), tavun_pval_int(200)});
    tavun_call_static_dynamic("Clipboard", 9, "setImage", 8, &image, 1);
}

// The JSON member `name` of a request body, as JSON text.
inline std::string body_member(const BackendRequest& r, const char* name) {
    return json(tavun_array_get_quiet(J(r.body), S(name)));
}

class Page {
public:
    explicit Page(Desktop::Options o = {})
        : service_(std::make_shared<Service>()),
          app_([s = service_](const BackendRequest& r) { return s->answer(r); }, o) {}

    Service& service() { return *service_; }
    Desktop& app() { return app_; }
    Client& client() { return app_.client(); }

    // Signed in as `user`, conversation `id` open and its first refresh in.
    void open(const std::string& id = "c1", const std::string& user = "{\"id\":1}") {
        if (app_.slot_json(halvex::desktop::C_USER) == "[]") app_.sign_in_as(user);
        const size_t before = app_.count("/api/v1/conversations/" + id);
        app_.call("openConversation", {S(id)});
        app_.settle("/api/v1/conversations/" + id, before + 1);
    }
    // One more refresh, settled.
    void refresh(const std::string& id = "c1") {
        const size_t before = app_.count("/api/v1/conversations/" + id);
        app_.set(halvex::desktop::C_POLL_AT, tavun_pval_int(0));
        app_.call("refreshConversation");
        app_.settle("/api/v1/conversations/" + id, before + 1);
    }
    std::string data_dir() const { return text(halvex::app::prop(app_.config(), "dataDirectory")); }

private:
    std::shared_ptr<Service> service_;
    Desktop app_;
};

// The creation page's columns that carry no id of their own, found by kind
// and place: the actions area, the last Column inside the chat history's
// content, and the attachments strip, the Column before the composer in
// the composer box. Their element's start in `xml`, or npos.
inline size_t actions_area_at(const std::string& xml) {
    namespace wt = widget_tree;
    const std::vector<size_t> scroll = wt::children_at(xml, wt::element_of(xml, "desktop-chat-history"));
    if (scroll.size() != 1 || !wt::is_kind_at(xml, scroll[0], "Column")) return std::string::npos;
    const std::vector<size_t> content = wt::children_at(xml, scroll[0]);
    if (content.size() != 3 || !wt::is_kind_at(xml, content[2], "Column")) return std::string::npos;
    return content[2];
}
inline size_t attachments_strip_at(const std::string& xml) {
    namespace wt = widget_tree;
    const size_t composer = wt::element_of(xml, "composer");
    const std::vector<size_t> box = wt::children_at(xml, wt::parent_of(xml, composer));
    for (size_t i = 1; i < box.size(); i++)
        if (box[i] == composer) return wt::is_kind_at(xml, box[i - 1], "Column") ? box[i - 1] : std::string::npos;
    return std::string::npos;
}
// Their attribute `name` ("" when absent); a missing column fails.
inline std::string actions_area_attr(Client& c, const std::string& name) {
    const std::string xml = c.tree();
    const size_t at = actions_area_at(xml);
    if (at == std::string::npos) ADD_FAILURE() << "no actions area in\n" << xml;
    return widget_tree::attr_at(xml, at, name);
}
inline std::string attachments_strip_attr(Client& c, const std::string& name) {
    const std::string xml = c.tree();
    const size_t at = attachments_strip_at(xml);
    if (at == std::string::npos) ADD_FAILURE() << "no attachments strip in\n" << xml;
    return widget_tree::attr_at(xml, at, name);
}

}  // namespace conversation_test
