/*
 * Listens on a loopback port and answers HTTP requests with files from one mapped folder. The
 * accept loop in `run` checks who opened each connection, takes one of a limited number of places
 * and hands the socket to a detached thread, which reads one head, sends one answer and closes.
 * The counter `serving_`, guarded by `mu_`, links the loop, these threads and the destructor. A
 * byte written to the wake pipe ends the polling in all of them, and the object may go away only
 * once the count is back at zero.
 */
#include "ui/webview/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "applet/applet.h"
#include "support/ascii.h"
#include "support/write_all.h"
#include "ui/webview/folder.h"

namespace tavun::ui::webview::loopback {

namespace {

constexpr size_t MAX_HEAD = 16 * 1024;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The request head (up to and with its blank line), or none when it does
// not come whole within the deadline and the size.
std::optional<std::string> read_head(int fd, std::chrono::milliseconds wait, int wake) {
    std::string head;
    const auto until = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Tested only while the blank line is still missing, before the next read, so the string
        // never grows past 16384 + 4096 bytes.
        if (head.size() > MAX_HEAD) return std::nullopt;
        // Recomputed on each turn against one fixed end time, so a sender that trickles single
        // bytes cannot extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the time ran out. The wake pipe wins even when request bytes are ready too,
        // so a stopping server starts no new answer here.
        if (ready <= 0 || (p[1].revents & POLLIN)) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        head.append(buffer, static_cast<size_t>(n));
    }
    return head;
}

// The value of the first header of that name (ASCII case ignored), trimmed.
std::optional<std::string> header(std::string_view head, std::string_view name) {
    // Starts at the end of the request line, which is therefore never taken for a header. In "GET
    // /a HTTP/1.1\r\nHost: x\r\n\r\n" `at` is 15, the line spans 17 to 24, and the next turn finds
    // an empty line at 26 and stops.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        const std::string_view line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && support::ascii_iequals(line.substr(0, colon), name)) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return std::string(v);
        }
        at = end;
    }
    return std::nullopt;
}

// The isolation headers go out with status 200 only. The result of the write is not looked at: the
// connection is closed afterwards either way, by the caller.
void send_answer(int fd, int status, const char* reason, const std::string& mime, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (status == 200) {
        out += "Content-Type: " + mime + "\r\n";
        out += "Cross-Origin-Opener-Policy: same-origin\r\n";
        out += "Cross-Origin-Embedder-Policy: require-corp\r\n";
        out += "Cross-Origin-Resource-Policy: same-origin\r\n";
        out += "Cache-Control: no-store\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    // A reader that stops taking the answer holds the server no longer than
    // the deadline.
    support::WriteOptions o;
    o.socket = true;
    o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    support::write_all(fd, out, o);
}

}  // namespace

int64_t loopback_socket_uid(uint16_t local_port, uint16_t remote_port) {
    // Lines: "sl local_address rem_address st tx:rx tr:tm retrnsmt uid ...",
    // addresses as hexadecimal "ADDR:PORT", 127.0.0.1 as 0100007F.
    char local[32], remote[32];
    // The table prints ports as four uppercase hexadecimal digits, so 8080 must become "1F90" for
    // the text comparison below to match.
    std::snprintf(local, sizeof local, "0100007F:%04X", local_port);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, l, r, st, queues, timer, retransmits;
        int64_t uid = -1;
        if (!(fields >> sl >> l >> r >> st >> queues >> timer >> retransmits >> uid)) continue;
        // A connection within the machine has a row for each end. Requiring the local end to match
        // as well picks the row of the socket asked about, not the one of its peer.
        if (l == local && r == remote) return uid;
    }
    return -1;
}

