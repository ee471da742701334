// The UDP and TURN transport and the ICE link-up: TURN URL handling, the
// Allocate exchange against a scripted server on loopback (challenge
// rounds, refusals, a success that does not prove the key), a real
// allocation, relayed traffic and refreshes through coturn, and ICE between
// two in-process peers on 127.0.0.1, directly and through the relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "stream/webrtc/ice.h"
#include "stream/webrtc/net.h"
#include "stream/webrtc/stun.h"
#include "support/oracle_process.h"
#include "support/eventually.h"

using namespace tavun;
using namespace tavun::webrtc;

namespace {

Address loopback(uint16_t port) {
    Address a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = port;
    return a;
}

net::Net open_net() {
    net::IoError e;
    auto n = net::Net::open(&e);
    EXPECT_TRUE(n) << e.text;
    return std::move(*n);
}

TEST(TurnUrl, Targets) {
    struct Case {
        const char* url;
        const char* host_port;
        const char* error;
    };
    const Case cases[] = {
        {"turn:turn.example:3479?transport=UDP", "turn.example:3479", ""},
        {"turn:turn.example", "turn.example:3478", ""},
        {"turn:10.0.0.1:+80", "10.0.0.1:+80", ""},
        {"turn:10.0.0.1:99999", "10.0.0.1:99999:3478", ""},
        {"turn:10.0.0.1:", "10.0.0.1::3478", ""},
        {"turn:[::1]", "[::1]:3478", ""},
        {"turn:h?x=1&Transport=TCP", "", "turn:h?x=1&Transport=TCP: TURN over TCP is not supported (use transport=udp)"},
        {"turns:h:5349", "", "turns:h:5349: only turn: (UDP) servers are supported"},
        {"TURN:h", "", "TURN:h: only turn: (UDP) servers are supported"},
    };
    for (const Case& c : cases) {
        const net::TurnTarget t = net::turn_target(c.url);
        EXPECT_EQ(t.host_port, c.host_port) << c.url;
        EXPECT_EQ(t.error, c.error) << c.url;
    }
}

// The one host and port splitter and IPv4 lookup of the stack (TURN, STUN,
// WHIP hosts).
TEST(TurnUrl, HostPortAndLookup) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"h.example:3479", "h.example", 3479}, {"h.example", "h.example", 3478}, {"10.0.0.1:+80", "10.0.0.1", 80},
        {"10.0.0.1:99999", "10.0.0.1:99999", 3478}, {"10.0.0.1:", "10.0.0.1:", 3478}, {"[::1]", "::1", 3478},
        {"[::1]:5349", "::1", 5349}, {"h:0", "h", 0}, {"h:123456", "h:123456", 3478},
        // Any count of digits while the value fits 16 bits.
        {"h:000080", "h", 80}, {"h:+0000065535", "h", 65535}, {"h:0000065536", "h:0000065536", 3478},
        {"h:-1", "h:-1", 3478}, {"h:+", "h:+", 3478},
    };
    for (const Case& c : cases) {
        const net::HostPort hp = net::split_host_port(c.text, 3478);
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
    }
    const net::Lookup found = net::lookup_ipv4("127.0.0.1", 5000);
    ASSERT_TRUE(found.address) << found.error;
    EXPECT_EQ(net::address_text(*found.address), "127.0.0.1:5000");
    EXPECT_EQ(net::lookup_ipv4("::1", 5000).error, "no IPv4 address");
    EXPECT_NE(net::lookup_ipv4("host.invalid", 1).error, "");
}

// A TURN server on a loopback UDP socket that answers each request with
// what `reply` makes of it (nothing: no answer).
class ScriptedTurn {
public:
    using Reply = std::function<std::string(const stun::Message&, int round)>;
    explicit ScriptedTurn(Reply reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedTurn() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }
    // Answers sent: on loopback each is in the client's queue by then.
    int sent() const { return sent_; }

private:
    void run() {
        char buf[2048];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const auto m = stun::Message::parse(std::string_view(buf, size_t(n)));
            if (!m) continue;
            const std::string out = reply_(*m, ++requests_);
            if (!out.empty() && ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len) > 0)
                sent_++;
        }
    }
    Reply reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0}, sent_{0};
    std::thread thread_;
};

