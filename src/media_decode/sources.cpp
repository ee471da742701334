// Frame sources of still-picture lists (image sequences, concatenated JPEG
// images, MJPEG AVI files) and GIF animations, and the choice among them.
#include "media_decode/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "image_codec/codec.h"
#include "image_codec/gif.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "stream/live_source.h"
#include "value/utf8.h"

namespace tavun::media_decode {

namespace {

using support::fail;
using SourceResult = support::TextResult<std::unique_ptr<VideoSource>>;
using image_codec::RgbaImage;

// Opens a moving-picture input and gives out its frames one at a time. open chooses by URL, then
// by the path's form, then by the file's first bytes. Image sequences, concatenated JPEGs and
// MJPEG AVI files are each reduced to a list of files or byte ranges, which a shared ListSource
// reads and decodes one by one as frames are asked for. GIF animations go through GifSource, which
// keeps a decoder over the file's bytes and a table of frame start times. A descriptor passed to
// ListSource::create belongs to the source from then on; until that call the opener must close it
// on failure.
std::string sys_error(int e) { return std::strerror(e); }

// Every file of a source is opened through the place the sandbox walks
// (its callers judged the path): a link swapped in after the check is never
// followed. Without a workspace this is open(2) of the path. -1 with errno
// set on failure; a refusal's text goes to `refused`.
int open_walked(const std::string& path, int flags, std::optional<std::string>& refused) {
    return sandbox::open_path(path, sandbox::Access::Read, flags | O_CLOEXEC, 0, &refused);
}

support::TextResult<std::string> read_all(const std::string& path) {
    std::optional<std::string> refused;
    const int fd = open_walked(path, O_RDONLY, refused);
    if (refused) return fail(std::move(*refused));
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        if (std::optional<std::string> bytes = storage::read_whole_fd(fd, err)) return std::move(*bytes);
    return fail(path + ": " + sys_error(err));
}

// Reads exactly len bytes at offset; on failure the cause in words: the
// system's text, or where the file ends before the range does.
support::TextResult<std::string> pread_exact(int fd, uint64_t offset, size_t len) {
    const auto past_end = [&] {
        return fail(std::to_string(len) + " bytes at offset " + std::to_string(offset) +
                    " lie past the end of the file");
    };
    // Written as a subtraction so that the sum cannot overflow: pread takes a signed 64-bit
    // offset. The test also comes before the buffer is allocated.
    if (offset > uint64_t(INT64_MAX) - len) return past_end();
    std::string out(len, '\0');
    size_t done = 0;
    // pread may give fewer bytes than asked, so the loop goes on from what has arrived. It leaves
    // the descriptor's file position alone, so ranges can be read in any order.
    while (done < len) {
        ssize_t n = ::pread(fd, out.data() + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sys_error(errno));
        if (n == 0) return past_end();
        done += size_t(n);
    }
    return out;
}

// Each byte goes through uint8_t first, since a signed char of 0x80 or more would otherwise spread
// its sign into the higher bytes. The caller makes sure that at + 4 bytes exist. The bytes 10 27
// 00 00 (hex) give 10000.
uint32_t le32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The kind of file a path leads to, looked at through its walked place.
mode_t file_kind(const std::string& path) {
    std::optional<std::string> refused;
    // O_PATH looks the file up without opening it for reading, so a file without read permission
    // still shows its kind and a FIFO does not block. The result 0 on failure equals neither
    // S_IFREG nor S_IFDIR, so both tests below answer false.
    const int fd = open_walked(path, O_PATH, refused);
    if (fd < 0) return 0;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    return known ? st.st_mode & S_IFMT : 0;
}
bool is_regular(const std::string& path) { return file_kind(path) == S_IFREG; }
bool is_directory(const std::string& path) { return file_kind(path) == S_IFDIR; }

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

uint64_t clamp_frame_us(double fps) {
    fps = std::clamp(fps, 0.1, 1000.0);
    // The fraction is dropped: 24 fps gives 41666 microseconds. The clamp keeps the result between
    // 1000 and 10000000.
    return uint64_t(1000000.0 / fps);
}

struct FileRef {
    std::string path;
};
// A picture's bytes within the one open file of its ListSource; the offset counts from the start
// of that file.
struct RangeRef {
    uint64_t offset = 0;
    uint32_t size = 0;
};
using FrameRef = std::variant<FileRef, RangeRef>;

class ListSource final : public VideoSource {
public:
    // `fd` is the file the ranges lie in (owned from here on, closed on
    // failure too); -1 for a list of files.
    static SourceResult create(int fd, std::vector<FrameRef> frames, uint64_t frame_us,
                               std::string kind, bool has_audio = false) {
        std::unique_ptr<ListSource> s(new ListSource);
        // Stored before the first possible failure, so that the destructor closes the descriptor
        // on each early return below.
        s->fd_ = fd;
        if (frames.empty()) return fail("video has no frames");
        s->frames_ = std::move(frames);
        // At least 1000 microseconds keeps frame_ms at 1 or more and the divisions by frame_us_
        // away from zero.
        s->frame_us_ = std::max<uint64_t>(frame_us, 1000);
        // The first picture is decoded here only for its size, and decoded again when it is
        // played. An unreadable first picture thus fails the opening rather than the first
        // next_frame.
        auto first = s->load(0);
        if (!first) return fail(first.error());
        const uint64_t n = s->frames_.size();
        s->info_.frames = n;
        s->info_.kind = std::move(kind);
        // Multiplied before dividing, so that rounding happens once: 48 frames of 41666
        // microseconds last 1999 ms, not 48 * 41 = 1968.
        s->info_.duration_ms = n * s->frame_us_ / 1000;
        s->info_.frame_ms = s->frame_us_ / 1000;
        s->info_.fps = 1000000.0 / double(s->frame_us_);
        s->info_.width = first->width;
        s->info_.height = first->height;
        s->info_.has_audio = has_audio;
        return std::unique_ptr<VideoSource>(std::move(s));
    }
    ~ListSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    const VideoInfo& info() const override { return info_; }
    support::TextResult<std::monostate> seek(uint64_t ms) override {
        // The test keeps ms * 1000 from overflowing. With 41666 microseconds a frame, 100 ms gives
        // 100000 / 41666 = frame 2, which starts at 83 ms. A time past the end is held to the
        // frame count, so the seek succeeds and next_frame then reports the end.
        const uint64_t at = ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000 / frame_us_;
        position_ = std::min<uint64_t>(at, frames_.size());
        return std::monostate{};
    }
    support::TextResult<std::optional<VideoFrame>> next_frame() override {
        if (position_ >= frames_.size()) return std::optional<VideoFrame>{};
        // The position moves on before the picture is loaded, so a picture that fails is reported
        // once and the following call goes on to the next one.
        const uint64_t i = position_++;
        auto img = load(i);
        if (!img) return fail(img.error());
        VideoFrame f;
        f.image = std::make_shared<const RgbaImage>(std::move(*img));
        f.pts_ms = i * frame_us_ / 1000;
        // The duration is the gap between two rounded start times, so frames join without holes or
        // drift. At 41666 microseconds the starts are 0, 41 and 83, and the durations 41 and then
        // 42.
        f.duration_ms = (i + 1) * frame_us_ / 1000 - f.pts_ms;
        return std::optional<VideoFrame>(std::move(f));
    }

private:
    ListSource() = default;
    // The index must be below the frame count. Nothing is cached: each call reads and decodes
    // afresh. Errors name the path for a file of a sequence, where the caller could not otherwise
    // tell which picture failed.
    support::TextResult<RgbaImage> load(uint64_t i) const {
        if (const auto* file = std::get_if<FileRef>(&frames_[i])) {
            auto bytes = read_all(file->path);
            if (!bytes) return fail(bytes.error());
            auto img = image_codec::decode(*bytes);
            if (!img) return fail(file->path + ": " + img.error());
            return std::move(*img);
        }
        const auto& r = std::get<RangeRef>(frames_[i]);
        // A range's failures are the system's or the decoder's text alone.
        if (fd_ < 0) return fail("video file closed");
        auto bytes = pread_exact(fd_, r.offset, r.size);
        if (!bytes) return fail(bytes.error());
        auto img = image_codec::decode(*bytes);
        if (!img) return fail(img.error());
        return std::move(*img);
    }

