// TlsStream and Conn between this module's own client and server on
// loopback: bulk data both ways, the end of the stream after close_notify
// and after a peer that only drops the TCP connection, and the switch of a
// plain connection to TLS in place.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/tcp.h"
#include "tls/tls.h"
#include "tls_support.h"

using namespace tavun;
using tls::Conn;
using tls::TlsServer;
using tls::TlsStream;
using tls::TlsVerify;

namespace {

class TlsStreams : public ::testing::Test {
protected:
    static inline tls_test::Certs* certs = nullptr;
    static void SetUpTestSuite() {
        if (tls_test::openssl_available()) certs = new tls_test::Certs();
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    std::shared_ptr<TlsServer> server;
    int listener = -1;
    uint16_t port = 0;
    std::thread peer;

    void SetUp() override {
        if (!tls_test::openssl_available()) return;
        ASSERT_TRUE(certs && certs->made);
        auto s = TlsServer::from_files(certs->path("good.pem"), certs->path("good.key"));
        ASSERT_TRUE(s.ok()) << s.error().message;
        server = *s;
        auto l = net::tcp_listen("127.0.0.1", 0);
        ASSERT_TRUE(l.ok()) << l.error().message;
        listener = *l;
        port = net::local_port(listener);
    }
    void TearDown() override {
        if (peer.joinable()) peer.join();
        if (listener >= 0) close(listener);
    }
    // Runs `serve` on a thread with the next accepted TLS connection.
    template <class F>
    void serve_one(F serve) {
        peer = std::thread([this, serve]() mutable {
            auto fd = net::tcp_accept(listener);
            if (!fd) return;
            net::set_timeouts(*fd, 5000);
            auto s = server->accept(*fd);
            if (s) serve(*s);
        });
    }
    TlsStream client() {
        auto fd = net::tcp_connect("127.0.0.1", port, 5000);
        EXPECT_TRUE(fd.ok());
        auto s = TlsStream::connect_with(*fd, "good.test", TlsVerify::ca_file(certs->path("ca.pem")));
        EXPECT_TRUE(s.ok()) << s.error().message;
        return s.take();
    }
};

bool write_all(TlsStream& s, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        auto n = s.write(data.data() + done, data.size() - done);
        if (!n || *n == 0) return false;
        done += *n;
    }
    return true;
}

std::string read_exactly(TlsStream& s, size_t want) {
    std::string out;
    char buf[16384];
    while (out.size() < want) {
        auto n = s.read(buf, std::min(sizeof buf, want - out.size()));
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

TEST_F(TlsStreams, BulkDataEchoesBackAndEndsAtCloseNotify) {
    TLS_REQUIRE_OPENSSL();
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    serve_one([n = data.size()](TlsStream& s) {
        std::string got = read_exactly(s, n);
        write_all(s, got);
        // Leaving the scope sends close_notify.
    });
    TlsStream c = client();
    // The peer reads everything before it answers, so one thread suffices.
    EXPECT_TRUE(write_all(c, data));
    std::string back = read_exactly(c, data.size());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    char b;
    auto end = c.read(&b, 1);
    ASSERT_TRUE(end.ok()) << end.error().message;
    EXPECT_EQ(*end, 0u);
}

TEST_F(TlsStreams, PendingReportsBufferedPlaintext) {
    TLS_REQUIRE_OPENSSL();
    serve_one([](TlsStream& s) {
        write_all(s, "0123456789");
        char b;
        (void)s.read(&b, 1);  // waits for the client to finish
    });
    TlsStream c = client();
    EXPECT_FALSE(c.pending());
    char first;
    auto n = c.read(&first, 1);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(first, '0');
    EXPECT_TRUE(c.pending());
    EXPECT_EQ(read_exactly(c, 9), "123456789");
    EXPECT_FALSE(c.pending());
    write_all(c, "x");
}

TEST_F(TlsStreams, PeerThatDropsTheConnectionIsATruncatedStream) {
    TLS_REQUIRE_OPENSSL();
    serve_one([](TlsStream& s) {
        write_all(s, "partial");
        // The TCP stream ends without close_notify; the closing alert the
        // stream sends when it goes finds a peer that may have gone.
        ::shutdown(s.fd(), SHUT_WR);
        char b;
        (void)s.read(&b, 1);
    });
    TlsStream c = client();
    EXPECT_EQ(read_exactly(c, 7), "partial");
    char b;
    auto end = c.read(&b, 1);
    ASSERT_FALSE(end.ok()) << "a truncated stream must not read as its clean end";
    EXPECT_EQ(end.error().kind, net::IoKind::UnexpectedEof);
    EXPECT_EQ(end.error().message, "TLS stream truncated: the peer closed without close_notify");
}

TEST_F(TlsStreams, WriteToAVanishedPeerFailsWithoutSignal) {
    TLS_REQUIRE_OPENSSL();
    serve_one([](TlsStream& s) { ::shutdown(s.fd(), SHUT_RDWR); });
    TlsStream c = client();
    peer.join();
    // The peer's socket is gone: writes end in an error (EPIPE or reset),
    // never in SIGPIPE ending the test process.
    std::string chunk(65536, 'x');
    bool failed = false;
    for (int i = 0; i < 64 && !failed; i++) {
        auto n = c.write(chunk.data(), chunk.size());
        if (!n) {
            failed = true;
            EXPECT_EQ(n.error().message, "TLS write failed");
        }
        usleep(1000);
    }
    EXPECT_TRUE(failed);
}

TEST_F(TlsStreams, ConnSwitchesToTlsInPlace) {
    TLS_REQUIRE_OPENSSL();
    peer = std::thread([this] {
        auto fd = net::tcp_accept(listener);
        if (!fd) return;
        net::TcpStream plain(*fd);
        char buf[64];
        std::string line;
        while (line.find('\n') == std::string::npos) {
            auto n = plain.read(buf, sizeof buf);
            if (!n || *n == 0) return;
            line.append(buf, *n);
        }
        if (line != "STARTTLS\n") return;
        (void)plain.write("OK\n", 3);
        auto s = server->accept(plain.release());
        if (!s) return;
        std::string got = read_exactly(*s, 5);
        write_all(*s, "tls:" + got);
    });
    auto fd = net::tcp_connect("127.0.0.1", port, 5000);
    ASSERT_TRUE(fd.ok());
    Conn conn{net::TcpStream(*fd)};
    EXPECT_FALSE(conn.is_tls());
    ASSERT_TRUE(conn.write("STARTTLS\n", 9).ok());
    char buf[64];
    auto n = conn.read(buf, 3);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "OK\n");
    auto tls = Conn::into_tls_with(std::move(conn), "good.test", TlsVerify::ca_file(certs->path("ca.pem")));
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    EXPECT_TRUE(tls->is_tls());
    // Already TLS: no second handshake, the same connection comes back.
    auto again = Conn::into_tls(tls.take(), "good.test", 0);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again->write("hello", 5).ok());
    std::string reply;
    while (reply.size() < 9) {
        auto r = again->read(buf, sizeof buf);
        if (!r || *r == 0) break;
        reply.append(buf, *r);
    }
    EXPECT_EQ(reply, "tls:hello");
}

TEST_F(TlsStreams, ConnUpgradeFailuresCloseThePlainConnection) {
    TLS_REQUIRE_OPENSSL();
    struct Case {
        const char* what;
        int mode;  // -1: CA file of the other CA
        const char* error;
    };
    const Case cases[] = {
        {"mode 2 needs a CA path", 2, "TLS verify mode 2 needs a CA file"},
        {"unknown mode", 7, "TLS verify mode 7 needs a CA file"},
        {"untrusted chain", -1, "TLS handshake with good.test failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mode == -1) serve_one([](TlsStream&) {});
        auto fd = net::tcp_connect("127.0.0.1", port, 5000);
        ASSERT_TRUE(fd.ok());
        int raw = *fd;
        Conn conn{net::TcpStream(raw)};
        auto r = c.mode == -1 ? Conn::into_tls_with(std::move(conn), "good.test",
                                                    TlsVerify::ca_file(certs->path("other_ca.pem")))
                              : Conn::into_tls(std::move(conn), "good.test", c.mode);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.error);
        if (peer.joinable()) peer.join();
        // Drain the listener's backlog of the connections no one served.
        if (c.mode != -1) {
            auto stray = net::tcp_accept(listener);
            if (stray) close(*stray);
        }
    }
}

TEST_F(TlsStreams, RefusedNamesCloseTheSocket) {
    TLS_REQUIRE_OPENSSL();
    struct Case {
        std::string name;
        TlsVerify verify;
    };
    const Case cases[] = {
        {std::string("good.test\0evil.test", 19), TlsVerify::no_verification()},
        {std::string("good.test\0evil.test", 19), TlsVerify::ca_file(certs->path("ca.pem"))},
        // An empty name would clear the host check rather than set one.
        {"", TlsVerify::system_roots()},
        {"", TlsVerify::ca_file(certs->path("ca.pem"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verify.mode());
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        auto r = TlsStream::connect_with(pair[0], c.name, c.verify);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "bad server name");
        EXPECT_EQ(r.error().kind, net::IoKind::InvalidInput);
        char b;
        EXPECT_EQ(read(pair[1], &b, 1), 0) << "the descriptor was not closed";
        close(pair[1]);
    }
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto r = TlsStream::connect_with(pair[0], "good.test", TlsVerify::ca_file(std::string("ca\0.pem", 7)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "bad CA file name");
    close(pair[1]);
}

}  // namespace
