// Server lifecycle: one run at a time per Control, stop from any thread,
// the waker that unblocks accept, and the busy mark of each connection so
// that a stop ends idle connections at once and lets a request in progress
// finish.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gc/parked_call.h"
#include "http/http.h"
#include "net/tcp.h"
#include "support/script_local.h"

namespace tavun::http::lifecycle {

namespace {

// Unlike assert, this check stays in builds with NDEBUG.
void assert_or_abort(bool ok, const char* message) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// The server whose worker runs the script thread (its fibers stop the same
// server).
const support::ScriptLocal<std::weak_ptr<Control>> t_current;

// Shuts the read side of a TCP connection, TLS or not, so that its next
// read ends at once (a TLS session's reader sees the stream end); a pipe is
// left to its own time-outs.
void shut_reading(const Connection& c) {
    // Both callers hold c.lock, so forget_fd and own_duplicate cannot change the descriptor
    // between the test and the shutdown.
    if (c.fd < 0) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Fails for a descriptor that is not a socket, which is how a pipe gets out here; the family
    // test then leaves out local sockets.
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return;
    ::shutdown(c.fd, SHUT_RD);
}

}  // namespace

Connection::~Connection() {
    // A borrowed descriptor is left open for its owner to close.
    if (owned && fd >= 0) ::close(fd);
}

void Connection::forget_fd() {
    gc::allocation::parked_call([&] {
        std::lock_guard<std::mutex> g(lock);
        // Once its owner closes a borrowed descriptor, the system may give the number to another
        // connection, and a later stop would shut that one. An owned descriptor stays valid and is
        // kept.
        if (!owned) fd = -1;
    });
}

void Connection::own_duplicate(int socket) {
    // The duplicate refers to the same socket, so shutting it also ends reads on the original. On
    // failure it is -1, which shut_reading and the destructor skip.
    const int dup = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    gc::allocation::parked_call([&] {
        std::lock_guard<std::mutex> g(lock);
        // Only an earlier duplicate is closed; a borrowed descriptor is just replaced.
        if (owned && fd >= 0) ::close(fd);
        fd = dup;
        owned = true;
    });
}

Registration::~Registration() {
    gc::allocation::parked_call([&] {
        std::lock_guard<std::mutex> g(control_->lock_);
        control_->connections_.erase(id_);
    });
}

std::optional<Activity> Activity::begin(const std::shared_ptr<Connection>& conn) {
    return gc::allocation::parked_call([&]() -> std::optional<Activity> {
        std::lock_guard<std::mutex> g(conn->lock);
        std::shared_ptr<Control> c = conn->control.lock();
        // Tested under the connection's lock, which request_stop takes after setting stop_. Either
        // this sees the stop and refuses, or request_stop sees busy and leaves the read side open
        // for ~Activity to shut.
        if (!c || c->stopping()) return std::nullopt;
        // A connection runs one request at a time; the earlier Activity must be gone before the
        // next begins.
        assert_or_abort(!conn->busy, "assertion failed: !*busy");
        conn->busy = true;
        return Activity(conn);
    });
}

Activity::~Activity() {
    if (!conn_) return;
    gc::allocation::parked_call([&] {
        std::lock_guard<std::mutex> g(conn_->lock);
        conn_->busy = false;
        std::shared_ptr<Control> c = conn_->control.lock();
        // request_stop passed over this connection while it was busy, so its read side is shut now
        // and the wait for a next request ends.
        if (!c || c->stopping()) shut_reading(*conn_);
    });
}

Run::~Run() {
    gc::allocation::parked_call([&] {
        std::lock_guard<std::mutex> g(control_->lock_);
        // Each Registration removes its entry when destroyed, so all of them must be gone before
        // the Run is.
        assert_or_abort(control_->connections_.empty(), "server workers must exit before finishing its run");
        control_->running_ = false;
        control_->finished_ = true;
        control_->cv_.notify_all();
    });
}

std::unique_ptr<Run> Control::begin() {
    return gc::allocation::parked_call([&]() -> std::unique_ptr<Run> {
        std::lock_guard<std::mutex> g(lock_);
        if (running_) return nullptr;
        assert_or_abort(connections_.empty(), "assertion failed: state.connections.is_empty()");
        // Clears the stop of an earlier run, which would otherwise make register_connection refuse
        // every connection of this one.
        stop_.store(false, std::memory_order_release);
        running_ = true;
        finished_ = false;
        return std::make_unique<Run>(shared_from_this());
    });
}

std::unique_ptr<Registration> Control::register_connection(int fd, bool tls, bool owned) {
    return gc::allocation::parked_call([&]() -> std::unique_ptr<Registration> {
        std::lock_guard<std::mutex> g(lock_);
        // request_stop sets stop_ and copies the list under this same lock, so a connection is
        // either in that copy or refused here.
        if (stopping()) {
            // An owned descriptor is taken over even on refusal: the caller must not close it
            // again.
            if (owned) ::close(fd);
            return nullptr;
        }
        uint64_t id = next_id_.fetch_add(1);
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        conn->owned = owned;
        conn->tls = tls;
        // Weak, because the control's map owns the connection and a strong pointer back would keep
        // both alive.
        conn->control = weak_from_this();
        connections_.emplace(id, conn);
        return std::make_unique<Registration>(shared_from_this(), std::move(conn), id);
    });
}

bool Control::request_stop() {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!running_) return false;
        stop_.store(true, std::memory_order_release);
        cv_.notify_all();
        // The copies keep the connections alive after lock_ is released, so each one's lock is
        // taken without holding lock_.
        for (auto& [id, c] : connections_) conns.push_back(c);
    }
    for (auto& c : conns) {
        std::lock_guard<std::mutex> g(c->lock);
        if (!c->busy) shut_reading(*c);
    }
    return true;
}

void Control::finish_accepting() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Ends the waker's poking while running_ stays true: begin refuses a new run until ~Run.
        finished_ = true;
    }
    cv_.notify_all();
}

bool Control::running() {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

size_t Control::connection_count() {
    std::lock_guard<std::mutex> g(lock_);
    return connections_.size();
}

void Control::waker(const std::function<void()>& poke) {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        if (stopping()) {
            while (!finished_) {
                // poke runs without the lock, so finish_accepting can set finished_ meanwhile.
                g.unlock();
                poke();
                g.lock();
                // A notification sent during poke is already gone; without this test the loop
                // would sleep up to 10 ms for nothing.
                if (finished_) break;
                // The poke is repeated about every 10 ms until accepting has ended, so one that
                // had no effect is made good by the next.
                cv_.wait_for(g, std::chrono::milliseconds(10));
            }
            break;
        }
        // A run that ends without a stop lets the waker go without a poke.
        if (finished_) break;
        cv_.wait(g);
    }
}

// Null when the thread has no server or its Control is gone.
std::shared_ptr<Control> current() { return t_current->lock(); }

// Used by the worker body (serve.cpp).
std::weak_ptr<Control> swap_current(std::weak_ptr<Control> c) {
    // The earlier value goes back to the caller, which can restore it with a second swap.
    std::weak_ptr<Control> old = std::move(*t_current);
    *t_current = std::move(c);
    return old;
}

}  // namespace tavun::http::lifecycle