    VideoInfo info_;
    std::vector<FrameRef> frames_;
    uint64_t frame_us_ = 1000;
    uint64_t position_ = 0;
    int fd_ = -1;
};

// Plays a GIF from its bytes in memory. The decoder moves only forward or by seek_frame, and
// index_ follows it so that each picture gets its time from the tables built when the source is
// created.
class GifSource final : public VideoSource {
public:
    static SourceResult create(const std::string& path) {
        auto bytes = read_all(path);
        if (!bytes) return fail(bytes.error());
        auto dec = image_codec::gif::GifDecoder::create(std::move(*bytes));
        if (!dec) return fail(dec.error());
        std::unique_ptr<GifSource> s(new GifSource(std::move(*dec)));
        uint64_t total = 0;
        // Each start is the sum of the delays before it: delays of 100, 50 and 200 ms give the
        // starts 0, 100 and 150 and a total of 350.
        for (uint32_t d : s->dec_.delays()) {
            s->starts_.push_back(total);
            s->delays_.push_back(d);
            total += d;
        }
        // Must come before delays_[0] is read below.
        if (s->delays_.empty()) return fail("GIF: no image data");
        s->info_.frames = s->delays_.size();
        s->info_.kind = "gif";
        s->info_.duration_ms = total;
        s->info_.frame_ms = s->delays_[0];
        // An animation whose delays are all zero has no measurable rate, so 10 is reported instead
        // of dividing by zero.
        s->info_.fps = total > 0 ? double(s->delays_.size()) * 1000.0 / double(total) : 10.0;
        s->info_.width = s->dec_.width();
        s->info_.height = s->dec_.height();
        return std::unique_ptr<VideoSource>(std::move(s));
    }
    const VideoInfo& info() const override { return info_; }
    support::TextResult<std::monostate> seek(uint64_t ms) override {
        // The frame shown at ms: the last whose start is at or before it.
        const size_t shown = size_t(std::upper_bound(starts_.begin(), starts_.end(), ms) - starts_.begin());
        // With the starts 0, 100 and 150, a seek to 120 finds two starts at or before it and so
        // picks frame 1. Where zero delays give several frames the same start, the last of them is
        // taken.
        const size_t target = shown == 0 ? 0 : shown - 1;
        // index_ changes only after the decoder has moved, so a refused seek does not give later
        // pictures the wrong times.
        if (auto e = dec_.seek_frame(target)) return fail(*e);
        index_ = target;
        return std::monostate{};
    }
    support::TextResult<std::optional<VideoFrame>> next_frame() override {
        auto f = dec_.next_frame();
        if (!f) return std::optional<VideoFrame>{};
        // Counted before the error test, so a frame that fails to decode still uses up its place
        // in the time tables. At the end of the animation index_ stays as it is.
        const size_t i = index_++;
        if (!*f) return fail(f->error());
        VideoFrame out;
        out.image = std::make_shared<const RgbaImage>(std::move((*f)->image));
        // The bounds tests cover a decoder that gives more frames than it listed delays; such a
        // frame gets time and duration 0.
        out.pts_ms = i < starts_.size() ? starts_[i] : 0;
        out.duration_ms = i < delays_.size() ? delays_[i] : 0;
        return std::optional<VideoFrame>(std::move(out));
    }

private:
    explicit GifSource(image_codec::gif::GifDecoder d) : dec_(std::move(d)) {}
    image_codec::gif::GifDecoder dec_;
    VideoInfo info_;
    // Parallel tables in milliseconds, one entry for each listed delay; starts_ never decreases,
    // which the binary search in seek relies on.
    std::vector<uint64_t> starts_, delays_;
    size_t index_ = 0;
};

// Directory entries (names), or the directory's error.
support::TextResult<std::vector<std::string>> list_dir(const std::string& dir) {
    std::optional<std::string> refused;
    const int fd = open_walked(dir, O_RDONLY | O_DIRECTORY, refused);
    if (refused) return fail(std::move(*refused));
    // On success the directory stream takes over the descriptor and closedir closes it. On failure
    // the descriptor is still ours, so it is closed below, after errno has been saved from being
    // overwritten by close.
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        return fail(dir + ": " + sys_error(e));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
}

std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Names that compare equal, such as "A1.png" and "a01.png", keep the order the directory gave
// them.
void natural_sort(std::vector<std::string>& paths) {
    std::stable_sort(paths.begin(), paths.end(),
                     [](const std::string& a, const std::string& b) { return natural_cmp(a, b) < 0; });
}

// The names of a numbered pattern (prefix%0Nd suffix), or nothing when the
// path is not one.
std::optional<std::vector<std::string>> numbered(const std::string& path) {
    const size_t pct = path.find('%');
    if (pct == std::string::npos) return std::nullopt;
    size_t p = pct + 1;
    while (p < path.size() && path[p] >= '0' && path[p] <= '9') p++;
    if (p >= path.size() || path[p] != 'd') return std::nullopt;
    const std::string width_text = path.substr(pct + 1, p - pct - 1);
    const bool zero = !width_text.empty() && width_text[0] == '0';
    uint64_t width = 0;
    for (char c : width_text) {
        // Tested before the multiplication so that a very long width cannot wrap; it then counts
        // as no width at all. The cap below bounds the padding that goes into each name.
        if (width > (UINT64_MAX - 9) / 10) {
            width = 0;
            break;
        }
        width = width * 10 + uint64_t(c - '0');
    }
    width = std::min<uint64_t>(width, 65535);
    const std::string prefix = path.substr(0, pct), suffix = path.substr(p + 1);
    auto name = [&](uint64_t k) {
        std::string digits = std::to_string(k);
        // The width is a minimum: with width 4, number 12345 keeps its five digits.
        if (digits.size() < width) digits.insert(0, width - digits.size(), zero ? '0' : ' ');
        return prefix + digits + suffix;
    };
    std::vector<std::string> out;
    // Numbering may begin at 0 or 1, and the list ends at the first missing number: files 1, 2 and
    // 4 give two frames.
    uint64_t k = is_regular(name(0)) ? 0 : 1;
    for (; is_regular(name(k)); k++) out.push_back(name(k));
    return out;
}

bool sequence_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = name.substr(dot + 1);
    if (!value::utf8::is_valid(ext)) return false;
    const std::string e = lower_ascii(ext);
    return e == "png" || e == "jpg" || e == "jpeg" || e == "bmp" || e == "ppm" || e == "gif";
}

// Broken UTF-8 is replaced before decoding, so any name can be matched, and '?' in a pattern
// stands for one character rather than one byte.
std::vector<uint32_t> chars_of(std::string_view s) {
    std::vector<uint32_t> out;
    value::utf8::decode(value::utf8::lossy(s), out);
    return out;
}

uint32_t fold(uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

// Cuts a name into pieces of lower-cased text, each with the number that follows it.
// "Shot12b3.png" gives ("shot", 12), ("b", 3) and (".png", 0). The last piece is added even when
// empty, so "a1" ends with ("", 0) and an empty name still has one piece.
std::vector<NaturalSegment> natural_key(std::string_view s) {
    std::vector<NaturalSegment> out;
    NaturalSegment cur;
    bool digits = false, overflow = false;
    uint64_t value = 0;
    auto close = [&] {
        // A digit run too large for 64 bits counts as 0, the same as a piece without digits.
        cur.number = digits && !overflow ? value : 0;
        out.push_back(std::move(cur));
        cur = {};
        digits = overflow = false;
        value = 0;
    };
    for (char ch : s) {
        if (ch >= '0' && ch <= '9') {
            const uint64_t d = uint64_t(ch - '0');
            // The test is made before the multiplication. Once set, the flag stays until the piece
            // is closed, so the wrapped value is not used.
            if (value > (UINT64_MAX - d) / 10) overflow = true;
            value = value * 10 + d;
            digits = true;
            continue;
        }
        if (digits) close();
        cur.text.push_back(ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch);
    }
    close();
    return out;
}

// Compares piece by piece, the text before the number. "img2.png" comes before "img10.png" because
// the texts are equal and 2 < 10, where plain text order would put "1" first.
int natural_cmp(std::string_view a, std::string_view b) {
    const auto ka = natural_key(a), kb = natural_key(b);
    for (size_t i = 0; i < ka.size() && i < kb.size(); i++) {
        if (int c = ka[i].text.compare(kb[i].text)) return c < 0 ? -1 : 1;
        if (ka[i].number != kb[i].number) return ka[i].number < kb[i].number ? -1 : 1;
    }
    // Reached when all shared pieces are equal: "a" is ("a", 0) and "a0" is ("a", 0), ("", 0), so
    // the shorter key "a" sorts first.
    return ka.size() == kb.size() ? 0 : (ka.size() < kb.size() ? -1 : 1);
}

bool glob_match(std::string_view pattern, std::string_view name) {
    const auto p = chars_of(pattern), n = chars_of(name);
    // Iterative matching with one backtrack point (the last '*'): the
    // shortest run is tried first and lengthened on a mismatch.
    size_t pi = 0, ni = 0, star = SIZE_MAX, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            // star remembers the latest '*' and mark the place in the name where its run ends. The
            // '*' is tested before ordinary characters, so a '*' in the name cannot use it up as a
            // literal.
            star = pi++;
            mark = ni;
        } else if (pi < p.size() && (p[pi] == '?' || fold(p[pi]) == fold(n[ni]))) {
            pi++, ni++;
        } else if (star != SIZE_MAX) {
            // The '*' takes one more character and the rest of the pattern is tried again. For
            // "a*b" against "acbab" the first 'b' matches too early, so the run grows from "c" to
            // "cba" and the last 'b' completes the match. Going back to earlier stars is not
            // needed, since their shortest runs leave the most text for the later ones.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') pi++;
    // The name is used up here, so whatever is left of the pattern other than '*' means no match.
    return pi == p.size();
}

// Finds the complete JPEG images in a run of bytes as (offset, size) pairs. It steps from marker
// to marker instead of searching for FF D9, because a segment's data, such as an embedded
// thumbnail, may contain those bytes itself. An image cut off by the end of the data is left out,
// and those found before it are kept.
std::vector<std::pair<uint64_t, uint32_t>> jpeg_ranges(std::string_view b) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    const size_t len = b.size();
    auto at = [&](size_t i) { return uint8_t(b[i]); };
    size_t p = 0;
    // The length test comes first because len - 3 would wrap for shorter input.
    while (len >= 3 && p <= len - 3) {
        size_t start = SIZE_MAX;
        // Starting the search at p skips any other bytes that lie between two images.
        for (size_t i = p; i + 3 <= len; i++)
            if (at(i) == 0xFF && at(i + 1) == 0xD8 && at(i + 2) == 0xFF) {
                start = i;
                break;
            }
        if (start == SIZE_MAX) break;
        size_t q = start + 2;
        bool done = false;
        while (!done) {
            while (q < len && at(q) != 0xFF) q++;
            while (q < len && at(q) == 0xFF) q++;
            if (q >= len) return out;
            const uint8_t m = at(q++);
            // These markers stand alone, with no length field after them, so nothing is skipped.
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
            if (m == 0xD9) {
                // q is already past the end marker: an image starting at 100 whose FF D9 lies at
                // 598 and 599 has q = 600 and size 500, and the search goes on at 600.
                const uint64_t size = q - start;
                if (size <= UINT32_MAX) out.emplace_back(start, uint32_t(size));
                p = q;
                done = true;
                break;
            }
            if (q + 2 > len) return out;
            // The big-endian length counts its own two bytes, so adding it to the position of the
            // length field lands just after the segment.
            const size_t l = size_t(at(q)) << 8 | at(q + 1);
            q += l;
            if (q > len) return out;
            // Compressed data follows this segment without a length. In it FF 00 is an escaped
            // data byte and FF D0 to FF D7 are restart markers, so only FF followed by something
            // else ends the scan. q stays on that FF for the loop above, which handles images of
            // several scans the same way.
            if (m == 0xDA) {
                while (true) {
                    if (q + 1 >= len) return out;
                    if (at(q) == 0xFF && at(q + 1) != 0x00 && !(at(q + 1) >= 0xD0 && at(q + 1) <= 0xD7)) break;
                    q++;
                }
            }
        }
    }
    return out;
}

// Gives the sample rate and channel count of the first audio stream, or nothing. It searches the
// first 64 KiB at most for an audio stream header byte by byte rather than walking the lists.
std::optional<std::pair<uint32_t, uint16_t>> avi_audio_format(const std::string& path) {
    std::optional<std::string> refused;
    int fd = open_walked(path, O_RDONLY, refused);
    if (fd < 0) return std::nullopt;
    std::string b(65536, '\0');
    ssize_t n;
    do n = ::read(fd, b.data(), b.size());
    while (n < 0 && errno == EINTR);
    ::close(fd);
    // Also catches a failed read, whose n is -1, before n is used as a size.
    if (n < 12) return std::nullopt;
    b.resize(size_t(n));
    if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "AVI ") != 0) return std::nullopt;
    for (size_t p = 0; p + 12 <= b.size(); p++) {
        if (b.compare(p, 4, "strh") != 0 || b.compare(p + 8, 4, "auds") != 0) continue;
        uint64_t s = le32(b, p + 4);
        s += s & 1;
        // The format chunk must follow the stream header directly. With p = 100 and s = 56 its id
        // lies at 164, its data at 172, the channels at 174 and the rate at 176 to 179, so p + 24
        // + s = 180 bytes are needed. s is 64 bits wide, so a huge stored length cannot wrap the
        // sum.
        if (p + 24 + s > b.size() || b.compare(p + 8 + s, 4, "strf") != 0) return std::nullopt;
        const uint16_t channels = uint16_t(uint8_t(b[p + 18 + s]) | uint8_t(b[p + 19 + s]) << 8);
        const uint32_t rate = le32(b, p + 20 + s);
        if (channels == 0 || rate == 0) return std::nullopt;
        return std::make_pair(rate, channels);
    }
    return std::nullopt;
}

