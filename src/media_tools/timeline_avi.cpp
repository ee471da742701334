// The timeline's MJPEG AVI writer.
#include "media_tools/timeline_avi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "media_decode/avi.h"
#include "support/write_all.h"

namespace tavun::media_tools {

namespace {

using media_decode::put16;
using media_decode::put32;

// Truncates and saturates. The header needs this for the frame time: an fps of 0 makes 1000000 /
// fps infinite, which is stored as 0xFFFFFFFF.
uint32_t clamp_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

std::string system_text(int e) { return std::strerror(e); }

// Moves the descriptor's file position, so finish() may patch earlier parts only after the index
// has been appended.
int write_at(int fd, uint64_t offset, const std::string& bytes) {
    if (::lseek(fd, off_t(offset), SEEK_SET) < 0) return errno;
    return support::write_all(fd, bytes);
}

}  // namespace

// Builds all bytes before the movi list. Every number has a fixed width, so the length depends on
// has_audio and not on the counts. create() writes it with zero counts, and finish() relies on the
// equal length to overwrite it in place without touching the frames.
std::string avi_header(uint32_t width, uint32_t height, bool has_audio, uint32_t frames, uint32_t largest_chunk,
                       double fps, uint64_t audio_bytes) {
    using media_decode::riff_chunk;
    using media_decode::riff_list;
    std::string avih;
    // The frame time is in whole microseconds: 30 fps gives 33333. The exact rate is carried by
    // the stream header below.
    for (uint32_t v : {clamp_u32(1000000 / fps), 0u, 0u, 16u, frames, 0u, has_audio ? 2u : 1u, largest_chunk, width,
                       height, 0u, 0u, 0u, 0u})
        put32(avih, v);
    std::string strh = "vidsMJPG";
    put32(strh, 0);
    put16(strh, 0), put16(strh, 0);
    // The rate is stored as a fraction over 1000, so 29.97 fps becomes 29970 / 1000.
    const double rate = std::round(fps * 1000);
    for (uint32_t v : {0u, 1000u, clamp_u32(rate), 0u, frames, largest_chunk, 0xFFFFFFFFu, 0u}) put32(strh, v);
    for (uint32_t v : {0u, 0u, width & 0xFFFF, height & 0xFFFF}) put16(strh, v);
    std::string strf;
    put32(strf, 40), put32(strf, width), put32(strf, height);
    put16(strf, 1), put16(strf, 24);
    strf += "MJPG";
    put32(strf, uint32_t(uint64_t{width} * height * 3));
    for (int i = 0; i < 4; i++) put32(strf, 0);
    std::string lists = riff_list("strl", riff_chunk("strh", strh) + riff_chunk("strf", strf));
    if (has_audio) {
        std::string ah = "auds";
        put32(ah, 0), put32(ah, 0);
        put16(ah, 0), put16(ah, 0);
        // One sample frame is two channels of 16 bits, 4 bytes, so 176400 bytes of audio give a
        // length of 44100, one second. Very long audio saturates instead of wrapping.
        const uint64_t len = audio_bytes / 4;
        for (uint32_t v : {0u, 1u, 44100u, 0u, len > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(len), 0u, 0xFFFFFFFFu, 4u})
            put32(ah, v);
        ah.append(8, '\0');
        std::string af;
        put16(af, 1), put16(af, 2);
        put32(af, 44100), put32(af, 176400);
        put16(af, 4), put16(af, 16);
        lists += riff_list("strl", riff_chunk("strh", ah) + riff_chunk("strf", af));
    }
    std::string out = "RIFF";
    // Placeholder for the RIFF size at offset 4, which finish() fills in last, after rewriting
    // this header.
    put32(out, 0);
    out += "AVI ";
    out += riff_list("hdrl", riff_chunk("avih", avih) + lists);
    return out;
}

// Writes to a ".part" file beside the target, which takes the target's name only when finish()
// succeeds. The errors after the open can simply return, as the destructor of w closes and removes
// the partial file.
support::TextResult<AviWriter> AviWriter::create(const std::string& path, uint32_t width, uint32_t height,
                                                 bool has_audio, double fps, uint8_t quality, uint64_t limit) {
    AviWriter w;
    w.path_ = path;
    w.part_ = path + ".part";
    w.width_ = width, w.height_ = height, w.has_audio_ = has_audio, w.fps_ = fps;
    w.quality_ = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    w.limit_ = limit;
    w.at_ = sandbox::place(path, sandbox::Access::Write, sandbox::Final::Entry);
    if (w.at_.refused()) return support::fail(*w.at_.refused());
    if (w.at_.error()) return support::fail(path + ": " + system_text(w.at_.error()));
    w.fd_ = w.at_.open_beside(".part", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w.fd_ < 0) return support::fail(path + ": " + system_text(errno));
    std::string head = avi_header(width, height, has_audio, 0, 0, fps, 0);
    // Offset of the "LIST" tag of the movi list. The index offsets and the list size patched in
    // finish() are both computed from it.
    w.movi_offset_ = head.size();
    head += "LIST";
    put32(head, 0);
    head += "movi";
    if (int e = support::write_all(w.fd_, head.data(), head.size())) return support::fail(path + ": " + system_text(e));
    w.position_ = head.size();
    return w;
}

AviWriter::AviWriter(AviWriter&& o) noexcept
    : path_(std::move(o.path_)),
      part_(std::move(o.part_)),
      at_(std::move(o.at_)),
      fd_(o.fd_),
      index_(std::move(o.index_)),
      fps_(o.fps_),
      movi_offset_(o.movi_offset_),
      position_(o.position_),
      audio_bytes_(o.audio_bytes_),
      limit_(o.limit_),
      width_(o.width_),
      height_(o.height_),
      frames_(o.frames_),
      largest_(o.largest_),
      has_audio_(o.has_audio_),
      finished_(o.finished_),
      quality_(o.quality_) {
    // The source gives up the descriptor and is marked finished, so its destructor neither closes
    // the file nor removes the ".part" the new writer still uses.
    o.fd_ = -1;
    o.finished_ = true;
}

AviWriter::~AviWriter() {
    if (fd_ >= 0) ::close(fd_);
    // Reached unfinished when the writer is dropped early or finish() failed; the partial file is
    // then removed.
    if (!finished_ && !part_.empty()) (void)at_.unlink_beside(".part");
}

Status AviWriter::write_chunk(std::string_view id, std::string_view data) {
    if (fd_ < 0) return support::fail(path_ + ": " + system_text(EBADF));
    // The finished file: what is written, this chunk, the index with its
    // entry and the "idx1" header.
    const uint64_t chunk = 8 + uint64_t(data.size()) + (data.size() & 1);
    // A 5-byte payload takes 8 + 5 + 1 = 14 bytes here, plus 16 for its index entry. Testing
    // before writing keeps room for the index, so a refused chunk leaves the file as it was.
    const uint64_t after = position_ + chunk + 8 + 16 * (uint64_t(index_.size()) + 1);
    if (after > limit_)
        return support::fail("Timeline export: " + path_ +
                             ": the AVI file would pass the 4 GiB its 32-bit sizes can hold; export to .mp4 instead");
    std::string out(id.substr(0, 4));
    put32(out, uint32_t(data.size()));
    out.append(data);
    // RIFF chunks start at even offsets. The padding byte is in the file but not in the size field
    // or the index entry.
    if (data.size() & 1) out.push_back('\0');
    if (int e = support::write_all(fd_, out.data(), out.size())) return support::fail(path_ + ": " + system_text(e));
    IndexEntry entry{};
    std::memcpy(entry.id, id.data(), std::min<size_t>(4, id.size()));
    // Offsets count from the "movi" tag, 8 bytes after "LIST". The first chunk starts 12 bytes
    // after "LIST" and so gets 4. This must be computed before position_ advances.
    entry.offset = uint32_t(position_ - movi_offset_ - 8);
    entry.size = uint32_t(data.size());
    index_.push_back(entry);
    position_ += out.size();
    if (entry.size > largest_) largest_ = entry.size;
    return std::monostate{};
}

Status AviWriter::write_frame(std::string_view jpeg) {
    // A failed write returns here, so frames_ counts only frames that reached the file.
    TAVUN_TRY(write_chunk("00dc", jpeg));
    ++frames_;
    return std::monostate{};
}

Status AviWriter::write_audio(const int16_t* samples, size_t count) {
    std::string bytes;
    bytes.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) put16(bytes, uint16_t(samples[i]));
    audio_bytes_ += bytes.size();
    return write_chunk("01wb", bytes);
}

