// WebSocket sessions: the RFC 6455 handshake vector, the Origin policy,
// close reasons, the frame reader's faults, frames from two threads on one
// writer, the registry's channels, the session driver's pool with a step
// that blocks, and whole sessions served on a loopback
// socket to python3-websockets (messages, fragments, pings, close codes
// 1000, 1001, 1002 and 1009) and to a raw client that breaks the rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/parse.h"
#include "http/websocket.h"
#include "http/ws_driver.h"
#include "support/allocated.h"
#include "support/malloc_tuning.h"
#include "support/mapped_bytes.h"
#include "support/child.h"

using namespace tavun::http;

namespace {

HttpRequest upgrade_request() {
    HttpRequest r;
    r.method = "GET";
    r.path = "/ws";
    r.headers = {{"Host", "server.example.com"},
                 {"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", " dGhlIHNhbXBsZSBub25jZQ== "},
                 {"Sec-WebSocket-Version", "13"}};
    return r;
}

// A client frame: masked with a fixed key.
std::string client_frame(uint8_t b0, std::string_view payload, bool mask = true) {
    std::string f;
    f.push_back(static_cast<char>(b0));
    size_t n = payload.size();
    char m = mask ? '\x80' : 0;
    if (n < 126) f.push_back(static_cast<char>(m | n));
    else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(m | 127));
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
    if (mask) f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f.push_back(mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
    return f;
}

TEST(WebSocketHandshake, RfcVectorAndRefusals) {
    EXPECT_EQ(make_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    WsHandshake ok = ws_handshake(upgrade_request(), {});
    EXPECT_TRUE(ok.accepted);
    EXPECT_EQ(ok.response,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");

    auto with = [](auto change) {
        HttpRequest r = upgrade_request();
        change(r);
        return r;
    };
    // Unicode white space around the key and the version is trimmed too.
    WsHandshake spaced = ws_handshake(with([](HttpRequest& r) {
        r.headers[3].second = "\xc2\xa0\x0b dGhlIHNhbXBsZSBub25jZQ==\xe3\x80\x80";
        r.headers[4].second = "\xc2\xa0" "13";
    }), {});
    EXPECT_EQ(spaced.response, ok.response);
    HttpRequest bad[] = {
        with([](HttpRequest& r) { r.method = "get"; }),
        with([](HttpRequest& r) { r.headers[3].second = "  "; }),
        with([](HttpRequest& r) { r.headers[4].second = "8"; }),
        with([](HttpRequest& r) { r.headers.pop_back(); }),
    };
    for (const HttpRequest& r : bad) {
        WsHandshake h = ws_handshake(r, {});
        EXPECT_FALSE(h.accepted);
        EXPECT_TRUE(h.response.starts_with("HTTP/1.1 400 ")) << h.response;
        EXPECT_NE(h.response.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    }
}

TEST(WebSocketHandshake, OriginPolicy) {
    struct Case {
        const char* origin;  // nullptr: no Origin header
        bool tls;
        std::vector<std::string> allowed;
        bool ok;
    } cases[] = {
        {nullptr, false, {}, true},
        {"http://server.example.com", false, {}, true},
        {"http://SERVER.example.com:80", false, {}, true},
        {"https://server.example.com", true, {}, true},
        {"https://server.example.com", false, {}, false},  // scheme differs
        {"http://evil.example", false, {}, false},
        {"http://server.example.com:8080", false, {}, false},
        {"null", false, {}, false},
        {"http://server.example.com/x", false, {}, false},
        {"http://app.example", false, {"http://app.example"}, true},
        {"http://other.example", false, {"*"}, true},
    };
    for (const Case& c : cases) {
        HttpRequest r = upgrade_request();
        r.tls = c.tls;
        if (c.origin) r.headers.emplace_back("Origin", c.origin);
        EXPECT_EQ(ws_origin_allowed(r, OriginPolicy{c.allowed}), c.ok) << (c.origin ? c.origin : "(none)");
    }
    HttpRequest r = upgrade_request();
    r.headers.emplace_back("Origin", "http://evil.example");
    WsHandshake h = ws_handshake(r, {});
    EXPECT_FALSE(h.accepted);
    EXPECT_TRUE(h.response.starts_with("HTTP/1.1 403 "));
}

TEST(WebSocketFrames, CloseReasonCutAtWholeCharacters) {
    EXPECT_EQ(cut_close_reason("bye"), "bye");
    std::string ascii(200, 'a');
    EXPECT_EQ(cut_close_reason(ascii).size(), 123u);
    // 61 two-byte characters end at 122; the 62nd straddles byte 123.
    std::string two;
    for (int i = 0; i < 70; ++i) two += "\xc3\xa9";
    EXPECT_EQ(cut_close_reason(two), two.substr(0, 122));
    std::string four = "a" + std::string("\xf0\x9f\x98\x80") + std::string(117, 'b') + "\xf0\x9f\x98\x80";
    EXPECT_EQ(cut_close_reason(four), four.substr(0, 122));
    std::string frame = ws_close_frame(1000, two);
    EXPECT_EQ(frame.size(), 2u + 2 + 122);
    EXPECT_EQ(frame.substr(0, 4), std::string("\x88\x7c\x03\xe8", 4));
}

TEST(WebSocketFrames, ReaderMessagesAndFaults) {
    WsReader r(1000);
    // Fragments with a ping between them, fed one byte at a time.
    std::string wire = client_frame(0x01, "Hel") + client_frame(0x89, "p!") + client_frame(0x00, "lo ") +
                       client_frame(0x80, "world") + client_frame(0x82, std::string(300, 'z'));
    std::vector<WsReader::Event> got;
    for (char c : wire) {
        r.feed(std::string_view(&c, 1));
        for (auto e = r.next(); e.kind != WsReader::Kind::None; e = r.next()) got.push_back(e);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, WsReader::Kind::Ping);
    EXPECT_EQ(got[0].payload, "p!");
    EXPECT_EQ(got[1].kind, WsReader::Kind::Text);
    EXPECT_EQ(got[1].payload, "Hello world");
    EXPECT_EQ(got[2].kind, WsReader::Kind::Binary);
    EXPECT_EQ(got[2].payload, std::string(300, 'z').c_str());

    struct Bad {
        std::string wire;
        uint16_t code;
    } bad[] = {
        {client_frame(0x81, "x", false), WS_PROTOCOL_ERROR},                      // unmasked
        {client_frame(0xC1, "x"), WS_PROTOCOL_ERROR},                             // RSV1
        {client_frame(0x83, "x"), WS_PROTOCOL_ERROR},                             // opcode 3
        {client_frame(0x80, "x"), WS_PROTOCOL_ERROR},                             // continuation of nothing
        {client_frame(0x01, "a") + client_frame(0x81, "b"), WS_PROTOCOL_ERROR},   // new message inside one
        {client_frame(0x09, "p"), WS_PROTOCOL_ERROR},                             // fragmented ping
        {client_frame(0x89, std::string(126, 'p')), WS_PROTOCOL_ERROR},           // long ping
        {client_frame(0x88, "x"), WS_PROTOCOL_ERROR},                             // one-byte close
        {client_frame(0x88, std::string("\x03\xed", 2)), WS_PROTOCOL_ERROR},      // code 1005 sent
        {client_frame(0x81, "\xff"), WS_INVALID_DATA},                            // text not UTF-8
        {client_frame(0x82, std::string(1001, 'b')), WS_TOO_BIG},
        {client_frame(0x02, std::string(600, 'b')) + client_frame(0x80, std::string(401, 'b')), WS_TOO_BIG},
    };
    for (const Bad& b : bad) {
        WsReader rr(1000);
        rr.feed(b.wire);
        WsReader::Event e = rr.next();
        EXPECT_EQ(e.kind, WsReader::Kind::Fault) << b.code;
        EXPECT_EQ(e.code, b.code);
        EXPECT_EQ(rr.next().kind, WsReader::Kind::None);
    }
    WsReader c(1000);
    c.feed(client_frame(0x88, std::string("\x03\xe8", 2) + "done"));
    WsReader::Event e = c.next();
    EXPECT_EQ(e.kind, WsReader::Kind::Close);
    EXPECT_EQ(e.code, 1000);
    EXPECT_EQ(e.payload, "done");
}

// What the reader holds of a frame arriving in pieces of any size stays
// close to what arrived (it is counted in the server's budget), and once
// the frame is whole and taken only the message is left: a first fragment
// of 2 MiB fed in reads of 16 KiB, 16,000 and 1,000 bytes; and a whole
// message with the start of the next frame behind it.
TEST(WebSocketFrames, ReaderHoldsAboutWhatArrived) {
    const std::string wire = client_frame(0x02, std::string(2u << 20, 'f'));
    for (size_t piece : {size_t{16384}, size_t{16000}, size_t{1000}}) {
        WsReader r(4u << 20);
        for (size_t at = 0; at < wire.size(); at += piece) {
            const size_t n = std::min(piece, wire.size() - at);
            r.feed(std::string_view(wire).substr(at, n));
            if (at + n < wire.size()) {
                EXPECT_EQ(r.next().kind, WsReader::Kind::None);
                ASSERT_LE(r.held(), (at + n) * 5 / 4 + piece + 64) << piece << " at " << at;
            }
        }
        EXPECT_EQ(r.next().kind, WsReader::Kind::None);  // no FIN: the message goes on
        r.release_spare();
        EXPECT_EQ(r.arriving(), 2u << 20);
        EXPECT_LE(r.held(), (2u << 20) + 64) << piece;
    }
    // A message in fragments: what is joined of it stays close to its
    // bytes too (joined by doubling it held up to twice as much, 6.4 MB
    // for 4 MB, which the budget counted).
    WsReader joined(8u << 20);
    const std::string fragment(100000, 'j');
    for (int i = 0; i < 40; i++) {
        joined.feed(client_frame(i == 0 ? 0x02 : 0x00, fragment));
        ASSERT_EQ(joined.next().kind, WsReader::Kind::None);
        joined.release_spare();
        ASSERT_EQ(joined.arriving(), (i + 1) * fragment.size());
        EXPECT_LE(joined.held(), (i + 1) * fragment.size() * 5 / 4 + 64) << "after fragment " << i;
    }
    // A whole message and the start of the next frame in one read: the
    // buffer left holds those few bytes, not the message's room.
    WsReader r(4u << 20);
    r.feed(client_frame(0x82, std::string(2u << 20, 'w')) + client_frame(0x82, "next").substr(0, 5));
    EXPECT_EQ(r.next().kind, WsReader::Kind::Binary);
    EXPECT_EQ(r.next().kind, WsReader::Kind::None);
    r.release_spare();
    EXPECT_EQ(r.arriving(), 5u);
    EXPECT_LE(r.held(), 64u);
    // A large frame's buffer goes as its message is given, before the
    // message is handled (it held the frame's room until the session's turn
    // ended), and the message's own memory leaves the process once it is
    // dropped (freed into malloc's arenas, it stayed resident).
    WsReader big(4u << 20);
    big.feed(client_frame(0x82, std::string(2u << 20, 'w')) + client_frame(0x82, "next").substr(0, 5));
    WsReader::Event e = big.next();
    ASSERT_EQ(e.payload.size(), 2u << 20);
    EXPECT_LE(big.held(), 64u) << "held while its message is handled";
    const uint64_t with_message = tavun::support::mapped_bytes();
    tavun::support::MappedString().swap(e.payload);
    EXPECT_LE(tavun::support::mapped_bytes() + (2u << 20), with_message) << "the message's memory is given back";
}

// A session's large buffers are mappings of their own, and the system
// makes a bounded count of mappings per process (vm.max_map_count): with
// every mapping taken, a large buffer comes from malloc instead, works
// and is freed, where it used to fail as if memory had run out. (Run in a
// child, whose mappings are used up; the sanitizers' own allocators need
// mappings of their own, so they skip it.)
#if defined(__SANITIZE_THREAD__)
#define WS_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WS_TEST_TSAN 1
#endif
#endif
TEST(WebSocketFrames, LargeBuffersWorkWhenNoMappingIsLeft) {
#if defined(TAVUN_ASAN) || defined(WS_TEST_TSAN)
    GTEST_SKIP() << "the sanitizer's allocator needs mappings";
#else
    tavun_test::ChildEnd end = tavun_test::run_in_child([] {
        // malloc keeps room in its heap (freed blocks, kept as the server
        // keeps them): it needs a mapping to grow its heap too.
        tavun::support::keep_freed_memory();
        std::vector<void*> room;
        for (int i = 0; i < 24; i++) room.push_back(std::malloc(1u << 20));
        for (void* p : room) std::free(p);
        // Pages mapped one after another, every other one inaccessible, so
        // that the system cannot join them into fewer mappings.
        const long page = ::sysconf(_SC_PAGESIZE);
        for (int i = 0;; i++)
            if (::mmap(nullptr, page, i % 2 ? PROT_NONE : PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
                break;
        const uint64_t mapped = tavun::support::mapped_bytes();
        try {
            WsReader r(4u << 20);
            r.feed(client_frame(0x82, std::string(1u << 20, 'w')));
            WsReader::Event e = r.next();
            if (e.kind != WsReader::Kind::Binary || e.payload.size() != 1u << 20 ||
                e.payload.find_first_not_of('w') != std::string::npos)
                _exit(2);
        } catch (const std::bad_alloc&) {
            _exit(3);
        }
        if (tavun::support::mapped_bytes() != mapped) _exit(4);
        _exit(0);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
#endif
}

TEST(WebSocketFrames, TwoThreadsWriteWholeFrames) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    WsWriter w(std::make_shared<WsTransport>(::dup(sv[0])), 10000);
    constexpr int PER = 300;
    auto writer = [&](char fill) {
        for (int i = 0; i < PER; ++i) ASSERT_TRUE(w.send(2, std::string(5000 + i, fill)));
    };
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    ::shutdown(sv[0], SHUT_WR);
    reader.join();
    ::close(sv[0]);
    ::close(sv[1]);
    int counts[2] = {0, 0};
    size_t pos = 0;
    while (pos < got.size()) {
        ASSERT_EQ(static_cast<unsigned char>(got[pos]), 0x82u);
        ASSERT_EQ(static_cast<unsigned char>(got[pos + 1]), 126u);
        size_t len = (size_t{static_cast<unsigned char>(got[pos + 2])} << 8) | static_cast<unsigned char>(got[pos + 3]);
        std::string_view p(got.data() + pos + 4, len);
        ASSERT_EQ(p.find_first_not_of(p[0]), std::string_view::npos) << "frames interleaved";
        ++counts[p[0] == 'b'];
        pos += 4 + len;
    }
    EXPECT_EQ(counts[0], PER);
    EXPECT_EQ(counts[1], PER);
}

// Ids count up from one process-wide counter; a channel holds live ids in
// ascending order, loses a session that ends, and never takes it back.
TEST(WebSocketRegistry, ChannelsAndIds) {
    const uint64_t a = next_ws_id(), b = next_ws_id();
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    WsRegistry reg;
    auto transport = std::make_shared<WsTransport>(::dup(sv[0]));
    reg.add(b, std::make_shared<WsWriter>(transport, 1000));
    reg.add(a, std::make_shared<WsWriter>(transport, 1000));
    EXPECT_TRUE(reg.subscribe(b, "room"));
    EXPECT_TRUE(reg.subscribe(a, "room"));
    EXPECT_FALSE(reg.subscribe(b + 1, "room"));  // never issued
    EXPECT_EQ(reg.members("room"), (std::vector<uint64_t>{a, b}));
    EXPECT_EQ(reg.broadcast("room", 1, "hi"), 2u);
    EXPECT_EQ(reg.broadcast("Room", 1, "hi"), 0u);
    reg.remove(a);
    EXPECT_FALSE(reg.subscribe(a, "room"));  // ended: no dead id comes back
    EXPECT_EQ(reg.members("room"), std::vector<uint64_t>{b});
    reg.remove(b);
    EXPECT_TRUE(reg.members("room").empty());
    EXPECT_EQ(reg.channel_count(), 0u);
    EXPECT_EQ(reg.size(), 0u);
    ::close(sv[0]);
    ::close(sv[1]);
}

// A parked session of the driver over a socket pair: each byte 'x' it
// reads is answered "y"; a 'b' blocks its step until `release` is set. Each
// step is counted in `steps`; with `one_byte` a step takes one byte and
// leaves the rest (a session that stays busy while its peer has sent more).
// A task put in `in_step` is run (once) by the next step, after its count.
struct StepPeer : WsParked {
    std::shared_ptr<WsTransport> transport;
    std::atomic<bool>* release = nullptr;
    std::atomic<int>* blocked = nullptr;
    std::atomic<int>* steps = nullptr;
    std::atomic<std::function<void()>*>* in_step = nullptr;
    bool one_byte = false;
    int fd() const override { return transport->fd(); }
    bool readable() override {
        ++*steps;
        if (std::function<void()>* task = in_step->exchange(nullptr)) (*task)();
        char buf[64];
        for (;;) {
            long n = transport->read(buf, one_byte ? 1 : sizeof buf, 0);
            if (n == WsTransport::NOTHING_YET) return true;
            if (n <= 0) return false;
            for (long i = 0; i < n; i++) {
                if (buf[i] == 'b') {
                    ++*blocked;
                    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } else if (buf[i] == 'x') {
                    transport->write_all("y", 1000);
                }
            }
            if (one_byte) return true;
        }
    }
    bool timer(Clock::time_point) override { return true; }
    void end(uint16_t) override { transport->shutdown(); }
    Clock::time_point heard() const override { return {}; }
    Clock::time_point deadline() const override { return Clock::time_point::max(); }
};

// A driver of `threads` pool threads with `count` StepPeer sessions parked
// from one pool thread (all of that thread's lane), their far ends here.
struct StepRig {
    std::shared_ptr<WsDriver> d;
    std::atomic<bool> release{false};
    std::atomic<int> blocked{0};
    std::atomic<int> steps{0};
    std::atomic<std::function<void()>*> in_step{nullptr};
    std::vector<int> far;
    std::vector<std::shared_ptr<StepPeer>> peers;
    StepRig(size_t threads, int count) {
        d = WsDriver::start(threads, [] { return [](const std::function<void()>& loop) { loop(); }; });
        for (int i = 0; d && i < count; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
            timeout(sv[1], 5000);
            far.push_back(sv[1]);
            auto p = std::make_shared<StepPeer>();
            p->transport = std::make_shared<WsTransport>(sv[0]);
            p->release = &release;
            p->blocked = &blocked;
            p->steps = &steps;
            p->in_step = &in_step;
            peers.push_back(p);
        }
    }
    ~StepRig() {
        release = true;
        if (d) d->stop();
        for (int f : far) ::close(f);
    }
    static void timeout(int fd, int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void park_all() {
        std::atomic<bool> parked{false};
        d->post([&] {
            for (auto& p : peers) WsDriver::current()->park(p);
            parked = true;
        });
        while (!parked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Session i's step blocks; returns once it does.
    void block(size_t i) {
        const int before = blocked.load();
        ASSERT_EQ(::send(far[i], "b", 1, 0), 1);
        while (blocked.load() <= before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool answered(size_t i) {
        if (::send(far[i], "x", 1, 0) != 1) return false;
        char c = 0;
        return ::recv(far[i], &c, 1, 0) == 1 && c == 'y';
    }
};

// A step that blocks holds only its own session: six sessions parked from
// one pool thread (all of that thread's), the first one's step blocks, and
// the other five are still answered: on the pool's other thread, or, with
// one thread, on a spare thread started for them (one more thread, no more).
TEST(WebSocketDriver, AStepThatBlocksHoldsOnlyItsSession) {
    for (size_t threads : {2, 1}) {
        StepRig rig(threads, 6);
        ASSERT_NE(rig.d, nullptr);
        ASSERT_EQ(rig.far.size(), 6u);
        EXPECT_EQ(rig.d->threads(), threads);
        rig.park_all();
        rig.block(0);
        int answered = 0;
        for (size_t i = 1; i < rig.far.size(); i++) answered += rig.answered(i);
        EXPECT_EQ(answered, 5) << threads << " threads: sessions answered while another's step blocked";
        EXPECT_EQ(rig.d->threads(), 2u) << threads;
    }
}

// A new session's first step waits behind at most one round of busy
// sessions: one pool thread whose lane holds sixteen sessions that always
// have bytes (each step takes one of the 4,000 its peer sent), and a task
// posted for a new session runs within the next sixteen steps, not once
// they have all been read. (Posted from a busy session's step, while no
// other step runs: the count starts once the task waits in the driver. A
// post from another thread may first wait for the driver's lock while the
// steps go on.)
TEST(WebSocketDriver, ANewSessionWaitsBehindAtMostOneRoundOfBusySessions) {
    constexpr int SESSIONS = 16;
    StepRig rig(1, SESSIONS);
    ASSERT_NE(rig.d, nullptr);
    ASSERT_EQ(rig.far.size(), size_t{SESSIONS});
    const std::string bytes(4000, 'f');
    for (int f : rig.far) ASSERT_EQ(::send(f, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    for (auto& p : rig.peers) p->one_byte = true;
    rig.park_all();
    // Every session has had steps: the lane is full.
    while (rig.steps.load() < 4 * SESSIONS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int> ran_at{-1}, posted_at{-1};
    std::function<void()> post_new = [&] {
        posted_at = rig.steps.load();
        rig.d->post([&] { ran_at = rig.steps.load(); });
    };
    rig.in_step = &post_new;
    while (ran_at.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(ran_at.load() - posted_at.load(), SESSIONS) << "steps of busy sessions before the new one's";
    EXPECT_LT(ran_at.load(), SESSIONS * 4000) << "ran only once the busy sessions fell silent";
}

// A session whose message the process has no address space left to hold
// is the one that ends, with a Close of 1013, its buffers given back; the
// process goes on, and another session's message is read as before. (A
// message in fragments of 64 KiB, allowed up to 1 GiB, in a child with
// 48 MiB of address space to spare.)
#if defined(__SANITIZE_ADDRESS__)
#define WS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WS_TEST_ASAN 1
#endif
#endif
TEST(WebSocketPump, NoMemoryForAMessageEndsOnlyItsSession) {
#if defined(WS_TEST_ASAN) || defined(WS_TEST_TSAN)
    GTEST_SKIP() << "the sanitizer's allocator needs its own address space";
#else
    const std::string first = client_frame(0x02, std::string(65536, 'm'));
    const std::string more = client_frame(0x00, std::string(65536, 'm'));
    tavun_test::ChildEnd end = tavun_test::run_in_child([&] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(2);
        WsLimits limits;
        limits.max_message = 1u << 30;
        auto transport = std::make_shared<WsTransport>(sv[0]);
        WsWriter writer(transport, 1000);
        auto on_message = [](uint8_t, tavun::support::MappedString&&) { return true; };
        tavun_test::limit_address_space(size_t{48} << 20);
        WsPump::Status status = WsPump::Status::MORE;
        {
            WsPump pump(limits, {});
            size_t sent = 0;
            for (; sent < 16384 && status == WsPump::Status::MORE; sent++) {
                const std::string& f = sent ? more : first;
                if (::send(sv[1], f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) _exit(3);
                status = pump.readable(*transport, writer, on_message, {});
            }
            if (status != WsPump::Status::ENDED || sent < 64) _exit(4);
            if (pump.held() != 0) _exit(5);
        }
        char close[16];
        if (::recv(sv[1], close, sizeof close, MSG_DONTWAIT) != 4 || std::string(close, 4) != "\x88\x02\x03\xf5") _exit(6);
        WsReader other(4u << 20);
        other.feed(client_frame(0x82, std::string(1u << 20, 'o')));
        if (other.next().kind != WsReader::Kind::Binary) _exit(7);
        _exit(0);
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal << ": " << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
#endif
}

// Only a message's own bytes move it on: pings between its fragments, one
// of them trickled in two pieces, leave when it last made progress (and so
// its idle close) where it was, while they still count as hearing from the
// peer; the next fragment's bytes move it on.
TEST(WebSocketPump, ControlFramesBetweenFragmentsAreNoProgress) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    WsTransport transport(sv[0]);
    WsWriter writer(std::make_shared<WsTransport>(::dup(sv[0])), 1000);
    WsLimits limits;
    // (A ping from the server no sooner than the idle close: the deadline
    // is the idle close's.)
    limits.ping_after_ms = 60000;
    limits.idle_timeout_ms = 60000;
    WsPump pump(limits, {});
    auto on_message = [](uint8_t, tavun::support::MappedString&&) { return true; };
    auto step = [&](const std::string& bytes) {
        ASSERT_EQ(::send(sv[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(pump.readable(transport, writer, on_message, {}), WsPump::Status::MORE);
    };
    step(client_frame(0x01, std::string(1000, 'a')));  // the first fragment
    const WsPump::Clock::time_point first = pump.progressed();
    const std::string ping = client_frame(0x89, "are you there");
    for (int round = 0; round < 3; round++) {
        const WsPump::Clock::time_point heard = pump.heard();
        if (round == 1) {
            step(ping.substr(0, 3));
            step(ping.substr(3));
        } else {
            step(ping);
        }
        EXPECT_EQ(pump.progressed(), first) << round;
        EXPECT_GT(pump.heard(), heard) << round;
        EXPECT_EQ(pump.deadline(), first + std::chrono::milliseconds(limits.idle_timeout_ms)) << round;
    }
    step(client_frame(0x00, std::string(500, 'b')).substr(0, 200));  // part of the next fragment
    EXPECT_GT(pump.progressed(), first);
    ::close(sv[1]);
}

// How many steps that block the pool absorbs: with two threads (and two
// spares), three steps block and the other sessions are still answered on
// the last spare; once a fourth blocks no thread is left, and a session's
// answer waits until a step returns.
TEST(WebSocketDriver, TwiceThePoolLessOneStepsMayBlock) {
    StepRig rig(2, 8);
    ASSERT_NE(rig.d, nullptr);
    ASSERT_EQ(rig.far.size(), 8u);
    rig.park_all();
    for (size_t b = 0; b < 3; b++) rig.block(b);
    for (size_t i = 4; i < rig.far.size(); i++) EXPECT_TRUE(rig.answered(i)) << i << ": with three steps blocked";
    EXPECT_EQ(rig.d->threads(), 4u);
    rig.block(3);
    // No thread can answer now, however long the wait: a short one shows it.
    StepRig::timeout(rig.far[4], 300);
    EXPECT_FALSE(rig.answered(4)) << "answered with every thread blocked";
    EXPECT_EQ(rig.d->threads(), 4u);
    rig.release = true;
    StepRig::timeout(rig.far[4], 5000);
    char c = 0;
    EXPECT_EQ(::recv(rig.far[4], &c, 1, 0), 1) << "the answer once a step returned";
    EXPECT_EQ(c, 'y');
}

// Frames a peer does not read wait in the driver and count in the budget:
// two writers whose peers read nothing, a budget below what both hold, and
// the one whose peer stalled first gives up its bytes (its connection is
// shut) while the other keeps its frames.
TEST(WebSocketDriver, UnreadFramesCountInTheBudget) {
    std::shared_ptr<WsDriver> d = WsDriver::start(1, [] {
        return [](const std::function<void()>& loop) { loop(); };
    });
    ASSERT_NE(d, nullptr);
    std::atomic<int64_t> held{0};
    std::atomic<int> passed{0};
    WsBudget budget;
    budget.count = [&](int64_t delta) { held += delta; };
    budget.held = [&] { return static_cast<uint64_t>(held.load()); };
    budget.limit = 3u << 20;
    budget.passed = [&] { passed++; };
    d->set_budget(budget);
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    auto first = std::make_shared<WsWriter>(std::make_shared<WsTransport>(a[0]), 30000);
    auto second = std::make_shared<WsWriter>(std::make_shared<WsTransport>(b[0]), 30000);
    for (auto* w : {&first, &second})
        (*w)->watch_room([d](std::shared_ptr<WsWriter> x) { d->watch_writes(std::move(x)); }, 4u << 20);
    const std::string big(2u << 20, 'm');
    EXPECT_TRUE(first->send(2, big));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(second->send(2, big));
    EXPECT_EQ(d->watched_writers(), 2u);
    EXPECT_EQ(static_cast<uint64_t>(held.load()), first->queued() + second->queued());
    EXPECT_GE(passed.load(), 1) << "past the budget";
    EXPECT_TRUE(d->shed_stalled(WsDriver::Clock::time_point::max()));
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(static_cast<uint64_t>(held.load()), second->queued());
    EXPECT_EQ(d->watched_writers(), 1u);
    d->stop();
    EXPECT_EQ(held.load(), 0);
    for (int fd : {a[1], b[1]}) ::close(fd);
}

// Frames that have gone are freed: a peer that reads everything but stays
// 2 MiB behind, through 64 MiB of frames, leaves the writer holding about
// what it has not taken, and queued() (what the budget and the bound count)
// is that memory, not only the part still unsent.
TEST(WebSocketDriver, SentFramesLeaveTheQueue) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto w = std::make_shared<WsWriter>(std::make_shared<WsTransport>(sv[0]), 30000);
    // The test is the watcher: it flushes as its peer reads.
    w->watch_room([](std::shared_ptr<WsWriter>) {}, 4u << 20);
    constexpr size_t LAG = 2u << 20;
    const std::string frame_payload(1u << 20, 'q');
    const size_t frame_size = ws_frame(2, frame_payload).size();
    const size_t before = allocated_bytes();
    size_t written = 0, received = 0, most = 0, most_queued = 0;
    char buf[65536];
    for (int i = 0; i < 64; i++) {
        ASSERT_TRUE(w->send(2, frame_payload)) << i;
        written += frame_size;
        while (received + LAG < written) {
            ssize_t n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) received += static_cast<size_t>(n);
            ASSERT_NE(w->flush(), WsWriter::Flushed::FAILED);
        }
        const size_t now = allocated_bytes();  // read once
        most = std::max(most, now - std::min(before, now));
        most_queued = std::max(most_queued, w->queued());
        // What waits is all of what the peer has not read, less what the
        // socket holds, plus at most one piece partly sent.
        EXPECT_LE(w->queued(), written - received + WsWriter::QUEUE_PIECE) << i;
    }
    EXPECT_LT(most, size_t{12} << 20) << "bytes held by a writer 2 MiB behind";
    EXPECT_GE(most_queued, LAG / 2);
    EXPECT_FALSE(w->closed());
    ::close(sv[1]);
}

// A peer that reads slowly but keeps reading is not taken for one that
// reads nothing: through a small socket buffer it takes a few KiB every
// 250 ms, for longer than the writer's 800 ms time-out and less than a
// piece of the queue in all, and the frame still arrives whole. It is
// watched through its socket itself, which costs no descriptor more.
TEST(WebSocketDriver, ASlowReaderIsNotAbandoned) {
    std::shared_ptr<WsDriver> d = WsDriver::start(1, [] {
        return [](const std::function<void()>& loop) { loop(); };
    });
    ASSERT_NE(d, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto w = std::make_shared<WsWriter>(std::make_shared<WsTransport>(sv[0]), 800);
    w->watch_room([d](std::shared_ptr<WsWriter> x) { d->watch_writes(std::move(x)); }, 4u << 20);
    const std::string frame = ws_frame(2, std::string(200000, 's'));
    auto descriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
        return n;
    };
    const size_t before = descriptors();
    ASSERT_TRUE(w->send(2, std::string(200000, 's')));
    // Watched through its own socket: no second descriptor of it.
    ASSERT_EQ(d->watched_writers(), 1u);
    EXPECT_EQ(descriptors(), before);
    size_t received = 0;
    char buf[65536];
    for (int round = 0; round < 6; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // One read: what the socket's buffer holds now.
        ssize_t n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_NE(n, 0) << "connection shut after " << received << " bytes";
        if (n > 0) received += static_cast<size_t>(n);
    }
    EXPECT_LT(received, WsWriter::QUEUE_PIECE) << "(the buffer took more than meant)";
    EXPECT_FALSE(w->closed());
    StepRig::timeout(sv[1], 5000);
    while (received < frame.size()) {
        ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << received;
        received += static_cast<size_t>(n);
    }
    EXPECT_EQ(received, frame.size());
    d->stop();
    ::close(sv[1]);
}

// ---- sessions on a loopback socket ----

// Serves upgrade requests on a loopback port: each connection gets the
// handshake and an echo session ("stop" as a text message asks the server
// to stop all sessions, which close with 1001).
class EchoServer {
public:
    explicit EchoServer(WsLimits limits) : limits_(limits) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~EchoServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : sessions_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    void loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            sessions_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        auto transport = std::make_shared<WsTransport>(c);
        Reader r;
        r.fill = [c](char* into, size_t n) { return static_cast<long>(::read(c, into, n)); };
        HttpRequest req;
        if (!read_request(r, req, 0)) {
            WsHandshake h = ws_handshake(req, {});
            ::send(c, h.response.data(), h.response.size(), MSG_NOSIGNAL);
            if (h.accepted) {
                WsWriter w(transport, 5000);
                ws_run_session(
                    *transport, r.buffer.substr(r.pos, r.len - r.pos), w, limits_,
                    [&](uint8_t op, tavun::support::MappedString&& m) {
                        if (op == 1 && m == "stop") stop_ = true;
                        else w.send(op, m);
                        return true;
                    },
                    [this] { return stop_.load(); });
            }
        }
        transport->shutdown();
    }
    WsLimits limits_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> sessions_;
};

constexpr const char* PYTHON = "/usr/bin/python3";

std::string run_python(const std::string& script) {
    char dir[] = "/tmp/ws_oracleXXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string path = std::string(dir) + "/s.py";
    std::ofstream(path) << script;
    std::string out;
    if (FILE* p = popen((std::string(PYTHON) + " " + path + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(path.c_str());
    rmdir(dir);
    return out;
}

bool have_websockets() { return std::system((std::string(PYTHON) + " -c 'import websockets' 2>/dev/null").c_str()) == 0; }

#define REQUIRE_WEBSOCKETS()                                                            \
    if (!have_websockets()) {                                                          \
        if (std::getenv("CI")) FAIL() << "python3-websockets is not installed";          \
        GTEST_SKIP() << "python3-websockets is not installed";                          \
    }

TEST(WebSocketSession, PythonWebsocketsClient) {
    REQUIRE_WEBSOCKETS();
    WsLimits limits;
    limits.max_message = 100000;
    EchoServer server(limits);
    std::string script = R"(import asyncio, websockets
URL = 'ws://127.0.0.1:)" + std::to_string(server.port()) +
                         R"(/ws'
async def main():
    async with websockets.connect(URL, max_size=None, compression=None) as ws:
        await ws.send('héllo'); print('text', await ws.recv())
        await ws.send(b'\x00\x01\xff'); print('binary', (await ws.recv()).hex())
        await ws.send(iter(['frag', 'men', 'ted'])); print('fragments', await ws.recv())
        pong = await ws.ping(b'abc'); await asyncio.wait_for(pong, 5); print('pong ok')
        await ws.send('x' * 70000); print('long', len(await ws.recv()))
        await ws.close(); print('close', ws.close_code)
    async with websockets.connect(URL, max_size=None, compression=None) as ws:
        await ws.send('y' * 100001)
        try: await ws.recv()
        except websockets.ConnectionClosed as e: print('too big', e.rcvd.code)
    async with websockets.connect(URL, compression=None) as ws:
        await ws.send('stop')
        try: await ws.recv()
        except websockets.ConnectionClosed as e: print('stopping', e.rcvd.code)
asyncio.run(main())
)";
    EXPECT_EQ(run_python(script),
              "text héllo\nbinary 0001ff\nfragments fragmented\npong ok\nlong 70000\nclose 1000\n"
              "too big 1009\nstopping 1001\n");
}

// A raw client: the server must answer a protocol fault with 1002, and a
// client that goes silent is pinged, then closed.
TEST(WebSocketSession, RawClientFaultsAndIdle) {
    WsLimits limits;
    limits.ping_after_ms = 100;
    limits.idle_timeout_ms = 400;
    EchoServer server(limits);
    auto connect_upgraded = [&] {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string head =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        return c;
    };
    auto read_all = [](int c) {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(c);
        return got;
    };
    int c = connect_upgraded();
    std::string bad = client_frame(0x81, "unmasked", false);
    ::send(c, bad.data(), bad.size(), MSG_NOSIGNAL);
    std::string got = read_all(c);
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_EQ(got.substr(body + 4), std::string("\x88\x02\x03\xea", 4));

    c = connect_upgraded();
    got = read_all(c);
    body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(got.substr(body + 4), std::string("\x89\x00", 2) + std::string("\x88\x06\x03\xe9idle", 8));

    // A Close without a code is answered by a Close without one; one with a
    // code and a reason by the code alone.
    struct Closing {
        std::string payload;
        std::string answer;
    } closings[] = {{"", std::string("\x88\x00", 2)}, {std::string("\x0f\xa1why", 5), std::string("\x88\x02\x0f\xa1", 4)}};
    for (const Closing& k : closings) {
        c = connect_upgraded();
        std::string close = client_frame(0x88, k.payload);
        ::send(c, close.data(), close.size(), MSG_NOSIGNAL);
        got = read_all(c);
        body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(got.substr(body + 4), k.answer) << k.payload.size();
    }
}

}  // namespace
