// WebSocket throughput: client messages through the frame reader (1 KiB
// text, masked, fed 64 KiB at a time), whole sessions echoing messages over
// a socket pair (the session loop, its reads and its writer), a broadcast
// of one message to 1,000 sessions of a hub channel, each a socket pair
// whose far end is drained, and the same fan-out from four threads at once;
// plus HPACK decoding of a Huffman-coded request block.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/websocket.h"
#include "http2/http2.h"

using namespace tavun;

namespace {

std::string masked_text(size_t n) {
    std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | 126), static_cast<char>(n >> 8),
                     static_cast<char>(n & 0xFF), 1, 2, 3, 4};
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>('a' ^ (1 + (i & 3))));
    return f;
}

void BM_WsReadMessages1KiB(benchmark::State& state) {
    std::string frame = masked_text(1024);
    std::string chunk;
    while (chunk.size() + frame.size() <= 65536) chunk += frame;
    size_t per_chunk = chunk.size() / frame.size();
    http::WsReader reader(1u << 20);
    int64_t messages = 0;
    for (auto _ : state) {
        reader.feed(chunk);
        for (size_t i = 0; i < per_chunk; ++i) benchmark::DoNotOptimize(reader.next());
        messages += static_cast<int64_t>(per_chunk);
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WsReadMessages1KiB);

// A client writes batches of 64 masked 1 KiB messages; the session echoes
// each one through its writer; the client reads the 64 answers back.
void BM_WsSessionEcho1KiB(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    auto transport = std::make_shared<http::WsTransport>(sv[0]);
    http::WsWriter writer(transport, 5000);
    http::WsLimits limits;
    std::thread session([&] {
        http::ws_run_session(*transport, {}, writer, limits, [&](uint8_t op, tavun::support::MappedString&& m) {
            return writer.send(op, m);
        });
    });
    std::string frame = masked_text(1024);
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += frame;
    const size_t answer = 64 * (4 + 1024);
    std::string buf(1 << 16, '\0');
    int64_t messages = 0;
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < batch.size()) {
            ssize_t n = ::write(sv[1], batch.data() + sent, batch.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        size_t got = 0;
        while (got < answer) {
            ssize_t n = ::read(sv[1], buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        messages += 64;
    }
    ::shutdown(sv[1], SHUT_RDWR);
    session.join();
    ::close(sv[1]);
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WsSessionEcho1KiB)->UseRealTime();

// 1,000 sessions of one hub channel, their far ends drained by a thread.
class Fanout {
public:
    static constexpr int N = 1000;
    explicit Fanout(const std::string& channel) : channel_(channel) {
        for (int i = 0; i < N; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return;
            const uint64_t id = http::next_ws_id();
            http::ws_hub().add(id, std::make_shared<http::WsWriter>(std::make_shared<http::WsTransport>(sv[0]), 5000));
            http::ws_hub().subscribe(id, channel);
            ids_.push_back(id);
            far_.push_back(sv[1]);
        }
        drain_ = std::thread([this] {
            char buf[65536];
            while (!done_)
                for (int fd : far_)
                    while (::read(fd, buf, sizeof buf) > 0) {
                    }
        });
    }
    ~Fanout() {
        done_ = true;
        drain_.join();
        for (uint64_t id : ids_) http::ws_hub().remove(id);
        for (int fd : far_) ::close(fd);
    }
    bool ok() const { return far_.size() == N; }
    size_t broadcast(const std::string& msg) { return http::ws_hub().broadcast(channel_, 1, msg); }

private:
    std::string channel_;
    std::vector<uint64_t> ids_;
    std::vector<int> far_;
    std::atomic<bool> done_{false};
    std::thread drain_;
};

void BM_WsBroadcast1000(benchmark::State& state) {
    Fanout f("bench /ws");
    if (!f.ok()) {
        state.SkipWithError("socketpair");
        return;
    }
    std::string msg(128, 'm');
    for (auto _ : state) benchmark::DoNotOptimize(f.broadcast(msg));
    state.counters["sessions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * Fanout::N, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WsBroadcast1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Four threads broadcasting to the same 1,000 sessions at once: every
// frame takes its session's writer lock, so they meet there.
void BM_WsBroadcast1000FourThreads(benchmark::State& state) {
    static Fanout* shared = nullptr;
    if (state.thread_index() == 0) shared = new Fanout("bench /ws4");
    std::string msg(128, 'm');
    for (auto _ : state) benchmark::DoNotOptimize(shared->broadcast(msg));
    state.counters["sessions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * Fanout::N, benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK(BM_WsBroadcast1000FourThreads)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HpackDecodeHuffman(benchmark::State& state) {
    http2::HeaderList h = {{":method", "GET"},
                           {":path", "/api/items?page=2&sort=name"},
                           {":authority", "www.example.com"},
                           {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0"},
                           {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                           {"cookie", "session=0123456789abcdef0123456789abcdef; theme=dark"}};
    std::string block;
    for (const auto& [n, v] : h) {
        block.push_back(0x00);
        for (const std::string* s : {&n, &v}) {
            http2::encode_integer(http2::huffman_length(*s), 7, 0x80, block);
            http2::huffman_encode(*s, block);
        }
    }
    for (auto _ : state) {
        http2::HpackContext ctx;
        benchmark::DoNotOptimize(ctx.decode(block));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_HpackDecodeHuffman);

}  // namespace
