// http: the serving core of the HTTP server behind "--serve".
//
// One run of the server (http::serve) owns a fixed pool of worker threads,
// a waker thread that wakes the serving thread after a stop request and,
// with a collector heap, the idle collector. The serving thread runs an
// event loop over the listener and every connection that is waiting for
// bytes (a request head or body still arriving, an idle keep-alive
// connection), with non-blocking sockets; a listener has as many
// such loops as workers, each on a thread of its own, sharing the
// connection cap and the request buffer budget (event_loop.h). Only a connection whose buffered
// bytes hold a whole request goes to a worker, whose connection handler
// (http::handle_connection) answers it and every further request already
// buffered, then gives the connection back to the loop. A request for a
// file of a static mount (StaticMount) is answered by the loop itself on a
// plain connection, with no worker woken. An answer or a file body that
// does not fit the socket's buffer (or the TLS session's) is finished by
// the loop as the client reads it. So a slow or idle client holds no worker: a plain queue of
// accepted connections in front of a fixed pool would let a few of them stop
// the server. A WebSocket session holds no thread while it waits for
// frames: it is parked in the run's session driver (ws_driver.h), whose
// pool threads, set up as workers, run its events.
// A FastCGI front server's connection waits in the loop too until a
// request's records are whole, and between the requests of a kept
// connection. A TLS connection waits in the loop the
// same way, with its session: the loop runs the handshake step by step
// (with the head's limits) and decrypts the request until it is whole; its
// worker's TLS calls block on the socket, and it comes back between
// requests. The buffered
// bytes have a budget for the whole server (what the loops hold of
// requests and answers, a request handed over until its worker lets it
// go, and what WebSocket sessions hold of messages arriving and frames
// their peers have not read): past it the slowest upload is refused (503),
// an answer whose client took nothing for the write time-out is dropped, or
// the session stalled the longest is closed. An answer's rest is counted in
// it (or in the spool's bound, written to a file) before its worker gives it
// to the loop; one that finds room in neither is written out by its worker.
//
// The request handler is a plain callable from HttpRequest to HttpResponse:
// "--serve" passes the script runner (runner.h), tests may pass any C++
// function. Everything PHP code sees of the current request is per-thread
// state set up by the runner (runner.h, context.h).
//
// Framing is strict so that no two readers of the same bytes can disagree
// about where a request ends: Transfer-Encoding together with
// Content-Length, a Transfer-Encoding other than "chunked", a chunk not
// followed by CRLF, two different Content-Length values, a length or chunk
// size with a sign, white space in a header name, a CR or NUL inside a
// header line and two Host headers are all answered 400 and the connection
// is closed. Each
// request's head has a total deadline and its body a minimum rate beside the
// per-read time-out, so a client trickling bytes cannot hold a connection
// for ever either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/env.h"
#include "tavun.h"

struct sockaddr_storage;

namespace tavun::tls {
class TlsServer;
class TlsStream;
}

namespace tavun::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The banner of the Server header and of SERVER_SOFTWARE.
inline constexpr std::string_view SERVER_BANNER = "Tavun-Native/0.1";

// One parsed request.
struct HttpRequest {
    std::string method;   // as received
    std::string target;   // as received, query included
    std::string path;     // target up to the first "?"
    std::string query;    // after the first "?", else empty
    std::string version;  // "HTTP/1.1"
    HeaderList headers;   // arrival order, duplicates kept
    std::string body;     // decoded body
    std::string remote_addr;  // "host:port", IPv6 in brackets
    bool tls = false;
    // The port the client reached, when a front server said so (FastCGI's
    // SERVER_PORT); 0: the server's own port.
    uint16_t server_port = 0;

    // The first header whose name equals `name` ignoring ASCII case.
    const std::string* header(std::string_view name) const;
};

// A response body sent straight from an open file (owned, closed with the
// last share): `length` bytes from `offset`. The connection sends it with
// sendfile (or in pieces through TLS), so a file never passes through a
// script string.
struct BufferStats;

// The bound of answers' rests written to files of their own unless
// configured (ServerConfig::spool_budget).
inline constexpr uint64_t DEFAULT_SPOOL_BYTES = 256u << 20;

