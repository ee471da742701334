// The MP4 video source: H.264 samples in decode order through a decoder,
// presentation times by the edit list, a queue that holds back as many
// pictures as the stream reorders, and seeks that restart from a sync sample
// with a fresh decoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "media_decode/avi.h"
#include "media_decode/sources.h"
#include "mp4/mp4.h"

namespace tavun::media_decode {

namespace {

using support::fail;

constexpr int64_t KEY_BASE = 1000000000000;

std::string opt_text(const std::optional<uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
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
        i.frame_ms = std::max<uint64_t>(uint64_t(std::llround(1000.0 / i.fps)), 1);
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
        pending_.clear();
        flushed_ = false;
        next_sample_ = restart;
        seek_target_ = ms;
        return std::monostate{};
    }

    support::TextResult<std::optional<VideoFrame>> next_frame() override {
        while (queue_.size() <= reorder_depth_ && !flushed_) {
            support::TextResult<std::vector<codec::Picture>> pictures = std::vector<codec::Picture>{};
            if (next_sample_ < track_.samples.size()) {
                const size_t index = next_sample_++;
                const mp4::Sample& smp = track_.samples[index];
                auto bytes = mp4::read_at(file_.file, smp.offset, smp.size);
                if (!bytes) return fail(path_ + ": " + bytes.error());
                std::vector<uint8_t> unit;
                unit.reserve(size_t{smp.size} + 64);
                static const uint8_t START[] = {0, 0, 0, 1};
                if (smp.sync) {
                    unit.insert(unit.end(), START, START + 4);
                    unit.insert(unit.end(), sps_.begin(), sps_.end());
                    unit.insert(unit.end(), START, START + 4);
                    unit.insert(unit.end(), pps_.begin(), pps_.end());
                }
                auto annexb = mp4::avcc_to_annexb(bytes->data(), bytes->size(), nal_length_size_);
                unit.insert(unit.end(), annexb.begin(), annexb.end());
                const std::optional<uint64_t> time = presentation_ms(smp.pts);
                const int64_t ts = std::max<uint32_t>(track_.timescale, 1);
                const int64_t key = smp.pts * 1000000 / ts + KEY_BASE;
                pending_[key] = time;
                // A picture before the seek target, or outside the edits, is
                // dropped when it comes: its conversion is saved.
                if (!time || (seek_target_ && *time + info_.frame_ms <= *seek_target_)) decoder_->skip_picture(key);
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
                if (seek_target_ && at + info_.frame_ms <= *seek_target_) continue;
                VideoFrame f;
                f.image = std::make_shared<const image_codec::RgbaImage>(
                    rotate(std::move(pic.image), int32_t(track_.rotation)));
                f.pts_ms = at;
                f.duration_ms = info_.frame_ms;
                auto pos = std::upper_bound(queue_.begin(), queue_.end(), at,
                                            [](uint64_t t, const VideoFrame& q) { return t < q.pts_ms; });
                queue_.insert(pos, std::move(f));
            }
        }
        if (queue_.empty()) return std::optional<VideoFrame>{};
        VideoFrame out = std::move(queue_.front());
        queue_.erase(queue_.begin());
        return std::optional<VideoFrame>(std::move(out));
    }

private:
    Mp4Source() = default;

    std::optional<uint64_t> presentation_ms(int64_t pts) const {
        const int64_t ts = std::max<uint32_t>(track_.timescale, 1);
        const auto& edits = track_.edits;
        if (edits.size() < 2) {
            const int64_t v = (pts - track_.start) * 1000 / ts;
            if (v < 0) return edits.empty() ? std::optional<uint64_t>(0) : std::nullopt;
            return uint64_t(v);
        }
        uint64_t sum = 0;
        for (const auto& e : edits) {
            const int64_t span = int64_t(e.duration_ms) * int64_t(track_.timescale) / 1000;
            if (e.media_time <= pts && pts < e.media_time + span) return sum + uint64_t((pts - e.media_time) * 1000 / ts);
            sum += e.duration_ms;
        }
        return std::nullopt;
    }

    mp4::Track track_;
    std::optional<uint64_t> seek_target_;
    VideoInfo info_;
    mp4::Mp4File file_;
    std::string path_;  // named in read errors
    std::vector<uint8_t> sps_, pps_;
    std::vector<VideoFrame> queue_;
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
