// The publisher thread, its composing thread, the audio mix, and the
// selection of the output by target.
#include "stream/publisher.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>

#include "device/audio.h"
#include "device/camera.h"
#include "opus/opus_codec.h"
#include "stream/files.h"
#include "stream/rtmp.h"
#include "stream/srt.h"
#include "stream/webrtc/rtc.h"
#include "stream/webrtc/whip.h"
#include "support/env.h"
#include "ui/screen/screen.h"

namespace tavun::stream::publisher {

using Clock = std::chrono::steady_clock;
using image_codec::RgbaImage;

// One-shot switch: the next `Publisher::start` clears it and fails as if the system had refused a
// thread.
std::atomic<bool> refuse_next_thread{false};

namespace {

// Changes ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged. The lowered copy is for matching; sinks are given the target as written.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool ends(const std::string& s, const char* p) {
    const size_t n = std::char_traits<char>::length(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

uint32_t round_u32(double v) {
    v = std::round(v);
    // The negated test also catches NaN. Together with the upper bound it keeps the cast defined,
    // since converting a double outside the range of uint32_t is not.
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

}  // namespace

// ---- targets ----

std::optional<std::string> local_kind(const std::string& target) {
    // The query is cut before the extension is tested, so "out/Live.M3U8?segment=4" gives "hls". A
    // "://" anywhere, even in the query, makes the target not local.
    const std::string t = lower(target);
    if (t.find("://") != std::string::npos || starts(t, "rtc:")) return std::nullopt;
    const std::string path = t.substr(0, t.find('?'));
    if (ends(path, ".m3u8")) return std::string("hls");
    if (ends(path, ".mp4")) return std::string("mp4");
    return std::nullopt;
}

// Returns the error text, or nothing for a target that is accepted. `run` calls it first, so a bad
// target fails before an encoder or connection is made.
std::optional<std::string> check_target(const std::string& target) {
    const std::string t = lower(target);
    if (local_kind(target)) return std::nullopt;
    if (t.size() >= 6 && starts(t, "srt://")) {
        // SRT targets are parsed in full here, so a malformed one is reported with the parser's
        // own text.
        auto srt = srt::parse_url(target);
        if (!srt) return std::string(srt.error());
        return std::nullopt;
    }
    if ((t.size() >= 7 && (starts(t, "rtmp://") || starts(t, "http://"))) ||
        (t.size() >= 8 && (starts(t, "rtmps://") || starts(t, "https://"))))
        return std::nullopt;
    if (t.size() >= 4 && starts(t, "rtc:")) return std::nullopt;
    return "unsupported stream URL " + target +
           " (rtmp://, rtmps://, srt://, a WHIP http(s):// endpoint, or a .mp4 / .m3u8 file)";
}

// The tests follow the order of `check_target`, local files first. Exactly one sink is made, and
// the caller owns it; a failure to open is passed on as text.
support::TextResult<std::unique_ptr<Sink>> open_sink(const std::string& target, uint8_t audio_codec, bool video) {
    const std::string t = lower(target);
    if (auto kind = local_kind(target)) {
        if (*kind == "hls") {
            auto hls = files::HlsSink::open(target);
            if (!hls) return support::fail(hls.error());
            return std::unique_ptr<Sink>(std::move(*hls));
        }
        return std::unique_ptr<Sink>(new files::RecordSink(target));
    }
    if (starts(t, "rtmp://") || starts(t, "rtmps://")) {
        auto rtmp = rtmp::RtmpSink::open(target, 10000);
        if (!rtmp) return support::fail(rtmp.error());
        return std::unique_ptr<Sink>(std::move(*rtmp));
    }
    if (starts(t, "srt://")) {
        auto srt = srt::SrtSink::connect(target);
        if (!srt) return support::fail(srt.error());
        return std::unique_ptr<Sink>(std::move(*srt));
    }
    if (starts(t, "http://") || starts(t, "https://")) {
        auto whip = webrtc::whip::WhipSink::connect(target, video, audio_codec != 255);
        if (!whip.sink) return support::fail(whip.error);
        return std::unique_ptr<Sink>(std::move(whip.sink));
    }
    if (starts(t, "rtc:")) {
        auto rtc = webrtc::rtc::RtcSink::connect(target);
        if (!rtc.sink) return support::fail(rtc.error);
        return std::unique_ptr<Sink>(std::move(rtc.sink));
    }
    if (auto e = check_target(target)) return support::fail(*e);
    return support::fail("unsupported stream URL " + target);
}

// The first "segment=" piece decides: "a.m3u8?segment=4" gives 4. A missing, empty or malformed
// value such as "4s" gives 2, and "-1" gives 0.5.
double hls_segment_seconds(const std::string& target) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return 2;
    std::string_view query(target);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.substr(0, 8) == "segment=") {
            const std::string v(piece.substr(8));
            char* end = nullptr;
            const double d = v.empty() ? 0 : std::strtod(v.c_str(), &end);
            // The empty test must come first: `end` is still null then and must not be read.
            if (v.empty() || *end != 0 || !std::isfinite(d)) return 2;
            // A length of 0 s or less: the sink's floor of 0.5 s.
            return d <= 0 ? 0.5 : d;
        }
        // Without this exit the last piece would loop for ever, since npos + 1 is 0 and nothing
        // would be removed.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return 2;
}

// ---- composition ----

Fitted fit(const SharedImage& picture, uint32_t box_w, uint32_t box_h, bool cover) {
    // `source` is the identity `compose` compares to reuse this result. `keep` holds the picture
    // alive so that a later picture cannot appear at the same address and be taken for it.
    Fitted f;
    f.source = picture.get();
    f.keep = picture;
    f.box_w = box_w;
    f.box_h = box_h;
    // Floors for the box and the picture keep the divisions below away from zero.
    const uint32_t bw = std::max(box_w, 2u), bh = std::max(box_h, 2u);
    const uint32_t iw = std::max(picture->width, 1u), ih = std::max(picture->height, 1u);
    const double sx = double(bw) / iw, sy = double(bh) / ih;
    if (!cover) {
        // The smaller scale shows the whole picture. 1920x1080 in a 640x640 box scales by 1/3 to
        // 640x360 and is centred with dx 0 and dy 140.
        const double s = std::min(sx, sy);
        const uint32_t fw = std::clamp(round_u32(iw * s), 1u, bw), fh = std::clamp(round_u32(ih * s), 1u, bh);
        // A picture that already has the right size is shared, without a copy.
        if (fw == picture->width && fh == picture->height) {
            f.picture = picture;
        } else {
            auto r = image_codec::resize_bilinear(*picture, fw, fh);
            // A failed resize leaves null here; `compose` then skips the layer and tries the fit
            // again at the next frame.
            f.picture = r ? std::make_shared<const RgbaImage>(std::move(*r)) : nullptr;
        }
        f.dx = static_cast<int32_t>((bw - fw) / 2);
        f.dy = static_cast<int32_t>((bh - fh) / 2);
        return f;
    }
    // The larger scale fills the box and the overhang is cut. For 1920x1080 into 640x640 the crop
    // is 1080x1080 from x 420, y 0, then resized to 640x640. Cropping first spares resizing pixels
    // that would not be shown.
    const double s = std::max(sx, sy);
    const uint32_t cw = std::clamp(round_u32(bw / s), 1u, iw), ch = std::clamp(round_u32(bh / s), 1u, ih);
    // The inner minimum keeps the unsigned subtraction from wrapping below 0.
    const uint32_t x0 = (picture->width - std::min(cw, picture->width)) / 2;
    const uint32_t y0 = (picture->height - std::min(ch, picture->height)) / 2;
    RgbaImage crop;
    crop.width = cw;
    crop.height = ch;
    crop.pixels.resize(size_t{cw} * ch);
    for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x)
            crop.pixels[size_t{y} * cw + x] = picture->at(std::min(x0 + x, picture->width - 1), std::min(y0 + y, picture->height - 1));
    if (cw == bw && ch == bh) {
        f.picture = std::make_shared<const RgbaImage>(std::move(crop));
    } else {
        auto r = image_codec::resize_bilinear(crop, bw, bh);
        f.picture = r ? std::make_shared<const RgbaImage>(std::move(*r)) : nullptr;
    }
    return f;
}

