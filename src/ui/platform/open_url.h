// ui/platform/open_url: the one way the UI hands a URL to the desktop's
// opener (UI::openurl, links in text and markdown, anything else that
// opens a URL outside the program). Only web and mail addresses pass:
// "http://" or "https://" followed by a host, or "mailto:" followed by an
// address, the scheme in any letter case, with no control byte anywhere
// (spaces may stand in it). The opener is started directly with an
// argument vector (never a shell), the URL as one unchanged argument after
// "--" where the opener reads options, so no URL can be taken for a
// command or an option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavun::ui::platform {

// Whether the URL may be opened.
bool url_allowed(std::string_view url);
// The opener's argument vector for an allowed URL.
std::vector<std::string> url_opener_argv(std::string_view url);
// Checks the URL and hands it to the window system's opener; false for a
// refused URL or an opener that could not start. A headless thread
// (ui/mod/headless.h) starts nothing: an allowed URL is recorded instead
// and the call answers true.
bool open_url(std::string_view url);
// The URLs this thread's headless runs recorded, oldest first; emptied.
std::vector<std::string> take_recorded_urls();

}  // namespace tavun::ui::platform
