// The serve entry: the settings read from the environment, the listener's
// binding, the fixed worker pool, the waker and the run that starts the
// event loops (event_loop.h) and the workers, and ends them at a stop.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "diag/diag.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/globals.h"
#include "gc/native_roots.h"
#include "gc/parked_call.h"
#include "gc/shared_heap.h"
#include "gc/startup.h"
#include "http/event_loop.h"
#include "http/http.h"
#include "http/idle.h"
#include "http/parse.h"
#include "http/ws_driver.h"
#include "net/tcp.h"
#include "support/env.h"
#include "support/memory_relief.h"
#include "support/stack_guard.h"

namespace tavun::http {

size_t max_connections_setting() {
    if (std::optional<std::string> v = support::env_get("TAVUN_MAX_CONNECTIONS"))
        if (std::optional<uint64_t> n = parse_count(v->c_str()); n && *n > 0) return static_cast<size_t>(*n);
    return 10000;
}

uint64_t request_buffer_setting() {
    if (std::optional<std::string> v = support::env_get("TAVUN_REQUEST_BUFFER_BYTES"))
        if (std::optional<uint64_t> n = parse_count(v->c_str()); n && *n > 0) return *n;
    return 256u * 1024 * 1024;
}

size_t worker_count() {
    std::optional<std::string> w = support::env_get("TAVUN_WORKERS");
    if (w) {
        std::optional<uint64_t> n = parse_count(w->c_str());
        if (n && *n > 0) return static_cast<size_t>(*n);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 4;
}

// How many connections a listener lets wait for their accept.
constexpr int LISTEN_BACKLOG = 4096;

int bind_tcp(std::string_view host, uint16_t port) {
    std::string address = std::string(host) + ":" + std::to_string(port);
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "Fatal error: Failed to bind to %s: %s\n", address.c_str(), why.c_str());
        std::fflush(stderr);
        return -1;
    };
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return fail(::gai_strerror(rc));
    if (!res) return fail("could not resolve to any addresses");
    std::string last = "could not resolve to any addresses";
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A deep queue (the system caps it at net.core.somaxconn): a plain
        // listener accepts a connection only once its first bytes are in, so
        // a burst of new clients waits in the queue of connections still
        // being set up, whose bound this is too; past it a client's request
        // is dropped and sent again after a retransmission time-out.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, LISTEN_BACKLOG) == 0) break;
        last = std::strerror(errno) + std::string(" (os error ") + std::to_string(errno) + ")";
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return fail(last);
    return fd;
}

uint64_t buffer_budget(const ServerConfig& config) {
    const uint64_t one =
        config.max_body_size + config.max_body_size / 4 + HEAD_BUDGET + 2 * event_loop::LOOP_READ_BYTES;
    return std::max(config.request_buffer_budget, one);
}

uint64_t spool_bound(const ServerConfig& config) {
    return config.spool_budget ? config.spool_budget : std::max<uint64_t>(DEFAULT_SPOOL_BYTES, buffer_budget(config));
}

namespace {

using event_loop::Channel;
using event_loop::EventLoop;
using event_loop::Handed;
using event_loop::LOOP_READ_BYTES;
using event_loop::LoopShared;

// The descriptors the process has open now (64 when the system cannot
// list them).
size_t open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 64;
    size_t n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') n++;
    ::closedir(d);
    return n > 0 ? n - 1 : 0;  // (not the listing's own)
}

// Past the cap, how many connections may be accepted while the ones they
// replace (WebSocket sessions, another loop's idle connections, closed by
// their own thread) are still closing; past that a new one is closed at
// once.
constexpr size_t CLOSING_ROOM = 64;

// The soft descriptor limit goes up to the hard one, as a server expecting
// many connections sets it: the common soft limit of 1,024 would cap the
// connections at a few hundred however many the system allows.
void raise_descriptor_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    // An unlimited hard limit is refused: the system's own ceiling then.
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long most = 0;
        if (std::fscanf(f, "%llu", &most) == 1 && most > files.rlim_cur &&
            (files.rlim_max == RLIM_INFINITY || most < files.rlim_max)) {
            raised.rlim_cur = static_cast<rlim_t>(most);
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        std::fclose(f);
    }
}