// The directory test comes first, so a directory whose name contains '%' or '*' is listed rather
// than read as a pattern. Only directory listings are filtered by extension; numbered and '*'
// patterns take whatever names they match. A path of none of these forms ends in the "no image
// frames found" error.
SourceResult open_sequence(const std::string& path, std::optional<double> fps) {
    std::vector<std::string> paths;
    if (is_directory(path)) {
        auto names = list_dir(path);
        if (!names) return fail(names.error());
        for (const auto& n : *names)
            if (sequence_extension(n)) paths.push_back(join(path, n));
        natural_sort(paths);
    } else if (auto listed = numbered(path)) {
        paths = std::move(*listed);
    } else if (path.find('*') != std::string::npos) {
        const size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        // "/a*.png" has its slash at 0 and so an empty directory part, which means the root. '*'
        // works only in the last part of a path; the directory part is taken literally.
        if (dir.empty()) dir = slash == 0 ? "/" : ".";
        const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
        auto names = list_dir(dir);
        if (!names) return fail(names.error());
        for (const auto& n : *names)
            if (glob_match(pattern, n)) paths.push_back(slash == std::string::npos ? n : join(dir, n));
        natural_sort(paths);
    }
    if (paths.empty()) return fail(path + ": no image frames found");
    std::vector<FrameRef> frames;
    for (auto& p : paths) frames.emplace_back(FileRef{std::move(p)});
    return ListSource::create(-1, std::move(frames), clamp_frame_us(fps.value_or(24.0)), "sequence");
}

