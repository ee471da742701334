// The demonstration service of demo_backend.h.
#include "demo_backend.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace demo {

using testsupport::BackendReply;
using testsupport::BackendRequest;

namespace {

// The step a coding run reports, as the service words it for the progress
// box (the box shows the text as it comes).
const char CODING_STEP[] = "正在编写项目文件";

const char ACCOUNT[] = "{\"id\":\"u1\",\"nickname\":\"Ada\",\"email\":\"ada@example.com\"}";

std::string app_json(int id, const std::string& name, const std::string& version) {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"state\":\"ready\",\"current_version\":\"" +
           version + "\"}";
}

// A market entry: id, name, publisher, version, description.
struct Listing {
    const char *id, *name, *publisher, *version, *description;
};
const Listing MARKET[] = {
    {"m1", "每日天气", "晴川工作室", "1.2", "看今天和未来七天的天气"},
    {"m2", "单词卡片", "青石", "2.0", "按遗忘曲线复习单词"},
    {"m3", "家庭菜谱", "小厨房", "1.0", "记下家里的拿手菜"},
};

// The platforms a listing is built for: the desktop build's own platform
// and processor (the client offers to add only what runs where it runs) and
// the phone layout's.
#ifndef HALVEX_DEMO_PLATFORM
#define HALVEX_DEMO_PLATFORM "linux/x86_64"
#endif

std::string listing_json(const Listing& l, const std::string& installed) {
    return std::string("{\"id\":\"") + l.id + "\",\"name\":\"" + l.name + "\",\"release_id\":\"r-" + l.id +
           "\",\"publisher\":\"" + l.publisher + "\",\"version\":\"" + l.version + "\",\"description\":\"" +
           l.description + "\",\"platforms\":[\"" HALVEX_DEMO_PLATFORM "\",\"android/wasm32\"]" +
           (installed.empty() ? "" : ",\"installed_app_id\":\"" + installed + "\"") + "}";
}

// An application added from the market, as the library lists it and as its
// installation record reads: deployed and running, with the listing it came
// from as its source (by which the library offers it no creation actions).
std::string installed_json(const std::string& id, const Listing& l) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + l.name + "\",\"state\":\"ready\",\"current_version\":\"" +
           l.version + "\",\"source\":\"market\",\"source_app_id\":\"" + l.id + "\",\"current_release_id\":\"r-" + l.id +
           "\",\"sync_state\":\"synced\",\"deployment_state\":\"active\",\"desired_enabled\":1,\"user_enabled\":1}";
}

// The value of the first string member `key` of a request body, still
// escaped as JSON text (so that it can be put back into a JSON string as it
// is); empty when there is none.
std::string string_member(const std::string& body, const std::string& key) {
    const std::string head = "\"" + key + "\":\"";
    const size_t at = body.find(head);
    if (at == std::string::npos) return "";
    size_t end = at + head.size();
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    return end < body.size() ? body.substr(at + head.size(), end - at - head.size()) : "";
}

// The number of characters of a JSON string's escaped text: an escape
// ("\\u65b0", "\\n") is one, a UTF-8 sequence is one.
size_t text_length(const std::string& escaped) {
    size_t n = 0;
    for (size_t i = 0; i < escaped.size(); n++) {
        if (escaped[i] == '\\') i += i + 1 < escaped.size() && escaped[i + 1] == 'u' ? 6 : 2;
        else
            for (i++; i < escaped.size() && (static_cast<unsigned char>(escaped[i]) & 0xC0) == 0x80;) i++;
    }
    return n;
}

// The time now as the service writes times: ISO 8601 in UTC.
std::string now_utc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

std::string message_json(int id, const char* role, const std::string& text, int run = 0,
                         const std::string& client_id = "") {
    std::string m = "{\"id\":\"m" + std::to_string(id) + "\",\"role\":\"" + role + "\"";
    if (run) m += ",\"run_id\":\"run" + std::to_string(run) + "\"";
    if (!client_id.empty()) m += ",\"client_message_id\":\"" + client_id + "\"";
    return m + ",\"content\":{\"text\":\"" + text + "\"}}";
}