std::shared_ptr<LoopShared> loop_shared(const ServerConfig& config, size_t loops) {
    raise_descriptor_limit();
    auto shared = std::make_shared<LoopShared>();
    // Below the descriptor limit, so that the oldest idle connection makes
    // room before accept runs out of descriptors. The server's own come
    // first: those open as it starts (the program's, its script's, the
    // listener), four a loop (its epoll set, its wake-up, its change
    // notices and one accepted past the cap), the session driver's and
    // room for what scripts open as they run. A connection takes one (its
    // socket), a WebSocket session two (the stop's duplicate, which the
    // session may outlive its worker's hold by); CLOSING_ROOM more of them
    // fit while those they replace close.
    shared->limit = config.max_connections;
    shared->hard_limit = config.max_connections + CLOSING_ROOM;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const size_t own = open_descriptors() + 4 * loops + 8 + 64;
        const size_t each = config.websocket_routes.empty() ? 1 : 2;
        const size_t fit = files.rlim_cur > own ? static_cast<size_t>(files.rlim_cur - own) / each : 0;
        const size_t closing = std::min(CLOSING_ROOM, fit / 2);
        shared->limit = std::max<size_t>(1, std::min(shared->limit, fit - closing));
        shared->hard_limit = std::min(shared->hard_limit, std::max(fit, shared->limit));
    }
    shared->budget = buffer_budget(config);
    shared->stats = config.buffer_stats ? config.buffer_stats : std::make_shared<BufferStats>();
    return shared;
}

struct WorkerStart {
    std::shared_ptr<ServerConfig> config;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<RequestHandler> handler;
    gc::allocation::WorkerStart gc;
    // The serving thread's globals area when workers start with a copy of
    // it (copied here by the worker when there is no heap).
    void* globals = nullptr;
};

// Runs `body` on the calling thread set up as a worker of the run: SIGPIPE
// blocked, the collector reservation adopted with its globals and root
// lease (or globals of its own without a heap), and the run's Control as the
// thread's current one; the fiber cleanup after.
template <class F>
void as_worker(const std::shared_ptr<ServerConfig>& config, gc::allocation::WorkerStart& start, void* globals,
               F&& body) {
    // A client that hangs up while a TLS record is written must not end
    // the process: SIGPIPE stays blocked on every worker (plain writes use
    // MSG_NOSIGNAL as well).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::optional<gc::http::Lease> lease;
    if (start.heap) {
        gc::allocation::install_child(start.heap, *start.reservation);
        if (start.cloned)
            gc::hooks::attach_globals(start.area);
        else
            gc::hooks::attach_fresh_globals();
        lease = gc::http::enter_request_roots(start.values.data(), start.values.size());
        start.values.clear();
    }
    // Without a heap the worker's globals are a block of its own, freed when
    // it ends (the script runner zeroes it for every request): a copy of the
    // serving thread's when asked for and the program can copy, else zeroed.
    std::unique_ptr<void, void (*)(void*)> own_globals(nullptr, std::free);
    if (!start.heap && globals) {
        gc::hooks::Area copy = gc::hooks::clone_globals(globals);
        if (copy.found && copy.area) {
            own_globals.reset(copy.area);
            gc::hooks::attach_globals(own_globals.get());
        }
    }
    if (!start.heap && !own_globals) {
        if (std::optional<gc::startup::GlobalsLayout> layout = gc::startup::globals_layout()) {
            own_globals.reset(std::calloc(1, layout->size));
            if (own_globals) gc::hooks::attach_globals(own_globals.get());
        }
    }
    std::weak_ptr<lifecycle::Control> previous = lifecycle::swap_current(config->control);
    body();
    if (start.heap) {
        support::Outcome o = gc::fibers::cleanup_pass(true);
        if (o.threw()) diag::warning("Uncaught exception during HTTP worker Fiber cleanup");
    }
    lifecycle::swap_current(previous);
    if (own_globals) gc::hooks::attach_globals(nullptr);
}

// Set on a worker when the connection it serves became a WebSocket session:
// the session then owns the connection's place among the open ones, so it
// is counted once throughout, never twice for a moment.
thread_local bool t_session_took_it = false;

void worker_body(WorkerStart& w) {
    as_worker(w.config, w.gc, w.globals, [&] {
        for (;;) {
            std::optional<Handed> c = gc::allocation::parked_call([&] { return w.channel->receive(); });
            if (!c) break;
            // Queued when the stop came: closed unanswered.
            if (w.config->control->stopping()) {
                w.config->buffer_stats->sub(std::exchange(c->c.counted, 0));
                close_connection(c->c);
                c->loop->closed_one();
                continue;
            }
            std::optional<OpenConnection> back = handle_connection(std::move(c->c), *w.handler, *w.config);
            if (back)
                c->loop->give_back(std::move(*back));
            else if (!std::exchange(t_session_took_it, false))
                c->loop->closed_one();
        }
    });
}