// Draws `pic` with its top left corner at (x, y), which may lie outside the canvas. The weight of
// a pixel comes from the opacity and the rounded corners; the alpha byte of the source plays no
// part in it.
void draw(RgbaImage& canvas, const RgbaImage& pic, int64_t x, int64_t y, float radius, float opacity) {
    const double a = std::clamp(double(opacity), 0.0, 1.0);
    if (a <= 0) return;
    const uint32_t fw = pic.width, fh = pic.height;
    // Held to half the shorter side, so opposite corners cannot overlap and the clamps to [r, fw -
    // r] below keep their bounds in order.
    const double r = std::clamp(double(radius), 0.0, std::min(fw, fh) / 2.0);
    const int64_t rc = static_cast<int64_t>(std::ceil(r));
    // The visible columns of the picture. At x = -10, a picture 100 wide on a canvas 50 wide shows
    // columns 10 up to, but not including, 60. The row loop clips in the same way.
    const int64_t x_from = std::max<int64_t>(0, -x), x_to = std::min<int64_t>(fw, int64_t{canvas.width} - x);
    if (x_from >= x_to) return;
    for (int64_t j = std::max<int64_t>(0, -y); j < fh && y + j < int64_t{canvas.height}; ++j) {
        const uint32_t* src = pic.pixels.data() + size_t(j) * fw;
        uint32_t* dst = canvas.pixels.data() + size_t(y + j) * canvas.width + size_t(x);
        const bool corner_row = rc > 0 && (j < rc || j >= int64_t{fh} - rc);
        // Most rows of an opaque picture meet no corner and can be copied whole, without per-pixel
        // work.
        if (a >= 1 && !corner_row) {
            std::copy(src + x_from, src + x_to, dst + x_from);
            continue;
        }
        for (int64_t i = x_from; i < x_to; ++i) {
            double w = a;
            if (corner_row && r > 0 && (i < rc || i >= int64_t{fw} - rc)) {
                const double px = i + 0.5, py = j + 0.5;
                // The distance from the pixel centre to the nearest point of the inner rectangle,
                // which in a corner is the centre of its arc. With r = 10, pixel (0, 0) is 13.4
                // away and gets weight 0; a centre exactly on the arc gets half, which smooths the
                // edge.
                const double dx = px - std::clamp(px, r, fw - r), dy = py - std::clamp(py, r, fh - r);
                w = a * std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
            }
            if (w <= 0) continue;
            if (w >= 1) {
                dst[i] = src[i];
                continue;
            }
            const uint32_t s = src[i], d = dst[i];
            uint32_t out = 0xFF000000u;
            for (int shift = 0; shift <= 16; shift += 8) {
                // Blends one colour channel: 200 over 100 at weight 0.25 gives 125. The alpha byte
                // was set to opaque beforehand.
                const double v = std::round(double(s >> shift & 0xFF) * w + double(d >> shift & 0xFF) * (1 - w));
                out |= static_cast<uint32_t>(std::clamp(v, 0.0, 255.0)) << shift;
            }
            dst[i] = out;
        }
    }
}