// A client message id as the history repeats it: letters, digits, "-" and
// "_", at most 64 of them; anything else is not kept.
std::string client_id_of(const std::string& body) {
    std::string id = string_member(body, "client_message_id");
    if (id.size() > 64) return "";
    for (char ch : id)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return "";
    return id;
}

}  // namespace

// Every application of the library by id (those in the bin included, those
// deleted for good left out), as the list shows it.
std::vector<std::pair<std::string, std::string>> Service::library() {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < 3; i++) {
        static const char* const VERSIONS[] = {"1.0", "1.1", "2.0"};
        out.emplace_back(std::to_string(i + 1), app_json(i + 1, APPLICATIONS[i], VERSIONS[i]));
    }
    for (const auto& a : created_) out.push_back(a);
    for (const Listing& l : MARKET)
        if (installed_.count(l.id)) out.emplace_back(installed_[l.id], installed_json(installed_[l.id], l));
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& e : out) {
        if (std::find(purged_.begin(), purged_.end(), e.first) != purged_.end()) continue;
        auto renamed = renamed_.find(e.first);
        if (renamed != renamed_.end()) {
            const std::string head = "\"name\":\"";
            const size_t at = e.second.find(head) + head.size();
            e.second.replace(at, string_member(e.second, "name").size(), renamed->second);
        }
        kept.push_back(std::move(e));
    }
    return kept;
}

Service::Service() : started_at_(now_utc()) {
    const char* asked[] = {"做一个记录每天开支的记账本", "做一个二十五分钟一轮的番茄钟", "做一个记下想读的书的清单"};
    for (int i = 0; i < 3; i++) {
        Conversation c;
        c.id = "c" + std::to_string(i + 1);
        c.app_id = std::to_string(i + 1);
        c.title = APPLICATIONS[i];
        c.run = i + 1;
        add_message(c, "user", asked[i]);
        add_message(c, "assistant", reply_text(c), c.run);
        conversations_[c.id] = c;
    }
}

void Service::add_message(Conversation& c, const char* role, const std::string& text, int run,
                          const std::string& client_id) {
    c.messages.push_back(message_json(next_message_++, role, text, run, client_id));
    c.preview = text;
    c.activity_at = now_utc();
}

std::string Service::reply_text(const Conversation& c) const { return c.title + "已经做好了，可以打开试试。"; }

// The latest run's state as the list shows it, without reading the
// conversation (a read of it moves a coding run on).
std::string Service::run_state(const Conversation& c) const { return c.coding_reads > 0 ? "running" : "delivered"; }

std::string Service::conversation_json(Conversation& c) {
    std::string state = "delivered";
    if (c.coding_reads > 0) {
        c.coding_reads--;
        state = "running";
    } else if (c.answer_due) {
        add_message(c, "assistant", reply_text(c), c.run);
        c.answer_due = false;
    }
    std::string messages;
    for (const std::string& m : c.messages) messages += (messages.empty() ? "" : ",") + m;
    std::string run;
    if (c.run) {
        run = ",\"latest_run\":{\"id\":\"run" + std::to_string(c.run) + "\",\"state\":\"" + state + "\"";
        if (state == "running") run += std::string(",\"stage\":\"developing\",\"progress\":{\"current\":\"") + CODING_STEP + "\"}";
        run += "}";
    }
    return "{\"id\":\"" + c.id + "\",\"title\":\"" + c.title + "\",\"app_id\":\"" + c.app_id + "\",\"messages\":[" +
           messages + "]" + run + "}";
}

