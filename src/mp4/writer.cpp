// The MP4 writer: samples spooled to "<path>.mdat.tmp" as they arrive, the
// movie header built at finish and written with the media data to
// "<path>.part", which is then renamed over the output. One chunk per
// sample and 64-bit chunk offsets throughout; header boxes switch to their
// version-1 (64-bit) form where a duration or media time does not fit in
// 32 bits, so long recordings keep their true length.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "mp4/mp4.h"
#include "sandbox/sandbox.h"
#include "stream/stream.h"
#include "support/write_all.h"

namespace tavun::mp4 {

namespace {

// Collects samples during a recording and turns them into an MP4 file at the end. The write calls
// pass sample bytes through a memory buffer to a spool file and note position, size and duration
// in the track. finish flushes the buffer, derives the header boxes from those notes, writes
// header and spooled bytes to the part file and renames it. Positions count from the start of the
// media data, so they hold before the header's length is known. Tracks must be added before their
// samples are written, and finish comes last.
constexpr size_t BUFFER = 8192;

std::string sys_error() { return std::strerror(errno); }

bool write_all(int fd, const uint8_t* p, size_t n) { return support::write_all(fd, p, n) == 0; }

// A box under construction: its size is patched in when it is closed.
struct Writer {
    Bytes out;
    std::vector<size_t> open_boxes;