// The file is read whole once to find the images, but only their ranges are kept; playing reads
// each image again through the descriptor. Without a given rate 25 fps is used. A file without any
// complete image gets its error from ListSource::create.
SourceResult open_mjpeg(const std::string& path, std::optional<double> fps) {
    auto bytes = read_all(path);
    if (!bytes) return fail(bytes.error());
    std::vector<FrameRef> frames;
    for (auto [offset, size] : jpeg_ranges(*bytes)) frames.emplace_back(RangeRef{offset, size});
    // The file read whole above; opening it again fails with the system's text alone.
    std::optional<std::string> refused;
    int fd = open_walked(path, O_RDONLY, refused);
    if (refused) return fail(std::move(*refused));
    if (fd < 0) return fail(sys_error(errno));
    return ListSource::create(fd, std::move(frames), clamp_frame_us(fps.value_or(25.0)), "mjpeg");
}

namespace {

// What scan_avi gathers. streams counts the stream lists already finished, so while one is being
// read it is that stream's own number. video is the number of the first video stream, and chunks
// holds the media chunks of all streams in file order.
struct AviScan {
    std::string codec;
    std::vector<std::pair<std::string, RangeRef>> chunks;
    std::optional<uint32_t> video;
    uint32_t streams = 0, us_per_frame = 0, scale = 0, rate = 0;
};

// Walks [start, end) with a stack of its own (no recursion over nested
// lists): header lists are read, "movi" and "rec " lists are listed.
std::optional<std::string> scan_avi(int fd, uint64_t start, uint64_t end, AviScan& st) {
    struct Level {
        uint64_t pos, end;
        bool listing, strl;
    };
    std::vector<Level> levels{{start, end, false, false}};
    while (!levels.empty()) {
        // This reference dies when a level is pushed, so the position is advanced and the inner
        // end worked out before any push.
        Level& l = levels.back();
        if (l.pos + 8 > l.end) {
            // Counted when its list ends, so the headers inside it still see the stream's own
            // number.
            if (l.strl) st.streams++;
            levels.pop_back();
            continue;
        }
        const uint64_t pos = l.pos;
        auto head = pread_exact(fd, pos, 8);
        if (!head) return "AVI: " + head.error();
        const std::string id = value::utf8::lossy(head->substr(0, 4));
        const uint32_t size = le32(*head, 4);
        // Computed in 64 bits, so a size near 4 GiB cannot wrap. Each step moves on by at least
        // the 8 header bytes, so the walk ends even on zero-size chunks.
        const uint64_t next = pos + 8 + size;
        l.pos = next + (size & 1);
        const bool listing = l.listing;
        if (id == "LIST" && size >= 4) {
            auto type = pread_exact(fd, pos + 8, 4);
            if (!type) return "AVI: " + type.error();
            // A nested list is held to the end of its parent, whatever size it claims. Its
            // contents start 12 bytes in, after the id, the size and the type. Lists of other
            // types are passed over, since the position already lies behind them.
            const uint64_t inner = std::min(next, l.end);
            if (*type == "hdrl") levels.push_back({pos + 12, inner, false, false});
            else if (*type == "movi" || *type == "rec ") levels.push_back({pos + 12, inner, true, false});
            else if (*type == "strl") levels.push_back({pos + 12, inner, false, true});
            continue;
        }
        if (listing) {
            // A chunk whose data runs past its list (and so, at most, past
            // the file) is cut short: no frame, and its size is not trusted
            // for the read that loads it.
            if (next <= l.end) st.chunks.push_back({id, RangeRef{pos + 8, size}});
            continue;
        }
        // The fields used below lie within the first 28 bytes, so large chunks are not read in
        // full.
        auto data = pread_exact(fd, pos + 8, std::min<uint32_t>(size, 256));
        if (!data) return "AVI: " + data.error();
        const std::string& d = *data;
        if (id == "avih") {
            st.us_per_frame = d.size() >= 4 ? le32(d, 0) : 0;
        } else if (id == "strh" && d.size() >= 8 && d.compare(0, 4, "vids") == 0 && !st.video) {
            // Later video streams are ignored. A header too short for scale and rate leaves them
            // 0, which makes open_mjpeg_avi fall back on the avih frame time.
            st.video = st.streams;
            st.codec = value::utf8::lossy(d.substr(4, 4));
            st.scale = d.size() >= 24 ? le32(d, 20) : 0;
            st.rate = d.size() >= 28 ? le32(d, 24) : 0;
        } else if (id == "strf" && d.size() >= 20 && st.video && *st.video == st.streams) {
            // The format's codec name replaces the one from the stream header, but only if four
            // characters remain once NULs at the ends are removed.
            std::string c = value::utf8::lossy(d.substr(16, 4));
            while (!c.empty() && c.back() == '\0') c.pop_back();
            while (!c.empty() && c.front() == '\0') c.erase(0, 1);
            if (c.size() == 4) st.codec = c;
        }
    }
    return std::nullopt;
}

std::string trim_space(std::string s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.back())) s.pop_back();
    while (!s.empty() && space(s.front())) s.erase(0, 1);
    return s;
}

}  // namespace