BackendReply Service::operator()(const BackendRequest& r) {
    std::lock_guard<std::mutex> g(lock_);
    const std::string& p = r.path;
    const bool get = r.method == "GET", post = r.method == "POST";
    if (post && (p == "/api/v1/auth/login" || p == "/api/v1/auth/phone-login"))
        return BackendReply::ok(std::string("{\"token\":\"demo-token\",\"identity\":") + ACCOUNT + "}");
    if (get && p == "/api/v1/account") return BackendReply::ok(ACCOUNT);
    // The account's devices: this one and a phone, which can be signed out.
    if (get && p == "/api/v1/account/devices") {
        std::string items = "{\"id\":\"d1\",\"device_name\":\"Halvex 桌面\",\"is_current\":true,\"active_at\":\"" +
                            now_utc() + "\"}";
        if (!phone_revoked_)
            items += ",{\"id\":\"d2\",\"device_name\":\"Ada 的手机\",\"is_current\":false,\"active_at\":\"" +
                     started_at_ + "\"}";
        return BackendReply::ok("{\"items\":[" + items + "]}");
    }
    if (post && p == "/api/v1/account/devices/d2/revoke") {
        phone_revoked_ = true;
        return BackendReply::ok("{}");
    }
    // The account's sign-in ways: the e-mail address it signs in with,
    // verified; no phone number, no other provider.
    if (get && p == "/api/v1/account/connections")
        return BackendReply::ok("{\"email\":\"ada@example.com\",\"email_verified\":true,\"phone\":null,"
                                "\"phone_verified\":false,\"identities\":[{\"provider\":\"email\"}]}");
    if (get && p == "/api/v1/apps") {
        std::string items;
        for (const auto& [id, a] : library())
            if (!trashed_.count(id)) items += (items.empty() ? "" : ",") + a;
        return BackendReply::ok("{\"items\":[" + items + "]}");
    }
    // The recycle bin: moving an application there, restoring it and
    // deleting it for good.
    const std::string apps = "/api/v1/apps/";
    if (p.rfind(apps, 0) == 0 && (r.method == "DELETE" || post)) {
        std::string id = p.substr(apps.size());
        const std::string suffix = id.find('/') == std::string::npos ? "" : id.substr(id.find('/'));
        id = id.substr(0, id.size() - suffix.size());
        std::string name;
        for (const auto& [known, a] : library())
            if (known == id) name = string_member(a, "name");
        if (r.method == "DELETE" && suffix.empty() && !name.empty() && !trashed_.count(id)) {
            trashed_[id] = name;
            deleted_at_[id] = now_utc();
            return BackendReply::ok("{}");
        }
        if (post && suffix == "/restore" && trashed_.count(id)) {
            trashed_.erase(id);
            return BackendReply::ok("{\"requires_backend\":0}");
        }
        if (r.method == "DELETE" && suffix == "/trash" && trashed_.count(id)) {
            trashed_.erase(id);
            purged_.push_back(id);
            return BackendReply::ok("{}");
        }
    }
    // A new name: 1 to 100 characters after trimming; the reply is the
    // application as the library now lists it.
    if (r.method == "PATCH" && p.rfind(apps, 0) == 0) {
        const std::string id = p.substr(apps.size());
        for (const auto& [known, a] : library()) {
            if (known != id || trashed_.count(id)) continue;
            std::string name = string_member(r.body, "name");
            const size_t first = name.find_first_not_of(" \t");
            name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t") - first + 1);
            const size_t characters = text_length(name);
            if (characters < 1 || characters > 100)
                return BackendReply::refusal(422, "\"invalid_name\"", "应用名称需为1至100个字符");
            renamed_[id] = name;
            for (const auto& [now, listed] : library())
                if (now == id) return BackendReply::ok(listed);
        }
        return BackendReply::refusal(404, "\"not_found\"", "应用不存在");
    }
    for (const auto& [listing, id] : installed_)
        if (get && p == apps + id)
            for (const auto& [known, a] : library())
                if (known == id) return BackendReply::ok(a);
    if (post && p == "/api/v1/apps") {
        // A new application from an idea: its conversation has no message yet.
        const int id = next_app_++;
        std::string name = string_member(r.body, "name");
        if (name.empty()) name = "新应用";
        Conversation c;
        c.id = "c" + std::to_string(id);
        c.app_id = std::to_string(id);
        c.title = name;
        conversations_[c.id] = c;
        created_.emplace_back(std::to_string(id), app_json(id, name, "0.1"));
        return BackendReply::ok("{\"conversation_id\":\"" + c.id + "\"}");
    }
    if (get && p == "/api/v1/conversations") {
        std::string items;
        for (const auto& [id, c] : conversations_)
            items += std::string(items.empty() ? "" : ",") + "{\"id\":\"" + id + "\",\"app_id\":" + c.app_id +
                     ",\"title\":\"" + c.title + "\",\"activity_at\":\"" + c.activity_at + "\",\"preview\":\"" +
                     c.preview + "\"" + (c.run ? ",\"run_state\":\"" + run_state(c) + "\"" : "") + "}";
        return BackendReply::ok("{\"items\":[" + items + "]}");
    }
    const std::string conv = "/api/v1/conversations/";
    if (p.rfind(conv, 0) == 0) {
        const std::string rest = p.substr(conv.size());
        const size_t slash = rest.find('/');
        auto it = conversations_.find(rest.substr(0, slash));
        if (it == conversations_.end()) return BackendReply::refusal(404, "\"not_found\"", "会话不存在");
        Conversation& c = it->second;
        if (get && slash == std::string::npos) return BackendReply::ok(conversation_json(c));
        if (post && rest.substr(slash == std::string::npos ? rest.size() : slash) == "/messages") {
            // The history repeats the client's message id, by which the
            // client knows its message arrived; a message sent again with
            // the same id (a retry whose first reply was lost) is kept once.
            const std::string client_id = client_id_of(r.body);
            if (!client_id.empty())
                for (const std::string& m : c.messages)
                    if (m.find("\"client_message_id\":\"" + client_id + "\"") != std::string::npos)
                        return BackendReply::ok("{\"id\":\"run" + std::to_string(c.run) + "\",\"state\":\"" +
                                                run_state(c) + "\"}");
            add_message(c, "user", string_member(r.body, "text"), 0, client_id);
            c.run = next_run_++;
            c.coding_reads = 2;
            c.answer_due = true;
            return BackendReply::ok("{\"id\":\"run" + std::to_string(c.run) +
                                    "\",\"state\":\"running\",\"stage\":\"developing\",\"progress\":{\"current\":\"" +
                                    CODING_STEP + "\"}}");
        }
    }
    if (get && p == "/api/v1/trash") {
        std::string items;
        for (const auto& [id, name] : trashed_)
            items += (items.empty() ? "" : ",") + std::string("{\"id\":\"") + id + "\",\"name\":\"" + name +
                     "\",\"state\":\"trash\",\"phase\":\"trash_ready\",\"deleted_at\":\"" + deleted_at_[id] +
                     "\",\"requires_backend\":0}";
        return BackendReply::ok("{\"items\":[" + items + "]}");
    }
    // The demonstration has no application packages to hand out.
    if (post && p.rfind("/api/v1/apps/", 0) == 0 && p.size() > 14 && p.substr(p.size() - 14) == "/launch-ticket")
        return BackendReply::refusal(404, "\"no_release\"", "演示服务不提供应用的安装包");
    if (get && p.rfind("/api/v1/apps/", 0) == 0 && p.size() > 9 && p.substr(p.size() - 9) == "/releases")
        return BackendReply::ok("{\"items\":[]}");
    if (get && p.rfind("/api/v1/apps/", 0) == 0 && p.size() > 15 && p.substr(p.size() - 15) == "/market-listing")
        return BackendReply::ok("{\"listing\":null}");
    const std::string market = "/api/v1/market/apps";
    if (get && p.rfind(market + "?", 0) == 0) {
        // One page: every listing matches an empty query.
        const bool first_page = p.size() >= 7 && p.substr(p.size() - 7) == "&after=";
        std::string items;
        if (first_page && p.find("?q=&") != std::string::npos)
            for (const Listing& l : MARKET)
                items += (items.empty() ? "" : ",") + listing_json(l, installed_.count(l.id) ? installed_[l.id] : "");
        return BackendReply::ok("{\"items\":[" + items + "]}");
    }
    for (const Listing& l : MARKET) {
        if (get && p == market + "/" + l.id)
            return BackendReply::ok(std::string("{\"release_id\":\"r-") + l.id + "\",\"screenshots\":[]}");
        // Adding a listing: a new application of the library, once; the
        // release asked for must be the listing's.
        if (post && p == market + "/" + l.id + "/install") {
            if (string_member(r.body, "release_id") != std::string("r-") + l.id)
                return BackendReply::refusal(409, "\"release_changed\"", "市场版本已变化");
            if (!installed_.count(l.id)) installed_[l.id] = "app" + std::to_string(next_app_++);
            return BackendReply::ok("{\"id\":\"" + installed_[l.id] + "\"}");
        }
    }
    return BackendReply::ok("{}");
}

}  // namespace demo
