// The DTLS server: against openssl s_client -dtls1_2 with the SRTP profile
// (the keys exported equal openssl's -keymatexport; a client without a
// certificate is refused), our own client against it over a link that
// loses chosen datagrams (each flight recovers by retransmission, the last
// one through `repeats_handshake`), the fingerprint check, and the
// ClientHello reader over a table of bodies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "oracle.h"
#include "stream/webrtc/dtls.h"
#include "stream/webrtc/srtp.h"
#include "support/oracle_process.h"
#include "support/eventually.h"

using namespace tavun::webrtc;
using webrtc_test::hex;
using std::chrono::milliseconds;

namespace {

// Runs dtls::accept against two kinds of client and compares the secrets and errors that both
// sides end up with. Bound and Client connect it to an openssl process over loopback UDP, with the
// process's output read from a file. Link joins it to dtls::connect in memory, with the client on
// a second thread and accept on the test's thread; a test sets up the link's faults before that
// thread starts and reads the client's result after joining it. The last test needs no transport
// and hands hand-built ClientHello bodies to the parser.
std::string shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    return out;
}

// A file that cannot be opened yet gives an empty string, so callers may poll before the client
// has created it.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A loopback UDP socket on a port the system gives it that answers whoever
// sent last.
class Bound : public dtls::Transport {
public:
    // fd_ is declared before port_ and so is initialised first, which the port lookup depends on.
    Bound() : fd_(net_test::bind_loopback(SOCK_DGRAM)), port_(net_test::local_port(fd_)) { EXPECT_GT(port_, 0); }
    ~Bound() override { ::close(fd_); }
    int port() const { return port_; }
    // Before the first datagram has arrived there is no address to answer, and what is sent is
    // dropped without an error.
    std::optional<std::string> send(std::string_view d) override {
        if (peer_len_) (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer_), peer_len_);
        return std::nullopt;
    }
    Received recv(milliseconds timeout) override {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
        char buf[65536];
        // recvfrom reads this as the room available and writes back the length used, so it is set
        // again before each call.
        peer_len_ = sizeof peer_;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer_), &peer_len_);
        if (n < 0) return {};
        return {"", std::string(buf, static_cast<size_t>(n))};
    }

private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in peer_{};
    socklen_t peer_len_ = 0;
};

