// The scripted backend of scripted_backend.h: an accept thread and one
// thread per connection; TLS through the runtime's server context.
#include "support/scripted_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "tls/tls.h"

namespace testsupport {

using Script = ScriptedBackend::Script;

// Serves HTTP/1.1 on a loopback port, one request per connection, answering with whatever the
// script returns for it, including broken or slow replies. The constructor binds, listens and
// starts the accept thread, which gives each connection a thread of its own running serve(). There
// the request is read, recorded and passed to the script, and the reply is written through Conn,
// over TLS or plain. The recorded requests and the worker list are shared under one mutex, the
// counters are atomics, and the destructor joins every thread. ScriptedBackend's own methods only
// forward here.
struct ScriptedBackend::Impl {
    explicit Impl(Script script, const std::string& cert, const std::string& key) : script_(std::move(script)) {
        if (!cert.empty()) {
            auto s = tavun::tls::TlsServer::from_files(cert, key);
            if (s) tls_ = *s;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0 in the bind, so the system picks one; getsockname then reads it back
        // for origin().
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~Impl() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The accept thread is joined first: after that no new worker can be added to the list
        // taken below.
        accept_thread_.join();
        std::vector<Worker> workers;
        {
            std::lock_guard<std::mutex> g(lock_);
            workers.swap(workers_);
        }
        // Joined without holding lock_, because a worker still in serve() needs it to record its
        // request. Destruction therefore waits until each open connection has been served.
        for (auto& w : workers) w.thread.join();
    }
    // False both when no certificate was given and when loading it failed; in either case the
    // backend speaks plain HTTP.
    bool tls_ready() const { return tls_ != nullptr; }
    uint16_t port() const { return port_; }
    // The origin to configure: http://127.0.0.1:port, or https://<host>:port.
    std::string origin(const std::string& tls_host = "localhost") const {
        return tls_ ? "https://" + tls_host + ":" + std::to_string(port_) : "http://127.0.0.1:" + std::to_string(port_);
    }
    std::vector<BackendRequest> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    void forget_requests() {
        std::lock_guard<std::mutex> g(lock_);
        // Swapping with an empty vector also gives the storage back, which clear() would not.
        std::vector<BackendRequest>().swap(requests_);
    }
    size_t connections() const { return connections_.load(); }
    // The most connections open at one moment.
    int peak_concurrency() const { return peak_.load(); }

    // Exactly one of the two members is in use: under TLS fd stays -1, so the destructor does not
    // close a descriptor the stream already closed.
    struct Conn {
        int fd = -1;
        std::optional<tavun::tls::TlsStream> tls;
        ssize_t read(char* b, size_t n) {
            if (tls) {
                auto r = tls->read(b, n);
                return r ? static_cast<ssize_t>(*r) : -1;
            }
            return ::recv(fd, b, n, 0);
        }
        bool write(std::string_view s) {
            while (!s.empty()) {
                ssize_t n;
                if (tls) {
                    auto r = tls->write(s.data(), s.size());
                    n = r ? static_cast<ssize_t>(*r) : -1;
                } else {
                    // A client that has gone away must give an error here, not a SIGPIPE that
                    // would end the whole test process.
                    n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
                }
                if (n <= 0) return false;
                s.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        }
        ~Conn() {
            tls.reset();  // closes its descriptor
            if (fd >= 0) ::close(fd);
        }
    };

    void accept_loop() {
        while (!stopping_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            connections_++;
            std::lock_guard<std::mutex> g(lock_);
            // The threads of connections already served are joined here, so
            // a long-lived backend (the demonstration server) holds only
            // the threads of the connections still open.
            std::erase_if(workers_, [](Worker& w) {
                // The flag is set after serve() has returned, so the join below is short and
                // cannot wait for the lock_ held here.
                if (!w.done->load()) return false;
                w.thread.join();
                return true;
            });
            // Shared between the thread and its Worker entry, since the entry moves when the
            // vector grows or erases.
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers_.push_back({std::thread([this, c, done] {
                                    serve(c);
                                    done->store(true);
                                }),
                                done});
        }
    }

    static std::string lower(std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    void serve(int c) {
        const int now_open = ++open_;
        // The connection stops counting as open before the last byte of its
        // reply is written: once the client has that byte it may start its
        // next request, which must not meet this one still counted.
        bool counted = true;
        auto uncount = [&] {
            if (counted) --open_;
            counted = false;
        };
        int peak = peak_.load();
        // A failed exchange reloads peak, so the loop ends once this count is stored or another
        // thread has stored one at least as high.
        while (now_open > peak && !peak_.compare_exchange_weak(peak, now_open)) {
        }
        Conn conn;
        if (tls_) {
            auto s = tls_->accept(c);
            if (!s) {
                // A failed handshake records no request and runs no script, though connections_
                // has already counted it.
                --open_;
                return;
            }
            conn.tls.emplace(std::move(*s));
        } else {
            conn.fd = c;
        }
        BackendRequest req;
        char buf[16384];
        size_t end;
        // One read may bring part of the body too. If the client closes before the blank line, end
        // is npos: the request is still recorded and scripted, with only raw filled.
        while ((end = req.raw.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = conn.read(buf, sizeof buf);
            if (n <= 0) break;
            req.raw.append(buf, static_cast<size_t>(n));
        }
        if (end != std::string::npos) {
            size_t line_end = req.raw.find("\r\n");
            std::string line = req.raw.substr(0, line_end);
            size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
            if (sp1 != std::string::npos && sp2 > sp1) {
                req.method = line.substr(0, sp1);
                // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters
                // from 4.
                req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
            }
            size_t pos = line_end + 2;
            while (pos < end) {
                size_t e = req.raw.find("\r\n", pos);
                std::string h = req.raw.substr(pos, e - pos);
                size_t colon = h.find(':');
                if (colon != std::string::npos) {
                    std::string v = h.substr(colon + 1);
                    // A value of spaces only gives npos here, and the erase then empties it.
                    v.erase(0, v.find_first_not_of(' '));
                    req.headers[lower(h.substr(0, colon))] = v;
                }
                pos = e + 2;
            }
            const size_t want = req.headers.count("content-length") ? std::stoul(req.header("content-length")) : 0;
            // With the blank line at 40 and 50 bytes read, 6 bytes of body are already here.
            while (req.raw.size() - end - 4 < want) {
                ssize_t n = conn.read(buf, sizeof buf);
                if (n <= 0) break;
                req.raw.append(buf, static_cast<size_t>(n));
            }
            req.body = req.raw.substr(end + 4);
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            // Recorded before the reply, so a client that has its answer finds its request in
            // requests().
            requests_.push_back(req);
        }
        // Called without the lock and from several connection threads at once, so a script that
        // keeps state must guard it itself.
        BackendReply reply = script_(req);
        if (!reply.wire.empty()) {
            uncount();
            conn.write(reply.wire);
        } else if (reply.fault != BackendReply::DROP) {
            // Content-Length gives the full body size even when less is sent, which is how the
            // client can tell a cut reply. Each line in extra_headers must bring its own CRLF.
            const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: " +
                                     reply.content_type + "\r\n" + reply.extra_headers + "Content-Length: " +
                                     std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            if (reply.cut_body >= 0) {
                uncount();
                // With cut_body 4 and a body of 10 bytes, 10 are announced and 4 sent; 0 sends the
                // head alone.
                conn.write(head + reply.body.substr(0, static_cast<size_t>(reply.cut_body)));
            } else if (reply.fault == BackendReply::CUT_AFTER_STATUS) {
                conn.write(head);
            } else if (reply.fault == BackendReply::SLOW) {
                if (reply.body.empty()) uncount();
                conn.write(head);
                // The division rounds down: 10 bytes in 4 pieces gives steps of 2, so 5 writes.
                // The outer minimum of 1 keeps the loop moving when the body is shorter than the
                // piece count.
                const size_t step = std::max<size_t>(1, reply.body.size() / std::max(1, reply.slow_pieces));
                for (size_t off = 0; off < reply.body.size(); off += step) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(reply.slow_gap_ms));
                    if (off + step >= reply.body.size()) uncount();
                    if (!conn.write(std::string_view(reply.body).substr(off, step))) break;
                }
            } else {
                uncount();
                conn.write(head + reply.body);
            }
        }
        // Covers the paths that have not uncounted yet, such as a dropped connection or a reply
        // cut after its head; otherwise it does nothing.
        uncount();
    }

    Script script_;
    std::shared_ptr<tavun::tls::TlsServer> tls_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<int> open_{0}, peak_{0};
    // Guards requests_ and workers_.
    std::mutex lock_;
    std::vector<BackendRequest> requests_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set when the connection has been served
    };
    std::vector<Worker> workers_;
    std::thread accept_thread_;
};

ScriptedBackend::ScriptedBackend(Script script, const std::string& cert, const std::string& key)
    : impl_(std::make_unique<Impl>(std::move(script), cert, key)) {}
// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
ScriptedBackend::~ScriptedBackend() = default;
bool ScriptedBackend::tls_ready() const { return impl_->tls_ready(); }
uint16_t ScriptedBackend::port() const { return impl_->port(); }
std::string ScriptedBackend::origin(const std::string& tls_host) const { return impl_->origin(tls_host); }
std::vector<BackendRequest> ScriptedBackend::requests() const { return impl_->requests(); }
void ScriptedBackend::forget_requests() { impl_->forget_requests(); }
size_t ScriptedBackend::connections() const { return impl_->connections(); }
int ScriptedBackend::peak_concurrency() const { return impl_->peak_concurrency(); }

}  // namespace testsupport