void* worker_entry(void* arg) {
    support::stack::arm_thread();
    std::unique_ptr<WorkerStart> w(static_cast<WorkerStart*>(arg));
    worker_body(*w);
    return nullptr;
}

// How the waker reaches the listener: a connection to its own address (an
// unspecified address replaced by the loopback one) or, for a Unix-domain
// listener (a named pipe), to its socket path.
std::function<void()> wake_poke(int listener) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return nullptr;
    if (ss.ss_family == AF_UNIX) {
        sockaddr_un addr = *reinterpret_cast<sockaddr_un*>(&ss);
        socklen_t alen = len;
        return [addr, alen] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), alen);
            ::close(fd);
        };
    }
    std::string host;
    uint16_t port = 0;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        port = ntohs(a->sin6_port);
        if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) {
            host = "::1";
        } else {
            ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
            host = buf;
        }
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        port = ntohs(a->sin_port);
        if (a->sin_addr.s_addr == htonl(INADDR_ANY)) {
            host = "127.0.0.1";
        } else {
            ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
            host = buf;
        }
    }
    return [host, port] {
        net::IoResult<int> fd = net::tcp_connect(host, port, 50);
        if (fd) ::close(*fd);
    };
}

}  // namespace

void serve(int listener, RequestHandler handler_in, std::shared_ptr<ServerConfig> config, const Pval* roots,
           size_t root_count) {
    auto handler = std::make_shared<RequestHandler>(std::move(handler_in));
    std::optional<gc::http::Lease> lease;
    if (gc::allocation::has_heap()) lease = gc::http::enter_request_roots(roots, root_count);
    std::shared_ptr<lifecycle::Control> control = config->control;
    std::unique_ptr<lifecycle::Run> run = control->begin();
    if (!run) {
        diag::warning("HTTP server is already running");
        ::close(listener);
        return;
    }

    std::unique_ptr<idle::ServerGuard> idle_guard;
    if (std::shared_ptr<gc::shared::SharedHeap> heap = gc::allocation::active_heap();
        heap && heap->schedule().enabled()) {
        idle::Settings s = idle::settings_from_environment();
        if (s.on) idle_guard = idle::ServerGuard::start(s, heap);
    }

    std::function<void()> poke = wake_poke(listener);
    if (!poke) {
        diag::warning(std::string("HTTP stop watcher spawn failed: ") + std::strerror(errno));
        ::close(listener);
        return;
    }
    std::thread waker;
    try {
        waker = std::thread([control, poke] {
            pthread_setname_np(pthread_self(), "tavun-http-wake");
            control->waker(poke);
        });
    } catch (const std::system_error& e) {
        diag::warning(std::string("HTTP stop watcher spawn failed: ") + e.what());
        ::close(listener);
        return;
    }

    size_t n = config->workers ? config->workers : worker_count();
    auto channel = std::make_shared<Channel>();
    // As many event loops as workers, TLS or not.
    const size_t loop_count = std::max<size_t>(1, n);
    if (!config->buffer_stats) config->buffer_stats = std::make_shared<BufferStats>();
    std::shared_ptr<LoopShared> shared = loop_shared(*config, loop_count);
    if (!config->tls) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int one = 1;
        shared->accepted_configured =
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
            (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) &&
            ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
        // A connection is accepted once its first bytes are in (or after
        // about a second without any): the loop's read right after the
        // accept then finds the request, and a client's handshake wakes no
        // loop before it.
        if (shared->accepted_configured) ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
    }
    std::vector<std::shared_ptr<EventLoop>> loops;
    bool loops_ready = true;
    for (size_t i = 0; i < loop_count && loops_ready; i++) {
        loops.push_back(std::make_shared<EventLoop>(listener, config, channel, shared, i, loop_count > 1));
        loops_ready = loops.back()->ready();
    }
    for (const auto& l : loops) shared->loops.push_back(l.get());
    std::shared_ptr<EventLoop> loop = loops.front();
    if (!loops_ready) {
        diag::warning(std::string("HTTP event loop could not start: ") + std::strerror(errno));
        ::close(listener);
        gc::allocation::parked_call([&] { control->finish_accepting(); });
        std::vector<std::thread> w;
        w.push_back(std::move(waker));
        gc::allocation::join_parked(w);
        return;
    }
    void* globals = nullptr;
    if (config->clone_globals)
        if (gc::hooks::Area a = gc::hooks::current_globals(); a.found) globals = a.area;
    // Marked here, before any worker starts: the workers' clones then only
    // read the serving thread's globals.
    if (globals) gc::hooks::share_globals(globals);
    // WebSocket sessions run on a driver of their own: a pool of as many
    // threads as workers, each set up as a worker of the run, takes their
    // events; a session waiting for frames holds no thread.
    std::shared_ptr<WsDriver> sessions;
    if (config->websocket_upgrade)
        sessions = WsDriver::start(n, [&]() -> WsDriver::ThreadBody {
            auto start = std::make_shared<gc::allocation::WorkerStart>(
                gc::allocation::reserve_worker(globals != nullptr, globals, roots, root_count));
            return [config, start, globals](const std::function<void()>& body) {
                as_worker(config, *start, globals, body);
            };
        });
    if (sessions) {
        config->detach = [sessions, loop](std::function<void()> task) {
            // The connection stays counted as open until its session ends;
            // the task (holding the connection's registration) lives as long.
            t_session_took_it = true;
            auto owned = std::make_shared<std::function<void()>>(std::move(task));
            std::shared_ptr<void> hold(owned.get(), [owned, loop](void*) { loop->closed_one(); });
            sessions->post([owned] { (*owned)(); }, std::move(hold));
        };
        config->evict_session = [sessions] { return sessions->evict_oldest_idle(); };
        WsBudget budget;
        budget.count = [stats = shared->stats](int64_t delta) {
            if (delta > 0) stats->add(static_cast<uint64_t>(delta));
            else stats->sub(static_cast<uint64_t>(-delta));
        };
        budget.held = [stats = shared->stats] { return stats->held.load(std::memory_order_relaxed); };
        budget.limit = shared->budget;
        budget.passed = [loop] { loop->budget_passed(); };
        sessions->set_budget(std::move(budget));
        shared->sessions = sessions.get();
    }
    std::vector<pthread_t> workers;
    for (size_t i = 0; i < n; i++) {
        std::unique_ptr<WorkerStart> start(
            new WorkerStart{config, channel, loop, handler,
                            gc::allocation::reserve_worker(globals != nullptr, globals, roots, root_count), globals});
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, support::stack::thread_stack_bytes());
        pthread_t t;
        int rc = pthread_create(&t, &attr, worker_entry, start.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            diag::warning(std::string("HTTP worker spawn failed: ") + std::strerror(rc));
            break;
        }
        start.release();
        workers.push_back(t);
    }

    // The other loops run on threads of their own (not bound to the
    // collector: a loop touches no script value).
    // They wait until the loops that started are known: a connection is
    // passed only to a loop that runs.
    struct Gate {
        std::mutex lock;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    std::vector<std::thread> others;
    if (!workers.empty()) {
        for (size_t i = 1; i < loops.size(); i++) {
            try {
                others.emplace_back([l = loops[i], control, gate] {
                    pthread_setname_np(pthread_self(), "tavun-http-loop");
                    {
                        std::unique_lock<std::mutex> g(gate->lock);
                        gate->cv.wait(g, [&] { return gate->open; });
                    }
                    l->run(control);
                });
            } catch (const std::system_error& e) {
                diag::warning(std::string("HTTP event loop spawn failed: ") + e.what());
                break;
            }
        }
    }
    shared->loops.resize(1 + others.size());
    {
        std::lock_guard<std::mutex> g(gate->lock);
        gate->open = true;
    }
    gate->cv.notify_all();
    // Out of memory, a script's allocation that failed is tried again once
    // the run has let go of what its buffer budget holds.
    const uint64_t relief = support::add_memory_relief([l = loop.get()](size_t wanted) { return l->relieve(wanted); });
    if (!workers.empty()) loop->run(control);
    support::remove_memory_relief(relief);
    gc::allocation::join_parked(others);
    ::close(listener);
    gc::allocation::parked_call([&] { control->finish_accepting(); });
    channel->close();
    for (pthread_t t : workers) gc::allocation::parked_call([&] { pthread_join(t, nullptr); });
    // No worker is left to start a session: the open ones end with the stop
    // (Going Away) and the driver's threads are joined.
    if (sessions) sessions->stop();
    config->detach = nullptr;
    config->evict_session = nullptr;
    std::vector<std::thread> w;
    w.push_back(std::move(waker));
    gc::allocation::join_parked(w);
    idle_guard.reset();
    run.reset();
}

}  // namespace tavun::http