struct FileBody {
    FileBody(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    ~FileBody();
    int fd;
    uint64_t offset;
    uint64_t length;
    // An answer's rest written to a file of its own: its bytes count in the
    // run's spooled bytes until the file goes.
    std::shared_ptr<BufferStats> spool;
    uint64_t spooled = 0;
};

// The request handler's result.
struct HttpResponse {
    HeaderList headers;
    std::string body;
    uint16_t status = 200;
    // When set, the body is this file's bytes (and `body` is empty).
    std::shared_ptr<FileBody> file;
};

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// A folder served as it is under a path pattern with one capture
// ("/static/{name}", the capture matched as a route's is): a GET or HEAD
// request whose path matches is answered with the named file of the folder
// exactly as a route returning response_file would answer it (status,
// headers, one byte range, 403, 404, 416), without running script code, so
// the event loop answers it itself. Mounts are tried before the routes.
struct StaticMount {
    std::string pattern;
    std::string folder;
};
// The answer of the first mount that matches, or none (the request goes to
// the request handler). `quiet` (the event loop's): none for a file the
// sandbox refuses, whose warning is reported on a worker as the request's.
std::optional<HttpResponse> static_response(const std::vector<StaticMount>& mounts, const HttpRequest& request,
                                            bool quiet = false);
// Its two steps: the path of the file the first matching mount names (none
// when no mount matches), and the answer with that file.
std::optional<std::string> static_path(const std::vector<StaticMount>& mounts, const HttpRequest& request);
std::optional<HttpResponse> static_file_response(const std::string& path, const HttpRequest& request,
                                                 bool quiet = false);

// ---- response writing (response.cpp) ----

const char* reason_phrase(uint16_t status);
// status, ("Content-Type", "text/plain; charset=UTF-8"), "<code> <reason>\n".
HttpResponse status_response(uint16_t status);
// Whether a response header name may be written: not empty and free of CR,
// LF and ":".
bool valid_response_header_name(std::string_view name);
// The whole answer as one buffer. Connection and Content-Length pairs of the
// response are dropped (the server writes its own); pairs whose name is not
// valid_response_header_name are dropped; values lose every CR and LF.
std::string serialize_response(const HttpResponse& response, bool keep_alive, bool is_head);
// Reads a file body into `body` and drops the file, for the framings that
// do not send one from the file (FastCGI records, the in-memory path). A file that ends early gives the bytes it had.
void load_file_body(HttpResponse& response);

// ---- lifecycle (lifecycle.cpp) ----

namespace lifecycle {

class Control;

// One registered connection: its socket, through which a stop shuts the
// read side of an idle plain TCP connection. A TLS or pipe connection is
// never shut down so: its reads end by their time-outs and the stop checks
// between requests. The socket is the connection's own (no duplicate of
// it: a descriptor each) unless `owned`; then forget_fd() must be called,
// under `lock`, before it is closed or passed on.
struct Connection {
    int fd = -1;
    bool owned = true;  // fd is a duplicate, closed with the connection
    bool tls = false;
    std::weak_ptr<Control> control;
    std::mutex lock;
    bool busy = false;
    // The stop no longer sees the socket (not owned: it is being closed or
    // passed on).
    void forget_fd();
    // From now on the stop sees a duplicate of `socket`, owned.
    void own_duplicate(int socket);
    ~Connection();
};

class Registration {
public:
    Registration(std::shared_ptr<Control> c, std::shared_ptr<Connection> conn, uint64_t id)
        : control_(std::move(c)), connection_(std::move(conn)), id_(id) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    const std::shared_ptr<Connection>& connection() const { return connection_; }

private:
    std::shared_ptr<Control> control_;
    std::shared_ptr<Connection> connection_;
    uint64_t id_;
};

// One request being served on a connection.
class Activity {
public:
    // None when the server is stopping or gone.
    static std::optional<Activity> begin(const std::shared_ptr<Connection>& conn);
    Activity(Activity&& o) noexcept : conn_(std::move(o.conn_)) {}
    Activity(const Activity&) = delete;
    ~Activity();

private:
    explicit Activity(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<Connection> conn_;
};

// A run in progress; its drop ends the run.
class Run {
public:
    explicit Run(std::shared_ptr<Control> c) : control_(std::move(c)) {}
    Run(const Run&) = delete;
    ~Run();

private:
    std::shared_ptr<Control> control_;
};

class Control : public std::enable_shared_from_this<Control> {
public:
    static std::shared_ptr<Control> create() { return std::make_shared<Control>(); }