std::variant<std::unique_ptr<Server>, std::string> Server::start(std::string root, std::string host,
                                                                 std::chrono::milliseconds head_wait) {
    std::unique_ptr<Server> s(new Server());
    s->root_ = std::move(root);
    s->host_ = std::move(host);
    s->head_wait_ = head_wait;
    // Must run right after the failing call, since it reads errno. Returning then destroys `s`,
    // whose thread was never started, so only the descriptors already opened are closed.
    auto failed = [&](const char* what) {
        return std::variant<std::unique_ptr<Server>, std::string>(
            std::string("cannot serve ") + s->host_ + " on the loopback interface (" + what + ": " +
            std::strerror(errno) + ")");
    };
    s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd_ < 0) return failed("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failed("bind");
    if (::listen(s->listen_fd_, 16) != 0) return failed("listen");
    socklen_t len = sizeof a;
    // Port 0 let the system choose, so the actual number has to be read back before `origin` and
    // the Host check can use it.
    if (::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return failed("getsockname");
    s->port_ = ntohs(a.sin_port);
    if (::pipe2(s->wake_, O_CLOEXEC) != 0) return failed("pipe");
    // Started last, because the thread reads the descriptors and the port without a lock. The raw
    // pointer stays good when the unique_ptr is moved, and the destructor joins the thread.
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

Server::~Server() {
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!::write(wake_[1], &stop, 1);
        // Joined before waiting on the count: once the accept loop has ended, nothing can raise
        // `serving_` again. The descriptors are closed last, as the serving threads still poll the
        // pipe. Its byte is never read, so every poller sees it.
        thread_.join();
        // The connections still being served see the wake too; an answer
        // being written ends within its send time-out.
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return serving_ == 0; });
    }
    close_fd(listen_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

std::string Server::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Server::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const timeval send_wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
        // Only this user's own processes (the engine's network process
        // among them) are answered.
        if (peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
            loopback_socket_uid(ntohs(peer.sin_port), port_) != static_cast<int64_t>(::getuid())) {
            ::close(fd);
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Only this thread raises the count, and it does so before the serving thread exists,
            // so the limit holds and the destructor cannot miss a connection about to start.
            changed_.wait(lock, [&] { return serving_ < MAX_SERVING; });
            serving_++;
        }
        try {
            std::thread([this, fd] {
                answer(fd);
                ::close(fd);
                // The socket is closed before the count drops, and the notification is made under
                // the lock: at zero the destructor may go on and free the members, so nothing here
                // may use them after the unlock.
                std::lock_guard<std::mutex> lock(mu_);
                serving_--;
                changed_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this one answers it.
            answer(fd);
            ::close(fd);
            // No notification is needed: the accept loop is this very thread, and the destructor
            // waits on the count only after joining it.
            std::lock_guard<std::mutex> lock(mu_);
            serving_--;
        }
    }
}

void Server::answer(int fd) {
    std::optional<std::string> head = read_head(fd, head_wait_, wake_[0]);
    if (!head) return;
    std::optional<Request> r = parse_head(*head);
    if (!r) return send_answer(fd, 400, "Bad Request", "", "");
    // A missing Host header arrives as an empty string and is refused here too, as is "localhost"
    // with the right port.
    if (r->host != "127.0.0.1:" + std::to_string(port_)) return send_answer(fd, 421, "Misdirected Request", "", "");
    // Tested before the folder, so a file with such a path is never served.
    if (applet::disabled::is_proxy_path(r->path)) {
        const std::string url = std::string(folder::SCHEME) + "://" + host_ + "/" + r->path;
        return send_answer(fd, 200, "OK", "application/octet-stream", applet::disabled::proxy_request(url));
    }
    std::optional<folder::File> file = folder::mapped_file(root_, r->path);
    if (!file) return send_answer(fd, 404, "Not Found", "", "");
    send_answer(fd, 200, "OK", file->mime, file->bytes);
}

std::optional<Request> parse_head(std::string_view head) {
    // "GET /path?query HTTP/1.1": the target after its leading "/".
    const size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const size_t sp = first.find(' ');
    const size_t sp2 = sp == std::string_view::npos ? std::string_view::npos : first.find(' ', sp + 1);
    // The "/" right after the first space also ensures that the second space lies at least two
    // further on, so the length below cannot wrap.
    if (sp2 == std::string_view::npos || sp + 1 >= first.size() || first[sp + 1] != '/') return std::nullopt;
    Request r;
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving five characters from 5,
    // "a?b=1". A bare "/" gives an empty path. The method is not examined.
    r.path = std::string(first.substr(sp + 2, sp2 - sp - 2));
    r.host = header(head, "Host").value_or("");
    return r;
}

}  // namespace tavun::ui::webview::loopback
