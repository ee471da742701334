// stream/webrtc/stun: the STUN message codec (RFC 5389 layout) of the WebRTC
// stack - the ICE connectivity checks and their answers (RFC 8445) and the
// attributes TURN needs. Stateless: `Builder` appends a header and attributes
// to a growing buffer and ends the message with MESSAGE-INTEGRITY (HMAC-SHA1)
// and FINGERPRINT (CRC-32); `Message` validates a received datagram and
// indexes its attributes without copying them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/webrtc/address.h"

namespace tavun::webrtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442u;

// Message types.
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAllocateRequest = 0x0003;
inline constexpr uint16_t kAllocateSuccess = 0x0103;
inline constexpr uint16_t kAllocateError = 0x0113;
inline constexpr uint16_t kRefreshRequest = 0x0004;
inline constexpr uint16_t kChannelBindRequest = 0x0009;
inline constexpr uint16_t kSendIndication = 0x0016;
inline constexpr uint16_t kDataIndication = 0x0017;

// Attribute types.
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;

using TransactionId = std::array<uint8_t, 12>;

using webrtc::Address;

// Builds one message; each step consumes the builder and returns it, so a
// message is written as one chain.
class Builder {
public:
    Builder(uint16_t type, const TransactionId& id);
    Builder attr(uint16_t type, std::string_view value) &&;
    // The address in XOR form under the transaction id already written.
    Builder xor_attr(uint16_t type, const Address& address) &&;
    Builder xor_address(const Address& address) && { return std::move(*this).xor_attr(kXorMappedAddress, address); }
    // MESSAGE-INTEGRITY (only with a key), then FINGERPRINT.
    std::string finish(std::optional<std::string_view> key) &&;
    // Only the header length set (Send indications).
    std::string finish_plain() &&;

private:
    void set_length(size_t length);
    std::string buf_;
};

// A received message: a view over the datagram's bytes, valid while they are.
struct Attribute {
    uint32_t offset;  // of the attribute header from the message start
    uint16_t type;
    uint16_t length;  // unpadded value length
};

class Message {
public:
    // A well-formed STUN message at the start of the datagram, or nothing
    // (the datagram is then DTLS, RTP or rubbish). Bytes after the message
    // are not part of it.
    static std::optional<Message> parse(std::string_view datagram);

    std::optional<std::string_view> get(uint16_t type) const;
    bool has(uint16_t type) const { return get(type).has_value(); }
    std::optional<uint16_t> error_code() const;
    std::optional<Address> xor_addr(uint16_t type) const;
    std::optional<Address> xor_mapped() const { return xor_addr(kXorMappedAddress); }
    // HMAC-SHA1 of the first MESSAGE-INTEGRITY attribute under the key;
    // false when it is missing or not 20 bytes.
    bool check_integrity(std::string_view key) const;

    const std::vector<Attribute>& attributes() const { return attributes_; }
    std::string_view bytes() const { return bytes_; }
    const TransactionId& transaction_id() const { return id_; }
    uint16_t message_type() const { return type_; }

private:
    std::vector<Attribute> attributes_;
    std::string_view bytes_;
    TransactionId id_{};
    uint16_t type_ = 0;
};

// The ICE parameters of one link.
struct IceParams {
    std::string local_ufrag, local_pwd;
    std::string remote_ufrag, remote_pwd;
    uint64_t tie_breaker = 0;
    bool controlling = false;
    bool relay_only = false;
};

// A connectivity check to send: its transaction id and bytes. The id comes
// from the system random source (raises when it cannot deliver).
std::pair<TransactionId, std::string> check_request(const IceParams& p, bool use_candidate);

// The answer to a peer's check that arrived from `from` (through the relay
// when `via_relay`): the success response to send back on the same route
// and whether the check nominated, or nothing when it must not be answered
// (not a Binding request, wrong integrity, wrong username, not relayed
// while relay_only). The transport sends the response.
struct CheckAnswer {
    std::string response;
    bool use_candidate = false;
};
std::optional<CheckAnswer> answer_check(const IceParams& p, const Message& m, const Address& from, bool via_relay);

}  // namespace tavun::webrtc::stun
