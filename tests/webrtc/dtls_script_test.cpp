// The DTLS client against a scripted server written with the same record
// layer and PRF but its own key schedule: the RFC 5246 master secret
// without extended_master_secret, the short final flight without a
// certificate request, the cookie rules and the refusals.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "crypto/digest.h"
#include "oracle.h"
#include "p256/p256.h"
#include "stream/webrtc/dtls.h"

using namespace tavun;
using namespace tavun::webrtc;
using webrtc_test::hex;

namespace {

// Plays the server's side of a DTLS handshake so that the client can be tested against known
// secrets and chosen misbehaviour. The client runs on the test's own thread: its call to send
// makes ScriptedServer work out the answer at once and queue it, and its next recv takes it from
// the queue. The server keeps a handshake transcript as it goes, because the Finished values, and
// the master secret when extended_master_secret is on, are computed from it. Options picks the
// deviation, and the public fields let a test inspect the outcome.
std::string be(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}
std::string sha256(const std::string& d) { return crypto::digest(crypto::Algo::Sha256, d); }

// The defaults describe a server that the client accepts; a test changes a field or two and leaves
// the rest, so a refusal can be traced to that change.
struct Options {
    bool hello_verify = false;
    std::string cookie = "cookie-bytes";
    uint16_t suite = 0xC02B;
    // A two-byte list length of 2, profile 0x0001 and an empty MKI. The explicit size of 5 is
    // needed because the literal contains zero bytes.
    std::string srtp_data = std::string("\x00\x02\x00\x01\x00", 5);
    bool ems = false;
    bool bad_signature = false;
    bool alert = false;
    bool wrong_finished = false;
    bool finished_first = false;  // a Finished alone, then ChangeCipherSpec and the Finished again
};

// Serves one handshake: the message numbers, transcript and keys build up over its life, so a new
// connection needs a new object.
class ScriptedServer : public dtls::Transport {
public:
    explicit ScriptedServer(Options o) : o_(std::move(o)) {
        std::string error;
        cert_ = *Certificate::generate(error);
        // A fixed random lets the test repeat the exporter computation without asking the server
        // for it.
        random_ = std::string(32, 'S');
        eph_ = p256::generate_key();
    }

    std::optional<std::string> send(std::string_view d) override {
        ++flights;
        // Until the read key is installed, encrypted records are left out of the result, which is
        // why the count below adds one for the Finished.
        auto records = dtls::parse_records(d, layer_);
        const auto& first = records.at(0);
        if (static_cast<uint8_t>(first.payload[0]) == 1) return hello(first.payload);
        final_records = records.size() + (layer_.has_read_key() ? 0 : 1);  // the Finished is at epoch 1
        return final_flight(d, records);
    }
    // Answers at once whatever the timeout; an empty result stands for a wait that ran out.
    Received recv(std::chrono::milliseconds) override {
        if (queue_.empty()) return {};
        std::string d = queue_.front();
        queue_.pop_front();
        return {"", d};
    }

    const std::string& fingerprint() const { return cert_.fingerprint; }
    std::string master;
    bool always_verify = false;  // answer every ClientHello with a HelloVerifyRequest
    size_t final_records = 0;
    int flights = 0;
    std::string client_random;

private:
    // Puts the handshake header and body, but not the record header, into the transcript, and
    // takes the next message number.
    std::string message(uint8_t type, const std::string& body) {
        std::string m = dtls::handshake_header(type, seq_++, static_cast<uint32_t>(body.size())) + body;
        transcript_ += m;
        return layer_.seal(dtls::kHandshake, m);
    }