Status AviWriter::finish() {
    if (fd_ < 0) return support::fail(system_text(EBADF));
    // Closes the descriptor on success and failure alike, so later writes report EBADF. The rename
    // happens only without an error; otherwise finished_ stays false and the destructor removes
    // the ".part".
    auto done = [&](int e) -> Status {
        ::close(fd_);
        fd_ = -1;
        if (e) return support::fail(system_text(e));
        if (at_.rename_beside(".part") != 0) return support::fail(path_ + ": " + system_text(errno));
        finished_ = true;
        return std::monostate{};
    };
    // Taken before the index is written, because the index follows the movi list and is not part
    // of its size.
    const uint64_t end_of_movi = position_;
    std::string idx = "idx1";
    put32(idx, uint32_t(16 * index_.size()));
    for (const IndexEntry& e : index_) {
        idx.append(e.id, 4);
        put32(idx, e.id[2] == 'd' && e.id[3] == 'c' ? 16 : 0);
        put32(idx, e.offset);
        put32(idx, e.size);
    }
    if (int e = support::write_all(fd_, idx.data(), idx.size())) return done(e);
    const uint64_t end = end_of_movi + idx.size();
    // Now the frame count, largest chunk and audio length are known. This also rewrites the RIFF
    // size as 0, so it has to come before the patch at offset 4.
    if (int e = write_at(fd_, 0, avi_header(width_, height_, has_audio_, frames_, largest_, fps_, audio_bytes_)))
        return done(e);
    std::string size;
    put32(size, uint32_t(end - 8));
    if (int e = write_at(fd_, 4, size)) return done(e);
    size.clear();
    // The size leaves out the 8 bytes of tag and size field but includes the "movi" tag, so a list
    // without chunks has size 4.
    put32(size, uint32_t(end_of_movi - movi_offset_ - 8));
    if (int e = write_at(fd_, movi_offset_ + 4, size)) return done(e);
    return done(0);
}

}  // namespace tavun::media_tools
