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

using Clock = std::chrono::steady_clock;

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
    std::string error;
    bool goal = false;
    bool resend = false;
};

struct Handshake {
    Transport& transport;
    const Certificate& local;
    std::string expected;
    std::string transcript;
    RecordLayer records;
    std::string client_random = std::string(32, '\0');
    Reassembly reassembly;
    uint16_t send_sequence = 0;
    ServerParams server;
    std::chrono::milliseconds first_timeout;

    std::string wrap_message(uint8_t type, std::string_view body) {
        std::string m = handshake_header(type, send_sequence++, static_cast<uint32_t>(body.size()));
        m += body;
        transcript += m;
        return m;
    }
    void transcript_add(uint16_t sequence, uint8_t type, std::string_view body) {
        transcript += handshake_header(type, sequence, static_cast<uint32_t>(body.size()));
        transcript += body;
    }

    std::string client_hello() {
        std::string b = "\xFE\xFD";
        b += client_random;
        b.push_back('\0');
        const std::string cookie = server.cookie.value_or("");
        b.push_back(static_cast<char>(cookie.size()));
        b += cookie;
        b += std::string("\x00\x02\xC0\x2B\x01\x00", 6);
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

    // Sends the flight and waits for its goal with the doubling timer.
    std::string exchange(const std::string& flight, const std::function<Step(std::string_view)>& process) {
        auto timeout = first_timeout;
        for (int attempt = 0; attempt < 7; ++attempt) {
            if (auto e = transport.send(flight)) return *e;
            const auto deadline = Clock::now() + timeout;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) break;
                Transport::Received r = transport.recv(left);
                if (!r.error.empty()) return r.error;
                if (!r.bytes) continue;
                const Step s = process(*r.bytes);
                if (!s.error.empty()) return s.error;
                if (s.goal) return {};
                if (s.resend)
                    if (auto e = transport.send(flight)) return *e;
            }
            timeout = std::min(timeout, first_timeout * 4) * 2;
        }
        return "DTLS: the handshake timed out";
    }

    static std::string fatal_alert(const Record& r) {
        if (r.payload.size() >= 2 && static_cast<uint8_t>(r.payload[0]) == 2)
            return "DTLS: the peer sent a fatal alert (" + std::to_string(static_cast<uint8_t>(r.payload[1])) + ")";
        return {};
    }

    // One server message of the first flights; sets goal on HelloVerifyRequest
    // and ServerHelloDone.
    std::string on_server_message(const Message& m, bool& goal, bool& hello_verify) {
        const std::string_view b = m.body;
        switch (m.type) {
            case 2: {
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
                const size_t n = b.size() > 2 ? static_cast<uint8_t>(b[2]) : 0;
                server.cookie = n > 0 && b.size() >= 3 + n ? std::string(b.substr(3, n)) : std::string();
                goal = hello_verify = true;
                return {};
            }
            case 11: {
                if (b.size() <= 5 || b.size() < 6 + size_t{be24(b, 3)}) return "DTLS: malformed Certificate";
                server.certificate = std::string(b.substr(6, be24(b, 3)));
                if (cert::fingerprint(*server.certificate) != expected)
                    return "DTLS: the peer certificate does not match the SDP fingerprint";
                break;
            }
            case 12: {
                if (b.size() <= 3 || b[0] != 3 || be16(b, 1) != 0x0017)
                    return "DTLS: the server key exchange is not ECDHE on P-256";
                if (b[3] != 65 || b.size() < 69 || b[4] != 4 || b.size() < 71) return "DTLS: malformed ServerKeyExchange";
                if (be16(b, 69) != 0x0403)
                    return hex4("DTLS: unsupported server signature algorithm ", be16(b, 69),
                                " (ECDSA P-256 SHA-256 only)");
                if (b.size() < 73 || b.size() < 73 + size_t{be16(b, 71)}) return "DTLS: malformed ServerKeyExchange";
                if (!server.certificate) return "DTLS: ServerKeyExchange before the certificate";
                const auto point = cert::ec_public_key(*server.certificate);
                if (!point) return "DTLS: the server certificate has no P-256 key";
                const auto rs = p256::parse_der_signature(b.substr(73, be16(b, 71)));
                if (!rs) return "DTLS: malformed ServerKeyExchange";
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
                goal = true;
                break;
            default:
                break;
        }
        transcript_add(m.sequence, m.type, m.body);
        return {};
    }
};

}  // namespace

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

