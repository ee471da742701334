// TLS connections against openssl's own s_server and s_client on loopback,
// the stand-in libraries that lack a symbol, and TlsServer with the client
// of this module.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/tcp.h"
#include "tls/tls.h"
#include "tls_support.h"

using namespace tavun;
using tls::TlsServer;
using tls::TlsStream;
using tls::TlsVerify;

namespace {

// F_GETFD only asks about the descriptor and changes nothing. A closed or out-of-range number
// fails with EBADF; a failure with another errno still counts as open.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int connect_loopback(uint16_t port) {
    // Port 0 gets no special treatment here, so the tests assert a nonzero port before connecting.
    // The error detail is dropped: -1 is all that fetch_status sees, and it reports its own
    // message.
    net::IoResult<int> fd = net::tcp_connect("127.0.0.1", port, 5000);
    return fd ? *fd : -1;
}

// Reads until the end of the stream or an error; the error's text, if any,
// goes to `error`.
std::string read_all(TlsStream& s, std::string* error = nullptr, net::IoKind* kind = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        net::IoResult<size_t> n = s.read(buf, sizeof buf);
        // An error ends the loop but keeps the bytes read so far, so a caller that must tell a
        // full body from a cut one has to pass `error`. On a normal end neither out-parameter is
        // touched.
        if (!n) {
            if (error) *error = n.error().message;
            if (kind) *kind = n.error().kind;
            break;
        }
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// Fixture shared by the tests that need certificates. The directory is made once per suite because
// each key and certificate costs an openssl run. `certs` stays null without the openssl command,
// and cert(), key() and www_server() dereference it, so a test must run TLS_REQUIRE_OPENSSL()
// before using them.
class TlsPeers : public ::testing::Test {
protected:
    static inline tls_test::Certs* certs = nullptr;
    // Numbers the output files. It is static because gtest builds a new fixture object for each
    // test while the directory lives on; two servers of one test must not share a file, since
    // wait_for_port() would then read the other's port.
    static inline int servers = 0;
    static void SetUpTestSuite() {
        if (tls_test::openssl_available()) certs = new tls_test::Certs();
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        // Returns without skipping, so that TLS_REQUIRE_OPENSSL() in the test body decides between
        // a skip and a failure under CI. The fatal assertions below keep the body from running at
        // all.
        if (!tls_test::openssl_available()) return;
        ASSERT_TRUE(certs && certs->made) << "could not make the test certificates";
        ASSERT_NE(tls::ssl_library(), nullptr) << "the system libssl did not load";
    }
    std::string cert(const std::string& name) const { return certs->path(name + ".pem"); }
    std::string key(const std::string& name) const { return certs->path(name + ".key"); }

    // An s_server serving its status page with the given leaf (and the
    // sni.test leaf for that server name, any other name refused).
    std::unique_ptr<tls_test::OpensslProcess> www_server(const std::string& leaf, bool sni = false) {
        // Port 0 lets the kernel choose a free port, so several servers can run side by side. The
        // caller learns the number from wait_for_port().
        std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert(leaf), "-key", key(leaf),
                                         "-www"};
        if (sni) {
            // -servername_fatal turns a name mismatch into an aborted handshake instead of a
            // warning. The -cert2 and -key2 pair is what the server switches to when the name
            // matches; otherwise it would present `leaf`.
            for (const char* a : {"-servername", "sni.test", "-servername_fatal"}) args.push_back(a);
            for (const std::string& a : {std::string("-cert2"), cert("sni"), std::string("-key2"), key("sni")})
                args.push_back(a);
        }
        // The process is killed when the returned pointer goes, so the caller must hold it for as
        // long as it connects.
        auto p = std::make_unique<tls_test::OpensslProcess>(args, certs->path("s_server_" + std::to_string(++servers) + ".out"));
        return p;
    }
};

// One GET of the status page over a verified (or not) connection.
net::IoResult<std::string> fetch_status(const tls::SslLibrary* lib, uint16_t port, const std::string& name,
                                        const TlsVerify& verify) {
    int fd = connect_loopback(port);
    if (fd < 0) return net::IoError{net::IoKind::Os, "no TCP connection"};
    // connect_with takes over the descriptor, on failure too, so no path below closes `fd`.
    net::IoResult<TlsStream> s = TlsStream::connect_with(lib, fd, name, verify);
    if (!s) return s.error();
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    net::IoResult<size_t> w = s->write(get.data(), get.size());
    if (!w) return w.error();
    std::string error;
    std::string body = read_all(*s, &error);
    // A read error fails the whole fetch even when part of the page arrived, so an expected
    // success also proves that the stream ended properly.
    if (!error.empty()) return net::IoError{net::IoKind::Other, error};
    return body;
}

