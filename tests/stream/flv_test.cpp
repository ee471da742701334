// AMF0 values and FLV tag bodies: the decoder's edge cases as a table of
// byte strings and the values they give, round trips through the encoder,
// the debug texts of refusals, and the audio and video bodies.
#include <gtest/gtest.h>

#include "oracle.h"
#include "stream/flv.h"

using namespace tavun;
using stream::flv::Amf;
using stream_test::bytes;
using stream_test::hex;

TEST(StreamFlv, DecodeTable) {
    struct Case {
        std::vector<uint8_t> in;
        std::string values;  // debug text of decode_all
    };
    const Case cases[] = {
        {{}, "[]"},
        {bytes({0x02, 0, 5, 'h', 'e', 'l', 'l', 'o', 0x05}), "[Str(\"hello\"), Null]"},
        {bytes({0x02, 0, 5, 'h', 'e', 'l'}), "[]"},
        // The ECMA count is not trusted: the end marker ends the pairs.
        {bytes({0x08, 0, 0, 0, 5, 0, 0, 9}), "[Ecma([])]"},
        {bytes({0x08, 0, 0}), "[]"},
        // An object without its end marker fails; the values before it stay.
        {bytes({0x05, 0x03, 0, 1, 'a', 0x05}), "[Null]"},
        {bytes({0x01, 0x02, 0x06}), "[Bool(true), Undefined]"},
        {bytes({0x06, 0x0C, 0, 0, 0, 1, 'x'}), "[Undefined]"},
        {bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), "[Number(1.0)]"},
        {bytes({0x00, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), "[Number(1.5)]"},
        // The shortest decimal that reads back, without an exponent.
        {bytes({0x00, 0x41, 0x2E, 0x84, 0x80, 0, 0, 0, 0}), "[Number(1000000.0)]"},
        {bytes({0x00, 0x3E, 0x7A, 0xD7, 0xF2, 0x9A, 0xBC, 0xAF, 0x48}), "[Number(0.0000001)]"},
        {bytes({0x00, 0x44, 0x7D, 0x1A, 0x94, 0xA2, 0, 0, 0}), "[Number(8589934592000000000000.0)]"},
        {bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0}), "[]"},
        {bytes({0x03, 0, 1, 'k', 0x02, 0, 2, 'a', '"', 0, 0, 9}), "[Object([(\"k\", Str(\"a\\\"\"))])]"},
        {bytes({0x02, 0, 2, 0xC3, 0x28}), "[Str(\"\xEF\xBF\xBD(\")]"},
        {bytes({0x04}), "[]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stream::flv::debug(stream::flv::decode_all(c.in)), c.values) << hex(c.in);
    }
}

TEST(StreamFlv, NestingIsBounded) {
    // A hostile peer's deeply nested objects fail instead of exhausting the stack.
    std::vector<uint8_t> deep;
    for (int i = 0; i < 100000; i++) {
        deep.push_back(0x03);
        deep.push_back(0);
        deep.push_back(1);
        deep.push_back('a');
    }
    EXPECT_TRUE(stream::flv::decode_all(deep).empty());
    std::vector<uint8_t> ok;
    for (int i = 0; i < 10; i++) ok.insert(ok.end(), {0x03, 0, 1, 'a'});
    ok.push_back(0x05);
    for (int i = 0; i < 10; i++) ok.insert(ok.end(), {0, 0, 9});
    EXPECT_EQ(stream::flv::decode_all(ok).size(), 1u);
}

TEST(StreamFlv, EncodeAndRoundTrip) {
    EXPECT_EQ(hex(stream::flv::encode_all({Amf::ecma({})})), "08 00 00 00 00 00 00 09");
    EXPECT_EQ(hex(stream::flv::encode_all({Amf::object({})})), "03 00 00 09");
    EXPECT_EQ(hex(stream::flv::encode_all({Amf::flag(true), Amf::num(1.0), Amf::null(), Amf::undefined()})),
              "01 01 00 3f f0 00 00 00 00 00 00 05 06");
    // A replaced invalid byte is written back as U+FFFD, a boolean 2 as 1.
    const auto read = stream::flv::decode_all(bytes({0x02, 0, 1, 0xFF, 0x01, 0x02}));
    EXPECT_EQ(hex(stream::flv::encode_all(read)), "02 00 03 ef bf bd 01 01");

    const std::vector<Amf> values = {
        Amf::text("connect"), Amf::num(1),
        Amf::object({{"app", Amf::text("live")}, {"n", Amf::num(-2.5)}, {"n", Amf::flag(false)},
                     {"inner", Amf::ecma({{"x", Amf::undefined()}})}}),
        Amf::null()};
    const auto wire = stream::flv::encode_all(values);
    EXPECT_EQ(stream::flv::debug(stream::flv::decode_all(wire)), stream::flv::debug(values));
    EXPECT_EQ(stream::flv::debug(values),
              "[Str(\"connect\"), Number(1.0), Object([(\"app\", Str(\"live\")), (\"n\", Number(-2.5)), "
              "(\"n\", Bool(false)), (\"inner\", Ecma([(\"x\", Undefined)]))]), Null]");
    // The first of two properties of one name; nothing on a string.
    EXPECT_EQ(values[2].get("n")->number, -2.5);
    EXPECT_EQ(values[0].get("n"), nullptr);
    EXPECT_EQ(values[2].get("missing"), nullptr);
}

TEST(StreamFlv, AudioAndVideoBodies) {
    using stream::AudioCodec;
    EXPECT_FALSE(stream::flv::audio_header(AudioCodec::Pcmu, {}).has_value());
    EXPECT_EQ(hex(*stream::flv::audio_header(AudioCodec::Aac, {0x12, 0x10})), "af 00 12 10");
    EXPECT_EQ(hex(stream::flv::audio_body(AudioCodec::Pcmu, 1, {0x55})), "82 55");
    EXPECT_EQ(hex(stream::flv::audio_body(AudioCodec::Pcmu, 2, {0x55})), "83 55");
    EXPECT_EQ(hex(stream::flv::audio_body(AudioCodec::Aac, 1, {0x21})), "af 01 21");
    EXPECT_EQ(hex(stream::flv::audio_body(AudioCodec::Aac, 2, {0x21})), "af 01 21");

    EXPECT_EQ(hex(stream::flv::video_body(stream::flv::VideoPayload::of_config({1, 2}))), "17 00 00 00 00 01 02");
    stream::VideoPacket only_sets{bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}), 0, true};
    EXPECT_EQ(hex(stream::flv::video_body(stream::flv::VideoPayload::of_frame(only_sets))), "17 01 00 00 00");
    stream::VideoPacket inter{bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A}), 0, false};
    EXPECT_EQ(hex(stream::flv::video_body(stream::flv::VideoPayload::of_frame(inter))),
              "27 01 00 00 00 00 00 00 02 41 9a");
}