    std::optional<std::string> hello(const std::string& payload) {
        client_random = payload.substr(12 + 2, 32);
        // After the 12-byte handshake header come 2 bytes of version, 32 of random and the session
        // id length, so the cookie length is at 12 + 35. This holds because the client's session
        // id is empty.
        const uint8_t cookie_len = static_cast<uint8_t>(payload[12 + 35]);
        if (o_.hello_verify && (cookie_len == 0 || always_verify)) {
            const std::string hvr = std::string("\xFE\xFF", 2) + be(o_.cookie.size(), 1) + o_.cookie;
            // Built without message() so that it stays out of the transcript, while still using up
            // a message number.
            queue_.push_back(layer_.seal(dtls::kHandshake, dtls::handshake_header(3, seq_++, hvr.size()) + hvr));
            return std::nullopt;
        }
        // Assigned, not appended: the transcript starts with the ClientHello that is really
        // answered, and an earlier one without a cookie does not count.
        transcript_ = payload;
        if (o_.alert) {
            queue_.push_back(layer_.seal(dtls::kAlert, std::string("\x02\x28", 2)));
            return std::nullopt;
        }
        std::string ext = std::string("\x00\x0E", 2) + be(o_.srtp_data.size(), 2) + o_.srtp_data;
        if (o_.ems) ext += std::string("\x00\x17\x00\x00", 4);
        const std::string sh = std::string("\xFE\xFD", 2) + random_ + std::string(1, '\0') + be(o_.suite, 2) +
                               std::string(1, '\0') + be(ext.size(), 2) + ext;
        std::string flight = message(2, sh);
        // Two three-byte lengths: the list, which is the certificate plus its own 3-byte length,
        // and then the certificate.
        flight += message(11, be(cert_.der.size() + 3, 3) + be(cert_.der.size(), 3) + cert_.der);
        const std::string pub = *p256::public_key(eph_);
        const std::string params = std::string("\x03\x00\x17\x41\x04", 5) + pub;
        // The certificate's key signs both randoms and the ephemeral parameters, which ties the
        // ephemeral key to the fingerprint the client was given.
        std::string rs = *p256::sign_hash(cert_.key, sha256(client_random + random_ + params));
        // The flip comes before the DER encoding, so the signature stays well formed and fails in
        // verification, not in parsing.
        if (o_.bad_signature) rs[5] ^= 1;
        const std::string sig = p256::der_signature(rs.substr(0, 32), rs.substr(32));
        flight += message(12, params + "\x04\x03" + be(sig.size(), 2) + sig);
        flight += message(14, "");
        queue_.push_back(flight);
        return std::nullopt;
    }

    std::optional<std::string> final_flight(std::string_view d, const std::vector<dtls::Record>& clear) {
        std::string pre;
        for (const dtls::Record& r : clear) {
            if (r.type != dtls::kHandshake) continue;
            transcript_ += r.payload;
            if (static_cast<uint8_t>(r.payload[0]) == 16) {
                // The point's length byte and its 0x04 marker follow the 12-byte header, so X
                // begins at 14 and Y at 46. The message is already in the transcript, as the
                // extended master secret's hash must include it.
                pre = *p256::ecdh(eph_, r.payload.substr(14, 32), r.payload.substr(46, 32));
                master = o_.ems ? dtls::prf(pre, "extended master secret", sha256(transcript_), 48)
                                : dtls::prf(pre, "master secret", client_random + random_, 48);
            }
        }
        // Here the server's random comes first, the reverse of the master secret. The 40 bytes are
        // client key, server key, client salt and server salt: 16 + 16 + 4 + 4.
        const std::string keys = dtls::prf(master, "key expansion", random_ + client_random, 40);
        layer_.set_read(keys.substr(0, 16), keys.substr(32, 4));
        layer_.set_write(keys.substr(16, 16), keys.substr(36, 4));
        // The same datagram is parsed again now that the key is known; the clear records come back
        // too and are skipped by their epoch.
        for (const dtls::Record& r : dtls::parse_records(d, layer_)) {
            if (r.epoch != 1) continue;
            EXPECT_EQ(r.payload.substr(12), dtls::prf(master, "client finished", sha256(transcript_), 12));
            // Added after the check, since the client's Finished does not cover itself, and before
            // the server's, which does cover it.
            transcript_ += r.payload;
        }
        std::string verify = dtls::prf(master, "server finished", sha256(transcript_), 12);
        if (o_.wrong_finished) verify[0] ^= 1;
        const std::string finished = dtls::handshake_header(20, seq_++, 12) + verify;
        std::string flight = layer_.seal(dtls::kChangeCipherSpec, "\x01");
        // The ChangeCipherSpec is sealed while the write epoch is still 0; the Finished after it
        // has to be at epoch 1.
        layer_.set_write_epoch(1);
        if (o_.finished_first) queue_.push_back(layer_.seal(dtls::kHandshake, finished));
        flight += layer_.seal(dtls::kHandshake, finished);
        queue_.push_back(flight);
        return std::nullopt;
    }

