// mp4: the MP4 module. It owns the reader of ISO base media files (MP4, MOV,
// M4A; plain or fragmented: `Mp4File`, `Track`, `Sample`, `Codec`), the
// codec configuration records they carry (the H.264 "avcC" record, the AAC
// AudioSpecificConfig and the MPEG-4 ES descriptor), and the writer of
// H.264/AAC/Opus files (`Mp4Muxer`). Nothing here decodes media: samples stay
// in the file until a caller reads them with `mp4::read_at`.
//
// Failures are error texts (support::TextError); the configuration
// functions never fail (unreadable input gives an empty result).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/result.h"

namespace tavun::mp4 {

using Bytes = std::vector<uint8_t>;
using support::TextError;
using support::fail;
template <class T>
using Result = support::TextResult<T>;
// Success or an error text.
using Status = support::TextResult<std::monostate>;
inline Status ok() { return std::monostate{}; }

using Tags = std::vector<std::pair<std::string, std::string>>;

// ---- configuration records ------------------------------------------------

struct ParameterSets {
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    uint32_t length_size = 4;  // 1 to 4
};

// The "avcC" payload of the given parameter sets (4-byte NAL lengths).
Bytes avcc_record(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps);
ParameterSets avcc_parameter_sets(const uint8_t* data, size_t len);
inline ParameterSets avcc_parameter_sets(const Bytes& b) { return avcc_parameter_sets(b.data(), b.size()); }
// Length-prefixed NAL units (length size n, 1 to 4) to start-code form.
Bytes avcc_to_annexb(const uint8_t* data, size_t len, uint32_t n);
// What an SPS (with its NAL header byte) says of the pictures a decoder
// holds: the coded size in macroblocks (frames: field pairs counted
// twice), the cropped picture size, chroma format, the larger bit depth,
// the reference frames and the level. A set cut short after its size gives
// that size read on with zero bits, as a decoder that takes it reads it
// (field pairs, no cropping), and is not `complete`. A complete set whose
// VUI carries the bitstream restriction tells the most frames that precede
// any frame in decoding order and follow it in output order, and the
// decoded picture buffer's frames (max_num_reorder_frames,
// max_dec_frame_buffering).
struct SpsLayout {
    uint64_t width_mbs = 0, height_mbs = 0;
    uint32_t width = 0, height = 0;
    uint32_t chroma_format = 1, bit_depth = 8, ref_frames = 0, level = 0;
    bool complete = true;
    std::optional<uint32_t> reorder_frames, buffered_frames;
};
std::optional<SpsLayout> sps_layout(const uint8_t* data, size_t len);
inline std::optional<SpsLayout> sps_layout(const Bytes& b) { return sps_layout(b.data(), b.size()); }
// Picture width and height of an SPS (with its NAL header byte).
std::optional<std::pair<uint32_t, uint32_t>> sps_size(const uint8_t* data, size_t len);
inline std::optional<std::pair<uint32_t, uint32_t>> sps_size(const Bytes& b) { return sps_size(b.data(), b.size()); }
// Sample rate and channel configuration of an AudioSpecificConfig.
std::optional<std::pair<uint32_t, uint16_t>> asc_format(const uint8_t* data, size_t len);
inline std::optional<std::pair<uint32_t, uint16_t>> asc_format(const Bytes& b) { return asc_format(b.data(), b.size()); }
// The ES_Descriptor (tag 3) carrying an AudioSpecificConfig.
Bytes es_descriptor(const Bytes& asc);

// What an ES descriptor says: the objectTypeIndication and the
// DecoderSpecificInfo bytes.
struct EsInfo {
    uint8_t object_type = 0;
    Bytes specific;
};
std::optional<EsInfo> parse_esds(const uint8_t* data, size_t len);

// ---- reader ---------------------------------------------------------------

struct Codec {
    enum Kind : uint8_t { H264, Hevc, Aac, Mp3, Opus, Other };
    Kind kind = Other;
    Bytes config;          // avcC / hvcC payload, or the AudioSpecificConfig
    uint16_t channels = 0;  // Opus
    uint16_t pre_skip = 0;  // Opus
    std::string type;      // sample-entry type of Other
    // "h264", "hevc", "aac", "mp3", "opus", or the lower-cased entry type.
    std::string name() const;
};

struct Sample {
    uint64_t offset = 0;
    uint64_t dts = 0;
    int64_t pts = 0;
    uint32_t size = 0;
    uint32_t duration = 0;
    bool sync = false;
};

struct Edit {
    int64_t media_time = 0;  // track units
    uint64_t duration_ms = 0;
};

struct Track {
    std::optional<uint64_t> edit_duration_ms;
    std::string handler;
    std::vector<Sample> samples;
    std::vector<Edit> edits;
    Codec codec;
    int64_t start = 0;
    uint32_t track_id = 0;
    uint32_t timescale = 0;
    uint32_t width = 0, height = 0;
    uint32_t rotation = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;

