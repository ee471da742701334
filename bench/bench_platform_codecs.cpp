// The platform codecs on the distribution's FFmpeg libraries, as the runtime
// reaches them (stream::video_encoder, stream::aac_encoder, the decoders of
// stream/ffmpeg.h), and the timeline export that composes and encodes:
//
//   H.264 encode of 1080p30 RGBA pictures (the 30 frames of
//     frames.rgba in turn) at 6 Mbit/s, a key frame every 60;
//   H.264 decode of an x264 stream (baseline, the same settings) to RGBA;
//   AAC-LC encode of 48 kHz stereo 16-bit PCM at 128 kbit/s;
//   AAC decode of the same audio as ffmpeg encoded it (ADTS) to PCM;
//   the timeline export of a 1080p MP4 of three layers (a full-frame
//     picture, a half-size one at 70 % opacity, a caption);
//   the timeline export of three 720p30 MP4s: a video clip filling the
//     canvas, a still picture filling it, and the video under a full-frame
//     picture at 50 % opacity (BM_TimelineExport720p/video, /still,
//     /overlay; 10 s each at full size).
//
// By default each clip is short (1 s of video, 10 s of audio) so that
// scripts/test.sh stays quick; TAVUN_BENCH_CODEC_FULL=1 takes the full
// sizes: a minute of video and four minutes of audio, a 60 s timeline.
// The inputs are made once by ffmpeg under /tmp/tavun_bench_codecs;
// bench/compare_codecs.sh runs ffmpeg on the same files with the same
// settings.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image_codec/codec.h"
#include "media_tools/render.h"
#include "stream/ffmpeg.h"
#include "stream/h264.h"
#include "stream/stream.h"

using namespace tavun;

