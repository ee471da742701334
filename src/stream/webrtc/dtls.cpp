// The DTLS 1.2 client handshake and the SRTP key export.
#include "stream/webrtc/dtls.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "crypto/digest.h"
#include "p256/p256.h"
#include "stdlib_math/random.h"

namespace tavun::webrtc::dtls {

namespace {

// The cookie of a HelloVerifyRequest body (server version, cookie length,
// cookie); empty when there is none or the body is cut short.
std::string hello_verify_cookie(std::string_view b) {
    const size_t n = b.size() > 2 ? static_cast<uint8_t>(b[2]) : 0;
    return n > 0 && b.size() >= 3 + n ? std::string(b.substr(3, n)) : std::string();
}

using Clock = std::chrono::steady_clock;

// The caller checks that two bytes exist at `at`. The casts matter because `char` may be signed,
// and a byte such as 0xC0 would otherwise spread its sign into the upper bits.
uint16_t be16(std::string_view s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
uint32_t be24(std::string_view s, size_t at) { return (uint32_t{static_cast<uint8_t>(s[at])} << 16) | be16(s, at + 1); }
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}
void put24(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}
std::string hex4(const char* prefix, uint16_t v, const char* suffix = "") {
    char b[160];
    std::snprintf(b, sizeof b, "%s0x%04X%s", prefix, v, suffix);
    return b;
}
std::string sha256(std::string_view d) { return crypto::digest(crypto::Algo::Sha256, d); }

// What the client learns from the server's flight, filled by `on_server_message` in whatever order
// the messages come. The optional fields let `connect` tell a message that never came from one
// with empty content.
struct ServerParams {
    std::optional<std::string> certificate;
    std::optional<std::string> cookie;
    std::string random = std::string(32, '\0');
    bool use_srtp = false;
    uint16_t profile = 0;
    bool extended_master_secret = false;
    std::optional<std::string> key_share;
    bool certificate_requested = false;
};

// What one datagram did to the flight.
struct Step {
    // `exchange` looks at the error first, then the goal, then the resend, so an error wins over a
    // goal reached in the same datagram.
    std::string error;
    bool goal = false;
    bool resend = false;
};

// The retransmission timer: the first timeout, doubled up to eight times it,
// for seven sends in all.
constexpr int kAttempts = 7;
// With a first timeout of 1000 ms the waits are 1000, 2000, 4000 and then 8000 four times, 39
// seconds in all.
std::chrono::milliseconds next_timeout(std::chrono::milliseconds t, std::chrono::milliseconds first) {
    return std::min(t, first * 4) * 2;
}

// Sends the flight and waits for its goal with the doubling timer.
std::string exchange(Transport& transport, std::chrono::milliseconds first_timeout, const std::string& flight,
                     const std::function<Step(std::string_view)>& process) {
    auto timeout = first_timeout;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (auto e = transport.send(flight)) return *e;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The remaining time is taken from a fixed deadline, so a peer that keeps sending
            // useless datagrams cannot stretch an attempt. Under one millisecond truncates to 0
            // and ends it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            Transport::Received r = transport.recv(left);
            if (!r.error.empty()) return r.error;
            if (!r.bytes) continue;
            const Step s = process(*r.bytes);
            if (!s.error.empty()) return s.error;
            if (s.goal) return {};
            // A resend asked for by `process` goes out at once but neither restarts the timer nor
            // uses up one of the attempts.
            if (s.resend)
                if (auto e = transport.send(flight)) return *e;
        }
        timeout = next_timeout(timeout, first_timeout);
    }
    return "DTLS: the handshake timed out";
}

// Only level 2 is fatal. A warning or a payload cut short gives an empty text, which the callers
// take as nothing to report.
std::string fatal_alert(const Record& r) {
    if (r.payload.size() >= 2 && static_cast<uint8_t>(r.payload[0]) == 2)
        return "DTLS: the peer sent a fatal alert (" + std::to_string(static_cast<uint8_t>(r.payload[1])) + ")";
    return {};
}

// The client's state across both flights. `connect` initialises it by position, so a field added
// or moved here must be matched there. It refers to the transport and the local certificate
// without owning them, and both must outlive it.
struct Handshake {
    Transport& transport;
    const Certificate& local;
    std::string expected;
    // The handshake messages of both sides in order, with their headers. The signatures, the
    // extended master secret and both Finished values hash it, so one message missing, doubled or
    // out of place makes the handshake fail.
    std::string transcript;
    RecordLayer records;
    std::string client_random = std::string(32, '\0');
    Reassembly reassembly;
    uint16_t send_sequence = 0;
    ServerParams server;
    std::chrono::milliseconds first_timeout;

    // Uses up a sequence number and extends the transcript, so call it once per message and in
    // sending order. A hash that must not cover the new message has to be taken before the call.
    std::string wrap_message(uint8_t type, std::string_view body) {
        std::string m = handshake_header(type, send_sequence++, static_cast<uint32_t>(body.size()));
        m += body;
        transcript += m;
        return m;
    }
    // The header is rebuilt with the full body length, so the way the peer fragmented the message
    // leaves no trace in the hash.
    void transcript_add(uint16_t sequence, uint8_t type, std::string_view body) {
        transcript += handshake_header(type, sequence, static_cast<uint32_t>(body.size()));
        transcript += body;
    }

