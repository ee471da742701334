// The serve loop: the fixed worker pool, the connection queue, the waker
// and the accept loop with its back-off.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "diag/diag.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/globals.h"
#include "gc/native_roots.h"
#include "gc/parked_call.h"
#include "gc/shared_heap.h"
#include "gc/startup.h"
#include "http/http.h"
#include "http/idle.h"
#include "net/tcp.h"
#include "support/env.h"

namespace tavun::http {

std::optional<uint64_t> parse_count(const char* text) {
    if (!text) return std::nullopt;
    const char* p = text;
    if (*p == '+') p++;
    if (!*p) return std::nullopt;
    uint64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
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
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
        last = std::strerror(errno) + std::string(" (os error ") + std::to_string(errno) + ")";
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return fail(last);
    return fd;
}

namespace {

// The connection queue: one sender (the serving thread), every worker a
// receiver; a closed, empty queue ends the workers.
struct Channel {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<int> queue;
    bool closed = false;

    void send(int fd) {
        {
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(fd);
        }
        cv.notify_one();
    }
    void close() {
        {
            std::lock_guard<std::mutex> g(lock);
            closed = true;
        }
        cv.notify_all();
    }
    // The next connection, or -1 once closed and empty.
    int receive() {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return -1;
        int fd = queue.front();
        queue.pop_front();
        return fd;
    }
};

struct WorkerStart {
    std::shared_ptr<ServerConfig> config;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<RequestHandler> handler;
    gc::allocation::WorkerStart gc;
    // The serving thread's globals area when workers start with a copy of
    // it (copied here by the worker when there is no heap).
    void* globals = nullptr;
};

void worker_body(WorkerStart& w) {
    // A client that hangs up while a TLS record is written must not end
    // the process: SIGPIPE stays blocked on every worker (plain writes use
    // MSG_NOSIGNAL as well).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::optional<gc::http::Lease> lease;
    if (w.gc.heap) {
        gc::allocation::install_child(w.gc.heap, *w.gc.reservation);
        if (w.gc.cloned)
            gc::hooks::attach_globals(w.gc.area);
        else
            gc::hooks::attach_fresh_globals();
        lease = gc::http::enter_request_roots(w.gc.values.data(), w.gc.values.size());
        w.gc.values.clear();
    }
    // Without a heap the worker's globals are a block of its own, freed when
    // it ends (the script runner zeroes it for every request): a copy of the
    // serving thread's when asked for and the program can copy, else zeroed.
    std::unique_ptr<void, void (*)(void*)> own_globals(nullptr, std::free);
    if (!w.gc.heap && w.globals) {
        gc::hooks::Area copy = gc::hooks::clone_globals(w.globals);
        if (copy.found && copy.area) {
            own_globals.reset(copy.area);
            gc::hooks::attach_globals(own_globals.get());
        }
    }
    if (!w.gc.heap && !own_globals) {
        if (std::optional<gc::startup::GlobalsLayout> layout = gc::startup::globals_layout()) {
            own_globals.reset(std::calloc(1, layout->size));
            if (own_globals) gc::hooks::attach_globals(own_globals.get());
        }
    }
    std::weak_ptr<lifecycle::Control> previous = lifecycle::swap_current(w.config->control);
    for (;;) {
        int fd = gc::allocation::parked_call([&] { return w.channel->receive(); });
        if (fd < 0) break;
        // Queued when the stop came: closed unanswered.
        if (w.config->control->stopping()) {
            ::close(fd);
            continue;
        }
        handle_connection(fd, *w.handler, *w.config);
    }
    if (w.gc.heap) {
        support::Outcome o = gc::fibers::cleanup_pass(true);
        if (o.threw()) diag::warning("Uncaught exception during HTTP worker Fiber cleanup");
    }
    lifecycle::swap_current(previous);
    if (own_globals) gc::hooks::attach_globals(nullptr);
}

void* worker_entry(void* arg) {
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
    void* globals = nullptr;
    if (config->clone_globals)
        if (gc::hooks::Area a = gc::hooks::current_globals(); a.found) globals = a.area;
    std::vector<pthread_t> workers;
    for (size_t i = 0; i < n; i++) {
        std::unique_ptr<WorkerStart> start(
            new WorkerStart{config, channel, handler,
                            gc::allocation::reserve_worker(globals != nullptr, globals, roots, root_count), globals});
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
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

    if (!workers.empty()) {
        // Accept errors (out of descriptors, above all) back off from 10 ms
        // up to 1 s instead of spinning on a listener that keeps failing.
        std::chrono::milliseconds backoff{0};
        while (!control->stopping()) {
            // errno is taken inside the parked call: unparking may change it.
            int err = 0;
            int fd = gc::allocation::parked_call([&] {
                int r = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                err = errno;
                return r;
            });
            if (control->stopping()) {
                if (fd >= 0) ::close(fd);
                break;
            }
            if (fd < 0) {
                if (err == EINTR) continue;
                diag::warning(std::string("accept failed: ") + std::strerror(err));
                backoff = backoff.count() ? std::min(backoff * 2, std::chrono::milliseconds(1000))
                                          : std::chrono::milliseconds(10);
                gc::allocation::parked_call([&] { std::this_thread::sleep_for(backoff); });
                continue;
            }
            backoff = std::chrono::milliseconds(0);
            channel->send(fd);
        }
    }
    ::close(listener);
    gc::allocation::parked_call([&] { control->finish_accepting(); });
    channel->close();
    for (pthread_t t : workers) gc::allocation::parked_call([&] { pthread_join(t, nullptr); });
    std::vector<std::thread> w;
    w.push_back(std::move(waker));
    gc::allocation::join_parked(w);
    idle_guard.reset();
    run.reset();
}

}  // namespace tavun::http
