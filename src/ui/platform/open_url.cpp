#include "ui/platform/open_url.h"

#include "support/ascii.h"
#include "ui/mod/headless.h"
#include "ui/window_system/window_system.h"
#include "support/script_local.h"

namespace tavun::ui::platform {

namespace {

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && support::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool url_allowed(std::string_view url) {
    // Spaces may stand anywhere (the opener takes the URL as one argument);
    // control bytes nowhere.
    for (unsigned char ch : url)
        if (ch < 0x20 || ch == 0x7F) return false;
    std::string_view rest;
    if (starts_with_ascii_ci(url, "http://")) {
        rest = url.substr(7);
    } else if (starts_with_ascii_ci(url, "https://")) {
        rest = url.substr(8);
    } else if (starts_with_ascii_ci(url, "mailto:")) {
        return url.size() > 7;
    } else {
        return false;
    }
    // A host must follow: not empty and not starting with a path,
    // query or fragment.
    return !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#';
}

std::vector<std::string> url_opener_argv(std::string_view url) {
#if defined(__APPLE__)
    return {"open", "--", std::string(url)};
#else
    // xdg-open reads no options after its first argument and has no "--";
    // an allowed URL begins with its scheme, never with "-".
    return {"xdg-open", std::string(url)};
#endif
}

namespace {
// The script thread's (a fiber's links are its thread's).
const support::ScriptLocal<std::vector<std::string>> t_recorded;
}  // namespace

bool open_url(std::string_view url) {
    if (!url_allowed(url)) return false;
    if (thread_headless()) {
        // Bounded: a script opening links in a loop keeps the newest.
        if (t_recorded->size() >= 1024) t_recorded->erase(t_recorded->begin());
        t_recorded->emplace_back(url);
        return true;
    }
    return ws::current().launch_url_opener(url_opener_argv(url));
}

std::vector<std::string> take_recorded_urls() {
    std::vector<std::string> out;
    out.swap(*t_recorded);
    return out;
}

}  // namespace tavun::ui::platform