    // The two hellos of a handshake differ only in the cookie, which is empty until a
    // HelloVerifyRequest has supplied one.
    std::string client_hello() {
        std::string b = "\xFE\xFD";
        b += client_random;
        b.push_back('\0');
        const std::string cookie = server.cookie.value_or("");
        b.push_back(static_cast<char>(cookie.size()));
        b += cookie;
        b += std::string("\x00\x02\xC0\x2B\x01\x00", 6);
        // The first two bytes give the length of the extensions, 0x28 or 40, and the string is 42
        // bytes with them. Adding an extension means changing both numbers. The explicit size is
        // needed because the literal contains zero bytes.
        b += std::string("\x00\x28"
                         "\x00\x0A\x00\x04\x00\x02\x00\x17"
                         "\x00\x0B\x00\x02\x01\x00"
                         "\x00\x0D\x00\x04\x00\x02\x04\x03"
                         "\x00\x0E\x00\x05\x00\x02\x00\x01\x00"
                         "\x00\x17\x00\x00"
                         "\xFF\x01\x00\x01\x00",
                         42);
        return b;
    }

    // One server message of the first flights; sets goal on HelloVerifyRequest
    // and ServerHelloDone.
    std::string on_server_message(const Message& m, bool& goal, bool& hello_verify) {
        const std::string_view b = m.body;
        switch (m.type) {
            case 2: {
                // 38 bytes are the version, the random, an empty session id's length byte, the
                // suite and the compression method. A session id of `l` bytes moves the suite to
                // offset 35 + l, so one of 32 bytes puts it at 67.
                if (b.size() < 38) return "DTLS: malformed ServerHello";
                const size_t l = static_cast<uint8_t>(b[34]);
                if (b.size() < 37 + l) return "DTLS: malformed ServerHello";
                server.random = std::string(b.substr(2, 32));
                const uint16_t suite = be16(b, 35 + l);
                if (suite != 0xC02B) return hex4("DTLS: the server chose cipher suite ", suite);
                if (b.size() >= 40 + l) {
                    const size_t end = std::min(b.size(), 40 + l + be16(b, 38 + l));
                    size_t at = 40 + l;
                    while (end - at >= 4) {
                        const uint16_t type = be16(b, at), len = be16(b, at + 2);
                        if (at + 4 + len > b.size()) return "DTLS: malformed ServerHello";
                        // The profile comes after the two-byte length of its list, so the
                        // extension must hold at least four bytes before it can be read.
                        if (type == 0x000E && len > 3) {
                            server.use_srtp = true;
                            server.profile = be16(b, at + 6);
                        } else if (type == 0x0017) {
                            server.extended_master_secret = true;
                        }
                        at += 4 + len;
                    }
                }
                break;
            }
            case 3: {
                // Returning here keeps the HelloVerifyRequest out of the transcript, as DTLS
                // requires; the other messages reach `transcript_add` below.
                server.cookie = hello_verify_cookie(b);
                goal = hello_verify = true;
                return {};
            }
            case 11: {
                // The body is a 3-byte list length, a 3-byte certificate length and the
                // certificate, so one of 300 bytes needs a body of at least 306. The first test
                // guards the read of that length. Only the first certificate of the list is used.
                if (b.size() <= 5 || b.size() < 6 + size_t{be24(b, 3)}) return "DTLS: malformed Certificate";
                server.certificate = std::string(b.substr(6, be24(b, 3)));
                // The certificate is tied to the peer by this comparison alone: no chain, name or
                // validity period is looked at. The expected value has already been upper-cased to
                // match.
                if (cert::fingerprint(*server.certificate) != expected)
                    return "DTLS: the peer certificate does not match the SDP fingerprint";
                break;
            }
            case 12: {
                if (b.size() <= 3 || b[0] != 3 || be16(b, 1) != 0x0017)
                    return "DTLS: the server key exchange is not ECDHE on P-256";
                // The point is its length 65, the byte 4 and 64 bytes of coordinates, which ends
                // the parameters at offset 69. The signature algorithm is at 69, the signature's
                // length at 71 and the signature at 73.
                if (b[3] != 65 || b.size() < 69 || b[4] != 4 || b.size() < 71) return "DTLS: malformed ServerKeyExchange";
                if (be16(b, 69) != 0x0403)
                    return hex4("DTLS: unsupported server signature algorithm ", be16(b, 69),
                                " (ECDSA P-256 SHA-256 only)");
                if (b.size() < 73 || b.size() < 73 + size_t{be16(b, 71)}) return "DTLS: malformed ServerKeyExchange";
                // The signature is checked with the certificate's key, so the certificate has to
                // come first.
                if (!server.certificate) return "DTLS: ServerKeyExchange before the certificate";
                const auto point = cert::ec_public_key(*server.certificate);
                if (!point) return "DTLS: the server certificate has no P-256 key";
                const auto rs = p256::parse_der_signature(b.substr(73, be16(b, 71)));
                if (!rs) return "DTLS: malformed ServerKeyExchange";
                // The signed data is both randoms and the 69 bytes of parameters. The randoms tie
                // the key share to this handshake, so a signed share recorded from another one
                // does not verify.
                const std::string hash = sha256(client_random + server.random + std::string(b.substr(0, 69)));
                if (!p256::verify_hash(point->substr(0, 32), point->substr(32), hash, rs->first, rs->second))
                    return "DTLS: the server key exchange signature is invalid";
                server.key_share = std::string(b.substr(5, 64));
                break;
            }
            case 13:
                server.certificate_requested = true;
                break;
            case 14:
                // The message still goes into the transcript below; the goal only ends the
                // waiting.
                goal = true;
                break;
            default:
                break;
        }
        transcript_add(m.sequence, m.type, m.body);
        return {};
    }
};

