// stream/webrtc/dtls: the DTLS 1.2 handshakes of a WebRTC link (RFC 6347
// over RFC 5246), client (`connect`) and server (`accept`) - one suite,
// TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, ECDHE on P-256 with ECDSA-SHA256
// signatures, one SRTP profile, SRTP_AES128_CM_HMAC_SHA1_80 (RFC 5764),
// extended master secret when both sides offer it (RFC 7627), flights
// retransmitted on a doubling timer - and the SRTP key export. The client
// sends its certificate when asked; the server always asks, answers a first
// ClientHello with a stateless HelloVerifyRequest cookie, and refuses a
// client without a certificate. The peer certificate must match the
// fingerprint of the remote description: a handshake without one is refused.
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
    bool server = false;                   // this side ran `accept`
    // The server's last flight (ChangeCipherSpec and Finished), sent again
    // whenever the client repeats its own last flight because it was lost.
    std::string final_flight;
    // This side's SRTP keys and the peer's.
    const std::string& local_key() const { return server ? server_key : client_key; }
    const std::string& local_salt() const { return server ? server_salt : client_salt; }
    const std::string& remote_key() const { return server ? client_key : server_key; }
    const std::string& remote_salt() const { return server ? client_salt : server_salt; }
    // Whether a datagram on the link is the client repeating its last
    // flight (its Finished: a handshake record that opens at epoch 1, so
    // that nobody else can make this side send), which the server answers
    // with `final_flight`.
    bool repeats_handshake(std::string_view datagram) const;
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

// What the server reads from a ClientHello body.
struct ClientHello {
    std::string random;  // 32 bytes
    std::string cookie;
    bool suite = false;                   // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    bool p256 = false;                    // supported_groups has secp256r1 (or is absent)
    bool ecdsa_sha256 = false;            // signature_algorithms has ecdsa_secp256r1_sha256 (or is absent)
    bool srtp = false;                    // use_srtp offers SRTP_AES128_CM_HMAC_SHA1_80
    bool extended_master_secret = false;
    bool renegotiation_info = false;      // the extension or the SCSV
    bool point_formats = false;
};
// The ClientHello, or nothing when the body is cut short or inconsistent.
std::optional<ClientHello> parse_client_hello(std::string_view body);

// The server side of the handshake: waits for the ClientHello, then runs
// like `connect`. The fingerprint is the client certificate's.
ConnectResult accept(Transport& transport, const Certificate& local, std::string_view expected_fingerprint,
                     std::chrono::milliseconds first_timeout = std::chrono::seconds(1));

}  // namespace tavun::webrtc::dtls
