// Test support of the SRT suite: loopback UDP sockets, a scripted UDP server
// thread, a lossy relay (drops and reorders data packets) and the H.264 and
// MPEG-TS fixtures that ffmpeg makes.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream/h264.h"
#include "stream/oracle.h"
#include "stream/stream.h"
#include "support/oracle_process.h"

namespace srt_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket bound to a loopback port (0: any).
class Udp {
public:
    explicit Udp(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(port);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }
    // One datagram within `ms`, with its sender.
    std::optional<Bytes> recv(int ms, sockaddr_in* from = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        uint8_t buf[2048];
        sockaddr_in f{};
        socklen_t len = sizeof f;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &len);
        if (n < 0) return std::nullopt;
        if (from) *from = f;
        return Bytes(buf, buf + n);
    }
    void send(const Bytes& b, const sockaddr_in& to) {
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A relay between a client (whoever sends first) and a server port, which
// drops `loss` of the data packets in each direction and holds every
// `reorder`-th one back behind the next, while `lossy` is set.
class LossyProxy {
public:
    LossyProxy(int server_port, double loss, int reorder) : server_(loopback(server_port)), loss_(loss), reorder_(reorder) {
        thread_ = std::thread([this] { run(); });
    }
    ~LossyProxy() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return front_.port(); }
    std::atomic<bool> lossy{true};
    std::atomic<int> dropped{0}, reordered{0}, retransmitted{0}, forwarded{0};

private:
    void run() {
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> u(0, 1);
        std::optional<sockaddr_in> client;
        std::optional<Bytes> held_up, held_down;
        int count = 0;
        while (!stop_) {
            pollfd p[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            for (int side = 0; side < 2; side++) {
                if (!(p[side].revents & POLLIN)) continue;
                sockaddr_in from{};
                auto d = (side == 0 ? front_ : back_).recv(0, &from);
                if (!d) continue;
                if (side == 0) client = from;
                if (side == 1 && !client) continue;
                Udp& out = side == 0 ? back_ : front_;
                const sockaddr_in to = side == 0 ? server_ : *client;
                std::optional<Bytes>& held = side == 0 ? held_up : held_down;
                const bool data = d->size() >= 16 && !((*d)[0] & 0x80);
                if (data && ((*d)[4] & 0x04)) retransmitted++;
                if (data && lossy) {
                    if (u(rng) < loss_) {
                        dropped++;
                        continue;
                    }
                    if (++count % reorder_ == 0 && !held) {
                        held = std::move(d);
                        reordered++;
                        continue;
                    }
                }
                out.send(*d, to);
                if (data) forwarded++;
                if (held) {
                    out.send(*held, to);
                    held.reset();
                }
            }
        }
    }

    Udp front_, back_;
    sockaddr_in server_;
    double loss_;
    int reorder_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// srt-live-transmit on UDP ports its own process holds: it takes no port 0,
// so `argv(ports)` runs it on `count` candidate ports, tried again on others
// when a bind fails (net_test::start_on_free_ports). port(i) is 0 when it
// did not start.
class Transmit {
public:
    Transmit(int count, const std::function<std::vector<std::string>(const std::vector<int>& ports)>& argv) {
        ports_ = net_test::start_on_free_ports(
            count,
            [&](const std::vector<int>& ports) {
                child_ = std::make_unique<net_test::Child>(argv(ports));
                return child_->pid();
            },
            [&](int) { child_.reset(); }, SOCK_DGRAM);
    }
    int port(size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }
    void stop() {
        if (child_) child_->stop();
    }

private:
    std::unique_ptr<net_test::Child> child_;
    std::vector<int> ports_;
};

// Collects the payloads of the datagrams that arrive on a loopback port.
class UdpCollector {
public:
    UdpCollector() {
        int size = 8 << 20;
        ::setsockopt(udp_.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        thread_ = std::thread([this] {
            while (!stop_) {
                auto d = udp_.recv(20);
                if (!d) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.append(reinterpret_cast<const char*>(d->data()), d->size());
            }
        });
    }
    ~UdpCollector() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return udp_.port(); }
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_.size();
    }

private:
    Udp udp_;
    std::mutex mutex_;
    std::string bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A scripted server: each datagram goes to `answer`, whose replies are sent
// back to its sender, until the object goes.
class ScriptedServer {
public:
    using Script = std::function<std::vector<Bytes>(const Bytes&)>;
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                sockaddr_in from{};
                auto d = udp_.recv(20, &from);
                if (!d) continue;
                std::vector<Bytes> replies;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(*d);
                    replies = script_(*d);
                }
                for (const Bytes& r : replies) udp_.send(r, from);
            }
        });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return udp_.port(); }
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    Udp udp_;
    Script script_;
    std::mutex mutex_;
    std::vector<Bytes> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The access units of a small H.264 clip from ffmpeg (testsrc, 160 x 120,
// 25 fps, a key frame every 25 frames carrying its SPS and PPS, no
// B-frames), 40 ms apart.
inline std::vector<tavun::stream::VideoPacket> h264_clip(int frames) {
    const std::string dir = stream_test::temp_dir();
    const std::string path = dir + "/clip.h264";
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v " +
                            std::to_string(frames) +
                            " -c:v libx264 -preset ultrafast -bf 0 -g 25 -x264-params repeat-headers=1 "
                            "-bsf:v h264_metadata=aud=insert -f h264 " +
                            path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = stream_test::read_file(path);
    std::vector<tavun::stream::VideoPacket> out;
    // Cut at the access unit delimiters; each unit keeps its 4-byte start codes.
    std::string current;
    bool key = false;
    auto flush = [&] {
        if (current.empty()) return;
        tavun::stream::VideoPacket p;
        p.data.assign(current.begin(), current.end());
        p.pts_ms = uint64_t(out.size()) * 40;
        p.key = key;
        out.push_back(std::move(p));
        current.clear();
        key = false;
    };
    for (std::string_view unit : tavun::stream::h264::nal_units(bytes)) {
        const uint8_t type = tavun::stream::h264::nal_type(unit);
        if (type == 9) {
            flush();
            continue;
        }
        if (type == 5) key = true;
        current += std::string("\0\0\0\1", 4);
        current += unit;
    }
    flush();
    std::filesystem::remove_all(dir);
    return out;
}

}  // namespace srt_test
