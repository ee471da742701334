// Upload throughput of the HTTP server: one keep-alive loopback client
// posts a body of 64 KiB, 1 MiB or 16 MiB and reads the answer, through
// the event loop (which buffers the body within its server-wide budget)
// and a worker running a C++ handler that answers the body's length. The
// "crowded" cases first park 32 uploads that stalled 100 bytes before the
// end of a 1 MiB body, against a budget of 16 MiB, so the loop refuses the
// slowest of them while the measured uploads go on.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"

using namespace tavun;

namespace {

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// One answer (head and Content-Length body): its body, empty on failure;
// `closing`: the server ends the connection after it (it answers 1,000
// requests on one connection at most).
std::string read_answer(int fd, bool& closing) {
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            size_t length = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
            if (in.size() >= end + 4 + length) {
                closing = in.find("Connection: close\r\n") < end;
                return in.substr(end + 4, length);
            }
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        in.append(buf, static_cast<size_t>(n));
    }
}

// One server for the whole program: 4 workers, a 16 MiB body limit and a
// 16 MiB budget for what the event loop holds.
struct Served {
    std::shared_ptr<http::ServerConfig> config = std::make_shared<http::ServerConfig>();
    uint16_t port = 0;
    std::thread thread;
    Served() {
        config->workers = 4;
        config->max_body_size = 16u << 20;
        config->request_buffer_budget = 16u << 20;
        int listener = http::bind_tcp("127.0.0.1", 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, listener] {
            http::serve(listener, [](const http::HttpRequest& r) {
                http::HttpResponse out;
                out.body = std::to_string(r.body.size());
                return out;
            }, config, nullptr, 0);
        });
        while (!config->control->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Served() {
        config->control->request_stop();
        thread.join();
    }
};

Served& served() {
    static Served s;
    return s;
}

void upload(benchmark::State& state, bool crowded) {
    const size_t body = static_cast<size_t>(state.range(0));
    Served& s = served();
    const uint64_t shed_before = s.config->buffer_stats->shed.load();
    std::vector<int> stalled;
    if (crowded) {
        const std::string part = "POST /up HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string((1u << 20) - 100, 's');
        for (int i = 0; i < 32; i++) {
            int fd = connect_to(s.port);
            if (fd >= 0 && send_all(fd, part)) stalled.push_back(fd);
        }
    }
    const std::string request = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
                                std::string(body, 'u');
    const std::string expected = std::to_string(body);
    int fd = connect_to(s.port);
    for (auto _ : state) {
        bool closing = false;
        if (fd < 0 || !send_all(fd, request) || read_answer(fd, closing) != expected) {
            state.SkipWithError("upload failed");
            break;
        }
        if (closing) {
            ::close(fd);
            fd = connect_to(s.port);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
    state.counters["shed"] = static_cast<double>(s.config->buffer_stats->shed.load() - shed_before);
    state.counters["peak_held_MiB"] = static_cast<double>(s.config->buffer_stats->peak.load()) / (1 << 20);
    if (fd >= 0) ::close(fd);
    for (int f : stalled) ::close(f);
}

void BM_Upload(benchmark::State& state) { upload(state, false); }
void BM_UploadCrowded(benchmark::State& state) { upload(state, true); }

}  // namespace

BENCHMARK(BM_Upload)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_UploadCrowded)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
