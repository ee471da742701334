// WAV files and test tones: the canonical header byte for byte, the chunk
// walk of the reader with its refusals, files read back by python3's wave
// module and files it wrote read here, and the tone and level formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "device/wav.h"
#include "support/oracle_process.h"

using namespace tavun::device;

namespace {

// Each byte goes through uint8_t because a plain char may be signed and a byte such as 0xAC would
// spread ones over the higher bits. The top byte is widened to uint32_t before the shift by 24, so
// a set high bit stays out of the sign of an int. The caller must make sure that at + 3 is inside
// the string.
uint32_t u32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t u16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// Lowest byte first: 16 becomes 10 00 00 00 in hex, since the cast keeps just the low eight bits
// of each shifted value.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Byte rate and block size are derived from the other fields: 8000 Hz, one channel and 16 bits
// give 16000 and 2. Zero channels or a zero rate still yield a complete 16-byte chunk, so those
// cases are refused for their values and not for their shape.
std::string fmt_chunk(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    return "fmt " + le32(16) + le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
           le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits);
}
// The size field counts "WAVE" and the chunks but not the first eight bytes, so riff("") declares
// 4.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

// Success is mapped to the word "decoded", so input that is accepted by mistake shows up as a
// plain string mismatch in the table of refusals.
std::string error_of(const std::string& bytes) {
    auto r = wav::decode(bytes);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "decoded";
}

// The script sits between single quotes in a shell command, so it must contain none itself; the
// callers use escaped double quotes. Standard error is merged into the result, so a Python
// traceback makes the caller's comparison fail.
std::string run_python(const std::string& script) {
    std::string cmd = "/usr/bin/python3 -c '" + script + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

std::string temp_path(const char* name) { return ::testing::TempDir() + name; }

}  // namespace

TEST(Wav, HeaderFieldsOfTheFileWritten) {
    struct Case {
        std::vector<int16_t> samples;
        uint32_t rate;
        uint16_t channels;
        uint32_t riff_size, byte_rate;
        uint16_t align;
        uint32_t data;
    };
    // Second row: 6 samples of 2 bytes are 12 data bytes, the RIFF size is 36 + 12 = 48, and 48000
    // frames of 4 bytes make 192000 bytes a second. The empty row shows that a header is written
    // even without samples.
    const Case cases[] = {
        {{}, 44100, 1, 36, 88200, 2, 0},
        {{1, -1, 2, -2, 32767, -32768}, 48000, 2, 48, 192000, 4, 12},
    };
    for (const Case& c : cases) {
        std::string f = wav::encode(c.samples, c.rate, c.channels);
        // This must stop the test on failure, because the reads below index fixed offsets up to
        // byte 43 without a bounds check.
        ASSERT_EQ(f.size(), 44 + c.data);
        EXPECT_EQ(f.substr(0, 4), "RIFF");
        EXPECT_EQ(u32(f, 4), c.riff_size);
        EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(f, 16), 16u);
        EXPECT_EQ(u16(f, 20), 1);
        EXPECT_EQ(u16(f, 22), c.channels);
        EXPECT_EQ(u32(f, 24), c.rate);
        EXPECT_EQ(u32(f, 28), c.byte_rate);
        EXPECT_EQ(u16(f, 32), c.align);
        EXPECT_EQ(u16(f, 34), 16);
        EXPECT_EQ(f.substr(36, 4), "data");
        EXPECT_EQ(u32(f, 40), c.data);
        auto back = wav::decode(f);
        ASSERT_TRUE(std::holds_alternative<wav::Pcm>(back));
        EXPECT_EQ(std::get<wav::Pcm>(back).samples, c.samples);
        EXPECT_EQ(std::get<wav::Pcm>(back).rate, c.rate);
        EXPECT_EQ(std::get<wav::Pcm>(back).channels, c.channels);
    }
}

TEST(Wav, ChunkWalkAndRefusals) {
    const std::string pcm = fmt_chunk(1, 1, 8000, 16);
    // An odd-sized LIST chunk is padded; the data after it is found.
    auto listed = wav::decode(riff(pcm + "LIST" + le32(5) + "abcde" + std::string(1, '\0') + "data" + le32(4) + le16(7) + le16(65535)));
    ASSERT_TRUE(std::holds_alternative<wav::Pcm>(listed));
    // The bytes FF FF written by le16(65535) come back as -1, so samples are read as signed.
    EXPECT_EQ(std::get<wav::Pcm>(listed).samples, (std::vector<int16_t>{7, -1}));
    // A data chunk cut short: 7 usable bytes give 3 samples.
    auto cut = wav::decode(riff(pcm + "data" + le32(100) + "1234567"));
    ASSERT_TRUE(std::holds_alternative<wav::Pcm>(cut));
    EXPECT_EQ(std::get<wav::Pcm>(cut).samples.size(), 3u);

    // The "junk" chunk claims 1000 bytes but holds 2, so the walk runs out before any data chunk.
    // With data ahead of any fmt chunk the refusal names format 0 and 0 bits, which shows that the
    // format is judged when the data chunk is reached.
    const std::pair<std::string, std::string> refused[] = {
        {"RIFF\0\0\0\0WAV", "not a WAV file"},
        {"RIFX" + le32(4) + "WAVE", "not a WAV file"},
        {riff(""), "WAV file has no data"},
        {riff("ab"), "WAV file has no data"},
        {riff(pcm + "junk" + le32(1000) + "xx"), "WAV file has no data"},
        {riff(fmt_chunk(1, 1, 8000, 8) + "data" + le32(0)), "unsupported WAV format 1 / 8 bits (16-bit PCM only)"},
        {riff(fmt_chunk(3, 1, 8000, 32) + "data" + le32(0)), "unsupported WAV format 3 / 32 bits (16-bit PCM only)"},
        {riff("data" + le32(2) + "ab"), "unsupported WAV format 0 / 0 bits (16-bit PCM only)"},
        // No channel and no rate cannot be played or timed.
        {riff(fmt_chunk(1, 0, 8000, 16) + "data" + le32(2) + "ab"), "WAV file has no channels"},
        {riff(fmt_chunk(1, 2, 0, 16) + "data" + le32(2) + "ab"), "WAV file has a sample rate of 0"},
    };
    for (const auto& [bytes, message] : refused) EXPECT_EQ(error_of(bytes), message) << bytes.size();
    // A later fmt chunk replaces the first.
    auto second = wav::decode(riff(fmt_chunk(1, 1, 8000, 8) + fmt_chunk(1, 2, 22050, 16) + "data" + le32(4) + "abcd"));
    // The first fmt chunk has 8 bits and would be refused by itself, so success here also proves
    // that the check waits for the data chunk.
    ASSERT_TRUE(std::holds_alternative<wav::Pcm>(second));
    EXPECT_EQ(std::get<wav::Pcm>(second).rate, 22050u);
    EXPECT_EQ(std::get<wav::Pcm>(second).channels, 2);
}

