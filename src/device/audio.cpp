/*
 * Records sound into memory and writes it to a file when the recording stops. A capture source (an
 * ALSA thread, a platform bridge or the virtual clock) passes interleaved 16-bit chunks to
 * `push_samples`, which appends them to a `Shared` record under its lock and posts the level
 * callback. `Recorder` maps script calls onto this: start validates, clears the record and then
 * opens the source; stop ends the source first, takes the samples and picks a writer by file
 * extension. A set `path_` is what marks a recorder as recording. `tap` hands the same `Shared`
 * record to other readers, who must take its lock too.
 */
#include "device/audio.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "device/alsa.h"
#include "device/virtual.h"
#include "device/wav.h"
#include "mp4/mp4.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "stream/stream.h"
#include "support/env.h"
#include "value/pval.h"

namespace tavun::device::audio {

// Runs on the capture thread for ALSA and inside `advance` for the virtual microphone. At 44100 Hz
// the report threshold is 4410 frames, so chunks of 2205 frames give one report for each second
// chunk.
void push_samples(Shared& shared, uint32_t rate, uint16_t channels, const std::vector<int16_t>& chunk) {
    std::optional<Callback> report;
    double reached = 0;
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        // A paused chunk is dropped before the meter as well, so neither the peak nor the frame
        // count moves during a pause.
        if (shared.paused) return;
        shared.samples.insert(shared.samples.end(), chunk.begin(), chunk.end());
        shared.peak = std::max(shared.peak, wav::level(chunk));
        shared.frames_since_report += chunk.size() / std::max<uint16_t>(channels, 1);
        // The count and peak restart even when no callback is set, so a callback installed later
        // does not receive an old peak.
        if (shared.frames_since_report >= rate / 10) {
            reached = shared.peak;
            shared.frames_since_report = 0;
            shared.peak = 0;
            report = shared.level_callback;
        }
    }
    // Posted after the lock is released, from a copy taken under it, so posting never holds up a
    // reader of the samples. The level is rounded to three decimals: 0.12345 becomes 0.123.
    if (report) post_callback(*report, {DVal(std::round(reached * 1000) / 1000)});
}

// Stateless: the caller passes the running frame position, so consecutive chunks join without a
// gap. The file is opened and decoded again on each call. A refused, undecodable or empty file
// falls through to the tone.
std::vector<int16_t> virtual_samples(uint64_t first, uint64_t count, uint32_t rate, uint16_t channels) {
    std::vector<int16_t> out;
    out.reserve(count * channels);
    if (std::optional<DVal> mic = sim("microphone"); mic && mic->kind() == DVal::STRING) {
        const std::string path = *mic->as<std::string>();
        if (!sandbox::check_access(path, sandbox::Access::Read)) {
            // Read through the place the sandbox walks: a link swapped in
            // after the check is never followed.
            int err = 0;
            const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC);
            std::optional<std::string> bytes = fd < 0 ? std::nullopt : storage::read_whole_fd(fd, err);
            auto decoded = wav::decode(bytes.value_or(""));
            if (auto* pcm = std::get_if<wav::Pcm>(&decoded)) {
                const uint64_t frames = pcm->samples.size() / pcm->channels;
                if (frames > 0) {
                    for (uint64_t f = first; f < first + count; ++f) {
                        // Picks the source frame at or before the wanted time, without
                        // interpolation, and wraps at the end of the file. With a 22050 Hz file
                        // and a 44100 Hz recording, frame 3 reads source frame 3 * 22050 / 44100 =
                        // 1. A mono file fills both output channels; a stereo file recorded in
                        // mono gives its first channel.
                        const uint64_t src = (f * pcm->rate / rate) % frames;
                        for (uint16_t j = 0; j < channels; ++j)
                            out.push_back(pcm->samples[src * pcm->channels + std::min<uint16_t>(j, pcm->channels - 1)]);
                    }
                    return out;
                }
            }
        }
    }
    for (int16_t v : wav::sine(first, count, rate, 440, 0.5))
        for (uint16_t j = 0; j < channels; ++j) out.push_back(v);
    return out;
}

