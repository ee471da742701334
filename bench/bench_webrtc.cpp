// WebRTC media paths: packets a second through the sending media session
// (packetise, protect, send on loopback, keep the history), and the
// receiving side's jitter buffer and depacketiser, with the delay the buffer
// adds to packets that arrive out of order (held_ms: the mean time a packet
// waits between its arrival and its pop, on a simulated clock).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "stream/webrtc/peer.h"
#include "stream/webrtc/recv.h"
#include "stream/webrtc/rtp.h"

using namespace tavun;
using namespace tavun::webrtc;

namespace {

Address loopback(uint16_t port) {
    Address a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = port;
    return a;
}

const std::string kSc("\0\0\0\1", 4);

void BM_MediaSessionVideo(benchmark::State& state) {
    webrtc::net::IoError e;
    auto sink = webrtc::net::Net::open(&e);
    auto own = webrtc::net::Net::open(&e);
    dtls::Dtls d;
    d.client_key = d.server_key = std::string(16, '\x11');
    d.client_salt = d.server_salt = std::string(14, '\x22');
    stun::IceParams ice;
    ice.local_ufrag = "a", ice.remote_ufrag = "b", ice.local_pwd = ice.remote_pwd = "password-password-00";
    peer::Linked l{ice, std::move(d), std::move(*own), rtp::Packetizer(102), std::nullopt, {loopback(sink->local_port()), false}};
    auto s = peer::Session::start(std::move(l));
    // A 30 kB access unit: about 28 packets.
    const std::string au = kSc + "\x65\x88" + std::string(30000, 'k');
    uint64_t pts = 0, packets = 0;
    for (auto _ : state) {
        s.session->video(au, pts += 33);
        packets += au.size() / rtp::kMaxPayload + 1;
    }
    state.counters["packets_per_s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    s.session->close();
}
BENCHMARK(BM_MediaSessionVideo)->Unit(benchmark::kMicrosecond);

// Packets of access units, every `swap`-th pair swapped in arrival order.
void BM_JitterBufferAndDepacketizer(benchmark::State& state) {
    const int swap = int(state.range(0));
    rtp::Packetizer pk(102);
    std::vector<std::string> packets;
    const std::string sps("\x67\x42\xc0\x1f\xda\x01", 6), pps("\x68\xce\x3c\x80", 4);
    for (int i = 0; i < 30; ++i) {
        const std::string au = i == 0 ? kSc + sps + kSc + pps + kSc + "\x65\x88" + std::string(20000, 'k')
                                      : kSc + "\x41\x9a" + std::string(3000, 's');
        for (std::string& p : pk.h264(au, uint32_t(i) * 3000)) packets.push_back(std::move(p));
    }
    std::vector<size_t> order(packets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (swap > 0)
        for (size_t i = 0; i + 1 < order.size(); i += size_t(swap)) std::swap(order[i], order[i + 1]);
    double held_ms = 0;
    size_t popped = 0;
    for (auto _ : state) {
        recv::JitterBuffer jb{std::chrono::milliseconds(250)};
        recv::Depacketizer d;
        std::vector<stream::receive::Es> out;
        std::vector<recv::Instant> arrived(packets.size());
        recv::Instant now{};
        for (size_t k = 0; k < order.size(); ++k) {
            now += std::chrono::microseconds(500);  // 2000 packets a second
            const size_t i = order[k];
            arrived[i] = now;
            jb.insert(i, packets[i]);
            for (const recv::Entry& e : jb.pop(now)) d.feed(e, 0, out);
            jb.missing(now);
        }
        benchmark::DoNotOptimize(out);
        // Popped in index order: the i-th pop is packet i.
        recv::JitterBuffer replay{std::chrono::milliseconds(250)};
        now = {};
        size_t next = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            now += std::chrono::microseconds(500);
            replay.insert(order[k], {});
            for (size_t n = replay.pop(now).size(); n > 0; --n, ++next, ++popped)
                held_ms += std::chrono::duration<double, std::milli>(now - arrived[next]).count();
        }
    }
    state.counters["held_ms"] = popped ? held_ms / double(popped) : 0;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(packets.size()));
}
BENCHMARK(BM_JitterBufferAndDepacketizer)->Arg(0)->Arg(10)->Arg(2);

}  // namespace
