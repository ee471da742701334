// ui/webview/loopback: an isolated folder mapping served over HTTP on a
// loopback port of its own, for the engine that honours the cross-origin
// isolation headers only on http(s) origins (WebKitGTK takes them from its
// custom scheme and still leaves the page not isolated).
//
// Every answer carries the headers of the applet scheme (COOP same-origin,
// COEP require-corp, CORP same-origin, no-store), and the files are those
// the scheme would serve (`folder::mapped_file`); the applet transport's
// proxy path answers as the scheme's does. Each mapping gets its own port,
// so two mappings are two origins, as two host names are.
//
// The port is reachable by every process of the machine, so a connection
// is answered only when the socket that opened it belongs to this user
// (found in /proc/net/tcp) and its Host header names the port exactly (a
// page of another site whose name was rebound to 127.0.0.1 sends its own
// name); anything else is closed unanswered or answered 421. A request head
// is at most 16 KiB and must arrive within 5 seconds; each connection is
// served on a thread of its own (at most MAX_SERVING at once, the next
// waiting for a place), so a connection the engine opens ahead and leaves
// silent holds up no other, and closed after one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace tavun::ui::webview::loopback {

inline constexpr int MAX_SERVING = 16;
inline constexpr std::chrono::milliseconds HEAD_WAIT{5000};

class Server {
public:
    // Listens on 127.0.0.1 at a port the system picks, serving `root` (the
    // mapping's canonical folder) for the mapping of `host`; a request head
    // must arrive within `head_wait`.
    static std::variant<std::unique_ptr<Server>, std::string> start(std::string root, std::string host,
                                                                    std::chrono::milliseconds head_wait = HEAD_WAIT);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", the pages' origin.
    std::string origin() const;

private:
    Server() = default;
    void run();
    void answer(int fd);

    std::string root_, host_;
    std::chrono::milliseconds head_wait_ = HEAD_WAIT;
    int listen_fd_ = -1;
    // Written once when the server stops: every thread polling it returns.
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable changed_;
    int serving_ = 0;  // connections being served (mu_)
};

// What the server reads of a request head: its Host header (the first,
// trimmed) and its target after the leading "/"; none when the first line
// has no target starting with "/".
struct Request {
    std::string host;
    std::string path;
};
std::optional<Request> parse_head(std::string_view head);

// The uid owning the TCP socket whose local end is 127.0.0.1:`local_port`
// and remote end 127.0.0.1:`remote_port`, from /proc/net/tcp; -1 when there
// is none.
int64_t loopback_socket_uid(uint16_t local_port, uint16_t remote_port);

}  // namespace tavun::ui::webview::loopback