std::string error_answer(const stun::Message& m, int code, bool nonce = true, const std::string& reason = "Unauthorized") {
    std::string ec{0, 0, char(code / 100), char(code % 100)};
    ec += reason;
    auto b = stun::Builder(stun::kAllocateError, m.transaction_id()).attr(stun::kErrorCode, ec).attr(stun::kRealm, "r");
    if (nonce) b = std::move(b).attr(stun::kNonce, "n" + std::to_string(code));
    return std::move(b).finish(std::nullopt);
}

std::string key_of(const std::string& user, const std::string& realm, const std::string& pass) {
    const std::string s = user + ":" + realm + ":" + pass;
    crypto::Md5State st;
    crypto::md5_update(st, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    uint8_t out[16];
    crypto::md5_finish(st, out);
    return std::string(reinterpret_cast<const char*>(out), 16);
}

std::string success(const stun::Message& m, std::optional<std::string> key) {
    return stun::Builder(stun::kAllocateSuccess, m.transaction_id())
        .xor_attr(stun::kXorRelayedAddress, loopback(50000))
        .finish(key);
}

TEST(TurnAllocate, ScriptedServers) {
    const std::string key = key_of("u", "r", "p");
    struct Case {
        const char* name;
        ScriptedTurn::Reply reply;
        std::string error;  // {url} stands for the server's URL
        int requests;
    };
    const Case cases[] = {
        {"challenge, then success", [&](const stun::Message& m, int round) { return round == 1 ? error_answer(m, 401) : success(m, key); }, "", 2},
        {"second 401 after credentials", [&](const stun::Message& m, int) { return error_answer(m, 401); },
         "TURN {url}: the username or credential was refused", 2},
        {"438 three times after the challenge", [&](const stun::Message& m, int) { return error_answer(m, 438 - (m.has(stun::kUsername) ? 0 : 37)); },
         "TURN {url}: allocation refused (438 Unauthorized)", 4},
        {"401 without a nonce", [&](const stun::Message& m, int) { return error_answer(m, 401, false); }, "TURN {url}: no nonce", 1},
        {"error without ERROR-CODE",
         [&](const stun::Message& m, int) { return stun::Builder(stun::kAllocateError, m.transaction_id()).finish(std::nullopt); },
         "TURN {url}: unexpected answer", 1},
        {"403", [&](const stun::Message& m, int) { return error_answer(m, 403, true, "Forbidden"); }, "TURN {url}: allocation refused (403 Forbidden)", 1},
        // A success to a request that carried MESSAGE-INTEGRITY counts only
        // when its own verifies under the key: an unsigned one, or one under
        // another key, is dropped and the request is sent again, three
        // times in all. A success to the first, unsigned request is taken.
        {"success without integrity after the challenge",
         [&](const stun::Message& m, int round) { return round == 1 ? error_answer(m, 401) : success(m, std::nullopt); },
         "TURN {url}: no answer", 4},
        {"success under a wrong key",
         [&](const stun::Message& m, int round) { return round == 1 ? error_answer(m, 401) : success(m, key_of("u", "r", "x")); },
         "TURN {url}: no answer", 4},
        {"an unsigned success dropped, the retransmission's signed one taken",
         [&](const stun::Message& m, int round) {
             return round == 1 ? error_answer(m, 401) : success(m, round == 2 ? std::nullopt : std::optional<std::string>(key));
         },
         "", 3},
        {"unauthenticated success while credentials are configured", [&](const stun::Message& m, int) { return success(m, std::nullopt); },
         "", 1},
    };
    for (const Case& c : cases) {
        ScriptedTurn server(c.reply);
        net::Net n = open_net();
        const auto got = n.allocate({server.url(), "u", "p"});
        std::string want = c.error;
        if (const size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, server.url());
        EXPECT_EQ(got.error, want) << c.name;
        EXPECT_EQ(got.relayed.has_value(), want.empty()) << c.name;
        EXPECT_EQ(n.relayed().has_value(), want.empty()) << c.name;
        EXPECT_EQ(server.requests(), c.requests) << c.name;
    }
}

// A ChannelBind success binds its channel when the allocation needed no
// credentials (an open server, taken as it is), or when it is signed under
// the key the allocation took; an unsigned one or one under another key,
// after a challenge, is dropped and the request stays pending.
TEST(TurnAllocate, ChannelBindSuccessesAndTheirIntegrity) {
    const std::string key = key_of("u", "r", "p");
    struct Case {
        const char* name;
        bool challenge;                   // the Allocate is answered 401 first
        std::optional<std::string> sign;  // the ChannelBind success's key
        bool binds;
    };
    const Case cases[] = {
        {"open server, unsigned", false, std::nullopt, true},
        {"after a challenge, signed under the key", true, key, true},
        {"after a challenge, unsigned", true, std::nullopt, false},
        {"after a challenge, under another key", true, key_of("u", "r", "x"), false},
    };
    for (const Case& c : cases) {
        ScriptedTurn server([&](const stun::Message& m, int round) {
            if (m.message_type() == stun::kAllocateRequest)
                return c.challenge && round == 1 ? error_answer(m, 401) : success(m, c.challenge ? std::optional(key) : std::nullopt);
            if (m.message_type() == stun::kChannelBindRequest)
                return stun::Builder(uint16_t(stun::kChannelBindRequest | 0x0100), m.transaction_id()).finish(c.sign);
            return std::string();
        });
        net::Net n = open_net();
        ASSERT_EQ(n.allocate({server.url(), "u", "p"}).error, "") << c.name;
        const int allocate_answers = server.sent();
        const Address peer = loopback(7000);
        ASSERT_FALSE(n.send("x", {peer, true})) << c.name;
        EXPECT_EQ(n.channel_bound(peer), std::optional<bool>(false)) << c.name;
        // Once the server has sent its answer, it waits in our queue: read
        // until the queue is empty (a read then times out).
        ASSERT_TRUE(tavun_test::eventually([&] { return server.sent() > allocate_answers; })) << c.name;
        n.set_read_timeout(std::chrono::milliseconds(50));
        char buf[2048];
        while (!n.recv(buf, sizeof buf).error) {
        }
        EXPECT_EQ(n.channel_bound(peer), std::optional<bool>(c.binds)) << c.name;
        EXPECT_EQ(n.pending_requests(), c.binds ? 0u : 1u) << c.name;
    }
}

TEST(TurnAllocate, OpenServerMayAnswerWithoutIntegrity) {
    ScriptedTurn server([](const stun::Message& m, int) { return success(m, std::nullopt); });
    net::Net n = open_net();
    const auto got = n.allocate({server.url(), "", ""});
    EXPECT_EQ(got.error, "");
    ASSERT_TRUE(got.relayed);
    EXPECT_EQ(*got.relayed, loopback(50000));
}

TEST(UdpTransport, DirectRoundTripAndLocalAddresses) {
    net::Net a = open_net(), b = open_net();
    ASSERT_FALSE(a.send("hello", {loopback(b.local_port()), false}));
    b.set_read_timeout(std::chrono::milliseconds(2000));
    char buf[64];
    const auto got = b.recv(buf, sizeof buf);
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_TRUE(got.got);
    EXPECT_EQ(std::string(buf, got.got->length), "hello");
    EXPECT_EQ(got.got->route, (net::Route{loopback(a.local_port()), false}));
    EXPECT_EQ(a.send("x", {loopback(1), true})->text, "no TURN allocation");
    // A probe that cannot be routed leaves 127.0.0.1 only; a loopback host
    // probe finds 127.0.0.1.
    Address nowhere;  // 0.0.0.0 port 9: connect works, the local address is zeros
    nowhere.port = 9;
    EXPECT_EQ(net::local_addresses(std::nullopt, nowhere), std::vector<Address>{loopback(0)});
    EXPECT_EQ(net::local_addresses(loopback(1), nowhere), std::vector<Address>{loopback(0)});
    net::IoError e;
    auto clone = a.try_clone(&e);
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->local_port(), a.local_port());
}