// An M4A file of AAC-LC through the runtime's AAC encoder (on this system
// FFmpeg's), muxed as the timeline export muxes its sound: the encoder's
// priming cut by the edit list, so the file lasts as long as the samples.
static std::optional<std::string> write_m4a_encoded(const std::string& path, const std::vector<int16_t>& samples,
                                             uint32_t rate, uint16_t channels) {
    // Checked here as well as in `start`, because this runs only when the recording stops.
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return *refused;
    auto enc = stream::aac_encoder(rate, channels, 128000);
    if (!enc) return path + ": " + std::string(enc.error());
    auto mux = mp4::Mp4Muxer::create(path);
    if (!mux) return std::string(mux.error());
    mux->add_aac(rate, channels, (*enc)->config());
    auto packets = (*enc)->encode(samples, 0);
    if (!packets) return path + ": " + std::string(packets.error());
    // The encoder can still hold the end of the sound after `encode`; the flushed packets must
    // follow the others in order.
    auto rest = (*enc)->flush();
    if (!rest) return path + ": " + std::string(rest.error());
    packets->insert(packets->end(), rest->begin(), rest->end());
    for (const stream::AudioPacket& p : *packets)
        if (auto written = mux->write_aac(p.data.data(), p.data.size()); !written) return std::string(written.error());
    const uint64_t frames = samples.size() / std::max<uint16_t>(channels, 1);
    // The length is in milliseconds and counts frames, not samples: 132300 stereo samples are
    // 66150 frames, which at 44100 Hz gives 1500.
    mux->set_edit(false, (*enc)->delay(), frames * 1000 / std::max<uint32_t>(rate, 1));
    if (auto done = mux->finish(); !done) return std::string(done.error());
    return std::nullopt;
}

std::optional<std::string> write_audio(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                                       uint16_t channels) {
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return *refused;
    // Tested before encoding, so an oversized recording is refused without building the file image
    // or touching the path.
    if (samples.size() > wav::MAX_SAMPLES) return "cannot write " + path + ": recording too long for one WAV file";
    const std::string bytes = wav::encode(samples, rate, channels);
    // Written in one piece into the path itself, created or truncated (the
    // kernel applies the creation mask to 0666): through a symbolic link,
    // into a FIFO or a device, as any file the script names is written.
    if (const int err = storage::write_in_place(path, bytes))
        return "cannot write " + path + ": " + std::strerror(err);
    return std::nullopt;
}