    int64_t media_time(uint64_t ms) const;
    uint64_t duration_ms() const;
    uint64_t bitrate() const;
};

// An owned file descriptor, closed with its owner.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Reads up to len bytes at offset; shorter at the end of the file.
Result<Bytes> read_at(const File& file, uint64_t offset, uint64_t len);

// The bytes each sample may read as its own: its size cut at the end of a
// file of `file_size` bytes and where the next of the samples in file order
// begins (of samples at one offset, the last in the list keeps the bytes).
// In a well-formed track nothing is cut; a table whose sizes run past the
// end or into other samples, or that names one range many times, reads each
// byte of the file at most once over the track. Linear for samples in file
// order, as every ordinary track has them; others are sorted first.
std::vector<uint32_t> held_sizes(const std::vector<Sample>& samples, uint64_t file_size);

struct Mp4File {
    std::string brand;
    std::vector<Track> tracks;
    Tags tags;
    uint64_t size = 0;
    File file;

    static Result<Mp4File> open(const std::string& path);
    uint64_t duration_ms() const;
    const Track* audio() const;
    const Track* video() const;
    Result<Bytes> read(const Sample& s) const { return read_at(file, s.offset, s.size); }
};

// Parses a file image already in memory (the fuzz target's way in; `open`
// uses the same parser over the file). Sample offsets refer to the buffer.
Result<Mp4File> parse_buffer(const uint8_t* data, size_t len, const std::string& name);

// The TAVUN_MP4_TRACE switch: read once per process.
bool trace_enabled();

// ---- writer ---------------------------------------------------------------

struct MuxEdit {
    uint64_t media_time = 0;  // track timescale
    uint64_t duration_ms = 0;
};

// The 90 kHz frame duration `Mp4Muxer::add_video` gives a rate:
// round(90000 / max(fps, 1)), NaN read as 1, clamped to 32 bits.
uint32_t frame_duration_90k(double fps);

class Mp4Muxer {
public:
    // The output's folder is walked once here, as the sandbox walks a path
    // it judges, and held: the spool, the ".part" file and the rename over
    // the output are made in that folder, never looked up by name again.
    static Result<Mp4Muxer> create(const std::string& path);
    Mp4Muxer(Mp4Muxer&&) noexcept;
    Mp4Muxer& operator=(Mp4Muxer&&) = delete;
    Mp4Muxer(const Mp4Muxer&) = delete;
    // Removes the spool file: a muxer dropped without finish leaves nothing.
    ~Mp4Muxer();

    void add_video(uint32_t width, uint32_t height, double fps);
    void add_video_avcc(const Bytes& avcc, uint32_t width, uint32_t height, uint32_t timescale);
    void add_aac(uint32_t sample_rate, uint16_t channels, const Bytes& config);
    void set_aac_config(const Bytes& config);
    void add_opus(uint16_t channels, uint16_t pre_skip);

    Status write_video(const uint8_t* data, size_t len, uint64_t pts_ms, bool key);
    Status write_video_us(const uint8_t* data, size_t len, uint64_t pts_us, bool key);
    Status write_video_sample(const uint8_t* data, size_t len, uint32_t duration, int32_t composition_offset,
                              bool sync);
    Status write_audio_sample(const uint8_t* data, size_t len, uint32_t duration);
    Status write_aac(const uint8_t* data, size_t len);

    void set_edit(bool video, uint64_t media_time, uint64_t duration_ms);
    void set_edits(bool video, std::vector<MuxEdit> edits);
    uint64_t track_end(bool video) const;

    std::vector<std::pair<std::string, std::string>>& tags() { return tags_; }
    uint64_t mdat_len() const { return mdat_len_; }

    // Writes "ftyp", "moov" and "mdat" to path + ".part" and renames it over
    // the output. The muxer is spent afterwards (its spool is gone).
    Status finish();

    struct MuxSample {
        uint64_t position;
        uint32_t size;
        uint32_t duration;
        bool sync;
        int32_t composition_offset;
    };
    struct MuxTrack {
        enum Kind : uint8_t { H264, Aac, Opus } kind = H264;
        std::vector<Bytes> sps, pps;
        uint32_t width = 0, height = 0, frame_duration = 0;
        Bytes config;
        uint32_t sample_rate = 0;
        uint16_t channels = 0, pre_skip = 0;
        uint32_t timescale = 1;
        std::vector<MuxSample> samples;
        std::vector<MuxEdit> edits;
        std::optional<uint64_t> last_dts;
    };

private:
    Mp4Muxer() = default;
    Status append(const uint8_t* data, size_t len);
    Status flush_buffer();
    Bytes build_moov(uint64_t base) const;

    std::string path_, spool_path_;
    sandbox::Place at_;
    int spool_fd_ = -1;
    Bytes buffer_;
    uint64_t mdat_len_ = 0;
    std::optional<MuxTrack> video_, audio_;
    std::vector<std::pair<std::string, std::string>> tags_;
};

}  // namespace tavun::mp4