TEST_F(TlsPeers, VerificationModesAgainstOpensslServer) {
    TLS_REQUIRE_OPENSSL();
    // Both leaves carry the name good.test and differ only in their issuer. A failure against
    // `stranger` with that name therefore comes from the chain and not from the host name.
    auto trusted = www_server("good");
    auto stranger = www_server("stranger");
    // Both processes are already starting at this point, so the two waits overlap. A result of 0
    // means no ACCEPT line came, and the assertions then print what openssl wrote.
    uint16_t trusted_port = trusted->wait_for_port(), stranger_port = stranger->wait_for_port();
    ASSERT_NE(trusted_port, 0) << trusted->output();
    ASSERT_NE(stranger_port, 0) << stranger->output();
    std::string ca = cert("ca");
    struct Case {
        const char* what;
        bool trusted_server;
        const char* name;
        TlsVerify verify;
        const char* error;  // null: the status page must come back
    };
    const Case cases[] = {
        {"off, untrusted chain", false, "good.test", TlsVerify::no_verification(), nullptr},
        {"off, any name", true, "nobody.test", TlsVerify::no_verification(), nullptr},
        {"system roots do not hold the test CA", true, "good.test", TlsVerify::system_roots(),
         "TLS handshake with good.test failed"},
        {"CA file, right name", true, "good.test", TlsVerify::ca_file(ca), nullptr},
        {"CA file, wrong name", true, "wrong.test", TlsVerify::ca_file(ca), "TLS handshake with wrong.test failed"},
        {"CA file, untrusted chain", false, "good.test", TlsVerify::ca_file(ca),
         "TLS handshake with good.test failed"},
        {"CA file without host check, wrong name", true, "wrong.test", TlsVerify::ca_file_without_host_check(ca),
         nullptr},
        {"CA file without host check, untrusted chain", false, "good.test",
         TlsVerify::ca_file_without_host_check(ca), "TLS handshake with good.test failed"},
        {"CA file that does not exist", true, "good.test", TlsVerify::ca_file(certs->path("missing.pem")),
         nullptr /* checked below */},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This row is picked out by its path because its expected message is built at run time,
        // and the null in its `error` field would otherwise mean success. The message names the
        // file, with no handshake prefix.
        if (c.verify.ca_path() == certs->path("missing.pem")) {
            auto r = fetch_status(tls::ssl_library(), trusted_port, c.name, c.verify);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, certs->path("missing.pem") + ": could not load the CA certificates");
            continue;
        }
        auto r = fetch_status(tls::ssl_library(), c.trusted_server ? trusted_port : stranger_port, c.name, c.verify);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message;
            // s_server answers -www requests with the status line "HTTP/1.0 200 ok", so this text
            // shows that application data crossed the connection, beyond the handshake.
            EXPECT_NE(r->find("200 ok"), std::string::npos) << *r;
        }
    }
}

TEST_F(TlsPeers, ServerNameIsSentInEveryMode) {
    TLS_REQUIRE_OPENSSL();
    // The server aborts any handshake whose server name is not sni.test and
    // presents the sni.test certificate for that name.
    auto server = www_server("good", true);
    uint16_t port = server->wait_for_port();
    ASSERT_NE(port, 0) << server->output();
    struct Case {
        const char* name;
        TlsVerify verify;
        bool ok;
    };
    // With verification off, other.test can fail only because the server saw that name and refused
    // it. In the ca_file row the default leaf is for good.test, so the host check passes only if
    // the name sent made the server present the sni.test leaf.
    const Case cases[] = {
        {"sni.test", TlsVerify::no_verification(), true},
        {"other.test", TlsVerify::no_verification(), false},
        {"sni.test", TlsVerify::ca_file(cert("ca")), true},
        {"sni.test", TlsVerify::ca_file_without_host_check(cert("ca")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.verify.mode()));
        auto r = fetch_status(tls::ssl_library(), port, c.name, c.verify);
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().message);
    }
}