// The SDP fingerprint as `cert::fingerprint` writes it (upper-case hex).
std::string upper_fingerprint(std::string_view fingerprint) {
    // Only a to z change, so "ab:0c" becomes "AB:0C". Any other character stays, which means an
    // algorithm name in front of the pairs would make the comparison fail.
    std::string out;
    for (char c : fingerprint) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return out;
}

// The link after a handshake, either side: the peer's certificate, the
// records and the SRTP keys exported from the master secret (RFC 5764 4.2).
Dtls linked(const std::string& master, const std::string& client_random, const std::string& server_random,
            std::string peer_certificate, RecordLayer records) {
    // 60 bytes are two 16-byte keys followed by two 14-byte salts, the client's first in each
    // pair. Both sides use the client's random first in the seed, whichever side they are.
    const std::string exported = prf(master, "EXTRACTOR-dtls_srtp", client_random + server_random, 60);
    Dtls out;
    out.peer_certificate = std::move(peer_certificate);
    out.records = std::move(records);
    out.client_key = exported.substr(0, 16);
    out.server_key = exported.substr(16, 16);
    out.client_salt = exported.substr(32, 14);
    out.server_salt = exported.substr(46, 14);
    return out;
}

}  // namespace

// The TLS 1.2 expansion with HMAC-SHA256. `a` is hashed again before each block, and each block
// adds 32 bytes, so a 48-byte master secret takes two rounds and drops the last 16 bytes.
std::string prf(std::string_view secret, std::string_view label, std::string_view seed, size_t length) {
    const std::string s = std::string(label) + std::string(seed);
    std::string a = s, out;
    while (out.size() < length) {
        a = crypto::hmac(crypto::Algo::Sha256, secret, a);
        out += crypto::hmac(crypto::Algo::Sha256, secret, a + s);
    }
    out.resize(length);
    return out;
}

