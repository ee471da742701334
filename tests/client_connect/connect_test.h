// The connect suite's fixture: the desktop fixture with a backend whose
// answers each test queues per path (a path without a queued answer gets an
// empty ok reply), and the request bodies a path received.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "connect.h"
#include "desktop_test.h"
#include "support/php_cli.h"

namespace connect_test {

using namespace desktop_test;
namespace k = halvex::connect;

inline std::mutex& answers_lock() {
    static std::mutex m;
    return m;
}
inline std::map<std::string, std::deque<BackendReply>>& answers() {
    static std::map<std::string, std::deque<BackendReply>> a;
    return a;
}
inline void answer(const std::string& path, BackendReply reply) {
    std::lock_guard<std::mutex> g(answers_lock());
    answers()[path].push_back(std::move(reply));
}
// The answers of `path` from now on: `reply`, in place of any queued.
inline void answer_only(const std::string& path, BackendReply reply) {
    std::lock_guard<std::mutex> g(answers_lock());
    answers()[path] = {std::move(reply)};
}
inline BackendReply scripted(const BackendRequest& r) {
    std::lock_guard<std::mutex> g(answers_lock());
    auto& q = answers()[r.path];
    if (q.empty()) return BackendReply::ok("{}");
    BackendReply reply = q.front();
    if (q.size() > 1) q.pop_front();  // the last answer repeats
    return reply;
}

class Connect : public Desktop {
public:
    // The phone layout's configuration.
    static Options phone() {
        Options o;
        o.mobile = true;
        return o;
    }
    explicit Connect(Options o = {}) : Desktop((reset(), scripted), o) {}
    static void reset() {
        std::lock_guard<std::mutex> g(answers_lock());
        answers().clear();
    }
    std::vector<std::string> bodies(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : requests(path)) out.push_back(r.body);
        return out;
    }
    // Everything the page shows, as the export's XML.
    std::string tree() { return client().tree(); }
    bool shows(const std::string& text) { return tree().find(text) != std::string::npos; }
};

}  // namespace connect_test
