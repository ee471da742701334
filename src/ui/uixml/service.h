// ui/uixml/service: the UI inspection service. With TAVUN_UI_PORT holding
// a port number, `start_port` (called on the UI thread before it enters
// the main loop) listens on 127.0.0.1 at that port and answers
// "GET /CurUiXml" (optionally "?window=N") with the window's ".qxml"
// document; nothing else is served and nothing can be changed through it.
//
// Access: at start a random token is written to a file of mode 0600 in a
// directory only the user reaches ($XDG_RUNTIME_DIR, else /run/user/{uid},
// when private; else "tavun-ui-{uid}" of mode 0700 in the temporary
// directory); token files of processes that are gone are removed there,
// and the file's path is printed on standard error. A request must carry
// "Authorization: Bearer {token}" and a Host header naming 127.0.0.1 or
// localhost with the service's port; others are refused (403), so neither
// another user nor a web page reaching the port through a rebound DNS name
// can read the tree.
//
// Threads: one server thread accepts; each receive of a request head waits
// at most 10 seconds, and what has arrived by then is answered (at most 64
// connections at once are reading; past that a new one is closed
// unanswered). Only an authorised
// request then takes one of MAX_CONNECTIONS slots (past that it answers
// 503), so clients without the token never keep the token holder out.
// Connection threads never touch widgets or script values: a request
// queues a native task for the UI thread through the device event queue
// and waits at most 5 seconds for the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::ui::uixml {

inline constexpr int MAX_CONNECTIONS = 4;

void start_port();

// The port the service listens on, the path of its token file and the
// token; none before a successful start.
std::optional<uint16_t> service_port();
std::optional<std::string> service_token_path();
std::optional<std::string> service_token();

// What a request's bytes say: the request line's method and path, the
// window index of its query (the first "window=" item), and its Host and
// Authorization headers (the first of each, white space trimmed). The
// bytes are read as UTF-8 with invalid sequences replaced.
struct Request {
    std::string method;
    std::string path;
    std::optional<uint64_t> window;
    std::optional<std::string> host;
    std::optional<std::string> authorization;
};
Request parse_request(std::string_view bytes);

// TAVUN_UI_PORT's value as a port: white space trimmed, an optional "+",
// digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace tavun::ui::uixml