// Runs the client side in two exchanges. The first sends the ClientHello, a second time with a
// cookie if the server asks for one, and collects the server's flight up to ServerHelloDone. The
// second sends the key exchange and Finished and waits for the server's Finished. Failures come
// back as text in `error`, and `dtls` is set only at the end.
ConnectResult connect(Transport& transport, const Certificate& local, std::string_view expected_fingerprint,
                      std::chrono::milliseconds first_timeout) {
    ConnectResult result;
    if (expected_fingerprint.empty()) {
        result.error = "DTLS: no fingerprint to check the peer certificate against";
        return result;
    }
    Handshake h{transport, local, {}, {}, {}, std::string(32, '\0'), {}, 0, {}, first_timeout};
    h.expected = upper_fingerprint(expected_fingerprint);
    // Drawn once, before the loop, because both hellos must carry the same random: the server may
    // compute its cookie from it, as `accept` does.
    stdlib_math::os_random(h.client_random.data(), 32);

    bool cookie_sent = false;
    std::string sent_cookie;
    int repeated_verify = 0;
    for (;;) {
        const std::string hello = h.client_hello();
        // Cleared once the hello has been built, so that afterwards a value here can only come
        // from the answer to this hello.
        h.server.cookie.reset();
        // The first ClientHello does not count in the handshake hash once a cookie has been asked
        // for, so the transcript restarts with each hello. The send sequence goes on, which
        // numbers the second hello 1.
        h.transcript.clear();
        const std::string flight = h.records.seal(kHandshake, h.wrap_message(1, hello));
        bool hello_verify = false;
        const std::string error = exchange(h.transport, h.first_timeout, flight, [&](std::string_view d) {
            Step s;
            for (const Record& r : parse_records(d, h.records)) {
                if (r.type == kAlert) {
                    s.error = fatal_alert(r);
                } else if (r.type == kHandshake) {
                    for (const Message& m : reassemble(h.reassembly, r.payload)) {
                        // An empty message of type 0 only asks for the flight again. It is handled
                        // here so that it does not enter the transcript.
                        if (m.type == 0 && m.body.empty()) {
                            s.resend = true;
                            continue;
                        }
                        // The answer to a first ClientHello that went again
                        // (its answer was late) is the same HelloVerifyRequest
                        // once more: the hello with the cookie goes again, a
                        // few times at most. Any other is refused below.
                        if (cookie_sent && m.type == 3 && repeated_verify < 3 &&
                            hello_verify_cookie(m.body) == sent_cookie) {
                            ++repeated_verify;
                            s.resend = true;
                            continue;
                        }
                        s.error = h.on_server_message(m, s.goal, hello_verify);
                        if (!s.error.empty()) break;
                    }
                }
                // A ChangeCipherSpec has no place before the final flight: ignored.
                if (!s.error.empty()) break;
            }
            if (s.goal) s.resend = false;
            return s;
        });
        if (!error.empty()) {
            result.error = error;
            return result;
        }
        if (!hello_verify) break;
        // One cookie round is allowed. Without this test a server that keeps answering with
        // HelloVerifyRequest would hold the loop forever, and an empty cookie would only repeat
        // the first hello.
        if (cookie_sent || !h.server.cookie || h.server.cookie->empty()) {
            result.error = "DTLS: the server sent a second HelloVerifyRequest";
            return result;
        }
        cookie_sent = true;
        sent_cookie = *h.server.cookie;
        h.reassembly = Reassembly{};
    }

    ServerParams& sp = h.server;
    auto fail = [&](std::string e) {
        result.error = std::move(e);
        return result;
    };
    // ServerHelloDone ends the exchange even if messages before it never came, so what the rest
    // depends on is checked here before use.
    if (!sp.use_srtp) return fail("DTLS: the server did not negotiate SRTP (use_srtp)");
    if (sp.profile != 0x0001) return fail(hex4("DTLS: unsupported SRTP profile ", sp.profile));
    if (!sp.certificate) return fail("DTLS: the server sent no certificate");
    if (!sp.key_share) return fail("DTLS: the server sent no key exchange");
    // A fresh key for each handshake: the certificate's key only signs, so learning it later does
    // not reveal the keys of earlier sessions.
    const std::string ephemeral = p256::generate_key();
    const auto ephemeral_pub = p256::public_key(ephemeral);
    if (!ephemeral_pub) return fail("DTLS: key generation failed");
    const auto premaster = p256::ecdh(ephemeral, sp.key_share->substr(0, 32), sp.key_share->substr(32));
    if (!premaster) return fail("DTLS: the server's key share is not on the curve");

    std::string flight;
    if (sp.certificate_requested) {
        std::string body;
        // The list length includes the 3-byte length in front of the certificate, so a 300-byte
        // certificate gives 303 and then 300.
        put24(body, static_cast<uint32_t>(local.der.size() + 3));
        put24(body, static_cast<uint32_t>(local.der.size()));
        body += local.der;
        flight += h.records.seal(kHandshake, h.wrap_message(11, body));
    }
    flight += h.records.seal(kHandshake, h.wrap_message(16, std::string("\x41\x04", 2) + *ephemeral_pub));
    // Taken right after the ClientKeyExchange and before the CertificateVerify is wrapped. The
    // extended master secret and the CertificateVerify signature both cover the transcript up to
    // exactly this point.
    const std::string session_hash = sha256(h.transcript);
    // The choice follows the server's answer, since both sides must derive the secret in the same
    // way. The extended form binds it to the whole handshake so far, the plain form only to the
    // two randoms.
    const std::string master = sp.extended_master_secret
                                   ? prf(*premaster, "extended master secret", session_hash, 48)
                                   : prf(*premaster, "master secret", h.client_random + sp.random, 48);
    if (sp.certificate_requested) {
        const auto rs = p256::sign_hash(local.key, session_hash);
        if (!rs) return fail("DTLS: signing failed");
        const std::string sig = p256::der_signature(rs->substr(0, 32), rs->substr(32));
        std::string body = "\x04\x03";
        put16(body, static_cast<uint16_t>(sig.size()));
        body += sig;
        flight += h.records.seal(kHandshake, h.wrap_message(15, body));
    }
    flight += h.records.seal(kChangeCipherSpec, "\x01");
    // The server's random comes first here, the reverse of the master secret's seed. The 40 bytes
    // are the client's key, the server's key, the client's 4-byte IV part and the server's.
    const std::string keys = prf(master, "key expansion", sp.random + h.client_random, 40);
    h.records.set_write(keys.substr(0, 16), keys.substr(32, 4));
    h.records.set_read(keys.substr(16, 16), keys.substr(36, 4));
    // The ChangeCipherSpec above was sealed under epoch 0; switching now makes the Finished the
    // first encrypted record. Switching earlier would encrypt the ChangeCipherSpec too.
    h.records.set_write_epoch(1);
    // The hash is taken before `wrap_message` adds this Finished, because a Finished does not
    // cover itself.
    const std::string verify = prf(master, "client finished", sha256(h.transcript), 12);
    flight += h.records.seal(kHandshake, h.wrap_message(20, verify));
    // The server's Finished does cover the client's, so this hash has to come after the line
    // above.
    const std::string server_verify = prf(master, "server finished", sha256(h.transcript), 12);

    // Lives outside the callback because the ChangeCipherSpec and the Finished may arrive in
    // separate datagrams.
    bool ccs_seen = false;
    const std::string error = exchange(h.transport, h.first_timeout, flight, [&](std::string_view d) {
        Step s;
        for (const Record& r : parse_records(d, h.records)) {
            if (r.type == kChangeCipherSpec && r.epoch == 0) {
                ccs_seen = true;
            } else if (r.type == kAlert) {
                s.error = fatal_alert(r);
            } else if (r.type == kHandshake) {
                for (const Message& m : reassemble(h.reassembly, r.payload)) {
                    if (m.type == 0 && m.body.empty()) {
                        s.resend = true;
                    } else if (m.type == 20 && !(ccs_seen && r.epoch == 1)) {
                        // A Finished ahead of the ChangeCipherSpec is dropped
                        // and its sequence expected again, so that the
                        // retransmission counts instead of reading as old.
                        h.reassembly.next = m.sequence;
                    } else if (m.type == 20) {
                        // A match shows that the server has the same master secret and saw the
                        // same handshake messages, so tampering with the earlier plaintext
                        // messages shows up here.
                        if (m.body != server_verify) {
                            s.error = "DTLS: the server Finished does not verify";
                            break;
                        }
                        s.goal = true;
                    }
                }
            }
            if (!s.error.empty()) break;
        }
        if (s.goal) s.resend = false;
        return s;
    });
    if (!error.empty()) return fail(error);

    // The record layer moves on with its keys and epoch, so `h.records` must not be used after
    // this.
    result.dtls = linked(master, h.client_random, sp.random, *sp.certificate, std::move(h.records));
    return result;
}