// openssl s_client with its output in a file and its standard input held open.
class Client {
public:
    // Starts the process with its output truncated to a fresh file, so a later case in the same
    // directory does not read the text of an earlier one.
    Client(const std::string& dir, int port, bool cert, bool srtp) : out_(dir + "/client.txt") {
        // s_client ends when its standard input does. The parent keeps the write end open and
        // writes nothing, so the client stays up until the destructor kills it.
        int in[2];
        EXPECT_EQ(::pipe(in), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<std::string> argv = {"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(port),
                                             "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                             "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
            if (srtp) argv.insert(argv.end(), {"-use_srtp", "SRTP_AES128_CM_SHA1_80"});
            if (cert) argv.insert(argv.end(), {"-cert", dir + "/cert.pem", "-key", dir + "/key.pem"});
            // The pointers are collected after the optional arguments are in place, because
            // growing argv may move its strings and leave earlier pointers dangling.
            std::vector<char*> args;
            for (std::string& s : argv) args.push_back(s.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    // Kills before waiting, as the client does not leave by itself while its input is open;
    // waitpid then reaps it so that no zombie remains.
    ~Client() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(stdin_);
    }
    std::string output() const { return read_file(out_); }
    // Polls the output for up to 100 x 30 ms, about 3 seconds, since openssl may print after
    // accept has returned. The closing newline is required too, or a half-written line could be
    // taken for the whole value. An empty result means the time ran out.
    std::string keying_material() const {
        for (int i = 0; i < 100; ++i) {
            const std::string o = output();
            const size_t at = o.find("Keying material: ");
            if (at != std::string::npos && o.find('\n', at) != std::string::npos) {
                // 17 is the length of the label searched for, so the value runs from there to the
                // end of the line.
                std::string h = o.substr(at + 17, o.find('\n', at) - at - 17);
                // openssl prints capitals, while hex() gives lower case.
                for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return h;
            }
            std::this_thread::sleep_for(milliseconds(30));
        }
        return {};
    }

private:
    std::string out_;
    int pid_ = -1, stdin_ = -1;
};

TEST(DtlsAccept, AgainstOpensslClient) {
    NET_REQUIRE("openssl");
    char tmpl[] = "/tmp/webrtc_dtls_server_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=client "
          "-keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
    const std::string fp = shell("openssl x509 -in " + dir + "/cert.pem -noout -fingerprint -sha256");
    // The value stands after the "=" of openssl's output line; the trailing newline has to go, as
    // accept compares the fingerprint with the certificate's.
    std::string fingerprint = fp.substr(fp.find('=') + 1);
    while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
    std::string error;
    const auto local = Certificate::generate(error);
    ASSERT_TRUE(local) << error;
    struct Case {
        bool client_cert, srtp;
        const char* error;  // empty: the handshake completes
    };
    for (const Case c : {Case{true, true, ""}, Case{false, true, "DTLS: the client sent no certificate"},
                         Case{true, false, "DTLS: the client did not offer SRTP_AES128_CM_HMAC_SHA1_80 (use_srtp)"}}) {
        Bound udp;
        // The socket is bound before the client starts, so a ClientHello sent before accept is
        // called waits in the kernel's buffer.
        Client client(dir, udp.port(), c.client_cert, c.srtp);
        auto r = dtls::accept(udp, *local, fingerprint, milliseconds(200));
        if (*c.error) {
            EXPECT_FALSE(r.dtls);
            EXPECT_EQ(r.error, c.error) << client.output();
            // openssl reads the fatal alert.
            tavun_test::eventually([&] { return client.output().find("alert handshake failure") != std::string::npos; },
                                   milliseconds(30));
            // The file is searched once more after the wait, so that a timeout shows up as a
            // failure along with the client's output.
            EXPECT_NE(client.output().find("alert handshake failure"), std::string::npos) << client.output();
            continue;
        }
        ASSERT_TRUE(r.dtls) << r.error << "\n" << client.output();
        const dtls::Dtls& d = *r.dtls;
        EXPECT_TRUE(d.server);
        // openssl exports the same 60 bytes in the same order: both keys, then both salts, client
        // first.
        EXPECT_EQ(hex(d.client_key + d.server_key + d.client_salt + d.server_salt), client.keying_material()) << client.output();
        // The accessors depend on the role: for a server, local means the server's half and remote
        // the client's.
        EXPECT_EQ(d.local_key(), d.server_key);
        EXPECT_EQ(d.remote_salt(), d.client_salt);
        // openssl saw our certificate and the SRTP profile.
        EXPECT_NE(client.output().find("CN = tavun"), std::string::npos) << client.output();
        EXPECT_NE(client.output().find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos)
            << client.output();
    }
    shell("rm -rf " + dir);
}

// Two ends of an in-memory datagram link; each direction drops the
// datagrams whose ordinal numbers (from 0) it is given, and may change
// each datagram on its way.
struct Link {
    // One way of the link. The lock covers the queue, the counter and the hooks, so a hook runs
    // for one datagram at a time, on the sender's thread.
    struct Direction {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::string> queue;
        std::set<int> drop;
        std::set<int> twice;  // delivered two times over
        std::function<bool(std::string_view)> lose;  // drops the datagrams it says
        std::function<void(std::string&)> edit;
        // Counts lost datagrams as well, so the ordinals in drop and twice refer to what was sent,
        // not to what arrived.
        int sent = 0;
    };
    Direction to_server, to_client;

    // One side's view of the link: it sends into one direction and receives from the other. Loss
    // is not reported to the sender, just as with UDP.
    class End : public dtls::Transport {
    public:
        End(Direction& out, Direction& in) : out_(out), in_(in) {}
        std::optional<std::string> send(std::string_view d) override {
            std::lock_guard<std::mutex> g(out_.lock);
            // The counter moves on whether or not the datagram is lost. A datagram dropped by
            // number does not reach the lose hook, so a hook with state of its own does not count
            // it.
            const bool lost = out_.drop.count(out_.sent++) || (out_.lose && out_.lose(d));
            if (!lost) {
                std::string copy(d);
                if (out_.edit) out_.edit(copy);
                // sent has already been raised, so sent - 1 is this datagram's number. The copy is
                // made after the edit, and both deliveries carry the same bytes.
                if (out_.twice.count(out_.sent - 1)) out_.queue.push_back(copy);
                out_.queue.push_back(std::move(copy));
            }
            out_.ready.notify_all();
            return std::nullopt;
        }
        Received recv(milliseconds timeout) override {
            std::unique_lock<std::mutex> g(in_.lock);
            // The predicate is checked under the lock, so a datagram queued before the wait began
            // is taken at once, and a wake-up for a lost one goes back to waiting.
            if (!in_.ready.wait_for(g, timeout, [&] { return !in_.queue.empty(); })) return {};
            std::string d = std::move(in_.queue.front());
            in_.queue.pop_front();
            return {"", std::move(d)};
        }

    private:
        Direction& out_;
        Direction& in_;
    };
    // The two ends are crossed: what is the client's outgoing direction is the server's incoming
    // one.
    End client{to_server, to_client}, server{to_client, to_server};
};

TEST(DtlsAccept, OurClientRecoversEveryLostFlight) {
    std::string error;
    const auto client_cert = Certificate::generate(error), server_cert = Certificate::generate(error);
    ASSERT_TRUE(client_cert && server_cert) << error;
    // Client datagrams: 0 the first ClientHello, 1 the one with the cookie,
    // 2 the key exchange flight. Server datagrams: 0 HelloVerifyRequest, 1
    // ServerHello to ServerHelloDone, 2 ChangeCipherSpec and Finished.
    // Retransmissions count too: in "several" the server's datagram 2 is
    // its second ServerHello flight, and the final one gets through. The
    // server's last flight is told by its content (it opens with the
    // ChangeCipherSpec record), as a slow client makes the server repeat
    // its ServerHello flight first.
    struct Case {
        const char* name;
        std::set<int> client_drops, server_drops;
        bool final_repeated;
    };
    // When no timer fires early, "several" runs like this: client 0 is lost, client 1 draws the
    // HelloVerifyRequest, client 2 with the cookie is lost and client 3 gets through; server 1 and
    // 2 are lost and server 3 arrives.
    const Case cases[] = {
        {"nothing lost", {}, {}, false},
        {"first ClientHello", {0}, {}, false},
        {"HelloVerifyRequest", {}, {0}, false},
        {"ClientHello with the cookie", {1}, {}, false},
        {"ServerHello flight", {}, {1}, false},
        {"key exchange flight", {2}, {}, false},
        {"server's last flight", {}, {}, true},
        {"several", {0, 2}, {1, 2}, false},
    };
    for (const Case& c : cases) {
        Link link;
        link.to_server.drop = c.client_drops;
        link.to_client.drop = c.server_drops;
        if (c.final_repeated) {
            bool lost_once = false;
            // The hook keeps its own copy of the flag, and mutable lets it change that copy
            // between calls. It returns true for the first datagram that opens with
            // ChangeCipherSpec and false from then on, so the repeated flight gets through.
            link.to_client.lose = [lost_once](std::string_view d) mutable {
                if (lost_once || d.empty() || static_cast<uint8_t>(d[0]) != dtls::kChangeCipherSpec) return false;
                return lost_once = true;
            };
        }
        dtls::ConnectResult client;
        // Atomic because the loop below reads it while the client's thread is still running; the
        // client's result itself is read after the join.
        std::atomic<bool> client_done{false};
        std::thread t([&] {
            client = dtls::connect(link.client, *client_cert, server_cert->fingerprint, milliseconds(20));
            client_done = true;
        });
        auto server = dtls::accept(link.server, *server_cert, client_cert->fingerprint, milliseconds(20));
        // What the session does after the link-up: a repeated last client
        // flight gets the final flight again.
        int repeats = 0;
        // accept returns once its last flight has been sent, without knowing whether it arrived.
        // If that flight was lost, the client sends its own again and can finish only if somebody
        // still answers, so the loop runs until connect has returned. It is skipped when accept
        // failed.
        while (server.dtls && !client_done) {
            auto r = link.server.recv(milliseconds(10));
            if (r.bytes && server.dtls->repeats_handshake(*r.bytes)) {
                ++repeats;
                // The stored flight is sent again as it was, with no new handshake state.
                link.server.send(server.dtls->final_flight);
            }
        }
        t.join();
        ASSERT_TRUE(server.dtls) << c.name << ": " << server.error;
        ASSERT_TRUE(client.dtls) << c.name << ": " << client.error;
        EXPECT_EQ(client.dtls->client_key, server.dtls->client_key) << c.name;
        EXPECT_EQ(client.dtls->server_salt, server.dtls->server_salt) << c.name;
        EXPECT_EQ(client.dtls->peer_certificate, server_cert->der) << c.name;
        EXPECT_EQ(server.dtls->peer_certificate, client_cert->der) << c.name;
        // Duplicates may make the client repeat its flight in other cases too.
        if (c.final_repeated) {
            EXPECT_GT(repeats, 0) << c.name;
        }
        // Each side's SRTP opens with the other's remote keys.
        srtp::Sender s(server.dtls->local_key(), server.dtls->local_salt());
        srtp::RtpReceiver rx(client.dtls->remote_key(), client.dtls->remote_salt());
        // A 12-byte RTP header: version 2, payload type 96, sequence 1, timestamp 0 and SSRC 1.
        // The explicit length keeps its zero bytes.
        const std::string packet = std::string("\x80\x60\x00\x01\0\0\0\0\0\0\0\1", 12) + "media";
        const auto opened = rx.unprotect(*s.protect_rtp(packet));
        ASSERT_TRUE(opened) << c.name;
        EXPECT_EQ(opened->packet, packet) << c.name;
        // A plaintext handshake record, which anyone could send, gets nothing.
        dtls::RecordLayer plain;
        // The record is at epoch 0, so it proves no knowledge of the keys; answering it would let
        // a stranger draw flights out of a finished connection.
        EXPECT_FALSE(server.dtls->repeats_handshake(plain.seal(dtls::kHandshake, dtls::handshake_header(20, 5, 0)))) << c.name;
        EXPECT_FALSE(client.dtls->repeats_handshake(plain.seal(dtls::kHandshake, dtls::handshake_header(20, 5, 0)))) << c.name;
        // The client's close_notify opens under the server's keys.
        bool alert = false;
        // Asking for epoch 1 as well as the type shows that the alert was encrypted; a clear one
        // would parse too, but at epoch 0.
        for (const dtls::Record& r : dtls::parse_records(client.dtls->close_notify(), server.dtls->records))
            alert = alert || (r.epoch == 1 && r.type == dtls::kAlert);
        EXPECT_TRUE(alert) << c.name;
    }
}

// A first ClientHello that reaches the server twice (the client sent it
// again before the answer came) is answered twice with the same cookie: the
// second HelloVerifyRequest reaches the client after its hello with the
// cookie has gone, and the handshake goes on rather than failing.
TEST(DtlsAccept, ARepeatedHelloVerifyRequestWithTheSameCookieIsARetransmission) {
    std::string error;
    const auto client_cert = Certificate::generate(error), server_cert = Certificate::generate(error);
    ASSERT_TRUE(client_cert && server_cert) << error;
    Link link;
    // The duplicate comes from the link itself and does not depend on a timer: with 200 ms waits
    // on both sides, a retransmission seldom gets in between.
    link.to_server.twice = {0};
    dtls::ConnectResult client;
    std::thread t([&] { client = dtls::connect(link.client, *client_cert, server_cert->fingerprint, milliseconds(200)); });
    const auto server = dtls::accept(link.server, *server_cert, client_cert->fingerprint, milliseconds(200));
    t.join();
    EXPECT_TRUE(server.dtls) << server.error;
    EXPECT_TRUE(client.dtls) << client.error;
}

// The client's certificate crosses in clear, so matching it against the
// fingerprint proves nothing without its CertificateVerify: one flipped
// bit at the end of that signature (the DER stays well-formed) is refused.
TEST(DtlsAccept, RefusesACertificateVerifyThatDoesNotVerify) {
    std::string error;
    const auto client_cert = Certificate::generate(error), server_cert = Certificate::generate(error);
    ASSERT_TRUE(client_cert && server_cert) << error;
    Link link;
    bool tampered = false;
    // Walks the records of a datagram, since the client's flight packs several into one. A
    // repeated flight passes through here again, so its signature is altered as well and a
    // retransmission cannot rescue the handshake.
    link.to_server.edit = [&](std::string& d) {
        for (size_t at = 0; at + 13 <= d.size();) {
            // The record length is the last two bytes of the 13-byte header, high byte first.
            const size_t len = (static_cast<uint8_t>(d[at + 11]) << 8) | static_cast<uint8_t>(d[at + 12]);
            const bool epoch0 = d[at + 3] == 0 && d[at + 4] == 0;
            if (at + 13 + len > d.size()) break;
            // A handshake type of 15 is the CertificateVerify. The epoch test keeps encrypted
            // records out, where a byte equal to 15 would mean nothing.
            if (d[at] == dtls::kHandshake && epoch0 && len > 12 && d[at + 13] == 15) {
                // The last byte of the record is the end of the signature's second number, so no
                // DER length or tag changes.
                d[at + 13 + len - 1] ^= 1;
                tampered = true;
            }
            at += 13 + len;
        }
    };
    dtls::ConnectResult client;
    std::thread t([&] { client = dtls::connect(link.client, *client_cert, server_cert->fingerprint, milliseconds(5)); });
    const auto server = dtls::accept(link.server, *server_cert, client_cert->fingerprint, milliseconds(5));
    t.join();
    // Shows that the hook met the message; otherwise a refusal for some other cause could be
    // mistaken for the one under test.
    EXPECT_TRUE(tampered);
    EXPECT_FALSE(server.dtls);
    EXPECT_EQ(server.error, "DTLS: the client certificate verify signature is invalid");
    EXPECT_EQ(client.error, "DTLS: the peer sent a fatal alert (40)");
}

TEST(DtlsAccept, RefusesACertificateThatIsNotTheFingerprints) {
    std::string error;
    const auto client_cert = Certificate::generate(error), server_cert = Certificate::generate(error),
               other = Certificate::generate(error);
    ASSERT_TRUE(client_cert && server_cert && other) << error;
    Link link;
    dtls::ConnectResult client;
    std::thread t([&] { client = dtls::connect(link.client, *client_cert, server_cert->fingerprint, milliseconds(5)); });
    // The client proves possession of its own key correctly, but accept was told to expect the
    // fingerprint of a third certificate.
    const auto server = dtls::accept(link.server, *server_cert, other->fingerprint, milliseconds(5));
    t.join();
    EXPECT_FALSE(server.dtls);
    EXPECT_EQ(server.error, "DTLS: the peer certificate does not match the SDP fingerprint");
    // The server's alert ends the client's wait.
    EXPECT_EQ(client.error, "DTLS: the peer sent a fatal alert (40)");
    Link quiet;
    // Nobody sends on this link, and the error is still about the fingerprint: an empty one is
    // refused before any waiting for a ClientHello.
    EXPECT_EQ(dtls::accept(quiet.server, *server_cert, "", milliseconds(1)).error,
              "DTLS: no fingerprint to check the peer certificate against");
    EXPECT_EQ(dtls::accept(quiet.server, *server_cert, other->fingerprint, milliseconds(1)).error, "DTLS: no ClientHello arrived");
}

std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// One extension: a two-byte type, a two-byte length and the body.
std::string ext(uint16_t type, const std::string& body) { return be16(type) + be16(body.size()) + body; }

// A ClientHello body from its parts.
std::string hello(const std::string& cookie, const std::string& suites, const std::string& extensions, bool with_extensions = true) {
    std::string b = "\xFE\xFD" + std::string(32, 'R');
    // The session id is empty, so the cookie's length byte is at offset 35 and the cookie itself
    // starts at 36.
    b += '\0';
    b += static_cast<char>(cookie.size());
    b += cookie;
    b += be16(suites.size()) + suites;
    b += std::string("\x01\x00", 2);
    // Without the flag the block is left out along with its length, whereas an empty extensions
    // string still writes a length of 0.
    if (with_extensions) b += be16(extensions.size()) + extensions;
    return b;
}

// Checks the parser's two kinds of answer: a body whose lengths do not add up gives no result,
// while a well-formed hello that lacks something we need does parse, with the matching flag false.
TEST(DtlsAccept, ClientHelloReader) {
    const std::string suite = std::string("\xC0\x2B", 2), scsv = std::string("\x00\xFF", 2);
    // A list of 4 bytes with two groups. 0x0017 is P-256 and comes second, so the reader has to go
    // beyond the first entry; the signature and SRTP lists below put theirs second as well.
    const std::string groups = ext(0x000A, std::string("\x00\x04\x00\x1D\x00\x17", 6));
    const std::string sigs = ext(0x000D, std::string("\x00\x04\x08\x04\x04\x03", 6));
    const std::string srtp = ext(0x000E, std::string("\x00\x04\x00\x07\x00\x01\x00", 7));
    const std::string ems = ext(0x0017, ""), points = ext(0x000B, std::string("\x01\x00", 2));
    const std::string all = groups + sigs + srtp + ems + points;
    struct Case {
        const char* name;
        std::string body;
        bool parses;
        // In the same order as the fields gathered into the vector at the end; the flags mean
        // nothing when parses is false.
        bool suite, p256, ecdsa, srtp, ems, reneg, points;
        std::string cookie;
    };
    const std::string whole = hello("ck", suite + scsv, all);
    // An absent group or signature list counts as support, so p256 and ecdsa are true without
    // extensions, while srtp and ems need theirs. Renegotiation is signalled by suite 0x00FF in
    // the first case and by extension 0xFF01 in the third. The cuts follow the layout: 20 bytes
    // end inside the random, 36 just after the cookie's length, and 40 just after the suite list's
    // length.
    const Case cases[] = {
        {"everything", whole, true, true, true, true, true, true, true, true, "ck"},
        {"no extensions at all", hello("", suite, "", false), true, true, true, true, false, false, false, false, ""},
        {"other suite, curve and signature",
         hello("", std::string("\xC0\x2F", 2),
               ext(0x000A, std::string("\x00\x02\x00\x1D", 4)) + ext(0x000D, std::string("\x00\x02\x08\x04", 4)) +
                   ext(0xFF01, std::string("\x00", 1))),
         true, false, false, false, false, false, true, false, ""},
        {"SRTP without our profile", hello("", suite, ext(0x000E, std::string("\x00\x02\x00\x07\x00", 5))), true, true, true,
         true, false, false, false, false, ""},
        {"odd suite list", hello("", std::string("\xC0\x2B\x00", 3), ""), false, false, false, false, false, false, false, false, ""},
        {"extended master secret alone", hello("", suite, ems), true, true, true, true, false, true, false, false, ""},
        {"extension cut short", hello("", suite, std::string("\x00\x17\x00\x05\x00", 5)), false, false, false, false, false, false, false, false, ""},
        {"odd group list", hello("", suite, ext(0x000A, std::string("\x00\x03\x00\x17\x00", 5))), false, false, false, false, false, false, false, false, ""},
        {"group list past its extension", hello("", suite, ext(0x000A, std::string("\x00\x08\x00\x17", 4))), false, false, false, false, false, false, false, false, ""},
        {"cut in the random", whole.substr(0, 20), false, false, false, false, false, false, false, false, ""},
        {"cut in the cookie", whole.substr(0, 36), false, false, false, false, false, false, false, false, ""},
        {"cut in the suites", whole.substr(0, 40), false, false, false, false, false, false, false, false, ""},
        {"cut in the extensions", whole.substr(0, whole.size() - 3), false, false, false, false, false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        const auto h = dtls::parse_client_hello(c.body);
        ASSERT_EQ(h.has_value(), c.parses) << c.name;
        // A refused body has no fields to compare, and the ASSERT above has already confirmed that
        // refusal was expected.
        if (!h) continue;
        EXPECT_EQ(h->random, std::string(32, 'R')) << c.name;
        EXPECT_EQ(h->cookie, c.cookie) << c.name;
        EXPECT_EQ(std::vector<bool>({h->suite, h->p256, h->ecdsa_sha256, h->srtp, h->extended_master_secret,
                                     h->renegotiation_info, h->point_formats}),
                  std::vector<bool>({c.suite, c.p256, c.ecdsa, c.srtp, c.ems, c.reneg, c.points}))
            << c.name;
    }
}

}  // namespace
