// stream/flv: AMF0 values and FLV tag bodies (see flv.h).
#include "stream/flv.h"

#include <charconv>
#include <cstring>

#include "stream/h264.h"
#include "value/utf8.h"

namespace tavun::stream::flv {

namespace {

// Turns AMF0 values into bytes and back, and builds the bodies of FLV audio and video tags.
// Encoding appends to one output vector, with encode and put_properties calling each other for
// nested objects. Decoding mirrors this with decode_at and read_properties, which share a cursor
// that moves forward as bytes are read; input that is cut short or of an unsupported type gives
// nullopt up through every level. The tag body functions stand apart and put the FLV header bytes
// before the codec data.
constexpr size_t MAX_DEPTH = 64;

// Big-endian, as AMF0 wants its numbers: 0x0102 becomes 01 02. Bits above the low 16 are lost, so
// callers clamp first.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_short_string(std::vector<uint8_t>& out, const std::string& s) {
    // The length field has 16 bits. If a three-byte character starts at offset 65534, the cut at
    // 65535 falls inside it and moves back to 65534.
    size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
    // A cut falls on a character boundary, so what is written stays UTF-8.
    while (n < s.size() && n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) n--;
    put16(out, uint32_t(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

void put_properties(std::vector<uint8_t>& out, const Amf::Properties& props) {
    for (const auto& [key, value] : props) {
        put_short_string(out, key);
        encode(value, out);
    }
    // An empty key followed by the byte 9 ends the list.
    out.push_back(0);
    out.push_back(0);
    out.push_back(9);
}

std::optional<std::string> read_str(const uint8_t* data, size_t size, size_t& cursor) {
    // Testing the cursor first keeps the unsigned subtraction from wrapping.
    if (cursor > size || size - cursor < 2) return std::nullopt;
    const size_t len = size_t(data[cursor]) << 8 | data[cursor + 1];
    cursor += 2;
    if (size - cursor < len) return std::nullopt;
    std::string s = value::utf8::lossy({reinterpret_cast<const char*>(data + cursor), len});
    // Moves by the length in the input, since replacing invalid UTF-8 may have changed the length
    // of `s`.
    cursor += len;
    return s;
}

std::optional<Amf> decode_at(const uint8_t* data, size_t size, size_t& cursor, size_t depth);

std::optional<Amf::Properties> read_properties(const uint8_t* data, size_t size, size_t& cursor, size_t depth) {
    Amf::Properties props;
    for (;;) {
        // Looked for before a key is read, because the marker's first two bytes would also read as
        // an empty key. An empty key with another value, such as 00 00 05, is still a property.
        // Input that ends before the marker fails the whole object.
        if (cursor <= size && size - cursor >= 3 && data[cursor] == 0 && data[cursor + 1] == 0 &&
            data[cursor + 2] == 9) {
            cursor += 3;
            return props;
        }
        auto key = read_str(data, size, cursor);
        if (!key) return std::nullopt;
        auto value = decode_at(data, size, cursor, depth + 1);
        if (!value) return std::nullopt;
        props.emplace_back(std::move(*key), std::move(*value));
    }
}

std::optional<Amf> decode_at(const uint8_t* data, size_t size, size_t& cursor, size_t depth) {
    // The outermost value has depth 0, so values down to depth 64 decode and a deeper one fails
    // the whole value. This bounds the recursion, and with it the stack, whatever the input nests.
    if (depth > MAX_DEPTH || cursor >= size) return std::nullopt;
    const uint8_t marker = data[cursor++];
    switch (marker) {
        case 0x00: {
            if (size - cursor < 8) return std::nullopt;
            uint64_t bits = 0;
            // The bytes come most significant first, so they are gathered by shifts, independent
            // of the host's byte order: 3F F0 and six zeros give 1.0.
            for (int i = 0; i < 8; i++) bits = bits << 8 | data[cursor + i];
            cursor += 8;
            double v;
            std::memcpy(&v, &bits, 8);
            return Amf::num(v);
        }
        case 0x01:
            if (size - cursor < 1) return std::nullopt;
            return Amf::flag(data[cursor++] != 0);
        case 0x02: {
            auto s = read_str(data, size, cursor);
            if (!s) return std::nullopt;
            return Amf::text(std::move(*s));
        }
        case 0x03: {
            auto p = read_properties(data, size, cursor, depth);
            if (!p) return std::nullopt;
            return Amf::object(std::move(*p));
        }
        case 0x05: return Amf::null();
        case 0x06: return Amf::undefined();
        case 0x08: {
            // The pair count is neither trusted nor checked: the end marker ends the list.
            if (size - cursor < 4) return std::nullopt;
            cursor += 4;
            auto p = read_properties(data, size, cursor, depth);
            if (!p) return std::nullopt;
            return Amf::ecma(std::move(*p));
        }
        // A type not handled here, such as the strict array (0x0A), cannot be stepped over without
        // knowing its length, so decoding stops.
        default: return std::nullopt;
    }
}

void quote(std::string& out, const std::string& s) {
    out += '"';
    for (char c : s) {
        // Only quotes and backslashes are escaped; control characters pass through as they are.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

}  // namespace

const Amf* Amf::get(std::string_view key) const {
    if (kind != Object && kind != Ecma) return nullptr;
    // With duplicate keys the first one wins. The pointer leads into `props` and is valid only
    // while that list is unchanged.
    for (const auto& [k, v] : props)
        if (k == key) return &v;
    return nullptr;
}

std::string Amf::debug() const {
    std::string out;
    switch (kind) {
        case Number: {
            // The shortest decimal that reads back, never with an exponent
            // (1000000 is 1000000.0, 1e-7 is 0.0000001).
            char buf[400];
            auto r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed);
            std::string n(buf, r.ptr);
            // A whole number gets ".0", so 5 prints as 5.0. The letters i and n catch "inf" and
            // "nan", which stay as they are.
            if (n.find_first_of(".in") == std::string::npos) n += ".0";
            return "Number(" + n + ")";
        }
        case Bool: return boolean ? "Bool(true)" : "Bool(false)";
        case Str:
            out = "Str(";
            quote(out, str);
            return out + ")";
        case Object:
        case Ecma: {
            out = kind == Object ? "Object([" : "Ecma([";
            bool first = true;
            for (const auto& [k, v] : props) {
                if (!first) out += ", ";
                first = false;
                out += '(';
                quote(out, k);
                out += ", " + v.debug() + ")";
            }
            return out + "])";
        }
        case Null: return "Null";
        case Undefined: return "Undefined";
    }
    return out;
}

std::string debug(const std::vector<Amf>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); i++) {
        if (i) out += ", ";
        out += values[i].debug();
    }
    return out + "]";
}

void encode(const Amf& value, std::vector<uint8_t>& out) {
    switch (value.kind) {
        case Amf::Number: {
            out.push_back(0x00);
            uint64_t bits;
            std::memcpy(&bits, &value.number, 8);
            // Highest byte first, the order decode_at reads: 1.0 is written as 00 3F F0 and six
            // zeros, the first byte being the type.
            for (int i = 7; i >= 0; i--) out.push_back(uint8_t(bits >> (8 * i)));
            break;
        }
        case Amf::Bool:
            out.push_back(0x01);
            out.push_back(value.boolean ? 1 : 0);
            break;
        case Amf::Str:
            out.push_back(0x02);
            put_short_string(out, value.str);
            break;
        case Amf::Object:
            out.push_back(0x03);
            put_properties(out, value.props);
            break;
        case Amf::Ecma: {
            out.push_back(0x08);
            // The count is written for other readers; decode_at skips it and relies on the end
            // marker.
            const uint32_t n = uint32_t(value.props.size());
            for (int i = 3; i >= 0; i--) out.push_back(uint8_t(n >> (8 * i)));
            put_properties(out, value.props);
            break;
        }
        case Amf::Null: out.push_back(0x05); break;
        case Amf::Undefined: out.push_back(0x06); break;
    }
}

std::vector<uint8_t> encode_all(const std::vector<Amf>& values) {
    std::vector<uint8_t> out;
    for (const Amf& v : values) encode(v, out);
    return out;
}

// After a failure the cursor may stand in the middle of a value, so decoding cannot be resumed
// from it.
std::optional<Amf> decode(const uint8_t* data, size_t size, size_t& cursor) {
    return decode_at(data, size, cursor, 0);
}

std::vector<Amf> decode_all(const uint8_t* data, size_t size) {
    std::vector<Amf> out;
    size_t cursor = 0;
    // Each decoded value takes at least its type byte, so the loop ends. The first value that
    // fails ends it too, and those before it are returned without a sign that bytes were left
    // over.
    while (cursor < size) {
        auto v = decode(data, size, cursor);
        if (!v) break;
        out.push_back(std::move(*v));
    }
    return out;
}

std::optional<std::vector<uint8_t>> audio_header(AudioCodec codec, const std::vector<uint8_t>& config) {
    if (codec != AudioCodec::Aac) return std::nullopt;
    // FLV marks AAC with 0xAF whatever its real rate and channels, which the decoder takes from
    // the config. The 0x00 says that this body holds the config; audio_body writes 0x01 for
    // frames.
    std::vector<uint8_t> out{0xAF, 0x00};
    out.insert(out.end(), config.begin(), config.end());
    return out;
}

std::vector<uint8_t> audio_body(AudioCodec codec, uint16_t channels, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    out.reserve(data.size() + 2);
    if (codec == AudioCodec::Pcmu) {
        // The lowest bit tells stereo from mono. Mu-law has no second header byte, as it needs no
        // config.
        out.push_back(channels >= 2 ? 0x83 : 0x82);
    } else {
        out.push_back(0xAF);
        out.push_back(0x01);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> video_body(const VideoPayload& payload) {
    if (payload.kind == VideoPayload::Config) {
        // 0x17 is a key frame of H.264 and the next byte, 0, marks the decoder config. The last
        // three bytes are the composition time, 0 here.
        std::vector<uint8_t> out{0x17, 0x00, 0x00, 0x00, 0x00};
        out.insert(out.end(), payload.config.begin(), payload.config.end());
        return out;
    }
    // Each kind other than Config must have `frame` set, as it is dereferenced unchecked.
    const VideoPacket& p = *payload.frame;
    // 0x27 marks a frame that is not a key frame. The composition time stays 0, so a picture is
    // shown at its tag's own timestamp.
    std::vector<uint8_t> out{uint8_t(p.key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    // FLV carries NAL units behind length fields instead of start codes, hence the repacking.
    const std::vector<uint8_t> units = h264::to_avcc(h264::view(p.data));
    out.insert(out.end(), units.begin(), units.end());
    return out;
}

}  // namespace tavun::stream::flv
