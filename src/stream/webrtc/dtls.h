// stream/webrtc/dtls: the DTLS 1.2 client handshake of a WebRTC link (RFC
// 6347 over RFC 5246) - one suite, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
// ECDHE on P-256, one SRTP profile, SRTP_AES128_CM_HMAC_SHA1_80 (RFC 5764),
// extended master secret when the server echoes it (RFC 7627), the client
// certificate when asked, flights retransmitted on a doubling timer - and
// the SRTP key export. The server certificate must match the fingerprint of
// the remote description: a handshake without one is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stream/webrtc/cert.h"
#include "stream/webrtc/dtls_record.h"

namespace tavun::webrtc::dtls {

// The datagram path the handshake runs on.
class Transport {
public:
    virtual ~Transport() = default;
    // Nothing, or the error text.
    virtual std::optional<std::string> send(std::string_view datagram) = 0;
    struct Received {
        std::string error;                 // non-empty: the path failed
        std::optional<std::string> bytes;  // absent: the time ran out
    };
    virtual Received recv(std::chrono::milliseconds timeout) = 0;
};

struct Dtls {
    std::string peer_certificate;
    RecordLayer records;
    std::string client_key, server_key;    // SRTP master keys, 16 bytes
    uint16_t profile = 0x0001;
    std::string client_salt, server_salt;  // SRTP master salts, 14 bytes
    // One close_notify alert record at epoch 1, for the caller to send.
    std::string close_notify() { return records.seal(kAlert, std::string("\x01\x00", 2)); }
};

// The TLS 1.2 PRF with HMAC-SHA-256.
std::string prf(std::string_view secret, std::string_view label, std::string_view seed, size_t length);

// Runs the handshake; the Dtls, or the error text. The fingerprint is the
// remote description's sha-256 one (compared after ASCII upper-casing).
struct ConnectResult {
    std::optional<Dtls> dtls;
    std::string error;
};
ConnectResult connect(Transport& transport, const Certificate& local, std::string_view expected_fingerprint,
                      std::chrono::milliseconds first_timeout = std::chrono::seconds(1));

}  // namespace tavun::webrtc::dtls
