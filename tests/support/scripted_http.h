// Test support: a loopback HTTP server that plays scripted replies. It
// accepts one connection per reply in turn; for each it reads the request
// head (and a body of the announced Content-Length), records the request
// bytes exactly, writes the reply in the given pieces with `gap_ms` between
// them, and closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// The whole script is fixed at construction and played by one background thread, so connections
// are served strictly one after another. After the last reply the thread ends, and a later
// connection gets no answer.
class ScriptedHttp {
public:
    explicit ScriptedHttp(std::vector<std::vector<std::string>> replies, int gap_ms = 0)
        : replies_(std::move(replies)) {
        // No port is set in the address, so bind takes a free one and getsockname reads it back.
        // The thread starts last, once the socket listens and port_ is known; a client may connect
        // before accept runs, as the backlog holds it.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, gap_ms] { serve(gap_ms); });
    }
    ~ScriptedHttp() {
        // Wakes a thread still blocked in accept because fewer clients came than there are
        // replies; accept then fails, serve returns and the join can finish.
        shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;

    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    void serve(int gap_ms) {
        for (auto& pieces : replies_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            size_t cl = req.find("Content-Length: ");
            size_t end = req.find("\r\n\r\n");
            // Only a length found before the blank line counts, so body text that looks like the
            // header is ignored.
            if (cl != std::string::npos && end != std::string::npos && cl < end) {
                size_t want = std::stoul(req.substr(cl + 16));
                // Part of the body may have arrived with the head. With the blank line at 60 and a
                // length of 5, reading goes on until req holds 69 bytes.
                while (req.size() - end - 4 < want) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                // Recorded before any reply byte is sent, so a client that has seen its answer
                // finds its request in requests().
                requests_.push_back(req);
            }
            for (auto& p : pieces) {
                // An empty piece sends nothing but still waits the gap. MSG_NOSIGNAL turns a
                // client that has gone into a failed send instead of a signal that ends the test
                // program.
                if (!p.empty() && send(c, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
                if (gap_ms) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            }
            ::close(c);
        }
    }

    std::vector<std::vector<std::string>> replies_;
    std::mutex lock_;
    std::vector<std::string> requests_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