SourceResult open_mjpeg_avi(const std::string& path) {
    std::optional<std::string> refused;
    int fd = open_walked(path, O_RDONLY, refused);
    if (refused) return fail(std::move(*refused));
    if (fd < 0) return fail(path + ": " + sys_error(errno));
    struct stat stt {};
    // If the size cannot be had, 0 leaves nothing to scan and the file is refused for having no
    // video stream.
    const uint64_t file_size = ::fstat(fd, &stt) == 0 ? uint64_t(stt.st_size) : 0;
    auto fail_closed = [&](std::string e) {
        ::close(fd);
        return SourceResult(fail(std::move(e)));
    };
    auto riff = pread_exact(fd, 4, 4);
    if (!riff) return fail_closed("AVI: " + riff.error());
    AviScan st;
    // The stored size does not count the 8 bytes of id and size, hence the + 8; the real file size
    // limits what it claims. The scan starts at 12, after "RIFF", the size and "AVI ".
    if (auto e = scan_avi(fd, 12, std::min<uint64_t>(uint64_t(le32(*riff, 0)) + 8, file_size), st))
        return fail_closed(*e);
    if (!st.video) return fail_closed(path + ": AVI has no video stream");
    std::string upper = st.codec;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    static const char* const MJPEG[] = {"MJPG", "JPEG", "AVRN", "LJPG", "DMB1"};
    if (upper.size() != 4 || std::none_of(std::begin(MJPEG), std::end(MJPEG), [&](const char* m) { return upper == m; }))
        return fail_closed(path + ": AVI codec '" + trim_space(st.codec) +
                           "' is not supported by the built-in decoder (MJPEG only)");
    // Chunk ids begin with the stream number in at least two digits, so stream 0 owns "00dc" and
    // "00db". Chunks of size 0 hold no picture and are left out.
    std::string base = std::to_string(*st.video);
    if (base.size() < 2) base.insert(0, 2 - base.size(), '0');
    std::vector<FrameRef> frames;
    for (const auto& [id, r] : st.chunks)
        if ((id == base + "dc" || id == base + "db") && r.size != 0) frames.emplace_back(r);
    // The stream's own fraction is preferred: scale 1001 and rate 30000 give 33366 microseconds.
    // Next comes the avih frame time, and last 40000, which is 25 fps.
    const uint64_t frame_us = st.scale > 0 && st.rate > 0 ? uint64_t(st.scale) * 1000000 / st.rate
                              : st.us_per_frame > 0      ? st.us_per_frame
                                                         : 40000;
    const bool audio = avi_audio_format(path).has_value();
    return ListSource::create(fd, std::move(frames), frame_us, "mjpeg-avi", audio);
}

