// STUN messages: the builder, the parser and the ICE check helpers.
#include "stream/webrtc/stun.h"

#include <cstring>

#include "crypto/digest.h"
#include "stdlib_math/random.h"

namespace tavun::webrtc::stun {

namespace {

inline uint16_t be16(std::string_view s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
inline uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t{be16(s, at)} << 16) | be16(s, at + 2);
}
inline void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}

// The 16 bytes an address is XORed with: cookie then transaction id.
std::array<uint8_t, 16> xor_mask(std::string_view transaction_id) {
    std::array<uint8_t, 16> m{};
    m[0] = 0x21, m[1] = 0x12, m[2] = 0xA4, m[3] = 0x42;
    std::memcpy(m.data() + 4, transaction_id.data(), 12);
    return m;
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
    return crypto::hmac(crypto::Algo::Sha1, key, data);
}

}  // namespace

// The length field starts as 0 and is filled in by finish() or finish_plain(), as it depends on
// the attributes still to come.
Builder::Builder(uint16_t type, const TransactionId& id) {
    buf_.reserve(128);
    put16(buf_, type);
    put16(buf_, 0);
    put32(buf_, kMagicCookie);
    buf_.append(reinterpret_cast<const char*>(id.data()), id.size());
}

void Builder::set_length(size_t length) {
    buf_[2] = static_cast<char>(length >> 8);
    buf_[3] = static_cast<char>(length);
}

Builder Builder::attr(uint16_t type, std::string_view value) && {
    put16(buf_, type);
    // The length field holds the unpadded size, while zero bytes fill up to the next multiple of
    // four: a 5-byte value is written with length 5 and three zeros.
    put16(buf_, static_cast<uint16_t>(value.size()));
    buf_.append(value);
    buf_.append((4 - value.size() % 4) % 4, '\0');
    return std::move(*this);
}

Builder Builder::xor_attr(uint16_t type, const Address& a) && {
    // The mask is copied out of buf_ before attr() appends to it and may move its storage. Port
    // 3478 (0x0D96) is written as 0x2C84.
    const auto mask = xor_mask(std::string_view(buf_).substr(8, 12));
    std::string v;
    v.push_back('\0');
    v.push_back(a.v6 ? 2 : 1);
    put16(v, static_cast<uint16_t>(a.port ^ 0x2112));
    for (size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) v.push_back(static_cast<char>(a.ip[i] ^ mask[i]));
    return std::move(*this).attr(type, v);
}

std::string Builder::finish(std::optional<std::string_view> key) && {
    if (key) {
        // The HMAC input must already carry the length up to the end of MESSAGE-INTEGRITY, 4
        // header and 20 digest bytes, though these are not appended yet; check_integrity()
        // rebuilds the same state. With a 28-byte buffer the length is 32 here and 40 for the CRC
        // below, which counts the 8 FINGERPRINT bytes in the same way.
        set_length(buf_.size() - 20 + 24);
        const std::string mac = hmac_sha1(*key, buf_);
        put16(buf_, kMessageIntegrity);
        put16(buf_, 20);
        buf_.append(mac);
    }
    set_length(buf_.size() - 20 + 8);
    const uint32_t crc = crypto::crc32(buf_) ^ 0x5354554Eu;
    put16(buf_, kFingerprint);
    put16(buf_, 4);
    put32(buf_, crc);
    return std::move(buf_);
}

std::string Builder::finish_plain() && {
    set_length(buf_.size() - 20);
    return std::move(buf_);
}

std::optional<Message> Message::parse(std::string_view d) {
    if (d.size() < 20 || static_cast<uint8_t>(d[0]) > 3 || be32(d, 4) != kMagicCookie) return std::nullopt;
    const size_t end = 20 + size_t{be16(d, 2)};
    if (end > d.size()) return std::nullopt;
    Message m;
    m.bytes_ = d.substr(0, end);
    m.type_ = be16(d, 0);
    std::memcpy(m.id_.data(), d.data() + 8, 12);
    size_t at = 20;
    // Each attribute has to fit inside the declared length, or the whole message is refused. The
    // last one may lack its padding: at then passes end and the loop stops.
    while (at + 4 <= end) {
        const uint16_t type = be16(d, at), length = be16(d, at + 2);
        if (at + 4 + length > end) return std::nullopt;
        m.attributes_.push_back({static_cast<uint32_t>(at), type, length});
        at += 4 + ((length + 3u) & ~3u);
    }
    return m;
}