// Null means that there is no picture now, for example after a failed screen capture; `compose`
// leaves the layer out of that frame.
SharedImage acquire_picture(const Layer& layer) {
    if (const auto* img = std::get_if<ImageSource>(&layer.source)) return img->image;
    if (const auto* cam = std::get_if<CameraSource>(&layer.source))
        return device::camera::latest_frame(static_cast<uint64_t>(cam->camera));
    const auto& screen = std::get<ScreenSource>(layer.source);
    if (screen.region) {
        const Rect& r = *screen.region;
        // Sizes above INT32_MAX are cut to it, as the cast would otherwise make them negative.
        auto shot = ui::screen::capture_rect_fast(r.x, r.y, static_cast<int32_t>(std::min<uint32_t>(r.width, INT32_MAX)),
                                                  static_cast<int32_t>(std::min<uint32_t>(r.height, INT32_MAX)));
        return shot ? *shot : nullptr;
    }
    auto shot = ui::screen::capture_display_fast(screen.display);
    return shot ? *shot : nullptr;
}

RgbaImage compose(const PublishConfig& config, std::vector<Fitted>& cache, SharedImage (*acquire)(const Layer&)) {
    RgbaImage canvas;
    canvas.width = config.width;
    canvas.height = config.height;
    canvas.pixels.assign(size_t{config.width} * config.height, config.background | 0xFF000000u);
    // Entry k belongs to layer k, so the cache must be used with one unchanging list of layers.
    // `compose_loop` keeps it for the whole broadcast.
    cache.resize(config.layers.size());
    for (size_t k = 0; k < config.layers.size(); ++k) {
        const Layer& layer = config.layers[k];
        // Tested before `acquire`, so an invisible layer costs no capture. The negated form also
        // skips an opacity of NaN.
        if (!(std::clamp(double(layer.opacity), 0.0, 1.0) > 0)) continue;
        const SharedImage picture = acquire(layer);
        if (!picture || picture->width == 0 || picture->height == 0) continue;
        const Rect box = layer.rect.value_or(Rect{0, 0, config.width, config.height});
        Fitted& entry = cache[k];
        // A still image keeps its fitted copy from frame to frame, while a new camera or screen
        // picture has another address and is fitted again. Radius and opacity are not compared
        // because `draw` applies them afresh each time.
        if (entry.source != picture.get() || entry.box_w != box.width || entry.box_h != box.height || !entry.picture)
            entry = fit(picture, box.width, box.height, layer.cover);
        if (!entry.picture) continue;
        draw(canvas, *entry.picture, int64_t{box.x} + entry.dx, int64_t{box.y} + entry.dy, layer.radius, layer.opacity);
    }
    return canvas;
}