    // None when a run is already in progress.
    std::unique_ptr<Run> begin();
    // None when the server is stopping (an `owned` duplicate `fd` is closed
    // then).
    std::unique_ptr<Registration> register_connection(int fd, bool tls = false, bool owned = true);
    // True when a run was in progress: sets the stop flag, wakes the waker
    // and shuts the read side of every idle plain TCP connection.
    bool request_stop();
    void finish_accepting();
    // The waker thread's body: once a stop is requested, calls `poke` (a
    // connection to the listener, which ends its accept) until accepting
    // has finished.
    void waker(const std::function<void()>& poke);

    bool stopping() const { return stop_.load(std::memory_order_acquire); }
    // Whether a run is in progress.
    bool running();
    size_t connection_count();

private:
    friend class Registration;
    friend class Run;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable cv_;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
    bool running_ = false;
    bool finished_ = false;
    std::atomic<uint64_t> next_id_{0};
};

// The Control of the server whose worker runs on this thread, if any, and
// the swap a worker makes when it starts and ends.
std::shared_ptr<Control> current();
std::weak_ptr<Control> swap_current(std::weak_ptr<Control> c);

}  // namespace lifecycle

// ---- serving (serve.cpp, connection.cpp) ----

// One capture of a route pattern.
struct Capture {
    std::string name;
    std::string value;
};


struct WsUpgrade;

// The run's buffered bytes, counted as the capacity of their buffers: what
// the event loops hold of requests still arriving and of answers still
// leaving, and what a request handed over holds from then on (queued for a
// worker, then the worker's copy of its bytes and body) until the worker
// lets it go. `held` is the count the budget is judged by (now), `peak` the
// most at any time of the run; and how many uploads or answers were
// dropped to stay within the budget, and how many connections one loop
// passed to another (a new one to a less busy loop, a request still
// arriving to the first loop).
struct BufferStats {
    std::atomic<uint64_t> held{0};
    std::atomic<uint64_t> peak{0};
    std::atomic<uint64_t> shed{0};
    std::atomic<uint64_t> passed{0};
    // The bytes of answers' rests written to files of their own (the
    // temporary folder's), which the run's spool bound holds.
    std::atomic<uint64_t> spooled{0};
    // How many times the run handed the allocator's free memory back to the
    // system after a burst was over.
    std::atomic<uint64_t> trims{0};
    // Counts `bytes` more (the peak follows) or fewer; the new total.
    uint64_t add(uint64_t bytes) {
        const uint64_t total = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        uint64_t p = peak.load(std::memory_order_relaxed);
        while (total > p && !peak.compare_exchange_weak(p, total, std::memory_order_relaxed)) {
        }
        return total;
    }
    void sub(uint64_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }
};

struct ServerConfig {
    std::shared_ptr<lifecycle::Control> control = lifecycle::Control::create();
    uint64_t max_body_size = 16u * 1024 * 1024;
    std::shared_ptr<tls::TlsServer> tls;
    uint16_t port = 0;
    // Time limits. The per-read time-out also ends an idle keep-alive
    // connection; the head of a request must arrive within head_deadline_ms
    // of its start, and a body that is not in after body_deadline_ms must
    // have come at min_body_rate at least.
    int read_timeout_ms = 5000;
    int write_timeout_ms = 30000;
    int head_deadline_ms = 10000;
    int body_deadline_ms = 10000;
    // Open connections at most (those waiting in the event loop and those a
    // worker serves, kept below what the descriptor limit allows); past it
    // the oldest idle one is closed first. The entry points read it from
    // TAVUN_MAX_CONNECTIONS (max_connections_setting()).
    size_t max_connections = 10000;
    // A request body that takes longer than body_deadline_ms must keep
    // arriving at this many bytes per second on average.
    uint64_t min_body_rate = 1024;
    // The bytes the run may hold for all requests still arriving, handed
    // over or held by a worker, and answers still leaving, together (never
    // less than one whole body and head; BufferStats). Past it the upload
    // that is slowest now (the longest since its last byte) is answered
    // 503 and its bytes are dropped, or the answer whose client read
    // nothing for the longest is cut short, so many slow large bodies or
    // slow readers cannot exhaust memory while a fast one still gets
    // through. The
    // entry points read it from TAVUN_REQUEST_BUFFER_BYTES
    // (request_buffer_setting()).
    uint64_t request_buffer_budget = 256u * 1024 * 1024;
    // The most bytes of answers' rests written to files of their own (an
    // answer's rest larger than the whole buffer budget goes out from one
    // as its client reads); a rest that finds no room in it (nor in the
    // buffer budget) goes out from its worker. 0: DEFAULT_SPOOL_BYTES, or
    // the buffer budget when that is larger.
    uint64_t spool_budget = 0;
    std::shared_ptr<BufferStats> buffer_stats = std::make_shared<BufferStats>();
    // Worker count; 0 reads TAVUN_WORKERS (worker_count()).
    size_t workers = 0;
    // Whether every worker starts with a copy of the compiled globals of the
    // thread that runs serve() (the server handle: what the script set before
    // start() reaches its routes), instead of fresh zeroed globals.
    bool clone_globals = false;
    // WebSocket routes, path patterns tried in order. A GET request whose
    // path matches one must ask for the upgrade ("Upgrade: websocket" and a
    // Connection token "Upgrade"), else it is answered 426; one that asks is
    // handed to `websocket_upgrade` with the connection's transport (plain
    // or TLS) and the bytes already read past its head. Other methods go to
    // the request handler, so a route of the same pattern can serve them.
    // Under serve() `websocket_upgrade` runs on a thread of the run's
    // bounded session pool: a session that waits for its peer parks in the
    // driver (WsDriver::current(), http/ws_driver.h) instead of blocking.
    std::vector<std::string> websocket_routes;
    // Folders answered without the request handler (StaticMount).
    std::vector<StaticMount> static_mounts;
    std::function<void(WsUpgrade&)> websocket_upgrade;
    // Set by serve() for its run: runs a task (a WebSocket session) on the
    // run's session driver (http/ws_driver.h), so that it holds no worker of
    // the pool and, while it waits for frames, no thread at all (on the
    // calling thread when the driver could not start).
    std::function<void(std::function<void()>)> detach;
    // Set by serve() for its run: at the connection cap with no idle
    // keep-alive connection left, ends the WebSocket session heard from
    // the longest ago (Close 1001); false when no session is waiting.
    std::function<bool()> evict_session;
    // A session is pinged after this long without a byte from the peer and
    // closed (1001) when it stays silent until the idle time-out.
    int ws_ping_after_ms = 30000;
    int ws_idle_timeout_ms = 60000;
    // FastCGI on the same listener: off unless enabled, and then answered
    // only to the listed peer addresses (no port), since a FastCGI peer
    // sets every CGI variable of the request.
    bool fastcgi = false;
    std::vector<std::string> fastcgi_peers = {"127.0.0.1", "::1"};
};

class WsTransport;
// What the connection handler hands to a WebSocket route: everything of the
// connection from the upgrade request on, the activity of that request
// included (the session ends it after its open event).
struct WsUpgrade {
    std::unique_ptr<WsTransport> transport;
    std::string buffered;
    HttpRequest request;
    std::string route;
    std::vector<Capture> captures;
    std::shared_ptr<lifecycle::Connection> connection;
    std::optional<lifecycle::Activity> activity;
    WsUpgrade();
    ~WsUpgrade();
    WsUpgrade(WsUpgrade&&) noexcept;
};

// TAVUN_WORKERS ("+"? digits, not 0, fits in 64 bits), else the hardware
// thread count, else 4.
size_t worker_count();
// TAVUN_MAX_CONNECTIONS read as TAVUN_WORKERS is, else 10,000.
size_t max_connections_setting();
// TAVUN_REQUEST_BUFFER_BYTES read as TAVUN_WORKERS is, else 256 MiB.
uint64_t request_buffer_setting();
// The buffer budget a run keeps to: the configured request_buffer_budget,
// but never less than one whole request (its largest body, a quarter more
// for the buffer's growth, its head and two reads). The event loops shed
// past it and a worker hands the loop any answer whose rest fits it.
uint64_t buffer_budget(const ServerConfig& config);
// The bound of the answers' rests written to files of their own: the
// configured spool_budget, else DEFAULT_SPOOL_BYTES or the buffer budget,
// the larger.
uint64_t spool_bound(const ServerConfig& config);
// The settings' decimal reader.
using support::parse_count;

// A listening socket on "host:port" with address reuse and a backlog of 4096
// (LISTEN_BACKLOG, capped by the system at net.core.somaxconn);
// -1 after writing "Fatal error: Failed to bind to {address}: {error}" to
// standard error.
int bind_tcp(std::string_view host, uint16_t port);

// Serves `listener` (owned; closed at the end) until config.control is
// stopped. Every worker attaches fresh zeroed compiled globals (the script
// runner gives each request fresh ones again); `roots` stay reachable for
// the whole run. Blocks until every thread of the run has ended.
void serve(int listener, RequestHandler handler, std::shared_ptr<ServerConfig> config, const Pval* roots,
           size_t root_count);

// Whether a request lets its connection stay open: HTTP/1.0 only with a
// Connection token "keep-alive", later versions unless a token is "close"
// (the header is split at "," and each token trimmed).
bool keep_alive_for(const HttpRequest& request);

// A connection as it travels between the event loop and the workers: the
// socket (owned), the bytes read from it that no request has consumed yet,
// and how many requests it has been answered.
// A peer address as "host:port" ("[host]:port" for IPv6; "127.0.0.1:0"
// for other families).
std::string peer_text(const sockaddr_storage& address);

struct OpenConnection {
    int fd = -1;
    std::string buffered;
    unsigned served = 0;
    // The peer's address (from the accept), and whether the socket's
    // options (no delay, time-outs) are set: a keep-alive connection that
    // comes back from the event loop keeps both, so its next request costs
    // no system call for them.
    std::string remote;
    bool configured = false;
    // A file body whose rest did not fit the socket's buffer (its offset
    // and length are what is left): the event loop sends it as the client
    // drains the socket, then closes the connection (`close_after`) or
    // waits for its next request, so a slow reader holds no worker.
    std::shared_ptr<FileBody> sending;
    bool close_after = false;
    // A TLS connection's session (it owns the socket then): the event loop
    // runs its handshake and reads its requests on the non-blocking socket;
    // a worker gets it with a whole request and gives it back between
    // requests.
    std::shared_ptr<tls::TlsStream> tls;
    // When a worker began to send its last answer: the event loop orders
    // its idle connections by it, however late the worker gave it back.
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    // The rest of an answer that did not fit the socket's buffer (before
    // `sending`, when both are there): the event loop sends it as the
    // client reads, so a worker never waits on a slow reader.
    std::string unsent{};
    // The bytes of this connection counted in the run's BufferStats that
    // its holder lets go of (a request handed to a worker: its buffer).
    uint64_t counted = 0;
    // A kept FastCGI connection: its next request is FastCGI records too.
    bool fastcgi = false;
};
// Closes a connection: through its TLS session (which owns the socket)
// when it has one.
void close_connection(OpenConnection& c);

// A file body on a non-blocking plain socket, as much as its buffer takes
// now: ALL when it is out, FULL when the buffer filled first (the file's
// offset and length then mark the rest), FAILED when the client is gone or
// the file ended before its length.
enum class FileSent { ALL, FULL, FAILED };
FileSent send_file_now(int fd, FileBody& file);

// Serves an accepted connection whose buffered bytes hold a complete request
// (or one the parser answers at once), then every further request already
// buffered. Gives the connection back when it stays open and what is
// buffered is no whole request (the event loop waits for the rest), or when
// a file body is left to send (`sending`); none
// when the connection is finished (closed). A TLS connection comes with its
// session (`tls`, its handshake done) and goes back with it; one without
// (a direct caller's) has its handshake run here.
std::optional<OpenConnection> handle_connection(OpenConnection connection, const RequestHandler& handler,
                                                const ServerConfig& config);

// ---- request parsing shared by the connection and the in-memory path ----

// A parse failure: the status, and whether it is answered (a 408 after no
// byte of the line arrived is not).
struct ParseError {
    uint16_t status;
    bool answer = true;
};

// ---- routes (routes.cpp) ----

// Matches `path` against `pattern` ("/users/{id}"); captures are
// decoded as query values are ("+" becomes a space); a capture that decodes to a text holding
// "/" or equal to or containing a ".." segment does not match.
std::optional<std::vector<Capture>> match_route(std::string_view pattern, std::string_view path);

// ---- query and server variables (vars.cpp) ----

// Percent-decoding; `plus_as_space` turns "+" into a space (queries).
std::string url_decode_bytes(std::string_view in, bool plus_as_space = true);
// parse_str's array of a query text.
Pval parse_query_string(std::string_view query);
// The $_SERVER array of a request.
Pval build_server_vars(const HttpRequest& request, uint16_t port);
// A peer address text's host and port: cut at its last ":", the host
// without its leading "[" and trailing "]" ("[::1]:52000" gives ::1 and
// 52000; a text without ":" is all host). A bracketed address without a
// port ("[::1]", a FastCGI peer whose port was cut) is all host too.
struct PeerParts {
    std::string_view host, port;
};
PeerParts split_peer(std::string_view peer);
// The key a request header has in $_SERVER: CONTENT_TYPE, CONTENT_LENGTH or
// HTTP_ + upper-cased name with "-" as "_".
std::string server_header_key(std::string_view name);

}  // namespace tavun::http