    void u8(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
    // The comma operator fixes the order, so the high byte goes out first. u8 keeps the low eight
    // bits: 0x1234 becomes 12 34.
    void u16(uint32_t v) { u8(v >> 8), u8(v); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }
    void zeros(size_t n) { out.insert(out.end(), n, 0); }
    void bytes(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
    void text(const char* s, size_t n) { out.insert(out.end(), s, s + n); }
    // Remembers where the box starts and writes a zero size that end() later replaces. Boxes nest,
    // so each begin or full needs its own end, innermost first.
    void begin(const char* type) {
        open_boxes.push_back(out.size());
        u32(0);
        text(type, 4);
    }
    void full(const char* type, uint32_t version, uint32_t flags) {
        begin(type);
        // Version takes the top byte and flags the lower 24 bits: version 1 with flags 3 gives
        // 0x01000003.
        u32((version << 24) | (flags & 0xFFFFFF));
    }
    // Closes the innermost open box. The size runs from the first byte of its size field, so it
    // counts the 8-byte header and any boxes nested inside. There must be an open box, because
    // back() on an empty vector is undefined.
    void end() {
        size_t at = open_boxes.back();
        open_boxes.pop_back();
        uint32_t size = static_cast<uint32_t>(out.size() - at);
        out[at] = static_cast<uint8_t>(size >> 24);
        out[at + 1] = static_cast<uint8_t>(size >> 16);
        out[at + 2] = static_cast<uint8_t>(size >> 8);
        out[at + 3] = static_cast<uint8_t>(size);
    }
    void matrix() {
        for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    }
};

// Largest value a version-0 duration field can carry; a larger one selects the version-1 layout.
constexpr uint64_t U32_MAX = 0xFFFFFFFFu;

}  // namespace

Result<Mp4Muxer> Mp4Muxer::create(const std::string& path) {
    Mp4Muxer m;
    m.path_ = path;
    m.at_ = sandbox::place(path, sandbox::Access::Write, sandbox::Final::Entry);
    // A refusal by the sandbox and a system error are reported separately, and both end here
    // before a file has been created.
    if (m.at_.refused()) return fail(*m.at_.refused());
    if (m.at_.error()) return fail(path + ".mdat.tmp: " + std::strerror(m.at_.error()));
    m.spool_fd_ = m.at_.open_beside(".mdat.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m.spool_fd_ < 0) return fail(path + ".mdat.tmp: " + sys_error());
    // Set only once the spool exists. A non-empty path is what tells the destructor to unlink, so
    // a failed create removes nothing.
    m.spool_path_ = path + ".mdat.tmp";
    m.buffer_.reserve(BUFFER);
    return m;
}

// Ownership of the spool moves with the object: the source is left with descriptor -1 and an empty
// spool path, so its destructor neither closes nor unlinks what the new object now uses.
Mp4Muxer::Mp4Muxer(Mp4Muxer&& o) noexcept
    : path_(std::move(o.path_)),
      spool_path_(std::move(o.spool_path_)),
      at_(std::move(o.at_)),
      spool_fd_(std::exchange(o.spool_fd_, -1)),
      buffer_(std::move(o.buffer_)),
      mdat_len_(o.mdat_len_),
      video_(std::move(o.video_)),
      audio_(std::move(o.audio_)),
      tags_(std::move(o.tags_)) {
    // A moved-from string has an unspecified value, and the destructor tests this one for
    // emptiness.
    o.spool_path_.clear();
}

Mp4Muxer::~Mp4Muxer() {
    // Covers a recording that was dropped or whose finish failed before the spool was removed.
    // After a completed copy the path is empty and this is skipped.
    if (!spool_path_.empty()) (void)at_.unlink_beside(".mdat.tmp");
    if (spool_fd_ >= 0) {
        (void)flush_buffer();
        ::close(spool_fd_);
    }
}

// An empty buffer succeeds without touching the descriptor. Otherwise the buffer is cleared
// whether or not the write worked, so the same bytes are not written twice.
Status Mp4Muxer::flush_buffer() {
    if (buffer_.empty()) return ok();
    bool good = spool_fd_ >= 0 && write_all(spool_fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    if (!good) return fail(sys_error());
    return ok();
}

Status Mp4Muxer::append(const uint8_t* data, size_t len) {
    // Counts bytes still in the buffer too. Callers read this total before appending, which gives
    // them the offset of their sample within the media data.
    mdat_len_ += len;
    while (len > 0) {
        // Flushes only when more bytes are waiting for a full buffer. Starting empty, 20000 bytes
        // cause two writes of 8192 and leave 3616 in memory, which finish flushes.
        if (buffer_.size() == BUFFER) {
            Status s = flush_buffer();
            if (!s) return fail(spool_path_ + ": " + s.error());
        }
        size_t take = std::min(len, BUFFER - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        len -= take;
    }
    return ok();
}

// The size given here is provisional: write_video_us replaces it when the first sequence parameter
// set stored along with a picture can be parsed.
void Mp4Muxer::add_video(uint32_t width, uint32_t height, double fps) {
    MuxTrack t;
    t.kind = MuxTrack::H264;
    t.width = width;
    t.height = height;
    t.timescale = 90000;
    t.frame_duration = frame_duration_90k(fps);
    video_ = std::move(t);
}

uint32_t frame_duration_90k(double fps) {
    // NaN is replaced first because std::max would not handle it reliably. Rates below 1 count as
    // 1, so 30 gives 3000 ticks, 0 gives 90000, and an infinite rate gives 0, which finish turns
    // into 1.
    if (std::isnan(fps)) fps = 1.0;
    const double d = std::round(90000.0 / std::max(fps, 1.0));
    return d <= 0 ? 0 : d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}

void Mp4Muxer::add_video_avcc(const Bytes& avcc, uint32_t width, uint32_t height, uint32_t timescale) {
    MuxTrack t;
    t.kind = MuxTrack::H264;
    ParameterSets ps = avcc_parameter_sets(avcc);
    t.sps = std::move(ps.sps);
    t.pps = std::move(ps.pps);
    t.width = width;
    t.height = height;
    // The size coded in the first parameter set wins over the caller's; the arguments remain when
    // there is no set or it does not parse.
    if (!t.sps.empty())
        if (auto size = sps_size(t.sps[0])) t.width = size->first, t.height = size->second;
    // track_ms divides by the timescale, so it must not be zero.
    t.timescale = std::max<uint32_t>(timescale, 1);
    video_ = std::move(t);
}

void Mp4Muxer::add_aac(uint32_t sample_rate, uint16_t channels, const Bytes& config) {
    MuxTrack t;
    t.kind = MuxTrack::Aac;
    t.config = config;
    t.sample_rate = sample_rate;
    t.channels = channels;
    t.timescale = std::max<uint32_t>(sample_rate, 1);
    audio_ = std::move(t);
}

void Mp4Muxer::set_aac_config(const Bytes& config) {
    // Does nothing without an AAC track, and an empty config does not wipe the one already held.
    if (!audio_ || audio_->kind != MuxTrack::Aac || config.empty()) return;
    audio_->config = config;
    if (auto f = asc_format(config)) {
        audio_->sample_rate = f->first;
        // A channel count of zero in the config leaves the earlier count in place.
        if (f->second) audio_->channels = f->second;
    }
}

void Mp4Muxer::add_opus(uint16_t channels, uint16_t pre_skip) {
    MuxTrack t;
    t.kind = MuxTrack::Opus;
    t.channels = channels;
    t.pre_skip = pre_skip;
    // Sample durations for this track must be given in units of 1/48000 second, so a 20 ms packet
    // lasts 960.
    t.timescale = 48000;
    audio_ = std::move(t);
}

Status Mp4Muxer::write_video(const uint8_t* data, size_t len, uint64_t pts_ms, bool key) {
    return write_video_us(data, len, pts_ms * 1000, key);
}

// Splits the data into NAL units and stores the picture as one length-prefixed sample. Its own
// duration is unknown until the next picture arrives, so it is entered as 0 and filled in by the
// next call, or by finish for the last one.
Status Mp4Muxer::write_video_us(const uint8_t* data, size_t len, uint64_t pts_us, bool key) {
    std::vector<Bytes> sps, pps;
    Bytes sample;
    for (Bytes& unit : stream::h264::nal_units(data, len)) {
        if (unit.empty()) continue;
        uint32_t type = unit[0] & 0x1F;
        // Types 7 and 8 are parameter sets, which go into the avcC box instead of the sample. Type
        // 9, the access unit delimiter, is dropped.
        if (type == 7) sps.push_back(std::move(unit));
        else if (type == 8) pps.push_back(std::move(unit));
        else if (type != 9) {
            uint32_t n = static_cast<uint32_t>(unit.size());
            // The unit's length, high byte first, replaces the start code: a unit of 300 bytes is
            // preceded by 00 00 01 2C.
            sample.insert(sample.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
            sample.insert(sample.end(), unit.begin(), unit.end());
        }
    }
    if (sample.empty()) {
        // Parameter sets that arrive without a picture are kept for the header, provided none are
        // held yet, and no sample is recorded.
        if (video_ && video_->sps.empty() && !sps.empty()) {
            video_->sps = std::move(sps);
            video_->pps = std::move(pps);
        }
        return ok();
    }
    uint64_t position = mdat_len_;
    Status s = append(sample.data(), sample.size());
    if (!s) return s;
    if (!video_) return fail("MP4: no video track");
    MuxTrack& t = *video_;
    if (t.sps.empty() && !sps.empty()) {
        if (auto size = sps_size(sps[0])) t.width = size->first, t.height = size->second;
        t.sps = std::move(sps);
        t.pps = std::move(pps);
    }
    // Microseconds to 90 kHz ticks, rounded down: 40000 becomes 3600. The 128-bit product keeps
    // large timestamps from overflowing. Converting the absolute time, not each gap, stops
    // rounding errors from adding up.
    uint64_t ts = static_cast<uint64_t>((static_cast<unsigned __int128>(pts_us) * 90) / 1000);
    if (!t.samples.empty() && t.last_dts)
        t.samples.back().duration = ts > *t.last_dts ? static_cast<uint32_t>(ts - *t.last_dts) : 1;
    t.last_dts = ts;
    t.samples.push_back(MuxSample{position, static_cast<uint32_t>(sample.size()), 0, key, 0});
    return ok();
}

// Takes a sample that is already length-prefixed, with its timing in the track's own timescale.
// Nothing is parsed or converted here.
Status Mp4Muxer::write_video_sample(const uint8_t* data, size_t len, uint32_t duration,
                                    int32_t composition_offset, bool sync) {
    uint64_t position = mdat_len_;
    Status s = append(data, len);
    if (!s) return s;
    if (!video_) return fail("MP4: no video track");
    video_->samples.push_back(MuxSample{position, static_cast<uint32_t>(len), duration, sync, composition_offset});
    return ok();
}

Status Mp4Muxer::write_audio_sample(const uint8_t* data, size_t len, uint32_t duration) {
    uint64_t position = mdat_len_;
    Status s = append(data, len);
    if (!s) return s;
    if (!audio_) return fail("MP4: no audio track");
    audio_->samples.push_back(MuxSample{position, static_cast<uint32_t>(len), duration, true, 0});
    return ok();
}

Status Mp4Muxer::write_aac(const uint8_t* data, size_t len) {
    if (len == 0) return ok();
    // An AAC frame is entered as 1024 PCM samples, which is also its duration because the track's
    // timescale is the sample rate.
    return write_audio_sample(data, len, 1024);
}

void Mp4Muxer::set_edit(bool video, uint64_t media_time, uint64_t duration_ms) {
    std::optional<MuxTrack>& t = video ? video_ : audio_;
    if (t) t->edits = {MuxEdit{media_time, duration_ms}};
}

void Mp4Muxer::set_edits(bool video, std::vector<MuxEdit> edits) {
    std::optional<MuxTrack>& t = video ? video_ : audio_;
    if (t) t->edits = std::move(edits);
}

// Sum of the sample durations in the track's timescale, 0 if the track is absent. A last picture
// from write_video_us still counts as 0 until finish gives it a duration.
uint64_t Mp4Muxer::track_end(bool video) const {
    const std::optional<MuxTrack>& t = video ? video_ : audio_;
    uint64_t sum = 0;
    if (t)
        for (const MuxSample& s : t->samples) sum += s.duration;
    return sum;
}

namespace {

uint64_t sample_sum(const Mp4Muxer::MuxTrack& t) {
    uint64_t s = 0;
    for (const auto& x : t.samples) s += x.duration;
    return s;
}

// Playing time in milliseconds, the unit of the movie header. Edits, when present, decide it
// alone; otherwise 270000 ticks at a timescale of 90000 give 3000.
uint64_t track_ms(const Mp4Muxer::MuxTrack& t) {
    if (!t.edits.empty()) {
        uint64_t d = 0;
        for (const MuxEdit& e : t.edits) d += e.duration_ms;
        return d;
    }
    return static_cast<uint64_t>((static_cast<unsigned __int128>(sample_sum(t)) * 1000) / t.timescale);
}

void sample_entry(Writer& w, const Mp4Muxer::MuxTrack& t) {
    using K = Mp4Muxer::MuxTrack;
    w.begin(t.kind == K::H264 ? "avc1" : t.kind == K::Aac ? "mp4a" : "Opus");
    w.zeros(6);
    // Index of the data reference, counted from 1; it points to the single entry trak writes in
    // dref.
    w.u16(1);
    if (t.kind == K::H264) {
        w.zeros(16);
        w.u16(t.width & 0xFFFF);
        w.u16(t.height & 0xFFFF);
        w.u32(0x00480000);
        w.u32(0x00480000);
        w.u32(0);
        w.u16(1);
        w.zeros(32);
        w.u16(0x0018);
        w.u16(0xFFFF);
        w.begin("avcC");
        w.bytes(avcc_record(t.sps, t.pps));
        w.end();
    } else {
        w.zeros(8);
        w.u16(t.channels);
        w.u16(16);
        w.u32(0);
        if (t.kind == K::Aac) {
            // The field is 16.16 fixed point, so its whole part ends at 65535. A rate of 96000 is
            // capped here, while the track's timescale can still hold it.
            w.u32(std::min<uint32_t>(t.sample_rate, 65535) << 16);
            w.full("esds", 0, 0);
            w.bytes(es_descriptor(t.config));
            w.end();
        } else {
            w.u32(48000u << 16);
            w.begin("dOps");
            w.u8(0);
            w.u8(t.channels & 0xFF);
            w.u16(t.pre_skip);
            w.u32(48000);
            w.u16(0);
            w.u8(0);
            w.end();
        }
    }
    w.end();
}

void trak(Writer& w, const Mp4Muxer::MuxTrack& t, uint32_t id, bool video, uint64_t base) {
    uint64_t s = sample_sum(t);
    uint64_t d = track_ms(t);
    w.begin("trak");
    // This duration is in movie milliseconds and the one in mdhd is in track ticks, so the two
    // choose their version separately. At 90 kHz, mdhd outgrows 32 bits after about 13 hours, the
    // milliseconds after about 49 days.
    if (d > U32_MAX) {
        w.full("tkhd", 1, 3);
        w.u64(0), w.u64(0), w.u32(id), w.u32(0), w.u64(d);
    } else {
        w.full("tkhd", 0, 3);
        w.u32(0), w.u32(0), w.u32(id), w.u32(0), w.u32(static_cast<uint32_t>(d));
    }
    w.zeros(8);
    w.u16(0), w.u16(0);
    w.u16(video ? 0 : 0x0100);
    w.u16(0);
    w.matrix();
    // Width and height are 16.16 fixed point: 1920 becomes 0x07800000.
    w.u32(video ? (t.width & 0xFFFF) << 16 : 0);
    w.u32(video ? (t.height & 0xFFFF) << 16 : 0);
    w.end();
    if (!t.edits.empty()) {
        bool wide = false;
        // The version applies to the whole table, so one large entry widens them all. Media time
        // has the lower limit because its version-0 field is signed.
        for (const MuxEdit& e : t.edits) wide |= e.duration_ms > U32_MAX || e.media_time > 0x7FFFFFFFu;
        w.begin("edts");
        w.full("elst", wide ? 1 : 0, 0);
        w.u32(static_cast<uint32_t>(t.edits.size()));
        for (const MuxEdit& e : t.edits) {
            if (wide) w.u64(e.duration_ms), w.u64(e.media_time);
            else w.u32(static_cast<uint32_t>(e.duration_ms)), w.u32(static_cast<uint32_t>(e.media_time));
            w.u32(0x00010000);
        }
        w.end();
        w.end();
    }
    w.begin("mdia");
    if (s > U32_MAX) {
        w.full("mdhd", 1, 0);
        w.u64(0), w.u64(0), w.u32(t.timescale), w.u64(s);
    } else {
        w.full("mdhd", 0, 0);
        w.u32(0), w.u32(0), w.u32(t.timescale), w.u32(static_cast<uint32_t>(s));
    }
    w.u16(0x55C4), w.u16(0);
    w.end();
    w.full("hdlr", 0, 0);
    w.u32(0);
    w.text(video ? "vide" : "soun", 4);
    w.zeros(12);
    const char* name = video ? "VideoHandler" : "SoundHandler";
    w.text(name, std::strlen(name) + 1);
    w.end();
    w.begin("minf");
    if (video) {
        w.full("vmhd", 0, 1);
        w.u16(0), w.u16(0), w.u16(0), w.u16(0);
    } else {
        w.full("smhd", 0, 0);
        w.u16(0), w.u16(0);
    }
    w.end();
    w.begin("dinf");
    w.full("dref", 0, 0);
    w.u32(1);
    w.full("url ", 0, 1);
    w.end();
    w.end();
    w.end();
    w.begin("stbl");
    w.full("stsd", 0, 0);
    w.u32(1);
    sample_entry(w, t);
    w.end();
    // runs of equal values
    auto runs = [&](auto value) {
        std::vector<std::pair<uint32_t, uint32_t>> r;
        for (const auto& x : t.samples) {
            uint32_t v = value(x);
            if (!r.empty() && r.back().second == v) r.back().first++;
            else r.emplace_back(1, v);
        }
        return r;
    };
    auto stts = runs([](const Mp4Muxer::MuxSample& x) { return x.duration; });
    w.full("stts", 0, 0);
    w.u32(static_cast<uint32_t>(stts.size()));
    for (auto [c, v] : stts) w.u32(c), w.u32(v);
    w.end();
    bool any_offset = false, any_non_sync = false;
    for (const auto& x : t.samples) any_offset |= x.composition_offset != 0, any_non_sync |= !x.sync;
    if (any_offset) {
        auto ctts = runs([](const Mp4Muxer::MuxSample& x) { return static_cast<uint32_t>(x.composition_offset); });
        // Version 1 reads the offsets as signed, so the unsigned cast above keeps negative ones
        // intact.
        w.full("ctts", 1, 0);
        w.u32(static_cast<uint32_t>(ctts.size()));
        for (auto [c, v] : ctts) w.u32(c), w.u32(v);
        w.end();
    }
    // Without this table, readers take every sample as a sync sample, so it is written only if
    // some picture is not one. Sample numbers start at 1.
    if (t.kind == Mp4Muxer::MuxTrack::H264 && !t.samples.empty() && any_non_sync) {
        std::vector<uint32_t> numbers;
        for (size_t i = 0; i < t.samples.size(); i++)
            if (t.samples[i].sync) numbers.push_back(static_cast<uint32_t>(i + 1));
        w.full("stss", 0, 0);
        w.u32(static_cast<uint32_t>(numbers.size()));
        for (uint32_t n : numbers) w.u32(n);
        w.end();
    }
    w.full("stsc", 0, 0);
    // One entry covers the track: from chunk 1 on, each chunk holds one sample using description
    // 1. This is why co64 below has one offset per sample.
    w.u32(1), w.u32(1), w.u32(1), w.u32(1);
    w.end();
    w.full("stsz", 0, 0);
    // A zero common size means that the sizes are listed one by one.
    w.u32(0);
    w.u32(static_cast<uint32_t>(t.samples.size()));
    for (const auto& x : t.samples) w.u32(x.size);
    w.end();
    w.full("co64", 0, 0);
    w.u32(static_cast<uint32_t>(t.samples.size()));
    // Turns a position within the media data into a file offset; base is where that data begins in
    // the finished file.
    for (const auto& x : t.samples) w.u64(base + x.position);
    w.end();
    w.end();  // stbl
    w.end();  // minf
    w.end();  // mdia
    w.end();  // trak
}

}  // namespace

Bytes Mp4Muxer::build_moov(uint64_t base) const {
    Writer w;
    uint64_t movie = 0;
    uint32_t tracks = 0;
    for (const auto* t : {&video_, &audio_})
        if (*t) movie = std::max(movie, track_ms(**t)), tracks++;
    w.begin("moov");
    if (movie > U32_MAX) {
        w.full("mvhd", 1, 0);
        w.u64(0), w.u64(0), w.u32(1000), w.u64(movie);
    } else {
        w.full("mvhd", 0, 0);
        w.u32(0), w.u32(0), w.u32(1000), w.u32(static_cast<uint32_t>(movie));
    }
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    w.matrix();
    w.zeros(24);
    // Next free track number: the tracks use 1 up to their count, video first.
    w.u32(tracks + 1);
    w.end();
    uint32_t id = 1;
    if (video_) trak(w, *video_, id++, true, base);
    if (audio_) trak(w, *audio_, id++, false, base);
    if (!tags_.empty()) {
        w.begin("udta");
        w.full("meta", 0, 0);
        w.full("hdlr", 0, 0);
        w.u32(0);
        w.text("mdir", 4);
        w.text("appl", 4);
        w.zeros(8);
        w.u8(0);
        w.end();
        w.begin("ilst");
        for (const auto& [type, value] : tags_) {
            char t4[4] = {0, 0, 0, 0};
            // A type shorter than four characters is padded with zero bytes and a longer one is
            // cut.
            std::memcpy(t4, type.data(), std::min<size_t>(type.size(), 4));
            w.open_boxes.push_back(w.out.size());
            w.u32(0);
            w.text(t4, 4);
            w.begin("data");
            w.u32(1);
            w.u32(0);
            w.text(value.data(), value.size());
            w.end();
            w.end();
        }
        w.end();
        w.end();
        w.end();
    }
    w.end();
    return std::move(w.out);
}

// Completes the file from the spool. The old output stays untouched until the final rename, so an
// error on the way does not damage it.
Status Mp4Muxer::finish() {
    // Flushing, reopening, writing and copying fail with the system's text
    // alone; the temporary output's creation and the rename name their file.
    Status flushed = flush_buffer();
    if (!flushed) return flushed;
    // Opened after the flush, so reading from the start yields all the sample bytes.
    int in = at_.open_beside(".mdat.tmp", O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(sys_error());
    mp4::File spool_in(in);
    ::close(spool_fd_);
    spool_fd_ = -1;
    if (video_ && video_->kind == MuxTrack::H264 && !video_->samples.empty() &&
        video_->samples.back().duration == 0)
        video_->samples.back().duration = video_->frame_duration ? video_->frame_duration : 1;

    Writer ftyp;
    ftyp.begin("ftyp");
    ftyp.text("isom", 4);
    ftyp.u32(512);
    ftyp.text("isomiso2avc1mp41", 16);
    ftyp.end();
    // The first pass only measures. Offsets are always 64-bit, so the header's length does not
    // depend on base and the second pass is equally long. The media data starts after 32 bytes of
    // ftyp, the header and 16 bytes of mdat header: a 1000-byte moov gives 1048.
    Bytes probe = build_moov(0);
    Bytes moov = build_moov(32 + probe.size() + 16);

    std::string part = path_ + ".part";
    int out = at_.open_beside(".part", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return fail(part + ": " + sys_error());
    mp4::File out_file(out);
    // A failure from here on leaves the ".part" file in place: what was
    // written of it is there to see beside the untouched output.
    Writer head;
    head.bytes(ftyp.out);
    head.bytes(moov);
    // A size of 1 says that the real size follows the type as 64 bits; that size includes these 16
    // header bytes.
    head.u32(1);
    head.text("mdat", 4);
    head.u64(mdat_len_ + 16);
    if (!write_all(out, head.out.data(), head.out.size())) return fail(sys_error());
    uint8_t block[BUFFER];
    for (;;) {
        ssize_t n = ::read(in, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error());
        }
        if (n == 0) break;
        if (!write_all(out, block, static_cast<size_t>(n))) return fail(sys_error());
    }
    out_file = mp4::File();
    (void)at_.unlink_beside(".mdat.tmp");
    // The spool is no longer needed, so the destructor must not try to unlink it again.
    spool_path_.clear();
    if (at_.rename_beside(".part") != 0) return fail(path_ + ": " + sys_error());
    return ok();
}

}  // namespace tavun::mp4