// ---- audio ----

std::vector<int16_t> take_file(const FileSource& file, uint64_t& position, uint64_t need) {
    // Starts as silence, so whatever the file cannot fill needs no further handling.
    std::vector<int16_t> out(need * 2, 0);
    const FilePcm& pcm = *file.pcm;
    const size_t c = std::max<uint16_t>(pcm.channels, 1);
    const uint64_t frames = pcm.samples.size() / c;
    if (frames == 0 || pcm.rate == 0) return out;
    // A position counts 1/48000 of a source frame and grows by the file's rate for each output
    // frame. At 44100 Hz the second output frame is at 44100, that is source frame 0 plus 0.91875.
    // Integers keep this exact across calls, so no drift builds up.
    const uint64_t length = frames * 48000;  // the file's length in position units
    for (uint64_t k = 0; k < need; ++k) {
        if (position >= length) {
            if (!file.loop) break;
            // The remainder is kept, so a loop goes on at the right fraction of a frame instead of
            // restarting at 0.
            position %= length;
        }
        const uint64_t i0 = position / 48000;
        const double f = double(position % 48000) / 48000;
        uint64_t i1 = i0 + 1;
        // The last frame is blended with the first when looping, which joins the ends, and with
        // itself otherwise.
        if (i1 >= frames) i1 = file.loop ? 0 : frames - 1;
        for (size_t j = 0; j < 2; ++j) {
            // Mono feeds both sides; with more than two channels the first two are used.
            const size_t ch = std::min(j, c - 1);
            const double v = pcm.samples[i1 * c + ch] * f + pcm.samples[i0 * c + ch] * (1 - f);
            out[k * 2 + j] = static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
        }
        position += pcm.rate;
    }
    return out;
}

