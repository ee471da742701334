// Test support: a picture that changes colour and a tone, and their checks
// on what an independent decoder made of them.
//
// A broadcast of `colour_switch_config` shows a camera's latest frame, red
// until `switch_colours` hands the camera a blue one, with a 440 Hz tone of
// amplitude 8000 as its file audio. The publisher composes at wall-clock
// times, so the switch falls between two frames the test can bound but not
// choose: every frame encoded before the switch is red, every frame stamped
// after the moment the switch is known to have happened is blue. Its key
// frames lie 10 s apart, so a picture that changed only at key frames would
// stay red.
//
// The decoders' side: ffmpeg's frames (each one's time and its centre's
// colour, through its showinfo filter and raw RGB) and its PCM, or the same
// records from another decoder; `check_colours` says what is wrong with a
// sequence of frames, `goertzel` and `rms` measure a tone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/camera.h"
#include "stream/publisher.h"

namespace colour_tone {

namespace pub = tavun::stream::publisher;

inline constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu;
inline constexpr uint32_t kWidth = 160, kHeight = 120, kFps = 15;

// The power of one frequency in 16-bit PCM (Goertzel), per sample squared.
inline double goertzel(const int16_t* x, size_t n, uint32_t rate, double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i] + k * a - b;
        b = a, a = v;
    }
    return n ? (a * a + b * b - k * a * b) / double(n) / double(n) : 0;
}
inline double goertzel(const std::string& s16, uint32_t rate, double hz) {
    return goertzel(reinterpret_cast<const int16_t*>(s16.data()), s16.size() / 2, rate, hz);
}

// The root mean square of 16-bit PCM.
inline double rms(const std::string& s16) {
    const auto* x = reinterpret_cast<const int16_t*>(s16.data());
    const size_t n = s16.size() / 2;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

// Empty when mono 16-bit PCM at `rate` is the broadcast's tone (its first
// `skip` seconds left out: an encoder's start-up): 440 Hz standing far above
// 1 kHz and 220 Hz, at the level of a sine of amplitude 8000 (RMS 5657)
// within a lossy codec's margin.
inline std::string check_tone(const std::string& s16, uint32_t rate, double skip = 0.25) {
    const size_t from = std::min(s16.size() & ~size_t{1}, size_t(skip * rate) * 2);
    const std::string pcm = s16.substr(from);
    if (pcm.size() < size_t(rate))  // half a second of samples at least
        return "only " + std::to_string(pcm.size() / 2) + " samples of audio";
    const double at_440 = goertzel(pcm, rate, 440), at_1000 = goertzel(pcm, rate, 1000), at_220 = goertzel(pcm, rate, 220);
    const double level = rms(pcm);
    std::ostringstream out;
    if (!(at_440 > 1000 * at_1000 && at_440 > 1000 * at_220))
        out << "no 440 Hz tone (power " << at_440 << " at 440 Hz, " << at_1000 << " at 1 kHz, " << at_220 << " at 220 Hz); ";
    if (!(level > 4000 && level < 7300)) out << "RMS " << level << " instead of about 5657";
    return out.str();
}

enum class Hue { Red, Blue, Other };
inline Hue hue(int r, int g, int b) {
    if (r > 200 && g < 50 && b < 50) return Hue::Red;
    if (b > 200 && r < 50 && g < 50) return Hue::Blue;
    return Hue::Other;
}

// One decoded picture: its time in seconds from the stream's start and the
// colour at its centre.
struct Frame {
    double seconds = 0;
    int r = 0, g = 0, b = 0;
};

inline std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Every picture of `input` as ffmpeg decodes it, in presentation order, at
// the times ffmpeg gives them (from the input's start), as the canvas size
// of the broadcast. `scratch` is a file for ffmpeg's log.
inline std::vector<Frame> ffmpeg_frames(const std::string& input, const std::string& scratch) {
    const std::string rgb = run("ffmpeg -v info -nostats -i '" + input +
                                "' -map 0:v -vf showinfo -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - 2>'" +
                                scratch + "'");
    std::vector<double> times;
    std::istringstream log(read_all(scratch));
    for (std::string line; std::getline(log, line);) {
        if (line.find("Parsed_showinfo") == std::string::npos) continue;
        const size_t at = line.find("pts_time:");
        if (at == std::string::npos) continue;
        times.push_back(std::atof(line.c_str() + at + 9));
    }
    const size_t frame = size_t{kWidth} * kHeight * 3;
    std::vector<Frame> out;
    if (times.size() != rgb.size() / frame) {
        ADD_FAILURE() << "ffmpeg gave " << rgb.size() / frame << " pictures and " << times.size() << " times:\n"
                      << read_all(scratch).substr(0, 4000);
        return out;
    }
    for (size_t i = 0; i < times.size(); ++i) {
        const size_t at = i * frame + (size_t{kHeight} / 2 * kWidth + kWidth / 2) * 3;
        out.push_back({times[i], uint8_t(rgb[at]), uint8_t(rgb[at + 1]), uint8_t(rgb[at + 2])});
    }
    return out;
}

// The audio of `input` as ffmpeg decodes it: mono 16-bit PCM at `rate`.
inline std::string ffmpeg_pcm(const std::string& input, uint32_t rate) {
    return run("ffmpeg -v error -i '" + input + "' -map 0:a -ac 1 -ar " + std::to_string(rate) +
               " -f s16le -acodec pcm_s16le -");
}

// A broadcast to `target` of the camera `camera`'s frames, 160 x 120 at 15
// frames a second with key frames 10 s apart, and the tone as looping file
// audio; the camera is given its red frame here.
inline pub::PublishConfig colour_switch_config(const std::string& target, uint64_t camera) {
    tavun::image_codec::RgbaImage red;
    red.width = kWidth;
    red.height = kHeight;
    red.pixels.assign(size_t{kWidth} * kHeight, kRed);
    tavun::device::camera::on_frame(camera, std::move(red));
    pub::PublishConfig config;
    config.target = target;
    pub::Layer layer;
    layer.source = pub::CameraSource{int64_t(camera)};
    config.layers.push_back(layer);
    auto pcm = std::make_shared<pub::FilePcm>();
    pcm->rate = 48000;
    pcm->channels = 2;
    for (int i = 0; i < 48000; i++) {  // one second: 440 whole periods, so the loop joins
        const auto v = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 48000.0)));
        pcm->samples.push_back(v);
        pcm->samples.push_back(v);
    }
    pub::FileSource file;
    file.pcm = pcm;
    config.audio.push_back(file);
    config.width = kWidth;
    config.height = kHeight;
    config.fps = kFps;
    config.gop = 10 * kFps;
    config.bitrate = 400000;
    return config;
}

