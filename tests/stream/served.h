// Test support: python3's http.server serving a directory on a loopback
// port the system gives it.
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
    // On port 0: the port is the one the server's process holds.
    explicit Served(const std::string& dir)
        : server_("exec python3 -m http.server 0 --bind 127.0.0.1 --directory '" + dir + "' >/dev/null 2>&1"),
          port_(static_cast<uint16_t>(net_test::held_port(server_.pid()))),
          ready_(port_ > 0) {}
    bool ready() const { return ready_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

private:
    Background server_;
    uint16_t port_;
    bool ready_;
};

}  // namespace stream_test
