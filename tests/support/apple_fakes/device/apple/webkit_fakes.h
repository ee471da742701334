// device/apple/webkit_fakes (test support, never in the runtime): a fake
// WebKit framework and the Foundation and AppKit pieces web views use
// (web URLs, requests, HTTP responses, coded errors, views, snapshots).
//
// The fake WKWebView records what it is asked ("webkit.*" calls) and plays
// the page's side as the delegate calls expect, each on a later pass of the
// main queue as the platform does: a navigation asks the navigation
// delegate's policy (with a decision block that must be called once), then
// loads the page (a string, a file it may read, a "tavun-applet" address
// through the configuration's scheme handler, or the text scripted under
// "webkit.page:<url>") and reports the finish or the failure; the title is
// the page's <title>. Scripts are answered from "webkit.eval:<script>"
// ("null" when unscripted; an error when "webkit.eval.fails" is set); a
// snapshot is the PNG scripted under "webkit.snapshot". The hooks below play
// the page: posting a message to a registered handler and starting or
// stopping a scheme task.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "device/apple/frameworks.h"

namespace tavun::device::apple::fake {

void install_webkit(Symbols& s);
void install_foundation_web(Symbols& s);
void install_appkit_views(Symbols& s);

// The web views alive now, oldest first.
std::vector<rt::id> web_views();
// What a fake web view holds.
struct PageInfo {
    std::string url;
    std::string html;
    std::string read_access;  // the folder of the last file load
    std::vector<std::string> user_scripts;
    std::vector<std::string> handlers;  // names of the registered message handlers
    std::vector<std::string> evaluated;
    double frame[4] = {0, 0, 0, 0};
    bool has_delegate = false;
};
PageInfo page_info(rt::id web_view);

// The page posts a message body to the handler under `name`.
void post_message(rt::id web_view, const std::string& name, const std::string& body, bool main_frame = true);

// A scheme task of the page: start it with the configuration's handler,
// stop it, and read how it was answered.
rt::id start_scheme_task(rt::id web_view, const std::string& url);
void stop_scheme_task(rt::id web_view, rt::id task);
struct TaskAnswer {
    bool finished = false;
    bool failed = false;
    std::string error_domain;
    long error_code = 0;
    long status = 0;
    std::string http_version;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string response_url;
};
TaskAnswer task_answer(rt::id task);

// A view's frame and hidden flag, and the number of its subviews.
struct ViewInfo {
    double frame[4] = {0, 0, 0, 0};
    bool hidden = false;
    size_t subviews = 0;
    rt::id superview = nullptr;
};
ViewInfo view_info(rt::id view);

// Runs the main queue until it is empty (what the platform's loop does).
void run_main_queue();

}  // namespace tavun::device::apple::fake
