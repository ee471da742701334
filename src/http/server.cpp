// The HttpServer handle (type code 18): its record, configuration, start
// (TCP, TLS or a named pipe) and stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "arena/arena.h"
#include "gc/alloc.h"
#include "gc/globals.h"
#include "gc/parked_call.h"
#include "gc/trace.h"
#include "http/http.h"
#include "http/runner.h"
#include "http/server.h"
#include "http/ws_session.h"
#include "persist/persist.h"
#include "pipe/pipe.h"
#include "runtime/runtime.h"
#include "support/ascii.h"
#include "support/env.h"
#include "support/saturating.h"
#include "tls/tls.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/utf8.h"

namespace tavun::http {

namespace {

using WebSocketRoute = WsRoute;

// The record behind a handle; every field after `lock` is read and written
// under it.
struct NativeHttpServer {
    // Created with the record and not replaced by any function here, so server_stop() has
    // something to signal whether or not the server has started; server_start() hands this same
    // object to the run.
    std::shared_ptr<lifecycle::Control> control = lifecycle::Control::create();
    std::mutex lock;
    std::string host;
    // Entries are appended and never merged: registering one method and path twice keeps both.
    RouteTable routes;
    std::vector<WebSocketRoute> websocket_routes;
    std::vector<StaticMount> static_mounts;
    // The certificate path first, the key path second. A value here means TLS was asked for, not
    // that the files could be read.
    std::optional<std::pair<std::string, std::string>> tls_files;
    // Never zero through the setter, which ignores values below 1. server_start() also uses it as
    // the size limit of a WebSocket message.
    uint64_t max_body_size = DEFAULT_MAX_BODY;
    uint16_t port = 8080;
};

// Both route tables hold script values that the collector can find only through these edges, so a
// new field holding a Pval needs one here too. Static mounts hold just text. The lock keeps a
// concurrent registration from moving a vector during the walk.
void trace_server(void* block, gc::Tracer& tracer) {
    auto* s = static_cast<NativeHttpServer*>(block);
    std::lock_guard<std::mutex> g(s->lock);
    for (const RouteHandler& r : s->routes) gc::value_edge(tracer, r.handler);
    for (const WebSocketRoute& r : s->websocket_routes) gc::value_edge(tracer, r.handler);
}

// Undoes the placement new of server_create(): it runs the destructor and leaves the block's
// memory alone, since that came from gc::alloc_managed.
void release_server(void* block) { static_cast<NativeHttpServer*>(block)->~NativeHttpServer(); }

// Reports memory held outside the block, counting capacities rather than lengths because the spare
// room is occupied too. Sums saturate instead of wrapping. The cast drops const just so that the
// mutex can be locked.
uint64_t server_bytes(const void* block) {
    auto* s = const_cast<NativeHttpServer*>(static_cast<const NativeHttpServer*>(block));
    std::lock_guard<std::mutex> g(s->lock);
    uint64_t n = s->host.capacity();
    n = sat_add(n, s->routes.capacity() * sizeof(RouteHandler));
    n = sat_add(n, s->websocket_routes.capacity() * sizeof(WebSocketRoute));
    for (const RouteHandler& r : s->routes)
        n = sat_add(n, sat_add(r.method.capacity(), r.path.capacity()));
    for (const StaticMount& m : s->static_mounts) n = sat_add(n, sat_add(m.pattern.capacity(), m.folder.capacity()));
    for (const WebSocketRoute& r : s->websocket_routes) {
        n = sat_add(n, r.path.capacity());
        for (const std::string& o : r.origins.allowed) n = sat_add(n, o.capacity());
    }
    if (s->tls_files)
        n = sat_add(n, sat_add(s->tls_files->first.capacity(),
                                                               s->tls_files->second.capacity()));
    return n;
}

const gc::BlockOps SERVER_OPS{"http server", trace_server, release_server, server_bytes, nullptr};

// The one way from a script value to its record. Another type or a zero payload gives null, which
// each caller has to handle: the registration functions then return their argument untouched, and
// start reports false.
NativeHttpServer* record_of(Pval v) {
    if (type_code(v) != TAVUN_T_HTTP_SERVER || v.payload == 0) return nullptr;
    return reinterpret_cast<NativeHttpServer*>(v.payload);
}

// An argument left out and an explicit null mean the same to the callers: use the default.
bool is_absent_or_null(Pval v) { return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL; }

// A handler registered during a request must outlive the request arena.
Pval kept(Pval handler) { return arena::request_scope_depth() > 0 ? persist::persist_scope_value(handler) : handler; }

}  // namespace

// rfind with position 0 can match only at the start, so these are prefix tests, and they are
// case-sensitive. The second literal is nine characters once its escapes are read.
bool is_pipe_name(std::string_view host) {
    return (host.size() >= 7 && host.rfind("pipe://", 0) == 0) || (host.size() >= 9 && host.rfind("\\\\.\\pipe\\", 0) == 0);
}

// The command line goes before the environment, and the first usable argument ends the search. The
// scan starts at index 1, past the program's own name.
std::optional<std::string> pipe_name_from(const std::vector<std::string>& args, std::optional<std::string> env) {
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--pipe") {
            if (i + 1 < args.size()) return args[i + 1];
            // A "--pipe" with nothing after it is the last argument, so the loop ends and the
            // environment is still consulted.
            continue;
        }
        // Dropping the seven characters of "--pipe=" leaves the name: "--pipe=a" gives "a".
        if (args[i].size() > 6 && args[i].rfind("--pipe=", 0) == 0) return args[i].substr(7);
    }
    if (env) {
        // Trimming moves the ends of a view, and the text is copied only on return. A value made
        // of white space alone counts as not set.
        std::string_view t = *env;
        while (!t.empty() && value::utf8::is_white_space(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && value::utf8::is_white_space(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

Pval server_create(Pval host, Pval port) {
    std::string h = "0.0.0.0";
    uint16_t p = 8080;
    // Only the low 16 bits are kept, nothing is rejected: 70000 becomes 4464 (70000 - 65536).
    auto port_of = [](Pval v) -> uint16_t {
        return is_absent_or_null(v) ? 8080 : static_cast<uint16_t>(value::to_int(v) & 0xFFFF);
    };
    if (value::is_string(host)) {
        h = value::to_string_lossy(host);
        p = port_of(port);
    } else if (type_code(host) == TAVUN_T_INT) {
        p = static_cast<uint16_t>(value::int_of(host) & 0xFFFF);
    } else {
        p = port_of(port);
    }
    // A host that already names a pipe wins over both the command line and the environment; any
    // other host, the default included, gives way to the name found there.
    if (!is_pipe_name(h))
        if (std::optional<std::string> pipe = pipe_name_from(runtime::process_args(), support::env_get("TAVUN_PIPE")))
            h = *pipe;
    // Nothing of the record may land in the request arena.
    arena::ScopeSuspension outside_request;
    // Raw memory until the placement new on the next line. Keep the two together: trace_server()
    // and server_bytes() would lock a mutex that does not exist yet if the collector reached the
    // block in between.
    void* block = gc::alloc_managed(SERVER_OPS, alignof(NativeHttpServer), sizeof(NativeHttpServer));
    auto* s = new (block) NativeHttpServer();
    s->host = std::move(h);
    s->port = p;
    return Pval{reinterpret_cast<uint64_t>(s), TAVUN_T_HTTP_SERVER};
}

// Returns the handle so that calls can be chained. A running server works on the copy made by
// server_start(), so a route added later is not served by that run.
Pval server_add_route(Pval server, Pval method, Pval path, Pval handler) {
    if (NativeHttpServer* s = record_of(server)) {
        // Only the ASCII letters are upper-cased: a request's method is
        // compared byte for byte.
        std::string m = support::ascii_upper(value::to_string_lossy(method));
        // Conversions may run script code (__toString): none under the lock.
        std::string p = value::to_string_lossy(path);
        // The handler is also moved out of the request arena before the lock is taken, which
        // leaves a single push_back under it.
        Pval h = kept(handler);
        std::lock_guard<std::mutex> g(s->lock);
        s->routes.push_back({std::move(m), std::move(p), h});
    }
    return server;
}

Pval server_add_static(Pval server, Pval path, Pval folder) {
    if (NativeHttpServer* s = record_of(server)) {
        std::string p = value::to_string_lossy(path);
        // Trailing slashes are then cut, "/srv/www//" becoming "/srv/www", but one character
        // always stays, so the root folder "/" survives.
        std::string f = value::to_string_lossy(folder);
        while (f.size() > 1 && f.back() == '/') f.pop_back();
        std::lock_guard<std::mutex> g(s->lock);
        s->static_mounts.push_back({std::move(p), std::move(f)});
    }
    return server;
}

Pval server_add_websocket(Pval server, Pval path, Pval handler) {
    // An absent value is not an array, so the list of origins stays empty and ws_origin_allowed()
    // falls back to comparing Origin with Host.
    return server_add_websocket_with(server, path, handler, Pval{0, TAVUN_T_ABSENT});
}

Pval server_add_websocket_with(Pval server, Pval path, Pval handler, Pval options) {
    if (NativeHttpServer* s = record_of(server)) {
        std::string p = value::to_string_lossy(path);
        // The pages of other sites that may open sessions: "origins", one
        // origin text or a list of them ("*": any).
        OriginPolicy origins;
        if (type_code(options) == TAVUN_T_ARRAY)
            if (const TavunArray* a = value::array_block(options))
                for (const Entry& e : a->entries) {
                    // Keys match in any letter case, and the loop goes on after a match, so
                    // "origins" and "Origins" in one array both add to the list.
                    if (support::ascii_lower(value::to_string_lossy(e.key)) != "origins") continue;
                    if (type_code(e.value) == TAVUN_T_ARRAY) {
                        // Origins are stored as written; ws_origin_allowed() lowers them when it
                        // compares.
                        if (const TavunArray* list = value::array_block(e.value))
                            for (const Entry& o : list->entries) origins.allowed.push_back(value::to_string_lossy(o.value));
                    } else {
                        origins.allowed.push_back(value::to_string_lossy(e.value));
                    }
                }
        Pval h = kept(handler);
        std::lock_guard<std::mutex> g(s->lock);
        s->websocket_routes.push_back({std::move(p), h, std::move(origins)});
    }
    return server;
}

// Only records the paths. The files are read by server_start(), so a wrong path shows up there and
// not here.
Pval server_enable_tls(Pval server, Pval options) {
    NativeHttpServer* s = record_of(server);
    if (!s) return server;
    std::pair<std::string, std::string> files;
    if (type_code(options) == TAVUN_T_ARRAY)
        if (const TavunArray* a = value::array_block(options)) {
            for (const Entry& e : a->entries) {
                std::string k = support::ascii_lower(value::to_string_lossy(e.key));
                if (k == "cert" || k == "certificate") files.first = value::to_string_lossy(e.value);
                else if (k == "key" || k == "private_key") files.second = value::to_string_lossy(e.value);
            }
        }
    std::lock_guard<std::mutex> g(s->lock);
    // Replaces both paths at once: a second call that names only a key does not keep the earlier
    // certificate.
    s->tls_files = std::move(files);
    return server;
}

Pval server_set_max_body_size(Pval server, Pval bytes) {
    if (NativeHttpServer* s = record_of(server)) {
        if (is_absent_or_null(bytes)) return server;
        // Converted before locking, as in the registration functions. Zero and negative numbers
        // leave the former limit in place.
        int64_t n = value::to_int(bytes);
        std::lock_guard<std::mutex> g(s->lock);
        if (n > 0) s->max_body_size = static_cast<uint64_t>(n);
    }
    return server;
}

Pval server_get_max_body_size(Pval server) {
    NativeHttpServer* s = record_of(server);
    if (!s) return value::integer(static_cast<int64_t>(DEFAULT_MAX_BODY));
    std::lock_guard<std::mutex> g(s->lock);
    // The cap keeps the cast from turning a large unsigned limit into a negative number.
    return value::integer(static_cast<int64_t>(std::min<uint64_t>(s->max_body_size, INT64_MAX)));
}

// Tells whether TLS is configured, not whether it is in use: for a pipe host server_start() does
// not look at the files.
Pval server_is_tls(Pval server) {
    NativeHttpServer* s = record_of(server);
    if (!s) return value::boolean(false);
    std::lock_guard<std::mutex> g(s->lock);
    return value::boolean(s->tls_files.has_value());
}

Pval server_start(Pval server, const StartOptions& options) {
    NativeHttpServer* s = record_of(server);
    if (!s) return value::boolean(false);
    std::shared_ptr<lifecycle::Control> control;
    std::string host;
    uint16_t port;
    // Shared, because the request callback passed to serve() captures it; copies of that callback
    // then use one table.
    auto routes = std::make_shared<RouteTable>();
    uint64_t max_body;
    std::optional<std::pair<std::string, std::string>> tls_files;
    std::vector<WebSocketRoute> ws;
    std::vector<StaticMount> mounts;
    {
        // Held for the copies only. serve() blocks for the whole run, and a handler that stops the
        // server or registers a route needs this same lock.
        std::lock_guard<std::mutex> g(s->lock);
        control = s->control;
        host = s->host;
        port = s->port;
        *routes = s->routes;
        max_body = s->max_body_size;
        tls_files = s->tls_files;
        ws = s->websocket_routes;
        mounts = s->static_mounts;
    }
    // The banner counts what scripts registered: routes and WebSocket
    // routes (static mounts are the C++ server's own).
    size_t route_count = routes->size() + ws.size();
    // Resolved for the banner; the configuration below receives options.workers as it came, zero
    // included.
    size_t workers = options.workers ? options.workers : worker_count();

    auto config = std::make_shared<ServerConfig>();
    // The same object the handle holds, which is how server_stop() on the handle reaches this run.
    config->control = control;
    config->max_body_size = max_body;
    config->port = port;
    config->workers = options.workers;
    config->max_connections = options.max_connections ? options.max_connections : max_connections_setting();
    config->request_buffer_budget = request_buffer_setting();
    if (options.buffer_stats) config->buffer_stats = options.buffer_stats;
    if (options.read_timeout_ms) config->read_timeout_ms = options.read_timeout_ms;
    // The configuration gets the paths alone; the handlers travel in the upgrade callback below.
    for (const WebSocketRoute& r : ws) config->websocket_routes.push_back(r.path);
    config->static_mounts = std::move(mounts);
    fastcgi_from_environment(*config);
    if (!ws.empty()) {
        auto ws_routes = std::make_shared<std::vector<WebSocketRoute>>(ws);
        WsLimits limits;
        // A message that would grow past the body limit makes WsReader report WS_TOO_BIG, which
        // closes the session.
        limits.max_message = max_body;
        limits.ping_after_ms = config->ws_ping_after_ms;
        limits.idle_timeout_ms = config->ws_idle_timeout_ms;
        limits.write_timeout_ms = config->write_timeout_ms;
        if (options.ws_ping_after_ms) limits.ping_after_ms = options.ws_ping_after_ms;
        if (options.ws_idle_timeout_ms) limits.idle_timeout_ms = options.ws_idle_timeout_ms;
        config->websocket_upgrade = [ws_routes, limits, port](WsUpgrade& up) {
            // Paths are compared as exact text in registration order, so of two routes with the
            // same path the first one serves.
            for (const WebSocketRoute& r : *ws_routes)
                if (r.path == up.route) return serve_ws_session(up, r, limits, port);
        };
    }

    int listener = -1;
    // Declared outside the branch so that it lives until this function returns. Inside, it would
    // be destroyed before serve() runs and take its socket file with it.
    std::optional<pipe::PipeListener> pipe_listener;
    if (is_pipe_name(host)) {
        pipe::PipeResult<pipe::PipeListener> bound = pipe::PipeListener::bind(host);
        if (!bound) {
            std::fprintf(stderr, "Fatal error: Failed to bind to pipe %s: %s\n", host.c_str(),
                         bound.error().message.c_str());
            std::fflush(stderr);
            return value::boolean(false);
        }
        pipe_listener.emplace(std::move(*bound));
        // The serve loop closes the descriptor it is given; the listener
        // keeps its own and removes its socket file when it goes.
        listener = ::fcntl(pipe_listener->fd(), F_DUPFD_CLOEXEC, 0);
        if (listener < 0) return value::boolean(false);
        std::printf("Tavun HTTP server listening on %s (%zu routes, %zu workers)\n", host.c_str(), route_count,
                    workers);
    } else {
        listener = bind_tcp(host, port);
        if (listener < 0) return value::boolean(false);
        if (tls_files) {
            // The port is already bound here, so a failure has to close the listener itself:
            // serve(), which otherwise closes it, is not reached.
            tls::IoResult<std::shared_ptr<tls::TlsServer>> ctx =
                tls::TlsServer::from_files(tls_files->first, tls_files->second);
            if (!ctx) {
                std::fprintf(stderr, "Fatal error: HttpServer::enableTls: %s\n", ctx.error().message.c_str());
                std::fflush(stderr);
                ::close(listener);
                return value::boolean(false);
            }
            config->tls = *ctx;
        }
        std::printf("Tavun HTTP server listening on %s://%s:%u (%zu routes, %zu workers)\n",
                    config->tls ? "https" : "http", host.c_str(), static_cast<unsigned>(port), route_count, workers);
    }
    // serve() blocks from here on, and output to a file or a pipe is usually buffered, so the
    // banner could otherwise stay unseen until the server ends.
    std::fflush(stdout);

    // The handle and every handler stay reachable while the server runs,
    // and their arrays are shared before other threads see them.
    std::vector<Pval> keep;
    keep.push_back(server);
    for (const RouteHandler& r : *routes) keep.push_back(r.handler);
    for (const WebSocketRoute& r : ws) keep.push_back(r.handler);
    for (Pval& v : keep) persist::share_slot(&v);
    // Every worker starts with a copy of this thread's globals: the arrays
    // they reach are shared first, so that each copy writes its own.
    if (gc::hooks::Area a = gc::hooks::current_globals(); a.found && a.area) {
        gc::hooks::visit_globals(a.area, persist::share_slot);
        // Set only when this thread has a globals area; without one the setting keeps its default.
        config->clone_globals = true;
    }
    // Runs after the bind, so a caller may connect at once. With port 0 the system chooses, and
    // the number is read back from the socket; the banner shows the configured one.
    if (options.started) options.started(listener_port(listener));
    // serve() gets a bare pointer into keep, so that vector must not grow or go away until the
    // call returns.
    serve(
        listener, [routes, port](const HttpRequest& r) { return handle_route_request(r, *routes, port); }, config,
        keep.data(), keep.size());
    return value::boolean(true);
}

// A handle stops its own server and a missing or null argument the current one; a value of any
// other type finds no control and gives false.
Pval server_stop(Pval server) {
    std::shared_ptr<lifecycle::Control> control;
    if (NativeHttpServer* s = record_of(server)) {
        std::lock_guard<std::mutex> g(s->lock);
        // Taking a reference of its own lets the control be used after the lock is released, even
        // if the record goes away meanwhile.
        control = s->control;
    } else if (is_absent_or_null(server)) {
        control = lifecycle::current();
    }
    if (!control) return value::boolean(false);
    // Made as a parked call, so that a collection need not wait for this thread while the request
    // is under way, and without the record's lock.
    return value::boolean(gc::allocation::parked_call([&] { return control->request_stop(); }));
}

// The kernel stores the port in network byte order, hence ntohs: 8080 is 0x1F90, which a
// little-endian machine would read as 0x901F. A failed query and a pipe's socket both give 0.
uint16_t listener_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

void fastcgi_from_environment(ServerConfig& config) {
    std::optional<std::string> on = support::env_get("TAVUN_FASTCGI");
    if (!on || *on != "1") return;
    config.fastcgi = true;
    std::optional<std::string> peers = support::env_get("TAVUN_FASTCGI_PEERS");
    // FastCGI is already on at this point; without a list the configuration keeps its default
    // peers.
    if (!peers) return;
    std::vector<std::string> list;
    std::string_view rest = *peers;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        // With no comma left, find gives npos and substr takes the whole rest. Blanks around a
        // piece are cut and empty pieces skipped: "a, ,b" gives "a" and "b".
        std::string_view piece = rest.substr(0, comma);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        if (!piece.empty()) list.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // A list of nothing but commas and blanks leaves the default peers rather than an empty set.
    if (!list.empty()) config.fastcgi_peers = std::move(list);
}

}  // namespace tavun::http