namespace {

// The frame hand-over: at most 2 canvases wait; a full channel drops.
struct Channel {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::pair<uint64_t, RgbaImage>> frames;
    bool sender_gone = false, receiver_gone = false;
};

enum class Offer { Sent, Dropped, Gone };

// Does not wait for room, so a slow encoder or sink cannot hold up the composer's pace. When two
// canvases are waiting, it is the new one that is discarded.
Offer offer(Channel& ch, uint64_t index, RgbaImage frame) {
    std::lock_guard<std::mutex> g(ch.lock);
    if (ch.receiver_gone) return Offer::Gone;
    if (ch.frames.size() >= 2) return Offer::Dropped;
    ch.frames.emplace_back(index, std::move(frame));
    ch.ready.notify_one();
    return Offer::Sent;
}

// Converting NaN or an out-of-range double to an integer is undefined, so both are dealt with
// before the cast.
int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

bool trace_on() { return support::env_get("TAVUN_STREAM_TRACE").has_value(); }

void compose_loop(const PublishConfig& config, Channel& ch, std::atomic<bool>& producer_stop, Clock::time_point start,
                  bool trace) {
    const uint32_t fps = std::max(config.fps, 1u);
    const auto interval = std::chrono::duration<double>(1.0 / fps);
    std::vector<Fitted> cache;
    uint64_t r = 0, sent = 0, dropped = 0;
    double capture_ms = 0, compose_ms = 0;
    auto last_report = Clock::now();
    // `compose` takes a plain function pointer, so the lambda below can capture nothing and
    // reports its time through this variable.
    static thread_local double capture_total = 0;
    auto timed_acquire = +[](const Layer& l) {
        const auto t0 = Clock::now();
        SharedImage p = acquire_picture(l);
        capture_total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        return p;
    };
    while (!producer_stop.load()) {
        // Computed from the common start and the frame's index, so oversleeping on one frame does
        // not delay the ones after it.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * double(r));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        const auto t0 = Clock::now();
        capture_total = 0;
        RgbaImage canvas = compose(config, cache, timed_acquire);
        const double work = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        capture_ms += capture_total;
        compose_ms += work - capture_total;
        const Offer o = offer(ch, r, std::move(canvas));
        if (o == Offer::Gone) break;
        (o == Offer::Sent ? sent : dropped)++;
        const double since = std::chrono::duration<double>(Clock::now() - start).count();
        // Skips the frames whose time has passed. At 25 fps, if frame 10 is finished 0.53 s after
        // the start, floor(13.25) = 13 is next and 11 and 12 are left out; a frame finished early
        // moves on by one.
        r = std::max<uint64_t>(r + 1, static_cast<uint64_t>(std::floor(fps * since)));
        if (trace && Clock::now() - last_report >= std::chrono::seconds(1)) {
            const double n = double(sent + dropped ? sent + dropped : 1);
            std::fprintf(stderr, "stream: composed %llu frames/s (%llu dropped), capture %.1f ms, compose %.1f ms\n",
                         static_cast<unsigned long long>(sent), static_cast<unsigned long long>(dropped), capture_ms / n,
                         compose_ms / n);
            sent = dropped = 0;
            capture_ms = compose_ms = 0;
            last_report = Clock::now();
        }
    }
    std::lock_guard<std::mutex> g(ch.lock);
    // Tells a waiting `run` that no more frames will come, so it need not wait out its deadline.
    ch.sender_gone = true;
    ch.ready.notify_all();
}

}  // namespace

