// The HLS, record and tee outputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "sandbox/sandbox.h"
#include "stream/files.h"
#include "value/utf8.h"
#include "support/write_all.h"

namespace tavun::stream::files {

namespace {

// Writes a muxed stream to local files. HlsSink::open parses the target and prepares the folder,
// start fixes the tracks, and each packet then passes through cut_if_due, which may finish one
// segment file and open the next before the packet is written. end_segment records the finished
// file, drops the oldest one past the window and rewrites the playlist, so the playlist lists
// finished segments only. RecordSink passes packets to an MP4 muxer, and Tee forwards each call to
// its sinks in order. Packets are expected between start and close; close finishes the output.
std::string sys_error(int e) { return std::strerror(e); }

// mkdir -p with mode 0777 before the umask.
std::optional<std::string> make_dirs(const std::string& dir) {
    // Makes each prefix of the path in turn: "/a/b" tries "" (skipped), "/a" and "/a/b". Stepping
    // `pos` past the end of the string ends the loop after the last component.
    std::string at;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t slash = dir.find('/', pos);
        if (slash == std::string::npos) slash = dir.size();
        at = dir.substr(0, slash);
        pos = slash + 1;
        if (at.empty()) continue;
        if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return sys_error(errno);
        struct stat st {};
        // EEXIST is also what mkdir says of a plain file, so the kind is looked up. stat follows
        // links, so a link to a directory passes and a file gives ENOTDIR.
        if (::stat(at.c_str(), &st) != 0) return sys_error(errno);
        if (!S_ISDIR(st.st_mode)) return sys_error(ENOTDIR);
    }
    return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view v) {
    double d = 0;
    if (v.empty()) return std::nullopt;
    // std::from_chars takes no leading plus, so it is removed here. The whole text must be
    // consumed: "1.5x" fails, and so does "1e999", which is out of range. "inf" and "nan" do parse
    // and are left to the caller.
    if (v[0] == '+') v.remove_prefix(1);
    const auto r = std::from_chars(v.data(), v.data() + v.size(), d);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return d;
}

// Digits with an optional plus. "-1", an empty string and a value past 64 bits give nullopt
// instead of wrapping.
std::optional<uint64_t> parse_unsigned(std::string_view v) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return n;
}

bool write_all(int fd, const uint8_t* p, size_t n) { return support::write_all(fd, p, n) == 0; }

}  // namespace

