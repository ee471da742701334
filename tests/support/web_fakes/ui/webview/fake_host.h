// ui/webview/fake_host: the recording web host of the tests (test support,
// never part of the runtime).
// It keeps a history and a title of its own, logs every call, and delivers
// completions and page events on the engine's next pump (a later tick, as a
// real engine does). Tests steer it: the answer a script evaluates to,
// injected page messages, failing navigations.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/webview/host.h"

namespace tavun::ui::webview {

class FakeHost : public Host {
public:
    void set_callbacks(HostCallbacks cb) override;
    std::optional<std::string> navigate(const std::string& url) override;
    std::optional<std::string> navigate_to_string(const std::string& html, const std::string& base) override;
    void execute_script(const std::string& js, CompletionFn done) override;
    void run_js(const std::string& js) override;
    void reload() override;
    void go_back() override;
    void go_forward() override;
    void stop() override;
    void capture_png(CompletionFn done) override;
    void focus() override;
    void open_dev_tools() override;
    void set_zoom(double z) override;
    void add_script_on_document_created(const std::string& js) override;
    std::optional<std::string> map_folder(const std::string& host, const std::string& dir, bool isolated) override;
    std::optional<std::string> clear_folder(const std::string& host) override;
    void place(Rect visible, Rect view) override;
    void set_visible(bool shown) override;
    bool can_go_back() const override { return index_ > 0; }
    bool can_go_forward() const override { return index_ + 1 < history_.size(); }
    std::string title() const override { return title_; }
    std::string source() const override { return history_.empty() ? std::string() : history_[index_]; }
    void close() override;
    bool closed() const override { return closed_; }

    // What the tests read and steer.
    std::vector<std::string> log;                    // one line per call
    std::vector<std::string> user_scripts;           // scripts run at document start
    std::vector<std::string> evaluated;              // every text run in the page
    std::map<std::string, std::string> folders;      // host -> directory
    std::map<std::string, std::string> answers;      // wrapped script -> JSON result
    std::map<std::string, int32_t> failing;          // URL -> error code of its navigation
    std::optional<std::string> picture;              // when set, the bytes a capture answers
    Rect pixels{}, visible{};  // the view's whole rectangle and the part shown
    bool shown = false;
    double zoom = 1.0;
    // A page message as the page would post it.
    void inject(const std::string& body, MessageSource from = {true, "null"});
    // An embedded frame of the page navigates (delivered on the next
    // pump): asked with main_frame false, logged "frame <url>" or
    // "frame cancelled <url>".
    void frame_navigate(const std::string& url);
    // The page navigates its main frame itself (a link followed; delivered
    // on the next pump): asked with main_frame true, then, unless refused,
    // the page that loads is `landed` when the server redirected there,
    // else `url`.
    void page_navigate(const std::string& url, const std::string& landed = "");
    // The page retitles itself (delivered on the next pump).
    void retitle(const std::string& t);
    // Delivers what is due; answers whether anything was.
    bool pump();
    const std::vector<std::string>& history() const { return history_; }

private:
    void go_to(const std::string& url, bool push);
    std::vector<std::string> history_;
    size_t index_ = 0;
    std::string title_;
    HostCallbacks cb_;
    std::deque<std::function<void()>> due_;
    bool closed_ = false;
};

// The fake engine: makes FakeHosts and pumps them all. `available` answers
// what the test set.
class FakeEngine : public Engine {
public:
    bool up = true;
    bool available() const override { return up; }
    std::variant<std::shared_ptr<Host>, std::string> create(WidgetId id, WidgetId window,
                                                             const EngineOptions& o) override;
    void pump() override;
    // The host made for a widget, if any.
    FakeHost* host_of(WidgetId id) const;
    std::map<WidgetId, std::shared_ptr<FakeHost>> hosts;
    std::map<WidgetId, EngineOptions> options;
    std::string refuse;  // when not empty, creation fails with this text
};

}  // namespace tavun::ui::webview