SourceResult open_gif(const std::string& path) { return GifSource::create(path); }

// fps applies only to image sequences and concatenated JPEGs; the other formats keep their own
// timing.
SourceResult open(const std::string& path, std::optional<double> fps) {
    // A live-stream URL opens a receiver, with 10 s for reaching and
    // probing the stream; its error text is passed on unchanged.
    if (stream::receive::is_stream_url(path)) {
        auto live = stream::receive::LiveSource::open(path, std::chrono::seconds(10));
        if (!live) return fail(live.error());
        return std::unique_ptr<VideoSource>(live.take());
    }
    // A file that exists is a file, whatever its name looks like; only
    // otherwise do '%', '*' and directories make a sequence.
    if (!is_regular(path) && (path.find('%') != std::string::npos || path.find('*') != std::string::npos ||
                              is_directory(path)))
        return open_sequence(path, fps);
    std::optional<std::string> refused;
    int fd = open_walked(path, O_RDONLY, refused);
    if (refused) return fail(std::move(*refused));
    if (fd < 0) return fail(path + ": " + sys_error(errno));
    char head[12];
    ssize_t n;
    do n = ::read(fd, head, sizeof head);
    while (n < 0 && errno == EINTR);
    // Saved before close can change it.
    const int e = errno;
    ::close(fd);
    if (n < 0) return fail(path + ": " + sys_error(e));
    // A short file gives a shorter view, so each test below checks the length before it looks at
    // the bytes. The 12 bytes are just enough for the longest signature, "RIFF", a size and "AVI
    // ".
    const std::string_view h(head, size_t(n));
    if (h.size() >= 4 && h.substr(0, 4) == "GIF8") return open_gif(path);
    if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "AVI ") return open_mjpeg_avi(path);
    if (h.size() >= 2 && uint8_t(h[0]) == 0xFF && uint8_t(h[1]) == 0xD8) return open_mjpeg(path, fps);
    if (h.size() >= 8) {
        // An MP4 file starts with a box whose type follows its 4-byte size. Several types are
        // accepted because "ftyp" need not come first.
        const std::string_view box = h.substr(4, 4);
        if (box == "ftyp" || box == "mdat" || box == "moov" || box == "wide" || box == "free")
            return open_mp4(path);
    }
    return fail(path + ": unsupported video format (built-in decoders: GIF, MJPEG, image sequences)");
}

}  // namespace tavun::media_decode
