// SRTP and SRTCP protection with AES-128 counter mode and HMAC-SHA1-80.
#include "stream/webrtc/srtp.h"

#include <cstring>

#include "crypto/digest.h"

namespace tavun::webrtc::srtp {

namespace {

inline uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | static_cast<uint8_t>(s[at + 3]);
}
inline uint16_t be16(std::string_view s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
std::string be32_bytes(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// salt || 00 00, XORed with the SSRC at bytes 4..7 and index << 16.
stdlib_sec::Block packet_iv(const SessionKeys& k, uint32_t ssrc, uint64_t index) {
    // The salt has 14 bytes and the block 16, so the last two bytes stay zero and serve as the
    // block counter. The 48-bit index fills bytes 8 to 13: rollover 1 with sequence number 5 is
    // XORed in as 00 00 00 01 00 05.
    stdlib_sec::Block iv{};
    std::memcpy(iv.data(), k.salt.data(), 14);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
    return iv;
}

// Equal over all 10 bytes, without stopping at the first difference.
bool tags_equal(std::string_view a, std::string_view b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < kTagLength; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// Encrypting zero bytes in counter mode yields the bare keystream, and the label changes the start
// block, so labels 0 to 5 give different keys. The caller must pass at least 14 salt bytes; the
// copy does not check.
std::string kdf(std::string_view master_key, std::string_view master_salt, uint8_t label, size_t length) {
    stdlib_sec::Block iv{};
    std::memcpy(iv.data(), master_salt.data(), 14);
    iv[7] ^= label;
    return stdlib_sec::AesKey(master_key).ctr(iv, std::string(length, '\0'));
}

// For RTP the trailer is the rollover counter, which is authenticated although it is not sent; for
// RTCP it is empty, because the index word is already part of data.
std::string auth_tag(std::string_view key, std::string_view data, std::string_view trailer) {
    crypto::HmacState h(crypto::Algo::Sha1, key);
    h.update(data);
    h.update(trailer);
    return h.finish().substr(0, kTagLength);
}

SessionKeys SessionKeys::derive(std::string_view master_key, std::string_view master_salt, bool rtcp) {
    const uint8_t base = rtcp ? 3 : 0;
    return SessionKeys{stdlib_sec::AesKey(kdf(master_key, master_salt, base, 16)),
                       kdf(master_key, master_salt, base + 1, 20), kdf(master_key, master_salt, base + 2, 14)};
}

// When receiving, limit is the start of the tag, so a header that claims to reach into the tag is
// refused. Example: a first byte of 0x92 means an extension and two CSRCs, 12 + 8 = 20 bytes; an
// extension length of 3 words adds 4 + 12, which gives 36.
std::optional<size_t> rtp_header_length(std::string_view p, size_t limit) {
    if (limit < 12 || limit > p.size()) return std::nullopt;
    const uint8_t b0 = static_cast<uint8_t>(p[0]);
    if (b0 < 0x80 || b0 > 0xBF) return std::nullopt;
    size_t length = 12 + 4 * size_t{b0 & 0x0Fu};
    if (b0 & 0x10) {
        if (length + 4 > limit) return std::nullopt;
        length += 4 + 4 * size_t{be16(p, length + 2)};
    }
    if (length > limit) return std::nullopt;
    return length;
}

Sender::Sender(std::string_view master_key, std::string_view master_salt)
    : rtp_(SessionKeys::derive(master_key, master_salt, false)),
      rtcp_(SessionKeys::derive(master_key, master_salt, true)) {}

std::optional<std::string> Sender::protect_rtp(std::string_view rtp) {
    const auto header = rtp_header_length(rtp, rtp.size());
    if (!header) return std::nullopt;
    const uint16_t seq = be16(rtp, 2);
    const uint32_t ssrc = be32(rtp, 8);
    auto [it, fresh] = rollover_.try_emplace(ssrc, Roc{0, seq});
    if (!fresh) {
        // A fall of more than 0x8000 counts as a wrap: 65535 followed by 0 raises roc, 10 followed
        // by 9 does not.
        if (it->second.last > seq && it->second.last - seq > 0x8000) ++it->second.roc;
        it->second.last = seq;
    }
    const uint32_t roc = it->second.roc;
    // The tag covers the clear header and the ciphertext, so the payload is encrypted first. The
    // rollover counter enters the tag but not the output: 12 header and 160 payload bytes become
    // 182.
    std::string out(rtp.substr(0, *header));
    out += rtp_.encryption.ctr(packet_iv(rtp_, ssrc, (uint64_t{roc} << 16) | seq), rtp.substr(*header));
    out += auth_tag(rtp_.authentication, out, be32_bytes(roc));
    return out;
}

std::optional<std::string> Sender::protect_rtcp(std::string_view rtcp) {
    if (rtcp.size() < 8) return std::nullopt;
    const uint32_t i = rtcp_index_++ & 0x7FFFFFFFu;
    std::string out(rtcp.substr(0, 8));
    out += rtcp_.encryption.ctr(packet_iv(rtcp_, be32(rtcp, 4), i), rtcp.substr(8));
    // The top bit marks the body as encrypted. The receiver reads the index from this word, so it
    // is appended before the tag is computed over it.
    out += be32_bytes(i | 0x80000000u);
    out += auth_tag(rtcp_.authentication, out);
    return out;
}

RtpReceiver::RtpReceiver(std::string_view master_key, std::string_view master_salt)
    : keys_(SessionKeys::derive(master_key, master_salt, false)) {}

std::optional<Unprotected> RtpReceiver::unprotect(std::string_view srtp) {
    if (srtp.size() < 12 + kTagLength) return std::nullopt;
    const size_t body = srtp.size() - kTagLength;
    const auto header = rtp_header_length(srtp, body);
    if (!header) return std::nullopt;
    const uint16_t seq = be16(srtp, 2);
    const uint32_t ssrc = be32(srtp, 8);
    const auto found = streams_.find(ssrc);
    const uint32_t roc = found == streams_.end() ? 0 : found->second.roc;
    const uint16_t s_l = found == streams_.end() ? seq : found->second.highest;
    // v is the rollover value that places seq nearest to s_l. With s_l 65530 and seq 5, 5 < 32762
    // gives roc + 1; with s_l 5 and seq 65530, a late packet from before the wrap, it is roc - 1.
    uint32_t v = roc;
    if (s_l < 32768) {
        if (seq > s_l && seq - s_l > 32768) v = roc - 1;
    } else if (seq < s_l - 32768) {
        v = roc + 1;
    }
    if (!tags_equal(srtp.substr(body), auth_tag(keys_.authentication, srtp.substr(0, body), be32_bytes(v))))
        return std::nullopt;
    // The stream entry is made or changed only once the tag has matched, so a packet that fails
    // leaves no trace in streams_. A late packet from the previous rollover is decrypted but moves
    // nothing.
    State& st = streams_.try_emplace(ssrc, State{0, seq}).first->second;
    if (v == st.roc + 1) {
        st.roc = v;
        st.highest = seq;
    } else if (v == st.roc && seq > st.highest) {
        st.highest = seq;
    }
    const uint64_t index = (uint64_t{v} << 16) | seq;
    Unprotected u;
    u.packet.assign(srtp.substr(0, *header));
    u.packet += keys_.encryption.ctr(packet_iv(keys_, ssrc, index), srtp.substr(*header, body - *header));
    u.index = index;
    return u;
}

RtcpReceiver::RtcpReceiver(std::string_view master_key, std::string_view master_salt)
    : keys_(SessionKeys::derive(master_key, master_salt, true)) {}

std::optional<std::string> RtcpReceiver::unprotect(std::string_view srtcp) {
    if (srtcp.size() < 8 + 4 + kTagLength) return std::nullopt;
    const size_t body = srtcp.size() - kTagLength;
    if (!tags_equal(srtcp.substr(body), auth_tag(keys_.authentication, srtcp.substr(0, body)))) return std::nullopt;
    const uint32_t word = be32(srtcp, body - 4);
    const bool encrypted = word & 0x80000000u;
    const uint32_t index = word & 0x7FFFFFFFu;
    // Everything below the floor is refused outright, so pruning the set
    // never lets an old packet in again.
    const uint32_t floor = any_ && highest_ >= kRtcpReplayWindow ? highest_ - kRtcpReplayWindow : 0;
    // With highest_ at 3000 the floor is 952: index 951 is refused here, 952 goes on to the
    // duplicate test.
    if (any_ && index < floor) return std::nullopt;
    // Insertion fails for an index already in the set, so this is both the test and the record. It
    // follows the tag check, so a packet with a wrong tag cannot use up an index.
    if (!seen_.insert(index).second) return std::nullopt;
    if (!any_ || index > highest_) {
        highest_ = index;
        any_ = true;
        const uint32_t new_floor = highest_ >= kRtcpReplayWindow ? highest_ - kRtcpReplayWindow : 0;
        seen_.erase(seen_.begin(), seen_.lower_bound(new_floor));
    }
    std::string out(srtcp.substr(0, 8));
    const std::string_view rest = srtcp.substr(8, body - 4 - 8);
    out += encrypted ? keys_.encryption.ctr(packet_iv(keys_, be32(srtcp, 4), index), rest) : std::string(rest);
    return out;
}

}  // namespace tavun::webrtc::srtp