namespace {

const std::string DIR = "/tmp/tavun_bench_codecs";
constexpr uint32_t W = 1920, H = 1080, FPS = 30, LOOP_FRAMES = 30;
constexpr uint32_t VIDEO_BITRATE = 6000000, AUDIO_BITRATE = 128000, RATE = 48000;

bool full() {
    const char* v = std::getenv("TAVUN_BENCH_CODEC_FULL");
    return v && *v && std::strcmp(v, "0") != 0;
}
uint32_t video_seconds() { return full() ? 60 : 1; }
uint32_t audio_seconds() { return full() ? 240 : 10; }
uint32_t export720_seconds() { return full() ? 10 : 1; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The inputs, each made once for its size (the file names carry the
// seconds, so the short and full runs keep their own).
bool make_inputs() {
    static int made = [] {
        const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
        const std::string vs = std::to_string(video_seconds()), as = std::to_string(audio_seconds());
        const std::string cs = std::to_string(export720_seconds());
        const std::string x264 = " -c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -b:v " +
                                 std::to_string(VIDEO_BITRATE) + " -g 60 -bf 0 -threads 4 ";
        std::string cmd =
            "mkdir -p " + DIR + " && cd " + DIR + " && { [ -s frames.rgba ] || " + ff +
            "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 30 -pix_fmt rgba -f rawvideo frames.rgba; }" +
            " && { [ -s video" + vs + ".h264 ] || " + ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t " + vs +
            " -pix_fmt yuv420p" + x264 + "-f h264 video" + vs + ".h264; }" + " && { [ -s audio" + as + ".pcm ] || " +
            ff + "-f lavfi -i \"aevalsrc=0.4*sin(2*PI*440*t)+0.1*sin(2*PI*(700+300*sin(t))*t)|0.3*sin(2*PI*554*t)" +
            "+0.05*(random(0)-0.5):s=48000\" -t " + as + " -f s16le -ac 2 audio" + as + ".pcm; }" +
            " && { [ -s audio" + as + ".adts ] || " + ff + "-f s16le -ar 48000 -ac 2 -i audio" + as +
            ".pcm -c:a aac -b:a 128k -f adts audio" + as + ".adts; }" + " && { [ -s bg.png ] || " + ff +
            "-f lavfi -i testsrc2=size=1920x1080 -frames:v 1 bg.png; } && { [ -s mid.png ] || " + ff +
            "-f lavfi -i testsrc=size=960x540 -vf format=rgba,colorchannelmixer=aa=0.8 -frames:v 1 mid.png; }" +
            " && { [ -s cap.png ] || " + ff +
            "-f lavfi -i color=c=black@0.6:size=1200x120,format=rgba -frames:v 1 cap.png; }" +
            // A camera-like clip (x264's defaults: High profile, B-frames)
            // and two pictures of the 720p canvas.
            " && { [ -s clip720_" + cs + ".mp4 ] || " + ff + "-f lavfi -i testsrc2=size=1280x720:rate=30 -t " + cs +
            " -pix_fmt yuv420p -c:v libx264 -preset veryfast -b:v 4000000 clip720_" + cs + ".mp4; }" +
            " && { [ -s still720.png ] || " + ff + "-f lavfi -i testsrc=size=1280x720 -frames:v 1 still720.png; }" +
            " && { [ -s over720.png ] || " + ff +
            "-f lavfi -i mandelbrot=size=1280x720 -frames:v 1 over720.png; }";
        return std::system(cmd.c_str());
    }();
    return made == 0;
}

// frames.rgba (R, G, B, A bytes) as the pictures the encoders take.
std::vector<image_codec::RgbaImage> load_frames() {
    std::string bytes = read_file(DIR + "/frames.rgba");
    std::vector<image_codec::RgbaImage> out;
    const size_t frame = size_t{W} * H * 4;
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
        image_codec::RgbaImage img;
        img.width = W, img.height = H;
        img.pixels.resize(size_t{W} * H);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        for (size_t i = 0; i < img.pixels.size(); i++, p += 4)
            img.pixels[i] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        out.push_back(std::move(img));
    }
    return out;
}

void BM_H264Encode1080p(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the inputs");
    std::vector<image_codec::RgbaImage> frames = load_frames();
    if (frames.size() != LOOP_FRAMES) return state.SkipWithError("frames.rgba is short");
    const uint64_t total = uint64_t{video_seconds()} * FPS;
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto enc = stream::video_encoder({W, H, FPS, VIDEO_BITRATE, 2 * FPS});
        if (!enc) return state.SkipWithError(enc.error().c_str());
        bytes = 0;
        for (uint64_t i = 0; i < total; i++) {
            auto units = (*enc)->encode(frames[i % LOOP_FRAMES], i * 1000 / FPS, false);
            if (!units) return state.SkipWithError(units.error().c_str());
            for (const auto& u : *units) bytes += u.data.size();
        }
        auto rest = (*enc)->flush();
        if (!rest) return state.SkipWithError(rest.error().c_str());
        for (const auto& u : *rest) bytes += u.data.size();
    }
    if (bytes == 0) state.SkipWithError("no access unit came out");
    state.counters["fps"] = benchmark::Counter(double(total), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["kbit/s"] = double(bytes) * 8 / 1000 / video_seconds();
}
BENCHMARK(BM_H264Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// An Annex-B stream's access units: a new one at a parameter set, SEI or
// delimiter after a slice, or at a slice whose first macroblock is 0 (the
// first bit of first_mb_in_slice's ue(v) code is 1) after a slice.
std::vector<std::string> access_units(const std::string& stream, std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) {
    std::vector<std::string> out;
    std::string cur;
    bool had_slice = false;
    for (std::string_view nal : stream::h264::nal_units(stream)) {
        const uint8_t type = stream::h264::nal_type(nal);
        const bool slice = type == 1 || type == 5;
        const bool starts = had_slice && (!slice || (nal.size() > 1 && (uint8_t(nal[1]) & 0x80)));
        if (starts) {
            out.push_back(std::move(cur));
            cur.clear();
            had_slice = false;
        }
        if (type == 7 && sps.empty()) sps.assign(nal.begin(), nal.end());
        if (type == 8 && pps.empty()) pps.assign(nal.begin(), nal.end());
        cur.append("\0\0\0\1", 4);
        cur.append(nal);
        had_slice = had_slice || slice;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

void BM_H264Decode1080p(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the inputs");
    std::vector<uint8_t> sps, pps;
    std::vector<std::string> units =
        access_units(read_file(DIR + "/video" + std::to_string(video_seconds()) + ".h264"), sps, pps);
    if (units.size() != size_t{video_seconds()} * FPS) return state.SkipWithError("the stream's frame count is off");
    size_t pictures = 0;
    for (auto _ : state) {
        auto dec = stream::ffmpeg::h264_decoder(sps, pps);
        if (!dec) return state.SkipWithError(dec.error().c_str());
        pictures = 0;
        int64_t pts = 0;
        for (const std::string& u : units) {
            auto got = (*dec)->decode(reinterpret_cast<const uint8_t*>(u.data()), u.size(), pts);
            pts += 1000000 / FPS;
            if (!got) return state.SkipWithError(got.error().c_str());
            pictures += got->size();
        }
        auto rest = (*dec)->flush();
        if (!rest) return state.SkipWithError(rest.error().c_str());
        pictures += rest->size();
    }
    if (pictures != units.size()) state.SkipWithError("pictures are missing");
    state.counters["fps"] = benchmark::Counter(double(units.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_H264Decode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AacEncode(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the inputs");
    std::string bytes = read_file(DIR + "/audio" + std::to_string(audio_seconds()) + ".pcm");
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    if (pcm.size() != size_t{audio_seconds()} * RATE * 2) return state.SkipWithError("the PCM is short");
    // 20 ms a call, as a capture hands it over.
    constexpr size_t CHUNK = RATE / 50 * 2;
    uint64_t out = 0;
    for (auto _ : state) {
        auto enc = stream::aac_encoder(RATE, 2, AUDIO_BITRATE);
        if (!enc) return state.SkipWithError(enc.error().c_str());
        out = 0;
        std::vector<int16_t> chunk;
        for (size_t at = 0; at < pcm.size(); at += CHUNK) {
            chunk.assign(pcm.begin() + at, pcm.begin() + std::min(pcm.size(), at + CHUNK));
            auto packets = (*enc)->encode(chunk, at / 2 * 1000 / RATE);
            if (!packets) return state.SkipWithError(packets.error().c_str());
            out += packets->size();
        }
        auto rest = (*enc)->flush();
        if (!rest) return state.SkipWithError(rest.error().c_str());
        out += rest->size();
    }
    if (out < pcm.size() / 2 / 1024) state.SkipWithError("frames are missing");
    state.counters["x real time"] =
        benchmark::Counter(double(audio_seconds()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AacEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AacDecode(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the inputs");
    std::string adts = read_file(DIR + "/audio" + std::to_string(audio_seconds()) + ".adts");
    // ADTS frames: 7 header bytes (9 with a CRC), the 13-bit frame length.
    std::vector<std::pair<size_t, size_t>> frames;
    for (size_t at = 0; at + 7 <= adts.size();) {
        const auto* h = reinterpret_cast<const uint8_t*>(adts.data() + at);
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return state.SkipWithError("not ADTS");
        const size_t len = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | h[5] >> 5;
        const size_t head = (h[1] & 1) ? 7 : 9;
        if (len <= head || at + len > adts.size()) break;
        frames.emplace_back(at + head, len - head);
        at += len;
    }
    size_t samples = 0;
    for (auto _ : state) {
        auto dec = stream::ffmpeg::aac_decoder(stream::aac_config(RATE, 2));
        if (!dec) return state.SkipWithError(dec.error().c_str());
        samples = 0;
        for (auto [at, len] : frames) {
            auto pcm = (*dec)->decode(reinterpret_cast<const uint8_t*>(adts.data() + at), len);
            if (!pcm) return state.SkipWithError(pcm.error().c_str());
            samples += pcm->size();
        }
    }
    if (samples / 2 < size_t{audio_seconds()} * RATE) state.SkipWithError("samples are missing");
    state.counters["x real time"] =
        benchmark::Counter(double(audio_seconds()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AacDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

media_tools::VSpec still(const std::string& name, const char* fit, double x, double y, double opacity, double length) {
    media_tools::VSpec v;
    v.path = DIR + "/" + name;
    v.fit = fit;
    v.duration = length;
    v.position = {x, y};
    v.opacity = opacity;
    return v;
}

void BM_TimelineExport1080p(benchmark::State& state) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the inputs");
    const double length = video_seconds();
    const std::string out = DIR + "/timeline.mp4";
    uint64_t frames = 0;
    for (auto _ : state) {
        media_tools::TimelineSpec timeline;
        timeline.fps = FPS;
        timeline.duration = length;
        timeline.width = W, timeline.height = H;
        timeline.bitrate = 8000000;
        timeline.video.push_back(still("bg.png", "fill", 0.5, 0.5, 1, length));
        timeline.video.push_back(still("mid.png", "none", 0.5, 0.5, 0.7, length));
        timeline.video.push_back(still("cap.png", "none", 0.5, 0.88, 1, length));
        auto r = media_tools::Renderer::open(out, std::move(timeline));
        if (!r) return state.SkipWithError(r.error().c_str());
        auto n = (*r)->step((*r)->total_frames);
        if (!n) return state.SkipWithError(n.error().c_str());
        frames = *n;
        if (!(*r)->finish().ok()) return state.SkipWithError("the export did not finish");
    }
    std::remove(out.c_str());
    if (frames != uint64_t(length * FPS)) state.SkipWithError("frames are missing");
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TimelineExport1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 720p30 exports at 8 Mbit/s: case 0 the clip alone, 1 the still
// picture alone, 2 the clip under the picture at 50 % opacity; 3 is case 2
// with every frame's work on the calling thread (`Renderer::overlap`
// false), for the gain of the overlap.
void BM_TimelineExport720p(benchmark::State& state, int which) {
    if (!make_inputs()) return state.SkipWithError("ffmpeg could not make the inputs");
    const double length = export720_seconds();
    const std::string out = DIR + "/timeline720.mp4";
    const std::string clip = "clip720_" + std::to_string(export720_seconds()) + ".mp4";
    uint64_t frames = 0;
    for (auto _ : state) {
        media_tools::TimelineSpec timeline;
        timeline.fps = FPS;
        timeline.duration = length;
        timeline.width = 1280, timeline.height = 720;
        timeline.bitrate = 8000000;
        if (which != 1) timeline.video.push_back(still(clip, "contain", 0.5, 0.5, 1, length));
        if (which == 1) timeline.video.push_back(still("still720.png", "contain", 0.5, 0.5, 1, length));
        if (which >= 2) timeline.video.push_back(still("over720.png", "contain", 0.5, 0.5, 0.5, length));
        auto r = media_tools::Renderer::open(out, std::move(timeline));
        if (!r) return state.SkipWithError(r.error().c_str());
        (*r)->overlap = which != 3;
        auto n = (*r)->step((*r)->total_frames);
        if (!n) return state.SkipWithError(n.error().c_str());
        frames = *n;
        if (!(*r)->finish().ok()) return state.SkipWithError("the export did not finish");
    }
    std::remove(out.c_str());
    if (frames != uint64_t(length * FPS)) state.SkipWithError("frames are missing");
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_TimelineExport720p, video, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TimelineExport720p, still, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TimelineExport720p, overlay, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TimelineExport720p, overlay_one_thread, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
