// The DTLS client against openssl s_server -dtls1_2 with the SRTP profile,
// with and without a cookie exchange and a client certificate: the keys
// exported equal openssl's -keymatexport; and the failures a wrong
// fingerprint or a silent server give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "oracle.h"
#include "stream/webrtc/dtls.h"
#include "stream/webrtc/srtp.h"
#include "support/oracle_process.h"

using namespace tavun::webrtc;
using webrtc_test::hex;

namespace {

// A connected loopback UDP socket.
class Udp : public dtls::Transport {
public:
    // Connecting fixes the peer, so send and recv need no address and the kernel drops datagrams
    // from other sources. It also lets an ICMP port unreachable come back as an error on this
    // socket.
    explicit Udp(int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Udp() override { ::close(fd_); }
    std::optional<std::string> send(std::string_view d) override {
        // Counted whether or not the datagram gets through, so resends add to it; the connect test
        // therefore checks only a lower bound.
        ++sends;
        // Before the server binds, the send may bounce; the timer resends.
        (void)::send(fd_, d.data(), d.size(), 0);
        return std::nullopt;
    }
    Received recv(std::chrono::milliseconds timeout) override {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 0 on a time-out and -1 on an error; both come back as an empty result, which
        // the caller sees as nothing received.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut
        // short.
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return {};  // ICMP port unreachable before the server is up
        return {"", std::string(buf, static_cast<size_t>(n))};
    }
    int sends = 0;

private:
    int fd_ = -1;
};

// openssl s_server with its output in a file and its standard input held
// open, on a port the system gives it (read from the socket it holds).
class Server {
public:
    // The options must be complete before the fork's child execs. The parent keeps only the write
    // end of the pipe: while that is open, openssl sees no end of file on its standard input.
    Server(const std::string& dir, bool cookie, bool client_cert) : out_(dir + "/out.txt") {
        int in[2];
        EXPECT_EQ(::pipe(in), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            // O_TRUNC matters because the cases of one test share a directory: without it,
            // keying_material() could find the line of the previous server. Descriptors 1 and 2
            // share this one open file, hence one offset, and do not overwrite each other.
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // 60 bytes is what the SRTP profile takes: two 16-byte keys and two 14-byte salts.
            std::vector<std::string> argv = {"openssl", "s_server", "-dtls1_2", "-4", "-accept", "127.0.0.1:0",
                                             "-cert", dir + "/cert.pem", "-key", dir + "/key.pem",
                                             "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                             "-use_srtp", "SRTP_AES128_CM_SHA1_80",
                                             "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
            // With -listen openssl answers the first ClientHello with a HelloVerifyRequest, which
            // is the cookie exchange.
            if (cookie) argv.push_back("-listen");
            // -verify asks the client for a certificate but does not insist on one, so the test
            // looks for its subject in the output.
            if (client_cert) argv.insert(argv.end(), {"-verify", "1"});
            std::vector<char*> args;
            // These pointers lead into the strings of argv, so argv must not grow after this
            // point.
            for (std::string& s : argv) args.push_back(s.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
        port_ = net_test::held_port(pid_, 0, SOCK_DGRAM);
        EXPECT_GT(port_, 0) << "openssl s_server did not start";
    }
    int port() const { return port_; }
    ~Server() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(stdin_);
    }
    // Reads the whole file anew on each call, as the running server may still be adding to it.
    std::string output() const {
        std::ifstream f(out_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The hex keying material openssl printed, once it has.
    std::string keying_material() const {
        // Up to 100 tries 30 ms apart, about 3 s; after that the empty result makes the comparison
        // fail instead of hanging the test.
        for (int i = 0; i < 100; ++i) {
            const std::string o = output();
            const size_t at = o.find("Keying material: ");
            // The newline must be there too, or a half-written line could be taken for the whole
            // key.
            if (at != std::string::npos && o.find('\n', at) != std::string::npos) {
                // 17 is the length of "Keying material: ". The digits are then lower-cased to
                // compare equal to the output of hex().
                std::string h = o.substr(at + 17, o.find('\n', at) - at - 17);
                for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return h;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return {};
    }

private:
    std::string out_;
    int pid_ = -1, stdin_ = -1, port_ = 0;
};

std::string shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        // c is an int so that the byte 0xFF stays distinct from EOF.
        for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    return out;
}

class DtlsConnect : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/webrtc_dtls_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The key has to be an EC one: the server is limited to an ECDHE-ECDSA cipher, which an
        // RSA certificate could not serve.
        shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=server "
              "-keyout " + dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null");
        // openssl prints a name, "=" and then upper-case hex pairs joined by ":"; the part after
        // "=" is kept, less its newline.
        const std::string fp = shell("openssl x509 -in " + dir_ + "/cert.pem -noout -fingerprint -sha256");
        fingerprint_ = fp.substr(fp.find('=') + 1);
        while (!fingerprint_.empty() && fingerprint_.back() == '\n') fingerprint_.pop_back();
    }
    void TearDown() override { shell("rm -rf " + dir_); }
    std::string dir_, fingerprint_;
};

TEST_F(DtlsConnect, AgainstOpensslTheExportedKeysAgree) {
    NET_REQUIRE("openssl");
    std::string error;
    const auto local = Certificate::generate(error);
    ASSERT_TRUE(local) << error;
    struct Case {
        bool cookie, client_cert;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        Server server(dir_, c.cookie, c.client_cert);
        Udp udp(server.port());
        // Lower-case hex in the description matches.
        std::string lower = fingerprint_;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto r = dtls::connect(udp, *local, lower, std::chrono::milliseconds(200));
        ASSERT_TRUE(r.dtls) << r.error << "\n" << server.output();
        const dtls::Dtls& d = *r.dtls;
        // A cookie exchange costs a second ClientHello.
        EXPECT_GE(udp.sends, c.cookie ? 3 : 2);
        // The exporter's block is laid out as both keys, then both salts, client first: 16 + 16 +
        // 14 + 14 = 60 bytes, or 120 hex digits. Joining them in another order would not match.
        EXPECT_EQ(hex(d.client_key + d.server_key + d.client_salt + d.server_salt), server.keying_material())
            << server.output();
        if (c.client_cert) {
            EXPECT_NE(server.output().find("subject=CN = tavun"), std::string::npos) << server.output();
        }
        // The keys drive SRTP: what the client protects opens with the same keys.
        srtp::Sender s(d.client_key, d.client_salt);
        // The receiver takes the client's pair, not the server's, because it plays the far end of
        // what the client sends.
        srtp::RtpReceiver rx(d.client_key, d.client_salt);
        // The explicit 12 keeps the zero bytes, at which a plain C string would end. The header
        // reads version 2, payload type 96, sequence number 1, timestamp 0, SSRC 1.
        const std::string packet = std::string("\x80\x60\x00\x01\0\0\0\0\0\0\0\1", 12) + "media";
        EXPECT_EQ(rx.unprotect(*s.protect_rtp(packet))->packet, packet);
        const std::string alert = r.dtls->close_notify();
        // 15 is the alert record type, fefd is DTLS 1.2 and 0001 is epoch 1, so the alert goes out
        // under the negotiated keys.
        EXPECT_EQ(hex(alert.substr(0, 5)), "15fefd0001");
        // A 13-byte record header, the 2-byte alert, and 24 bytes of AES-GCM overhead: an 8-byte
        // explicit nonce and a 16-byte tag, 39 in all.
        EXPECT_EQ(alert.size(), 13u + 2 + 24);
    }
}

TEST_F(DtlsConnect, RefusesAWrongOrMissingFingerprint) {
    NET_REQUIRE("openssl");
    std::string error;
    const auto local = Certificate::generate(error);
    ASSERT_TRUE(local);
    Server server(dir_, false, false);
    const int port = server.port();
    Udp udp(port);
    std::string wrong = fingerprint_;
    // Changes one digit and keeps it valid hex, so the refusal comes from the value and not from
    // the format.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    auto r = dtls::connect(udp, *local, wrong, std::chrono::milliseconds(200));
    EXPECT_FALSE(r.dtls);
    EXPECT_EQ(r.error, "DTLS: the peer certificate does not match the SDP fingerprint");
    // Separators other than ":" do not match either.
    std::string dashes = fingerprint_;
    for (char& ch : dashes)
        if (ch == ':') ch = '-';
    // A new socket has its own source port, so the server does not take this handshake for a
    // continuation of the refused one.
    Udp udp2(port);
    r = dtls::connect(udp2, *local, dashes, std::chrono::milliseconds(200));
    EXPECT_EQ(r.error, "DTLS: the peer certificate does not match the SDP fingerprint");
    // An empty fingerprint must not pass as "nothing to compare"; it has an error text of its own.
    r = dtls::connect(udp2, *local, "", std::chrono::milliseconds(200));
    EXPECT_EQ(r.error, "DTLS: no fingerprint to check the peer certificate against");
}

// A transport that never answers: seven sends, then the time-out.
class Silent : public dtls::Transport {
public:
    std::optional<std::string> send(std::string_view) override {
        ++sends;
        return std::nullopt;
    }
    // Returns at once without waiting out the timeout, so the attempts follow each other without
    // real delay.
    Received recv(std::chrono::milliseconds) override { return {}; }
    int sends = 0;
};

TEST(Dtls, SilentServerTimesOutAfterSevenAttempts) {
    std::string error;
    const auto local = Certificate::generate(error);
    ASSERT_TRUE(local);
    Silent t;
    // "AA" is only there to be non-empty: no certificate arrives to compare it with, and an empty
    // one would give the missing-fingerprint error.
    const auto r = dtls::connect(t, *local, "AA", std::chrono::milliseconds(1));
    EXPECT_EQ(r.error, "DTLS: the handshake timed out");
    EXPECT_EQ(t.sends, 7);
}

TEST(Dtls, PrfMatchesAnIndependentOne) {
    PY_REQUIRE("hmac");
    const auto out = webrtc_test::run_python(R"(
import hmac, hashlib, sys
secret, label, seed = bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), bytes.fromhex(sys.argv[3])
a, out = label + seed, b''
while len(out) < 100:
    a = hmac.new(secret, a, hashlib.sha256).digest()
    out += hmac.new(secret, a + label + seed, hashlib.sha256).digest()
print(out[:100].hex())
)", {hex("secret bytes"), "key expansion", hex("seed bytes")});
    ASSERT_EQ(out.size(), 1u);
    // 100 is not a multiple of the 32-byte SHA-256 output: four blocks make 128 bytes and the last
    // is cut, so the truncation is tested as well as the chaining.
    EXPECT_EQ(hex(dtls::prf("secret bytes", "key expansion", "seed bytes", 100)), out[0]);
}

}  // namespace