TEST(Wav, PythonWaveReadsAndWritesTheSameFiles) {
    NET_REQUIRE("/usr/bin/python3");
    std::vector<int16_t> samples = wav::sine(0, 2 * 441, 44100, 440, 0.5);
    // Negating the odd positions makes the two interleaved channels differ. Amplitude 0.5 keeps
    // the values far from -32768, whose negation does not fit in int16_t.
    for (size_t i = 1; i < samples.size(); i += 2) samples[i] = static_cast<int16_t>(-samples[i]);
    const std::string ours = temp_path("ours.wav");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(ours, std::ios::binary) << wav::encode(samples, 44100, 2);
    std::string got = run_python(
        "import wave,struct\n"
        "w=wave.open(\"" + ours + "\",\"rb\")\n"
        "n=w.getnframes()\n"
        "d=struct.unpack(\"<%dh\"%(2*n),w.readframes(n))\n"
        "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),n,sum(d),d[3])");
    long long sum = 0;
    for (int16_t v : samples) sum += v;
    // The 882 samples are 441 stereo frames. Item 3 is the second channel of the second frame, so
    // it depends on the interleaving, while the sum covers the whole data.
    EXPECT_EQ(got, "2 2 44100 441 " + std::to_string(sum) + " " + std::to_string(samples[3]) + "\n");

    const std::string theirs = temp_path("theirs.wav");
    std::string wrote = run_python(
        "import wave,struct\n"
        "w=wave.open(\"" + theirs + "\",\"wb\")\n"
        "w.setnchannels(3); w.setsampwidth(2); w.setframerate(16000)\n"
        "w.writeframes(struct.pack(\"<6h\",1,-2,3,-32768,32767,0))\n"
        "w.close()");
    // Any output would be an error text, since the script prints nothing itself.
    EXPECT_EQ(wrote, "");
    std::ifstream in(theirs, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto pcm = wav::decode(bytes.str());
    ASSERT_TRUE(std::holds_alternative<wav::Pcm>(pcm));
    EXPECT_EQ(std::get<wav::Pcm>(pcm).samples, (std::vector<int16_t>{1, -2, 3, -32768, 32767, 0}));
    EXPECT_EQ(std::get<wav::Pcm>(pcm).rate, 16000u);
    EXPECT_EQ(std::get<wav::Pcm>(pcm).channels, 3);
}

TEST(Wav, ToneAndLevel) {
    // 2000 Hz at 8000 samples a second is a quarter turn per sample, so the sine runs through 0,
    // 1, 0, -1.
    EXPECT_EQ(wav::sine(0, 4, 8000, 2000, 1), (std::vector<int16_t>{0, 32767, 0, -32767}));
    // Amplitude 2 would reach 65534; the result is clipped to the int16_t limits, which differ by
    // one between the two signs.
    EXPECT_EQ(wav::sine(0, 4, 8000, 2000, 2), (std::vector<int16_t>{0, 32767, 0, -32768}));
    EXPECT_EQ(wav::sine(0, 3, 8000, std::nan(""), 1), (std::vector<int16_t>{0, 0, 0}));
    // Consecutive calls continue one tone: every batch boundary included.
    std::vector<int16_t> whole = wav::sine(5, 37, 44100, 440, 0.8);
    std::vector<int16_t> joined = wav::sine(5, 13, 44100, 440, 0.8);
    std::vector<int16_t> rest = wav::sine(18, 24, 44100, 440, 0.8);
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, whole);
    // The comparison is exact, so a different order of the floating-point operations in sine could
    // shift a truncated value by one and fail here.
    for (size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(whole[i], static_cast<int16_t>(std::sin(static_cast<double>(5 + i) / 44100 * 440 *
                                                          6.283185307179586) * 0.8 * 32767.0));
    EXPECT_EQ(wav::level({}), 0.0);
    // The level is the largest magnitude divided by 32768, not an average. The magnitude of -32768
    // does not fit in int16_t, so it has to be computed in a wider type.
    EXPECT_EQ(wav::level({0, -32768}), 1.0);
    EXPECT_EQ(wav::level({16384}), 0.5);
    EXPECT_EQ(wav::level({32767}), 32767.0 / 32768.0);
}