// True when the client sends its encrypted last flight again, which means that the server's
// `final_flight` was lost or is late. On the client side it is false, because `connect` sets
// neither `server` nor `final_flight`.
bool Dtls::repeats_handshake(std::string_view datagram) const {
    if (!server || final_flight.empty()) return false;
    for (const Record& r : parse_records(datagram, records))
        if (r.type == kHandshake && r.epoch == 1) return true;
    return false;
}

// Returns nothing when a length runs past the data or a list has an odd size. An offer that is
// well formed but unsuitable is still returned, with its flags false, so that `refusal` can name
// the reason.
std::optional<ClientHello> parse_client_hello(std::string_view b) {
    // version, random, session id, cookie, suites, compressions, extensions
    if (b.size() < 35) return std::nullopt;
    ClientHello h;
    h.random = std::string(b.substr(2, 32));
    size_t at = 34;
    const size_t session = static_cast<uint8_t>(b[at]);
    at += 1 + session;
    // `at` now points to the cookie's length byte, which has to exist. A session id is at most 32
    // bytes long.
    if (session > 32 || at >= b.size()) return std::nullopt;
    const size_t cookie = static_cast<uint8_t>(b[at]);
    // The limits are tested by subtracting from the size, where `at` is known not to exceed it, so
    // a large length cannot wrap the sum.
    if (b.size() - at - 1 < cookie) return std::nullopt;
    h.cookie = std::string(b.substr(at + 1, cookie));
    at += 1 + cookie;
    if (b.size() - at < 2) return std::nullopt;
    const size_t suites = be16(b, at);
    at += 2;
    if (suites % 2 || b.size() - at < suites) return std::nullopt;
    for (size_t i = 0; i < suites; i += 2) {
        const uint16_t suite = be16(b, at + i);
        if (suite == 0xC02B) h.suite = true;
        // This value in the suite list is the signalling form of the renegotiation extension, so
        // it sets the same flag as 0xFF01 below.
        if (suite == 0x00FF) h.renegotiation_info = true;
    }
    at += suites;
    if (b.size() - at < 1) return std::nullopt;
    const size_t compressions = static_cast<uint8_t>(b[at]);
    if (b.size() - at - 1 < compressions) return std::nullopt;
    at += 1 + compressions;
    h.p256 = h.ecdsa_sha256 = true;  // the defaults when the lists are absent
    // A hello may end without an extension block. `srtp` is then not set by this parser, while the
    // two defaults above stand.
    if (at == b.size()) return h;
    if (b.size() - at < 2) return std::nullopt;
    const size_t total = be16(b, at);
    at += 2;
    if (b.size() - at < total) return std::nullopt;
    const size_t end = at + total;
    // Whether the two-byte list at the extension's start holds the value.
    auto list_has = [&](std::string_view ext, size_t prefix, uint16_t value) -> std::optional<bool> {
        // Nothing means a malformed list, false a list without the value. Bytes after the list are
        // allowed, which use_srtp needs: in 00 02 00 01 00 the list is two bytes long, holds
        // 0x0001 and is followed by one more byte.
        if (ext.size() < prefix) return std::nullopt;
        const size_t n = prefix == 2 ? be16(ext, 0) : static_cast<uint8_t>(ext[0]);
        if (n % 2 || ext.size() - prefix < n) return std::nullopt;
        for (size_t i = 0; i < n; i += 2)
            if (be16(ext, prefix + i) == value) return true;
        return false;
    };
    while (at < end) {
        if (end - at < 4) return std::nullopt;
        const uint16_t type = be16(b, at), len = be16(b, at + 2);
        if (end - at - 4 < len) return std::nullopt;
        const std::string_view ext = b.substr(at + 4, len);
        std::optional<bool> has;
        switch (type) {
            case 0x000A:
                // The negation tests whether the list could be read, not what it holds. A readable
                // list without the curve replaces the default with false.
                if (!(has = list_has(ext, 2, 0x0017))) return std::nullopt;
                h.p256 = *has;
                break;
            case 0x000B:
                h.point_formats = true;
                break;
            case 0x000D:
                if (!(has = list_has(ext, 2, 0x0403))) return std::nullopt;
                h.ecdsa_sha256 = *has;
                break;
            case 0x000E:
                if (!(has = list_has(ext, 2, 0x0001))) return std::nullopt;
                h.srtp = *has;
                break;
            case 0x0017:
                h.extended_master_secret = true;
                break;
            case 0xFF01:
                h.renegotiation_info = true;
                break;
            default:
                break;
        }
        at += 4 + len;
    }
    return h;
}

namespace {

// What the server learns from the client's second flight.
struct ClientFlight {
    // Kept across datagrams, since the client's flight may arrive in pieces. The fields also
    // enforce the order of messages: the key exchange needs the certificate, the CertificateVerify
    // needs the key share, and the Finished needs `verified` and `ccs`.
    std::optional<std::string> certificate, key_share;
    bool verified = false;  // CertificateVerify checked
    bool ccs = false;
};

// The server's counterpart of `Handshake`, with the same rule for the transcript: each message
// goes in once, in handshake order. The transport and the certificate are references and must
// outlive it.
struct ServerHandshake {
    ServerHandshake(Transport& t, const Certificate& l, std::chrono::milliseconds first)
        : transport(t), local(l), first_timeout(first) {}
    Transport& transport;
    const Certificate& local;
    std::chrono::milliseconds first_timeout;
    std::string expected;
    std::string transcript;
    RecordLayer records;
    Reassembly reassembly;
    uint16_t send_sequence = 0;
    // Drawn anew in each `accept`, so a cookie from one call is not accepted by another.
    std::string cookie_secret = std::string(32, '\0');
    std::string server_random = std::string(32, '\0');