// The body of the publisher thread: checks the target, makes the encoders, opens and starts the
// sink, then encodes until stopped, out of time or failed. Every way out goes through `finish`,
// which turns `error` into the final status.
void run(PublishConfig config, std::shared_ptr<Shared> shared) {
    std::optional<std::string> error;
    std::unique_ptr<AudioEncoder> audio;
    std::unique_ptr<VideoEncoder> video;
    std::unique_ptr<Sink> sink;
    bool started = false;
    Channel channel;
    std::atomic<bool> producer_stop{false};
    std::thread composer;
    const bool has_video = !config.layers.empty();
    const std::string t = lower(config.target);
    const uint32_t fps = std::max(config.fps, 1u);
    uint32_t gop = std::max(config.gop, 1u);
    // The order matters. The composer is told to stop and joined first, because it works on
    // `config`, `channel` and `producer_stop` of this call. The sink closes before the encoders
    // go, and the state is written last, so "stopped" or "error" is seen once everything has been
    // released.
    auto finish = [&] {
        producer_stop.store(true);
        {
            std::lock_guard<std::mutex> g(channel.lock);
            channel.receiver_gone = true;
            channel.frames.clear();
        }
        if (composer.joinable()) composer.join();
        // A sink that was opened but whose `start` failed is destroyed without `close`.
        if (started) sink->close();
        sink.reset();
        video.reset();
        audio.reset();
        std::lock_guard<std::mutex> g(shared->lock);
        shared->status.state = error ? "error" : "stopped";
        shared->status.error = error;
    };
    if ((error = check_target(config.target))) return finish();
    if (!config.audio.empty()) {
        // WHIP and rtc: targets get Opus; the others get AAC from the block below.
        if (starts(t, "http://") || starts(t, "https://") || starts(t, "rtc:")) {
            auto opus = opus::Encoder::create(48000, 2, std::clamp(config.audio_bitrate, 32000u, 256000u));
            if (!opus) {
                error = std::string(opus.error());
                return finish();
            }
            audio = std::move(*opus);
        }
    }
    if (!config.audio.empty() && !audio) {
        auto aac = aac_encoder(48000, 2, config.audio_bitrate);
        if (aac) {
            audio = std::move(*aac);
        } else if (starts(t, "rtmp") && !local_kind(config.target)) {
            audio = std::make_unique<Pcmu>(48000, 2);
        } else {
            error = std::string(aac.error()) + " (SRT, HLS and MP4 carry AAC audio)";
            return finish();
        }
    }
    if (local_kind(config.target) == std::optional<std::string>("hls"))
        gop = std::min(gop, std::clamp(round_u32(fps * hls_segment_seconds(config.target)), 1u, 0xFFFFFFFFu));
    if (has_video) {
        auto v = video_encoder({config.width, config.height, fps, config.bitrate, gop});
        if (!v) {
            error = std::string(v.error());
            return finish();
        }
        video = std::move(*v);
    }
    // Opened after the encoders because it needs the audio codec actually chosen; a failing
    // encoder thus makes no connection.
    auto opened = open_sink(config.target, audio ? audio->codec_kind() : NO_AUDIO, has_video);
    if (!opened) {
        error = std::string(opened.error());
        return finish();
    }
    sink = std::move(*opened);
    if (config.record) {
        std::vector<std::unique_ptr<Sink>> both;
        // The recording receives the same encoded packets as the target, so nothing is encoded
        // twice.
        both.push_back(std::move(sink));
        both.push_back(std::make_unique<files::RecordSink>(*config.record));
        sink = std::make_unique<files::Tee>(std::move(both));
    }
    StreamInfo info;
    if (audio)
        info.audio = AudioInfo{audio->config(), audio->sample_rate(), audio->channels(), AudioCodec(audio->codec_kind())};
    info.width = config.width;
    info.height = config.height;
    info.fps = fps;
    info.bitrate = config.bitrate;
    info.video = has_video;
    if ((error = sink->start(info))) return finish();
    // From here on `finish` must close the sink.
    started = true;
    {
        std::lock_guard<std::mutex> g(shared->lock);
        shared->status.state = "live";
        shared->status.video_encoder = video ? video->name() : "none";
        shared->status.audio_codec = audio ? codec_name(AudioCodec(audio->codec_kind())) : "none";
    }
    // The shared zero of the composer's schedule, the duration limit and the elapsed time. Taken
    // after the sink has started, so connecting does not count.
    const Clock::time_point start = Clock::now();
    const bool trace = trace_on();
    // One read position per audio source: an index into the buffer for a microphone, a `take_file`
    // position for a file.
    std::vector<uint64_t> cursors(config.audio.size(), 0);
    uint64_t sent = 0;  // stereo frames at 48 kHz produced so far
    if (has_video) composer = std::thread(compose_loop, std::cref(config), std::ref(channel), std::ref(producer_stop), start, trace);
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    uint64_t trace_frames = 0;
    double trace_encode = 0;
    auto trace_last = Clock::now();
    auto since_ms = [&] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    while (!shared->stop.load()) {
        if (config.duration && std::chrono::duration<double>(Clock::now() - start).count() >= *config.duration) break;
        uint64_t target_ms;
        if (has_video) {
            std::pair<uint64_t, RgbaImage> frame;
            {
                std::unique_lock<std::mutex> g(channel.lock);
                // Bounded to four frame times, 160 ms at 25 fps, so the stop flag and the duration
                // are still checked when no frame arrives.
                const auto deadline = Clock::now() + 4 * interval;
                channel.ready.wait_until(g, deadline, [&] { return !channel.frames.empty() || channel.sender_gone; });
                if (channel.frames.empty()) {
                    // Looked at once the queue is empty, so frames composed before the composer
                    // ended are still sent.
                    if (channel.sender_gone) {
                        error = "the frame producer stopped";
                        break;
                    }
                    continue;
                }
                frame = std::move(channel.frames.front());
                channel.frames.pop_front();
            }
            const uint64_t i = frame.first;
            // The exchange uses up the request, so one request gives one key frame. The sink is
            // asked when no such request is pending.
            bool key = shared->keyframe.exchange(false);
            if (!key) key = sink->keyframe_requested();
            const auto t0 = Clock::now();
            // The time comes from the frame's index, 30 at 30 fps being 1000 ms, so skipped or
            // dropped frames leave a gap and do not shift later pictures.
            auto packets = video->encode(frame.second, i * 1000 / fps, key);
            if (trace) {
                trace_encode += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                ++trace_frames;
                if (Clock::now() - trace_last >= std::chrono::seconds(1)) {
                    std::fprintf(stderr, "stream: encoded %llu frames/s, encode %.1f ms\n",
                                 static_cast<unsigned long long>(trace_frames), trace_encode / double(trace_frames));
                    trace_frames = 0;
                    trace_encode = 0;
                    trace_last = Clock::now();
                }
            }
            if (!packets) {
                error = std::string(packets.error());
                break;
            }
            for (const VideoPacket& p : *packets) {
                // The error is tested before the counters, so a packet the sink refused is not
                // counted.
                if ((error = sink->video(p))) break;
                std::lock_guard<std::mutex> g(shared->lock);
                shared->status.frames++;
                if (p.key) shared->status.keyframes++;
                shared->status.video_bytes += p.data.size();
            }
            if (error) break;
            // Audio is made up to the end of this picture: frame 0 at 25 fps asks for 40 ms. After
            // dropped frames the next target is further on, so the audio catches up in one step.
            target_ms = (i * 1000 + 1000) / fps;
        } else {
            std::this_thread::sleep_for(interval);
            // Without pictures the clock sets the pace, and each round produces the audio for the
            // time that has passed.
            target_ms = since_ms();
        }
        // 48 stereo frames make a millisecond at 48 kHz, so 40 ms is 1920.
        const uint64_t target = target_ms * 48;
        if (audio && target > sent) {
            const uint64_t need = target - sent;
            // Summed in 32 bits and limited once at the end: 30000 + 10000 - 20000 stays 20000,
            // whereas limiting after each source would clip it.
            std::vector<int32_t> mix(need * 2, 0);
            for (size_t s = 0; s < config.audio.size(); ++s) {
                std::vector<int16_t> converted;
                float volume = 1;
                if (const auto* mic = std::get_if<MicrophoneSource>(&config.audio[s])) {
                    volume = mic->volume;
                    std::vector<int16_t> copy;
                    {
                        // Held for the copy alone, so the recording side is not kept waiting
                        // during the resampling.
                        std::lock_guard<std::mutex> g(mic->buffer->lock);
                        const auto& buf = mic->buffer->samples;
                        // A buffer shorter than the cursor has been cleared or cut since the last
                        // round, so reading begins again at its start.
                        if (buf.size() < cursors[s]) cursors[s] = 0;
                        copy.assign(buf.begin() + static_cast<std::ptrdiff_t>(cursors[s]), buf.end());
                        cursors[s] = buf.size();
                    }
                    converted = resample(copy, mic->rate, mic->channels, 48000, 2);
                } else {
                    const auto& file = std::get<FileSource>(config.audio[s]);
                    volume = file.volume;
                    converted = take_file(file, cursors[s], need);
                }
                const size_t n = std::min<size_t>(mix.size(), converted.size());
                for (size_t k = 0; k < n; ++k) mix[k] += saturate(double(converted[k]) * volume);
            }
            std::vector<int16_t> pcm(mix.size());
            for (size_t k = 0; k < mix.size(); ++k) pcm[k] = static_cast<int16_t>(std::clamp(mix[k], -32768, 32767));
            // `sent` is a multiple of 48, because it takes over `target`, so this time in
            // milliseconds is exact.
            auto packets = audio->encode(pcm, sent / 48);
            if (!packets) {
                error = std::string(packets.error());
                break;
            }
            for (const AudioPacket& p : *packets) {
                if ((error = sink->audio(p))) break;
                std::lock_guard<std::mutex> g(shared->lock);
                shared->status.audio_frames++;
                shared->status.audio_bytes += p.data.size();
            }
            if (error) break;
            // Moved on after the whole block has been delivered; the next round continues from
            // this exact frame, leaving neither gap nor overlap.
            sent = target;
        }
        {
            std::lock_guard<std::mutex> g(shared->lock);
            shared->status.elapsed_ms = since_ms();
        }
    }
    finish();
}