// ---- ICE between two in-process peers ---------------------------------------------

stun::IceParams params(bool controlling, const char* local, const char* remote) {
    stun::IceParams p;
    p.local_ufrag = local;
    p.local_pwd = std::string(local) + "-password-0123456789";
    p.remote_ufrag = remote;
    p.remote_pwd = std::string(remote) + "-password-0123456789";
    p.controlling = controlling;
    p.tie_breaker = controlling ? 1 : 2;
    return p;
}

struct Pair {
    ice::Selected a, b;
};
Pair link(net::Net& a, const stun::IceParams& pa, std::vector<Address> ca, net::Net& b, const stun::IceParams& pb,
          std::vector<Address> cb, std::chrono::milliseconds timeout) {
    Pair out;
    const auto deadline = ice::Clock::now() + timeout;
    std::thread tb([&] { out.b = ice::select_route(b, pb, cb, deadline); });
    out.a = ice::select_route(a, pa, ca, deadline);
    tb.join();
    return out;
}

TEST(IceLink, TwoPeersOnLoopback) {
    net::Net a = open_net(), b = open_net();
    const auto pa = params(true, "aaaa", "bbbb"), pb = params(false, "bbbb", "aaaa");
    const Pair p = link(a, pa, {loopback(b.local_port())}, b, pb, {loopback(a.local_port())}, std::chrono::seconds(5));
    ASSERT_TRUE(p.a.route) << p.a.error;
    ASSERT_TRUE(p.b.route) << p.b.error;
    EXPECT_EQ(*p.a.route, (net::Route{loopback(b.local_port()), false}));
    EXPECT_EQ(*p.b.route, (net::Route{loopback(a.local_port()), false}));
}