TEST_F(TlsPeers, StandInLibraries) {
    TLS_REQUIRE_OPENSSL();
    auto server = www_server("good");
    uint16_t port = server->wait_for_port();
    ASSERT_NE(port, 0) << server->output();
    std::string ca = cert("ca");
    const tls::SslLibrary* old_method = tls::load_ssl_library({TAVUN_TLS_SHIM_OLD_CLIENT_METHOD});
    const tls::SslLibrary* no_host = tls::load_ssl_library({TAVUN_TLS_SHIM_NO_SET1_HOST});
    const tls::SslLibrary* host_fails = tls::load_ssl_library({TAVUN_TLS_SHIM_SET1_HOST_FAILS});
    ASSERT_NE(old_method, nullptr);
    ASSERT_NE(no_host, nullptr);
    ASSERT_NE(host_fails, nullptr);
    EXPECT_FALSE(tls::can_check_host(no_host));
    EXPECT_TRUE(tls::can_check_host(old_method));
    struct Case {
        const char* what;
        const tls::SslLibrary* lib;
        const char* name;
        TlsVerify verify;
        const char* error;
    };
    // One server is enough. The untrusted chain is made from the client's side, by loading
    // other_ca while the server presents a leaf signed by ca. The text after "failed: " separates
    // a host check that could not be set up from a handshake that failed on verification.
    const Case cases[] = {
        {"SSLv23_client_method in place of TLS_client_method", old_method, "good.test", TlsVerify::ca_file(ca),
         nullptr},
        {"SSLv23_client_method still checks the name", old_method, "wrong.test", TlsVerify::ca_file(ca),
         "TLS handshake with wrong.test failed"},
        // Without SSL_set1_host the modes that check the name fail closed.
        {"no SSL_set1_host, CA file", no_host, "good.test", TlsVerify::ca_file(ca),
         "TLS handshake with good.test failed: this libssl cannot check host names"},
        {"no SSL_set1_host, system roots", no_host, "good.test", TlsVerify::system_roots(),
         "TLS handshake with good.test failed: this libssl cannot check host names"},
        {"no SSL_set1_host, no host check asked", no_host, "wrong.test", TlsVerify::ca_file_without_host_check(ca),
         nullptr},
        {"no SSL_set1_host, untrusted chain still refused", no_host, "good.test",
         TlsVerify::ca_file_without_host_check(cert("other_ca")), "TLS handshake with good.test failed"},
        {"SSL_set1_host refuses", host_fails, "good.test", TlsVerify::ca_file(ca),
         "TLS handshake with good.test failed: the host name check could not be set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = fetch_status(c.lib, port, c.name, c.verify);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_NE(r->find("200 ok"), std::string::npos);
        }
    }
}

// A plain TEST, since it needs neither certificates nor the openssl command, though the system's
// libssl.so.3 must load.
TEST(TlsLibrary, AbsentLibraryFailsEveryOperationAndClosesTheSocket) {
    EXPECT_EQ(tls::load_ssl_library({"/nonexistent/libssl.so.3"}), nullptr);
    EXPECT_EQ(tls::load_ssl_library({TAVUN_TLS_SHIM_NO_CLIENT_METHOD}), nullptr);
    // Only the first file that opens is used: a later good one is not tried.
    EXPECT_EQ(tls::load_ssl_library({TAVUN_TLS_SHIM_NO_CLIENT_METHOD, "libssl.so.3"}), nullptr);
    // A file that does not open is passed over and the next one is tried, unlike the case above,
    // where the first file opens but lacks a symbol and ends the search.
    EXPECT_NE(tls::load_ssl_library({"/nonexistent/libssl.so.3", "libssl.so.3"}), nullptr);

    // A socket pair supplies a real descriptor without a listening peer.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto client = TlsStream::connect_with(nullptr, pair[0], "good.test", TlsVerify::system_roots());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message, "OpenSSL (libssl) was not found");
    EXPECT_EQ(client.error().kind, net::IoKind::NotFound);
    // Checked before anything else opens a descriptor, because a reused number would look open.
    // Only pair[1] is left for this test to close.
    EXPECT_FALSE(fd_is_open(pair[0]));
    auto server = TlsServer::from_files(nullptr, "cert.pem", "key.pem");
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().message, "OpenSSL (libssl) was not found");
    close(pair[1]);
}

TEST_F(TlsPeers, ServerFilesAndTheirErrors) {
    TLS_REQUIRE_OPENSSL();
    std::string c = cert("good"), k = key("good");
    EXPECT_TRUE(TlsServer::from_files(c, k).ok());
    EXPECT_TRUE(TlsServer::load(c, k).ok());
    struct Case {
        std::string cert, key, error;
    };
    std::string missing = certs->path("missing.pem");
    // The rows cover a valid key of another certificate, a missing file and a file of the wrong
    // kind, in each position. When both files are the key, the certificate is the one reported.
    // The explicit length 3 keeps the NUL inside the name; a bare literal would end at "a".
    const Case cases[] = {
        {c, key("sni"), key("sni") + ": not the PEM private key of " + c},
        {c, missing, missing + ": not the PEM private key of " + c},
        {c, c, c + ": not the PEM private key of " + c},
        {missing, k, missing + ": not a PEM certificate chain"},
        {k, k, k + ": not a PEM certificate chain"},
        {std::string("a\0b", 3), k, "bad certificate file name"},
        {c, std::string("a\0b", 3), "bad key file name"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.error);
        auto r = TlsServer::from_files(t.cert, t.key);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, t.error);
    }
}