ConnectResult connect(Transport& transport, const Certificate& local, std::string_view expected_fingerprint,
                      std::chrono::milliseconds first_timeout) {
    ConnectResult result;
    if (expected_fingerprint.empty()) {
        result.error = "DTLS: no fingerprint to check the peer certificate against";
        return result;
    }
    Handshake h{transport, local, {}, {}, {}, std::string(32, '\0'), {}, 0, {}, first_timeout};
    for (char c : expected_fingerprint) h.expected += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    stdlib_math::os_random(h.client_random.data(), 32);

    bool cookie_sent = false;
    for (;;) {
        const std::string hello = h.client_hello();
        h.server.cookie.reset();
        h.transcript.clear();
        const std::string flight = h.records.seal(kHandshake, h.wrap_message(1, hello));
        bool hello_verify = false;
        const std::string error = h.exchange(flight, [&](std::string_view d) {
            Step s;
            for (const Record& r : parse_records(d, h.records)) {
                if (r.type == kAlert) {
                    s.error = Handshake::fatal_alert(r);
                } else if (r.type == kHandshake) {
                    for (const Message& m : reassemble(h.reassembly, r.payload)) {
                        if (m.type == 0 && m.body.empty()) {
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
        if (cookie_sent || !h.server.cookie || h.server.cookie->empty()) {
            result.error = "DTLS: the server sent a second HelloVerifyRequest";
            return result;
        }
        cookie_sent = true;
        h.reassembly = Reassembly{};
    }

    ServerParams& sp = h.server;
    auto fail = [&](std::string e) {
        result.error = std::move(e);
        return result;
    };
    if (!sp.use_srtp) return fail("DTLS: the server did not negotiate SRTP (use_srtp)");
    if (sp.profile != 0x0001) return fail(hex4("DTLS: unsupported SRTP profile ", sp.profile));
    if (!sp.certificate) return fail("DTLS: the server sent no certificate");
    if (!sp.key_share) return fail("DTLS: the server sent no key exchange");
    const std::string ephemeral = p256::generate_key();
    const auto ephemeral_pub = p256::public_key(ephemeral);
    if (!ephemeral_pub) return fail("DTLS: key generation failed");
    const auto premaster = p256::ecdh(ephemeral, sp.key_share->substr(0, 32), sp.key_share->substr(32));
    if (!premaster) return fail("DTLS: the server's key share is not on the curve");

    std::string flight;
    if (sp.certificate_requested) {
        std::string body;
        put24(body, static_cast<uint32_t>(local.der.size() + 3));
        put24(body, static_cast<uint32_t>(local.der.size()));
        body += local.der;
        flight += h.records.seal(kHandshake, h.wrap_message(11, body));
    }
    flight += h.records.seal(kHandshake, h.wrap_message(16, std::string("\x41\x04", 2) + *ephemeral_pub));
    const std::string session_hash = sha256(h.transcript);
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
    const std::string keys = prf(master, "key expansion", sp.random + h.client_random, 40);
    h.records.set_write(keys.substr(0, 16), keys.substr(32, 4));
    h.records.set_read(keys.substr(16, 16), keys.substr(36, 4));
    h.records.set_write_epoch(1);
    const std::string verify = prf(master, "client finished", sha256(h.transcript), 12);
    flight += h.records.seal(kHandshake, h.wrap_message(20, verify));
    const std::string server_verify = prf(master, "server finished", sha256(h.transcript), 12);

    bool ccs_seen = false;
    const std::string error = h.exchange(flight, [&](std::string_view d) {
        Step s;
        for (const Record& r : parse_records(d, h.records)) {
            if (r.type == kChangeCipherSpec) {
                ccs_seen = true;
            } else if (r.type == kAlert) {
                s.error = Handshake::fatal_alert(r);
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

    const std::string exported = prf(master, "EXTRACTOR-dtls_srtp", h.client_random + sp.random, 60);
    Dtls out;
    out.peer_certificate = *sp.certificate;
    out.records = std::move(h.records);
    out.client_key = exported.substr(0, 16);
    out.server_key = exported.substr(16, 16);
    out.client_salt = exported.substr(32, 14);
    out.server_salt = exported.substr(46, 14);
    result.dtls = std::move(out);
    return result;
}

}  // namespace tavun::webrtc::dtls
