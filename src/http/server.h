// http/server: the HttpServer handle (type code 18) and the functions route
// handlers read their request and write their response with.
//
// A handle's record (collector-managed, its handlers traced) holds the
// host or pipe name, the routes and WebSocket routes in registration order,
// the TLS certificate and key paths and the body limit. start takes a
// snapshot of it, binds (TCP, TLS or a named pipe), prints the banner and
// serves the routes through the route runner until the handle's Control is
// stopped: from a handler (http_server_stop() stops the worker's own
// server), from another thread or through the handle.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace tavun::http {

inline constexpr uint64_t DEFAULT_MAX_BODY = 16u * 1024 * 1024;

// Whether a host names a pipe: "pipe://..." or "\\.\pipe\...".
bool is_pipe_name(std::string_view host);
// The pipe name of the command line ("--pipe NAME", "--pipe=NAME") or of
// TAVUN_PIPE (trimmed, not empty), the first found.
std::optional<std::string> pipe_name_from(const std::vector<std::string>& args, std::optional<std::string> env);

Pval server_create(Pval host, Pval port);
Pval server_add_route(Pval server, Pval method, Pval path, Pval handler);
Pval server_add_websocket(Pval server, Pval path, Pval handler);
// A folder answered under a pattern with one capture (StaticMount), by the
// server itself; for C++ callers (the benchmark application), not scripts.
Pval server_add_static(Pval server, Pval path, Pval folder);
// With options: "origins", the origins of other sites whose pages may open
// sessions (one text or a list; "*" any). Without it only pages of the
// server's own origin, and clients that send no Origin, may.
Pval server_add_websocket_with(Pval server, Pval path, Pval handler, Pval options);
Pval server_enable_tls(Pval server, Pval options);
// With TAVUN_FASTCGI exactly "1" ("--serve" and HttpServer handles alike):
// FastCGI on the same listener, answered only to the addresses of
// TAVUN_FASTCGI_PEERS (separated by commas) or the loopback default.
void fastcgi_from_environment(ServerConfig& config);
Pval server_set_max_body_size(Pval server, Pval bytes);
Pval server_get_max_body_size(Pval server);
Pval server_is_tls(Pval server);

// What tests change of a start: the worker count (0: worker_count()), the
// per-read time-out (0: the default), the connection cap and a call with the
// bound port before serving begins.
struct StartOptions {
    size_t workers = 0;
    int read_timeout_ms = 0;
    std::function<void(uint16_t port)> started;
    // WebSocket ping and idle time-outs (0: the defaults).
    int ws_ping_after_ms = 0;
    int ws_idle_timeout_ms = 0;
    // The connection cap (0: TAVUN_MAX_CONNECTIONS, max_connections_setting()).
    size_t max_connections = 0;
    // The run's count of buffered bytes, to watch from outside (none: the
    // run's own).
    std::shared_ptr<BufferStats> buffer_stats;
};
// Blocks while the server runs; false when binding or TLS failed.
Pval server_start(Pval server, const StartOptions& options = {});
// With a handle its server; absent or null the calling worker's own.
Pval server_stop(Pval server);
// The port a TCP listener is bound to (0 for other sockets).
uint16_t listener_port(int fd);

// ---- route request and response functions (route_io.cpp) ----

Pval req_get(Pval key, Pval fallback);
Pval req_get_header(Pval name, Pval fallback);
Pval req_get_body();
Pval req_get_json();
Pval req_get_remote_address();
Pval response_code(Pval code);
Pval response_json(Pval v);
Pval response_file(Pval path, Pval content_type);

// The content type of a file name by its extension.
std::string_view content_type_for(std::string_view file_name);
// A Range header's one range over a file of `size` bytes: none when the
// header is unusable (the whole file is sent), a range with start > end
// when it cannot be satisfied.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool satisfiable = true;
};
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size);

}  // namespace tavun::http
