// The MP4 video source: H.264 samples in decode order through a decoder,
// presentation times by the edit list, a queue that holds back as many
// pictures as the stream reorders, and seeks that restart from a sync sample
// with a fresh decoder.
//
// What the tables claim is held to what the stream and the file can hold: the
// reorder depth to what the SPS lets the stream reorder (its VUI's reorder
// frames, else its decoded picture buffer: its level's over the picture
// size, its reference frames; at most 16) and the
// queued pictures to the picture memory (stream::ffmpeg::picture_memory); a
// sample is read, and room made for it, only as far as the bytes it holds as
// its own go (mp4::held_sizes: to the file's end or the next sample), so a
// pass over the track reads each byte of the file once at most; time
// arithmetic saturates. Memory running out while a picture is made is the
// error "{path}: out of memory decoding a picture", never an abort.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <queue>
#include <stdexcept>

#include "media_decode/avi.h"
#include "media_decode/sources.h"
#include "mp4/mp4.h"
#include "stream/ffmpeg.h"
#include "support/saturating.h"
#include "support/work_count.h"

namespace tavun::media_decode {

namespace {

using support::fail;

constexpr int64_t KEY_BASE = 1000000000000;

std::string opt_text(const std::optional<uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// The most pictures a conforming stream of this SPS reorders: the reorder
// frames its VUI declares, else the frames its decoder keeps in the decoded
// picture buffer (the level's buffer in macroblocks over the picture's, or
// the reference frames when the SPS claims more, at least 1); at most 16.
// An SPS that does not read, or a level outside the table, gives 16. Held
// back as many, a queue gives a conforming stream's pictures in order: a
// picture goes out only when more pictures decoded before a missing one
// follow it than the stream may reorder.
uint32_t buffered_frames(const std::vector<uint8_t>& sps) {
    constexpr uint32_t MOST = 16;
    const auto l = mp4::sps_layout(sps);
    if (!l) return MOST;
    if (l->reorder_frames) return std::min(*l->reorder_frames, MOST);
    static const std::pair<uint32_t, uint64_t> LEVEL_MBS[] = {
        {9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},   {21, 4752},
        {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},
        {50, 110400}, {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320},
    };
    const uint64_t mbs = std::max<uint64_t>(sat_mul(l->width_mbs, l->height_mbs), 1);
    uint64_t frames = MOST;
    for (const auto& [level, dpb] : LEVEL_MBS)
        if (level == l->level) frames = dpb / mbs;
    frames = std::max<uint64_t>(frames, l->ref_frames);
    return uint32_t(std::clamp<uint64_t>(frames, 1, MOST));
}

class Mp4Source final : public VideoSource {
public:
    static support::TextResult<std::unique_ptr<VideoSource>> create(const std::string& path, H264Factory make) {
        auto opened = mp4::Mp4File::open(path);
        if (!opened) return fail(opened.error());
        const mp4::Track* video = nullptr;
        bool audio = false;
        for (const auto& t : opened->tracks) {
            if (t.handler == "vide" && !video) video = &t;
            if (t.handler == "soun") audio = true;
        }
        if (!video) return fail(path + ": no video track");
        if (video->codec.kind != mp4::Codec::H264)
            return fail(path + ": unsupported video codec " + video->codec.name() + " (H.264 is decoded)");
        std::unique_ptr<Mp4Source> s(new Mp4Source);
        s->track_ = *video;
        auto sets = mp4::avcc_parameter_sets(video->codec.config);
        if (!sets.sps.empty()) s->sps_ = sets.sps[0];
        if (!sets.pps.empty()) s->pps_ = sets.pps[0];
        s->nal_length_size_ = sets.length_size;
        if (video->samples.empty()) return fail(path + ": the video track has no samples");
        uint32_t w = video->width, h = video->height;
        if (auto size = mp4::sps_size(s->sps_)) w = size->first, h = size->second;
        if (video->rotation == 90 || video->rotation == 270) std::swap(w, h);
        const uint64_t n = video->samples.size();
        VideoInfo& i = s->info_;
        i.duration_ms = video->duration_ms();
        i.fps = i.duration_ms == 0 ? 25.0 : double(n) * 1000.0 / double(i.duration_ms);
        // A track that lasts ages (an edit list's durations) has a rate near 0.
        const double frame = 1000.0 / i.fps;
        i.frame_ms = frame >= 9.2e18 ? uint64_t(INT64_MAX) : std::max<uint64_t>(uint64_t(std::llround(frame)), 1);
        i.frames = n;
        i.kind = "mp4";
        i.width = w, i.height = h;
        i.has_audio = audio;
        s->make_ = make ? std::move(make) : H264Factory([](const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
            return codec::h264_decoder(sps, pps, codec::DecodeUse::File);
        });
        auto dec = s->make_(s->sps_, s->pps_);
        if (!dec) return fail(path + ": " + dec.error());
        s->decoder_ = std::move(*dec);
        const auto& smp = video->samples;
        for (size_t k = 0; k < smp.size(); k++) {
            uint32_t earlier = 0;
            for (size_t j = k + 1; j < smp.size() && j <= k + 32; j++)
                if (smp[j].pts < smp[k].pts) earlier++;
            s->reorder_depth_ = std::max(s->reorder_depth_, earlier);
        }
        // A table that says more (one sample given a late time makes every
        // later one read as earlier) is held to what the stream can keep,
        // and the pictures queued with it to the picture memory.
        s->reorder_depth_ = std::min(s->reorder_depth_, buffered_frames(s->sps_));
        s->picture_memory_ = stream::ffmpeg::picture_memory();
        const uint64_t picture = std::max<uint64_t>(sat_mul(uint64_t(w) * h, 4), 1);
        const uint64_t fit = std::max<uint64_t>(s->picture_memory_ / picture, 1);
        s->reorder_depth_ = uint32_t(std::min<uint64_t>(s->reorder_depth_, fit - 1));
        s->held_ = mp4::held_sizes(video->samples, opened->size);
        if (s->track_.edits.size() >= 2) s->work_out_edited_times();
        s->file_ = std::move(*opened);
        s->path_ = path;
        return std::unique_ptr<VideoSource>(std::move(s));
    }

    const VideoInfo& info() const override { return info_; }

    support::TextResult<std::monostate> seek(uint64_t ms) override {
        const int64_t media = track_.media_time(ms);
        size_t restart = 0;
        for (size_t k = 0; k < track_.samples.size(); k++)
            if (track_.samples[k].sync && track_.samples[k].pts <= media) restart = k;
        auto dec = make_(sps_, pps_);
        if (!dec) return fail(dec.error());
        decoder_ = std::move(*dec);
        queue_.clear();
        queued_bytes_ = 0;
        pending_.clear();
        flushed_ = false;
        next_sample_ = restart;
        seek_target_ = ms;
        return std::monostate{};
    }

    support::TextResult<std::optional<VideoFrame>> next_frame() override {
        try {
            return give_frame();
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        return fail(path_ + ": out of memory decoding a picture");
    }

private:
    Mp4Source() = default;

    // Whether the queue has room for another picture as large as the
    // largest queued so far: it always takes one.
    bool queue_has_room() const {
        return queue_.empty() || sat_add(queued_bytes_, largest_picture_) <= picture_memory_;
    }

    support::TextResult<std::optional<VideoFrame>> give_frame() {
        while (queue_.size() <= reorder_depth_ && queue_has_room() && !flushed_) {
            support::TextResult<std::vector<codec::Picture>> pictures = std::vector<codec::Picture>{};
            if (next_sample_ < track_.samples.size()) {
                const size_t index = next_sample_++;
                const mp4::Sample& smp = track_.samples[index];
                // A size past the file's end or into the next sample (a
                // damaged or lying table) is read, and room made, for the
                // sample's own bytes. A failed read gives its own text.
                auto bytes = mp4::read_at(file_.file, smp.offset, held_[index]);
                if (!bytes) return fail(bytes.error());
                std::vector<uint8_t> unit;
                unit.reserve(bytes->size() + 64 + (smp.sync ? sps_.size() + pps_.size() + 8 : 0));
                static const uint8_t START[] = {0, 0, 0, 1};
                if (smp.sync) {
                    unit.insert(unit.end(), START, START + 4);
                    unit.insert(unit.end(), sps_.begin(), sps_.end());
                    unit.insert(unit.end(), START, START + 4);
                    unit.insert(unit.end(), pps_.begin(), pps_.end());
                }
                auto annexb = mp4::avcc_to_annexb(bytes->data(), bytes->size(), nal_length_size_);
                unit.insert(unit.end(), annexb.begin(), annexb.end());
                const std::optional<uint64_t> time = presentation_ms(index);
                const int64_t ts = std::max<uint32_t>(track_.timescale, 1);
                const int64_t key = sat_i64(__int128(smp.pts) * 1000000 / ts + KEY_BASE);
                pending_[key] = time;
                // A picture before the seek target, or outside the edits, is
                // dropped when it comes: its conversion is saved.
                if (!time || (seek_target_ && sat_add(*time, info_.frame_ms) <= *seek_target_))
                    decoder_->skip_picture(key);
                if (mp4::trace_enabled())
                    std::fprintf(stderr, "mp4: sample %zu dts %llu cts %lld sync %s -> %s\n", index,
                                 (unsigned long long)smp.dts, (long long)smp.pts, smp.sync ? "true" : "false",
                                 opt_text(time).c_str());
                pictures = decoder_->decode(unit.data(), unit.size(), key);
            } else {
                flushed_ = true;
                pictures = decoder_->flush();
            }
            if (!pictures) return fail(pictures.error());
            for (auto& pic : *pictures) {
                auto found = pending_.find(pic.pts);
                std::optional<std::optional<uint64_t>> entry;
                if (found != pending_.end()) {
                    entry = found->second;
                    pending_.erase(found);
                }
                if (mp4::trace_enabled())
                    std::fprintf(stderr, "mp4: picture at %lld \xC2\xB5s -> %s\n", (long long)(pic.pts - KEY_BASE),
                                 entry ? ("Some(" + opt_text(*entry) + ")").c_str() : "None");
                if (!entry || !*entry) continue;
                const uint64_t at = **entry;
                if (seek_target_ && sat_add(at, info_.frame_ms) <= *seek_target_) continue;
                VideoFrame f;
                f.image = std::make_shared<const image_codec::RgbaImage>(
                    rotate(std::move(pic.image), int32_t(track_.rotation)));
                f.pts_ms = at;
                f.duration_ms = info_.frame_ms;
                const uint64_t bytes = picture_bytes(*f.image);
                queued_bytes_ += bytes;
                largest_picture_ = std::max(largest_picture_, bytes);
                auto pos = std::upper_bound(queue_.begin(), queue_.end(), at,
                                            [](uint64_t t, const VideoFrame& q) { return t < q.pts_ms; });
                queue_.insert(pos, std::move(f));
            }
        }
        if (queue_.empty()) return std::optional<VideoFrame>{};
        VideoFrame out = std::move(queue_.front());
        queue_.erase(queue_.begin());
        queued_bytes_ -= std::min(queued_bytes_, picture_bytes(*out.image));
        return std::optional<VideoFrame>(std::move(out));
    }

    static uint64_t picture_bytes(const image_codec::RgbaImage& image) {
        return uint64_t(image.pixels.size()) * sizeof(image.pixels[0]);
    }

    // A sample's presentation time: with fewer than two edits from the
    // track's start, else from the first edit whose media span holds it
    // (edited_times_). Worked in 128 bits: edit durations and media times
    // of up to 64 bits take the sums and products past 64; the answer
    // saturates.
    std::optional<uint64_t> presentation_ms(size_t index) const {
        const auto& edits = track_.edits;
        if (edits.size() >= 2) return edited_times_[index];
        const __int128 ts = std::max<uint32_t>(track_.timescale, 1);
        const __int128 v = (__int128(track_.samples[index].pts) - track_.start) * 1000 / ts;
        if (v < 0) return edits.empty() ? std::optional<uint64_t>(0) : std::nullopt;
        return sat_u64(v);
    }

    // Every sample's time by an edit list of two or more entries: the
    // first entry (in list order) whose media span [media time, media time
    // + duration) holds the sample's pts gives the durations of the entries
    // before it plus the pts' offset into the span; none gives no time (the
    // picture is not shown). The samples in pts order and the spans in
    // order of their start are walked together once, the spans begun and
    // not yet ended held by their place in the list, so the cost is
    // (samples + edits) x log(edits), never samples x edits.
    void work_out_edited_times() {
        const auto& edits = track_.edits;
        const auto& samples = track_.samples;
        const __int128 ts = std::max<uint32_t>(track_.timescale, 1);
        std::vector<uint64_t> before(edits.size());
        uint64_t sum = 0;
        struct Span {
            __int128 from, to;
            size_t edit;
        };
        std::vector<Span> spans;
        for (size_t i = 0; i < edits.size(); i++) {
            before[i] = sum;
            sum = sat_add(sum, edits[i].duration_ms);
            const __int128 span = __int128(edits[i].duration_ms) * track_.timescale / 1000;
            if (span > 0) spans.push_back({edits[i].media_time, edits[i].media_time + span, i});
        }
        std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
        std::vector<size_t> order(samples.size());
        for (size_t k = 0; k < order.size(); k++) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return samples[a].pts < samples[b].pts; });
        // The begun spans, the earliest in the list on top; one that has
        // ended is dropped when it comes to the top (the pts only grow).
        auto later = [&](size_t a, size_t b) { return spans[a].edit > spans[b].edit; };
        std::priority_queue<size_t, std::vector<size_t>, decltype(later)> open(later);
        edited_times_.assign(samples.size(), std::nullopt);
        uint64_t steps = 0;
        size_t next = 0;
        for (size_t k : order) {
            const int64_t pts = samples[k].pts;
            for (; next < spans.size() && spans[next].from <= pts; next++, steps++) open.push(next);
            for (; !open.empty() && spans[open.top()].to <= pts; steps++) open.pop();
            steps++;
            if (open.empty()) continue;
            const Span& in = spans[open.top()];
            edited_times_[k] = sat_add(before[in.edit], sat_u64((__int128(pts) - in.from) * 1000 / ts));
        }
        support::work::add(support::work::MP4_EDIT_STEPS, steps);
    }

    mp4::Track track_;
    std::optional<uint64_t> seek_target_;
    VideoInfo info_;
    mp4::Mp4File file_;
    std::string path_;  // named when memory runs out
    std::vector<uint8_t> sps_, pps_;
    std::vector<uint32_t> held_;  // each sample's own bytes (mp4::held_sizes)
    std::vector<std::optional<uint64_t>> edited_times_;  // by an edit list of two or more entries
    std::vector<VideoFrame> queue_;
    uint64_t queued_bytes_ = 0, largest_picture_ = 0;  // of the queue's pictures
    uint64_t picture_memory_ = stream::ffmpeg::PICTURE_MEMORY;
    std::unique_ptr<codec::VideoDecoder> decoder_;
    H264Factory make_;
    std::map<int64_t, std::optional<uint64_t>> pending_;
    size_t next_sample_ = 0;
    uint32_t nal_length_size_ = 4;
    uint32_t reorder_depth_ = 0;
    bool flushed_ = false;
};

}  // namespace

support::TextResult<std::unique_ptr<VideoSource>> open_mp4(const std::string& path, H264Factory make_decoder) {
    return Mp4Source::create(path, std::move(make_decoder));
}

}  // namespace tavun::media_decode
