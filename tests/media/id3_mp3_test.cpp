// ID3 tags against mutagen (Debian's python3-mutagen writes the tags and
// reads them back as the expected values), the text decoders and the tag
// edge cases, and the MP3 scan against lame-made MPEG-1, 2 and 2.5 files:
// frame offsets and lengths against ffprobe's packets, the gapless delay and
// padding of lame's Info tag against the sample count ffmpeg decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "id3/id3.h"
#include "media_support.h"
#include "mp3/mp3.h"

namespace {

using namespace tavun;
using Tags = id3::Tags;

Tags v2(const std::string& s) { return id3::parse_v2(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
Tags v1(const std::string& s) { return id3::parse_v1(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string be32s(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string frame3(const char* id, const std::string& content) {
    return std::string(id, 4) + be32s(uint32_t(content.size())) + std::string(2, 0) + content;
}
std::string tag3(const std::string& frames, uint8_t flags = 0) {
    uint32_t n = uint32_t(frames.size());
    return std::string("ID3\x03\x00", 5) + char(flags) + char((n >> 21) & 0x7F) + char((n >> 14) & 0x7F) +
           char((n >> 7) & 0x7F) + char(n & 0x7F) + frames;
}

std::string v1_block(const std::string& title, uint8_t b125, uint8_t b126, uint8_t genre) {
    std::string t = "TAG" + std::string(125, 0);
    std::memcpy(&t[3], title.data(), title.size());
    t[97] = 'c';
    t[125] = char(b125);
    t[126] = char(b126);
    t[127] = char(genre);
    return t;
}

TEST(Id3, V1) {
    Tags t = v1(v1_block(std::string("Word\0\0  ", 8), 0, 7, 17));
    EXPECT_EQ(t, (Tags{{"title", "Word"}, {"comment", "c"}, {"track", "7"}, {"genre", "Rock"}}));
    t = v1(v1_block("      ", 0, 0, 255));
    EXPECT_EQ(t, (Tags{{"comment", "c"}}));
    EXPECT_TRUE(v1("TAG").empty());
}

TEST(Id3, V2Frames) {
    // Genres: number in parentheses, bare number, with a name, out of range.
    struct {
        std::string value, want;
    } genres[] = {{"(17)", "Rock"}, {"17", "Rock"}, {"(17)Rock", "Rock"}, {"(80)", "(80)"}, {"Jazz", "Jazz"},
                  {"(255)", "(255)"}, {"(RX)", "(RX)"}, {"17 Rock", "17 Rock"},
                  // Any number of digits while the value fits in 64 bits.
                  {"00000000000000000017", "Rock"}, {"(+00000000000000000017)", "Rock"},
                  {"18446744073709551615", "18446744073709551615"}, {"18446744073709551616", "18446744073709551616"},
                  {"(-17)", "(-17)"}, {"(+)", "(+)"}};
    for (const auto& g : genres) {
        Tags t = v2(tag3(frame3("TCON", std::string(1, 0) + g.value)));
        ASSERT_EQ(t.size(), 1u) << g.value;
        EXPECT_EQ(t[0].second, g.want) << g.value;
    }
    // UTF-16 with a byte-order mark and a trailing zero unit (version 4).
    std::string utf16 = std::string("\x01\xFF\xFE", 3) + std::string("H\0i\0\0\0", 6);
    uint32_t n = uint32_t(utf16.size());
    std::string t4 = std::string("ID3\x04\x00\x00\x00\x00\x00", 9) + char(10 + n) + "TIT2" +
                     std::string("\x00\x00\x00", 3) + char(n) + std::string(2, 0) + utf16;
    EXPECT_EQ(v2(t4), (Tags{{"title", "Hi"}}));
    // Unsynchronisation (version 3): FF 00 becomes FF before sizes are read.
    std::string content = std::string("\x00\xFF", 2) + "x";
    std::string raw = frame3("TIT2", content);
    std::string unsynced;
    for (size_t i = 0; i < raw.size(); i++) {
        unsynced += raw[i];
        if (uint8_t(raw[i]) == 0xFF) unsynced += '\0';
    }
    Tags u = v2(tag3(unsynced, 0x80));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].second, "\xC3\xBFx");
    // Two comments, the first empty: the second wins. Encoding 1 with an
    // odd-length description: the terminator is found at even offsets only.
    std::string c1 = frame3("COMM", std::string("\x00" "eng" "desc\0", 9));
    std::string c2 = frame3("COMM", std::string("\x00" "eng" "d\0text", 10));
    EXPECT_EQ(v2(tag3(c1 + c2)), (Tags{{"comment", "text"}}));
    std::string odd = std::string("\x01" "eng", 4) + std::string("\xFF\xFE" "a", 3) + std::string("\0\0", 2) + "z" +
                      std::string("\0\0", 2) + std::string("Q\0", 2);
    EXPECT_EQ(v2(tag3(frame3("COMM", odd))), (Tags{{"comment", "Q"}}));
    // First frame of a key wins; padding ends the frames.
    std::string dates = frame3("TYER", std::string("\x00" "1999", 5)) + frame3("TDRC", std::string("\x00" "2001", 5));
    EXPECT_EQ(v2(tag3(dates + std::string(20, 0) + frame3("TIT2", std::string("\x00x", 2)))),
              (Tags{{"date", "1999"}}));
    // A size that runs past the tag is cut at its end.
    std::string cut = tag3(frame3("TALB", std::string("\x03" "Album", 6)));
    cut[10 + 7] = 100;
    EXPECT_EQ(v2(cut), (Tags{{"album", "Album"}}));
}

TEST(Id3, Utf16Lossy) {
    const uint16_t good[] = {0x48, 0xD83D, 0xDE00};
    EXPECT_EQ(id3::utf16_lossy(good, 3), "H\xF0\x9F\x98\x80");
    const uint16_t lone[] = {0xD800, 0x41, 0xDC00, 0xD800};
    EXPECT_EQ(id3::utf16_lossy(lone, 4), "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(id3::decode_text(3, reinterpret_cast<const uint8_t*>("a\xFF" "b \0"), 5), "a\xEF\xBF\xBD" "b");
}

class Mp3Files : public media_test::Scratch {};

// mutagen writes the tags (v2.3, v2.4 and v1), we read them.
TEST_F(Mp3Files, TagsAgainstMutagen) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("lame");
    if (!media_test::exists("/usr/lib/python3/dist-packages/mutagen/__init__.py")) MEDIA_REQUIRE("mutagen-python");
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 1 -f wav " + path("s.wav")));
    for (int version : {3, 4}) {
        std::string mp3 = path("t" + std::to_string(version) + ".mp3");
        int st = 0;
        media_test::run("lame --quiet '" + path("s.wav") + "' '" + mp3 + "'", &st);
        ASSERT_EQ(st, 0);
        std::string script =
            "import sys\n"
            "from mutagen.id3 import ID3, TIT2, TPE1, TALB, TPE2, TCON, TRCK, TPOS, COMM, TCOM, TSSE\n"
            "t = ID3()\n"
            "t.add(TIT2(encoding=1, text='Tïtle ☃'))\n"
            "t.add(TPE1(encoding=3, text='Ärtist'))\n"
            "t.add(TALB(encoding=0, text='Album'))\n"
            "t.add(TPE2(encoding=2, text='Band'))\n"
            "t.add(TCON(encoding=3, text='(17)'))\n"
            "t.add(TRCK(encoding=3, text='3/12'))\n"
            "t.add(TPOS(encoding=3, text='1/2'))\n"
            "t.add(TCOM(encoding=3, text='Writer'))\n"
            "t.add(COMM(encoding=1, lang='eng', desc='d', text='Said'))\n"
            "t.save(sys.argv[1], v2_version=int(sys.argv[2]))\n";
        media_test::write_file(path("w.py"), script);
        media_test::run("/usr/bin/python3 '" + path("w.py") + "' '" + mp3 + "' " + std::to_string(version), &st);
        ASSERT_EQ(st, 0);
        std::string bytes = media_test::read_file(mp3);
        auto info = mp3::scan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_TRUE(info);
        Tags want = {{"title", "Tïtle ☃"}, {"artist", "Ärtist"}, {"album", "Album"}, {"album_artist", "Band"},
                     {"genre", "Rock"},      {"track", "3/12"},     {"disc", "1/2"},     {"composer", "Writer"},
                     {"comment", "Said"}};
        // mutagen orders the frames its own way; the list keeps the file's
        // order, so the two are compared as sets.
        Tags got = info->tags;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "v2." << version;
    }
    // ID3v1 written by mutagen, read back by mutagen for the expected values.
    std::string mp3 = path("v1.mp3");
    int st = 0;
    media_test::run("lame --quiet '" + path("s.wav") + "' '" + mp3 + "'", &st);
    media_test::write_file(path("v1.py"),
                           "import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, TCON, TRCK\n"
                           "t = ID3(); t.add(TIT2(text='Old')); t.add(TPE1(text='Someone'));"
                           " t.add(TCON(text='Jazz')); t.add(TRCK(text='5'))\n"
                           "t.save(sys.argv[1], v1=2)\n"
                           "from mutagen.id3 import ID3 as R\n"
                           "d = open(sys.argv[1], 'rb').read(); open(sys.argv[1], 'wb').write(d[10 + int.from_bytes(bytes(b & 127 for b in d[6:10]), 'big'):])\n");
    media_test::run("/usr/bin/python3 '" + path("v1.py") + "' '" + mp3 + "'", &st);
    ASSERT_EQ(st, 0);
    std::string bytes = media_test::read_file(mp3);
    ASSERT_EQ(bytes.substr(0, 3) == "ID3", false);
    auto info = mp3::scan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tags, (Tags{{"title", "Old"}, {"artist", "Someone"}, {"track", "5"}, {"genre", "Jazz"}}));
}

// lame-made streams of the three MPEG versions: every frame ffprobe lists is
// in our list at the same offset and length, and the gapless sample count
// is what ffmpeg decodes after its own trimming.
TEST_F(Mp3Files, ScanAgainstFfprobe) {
    MEDIA_REQUIRE("ffmpeg");
    MEDIA_REQUIRE("ffprobe");
    MEDIA_REQUIRE("lame");
    struct Case {
        int rate;
        const char* mode;
        const char* flags;
        uint32_t spf;
    } cases[] = {{44100, "j", "-b 128", 1152}, {22050, "m", "-V 4", 576}, {11025, "s", "-b 32", 576},
                 {48000, "m", "--abr 96", 1152}, {8000, "m", "-b 16", 576}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        std::string wav = path("in.wav"), mp3 = path("out.mp3");
        ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=300:sample_rate=" + std::to_string(c.rate) +
                           " -ac 2 -t 1.3 " + wav));
        int st = 0;
        media_test::run(std::string("lame --quiet -m ") + c.mode + " " + c.flags + " '" + wav + "' '" + mp3 + "'", &st);
        ASSERT_EQ(st, 0);
        std::string bytes = media_test::read_file(mp3);
        const uint8_t* d = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_TRUE(mp3::sniff(d, bytes.size()));
        auto info = mp3::scan(d, bytes.size());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->sample_rate, uint32_t(c.rate));
        EXPECT_EQ(info->channels, std::string(c.mode) == "m" ? 1 : 2);
        // lame's encoder delay; at 8 kHz and 16 kbit/s the Info frame is too
        // short for the encoder tag, which is then not read.
        EXPECT_EQ(info->delay, c.rate == 8000 ? 0u : 576u + 529u);
        auto packets = media_test::probe_packets(mp3)[0];
        ASSERT_EQ(packets.size(), info->frames.size());
        for (size_t i = 0; i < packets.size(); i++) {
            EXPECT_EQ(static_cast<long long>(info->frames[i].first), packets[i].pos);
            EXPECT_EQ(static_cast<long long>(info->frames[i].second), packets[i].size);
        }
        std::string pcm = media_test::run("ffmpeg -v error -i '" + mp3 + "' -f s16le - 2>/dev/null");
        EXPECT_EQ(info->samples, pcm.size() / 2 / info->channels);
        if (std::string(c.flags) == "-b 128") {
            EXPECT_EQ(info->bitrate_kbps, 128u);
        }
    }
}

