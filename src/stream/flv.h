// stream/flv: the two small codecs under the RTMP client. `Amf` is one AMF0
// value (the encoding of every RTMP command and data message); the body
// builders make the FLV audio and video tag bodies that RTMP audio (type 8)
// and video (type 9) messages carry. No FLV file is written or read: the
// RTMP message header stands in for the tag header.
//
// The reader never reads past its input: every length is tested against the
// bytes left, and a value that fails yields nothing, never a partial value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream/stream.h"

namespace tavun::stream::flv {

struct Amf {
    enum Kind : uint8_t { Number, Bool, Str, Object, Ecma, Null, Undefined };
    using Properties = std::vector<std::pair<std::string, Amf>>;

    Kind kind = Null;
    double number = 0;
    bool boolean = false;
    std::string str;
    Properties props;  // Object and Ecma: insertion order, keys may repeat

    // Declared here and defined after the class: the property pairs hold an
    // Amf, so the type must be complete before one is made.
    Amf();
    static Amf num(double v);
    static Amf flag(bool v);
    static Amf text(std::string v);
    static Amf object(Properties p);
    static Amf ecma(Properties p);
    static Amf null();
    static Amf undefined();

    // The first property named `key` of an Object or Ecma; null otherwise.
    const Amf* get(std::string_view key) const;
    bool is_str(std::string_view s) const { return kind == Str && str == s; }
    // Number(1.0), Str("a\"b"), Object([("k", Null)]), Null ...
    std::string debug() const;
};

inline Amf::Amf() = default;
inline Amf Amf::num(double v) {
    Amf a;
    a.kind = Number;
    a.number = v;
    return a;
}
inline Amf Amf::flag(bool v) {
    Amf a;
    a.kind = Bool;
    a.boolean = v;
    return a;
}
inline Amf Amf::text(std::string v) {
    Amf a;
    a.kind = Str;
    a.str = std::move(v);
    return a;
}
inline Amf Amf::object(Properties p) {
    Amf a;
    a.kind = Object;
    a.props = std::move(p);
    return a;
}
inline Amf Amf::ecma(Properties p) {
    Amf a;
    a.kind = Ecma;
    a.props = std::move(p);
    return a;
}
inline Amf Amf::null() { return Amf(); }
inline Amf Amf::undefined() {
    Amf a;
    a.kind = Undefined;
    return a;
}

// "[v1, v2, ...]" of the values' debug texts.
std::string debug(const std::vector<Amf>& values);

// Appends the AMF0 encoding of `value`. A string or key longer than 65535
// bytes is cut to at most 65535 bytes at a character boundary (the short
// string form holds no more; no message this program sends comes near it).
void encode(const Amf& value, std::vector<uint8_t>& out);
std::vector<uint8_t> encode_all(const std::vector<Amf>& values);

// One value at `cursor`, which moves past it; nothing when it cannot be
// decoded (the cursor is then meaningless). Nesting deeper than 64 levels
// fails too, so a hostile peer cannot exhaust the stack.
std::optional<Amf> decode(const uint8_t* data, size_t size, size_t& cursor);
// Values from the start until the data ends or one fails.
std::vector<Amf> decode_all(const uint8_t* data, size_t size);
inline std::vector<Amf> decode_all(const std::vector<uint8_t>& data) { return decode_all(data.data(), data.size()); }

// The AAC sequence-header body AF 00 + AudioSpecificConfig; nothing for
// other codecs.
std::optional<std::vector<uint8_t>> audio_header(AudioCodec codec, const std::vector<uint8_t>& config);
// The body of one encoded audio packet: 82/83 + G.711 bytes, or AF 01 + a
// raw AAC frame.
std::vector<uint8_t> audio_body(AudioCodec codec, uint16_t channels, const std::vector<uint8_t>& data);

// A video body: the AVC sequence header of an avcC record, or one access
// unit (Annex-B in, length-prefixed NAL units out, parameter sets left out).
struct VideoPayload {
    enum Kind : uint8_t { Config, Frame };
    Kind kind;
    std::vector<uint8_t> config;         // Config
    const VideoPacket* frame = nullptr;  // Frame
    static VideoPayload of_config(std::vector<uint8_t> record) { return {Config, std::move(record), nullptr}; }
    static VideoPayload of_frame(const VideoPacket& packet) { return {Frame, {}, &packet}; }
};
std::vector<uint8_t> video_body(const VideoPayload& payload);

}  // namespace tavun::stream::flv