support::TextResult<std::unique_ptr<HlsSink>> HlsSink::open(const std::string& target) {
    std::unique_ptr<HlsSink> sink(new HlsSink);
    const size_t q = target.find('?');
    // With no '?', `q` is npos and substr takes the whole target.
    sink->playlist_ = target.substr(0, q);
    double segment = 2.0;
    if (q != std::string::npos) {
        std::string_view query(target);
        query.remove_prefix(q + 1);
        while (true) {
            const size_t amp = query.find('&');
            const std::string_view piece = query.substr(0, amp);
            // Empty pieces are skipped, so a bare "?" or a doubled "&" is no error. A repeated
            // option keeps its last value.
            if (!piece.empty()) {
                const size_t eq = piece.find('=');
                const std::string_view key = piece.substr(0, eq);
                const std::string_view val = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
                if (eq != std::string_view::npos && key == "segment") {
                    auto d = parse_decimal(val);
                    // Any number is taken (a small or negative one gives the
                    // 0.5 s floor below), but not an infinity or NaN: no
                    // target-duration line could be written for it.
                    if (!d || !std::isfinite(*d)) return support::fail("HLS: bad segment duration");
                    segment = *d;
                } else if (eq != std::string_view::npos && key == "window") {
                    auto n = parse_unsigned(val);
                    if (!n) return support::fail("HLS: bad window");
                    sink->window_ = *n;
                } else {
                    return support::fail("HLS: unknown option " + std::string(piece) + " (segment, window)");
                }
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    const size_t slash = sink->playlist_.rfind('/');
    // "out/live.m3u8" gives "out", "/live.m3u8" keeps "/" and "live.m3u8" gives an empty string,
    // which stands for the working directory.
    sink->dir_ = slash == std::string::npos ? "" : sink->playlist_.substr(0, slash == 0 ? 1 : slash);
    if (sandbox::is_sandbox_active()) {
        // `refused` carries the sandbox's own message, which is returned without the "HLS:" prefix
        // and goes before the errno text.
        std::optional<std::string> refused;
        const std::string folder = sink->dir_.empty() ? "." : sink->dir_;
        if (const int e = sink->dir_.empty() ? 0 : sandbox::make_directories(folder, 0777, &refused); e && !refused)
            return support::fail("HLS: " + folder + ": " + std::strerror(e));
        // An O_PATH descriptor cannot list or read the folder; it serves as the base of the
        // openat, renameat and unlinkat calls below.
        if (!refused)
            sink->folder_ =
                sandbox::open_path(folder, sandbox::Access::Write, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &refused);
        if (refused) return support::fail(std::move(*refused));
        if (sink->folder_ < 0) {
            sink->folder_ = AT_FDCWD;
            return support::fail("HLS: " + folder + ": " + std::strerror(errno));
        }
    } else if (!sink->dir_.empty() && sink->dir_ != "/") {
        if (auto err = make_dirs(sink->dir_)) return support::fail("HLS: " + sink->dir_ + ": " + *err);
    }
    std::string name = slash == std::string::npos ? sink->playlist_ : sink->playlist_.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place is part of the name: "live.m3u8" gives the stem "live", while ".m3u8"
    // stays whole.
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    // The stem goes into the playlist text as well as the file names, so both use the same cleaned
    // UTF-8 form.
    sink->stem_ = name.empty() ? "stream" : value::utf8::lossy(name);
    sink->target_ = std::max(segment, 0.5);
    return sink;
}

HlsSink::~HlsSink() {
    // AT_FDCWD is negative, so only a folder really opened gets closed. No playlist is written
    // here; that takes a call to close().
    if (fd_ >= 0) ::close(fd_);
    if (folder_ >= 0) ::close(folder_);
}

std::string HlsSink::at_name(const std::string& path) const {
    if (folder_ < 0) return path;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HlsSink::segment_path(uint64_t index) const {
    const std::string file = stem_ + "_" + std::to_string(index) + ".ts";
    if (dir_.empty()) return file;
    // The root is handled apart, as joining would give "//live_0.ts".
    return dir_ == "/" ? "/" + file : dir_ + "/" + file;
}

SinkError HlsSink::start(const StreamInfo& info) {
    if (info.audio && info.audio->codec != AudioCodec::Aac)
        return std::string("HLS needs AAC audio (no AAC encoder on this platform)");
    asc_ = info.audio ? info.audio->config : std::vector<uint8_t>{};
    started_ = info.audio ? Started::WithAudio : Started::WithoutAudio;
    muxer_.reset();
    has_video_ = info.video;
    return std::nullopt;
}

SinkError HlsSink::cut_if_due(uint64_t t, bool allowed) {
    // A timestamp before the segment's start counts as no time passed, since the unsigned
    // difference would wrap. With a 2 s target and a start at 1000, a key frame at 2500 is too
    // early and one at 3500 cuts, giving a 2.5 s segment.
    const bool due = !segment_start_ || double(t > *segment_start_ ? t - *segment_start_ : 0) >= target_ * 1000;
    if (!due || !allowed) return std::nullopt;
    if (auto e = end_segment(t, false)) return e;
    if (auto e = begin_segment(t)) return e;
    segment_start_ = t;
    return std::nullopt;
}

SinkError HlsSink::video(const VideoPacket& p) {
    // The cut comes before the write, so the key frame that allows it becomes the first picture of
    // the new segment.
    if (auto e = cut_if_due(p.pts_ms, p.key)) return e;
    // No file is open until the first key frame, and packets before it are dropped without an
    // error.
    if (fd_ < 0) return std::nullopt;
    latest_ = std::max(latest_, p.pts_ms);
    return write_packets(muxer_->video(p));
}

SinkError HlsSink::audio(const AudioPacket& p) {
    // Beside video, audio waits for a key frame to cut. Alone, any audio packet may open a
    // segment.
    if (started_ == Started::No || !has_video_)
        if (auto e = cut_if_due(p.pts_ms, true)) return e;
    if (fd_ < 0) return std::nullopt;
    latest_ = std::max(latest_, p.pts_ms);
    return write_packets(muxer_->audio(p));
}

SinkError HlsSink::begin_segment(uint64_t t) {
    const uint64_t index = next_index_++;
    const std::string path = segment_path(index);
    // Inside the walked folder, a symbolic link under the file's name fails the open instead of
    // leading the write elsewhere.
    const int walked = folder_ >= 0 ? O_NOFOLLOW : 0;
    const int fd = ::openat(folder_, at_name(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | walked, 0666);
    if (fd < 0) return "HLS: " + path + ": " + sys_error(errno);
    if (started_ == Started::No) {
        ::close(fd);
        return std::string("HLS: not started");
    }
    // One muxer for all segments of a start: each segment opens with the
    // tables, and the continuity counters run on across the cut, so that
    // the segments read one after the other are one stream.
    if (muxer_) muxer_->new_segment();
    else muxer_.emplace(has_video_, started_ == Started::WithAudio, asc_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    open_index_ = index;
    segment_start_ = t;
    return std::nullopt;
}

SinkError HlsSink::end_segment(uint64_t end, bool final) {
    if (fd_ < 0) return std::nullopt;
    ::close(fd_);
    fd_ = -1;
    // The duration runs to the timestamp that opens the next segment: 4000 to 6500 is 2.5 s.
    const uint64_t start = segment_start_.value_or(0);
    segments_.push_back(Segment{stem_ + "_" + std::to_string(open_index_) + ".ts", open_index_,
                                double(end > start ? end - start : 0) / 1000});
    // Three files more than the playlist lists stay on disk, so a player holding a slightly older
    // playlist can still fetch them. With a window of 6, the tenth finished segment removes the
    // first. A window of 0 keeps every file.
    if (window_ != 0 && segments_.size() > window_ + 3) {
        ::unlinkat(folder_, at_name(segment_path(segments_.front().index)).c_str(), 0);
        segments_.erase(segments_.begin());
    }
    return write_playlist(final);
}

SinkError HlsSink::write_playlist(bool final) {
    const size_t count = segments_.size();
    const size_t listed = window_ == 0 ? count : std::min<size_t>(window_, count);
    const size_t first = count - listed;
    // The target duration may not be below a listed segment's, so the longest one raises it: 2.5 s
    // is written as 3.
    double longest = target_;
    for (size_t i = first; i < count; ++i) longest = std::max(longest, segments_[i].duration);
    // The ceiling as a whole decimal, also past 64 bits (segment=1e30).
    char whole[400];
    std::snprintf(whole, sizeof whole, "%.0f", std::ceil(longest));
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::string(whole) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(listed ? segments_[first].index : 0) + "\n";
    // Both types promise that listed segments are not taken away, which holds only without a
    // window.
    if (window_ == 0) text += final ? "#EXT-X-PLAYLIST-TYPE:VOD\n" : "#EXT-X-PLAYLIST-TYPE:EVENT\n";
    for (size_t i = first; i < count; ++i) {
        char d[48];
        std::snprintf(d, sizeof d, "%.3f", segments_[i].duration);
        text += "#EXTINF:" + std::string(d) + ",\n" + segments_[i].name + "\n";
    }
    if (final) text += "#EXT-X-ENDLIST\n";
    const size_t dot = playlist_.rfind('.');
    const size_t slash = playlist_.rfind('/');
    // The dot counts only in the last component: "a.b/live" has no extension and gives
    // "a.b/live.m3u8.tmp".
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string tmp = (has_ext ? playlist_.substr(0, dot) : playlist_) + ".m3u8.tmp";
    const int walked = folder_ >= 0 ? O_NOFOLLOW : 0;
    const int fd = ::openat(folder_, at_name(tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | walked, 0666);
    if (fd < 0) return "HLS: " + tmp + ": " + sys_error(errno);
    const bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (!ok) return "HLS: " + tmp + ": " + sys_error(e);
    // The temporary file lies in the same folder, so the rename replaces the playlist in one step
    // and a reader sees the old text or the new, not a part.
    if (::renameat(folder_, at_name(tmp).c_str(), folder_, at_name(playlist_).c_str()) != 0) return "HLS: " + playlist_ + ": " + sys_error(errno);
    return std::nullopt;
}

SinkError HlsSink::write_packets(const std::vector<ts::Packet>& packets) {
    for (const ts::Packet& p : packets)
        if (!write_all(fd_, p.data(), p.size())) return "HLS: " + sys_error(errno);
    return std::nullopt;
}

void HlsSink::close() {
    // No later packet marks the end of the last segment, so it is taken to run 40 ms past the
    // newest timestamp: 9960 ends at 10000.
    if (auto e = end_segment(latest_ + 40, true)) {
        diag::warning("LiveBroadcaster: " + *e);
        return;
    }
    // end_segment writes nothing when no segment is open, so the end marker is written here for
    // that case too.
    if (!segments_.empty()) (void)write_playlist(true);
}

// ---- RecordSink ----

SinkError RecordSink::start(const StreamInfo& info) {
    writer_.reset();
    auto made = mp4::Mp4Muxer::create(path_);
    if (!made) return made.error();
    writer_.emplace(std::move(*made));
    // A frame rate of 0 is raised to 1 before it reaches the muxer.
    if (info.video) writer_->add_video(info.width, info.height, double(std::max(info.fps, 1u)));
    // Audio other than AAC is left out of the recording, where HlsSink refuses it.
    audio_enabled_ = info.audio && info.audio->codec == AudioCodec::Aac;
    if (audio_enabled_) writer_->add_aac(info.audio->sample_rate, info.audio->channels, info.audio->config);
    return std::nullopt;
}

SinkError RecordSink::video(const VideoPacket& p) {
    // Frames ahead of the first key frame cannot be decoded alone and are dropped. Without a
    // writer, packets are ignored without an error.
    if (!writer_ || !(p.key || video_started_)) return std::nullopt;
    video_started_ = true;
    auto s = writer_->write_video_us(p.data.data(), p.data.size(), p.pts_ms * 1000, p.key);
    if (!s) return s.error();
    return std::nullopt;
}

SinkError RecordSink::audio(const AudioPacket& p) {
    // Audio waits for the first recorded picture. write_aac gets no timestamp, so sound written
    // earlier could not be placed against the video.
    if (!writer_ || !audio_enabled_ || !video_started_) return std::nullopt;
    auto s = writer_->write_aac(p.data.data(), p.data.size());
    if (!s) return s.error();
    return std::nullopt;
}

void RecordSink::close() {
    if (!writer_) return;
    mp4::Mp4Muxer w = std::move(*writer_);
    // Cleared before finishing, so a second close does nothing, even after a failure.
    writer_.reset();
    auto s = w.finish();
    if (!s) diag::warning("LiveBroadcaster: the recording " + path_ + " could not be finished: " + s.error());
}

// ---- Tee ----

SinkError Tee::start(const StreamInfo& info) {
    // The first error ends the call: sinks before the failing one have started, those after it
    // have not.
    for (auto& s : sinks_)
        if (auto e = s->start(info)) return e;
    return std::nullopt;
}

SinkError Tee::video(const VideoPacket& p) {
    // A failing sink keeps the packet from the sinks after it, though those before it already have
    // it.
    for (auto& s : sinks_)
        if (auto e = s->video(p)) return e;
    return std::nullopt;
}

SinkError Tee::audio(const AudioPacket& p) {
    for (auto& s : sinks_)
        if (auto e = s->audio(p)) return e;
    return std::nullopt;
}

bool Tee::keyframe_requested() {
    // Stops at the first sink that wants a key frame; the ones after it are not asked in this
    // call.
    for (auto& s : sinks_)
        if (s->keyframe_requested()) return true;
    return false;
}

void Tee::close() {
    // A sink's close returns no error, so one that fails to finish does not keep the rest from
    // closing.
    for (auto& s : sinks_) s->close();
}

}  // namespace tavun::stream::files