TEST(IceLink, ControlledSideLearnsRoutesFromChecks) {
    // The controlled side knows no candidate: it learns the route from the
    // controlling side's checks and selects on the nominating one.
    net::Net a = open_net(), b = open_net();
    const auto pa = params(true, "aaaa", "bbbb"), pb = params(false, "bbbb", "aaaa");
    const Pair p = link(a, pa, {loopback(b.local_port())}, b, pb, {}, std::chrono::seconds(5));
    ASSERT_TRUE(p.a.route) << p.a.error;
    ASSERT_TRUE(p.b.route) << p.b.error;
}

TEST(IceLink, Failures) {
    net::Net a = open_net();
    const auto pa = params(true, "aaaa", "bbbb");
    EXPECT_EQ(ice::select_route(a, pa, {}, ice::Clock::now()).error,
              "WebRTC: ICE failed (the peer offered no usable IPv4 UDP candidate and sent no checks)");
    // A peer that answers with the wrong password is no answer.
    net::Net b = open_net();
    auto wrong = params(false, "bbbb", "aaaa");
    wrong.local_pwd = "not-the-password-in-the-sdp";
    const Pair p = link(a, pa, {loopback(b.local_port())}, b, wrong, {}, std::chrono::milliseconds(400));
    EXPECT_EQ(p.a.error, "WebRTC: ICE failed (no answer from 127.0.0.1:" + std::to_string(b.local_port()) + ")");
    Address v6;
    v6.v6 = true;
    v6.port = 1;
    EXPECT_TRUE(ice::check_list({v6}, false, true).empty());
    EXPECT_EQ(ice::routes_text(ice::check_list({loopback(7)}, false, true)), "127.0.0.1:7, 127.0.0.1:7 via TURN");
    EXPECT_EQ(ice::routes_text(ice::check_list({loopback(7)}, true, true)), "127.0.0.1:7 via TURN");
}