    std::string wrap_message(uint8_t type, std::string_view body) {
        std::string m = handshake_header(type, send_sequence++, static_cast<uint32_t>(body.size()));
        m += body;
        transcript += m;
        return m;
    }
    void transcript_add(const Message& m) {
        transcript += handshake_header(m.type, m.sequence, static_cast<uint32_t>(m.body.size()));
        transcript += m.body;
    }
    // The cookie binds the client's random, so that only a client that saw
    // the HelloVerifyRequest can continue (RFC 6347 4.2.1).
    std::string cookie_for(std::string_view client_random) const {
        // The cookie is computed again from each hello instead of being stored, so a repeated
        // hello with the same random gets the same cookie.
        return crypto::hmac(crypto::Algo::Sha256, cookie_secret, client_random).substr(0, 16);
    }
};

constexpr uint8_t kHandshakeFailure = 40, kDecodeError = 50;

// Returns the first reason why the offer cannot be served, or an empty text. It runs before the
// cookie is looked at, so an unsuitable client hears of it on its first hello.
std::string refusal(const ClientHello& c) {
    if (!c.suite) return "DTLS: the client does not offer TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    if (!c.p256) return "DTLS: the client does not offer the P-256 curve";
    if (!c.ecdsa_sha256) return "DTLS: the client does not accept ECDSA P-256 SHA-256 signatures";
    if (!c.srtp) return "DTLS: the client did not offer SRTP_AES128_CM_HMAC_SHA1_80 (use_srtp)";
    return {};
}

}  // namespace

