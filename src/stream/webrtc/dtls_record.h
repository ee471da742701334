// stream/webrtc/dtls_record: the DTLS 1.2 record layer (RFC 6347 4.1) under
// the WebRTC DTLS client - sealing records, splitting a datagram into records
// and opening them with AES-128-GCM (RFC 5288: a 4-byte implicit salt and an
// 8-byte explicit nonce, the record's own epoch and sequence bytes), the
// 12-byte handshake header, and the reassembly of the server's handshake
// messages from fragments that arrive out of order, duplicated or split.
// Nothing here reports an error: what does not parse, authenticate or fit
// is dropped, and the handshake's retransmission recovers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stdlib_sec/aes.h"

namespace tavun::webrtc::dtls {

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;

// Bounds of the reassembly: the longest handshake message taken in, and how
// far ahead of the next expected one a message sequence may be.
inline constexpr uint32_t kMaxMessageLength = 1u << 18;
inline constexpr uint16_t kMaxPendingAhead = 16;

struct Record {
    uint16_t epoch = 0;
    uint8_t type = 0;
    std::string payload;
};

class RecordLayer {
public:
    // Record bytes: plaintext at epoch 0, AES-128-GCM at epoch 1 once the
    // write key is installed.
    std::string seal(uint8_t type, std::string_view payload);

    void set_write(std::string_view key, std::string_view salt);
    void set_read(std::string_view key, std::string_view salt);
    void set_write_epoch(uint16_t epoch) { write_epoch_ = epoch; }
    uint16_t write_epoch() const { return write_epoch_; }
    bool has_read_key() const { return read_key_.has_value(); }

private:
    friend std::vector<Record> parse_records(std::string_view datagram, const RecordLayer& layer);
    std::optional<stdlib_sec::AesKey> write_key_, read_key_;
    std::string write_salt_, read_salt_;
    uint64_t counters_[2] = {0, 0};
    uint16_t write_epoch_ = 0;
};

// The records of a datagram in order; epoch-1 records that do not open,
// other epochs and records cut short are dropped.
std::vector<Record> parse_records(std::string_view datagram, const RecordLayer& layer);

// The DTLS range of the first byte (RFC 7983): 20 to 63.
inline bool is_dtls(std::string_view datagram) {
    return !datagram.empty() && static_cast<uint8_t>(datagram[0]) >= 20 && static_cast<uint8_t>(datagram[0]) <= 63;
}

// The 12-byte header of an unfragmented handshake message.
std::string handshake_header(uint8_t type, uint16_t sequence, uint32_t length);

struct Reassembly {
    struct Partial {
        std::string body;
        std::vector<uint8_t> mask;  // one per body byte
        size_t missing = 0;         // mask bytes still 0
        uint8_t type = 0;
    };
    std::map<uint16_t, Partial> pending;
    std::optional<uint16_t> next;  // next expected message sequence
};

// A reassembled message; type 0 with an empty body marks a retransmission
// of a message older than the next expected one.
struct Message {
    uint16_t sequence = 0;
    uint8_t type = 0;
    std::string body;
    bool operator==(const Message&) const = default;
};

std::vector<Message> reassemble(Reassembly& state, std::string_view payload);

}  // namespace tavun::webrtc::dtls
