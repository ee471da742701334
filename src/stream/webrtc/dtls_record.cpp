// DTLS records with AES-128-GCM and handshake reassembly.
#include "stream/webrtc/dtls_record.h"

#include <cstring>

namespace tavun::webrtc::dtls {

namespace {

// Big-endian: 0x0102 is appended as 01 02. put24 writes its top byte first and leaves the low 16
// bits to this.
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}
void put24(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}
// There is no bounds check, so callers make sure both bytes exist. The uint8_t casts keep a byte
// of 0x80 or more from being sign-extended.
uint16_t be16(std::string_view s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
uint32_t be24(std::string_view s, size_t at) { return (uint32_t{static_cast<uint8_t>(s[at])} << 16) | be16(s, at + 1); }

}  // namespace

void RecordLayer::set_write(std::string_view key, std::string_view salt) {
    write_key_.emplace(key);
    write_salt_ = std::string(salt.substr(0, 4));
}
void RecordLayer::set_read(std::string_view key, std::string_view salt) {
    read_key_.emplace(key);
    read_salt_ = std::string(salt.substr(0, 4));
}

std::string RecordLayer::seal(uint8_t type, std::string_view payload) {
    const uint16_t e = write_epoch_ ? 1 : 0;
    // Each epoch counts its own records, so the first one at epoch 1 has sequence 0 again.
    const uint64_t s = counters_[e]++;
    std::string seq;
    put16(seq, e);
    // The low 48 bits of the counter. With the epoch in front they make the 8 bytes that serve as
    // header field, additional data and explicit nonce.
    for (int i = 5; i >= 0; --i) seq.push_back(static_cast<char>(s >> (8 * i)));
    std::string fragment;
    if (e == 1 && write_key_) {
        std::string aad = seq;
        aad.push_back(static_cast<char>(type));
        aad += "\xFE\xFD";
        // The authenticated length is the plaintext's, while the header carries the whole
        // fragment's: a 100-byte payload gives 8 + 100 + 16 = 124 there.
        put16(aad, static_cast<uint16_t>(payload.size()));
        fragment = seq + write_key_->gcm_seal(write_salt_ + seq, aad, payload);
    } else {
        fragment = std::string(payload);
    }
    std::string r;
    r.push_back(static_cast<char>(type));
    r += "\xFE\xFD";
    r += seq;
    put16(r, static_cast<uint16_t>(fragment.size()));
    return r + fragment;
}

std::vector<Record> parse_records(std::string_view d, const RecordLayer& layer) {
    std::vector<Record> out;
    size_t at = 0;
    // The break below keeps at from passing d.size(), so this subtraction cannot wrap.
    while (d.size() - at >= 13) {
        const size_t length = be16(d, at + 11);
        if (at + 13 + length > d.size()) break;
        const std::string_view fragment = d.substr(at + 13, length);
        const uint16_t epoch = be16(d, at + 3);
        const uint8_t type = static_cast<uint8_t>(d[at]);
        if (epoch == 0) {
            out.push_back({0, type, std::string(fragment)});
        } else if (epoch == 1 && layer.read_key_ && length >= 24) {
            // The additional data has to match what seal builds. The 24 bytes taken off are nonce
            // and tag: a 40-byte fragment holds 16 bytes of plaintext.
            std::string aad(d.substr(at + 3, 8));
            aad.push_back(static_cast<char>(type));
            aad += "\xFE\xFD";
            put16(aad, static_cast<uint16_t>(length - 24));
            if (auto plain = layer.read_key_->gcm_open(layer.read_salt_ + std::string(fragment.substr(0, 8)), aad,
                                                       fragment.substr(8)))
                out.push_back({1, type, std::move(*plain)});
        }
        // A dropped record is stepped over by its length, so those behind it are still read.
        at += 13 + length;
    }
    return out;
}

std::string handshake_header(uint8_t type, uint16_t sequence, uint32_t length) {
    std::string h;
    h.push_back(static_cast<char>(type));
    put24(h, length);
    put16(h, sequence);
    // Offset 0 and a fragment length equal to the total mean that one fragment holds the whole
    // message.
    put24(h, 0);
    put24(h, length);
    return h;
}

std::vector<Message> reassemble(Reassembly& st, std::string_view p) {
    std::vector<Message> out;
    size_t at = 0;
    while (p.size() >= 12 && at + 12 <= p.size()) {
        const uint8_t type = static_cast<uint8_t>(p[at]);
        const uint32_t length = be24(p, at + 1);
        const uint16_t seq = be16(p, at + 4);
        const uint32_t offset = be24(p, at + 6), flen = be24(p, at + 9);
        // Returns before the delivery loop; fragments already copied stay in st for a later call.
        if (at + 12 + flen > p.size() || uint64_t{offset} + flen > length) return out;
        if (!st.next) st.next = seq;
        // Distance ahead of the next expected sequence, modulo 2^16.
        const uint16_t ahead = static_cast<uint16_t>(seq - *st.next);
        if (seq < *st.next) {
            out.push_back({seq, 0, {}});
        } else if (length <= kMaxMessageLength && ahead < kMaxPendingAhead) {
            // With next at 3, sequences 3 to 18 get this far, which bounds the memory held in
            // pending.
            auto [it, fresh] = st.pending.try_emplace(seq);
            Reassembly::Partial& m = it->second;
            if (fresh) {
                m.body.assign(length, '\0');
                m.mask.assign(length, 0);
                m.missing = length;
                m.type = type;
            }
            // The first fragment fixed the length. One that claims another total is ignored, which
            // keeps the copy inside body.
            if (m.body.size() == length) {
                std::memcpy(m.body.data() + offset, p.data() + at + 12, flen);
                // Only bytes not seen before count. For length 10, bytes 0-5 leave 4 missing, and
                // an overlapping 4-9 then leaves 0.
                for (uint32_t i = offset; i < offset + flen; ++i)
                    if (!m.mask[i]) m.mask[i] = 1, --m.missing;
            }
        }
        at += 12 + flen;
    }
    // Delivers strictly in sequence: a complete message 5 waits in pending until 4 is complete.
    while (st.next) {
        auto it = st.pending.find(*st.next);
        if (it == st.pending.end() || it->second.missing) break;
        out.push_back({it->first, it->second.type, std::move(it->second.body)});
        st.pending.erase(it);
        st.next = static_cast<uint16_t>(*st.next + 1);
    }
    return out;
}

}  // namespace tavun::webrtc::dtls