// A repeated attribute yields its first occurrence. The result points into the datagram, so it is
// valid only as long as that buffer is.
std::optional<std::string_view> Message::get(uint16_t type) const {
    for (const Attribute& a : attributes_)
        if (a.type == type) return bytes_.substr(a.offset + 4, a.length);
    return std::nullopt;
}

std::optional<uint16_t> Message::error_code() const {
    const auto v = get(kErrorCode);
    if (!v || v->size() < 4) return std::nullopt;
    // The hundreds digit and the remainder sit in separate bytes: 4 and 38 make 438.
    return static_cast<uint16_t>((static_cast<uint8_t>((*v)[2]) & 7) * 100 + static_cast<uint8_t>((*v)[3]));
}

std::optional<Address> Message::xor_addr(uint16_t type) const {
    const auto v = get(type);
    if (!v || v->size() < 4) return std::nullopt;
    const uint8_t family = static_cast<uint8_t>((*v)[1]);
    const size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
    if (n == 0 || v->size() < 4 + n) return std::nullopt;
    const auto mask = xor_mask(bytes_.substr(8, 12));
    Address a;
    a.v6 = family == 2;
    a.port = static_cast<uint16_t>(be16(*v, 2) ^ 0x2112);
    for (size_t i = 0; i < n; ++i) a.ip[i] = static_cast<uint8_t>((*v)[4 + i]) ^ mask[i];
    return a;
}

bool Message::check_integrity(std::string_view key) const {
    const Attribute* mi = nullptr;
    for (const Attribute& a : attributes_)
        if (a.type == kMessageIntegrity) {
            mi = &a;
            break;
        }
    if (!mi || mi->length != 20) return false;
    // The length is rewritten to end right after MESSAGE-INTEGRITY, the value the sender hashed,
    // so a FINGERPRINT behind it does not change the result. This happens in a copy because bytes_
    // is a view of the datagram.
    std::string copy(bytes_.substr(0, mi->offset));
    const size_t length = mi->offset - 20 + 24;
    copy[2] = static_cast<char>(length >> 8);
    copy[3] = static_cast<char>(length);
    const std::string mac = hmac_sha1(key, copy);
    const std::string_view got = bytes_.substr(mi->offset + 4, 20);
    uint8_t diff = 0;
    for (size_t i = 0; i < 20; ++i) diff |= static_cast<uint8_t>(mac[i] ^ got[i]);
    return diff == 0;
}

std::pair<TransactionId, std::string> check_request(const IceParams& p, bool use_candidate) {
    TransactionId id;
    stdlib_math::os_random(id.data(), id.size());
    std::string priority, tie;
    put32(priority, 0x6EFFFFFFu);
    put32(tie, static_cast<uint32_t>(p.tie_breaker >> 32));
    put32(tie, static_cast<uint32_t>(p.tie_breaker));
    // The peer's ufrag comes first and its password is the HMAC key. answer_check() applies the
    // same rule from the other end, with its own ufrag as the prefix and local_pwd as the key.
    Builder b = Builder(kBindingRequest, id)
                    .attr(kUsername, p.remote_ufrag + ":" + p.local_ufrag)
                    .attr(kPriority, priority);
    // The tie-breaker goes under the attribute of this side's role. In the controlled role
    // use_candidate is ignored, since nominating is up to the controlling side.
    if (p.controlling) {
        b = std::move(b).attr(kIceControlling, tie);
        if (use_candidate) b = std::move(b).attr(kUseCandidate, {});
    } else {
        b = std::move(b).attr(kIceControlled, tie);
    }
    return {id, std::move(b).finish(p.remote_pwd)};
}

std::optional<CheckAnswer> answer_check(const IceParams& p, const Message& m, const Address& from, bool via_relay) {
    if (m.message_type() != kBindingRequest) return std::nullopt;
    if (!m.check_integrity(p.local_pwd)) return std::nullopt;
    if (p.relay_only && !via_relay) return std::nullopt;
    const auto user = m.get(kUsername);
    // The colon belongs to the prefix, so a local ufrag of ab does not match a username that
    // starts with abc:.
    const std::string prefix = p.local_ufrag + ":";
    if (!user || user->substr(0, prefix.size()) != prefix) return std::nullopt;
    CheckAnswer a;
    // The response reuses the request's transaction id so that the peer can match the two, and
    // reports the address the check came from.
    a.response = Builder(kBindingSuccess, m.transaction_id()).xor_address(from).finish(p.local_pwd);
    a.use_candidate = m.has(kUseCandidate);
    return a;
}

}  // namespace tavun::webrtc::stun
