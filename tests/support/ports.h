// Test support: loopback ports for test servers, never chosen beforehand.
// Tests run in parallel (ctest -j, several copies at once), so a port that
// was free a moment ago may be taken by another process before a server
// binds it, and a client could then reach a stranger's server. Instead:
//   - an in-process server binds port 0 and reads its port back
//     (local_port);
//   - a server program given port 0 is asked nothing: the port is read from
//     the sockets the process itself holds (held_port);
//   - a program that cannot take port 0 is started on a candidate port and
//     counts as started only once that process itself holds the port; when
//     its bind fails (another process took the port) it is stopped and
//     another port is tried (start_on_free_port);
//   - a port where nothing answers is one the test holds bound without
//     listening (ClosedPort): no other process can listen there meanwhile.
// The holder of a port is found through /proc: the socket's inode in
// /proc/net/{tcp,tcp6,udp,udp6} among the process's descriptors (and not
// among this process's, which a child holds until its exec).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

// The local port of a bound socket (getsockname); 0 when it has none.
inline int local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

// A loopback socket of `type` bound to a port the system gives it; -1 on
// failure. With `listen_backlog` >= 0 (TCP) it also listens.
inline int bind_loopback(int type = SOCK_STREAM, int listen_backlog = -1) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listen_backlog >= 0 && ::listen(fd, listen_backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback port where nothing listens, held for the object's life: the
// socket is bound (without SO_REUSEADDR), so no other process can bind the
// port meanwhile, and answers nobody: a TCP one never listens (a connection
// is refused), a UDP one is connected to itself (a datagram from anyone
// else meets ICMP port unreachable, as at a port nobody holds).
class ClosedPort {
public:
    explicit ClosedPort(int type = SOCK_STREAM) : fd_(bind_loopback(type)), port_(fd_ >= 0 ? local_port(fd_) : 0) {
        if (type == SOCK_DGRAM && fd_ >= 0) {
            sockaddr_in self{};
            self.sin_family = AF_INET;
            self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            self.sin_port = htons(static_cast<uint16_t>(port_));
            ::connect(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
        }
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
    // Lets the port go, for a test that binds it itself next.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    int port_;
};

namespace ports_detail {

// The socket inodes among `pid`'s descriptors.
inline std::set<std::string> socket_inodes(int pid) {
    std::set<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char target[128];
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, static_cast<size_t>(n));
        if (t.rfind("socket:[", 0) == 0 && t.back() == ']') out.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
    return out;
}

// The local ports of the listening TCP sockets (or bound unconnected UDP
// sockets) whose inode is in `inodes`.
inline std::vector<int> ports_of(const std::set<std::string>& inodes, int type) {
    std::vector<int> out;
    const bool tcp = type == SOCK_STREAM;
    for (const char* table : tcp ? std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}
                                 : std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 0A: LISTEN; 07: a datagram socket bound and not connected.
            if (state != (tcp ? "0A" : "07") || !inodes.count(inode)) continue;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            const int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
            if (port > 0) out.push_back(port);
        }
    }
    return out;
}

// True once `pid` has ended (not reaped: its owner still waits for it).
inline bool ended(int pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

}  // namespace ports_detail

// The ports process `pid` listens on (TCP) or holds bound (UDP) right now,
// with sockets of its own: between its fork and its exec a child holds this
// process's sockets too, which are never its own.
inline std::vector<int> ports_held_by(int pid, int type = SOCK_STREAM) {
    std::set<std::string> own = ports_detail::socket_inodes(pid);
    for (const std::string& ours : ports_detail::socket_inodes(static_cast<int>(::getpid()))) own.erase(ours);
    return ports_detail::ports_of(own, type);
}

// Waits (up to `ms`: a hang bound, a loaded machine can take long to start
// a program) until process `pid` listens (TCP) or holds a bound
// socket (UDP) on `port`, or on any port when `port` is 0; that port, or 0
// when the process ended first or the time ran out. A server program
// started on port 0 tells its port this way, and a port it holds is its
// own, never a stranger's.
inline int held_port(int pid, int port = 0, int type = SOCK_STREAM, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pid > 0) {
        for (int p : ports_held_by(pid, type))
            if (port == 0 || p == port) return p;
        if (ports_detail::ended(pid) || std::chrono::steady_clock::now() > end) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// A loopback port that was free a moment ago: only a candidate for a
// program that cannot take port 0, to be confirmed by held_port.
inline int candidate_port(int type = SOCK_STREAM) {
    const int fd = bind_loopback(type);
    const int port = fd >= 0 ? local_port(fd) : 0;
    if (fd >= 0) ::close(fd);
    return port;
}

// Starts a server program that must be told its ports: `start(ports)`
// starts it on `count` candidate ports and gives its pid; the program
// counts as started once that process holds every one of them
// (held_port). When it ends first or does not come to hold them within
// `ms` (a bind failed: another process took the port), `stop(pid)` ends it
// and other ports are tried. The ports, or none when `attempts` tries
// failed.
inline std::vector<int> start_on_free_ports(int count, const std::function<int(const std::vector<int>& ports)>& start,
                                            const std::function<void(int pid)>& stop, int type = SOCK_STREAM,
                                            int attempts = 8, int ms = 60000) {
    for (int i = 0; i < attempts; i++) {
        std::vector<int> ports;
        while (static_cast<int>(ports.size()) < count) {
            const int port = candidate_port(type);
            if (port == 0) return {};
            bool taken = false;
            for (int p : ports) taken = taken || p == port;
            if (!taken) ports.push_back(port);
        }
        const int pid = start(ports);
        bool held = pid > 0;
        for (int port : ports) held = held && held_port(pid, port, type, ms) == port;
        if (held) return ports;
        if (pid > 0) stop(pid);
    }
    return {};
}

// The same for one port: the port, or 0.
inline int start_on_free_port(const std::function<int(int port)>& start, const std::function<void(int pid)>& stop,
                              int type = SOCK_STREAM, int attempts = 8, int ms = 60000) {
    const std::vector<int> ports = start_on_free_ports(
        1, [&](const std::vector<int>& p) { return start(p[0]); }, stop, type, attempts, ms);
    return ports.empty() ? 0 : ports[0];
}

}  // namespace net_test