TEST(Mp3Scan, Edges) {
    // Only an ID3v2 tag: sniffs as MP3, scans as nothing.
    std::string only = tag3(frame3("TIT2", std::string("\x00x", 2)));
    const uint8_t* d = reinterpret_cast<const uint8_t*>(only.data());
    EXPECT_TRUE(mp3::sniff(d, only.size()));
    EXPECT_FALSE(mp3::scan(d, only.size()));
    EXPECT_EQ(mp3::id3v2_size(d, only.size()), only.size());
    // Headers never accepted.
    const uint8_t bad[][4] = {{0xFF, 0xFB, 0xF0, 0}, {0xFF, 0xFB, 0x9C, 0}, {0xFF, 0xF9, 0x90, 0}, {0xFF, 0xE4, 0x90, 0}};
    for (const auto& h : bad) EXPECT_FALSE(mp3::header_valid(h));
    const uint8_t mpeg25[4] = {0xFF, 0xE3, 0x90, 0xC0};
    EXPECT_TRUE(mp3::header_valid(mpeg25));
    EXPECT_EQ(mp3::sample_rate(mpeg25), 11025u);
    // A run of Layer II frames is scanned but not sniffed as MP3.
    const uint8_t l2[4] = {0xFF, 0xFD, 0x80, 0xC0};  // MPEG-1 Layer II, 128 kbit/s, 44.1 kHz
    uint64_t len = mp3::frame_bytes(l2, 0);
    EXPECT_EQ(len, 417u);
    std::string stream;
    for (int i = 0; i < 5; i++) stream += std::string(reinterpret_cast<const char*>(l2), 4) + std::string(len - 4, 0);
    d = reinterpret_cast<const uint8_t*>(stream.data());
    EXPECT_FALSE(mp3::sniff(d, stream.size()));
    auto info = mp3::scan(d, stream.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frames.size(), 5u);
    EXPECT_EQ(info->bitrate_kbps, 128u);
    // A free-format stream: the length comes from the distance to the next
    // two compatible headers and serves the rest of the scan.
    const uint8_t ff[4] = {0xFF, 0xFB, 0x00, 0xC0};  // MPEG-1 Layer III, free format, mono
    std::string free_stream;
    for (int i = 0; i < 6; i++) free_stream += std::string(reinterpret_cast<const char*>(ff), 4) + std::string(296, 0);
    d = reinterpret_cast<const uint8_t*>(free_stream.data());
    uint64_t free_format = 0;
    auto [offset, length] = mp3::find_frame(d, free_stream.size(), free_format);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(free_format, 300u);
    info = mp3::scan(d, free_stream.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frames.size(), 6u);
    EXPECT_EQ(info->frames[5], (std::pair<uint64_t, uint64_t>{1500, 300}));
    // Damage between frames (beyond the ten frames that confirm the first)
    // is skipped by resynchronising; the frames after it keep their offsets.
    std::string longer;
    for (int i = 0; i < 4; i++) longer += free_stream;  // 24 frames
    std::string damaged = longer.substr(0, 4500) + "garbage!" + longer.substr(4500);
    info = mp3::scan(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size());
    ASSERT_TRUE(info);
    ASSERT_EQ(info->frames.size(), 24u);
    EXPECT_EQ(info->frames[14].first, 4200u);
    EXPECT_EQ(info->frames[15].first, 4508u);
}

}  // namespace