    Options o_;
    Certificate cert_;
    std::string random_, eph_, transcript_;
    dtls::RecordLayer layer_;
    uint16_t seq_ = 0;
    std::deque<std::string> queue_;
};

const Certificate& local_certificate() {
    static const Certificate local = [] {
        std::string error;
        return *Certificate::generate(error);
    }();
    return local;
}

dtls::ConnectResult run(ScriptedServer& server) {
    return dtls::connect(server, local_certificate(), server.fingerprint(), std::chrono::milliseconds(5));
}

TEST(DtlsScripted, CompletesWithEitherMasterSecretAndCookie) {
    for (bool ems : {false, true}) {
        for (bool hvr : {false, true}) {
            Options o;
            o.ems = ems;
            o.hello_verify = hvr;
            ScriptedServer server(o);
            const auto r = run(server);
            ASSERT_TRUE(r.dtls) << r.error;
            // No certificate request: ClientKeyExchange, ChangeCipherSpec, Finished.
            EXPECT_EQ(server.final_records, 3u);
            EXPECT_EQ(server.flights, hvr ? 3 : 2);
            // The 60 bytes are two 16-byte keys and two 14-byte salts, client before server in
            // both pairs.
            const std::string exported = dtls::prf(server.master, "EXTRACTOR-dtls_srtp",
                                                   server.client_random + std::string(32, 'S'), 60);
            EXPECT_EQ(hex(r.dtls->client_key + r.dtls->server_key + r.dtls->client_salt + r.dtls->server_salt),
                      hex(exported));
        }
    }
}

TEST(DtlsScripted, FinishedBeforeChangeCipherSpecWaitsForItsRetransmission) {
    Options o;
    o.finished_first = true;
    ScriptedServer server(o);
    const auto r = run(server);
    ASSERT_TRUE(r.dtls) << r.error;
    EXPECT_EQ(server.flights, 2) << "no resend of the final flight was needed";
}

TEST(DtlsScripted, Refusals) {
    struct Case {
        Options o;
        std::string error;
    };
    std::vector<Case> cases;
    auto add = [&](auto change, std::string error) {
        Options o;
        change(o);
        cases.push_back({o, std::move(error)});
    };
    // With an empty cookie the client's second hello still shows cookie length 0, so hello() asks
    // again.
    add([](Options& o) { o.hello_verify = true, o.cookie = ""; }, "DTLS: the server sent a second HelloVerifyRequest");
    add([](Options& o) { o.suite = 0xC02F; }, "DTLS: the server chose cipher suite 0xC02F");
    // The list announces 2 bytes and only 1 follows, which is treated like an absent SRTP answer.
    add([](Options& o) { o.srtp_data = std::string("\x00\x02\x00", 3); },
        "DTLS: the server did not negotiate SRTP (use_srtp)");
    add([](Options& o) { o.srtp_data = std::string("\x00\x02\x00\x07\x00", 5); }, "DTLS: unsupported SRTP profile 0x0007");
    add([](Options& o) { o.bad_signature = true; }, "DTLS: the server key exchange signature is invalid");
    add([](Options& o) { o.alert = true; }, "DTLS: the peer sent a fatal alert (40)");
    add([](Options& o) { o.wrong_finished = true; }, "DTLS: the server Finished does not verify");
    for (const Case& c : cases) {
        ScriptedServer server(c.o);
        const auto r = run(server);
        EXPECT_FALSE(r.dtls);
        EXPECT_EQ(r.error, c.error);
    }
    // A second HelloVerifyRequest after the cookie was sent.
    Options twice;
    twice.hello_verify = true;
    ScriptedServer again(twice);
    // Both requests carry the same cookie, but seq_ goes on counting, so the second one is message
    // 1 instead of 0.
    again.always_verify = true;
    EXPECT_EQ(run(again).error, "DTLS: the server sent a second HelloVerifyRequest");
}

}  // namespace
