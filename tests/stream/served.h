// Test support: python3's http.server serving a directory on a free
// loopback port, waited for until it accepts connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "rtmp_nginx.h"

namespace stream_test {

class Served {
public:
    explicit Served(const std::string& dir)
        : port_(testsupport::free_loopback_port()),
          server_("exec python3 -m http.server " + std::to_string(port_) + " --bind 127.0.0.1 --directory '" + dir +
                  "' >/dev/null 2>&1") {
        for (int i = 0; i < 400 && !ready_; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ready_ = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    bool ready() const { return ready_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

private:
    uint16_t port_;
    Background server_;
    bool ready_ = false;
};

}  // namespace stream_test
