// ui/webview/bridge: the page-side texts of the script bridge and the
// checks of its messages.
//
// Pages post one JSON text to the message handler "tavun": a call of a
// bound function {"__tavun_call": name, "id": n, "args": [...]}, or any
// other value for the view's message callback. The native side answers a
// call with {"__tavun_ret":n,"value":...} or {"__tavun_ret":n,"error":...}
// handed to window.tavun.__receive, which also takes posted messages.
// Only a page in the main frame whose origin the view allows reaches the
// bridge: the base script is in every frame, so the sender is checked.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace tavun::ui::webview::bridge {

// The text as a JavaScript string literal that is also valid JSON.
std::string json_literal(std::string_view text);
// The page function of a bound name.
std::string bind_script(std::string_view name);
// The wrapper that evaluates a script as global code and gives the JSON
// text of its value ("null" for undefined).
std::string eval_wrapper(std::string_view script);
// The base script that defines window.tavun, unscrambled from the form the
// executable keeps it in.
std::string base_script();
// Bytes stored scrambled as the base script is, unscrambled; the process ends
// with "invalid encoded WebView bridge" when they are not UTF-8.
std::string unscramble(const uint8_t* stored, size_t size);
// The script a view without the page's context menu runs in every document
// it loads: a capturing listener that prevents the menu's default.
inline constexpr std::string_view NO_CONTEXT_MENU_SCRIPT =
    "document.addEventListener('contextmenu', (e) => e.preventDefault(), true);";

// The origin of an address: "scheme://host[:port]" lower-cased, "null" for
// addresses without a host (about:, data:, file:).
std::string origin_of(std::string_view url);
// Whether a message from that frame and origin may use the bridge.
bool sender_allowed(bool main_frame, const std::string& origin, const std::set<std::string>& allowed);

// The replies to a call.
std::string reply_value(int64_t id, const std::string& json);
std::string reply_error(int64_t id, const std::string& text);

}  // namespace tavun::ui::webview::bridge