// What `switch_colours` knows of the switch.
struct Switched {
    uint64_t red_frames = 0;    // frames encoded before it: the stream's first ones are red
    uint64_t blue_after_ms = 0; // a frame stamped later than this is blue
    bool done = false;
};

// Waits (on a running broadcast of `colour_switch_config`) for `red` frames,
// hands the camera its blue frame, then waits until `total` frames are out.
inline Switched switch_colours(pub::Publisher& p, uint64_t camera, uint64_t red, uint64_t total) {
    using namespace std::chrono;
    Switched s;
    const auto hang = steady_clock::now() + seconds(60);
    auto running = [&] {
        const auto st = p.status();
        return st.state == "live" && steady_clock::now() < hang;
    };
    while (running() && p.status().frames < red) std::this_thread::sleep_for(milliseconds(5));
    s.red_frames = p.status().frames;
    if (s.red_frames < red) return s;
    tavun::image_codec::RgbaImage blue;
    blue.width = kWidth;
    blue.height = kHeight;
    blue.pixels.assign(size_t{kWidth} * kHeight, kBlue);
    tavun::device::camera::on_frame(camera, std::move(blue));
    // A reading of the broadcast's clock that differs from one taken after
    // the switch was itself taken after it.
    const uint64_t seen = p.status().elapsed_ms;
    while (running() && p.status().elapsed_ms == seen) std::this_thread::sleep_for(milliseconds(1));
    s.blue_after_ms = p.status().elapsed_ms;
    while (running() && p.status().frames < total) std::this_thread::sleep_for(milliseconds(5));
    s.done = p.status().frames >= total;
    return s;
}

// Empty when the frames (in presentation order, their times counted from
// the broadcast's first frame) are red up to the switch and blue after it:
// the first `red_frames` red, every one stamped after `blue_after_ms` blue,
// one change only and no other colour. Otherwise the sequence ("R", "B" or
// "?" per frame) and what is wrong.
inline std::string check_colours(const std::vector<Frame>& frames, const Switched& s) {
    std::string seq;
    for (const Frame& f : frames) {
        const Hue h = hue(f.r, f.g, f.b);
        seq += h == Hue::Red ? 'R' : h == Hue::Blue ? 'B' : '?';
    }
    std::vector<std::string> faults;
    if (frames.size() < s.red_frames + 5) faults.push_back("only " + std::to_string(frames.size()) + " pictures");
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        const Hue h = hue(f.r, f.g, f.b);
        // The publisher stamps frame n at n * 1000 / fps ms.
        const auto index = uint64_t(std::llround(std::max(0.0, f.seconds) * kFps));
        const uint64_t stamp = index * 1000 / kFps;
        const std::string at = "picture " + std::to_string(i) + " (" + std::to_string(stamp) + " ms)";
        if (h == Hue::Other)
            faults.push_back(at + " is " + std::to_string(f.r) + "," + std::to_string(f.g) + "," + std::to_string(f.b));
        else if (i < s.red_frames && h != Hue::Red) faults.push_back(at + ", encoded before the switch, is blue");
        else if (stamp > s.blue_after_ms && h != Hue::Blue)
            faults.push_back(at + " is red, though the switch came by " + std::to_string(s.blue_after_ms) + " ms");
        if (i > 0 && f.seconds <= frames[i - 1].seconds) faults.push_back(at + " is not later than the one before");
        if (i > 0 && seq[i - 1] == 'B' && seq[i] == 'R') faults.push_back(at + " is red again");
    }
    std::string out;
    for (size_t k = 0; k < faults.size() && k < 3; ++k) out += faults[k] + "; ";
    if (faults.size() > 3) out += "and " + std::to_string(faults.size() - 3) + " more; ";
    return out.empty() ? "" : out + "\n" + seq;
}

}  // namespace colour_tone
