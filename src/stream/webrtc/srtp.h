// stream/webrtc/srtp: SRTP and SRTCP (RFC 3711) with the one protection
// profile the DTLS handshake offers, SRTP_AES128_CM_HMAC_SHA1_80 (RFC 5764):
// AES-128 counter mode, HMAC-SHA1 tags cut to 10 bytes, no MKI, key
// derivation rate 0. A `Sender` protects outgoing RTP and RTCP; an
// `RtpReceiver` and an `RtcpReceiver` authenticate and decrypt incoming
// packets. Every failure (not RTP version 2, too short, a header longer than
// the packet, a wrong tag, a replay) is the result nothing: callers drop the
// packet. Each object changes state per call; its owner serialises calls.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "stdlib_sec/aes.h"

namespace tavun::webrtc::srtp {

inline constexpr size_t kTagLength = 10;
// How far below the highest accepted SRTCP index a packet may still come.
inline constexpr uint32_t kRtcpReplayWindow = 2048;

// The keystream of the key derivation function (RFC 3711 4.3, rate 0):
// `length` bytes under the master key from (salt XOR label at byte 7) || 00 00.
std::string kdf(std::string_view master_key, std::string_view master_salt, uint8_t label, size_t length);

// The first 10 bytes of HMAC-SHA1 under `key` over data || trailer.
std::string auth_tag(std::string_view key, std::string_view data, std::string_view trailer = {});

struct SessionKeys {
    stdlib_sec::AesKey encryption;
    std::string authentication;  // 20 bytes
    std::string salt;            // 14 bytes
    // RTP: labels 0, 1, 2; RTCP: 3, 4, 5. master_key 16 bytes, master_salt 14.
    static SessionKeys derive(std::string_view master_key, std::string_view master_salt, bool rtcp);
};

// The RTP header length of a version-2 packet within its first `limit`
// bytes, or nothing when it is not one.
std::optional<size_t> rtp_header_length(std::string_view packet, size_t limit);

class Sender {
public:
    Sender(std::string_view master_key, std::string_view master_salt);
    std::optional<std::string> protect_rtp(std::string_view rtp);
    std::optional<std::string> protect_rtcp(std::string_view rtcp);

private:
    struct Roc {
        uint32_t roc;
        uint16_t last;
    };
    SessionKeys rtp_, rtcp_;
    std::unordered_map<uint32_t, Roc> rollover_;
    uint32_t rtcp_index_ = 0;
};

struct Unprotected {
    std::string packet;
    uint64_t index = 0;  // rollover counter * 65536 + sequence number
};

class RtpReceiver {
public:
    RtpReceiver(std::string_view master_key, std::string_view master_salt);
    std::optional<Unprotected> unprotect(std::string_view srtp);

private:
    struct State {
        uint32_t roc;
        uint16_t highest;
    };
    SessionKeys keys_;
    std::unordered_map<uint32_t, State> streams_;
};

class RtcpReceiver {
public:
    RtcpReceiver(std::string_view master_key, std::string_view master_salt);
    std::optional<std::string> unprotect(std::string_view srtcp);

private:
    SessionKeys keys_;
    // Accepted indices within the window, and the floor: no index below
    // (highest accepted - window) is ever accepted again, even once pruned.
    std::set<uint32_t> seen_;
    uint32_t highest_ = 0;
    bool any_ = false;
};

}  // namespace tavun::webrtc::srtp