// Accepts one TLS connection, reads one line and answers it, on a thread.
struct OneShotServer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    // Written by the server thread without a lock, as is `error`, so read both only after join().
    std::string received;
    std::string error;

    template <class F>
    OneShotServer(std::shared_ptr<TlsServer> server, F&& serve) {
        auto l = net::tcp_listen("127.0.0.1", 0);
        // On failure `port` stays 0 and no thread starts; the test asserts on the port before it
        // runs a client.
        if (!l) return;
        listener = *l;
        port = net::local_port(listener);
        // The thread holds `this`, so the object must stay where it is until joined. The copied
        // shared_ptr keeps the TlsServer alive for as long as the thread runs. Starting it in the
        // constructor body means `received` and `error` already exist, though they are declared
        // after `thread`.
        thread = std::thread([this, server, serve = std::forward<F>(serve)]() mutable {
            auto fd = net::tcp_accept(listener);
            if (!fd) {
                error = fd.error().message;
                return;
            }
            // Set before accept() so that the handshake is covered as well as the reads in
            // `serve`.
            net::set_timeouts(*fd, 5000);
            auto s = server->accept(*fd);
            if (!s) {
                error = s.error().message;
                return;
            }
            serve(*s, *this);
        });
    }
    void join() {
        // The joinable() test lets the destructor call this again after the test has, and covers
        // an object whose thread did not start.
        if (thread.joinable()) thread.join();
    }
    ~OneShotServer() {
        // Joins first, because the thread may still be using the listener, and destroying a
        // joinable std::thread ends the program.
        join();
        if (listener >= 0) close(listener);
    }
};

void answer_line(TlsStream& s, OneShotServer& self) {
    char buf[256];
    // One line may arrive over several reads, such as "pi" and then "ng\n". If the stream ends or
    // fails before the newline, no reply is sent and `received` keeps the partial text.
    while (self.received.find('\n') == std::string::npos) {
        auto n = s.read(buf, sizeof buf);
        if (!n || *n == 0) return;
        self.received.append(buf, *n);
    }
    std::string reply = "pong\n";
    (void)s.write(reply.data(), reply.size());
}

TEST_F(TlsPeers, ServerAgainstOpensslClient) {
    TLS_REQUIRE_OPENSSL();
    auto server = TlsServer::from_files(cert("good"), key("good"));
    ASSERT_TRUE(server.ok()) << server.error().message;
    struct Case {
        const char* ca;
        bool ok;
    };
    for (const Case& c : {Case{"ca", true}, Case{"other_ca", false}}) {
        SCOPED_TRACE(c.ca);
        // Each case needs its own listener and thread, as one object serves a single connection;
        // the TlsServer itself is shared by both.
        OneShotServer one(*server, answer_line);
        ASSERT_NE(one.port, 0);
        std::string out = certs->path("s_client.out");
        // -quiet also makes s_client ignore the end of its input, which comes as soon as printf
        // exits; without that it could leave before "pong" arrives. -verify_return_error makes a
        // bad chain abort the handshake instead of only being printed.
        std::string cmd = "printf 'ping\\n' | openssl s_client -connect 127.0.0.1:" + std::to_string(one.port) +
                          " -servername good.test -verify_hostname good.test -verify_return_error -quiet -CAfile " +
                          cert(c.ca) + " >" + out + " 2>&1";
        (void)std::system(cmd.c_str());
        // The client has already exited, since std::system waits for it; the join makes the
        // thread's results readable.
        one.join();
        std::string text = tls_test::read_file(out);
        if (c.ok) {
            EXPECT_NE(text.find("pong"), std::string::npos) << text;
            EXPECT_EQ(one.received, "ping\n");
            EXPECT_EQ(one.error, "");
        } else {
            EXPECT_EQ(text.find("pong"), std::string::npos) << text;
            // The client rejects the chain during the handshake, so accept() fails on the server
            // side and answer_line does not run.
            EXPECT_EQ(one.error, "TLS handshake failed");
        }
    }
}

}  // namespace