// A success response from the right address whose transaction id was
// never sent, or from another address with the right id, does not select.
TEST(IceLink, ForgedResponsesDoNotSelect) {
    net::Net a = open_net(), b = open_net(), c = open_net();
    const auto pa = params(true, "aaaa", "bbbb"), pb = params(false, "bbbb", "aaaa");
    std::atomic<bool> stop{false};
    std::thread forger([&] {
        char buf[2048];
        b.set_read_timeout(std::chrono::milliseconds(20));
        while (!stop) {
            const auto got = b.recv(buf, sizeof buf);
            if (!got.got) continue;
            const auto m = stun::Message::parse(std::string_view(buf, got.got->length));
            if (!m) continue;
            // Right integrity, right id, but sent from another socket.
            const std::string ok = stun::Builder(stun::kBindingSuccess, m->transaction_id()).xor_address(got.got->route.addr).finish(pb.local_pwd);
            c.send(ok, got.got->route);
            // Right integrity and address, a made-up id.
            stun::TransactionId other{};
            other[0] = 1;
            b.send(stun::Builder(stun::kBindingSuccess, other).xor_address(got.got->route.addr).finish(pb.local_pwd), got.got->route);
        }
    });
    const auto r = ice::select_route(a, pa, {loopback(b.local_port())}, ice::Clock::now() + std::chrono::milliseconds(400));
    stop = true;
    forger.join();
    EXPECT_FALSE(r.route);
}

// ---- coturn ----------------------------------------------------------------------

class Coturn {
public:
    // turnserver takes no port 0: it runs on a port its process came to hold
    // (net_test::ServerProgram).
    Coturn()
        : child_(
              [](int port) {
                  const int lo = 40000 + (port % 2000) * 10;
                  return std::vector<std::string>{
                      "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                      "--listening-port=" + std::to_string(port), "--lt-cred-mech", "--user=tavun:secret",
                      "--realm=tavun.test", "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp",
                      "--no-tcp-relay", "--min-port=" + std::to_string(lo), "--max-port=" + std::to_string(lo + 9),
                      "--log-file=stdout", "--simple-log", "--pidfile=/dev/null"};
              },
              net_test::ServerProgram::TOLD, SOCK_DGRAM),
          port_(static_cast<uint16_t>(child_.port())) {}
    // True once the server answers a Binding request.
    bool ready() {
        net::Net n = open_net();
        n.set_read_timeout(std::chrono::milliseconds(100));
        uint8_t attempt = 0;
        return tavun_test::eventually([&] {
            stun::TransactionId id{};
            id[11] = ++attempt;
            n.send(stun::Builder(stun::kBindingRequest, id).finish(std::nullopt), {loopback(port_), false});
            char buf[512];
            const auto got = n.recv(buf, sizeof buf);
            return got.got && stun::Message::parse(std::string_view(buf, got.got->length));
        }, std::chrono::milliseconds(0));
    }
    std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

private:
    net_test::ServerProgram child_;
    uint16_t port_;
};

