// The media probe and frame grabbing.
#include "media_tools/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "image_codec/codec.h"
#include "media_decode/read_ahead.h"
#include "media_decode/sources.h"
#include "media_tools/audio.h"
#include "mp3/mp3.h"
#include "mp4/mp4.h"
#include "sandbox/sandbox.h"
#include "stream/receive.h"

namespace tavun::media_tools {

namespace {

using support::fail;

// Identifies media by its leading bytes and fills a `MediaInfo`, and fetches single pictures from
// a clip by time. `media_info` handles stream URLs first, then tests for WAV, MP3, MP4 and stills,
// and hands what is left to `media_decode`; an MP3, MP4 or still that does not parse falls through
// to the later tests. `ClipSource` puts a still or a video behind one call, `frame_at_ms`, and
// keeps the current and the next picture between calls so that forward playback does not seek.
// `frame_at` opens such a source for one picture and scales it.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The type follows a 4-byte size, hence the 8 bytes needed. Besides `ftyp` it accepts other boxes
// a file may start with.
bool mp4_box(std::string_view h) {
    if (h.size() < 8) return false;
    const std::string_view box = h.substr(4, 4);
    return box == "ftyp" || box == "moov" || box == "mdat" || box == "free" || box == "wide";
}

size_t count_of(std::string_view b, std::string_view pattern) {
    size_t n = 0;
    // Searching resumes one byte after a hit, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    for (size_t at = b.find(pattern); at != std::string_view::npos; at = b.find(pattern, at + 1)) n++;
    return n;
}

double round3(double v) { return std::round(v * 1000) / 1000; }

// Pictures per second of the track's own timing: the sample count over the
// span its decode times and durations cover, in its timescale. An edit
// list only chooses which part is shown; the samples keep their spacing,
// so a cut or an offset start changes nothing here. A track without usable
// timing falls back to the frames over the track's duration.
double frame_rate(const mp4::Track& t) {
    // The latest end is searched for over all samples, since the last in the list need not end
    // last. 300 samples of 1001 ticks at timescale 30000 span 300300 ticks, which gives about
    // 29.97.
    uint64_t end = 0;
    for (const mp4::Sample& s : t.samples) end = std::max(end, s.dts + s.duration);
    const uint64_t first = t.samples.empty() ? 0 : t.samples.front().dts;
    const uint64_t span = end > first ? end - first : 0;
    if (t.timescale != 0 && span != 0) return double(t.samples.size()) * double(t.timescale) / double(span);
    const uint64_t d = t.duration_ms();
    return d == 0 ? 0 : double(t.samples.size()) * 1000.0 / double(d);
}

std::optional<MediaInfo> probe_mp4(const std::string& path, std::string_view head, uint64_t file_size) {
    auto opened = mp4::Mp4File::open(path);
    // An empty result is not an error here: `media_info` goes on to its later tests.
    if (!opened) return std::nullopt;
    const mp4::Mp4File& f = *opened;
    // A path without a dot gives an empty extension.
    const std::string ext = lower_ascii(path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.') + 1));
    (void)head;
    // The QuickTime test comes first, so that brand wins over an `.m4a` extension.
    MediaInfo m(f.brand == "qt  " || ext == "mov" ? "mov" : (f.brand == "M4A " || ext == "m4a") ? "m4a" : "mp4");
    m.duration_ms = f.duration_ms();
    m.tags = f.tags;
    for (const auto& t : f.tracks) {
        if (t.handler != "vide") continue;
        m.frames = t.samples.size();
        m.width = t.width, m.height = t.height;
        if (t.codec.kind == mp4::Codec::H264) {
            auto sets = mp4::avcc_parameter_sets(t.codec.config);
            // The size in the first H.264 parameter set, when it can be read, replaces the track's
            // own.
            if (!sets.sps.empty())
                if (auto size = mp4::sps_size(sets.sps[0])) m.width = size->first, m.height = size->second;
        }
        // Has to follow the parameter set's size, which is the unrotated one: 1920x1080 turned by
        // 90 is reported as 1080x1920.
        if (t.rotation == 90 || t.rotation == 270) std::swap(m.width, m.height);
        m.rotation = int32_t(t.rotation);
        m.fps = round3(frame_rate(t));
        m.video_codec = t.codec.name();
        m.has_video = true;
        break;
    }
    for (const auto& t : f.tracks) {
        if (t.handler != "soun") continue;
        m.sample_rate = t.sample_rate;
        m.channels = t.channels;
        m.audio_codec = t.codec.name();
        m.has_audio = true;
        break;
    }
    // Bytes times 8 bits times 1000 ms per second: 1000000 bytes over 4000 ms are 2000000 bits per
    // second.
    if (m.duration_ms != 0) m.bitrate = file_size * 8000 / m.duration_ms;
    return m;
}

// A live-stream URL: its receiver opened and probed, 10 s for each, then
// closed with the packets the probe read.
support::TextResult<MediaInfo> stream_info(const std::string& url) {
    namespace rx = stream::receive;
    const auto limit = std::chrono::seconds(10);
    auto receiver = rx::open(url, limit);
    if (!receiver) return fail(receiver.error());
    auto p = rx::probe(**receiver, limit);
    if (!p) return fail(p.error());
    const std::string u = lower_ascii(url);
    // The kind comes from the start of the URL in lower case. HLS is what remains, so a new kind
    // of stream URL needs its own case ahead of it.
    MediaInfo m(u.rfind("srt", 0) == 0                         ? "srt"
                : u.rfind("rtmp", 0) == 0                      ? "rtmp"
                : u.rfind("rtc:", 0) == 0 || rx::is_whep(u) ? "webrtc"
                                                               : "hls");
    if (p->video_config) {
        m.video_codec = "h264";
        m.width = p->width;
        m.height = p->height;
        m.has_video = true;
    }
    if (p->audio) {
        m.audio_codec = p->audio->kind == rx::AudioFormat::Aac ? "aac" : "opus";
        m.sample_rate = p->sample_rate;
        m.channels = p->channels;
        m.has_audio = true;
    }
    return m;
}

}  // namespace

support::TextResult<MediaInfo> media_info(const std::string& path) {
    if (stream::receive::is_stream_url(path)) return stream_info(path);
    // Through the place the sandbox walked: a link swapped in after the
    // check is never followed.
    std::optional<std::string> refused;
    int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    // A refusal carries its own text and is tested before `fd`; `errno` is used only when the open
    // itself failed.
    if (refused) return fail(std::move(*refused));
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    std::string head(4096, '\0');
    size_t n = 0;
    // A read may return fewer bytes than asked for, so it repeats until the buffer is full or the
    // file ends. Short files leave n below 4096, and the tests below check n or the view's size.
    while (n < head.size()) {
        ssize_t k = ::read(fd, head.data() + n, head.size() - n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            // Saved first because `close` may change `errno`.
            int e = errno;
            ::close(fd);
            return fail(path + ": " + std::strerror(e));
        }
        if (k == 0) break;
        n += size_t(k);
    }
    head.resize(n);
    struct stat st {};
    // When the size cannot be read it counts as 0, and the last path then leaves the bitrate
    // unset.
    const uint64_t file_size = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    ::close(fd);
    const std::string_view h = head;

    // The four bytes between the two marks are the RIFF size. A WAV that fails to decode is an
    // error at once, with no later test tried.
    if (n >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WAVE") {
        auto pcm = decode_audio(path);
        if (!pcm) return fail(pcm.error());
        MediaInfo m("wav");
        m.audio_codec = "pcm_s16le";
        m.sample_rate = pcm->sample_rate;
        m.channels = pcm->channels;
        // Samples over channels are frames, multiplied by 1000 before the division to keep
        // milliseconds: 66150 frames at 44100 Hz give 1500.
        if (pcm->sample_rate != 0)
            m.duration_ms = pcm->samples.size() / std::max<uint16_t>(pcm->channels, 1) * 1000 / pcm->sample_rate;
        m.bitrate = uint64_t(pcm->sample_rate) * pcm->channels * 16;
        m.has_audio = true;
        return m;
    }
    // The sniff sees only the head; the scan of the whole file decides. If it finds nothing, the
    // tests below still run.
    if (mp3::sniff(reinterpret_cast<const uint8_t*>(h.data()), h.size())) {
        auto all = read_whole_file(path);
        if (!all) return fail(all.error());
        if (auto info = mp3::scan(reinterpret_cast<const uint8_t*>(all->data()), all->size())) {
            MediaInfo m("mp3");
            m.audio_codec = "mp3";
            m.sample_rate = info->sample_rate;
            m.channels = info->channels;
            m.tags = info->tags;
            m.duration_ms = info->samples * 1000 / std::max<uint32_t>(info->sample_rate, 1);
            m.bitrate = uint64_t(info->bitrate_kbps) * 1000;
            m.has_audio = true;
            return m;
        }
    }
    if (mp4_box(h))
        if (auto m = probe_mp4(path, h, file_size)) return std::move(*m);

    std::string still;
    if (n >= 4 && uint8_t(h[0]) == 0x89 && h.substr(1, 3) == "PNG") still = "png";
    else if (n >= 2 && h.substr(0, 2) == "BM") still = "bmp";
    else if (n >= 2 && (h.substr(0, 2) == "P6" || h.substr(0, 2) == "P5")) still = "ppm";
    else if (n >= 3 && h.substr(0, 3) == "\xFF\xD8\xFF") still = "jpeg";
    if (!still.empty()) {
        if (auto all = read_whole_file(path)) {
            // Two or more start and end markers suggest JPEG pictures strung together, which go to
            // `media_decode` below instead of being reported as one still.
            const bool stream = still == "jpeg" && count_of(*all, "\xFF\xD9") >= 2 && count_of(*all, "\xFF\xD8\xFF") >= 2;
            if (!stream)
                if (auto img = image_codec::decode(*all)) {
                    MediaInfo m(still);
                    m.video_codec = still;
                    m.frames = 1;
                    m.width = img->width, m.height = img->height;
                    m.has_video = true;
                    return m;
                }
        }
    }

    // The last resort, so its error is the one the caller sees for a file that nothing above
    // accepted.
    auto src = media_decode::open(path);
    if (!src) return fail(src.error());
    const auto& vi = (*src)->info();
    MediaInfo m(vi.kind);
    m.frames = vi.frames;
    m.duration_ms = vi.duration_ms;
    m.fps = vi.fps;
    m.width = vi.width, m.height = vi.height;
    m.has_audio = vi.has_audio;
    m.has_video = true;
    // Both MJPEG containers share one codec name, and a picture sequence is called "image"; other
    // kinds double as their codec name.
    m.video_codec = vi.kind == "mjpeg" || vi.kind == "mjpeg-avi" ? "mjpeg" : vi.kind == "sequence" ? "image" : vi.kind;
    if (auto a = media_decode::avi_audio_format(path)) {
        m.audio_codec = "pcm_s16le";
        m.sample_rate = a->first;
        m.channels = a->second;
        m.has_audio = true;
    }
    if (file_size != 0 && m.duration_ms != 0) m.bitrate = file_size * 8000 / m.duration_ms;
    return m;
}

support::TextResult<ClipSource> ClipSource::open(const std::string& path) {
    const std::string low = lower_ascii(path);
    ClipSource c;
    // The choice goes by the extension, not the contents as in `media_info`. A file with one of
    // these endings that does not decode is an error and is not tried as a video.
    for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp", ".ppm"}) {
        if (!ends_with(low, ext)) continue;
        auto bytes = read_whole_file(path);
        if (!bytes) return fail(bytes.error());
        auto img = image_codec::decode(*bytes);
        if (!img) return fail(path + ": " + img.error());
        c.still_ = std::make_shared<const image_codec::RgbaImage>(std::move(*img));
        return c;
    }
    auto src = media_decode::open(path);
    if (!src) return fail(src.error());
    c.video_ = std::move(*src);
    return c;
}

// Shares the caller's picture instead of copying its pixels.
ClipSource ClipSource::still(std::shared_ptr<const image_codec::RgbaImage> picture) {
    ClipSource c;
    c.still_ = std::move(picture);
    return c;
}

void ClipSource::read_ahead(size_t frames) {
    // The wrapper takes over the open source and replaces it in `video_`; a still has nothing to
    // read ahead.
    if (video_) video_ = std::make_unique<media_decode::ReadAhead>(std::move(video_), frames);
}

// Keeps the picture being shown and the one after it, since only the next one's time tells when
// the current one ends. With pictures at 0, 40 and 80 ms, a request for 50 stops at 40 because 80
// is later. The result is an empty pointer when the source gave no picture.
support::TextResult<std::shared_ptr<const image_codec::RgbaImage>> ClipSource::frame_at_ms(uint64_t ms) {
    using R = std::shared_ptr<const image_codec::RgbaImage>;
    if (still_) return still_;
    auto advance = [&]() -> std::optional<std::string> {
        auto f = video_->next_frame();
        if (!f) return f.error();
        next_ = std::move(*f);
        return std::nullopt;
    };
    // Seeks only on first use or when time goes back before the current picture; a forward jump
    // steps through the pictures in between.
    if (!primed_ || (current_ && ms < current_->pts_ms)) {
        auto s = video_->seek(ms);
        if (!s) return fail(s.error());
        if (auto e = advance()) return fail(*e);
        current_ = std::move(next_);
        if (auto e = advance()) return fail(*e);
        // Set only after both reads succeed, so a failed start seeks again on the next call.
        primed_ = true;
    }
    while (next_ && next_->pts_ms <= ms) {
        // `next_` is refilled straight after being moved from, because the loop test reads it
        // again.
        current_ = std::move(next_);
        if (auto e = advance()) return fail(*e);
    }
    return current_ ? current_->image : R{};
}

support::TextResult<image_codec::RgbaImage> frame_at(const std::string& path, uint32_t width, uint32_t height,
                                                     double seconds) {
    auto clip = ClipSource::open(path);
    if (!clip) return fail(clip.error());
    // NaN and negative times count as the start.
    const double t = std::isnan(seconds) ? 0 : std::max(seconds, 0.0) * 1000;
    // The literal rounds to 2 to the power 64 as a double, so the test catches values, infinity
    // included, whose conversion would be undefined.
    const uint64_t ms = t >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(t);
    auto pic = clip->frame_at_ms(ms);
    if (!pic) return fail(pic.error());
    // A successful call can still hold no picture, so the pointer is tested before it is
    // dereferenced.
    if (!*pic) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, seconds);
        return fail(path + ": no picture at " + std::string(buf, r.ptr) + " s");
    }
    const auto& img = **pic;
    // Keeps a derived side at 1 or more, so a very thin picture does not shrink to nothing.
    auto side = [](double v) { return uint32_t(std::clamp(std::round(v), 1.0, 4294967295.0)); };
    uint32_t w = width, h = height;
    // Two zeros mean the picture's own size; one zero is worked out from the aspect ratio, so
    // width 640 for a 1920x1080 picture gives height 360.
    if (w == 0 && h == 0) w = img.width, h = img.height;
    else if (w == 0) w = side(double(h) * std::max<uint32_t>(img.width, 1) / std::max<uint32_t>(img.height, 1));
    else if (h == 0) h = side(double(w) * std::max<uint32_t>(img.height, 1) / std::max<uint32_t>(img.width, 1));
    // Returns a copy without resampling, as the picture may be shared.
    if (w == img.width && h == img.height) return img;
    auto scaled = image_codec::resize_bilinear(img, w, h);
    if (!scaled) return fail(path + ": " + scaled.error());
    return std::move(*scaled);
}

}  // namespace tavun::media_tools