// Runs the server side: it waits for a ClientHello with a valid cookie, sends everything from
// ServerHello to ServerHelloDone, and repeats that flight until the client's Finished verifies.
// Its own ChangeCipherSpec and Finished then go out once and are kept in the result for repeating.
ConnectResult accept(Transport& transport, const Certificate& local, std::string_view expected_fingerprint,
                     std::chrono::milliseconds first_timeout) {
    ConnectResult result;
    auto fail = [&](std::string e) {
        result.error = std::move(e);
        return result;
    };
    if (expected_fingerprint.empty()) return fail("DTLS: no fingerprint to check the peer certificate against");
    ServerHandshake h(transport, local, first_timeout);
    // A refusal tells the client at once with a fatal alert, so that it
    // does not wait out its timer.
    auto refuse = [&](uint8_t code, std::string e) {
        (void)transport.send(h.records.seal(kAlert, std::string{'\x02', static_cast<char>(code)}));
        return fail(std::move(e));
    };
    h.expected = upper_fingerprint(expected_fingerprint);
    stdlib_math::os_random(h.cookie_secret.data(), h.cookie_secret.size());
    stdlib_math::os_random(h.server_random.data(), h.server_random.size());

    // Flight 1 and 3: ClientHellos until one carries the right cookie. The
    // server keeps no state for a ClientHello without it.
    std::optional<ClientHello> hello;
    std::optional<Message> hello_message;
    std::string verify_flight;  // the HelloVerifyRequest, for a repeated first ClientHello
    // As long as a client's retransmissions last.
    auto total = std::chrono::milliseconds(0);
    // Adds up the same seven waits that `exchange` uses: a first timeout of 1000 ms gives 39000
    // ms. The deadline covers the whole wait for a hello and is not moved by datagrams that
    // arrive.
    for (auto [i, t] = std::pair{0, first_timeout}; i < kAttempts; ++i, t = next_timeout(t, first_timeout)) total += t;
    const auto deadline = Clock::now() + total;
    while (!hello) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail("DTLS: no ClientHello arrived");
        Transport::Received r = transport.recv(left);
        if (!r.error.empty()) return fail(r.error);
        if (!r.bytes) continue;
        // At most one HelloVerifyRequest answers a datagram, however many
        // stale fragments or wrong cookies it packs: a sender not yet
        // verified cannot make this side send more than it gets.
        bool answer = false;
        for (const Record& rec : parse_records(*r.bytes, h.records)) {
            if (rec.type == kAlert) {
                if (std::string e = fatal_alert(rec); !e.empty()) return fail(e);
                continue;
            }
            if (rec.type != kHandshake) continue;
            for (const Message& m : reassemble(h.reassembly, rec.payload)) {
                if (m.type == 0 && m.body.empty()) {
                    // Sets the flag only if a HelloVerifyRequest has already been built; before
                    // that there is nothing to repeat.
                    answer = answer || !verify_flight.empty();
                    continue;
                }
                if (m.type != 1) continue;
                const auto c = parse_client_hello(m.body);
                if (!c) return refuse(kDecodeError, "DTLS: malformed ClientHello");
                if (std::string e = refusal(*c); !e.empty()) return refuse(kHandshakeFailure, e);
                const std::string cookie = h.cookie_for(c->random);
                if (c->cookie == cookie) {
                    // The message is kept along with its parsed form because its sequence number
                    // and exact body are needed for the numbering and the transcript below.
                    hello = c;
                    hello_message = m;
                    break;
                }
                std::string body = "\xFE\xFF";
                body.push_back(static_cast<char>(cookie.size()));
                body += cookie;
                // The HelloVerifyRequest takes the ClientHello's sequence
                // and stays out of the transcript.
                verify_flight = h.records.seal(kHandshake, handshake_header(3, m.sequence, static_cast<uint32_t>(body.size())) + body);
                answer = true;
            }
            if (hello) break;
        }
        if (answer && !hello)
            if (auto e = transport.send(verify_flight)) return fail(*e);
    }
    const ClientHello& ch = *hello;
    // The ServerHello takes the sequence number of the hello it answers. After one cookie round
    // that is 1, and the Certificate, ServerKeyExchange, CertificateRequest and ServerHelloDone
    // get 2 to 5.
    h.send_sequence = hello_message->sequence;
    // The transcript starts with the hello that carried the cookie. The earlier hello and the
    // HelloVerifyRequest stay out, just as `connect` clears its own transcript before each hello.
    h.transcript_add(*hello_message);

    const std::string ephemeral = p256::generate_key();
    const auto ephemeral_pub = p256::public_key(ephemeral);
    if (!ephemeral_pub) return fail("DTLS: key generation failed");

    std::string flight;
    {
        std::string b = "\xFE\xFD";
        b += h.server_random;
        b.push_back('\0');  // no session id: nothing is resumed
        b += std::string("\xC0\x2B\x00", 3);
        // SRTP is answered without a test because `refusal` has already turned away a client that
        // did not offer it. The others are conditional, since a server may answer only extensions
        // the client sent.
        std::string ext = std::string("\x00\x0E\x00\x05\x00\x02\x00\x01\x00", 9);
        if (ch.extended_master_secret) ext += std::string("\x00\x17\x00\x00", 4);
        if (ch.renegotiation_info) ext += std::string("\xFF\x01\x00\x01\x00", 5);
        if (ch.point_formats) ext += std::string("\x00\x0B\x00\x02\x01\x00", 6);
        // Written once the list is complete. With all four extensions it is 9 + 4 + 5 + 6 = 24.
        put16(b, static_cast<uint16_t>(ext.size()));
        b += ext;
        flight += h.records.seal(kHandshake, h.wrap_message(2, b));
    }
    {
        std::string b;
        put24(b, static_cast<uint32_t>(local.der.size() + 3));
        put24(b, static_cast<uint32_t>(local.der.size()));
        b += local.der;
        flight += h.records.seal(kHandshake, h.wrap_message(11, b));
    }
    {
        // 5 bytes and the 64 of the point make the 69 bytes that the client hashes after the two
        // randoms. The signature below must cover exactly these bytes in that order.
        const std::string params = std::string("\x03\x00\x17\x41\x04", 5) + *ephemeral_pub;
        const auto rs = p256::sign_hash(local.key, sha256(ch.random + h.server_random + params));
        if (!rs) return fail("DTLS: signing failed");
        const std::string sig = p256::der_signature(rs->substr(0, 32), rs->substr(32));
        std::string b = params + "\x04\x03";
        put16(b, static_cast<uint16_t>(sig.size()));
        b += sig;
        flight += h.records.seal(kHandshake, h.wrap_message(12, b));
    }
    // CertificateRequest: ecdsa_sign, ECDSA P-256 SHA-256, no authorities.
    flight += h.records.seal(kHandshake, h.wrap_message(13, std::string("\x01\x40\x00\x02\x04\x03\x00\x00", 8)));
    flight += h.records.seal(kHandshake, h.wrap_message(14, {}));

    ClientFlight cf;
    std::string master;
    bool refused = false;  // the error is this side's verdict, not the peer's alert or the time
    // The flight is repeated until the client's Finished has been checked, because nothing earlier
    // shows that the client received all of it.
    const std::string error = exchange(transport, first_timeout, flight, [&](std::string_view d) {
        Step s;
        // Two passes: the Finished at epoch 1 opens only once the
        // ClientKeyExchange before it in the same datagram has given the keys.
        for (int pass = 0; pass < 2 && !s.goal && s.error.empty(); ++pass) {
            // Remembers whether the read keys existed before this pass, so the test at its end can
            // tell that this pass installed them.
            const bool had_keys = h.records.has_read_key();
            for (const Record& r : parse_records(d, h.records)) {
                // The first pass has already handled the plaintext records; taking them again
                // would repeat their effects.
                if (pass == 1 && r.epoch == 0) continue;
                if (r.type == kAlert) {
                    s.error = fatal_alert(r);
                    // Leaves the loop before `refused` is set, so the peer's own fatal alert is
                    // not answered with another.
                    if (!s.error.empty()) break;
                } else if (r.type == kChangeCipherSpec) {
                    if (r.epoch == 0) cf.ccs = true;
                } else if (r.type == kHandshake) {
                    for (const Message& m : reassemble(h.reassembly, r.payload)) {
                        if (m.type == 0 && m.body.empty()) {
                            s.resend = true;
                            continue;
                        }
                        const std::string_view b = m.body;
                        if (m.type == 11) {
                            // A client certificate is mandatory here, so an empty list ends the
                            // handshake. The size test comes first because it guards the read of
                            // the length at offset 3.
                            if (b.size() < 6 || b.size() < 6 + size_t{be24(b, 3)} || be24(b, 3) == 0) {
                                s.error = "DTLS: the client sent no certificate";
                                break;
                            }
                            cf.certificate = std::string(b.substr(6, be24(b, 3)));
                            if (cert::fingerprint(*cf.certificate) != h.expected) {
                                s.error = "DTLS: the peer certificate does not match the SDP fingerprint";
                                break;
                            }
                        } else if (m.type == 16) {
                            // The body is exactly 66 bytes: the length 65, the byte 4 of an
                            // uncompressed point and 64 bytes of coordinates.
                            if (b.size() != 66 || b[0] != 65 || b[1] != 4) {
                                s.error = "DTLS: malformed ClientKeyExchange";
                                break;
                            }
                            if (!cf.certificate) {
                                s.error = "DTLS: the client sent no certificate";
                                break;
                            }
                            cf.key_share = std::string(b.substr(2, 64));
                            const auto premaster = p256::ecdh(ephemeral, cf.key_share->substr(0, 32), cf.key_share->substr(32));
                            if (!premaster) {
                                s.error = "DTLS: the client's key share is not on the curve";
                                break;
                            }
                            // Added before the secret is derived, because the extended master
                            // secret covers this message. The `continue` below then skips the
                            // common `transcript_add`, which would add it a second time.
                            h.transcript_add(m);
                            master = ch.extended_master_secret
                                         ? prf(*premaster, "extended master secret", sha256(h.transcript), 48)
                                         : prf(*premaster, "master secret", ch.random + h.server_random, 48);
                            const std::string keys = prf(master, "key expansion", h.server_random + ch.random, 40);
                            // The mirror image of `connect`: the server writes with the second key
                            // and IV part and reads with the first. Installing the read key is
                            // also what allows the second pass over this datagram.
                            h.records.set_write(keys.substr(16, 16), keys.substr(36, 4));
                            h.records.set_read(keys.substr(0, 16), keys.substr(32, 4));
                            continue;
                        } else if (m.type == 15) {
                            // A key share is stored only after a certificate has been accepted, so
                            // this test also guarantees that `cf.certificate` holds a value below.
                            if (!cf.key_share) {
                                s.error = "DTLS: CertificateVerify before the key exchange";
                                break;
                            }
                            const auto point = cert::ec_public_key(*cf.certificate);
                            if (!point) {
                                s.error = "DTLS: the client certificate has no P-256 key";
                                break;
                            }
                            // Two bytes of algorithm and two of length come before the signature,
                            // which must fill the rest of the body exactly; a 70-byte signature
                            // means a body of 74 bytes.
                            if (b.size() < 4 || be16(b, 0) != 0x0403 || b.size() != 4 + size_t{be16(b, 2)}) {
                                s.error = hex4("DTLS: unsupported client signature algorithm ", b.size() >= 2 ? be16(b, 0) : 0,
                                               " (ECDSA P-256 SHA-256 only)");
                                break;
                            }
                            const auto rs = p256::parse_der_signature(b.substr(4));
                            // The signature covers the transcript before this message, so the
                            // CertificateVerify is added only afterwards, at the end of the loop.
                            if (!rs || !p256::verify_hash(point->substr(0, 32), point->substr(32), sha256(h.transcript), rs->first,
                                                          rs->second)) {
                                s.error = "DTLS: the client certificate verify signature is invalid";
                                break;
                            }
                            cf.verified = true;
                        } else if (m.type == 20) {
                            if (!(cf.ccs && r.epoch == 1)) {
                                // Ahead of the ChangeCipherSpec: expected again.
                                h.reassembly.next = m.sequence;
                                continue;
                            }
                            // The certificate itself is public and anyone can send it. Only the
                            // CertificateVerify shows that the client holds its private key, so
                            // the Finished does not count without it.
                            if (!cf.verified) {
                                s.error = "DTLS: the client did not prove its certificate (CertificateVerify)";
                                break;
                            }
                            if (m.body != prf(master, "client finished", sha256(h.transcript), 12)) {
                                s.error = "DTLS: the client Finished does not verify";
                                break;
                            }
                            // Added after its own check, which must not cover it, and before the
                            // server's Finished, which must.
                            h.transcript_add(m);
                            s.goal = true;
                            break;
                        }
                        h.transcript_add(m);
                    }
                }
                if (!s.error.empty()) refused = true;
                if (!s.error.empty() || s.goal) break;
            }
            // A second pass only when this one installed the keys.
            if (had_keys || !h.records.has_read_key()) break;
        }
        if (s.goal) s.resend = false;
        return s;
    });
    // This side's own verdict goes to the client as an alert. A timeout, a transport error or the
    // client's own alert is only reported to the caller.
    if (!error.empty()) return refused ? refuse(kHandshakeFailure, error) : fail(error);

    const std::string verify = prf(master, "server finished", sha256(h.transcript), 12);
    std::string last = h.records.seal(kChangeCipherSpec, "\x01");
    // Changes the epoch between the two records, so that the ChangeCipherSpec goes out in
    // plaintext and the Finished encrypted.
    h.records.set_write_epoch(1);
    last += h.records.seal(kHandshake, h.wrap_message(20, verify));
    // Sent without waiting, because the handshake has no further message from the client that
    // would confirm it. A client that missed it repeats its own last flight, which
    // `repeats_handshake` recognises.
    if (auto e = transport.send(last)) return fail(*e);

    // The certificate is present at this point: the goal needs `verified`, which needs the key
    // share, which needs the certificate.
    Dtls out = linked(master, ch.random, h.server_random, *cf.certificate, std::move(h.records));
    out.server = true;
    out.final_flight = std::move(last);
    result.dtls = std::move(out);
    return result;
}

}  // namespace tavun::webrtc::dtls
