// media_tools timeline AVI: the file a timeline render writes for an ".avi"
// output: motion JPEG with an optional 44100 Hz stereo 16-bit PCM stream,
// written as it goes. The header with provisional counts and an empty "movi"
// list go out at creation, one "00dc" JPEG chunk and one "01wb" audio chunk
// per frame during the steps, and at finish the "idx1" index, the final
// header and the RIFF and movi sizes.
//
// The file is written to "{path}.part" and renamed over the output at
// finish, so an export that fails or is abandoned leaves an existing output
// as it was (a writer dropped unfinished removes its ".part"). Every size in
// the file is 32 bits: a chunk that would take the finished file past 4 GiB
// is refused with a "Timeline export: " text instead of wrapping a size.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/result.h"

namespace tavun::media_tools {

using Status = support::TextResult<std::monostate>;

// Items RIFF and hdrl of the file (RIFF size 0): 212 bytes, 312 with audio.
std::string avi_header(uint32_t width, uint32_t height, bool has_audio, uint32_t frames, uint32_t largest_chunk,
                       double fps, uint64_t audio_bytes);

// The largest file the 32-bit sizes of RIFF can describe.
inline constexpr uint64_t RIFF_LIMIT = 0xFFFFFFFFu;

class AviWriter {
public:
    // Creates "{path}.part" (0666 before the umask) with the header and the
    // empty movi list; "{path}: {system text}" on failure. `limit` is the
    // largest finished file allowed (tests lower it).
    static support::TextResult<AviWriter> create(const std::string& path, uint32_t width, uint32_t height,
                                                 bool has_audio, double fps, uint8_t quality,
                                                 uint64_t limit = RIFF_LIMIT);
    AviWriter(AviWriter&& other) noexcept;
    AviWriter& operator=(AviWriter&&) = delete;
    AviWriter(const AviWriter&) = delete;
    // Closes the file and removes the ".part" of an unfinished writer.
    ~AviWriter();

    // One chunk; "{path}: {system text}" when it cannot be written.
    Status write_chunk(std::string_view id, std::string_view data);
    // A frame's JPEG ("00dc", counted) and its audio ("01wb", counted).
    Status write_frame(std::string_view jpeg);
    Status write_audio(const int16_t* samples, size_t count);
    // Index, final header and sizes, then the rename over the output.
    Status finish();

    bool has_audio() const { return has_audio_; }
    uint8_t quality() const { return quality_; }
    uint32_t frames() const { return frames_; }
    uint64_t audio_bytes() const { return audio_bytes_; }
    const std::string& part_path() const { return part_; }

private:
    AviWriter() = default;
    struct IndexEntry {
        char id[4];
        uint32_t offset, size;
    };
    std::string path_, part_;
    // The output's walked folder: the ".part" file is made there and
    // renamed over the output there, never looked up by name again.
    sandbox::Place at_;
    int fd_ = -1;
    std::vector<IndexEntry> index_;
    double fps_ = 0;
    uint64_t movi_offset_ = 0, position_ = 0, audio_bytes_ = 0, limit_ = RIFF_LIMIT;
    uint32_t width_ = 0, height_ = 0, frames_ = 0, largest_ = 0;
    bool has_audio_ = false, finished_ = false;
    uint8_t quality_ = 90;
};

}  // namespace tavun::media_tools
