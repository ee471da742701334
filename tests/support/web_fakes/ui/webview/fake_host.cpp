/*
 * Plays a web engine in memory: calls are logged at once, while their results wait in a queue of
 * closures that pump runs in order. Navigations of the view and of the page share one history and
 * index, and ask the navigation policy only when their turn comes. FakeEngine keeps its hosts by
 * widget id and pumps them together. Callbacks have to be set before the pump that should report
 * through them, and closing drops them.
 */
#include "ui/webview/fake_host.h"

#include "image_codec/codec.h"
#include "image_codec/image.h"

namespace tavun::ui::webview {

namespace {
std::string rect_text(Rect r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}
}  // namespace

void FakeHost::set_callbacks(HostCallbacks cb) { cb_ = std::move(cb); }

// The policy and the failing map are consulted at the pump, so a test may still change them after
// the call. A cancelled navigation reports no result; a failing one reports its code and adds no
// history entry.
void FakeHost::go_to(const std::string& url, bool push) {
    due_.push_back([this, url, push] {
        if (cb_.navigation_policy && !cb_.navigation_policy(url, true)) {
            log.push_back("cancelled " + url);
            return;
        }
        auto f = failing.find(url);
        if (f != failing.end()) {
            if (cb_.navigation_result) cb_.navigation_result(false, f->second);
            return;
        }
        if (push) {
            // A new page drops the entries ahead of the current one: with a, b, c and index 0,
            // going to d leaves a, d and index 1.
            if (!history_.empty()) history_.resize(index_ + 1);
            history_.push_back(url);
            index_ = history_.size() - 1;
        }
        if (cb_.navigation_result) cb_.navigation_result(true, 200);
    });
}

void FakeHost::frame_navigate(const std::string& url) {
    due_.push_back([this, url] {
        // With no policy set the frame may go. Neither the history nor navigation_result is
        // touched, as those follow the main frame alone.
        const bool go = !cb_.navigation_policy || cb_.navigation_policy(url, false);
        log.push_back((go ? "frame " : "frame cancelled ") + url);
    });
}

void FakeHost::page_navigate(const std::string& url, const std::string& landed) {
    due_.push_back([this, url, landed] {
        // The policy is asked about the followed address only, not about the one landed on, and
        // the failing map plays no part here.
        if (cb_.navigation_policy && !cb_.navigation_policy(url, true)) {
            log.push_back("cancelled " + url);
            return;
        }
        log.push_back("followed " + url);
        if (!history_.empty()) history_.resize(index_ + 1);
        history_.push_back(landed.empty() ? url : landed);
        index_ = history_.size() - 1;
        if (cb_.navigation_result) cb_.navigation_result(true, 200);
    });
}

std::optional<std::string> FakeHost::navigate(const std::string& url) {
    if (closed_) return std::nullopt;
    log.push_back("navigate " + url);
    go_to(url, true);
    // No value means no immediate error; a scripted failure arrives later through
    // navigation_result.
    return std::nullopt;
}

std::optional<std::string> FakeHost::navigate_to_string(const std::string& html, const std::string& base) {
    if (closed_) return std::nullopt;
    log.push_back("html " + html);
    // The markup is kept only in the log. The history gets the base address, which is also the key
    // looked up in failing.
    go_to(base.empty() ? "about:blank" : base, true);
    return std::nullopt;
}

void FakeHost::execute_script(const std::string& js, CompletionFn done) {
    // On a closed host the completion is dropped without being called.
    if (closed_) return;
    log.push_back("evaluate");
    evaluated.push_back(js);
    // The key has to equal the script text exactly, and the answer is taken now, so one added
    // before the pump but after this call has no effect.
    auto a = answers.find(js);
    Completion c{a != answers.end(), a != answers.end() ? a->second : "the script failed"};
    due_.push_back([done = std::move(done), c] { done(c); });
}

void FakeHost::run_js(const std::string& js) {
    if (closed_) return;
    // Adds no log line, unlike execute_script; a test finds the text in evaluated.
    evaluated.push_back(js);
}

void FakeHost::reload() {
    if (closed_) return;
    log.push_back("reload");
    if (!history_.empty()) go_to(history_[index_], false);
}

void FakeHost::go_back() {
    if (closed_) return;
    log.push_back("back");
    if (index_ == 0) return;
    // The index moves at the call, so source() answers the new entry before the pump; push is
    // false so that the queued step adds no entry.
    --index_;
    go_to(history_[index_], false);
}

void FakeHost::go_forward() {
    if (closed_) return;
    log.push_back("forward");
    // Written as a sum because size() - 1 would wrap round on an empty history.
    if (index_ + 1 >= history_.size()) return;
    ++index_;
    go_to(history_[index_], false);
}

void FakeHost::stop() {
    if (!closed_) log.push_back("stop");
}

void FakeHost::capture_png(CompletionFn done) {
    if (closed_) return;
    log.push_back("capture");
    Completion c;
    // A side of zero or less becomes 1, so a view not yet placed still yields a picture.
    auto img = image_codec::RgbaImage::create(static_cast<uint32_t>(pixels.width > 0 ? pixels.width : 1),
                                              static_cast<uint32_t>(pixels.height > 0 ? pixels.height : 1),
                                              0xff336699u, "capture");
    // Bytes set by the test win over the generated image and are passed on unchecked.
    if (picture) {
        c = {true, *picture};
    } else if (img) {
        auto png = image_codec::encode_png(img.value());
        if (png) c = {true, std::move(png.value())};
    }
    if (!c.ok) c.text = "capture failed";
    due_.push_back([done = std::move(done), c] { done(c); });
}

void FakeHost::focus() {
    if (!closed_) log.push_back("focus");
}
void FakeHost::open_dev_tools() {
    if (!closed_) log.push_back("devtools");
}
void FakeHost::set_zoom(double z) {
    if (closed_) return;
    zoom = z;
    log.push_back("zoom " + std::to_string(z));
}
void FakeHost::add_script_on_document_created(const std::string& js) {
    if (!closed_) user_scripts.push_back(js);
}
std::optional<std::string> FakeHost::map_folder(const std::string& host, const std::string& dir, bool) {
    if (closed_) return std::nullopt;
    folders[host] = dir;
    log.push_back("map " + host);
    return std::nullopt;
}
std::optional<std::string> FakeHost::clear_folder(const std::string& host) {
    if (closed_) return std::nullopt;
    folders.erase(host);
    log.push_back("unmap " + host);
    return std::nullopt;
}
void FakeHost::place(Rect shown_part, Rect view) {
    if (closed_) return;
    pixels = view;
    visible = shown_part;
    // The shown part is added only when it differs from the view, as in "place 0,0 800x600 in 0,0
    // 800x300".
    log.push_back("place " + rect_text(view) + (shown_part == view ? "" : " in " + rect_text(shown_part)));
}
void FakeHost::set_visible(bool s) {
    // Setting the state it already has logs nothing, so each show or hide line marks a real
    // change.
    if (closed_ || s == shown) return;
    shown = s;
    log.push_back(s ? "show" : "hide");
}
void FakeHost::close() {
    if (closed_) return;
    closed_ = true;
    log.push_back("close");
    // The callbacks hold the host; dropping them breaks that cycle. What is
    // already due stays due: an engine may still complete a script it was
    // running, and the epoch decides whether that result counts.
    cb_ = {};
}

void FakeHost::inject(const std::string& body, MessageSource from) {
    due_.push_back([this, body, from] {
        if (cb_.script_message) cb_.script_message(body, from);
    });
}
void FakeHost::retitle(const std::string& t) {
    due_.push_back([this, t] {
        // Set before the callback runs, so a callback that reads title() gets the new text.
        title_ = t;
        if (cb_.title_change) cb_.title_change(t);
    });
}

bool FakeHost::pump() {
    // Only what was due before this turn: a callback may queue more.
    size_t n = due_.size();
    // The second condition matters when a callback pumps this host itself and empties the queue
    // early.
    for (size_t i = 0; i < n && !due_.empty(); ++i) {
        // Taken off the queue before it runs, since the closure may append to the queue or pump
        // again.
        std::function<void()> f = std::move(due_.front());
        due_.pop_front();
        f();
    }
    return n > 0;
}

std::variant<std::shared_ptr<Host>, std::string> FakeEngine::create(WidgetId id, WidgetId, const EngineOptions& o) {
    if (!refuse.empty()) return refuse;
    auto h = std::make_shared<FakeHost>();
    // The map shares ownership, so a test can still inspect the host after its user lets go. A
    // second host for the same id replaces the first.
    hosts[id] = h;
    options[id] = o;
    return std::shared_ptr<Host>(h);
}

void FakeEngine::pump() {
    // Works on a copy, which keeps every host alive through its turn even if a callback changes
    // the map; a host created meanwhile waits for the next pump.
    std::vector<std::shared_ptr<FakeHost>> all;
    for (auto& [id, h] : hosts) all.push_back(h);
    for (auto& h : all) h->pump();
}

FakeHost* FakeEngine::host_of(WidgetId id) const {
    auto it = hosts.find(id);
    return it == hosts.end() ? nullptr : it->second.get();
}

}  // namespace tavun::ui::webview