namespace {

// Holds a borrowed pointer: nothing here frees it, and `platform()` reads it afresh on each use.
std::atomic<const PlatformAudio*> g_platform{nullptr};
// The platform's microphone outside virtual-device mode, or null.
const PlatformAudio* platform() { return is_virtual() ? nullptr : g_platform.load(); }

// The ALSA capture device for a recorder's input id: card N's first device
// through the plug layer (which converts rate and channels) for an id N of 0
// or more, else TAVUN_ALSA_DEVICE or "default".
std::string alsa_device(int64_t input) {
    // Input 2 becomes "plughw:2"; the constructor default of -1 takes the branch below.
    if (input >= 0) return "plughw:" + std::to_string(input);
    return support::env_get("TAVUN_ALSA_DEVICE").value_or("default");
}

// ALSA capture on a thread of its own, 50 ms per read, until stopped.
class Capture {
public:
    // Returns either a running capture or an error text. Once the thread starts, it alone uses and
    // closes the PCM handle.
    static std::variant<std::unique_ptr<Capture>, std::string> start(const std::string& device,
                                                                    std::shared_ptr<Shared> shared, uint32_t rate,
                                                                    uint16_t channels) {
        const alsa::Lib* a = alsa::lib();
        if (!a) return std::string("ALSA is not available (libasound.so.2 cannot be opened)");
        void* pcm = nullptr;
        if (int rc = a->open(&pcm, device.c_str(), alsa::CAPTURE, 0); rc < 0)
            return "cannot open ALSA capture device " + device + ": " + a->strerror(rc);
        // The last two arguments let ALSA resample in software and ask for a latency of 100000
        // microseconds.
        if (int rc = a->set_params(pcm, alsa::S16_LE, alsa::RW_INTERLEAVED, channels, rate, 1, 100000); rc < 0) {
            // No thread exists yet to close the handle, so this failure path must do it.
            a->close(pcm);
            return "cannot set up ALSA capture device " + device + ": " + a->strerror(rc);
        }
        auto c = std::unique_ptr<Capture>(new Capture);
        // The thread holds its own references to the record and the stop flag and never touches
        // the `Capture` object.
        c->thread_ = std::thread([a, pcm, shared, rate, channels, stop = c->stop_] {
            std::vector<int16_t> buf(size_t{rate} / 20 * channels);
            while (!stop->load()) {
                // Counts are in frames: at 44100 Hz this asks for 2205. A read may return fewer,
                // so only n * channels samples of the buffer are passed on.
                long n = a->readi(pcm, buf.data(), rate / 20);
                if (n < 0) {
                    // An error such as an overrun is handed to ALSA to recover from, and reading
                    // resumes. If that fails the loop ends, and the samples gathered so far stay
                    // in the record for `stop`.
                    if (a->recover(pcm, static_cast<int>(n), 1) < 0) break;
                    continue;
                }
                push_samples(*shared, rate, channels,
                             std::vector<int16_t>(buf.begin(), buf.begin() + n * channels));
            }
            a->close(pcm);
        });
        // Linux limits thread names to 15 characters; this one has 13.
        pthread_setname_np(c->thread_.native_handle(), "tavun-capture");
        return c;
    }
    // Blocks until the read in progress returns. After it the thread can append nothing more,
    // which `Recorder::stop` relies on. The join is also required because destroying a joinable
    // `std::thread` ends the program.
    ~Capture() {
        stop_->store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    Capture() = default;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

std::string lower(std::string s) {
    // The cast to unsigned char matters: `tolower` is undefined for negative values, which bytes
    // above 127 would be where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The directory part is cut first, so the dot in "a.b/take" does not count and the result is
// empty. "x/Take.WAV" gives "wav".
std::string extension_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : lower(name.substr(dot + 1));
}

// The result is still in seconds, rounded to whole milliseconds: 1.23456 becomes 1.235.
double millis(double seconds) { return std::round(seconds * 1000) / 1000; }

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Holds one recording at a time and can be started again after a stop. The level callback lives in
// the shared record and survives from one recording to the next, while samples, pause flag and
// meter are reset by `start`.
class Recorder final : public DevObj {
public:
    Recorder(std::string source, int64_t device, uint32_t rate, uint16_t channels)
        : source_(std::move(source)), device_(device), rate_(rate), channels_(channels) {}
    std::string_view class_name() const override { return "AudioRecorder"; }
    Tap tap() const { return Tap{shared_, rate_, channels_}; }

    // Matches method names in lower case and declines unknown ones. The setters and `start` answer
    // with the object's own handle, so script calls can be chained.
    Answer call(uint64_t id, std::string_view m, Args args) override {
        const Pval self = handle_value(id);
        if (m == "start" || m == "record") return start(self, args);
        if (m == "pause" || m == "resume") {
            std::lock_guard<std::mutex> guard(shared_->lock);
            // Only sets a flag: the source keeps running and `push_samples` discards what it
            // delivers. Pausing before a start has no effect, since `start` clears the flag.
            shared_->paused = m == "pause";
            return Answer::of(self);
        }
        if (m == "onlevel" || m == "onmeter") {
            std::optional<Callback> cb = cb_arg(args, 0);
            std::lock_guard<std::mutex> guard(shared_->lock);
            shared_->level_callback = std::move(cb);
            return Answer::of(self);
        }
        if (m == "stop") return stop(args);
        if (m == "isrecording" || m == "ispaused") {
            std::lock_guard<std::mutex> guard(shared_->lock);
            const bool paused = shared_->paused;
            // Both questions answer false while idle, whatever the pause flag was left at.
            return Answer::of(value::boolean(path_ && (m == "ispaused" ? paused : !paused)));
        }
        if (m == "duration" || m == "seconds") {
            // While idle this is the length of the last recording written successfully, or 0
            // before the first. While recording it is derived from the stored samples, so paused
            // time is not counted.
            if (!path_) return Answer::of(value::floating(duration_));
            std::lock_guard<std::mutex> guard(shared_->lock);
            return Answer::of(value::floating(millis(static_cast<double>(shared_->samples.size()) / channels_ / rate_)));
        }
        if (m == "channels") return Answer::of(value::integer(channels_));
        if (m == "samplerate") return Answer::of(value::integer(rate_));
        return Answer::declined();
    }

    // Catches up in whole 50 ms steps: if the clock has moved 120 ms, two chunks are made and 20
    // ms remain for the next call.
    void advance(uint64_t, uint64_t now_ms) override {
        if (!path_ || !is_virtual()) return;
        while (now_ms >= vclock_ + 50) {
            vclock_ += 50;
            std::vector<int16_t> chunk = virtual_samples(vframes_, rate_ / 20, rate_, channels_);
            // Advances during a pause too, so the simulated sound moves on unheard instead of
            // resuming where it was paused.
            vframes_ += rate_ / 20;
            push_samples(*shared_, rate_, channels_, chunk);
        }
    }

private:
    std::string name() const { return source_ == "speaker" || source_ == "loopback" ? "loopback" : "microphone"; }

    // `path_` is set only at the very end, so a failure at any step leaves the recorder idle.
    Answer start(Pval self, Args args) {
        const std::string path = s_arg(args, 0, "recording.wav");
        if (path_) return Answer::fail("AudioRecorder is already recording");
        if (auto denied = require("microphone")) return Answer::fail(*denied);
        const std::string ext = extension_of(path);
        const bool m4a = ext == "m4a" || ext == "aac" || ext == "mp4";
        // `platform()` is null in virtual mode, so the encoder is probed there as well, because
        // `stop` will then use it.
        if (m4a && !platform()) {
            // Refused at once when this system has no AAC encoder.
            auto enc = stream::aac_encoder(rate_, channels_, 128000);
            if (!enc) return Answer::fail("AudioRecorder: ." + ext + " needs an AAC encoder (" + std::string(enc.error()) +
                                          "): record .wav");
        }
        if (ext != "wav" && !m4a) return Answer::fail("AudioRecorder: unsupported format ." + ext + " (use .wav or .m4a)");
        if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return Answer::fail(*refused);
        {
            // Must come before the source is opened, as a capture thread may append its first
            // chunk at once.
            std::lock_guard<std::mutex> guard(shared_->lock);
            shared_->samples.clear();
            shared_->paused = false;
            shared_->frames_since_report = 0;
            shared_->peak = 0;
        }
        if (is_virtual()) {
            vframes_ = 0;
            // Starts from the present virtual time; otherwise `advance` would produce sound for
            // the time before the start.
            vclock_ = vnow();
            push_log(name() + ": start " + path);
        } else {
            last_path_ = path;
            if (source_ == "speaker" || source_ == "loopback")
                return Answer::fail("Audio loopback capture is only available on Windows currently");
            if (const PlatformAudio* p = platform()) {
                auto started = p->capture(shared_, rate_, channels_);
                if (auto* err = std::get_if<std::string>(&started)) return Answer::fail(*err);
                platform_capture_ = std::move(std::get<0>(started));
            } else {
                auto started = Capture::start(alsa_device(device_), shared_, rate_, channels_);
                if (auto* err = std::get_if<std::string>(&started)) return Answer::fail(*err);
                capture_ = std::move(std::get<0>(started));
            }
        }
        path_ = path;
        return Answer::of(self);
    }

    // A failed write returns before the duration is updated and before the callback is posted.
    Answer stop(Args args) {
        if (!path_) return Answer::fail("AudioRecorder is not recording");
        // The recorder is idle from here on, whatever follows: a file that
        // cannot be written costs this recording, never the next start.
        const std::string path = std::move(*path_);
        path_.reset();
        // Both sources are dropped before the samples are taken, since a chunk arriving after the
        // swap would be missing from the file.
        capture_.reset();
        platform_capture_.reset();
        std::vector<int16_t> samples;
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            // Moves the buffer out without copying it, which keeps the lock short and lets the
            // slow file writing run unlocked. Holders of a `Tap` see an empty buffer from here on.
            samples.swap(shared_->samples);
        }
        // 176400 samples in stereo at 44100 Hz give 2 seconds. The limits set in `construct` keep
        // both divisors above zero.
        const double seconds = static_cast<double>(samples.size()) / channels_ / rate_;
        if (is_virtual()) push_log(name() + ": stop " + path + " (" + one_decimal(seconds) + " s)");
        const PlatformAudio* p = platform();
        const std::string ext = extension_of(path);
        // Any extension other than "wav" is one of the M4A names here, because `start` refuses the
        // rest.
        if (auto err = ext == "wav" ? write_audio(path, samples, rate_, channels_)
                       : p          ? p->write_m4a(path, samples, rate_, channels_)
                                    : write_m4a_encoded(path, samples, rate_, channels_))
            return Answer::fail(*err);
        duration_ = millis(seconds);
        if (std::optional<Callback> cb = cb_arg(args, 0)) post_callback(*cb, {DVal(path), DVal(duration_)});
        return Answer::of(DVal(path).to_pval());
    }

    std::string source_;
    std::string last_path_;
    // Set exactly while recording; its presence is the recorder's whole running state.
    std::optional<std::string> path_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    int64_t device_;
    std::unique_ptr<Capture> capture_;
    // Type-erased handle from the platform bridge; dropping it is what ends that capture.
    std::shared_ptr<void> platform_capture_;
    // The next frame to take from the simulated microphone and, below it, the virtual time in
    // milliseconds up to which sound has been made.
    uint64_t vframes_ = 0;
    uint64_t vclock_ = 0;
    double duration_ = 0;
    uint32_t rate_;
    uint16_t channels_;
};

}  // namespace

// The local shared pointer keeps the object alive during the checks. The returned `Tap` shares
// ownership of the record, so it stays valid even if the recorder goes away.
std::optional<Tap> tap(uint64_t handle) {
    const std::shared_ptr<DevObj> object = get_obj(handle);
    auto* recorder = dynamic_cast<Recorder*>(object.get());
    if (!recorder || obj_in_call(handle)) return std::nullopt;
    return recorder->tap();
}
void set_platform(const PlatformAudio* p) { g_platform.store(p); }

namespace {
// Declared ahead because `input_present` calls it before its definition further down.
bool alsa_input_present();
}  // namespace

bool input_present() {
    const PlatformAudio* plat = platform();
    return plat ? plat->available() : alsa_input_present();
}

namespace {
// Whether the machine has an input to record from: the default capture
// device opens (without waiting for it, and closed at once). A library
// that loads on a machine without sound cards has none.
bool alsa_input_present() {
    const alsa::Lib* a = alsa::lib();
    if (!a) return false;
    void* pcm = nullptr;
    // Uses the same device choice as a recorder created without a "device" option, so the answer
    // matches what `start` would open.
    if (a->open(&pcm, alsa_device(-1).c_str(), alsa::CAPTURE, alsa::NONBLOCK) < 0) return false;
    a->close(pcm);
    return true;
}
Answer list_inputs(std::string_view, Args) {
    DList out;
    // The ids can be passed back as the "device" option: -1 selects the default input. Without any
    // input the list is empty.
    if (is_virtual()) out.push_back(DVal::map({{"id", DVal(0)}, {"name", DVal("Virtual Microphone")}}));
    else if (input_present()) out.push_back(DVal::map({{"id", DVal(-1)}, {"name", DVal("Default input")}}));
    return Answer::of(DVal(std::move(out)).to_pval());
}
// Virtual mode answers at once, without probing a real device.
Answer available(std::string_view, Args) { return Answer::of(value::boolean(is_virtual() || input_present())); }
// Several script names share one handler; `static_method_at` lists the names from this same table.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"list", list_inputs},
    {"inputs", list_inputs},
    {"devices", list_inputs},
    {"isavailable", available},
    {"issupported", available},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

Answer construct(Args args) {
    const Opts o = opts_arg(args, 0);
    // Clamped as a 64-bit value before narrowing, so a negative or huge number cannot wrap: 0
    // becomes 8000 and 200000 becomes 96000.
    const uint32_t rate = static_cast<uint32_t>(std::clamp<int64_t>(o.i("samplerate", 44100), 8000, 96000));
    const uint16_t channels = static_cast<uint16_t>(std::clamp<int64_t>(o.i("channels", 1), 1, 2));
    // Lower case is needed for the comparisons in the recorder. Values other than "speaker" and
    // "loopback" are accepted and treated as the microphone.
    std::string source = lower(o.s_or("source", "microphone"));
    const uint64_t id = next_obj_id();
    return Answer::of(insert_obj(id, std::make_shared<Recorder>(std::move(source), o.i("device", -1), rate, channels)));
}

}  // namespace tavun::device::audio