// ---- Publisher ----

support::TextResult<std::unique_ptr<Publisher>> Publisher::start(PublishConfig config) {
    std::unique_ptr<Publisher> p(new Publisher);
    // Shared by this object and its thread, which exchange the stop flag, key frame requests and
    // the status through it.
    p->shared_ = std::make_shared<Shared>();
    try {
        // Thrown inside the try block, so the simulated refusal takes the same path as a real one.
        if (refuse_next_thread.exchange(false)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        p->thread_ = std::thread([config = std::move(config), shared = p->shared_]() mutable {
            pthread_setname_np(pthread_self(), "tavun-publisher");
            run(std::move(config), std::move(shared));
        });
    } catch (const std::system_error& e) {
        // A broadcast whose thread never ran would stay "connecting" for
        // ever: the start fails instead.
        return support::fail(std::string("the publisher thread could not start (") + e.what() + ")");
    }
    return p;
}

Status Publisher::status() {
    // The copy is made under the lock, so its fields belong together even while the thread is
    // updating them.
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->status;
}

Status Publisher::stop() {
    // The flag must be set before the join, or a broadcast without a duration would keep the
    // caller waiting. After the join the status is final, and a second call simply returns it
    // again.
    shared_->stop.store(true);
    if (thread_.joinable()) thread_.join();
    return status();
}

Publisher::~Publisher() {
    // Destroying a running publisher ends the broadcast properly: it waits until the thread has
    // gone through `finish`, because a joinable std::thread must not be destroyed.
    shared_->stop.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace tavun::stream::publisher