TEST(Coturn, AllocateRelayAndLink) {
    NET_REQUIRE("turnserver");
    Coturn server;
    ASSERT_TRUE(server.ready()) << "turnserver did not answer";

    net::Net bad = open_net();
    EXPECT_EQ(bad.allocate({server.url(), "tavun", "wrong"}).error, "TURN " + server.url() + ": the username or credential was refused");

    net::Net a = open_net();
    ice::Instant fake = ice::Clock::now();
    bool use_fake = false;
    a.set_clock([&] { return use_fake ? fake : ice::Clock::now(); });
    const auto alloc = a.allocate({server.url(), "tavun", "secret"});
    ASSERT_EQ(alloc.error, "");
    ASSERT_TRUE(alloc.relayed);
    EXPECT_EQ(alloc.relayed->ip, loopback(0).ip);
    EXPECT_NE(alloc.relayed->port, 0);

    // The first datagram to a new peer goes as a Send indication behind a
    // ChannelBind; once the binding is confirmed, as ChannelData. Both arrive.
    net::Net b = open_net();
    b.set_read_timeout(std::chrono::milliseconds(2000));
    a.set_read_timeout(std::chrono::milliseconds(50));
    const net::Route to_b{loopback(b.local_port()), true};
    char buf[2048];
    for (const char* text : {"first", "second"}) {
        ASSERT_FALSE(a.send(text, to_b));
        const auto got = b.recv(buf, sizeof buf);
        ASSERT_TRUE(got.got) << text << ": " << (got.error ? got.error->text : "nothing");
        EXPECT_EQ(std::string(buf, got.got->length), text);
        EXPECT_EQ(got.got->route.addr, *alloc.relayed) << "the peer sees the relayed address";
        // Let the ChannelBind success come back to `a`.
        tavun_test::eventually([&] {
            if (a.channel_bound(to_b.addr) == std::optional<bool>(true) && a.pending_requests() == 0) return true;
            a.recv(buf, sizeof buf);
            return false;
        }, std::chrono::milliseconds(0));
        EXPECT_EQ(a.channel_bound(to_b.addr), true) << "coturn's signed success binds the channel";
        EXPECT_EQ(a.pending_requests(), 0u);
    }
    // And back: the peer answers to the relayed address; `a` gets it via the relay.
    ASSERT_FALSE(b.send("back", {*alloc.relayed, false}));
    net::RecvResult back;
    tavun_test::eventually([&] {
        back = a.recv(buf, sizeof buf);
        return bool(back.got);
    }, std::chrono::milliseconds(0));
    ASSERT_TRUE(back.got);
    EXPECT_EQ(std::string(buf, back.got->length), "back");
    EXPECT_EQ(back.got->route, to_b);

    // 250 s on (past the 240 s renewal, before the server's 300 s
    // permission lifetime) traffic renews the binding; 310 s on (past half
    // the 600 s lifetime) the allocation.
    use_fake = true;
    const auto start = ice::Clock::now();
    for (const int later_s : {250, 310}) {
        fake = start + std::chrono::seconds(later_s);
        ASSERT_FALSE(a.send("later", to_b));
        EXPECT_EQ(a.pending_requests(), 1u) << later_s << " s: the binding (250) or the allocation (310) is renewed";
        const auto later = b.recv(buf, sizeof buf);
        ASSERT_TRUE(later.got);
        EXPECT_EQ(std::string(buf, later.got->length), "later");
        tavun_test::eventually([&] {
            if (a.pending_requests() == 0) return true;
            a.recv(buf, sizeof buf);
            return false;
        }, std::chrono::milliseconds(0));
        EXPECT_EQ(a.pending_requests(), 0u) << later_s << " s: coturn answered the renewal with integrity";
    }

    // ICE through the relay: `a` checks only relayed routes.
    auto pa = params(true, "aaaa", "bbbb");
    pa.relay_only = true;
    const auto pb = params(false, "bbbb", "aaaa");
    net::Net c = open_net();
    const Pair p = link(a, pa, {loopback(c.local_port())}, c, pb, {*alloc.relayed}, std::chrono::seconds(5));
    ASSERT_TRUE(p.a.route) << p.a.error;
    ASSERT_TRUE(p.b.route) << p.b.error;
    EXPECT_EQ(*p.a.route, (net::Route{loopback(c.local_port()), true}));
    EXPECT_EQ(*p.b.route, (net::Route{*alloc.relayed, false}));
    a.release();
}

}  // namespace
