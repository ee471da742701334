/*
 * Mixes the playing sounds into one output stream and gives scripts the Sound class on top of it.
 * A play loads its path through load_audio, which decodes the file and converts it, then hands the
 * shared samples to engine::play, which starts the mixer thread if none runs and adds a voice. The
 * thread repeats one pass: read how far the output has played, mix a chunk under the engine's
 * lock, write it with the lock released. Script calls reach the mixer through that same lock and
 * learn of a failed write from the next play. In virtual-device mode play and stop are only
 * logged.
 */
#include "device/sound.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "device/alsa.h"
#include "device/virtual.h"
#include "device/wav.h"
#include "media_tools/audio.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/env.h"
#include "support/fatal.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::device::sound {

// ---- mixing ---------------------------------------------------------------

uint64_t Mixer::add(std::shared_ptr<const PcmAudio> audio, bool loop, float volume) {
    // Ids count up from 1 and are not reused, so an id kept after its voice has ended matches
    // nothing in later calls.
    const uint64_t id = next_id_++;
    // NaN has to go before the clamp, which would let it through; in mix a NaN product could not
    // be converted to an integer.
    if (std::isnan(volume)) volume = 0;
    voices_.push_back({id, 0, std::move(audio), std::clamp(volume, 0.0f, 1.0f), loop});
    return id;
}

// The finishing entry goes too, so is_playing turns false at once, although frames already written
// to the output can still be heard.
void Mixer::stop_voice(uint64_t id) {
    std::erase_if(voices_, [&](const Voice& v) { return v.id == id; });
    std::erase_if(finishing_, [&](const auto& f) { return f.first == id; });
}

// A voice counts as playing until the output reaches its last chunk, not just until that chunk is
// mixed. If the last chunk is written when 8820 frames went before it, the mark is 9702, and the
// answer stays true while played is below 8820.
bool Mixer::is_playing(uint64_t id, uint64_t played) const {
    for (const Voice& v : voices_)
        if (v.id == id) return true;
    for (const auto& [fid, mark] : finishing_)
        if (fid == id && mark > played + CHUNK) return true;
    return false;
}

void Mixer::set_volume(uint64_t id, float volume) {
    volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    for (Voice& v : voices_)
        if (v.id == id) {
            v.volume = volume;
            return;
        }
}

void Mixer::clear() {
    voices_.clear();
    finishing_.clear();
}

bool Mixer::mix(uint64_t played, uint64_t written, int16_t* out) {
    // The same bound as in is_playing, so an entry goes just when it stops counting as playing. It
    // runs before the empty check so that the list also drains once no voice is left.
    std::erase_if(finishing_, [&](const auto& f) { return f.second <= played + CHUNK; });
    if (voices_.empty()) return false;
    // 64-bit sums: no number of voices can wrap them; each product of a
    // sample and a volume in 0 .. 1 is cut towards zero as it is added.
    int64_t acc[CHUNK * 2] = {};
    for (Voice& v : voices_) {
        const uint64_t frames = v.audio->frames();
        const int16_t* s = v.audio->samples.data();
        const float vol = v.volume;
        size_t i = 0;
        uint64_t frame = v.position;
        while (i < CHUNK) {
            // A one-shot voice leaves the rest of the chunk silent. A loop starts over: with 1000
            // frames and position 882, the runs are 118 frames from 882 and 764 from 0. The test
            // for zero frames keeps an empty loop from dividing by zero.
            if (frame >= frames) {
                if (!v.loop || frames == 0) break;
                frame %= frames;
            }
            // A run of frames without a wrap: the loop the compiler vectorises.
            const size_t run = static_cast<size_t>(std::min<uint64_t>(CHUNK - i, frames - frame));
            const int16_t* src = s + 2 * frame;
            int64_t* dst = acc + 2 * i;
            support::work::add(support::work::MIXER_SAMPLES, 2 * run);
            for (size_t k = 0; k < 2 * run; ++k) dst[k] += static_cast<int32_t>(static_cast<float>(src[k]) * vol);
            i += run;
            frame += run;
        }
        // The position moves a full chunk even when the audio ran out, which carries it past the
        // end for `ended`: 1000 frames give 882, then 1764. A loop is folded back, here to 764.
        v.position += CHUNK;
        if (v.loop && frames > 0) v.position %= frames;
    }
    auto ended = [](const Voice& v) { return !v.loop && v.position >= v.audio->frames(); };
    // The marks are made before the erase, which loses the ids. written + CHUNK is the count once
    // the caller has written this chunk.
    for (const Voice& v : voices_)
        if (ended(v)) finishing_.emplace_back(v.id, written + CHUNK);
    std::erase_if(voices_, ended);
    // Saturation comes last, on the full sum: 30000 and 10000 give 32767, but with a third voice
    // at -20000 the result is an exact 20000.
    for (size_t i = 0; i < CHUNK * 2; ++i) out[i] = static_cast<int16_t>(std::clamp<int64_t>(acc[i], -32768, 32767));
    return true;
}

// ---- outputs ----------------------------------------------------------------

namespace {

// Takes samples at the pace a sound card would and drops them; keeps about
// 100 ms ahead of the clock, like a device buffer.
class NullOut final : public PcmOut {
public:
    std::optional<std::string> write(const int16_t*, size_t frames) override {
        written_ += frames;
        // Six chunks are 120 ms of sound, so the sixth write sleeps until 20 ms after the start.
        // For the first five the time is already past and they return at once.
        const auto due = start_ + std::chrono::microseconds(written_ * 1000000 / RATE) - std::chrono::milliseconds(100);
        std::this_thread::sleep_until(due);
        return std::nullopt;
    }
    uint64_t played() override {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
        // The clock runs on while nothing is written, so the count is capped at the frames taken.
        return std::min<uint64_t>(written_, static_cast<uint64_t>(us) * RATE / 1000000);
    }
    uint64_t written() override { return written_; }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    uint64_t written_ = 0;
};

class AlsaOut final : public PcmOut {
public:
    AlsaOut(const alsa::Lib* a, void* pcm) : a_(a), pcm_(pcm) {}
    // Owns the open handle. Draining first lets the frames still queued play out before the close.
    ~AlsaOut() override {
        a_->drain(pcm_);
        a_->close(pcm_);
    }
    std::optional<std::string> write(const int16_t* samples, size_t frames) override {
        while (frames > 0) {
            long n = a_->writei(pcm_, samples, frames);
            if (n < 0) {
                // recover clears an underrun, which is normal after a pause without writes, or a
                // suspend, and the same frames are then written again. An error it cannot clear
                // ends the write.
                if (a_->recover(pcm_, static_cast<int>(n), 1) < 0) return std::string("ALSA write failed: ") + a_->strerror(static_cast<int>(n));
                continue;
            }
            written_ += static_cast<uint64_t>(n);
            samples += 2 * n;
            frames -= static_cast<size_t>(n);
        }
        return std::nullopt;
    }
    uint64_t played() override {
        long d = 0;
        // The delay is what the device still has queued: 8820 written with 4410 queued means 4410
        // played. If it cannot be read, everything written counts as played, so finished voices
        // can still end.
        if (a_->delay(pcm_, &d) < 0 || d < 0) d = 0;
        return written_ > static_cast<uint64_t>(d) ? written_ - static_cast<uint64_t>(d) : 0;
    }
    uint64_t written() override { return written_; }

private:
    const alsa::Lib* a_;
    void* pcm_;
    uint64_t written_ = 0;
};

}  // namespace

std::variant<std::unique_ptr<PcmOut>, std::string> open_output() {
    if (support::env_get("TAVUN_SOUND_OUTPUT").value_or("") == "null") return std::unique_ptr<PcmOut>(new NullOut);
    const alsa::Lib* a = alsa::lib();
    if (!a) return std::string("ALSA is not available (libasound.so.2 cannot be opened)");
    std::string device = support::env_get("TAVUN_ALSA_DEVICE").value_or("default");
    void* pcm = nullptr;
    if (int rc = a->open(&pcm, device.c_str(), alsa::PLAYBACK, 0); rc < 0)
        return "cannot open ALSA device " + device + ": " + a->strerror(rc);
    if (int rc = a->set_params(pcm, alsa::S16_LE, alsa::RW_INTERLEAVED, 2, RATE, 1, 100000); rc < 0) {
        // No AlsaOut owns the handle yet, so it is closed by hand.
        a->close(pcm);
        return "cannot set up ALSA device " + device + ": " + a->strerror(rc);
    }
    return std::unique_ptr<PcmOut>(new AlsaOut(a, pcm));
}

// ---- the engine -----------------------------------------------------------

namespace engine {

namespace {

struct State {
    std::mutex lock;
    std::condition_variable wake;
    Mixer mixer;
    bool started = false;
    std::optional<std::string> failure;  // the mixer's last output failure, for the next play
    OutputFactory factory;
};
State& state() {
    // Never destroyed, as the detached mixer thread may still use it while the process exits.
    static auto* s = new State;
    return *s;
}
// The output belongs to the mixer thread, which publishes the played count here so that is_playing
// need not touch the output.
std::atomic<uint64_t> g_played{0};

void run_mixer(std::unique_ptr<PcmOut> out) {
    State& s = state();
    const bool trace = support::env_get("TAVUN_SOUND_TRACE").has_value();
    const auto start = std::chrono::steady_clock::now();
    int16_t chunk[CHUNK * 2];
    while (true) {
        const uint64_t played = out->played();
        g_played.store(played);
        if (trace) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "sound: %lld ms played %llu written %llu\n", static_cast<long long>(ms),
                         static_cast<unsigned long long>(played), static_cast<unsigned long long>(out->written()));
        }
        {
            std::unique_lock<std::mutex> guard(s.lock);
            if (!s.mixer.mix(played, out->written(), chunk)) {
                // play wakes the thread at once. The timeout matters as well: with no voice left
                // the passes go on, g_played keeps moving and the last voice stops counting as
                // playing.
                s.wake.wait_for(guard, std::chrono::milliseconds(50));
                continue;
            }
        }
        // The write blocks for pacing, so it runs without the lock and play or stop need not wait
        // for it.
        if (auto err = out->write(chunk, CHUNK)) {
            std::lock_guard<std::mutex> guard(s.lock);
            // All of this changes in one locked step: the next play returns the message and clears
            // it, and the one after finds started false and opens a new output.
            s.mixer.clear();
            s.started = false;
            s.failure = *err;
            return;
        }
    }
}

}  // namespace

void set_output_factory(OutputFactory factory) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().factory = std::move(factory);
}

std::optional<std::string> probe_output() {
    {
        std::lock_guard<std::mutex> guard(state().lock);
        if (state().factory) return std::nullopt;
    }
    // Opens the output once to see that it works and closes it again. The outcome, a failure
    // included, is kept for the life of the process, so play can ask each time without another
    // trial.
    static std::optional<std::string> outcome = [] () -> std::optional<std::string> {
        auto opened = open_output();
        if (auto* err = std::get_if<std::string>(&opened)) return *err;
        return std::nullopt;
    }();
    return outcome;
}

// Returns the voice's id or a message. The lock stays held from starting the thread to adding the
// voice, so the first pass of a new mixer already finds this voice.
std::variant<uint64_t, std::string> play(std::shared_ptr<const PcmAudio> audio, bool loop, float volume) {
    State& s = state();
    if (auto err = probe_output()) return "Sound: " + *err;
    std::unique_lock<std::mutex> guard(s.lock);
    if (s.failure) {
        std::string message = "Sound: " + *s.failure;
        s.failure.reset();
        return message;
    }
    if (!s.started) {
        // The mixer's output opens here, so that a device that cannot open
        // fails this play instead of leaving a voice no one hears.
        OutputFactory factory = s.factory;
        // Opening a device can take a while, so the lock is released. Two plays may both get here;
        // the second check of started lets one of them start the thread, and the other's output is
        // closed unused.
        guard.unlock();
        auto opened = factory ? factory() : open_output();
        if (auto* err = std::get_if<std::string>(&opened)) return "Sound: " + *err;
        guard.lock();
        if (!s.started) {
            s.started = true;
            std::thread thread;
            try {
                thread = std::thread(run_mixer, std::move(std::get<std::unique_ptr<PcmOut>>(opened)));
            } catch (...) {
                tavun::fatal("cannot spawn sound mixer thread");
            }
            // Linux allows 15 characters in a thread name, and this one has exactly 15; a longer
            // one would be refused.
            pthread_setname_np(thread.native_handle(), "tavun-sound-mix");
            thread.detach();
        }
    }
    const uint64_t id = s.mixer.add(std::move(audio), loop, volume);
    s.wake.notify_all();
    return id;
}

void stop_all() {
    std::lock_guard<std::mutex> guard(state().lock);
    state().mixer.clear();
}
void stop_voice(uint64_t id) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().mixer.stop_voice(id);
}
bool is_playing(uint64_t id) {
    // Read before the lock, so the count may be slightly old, which errs towards still playing and
    // not towards an early end.
    const uint64_t played = g_played.load();
    std::lock_guard<std::mutex> guard(state().lock);
    return state().mixer.is_playing(id, played);
}
void set_voice_volume(uint64_t id, float volume) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().mixer.set_volume(id, volume);
}

}  // namespace engine

// ---- loading --------------------------------------------------------------

PcmAudio to_output_form(const std::vector<int16_t>& s, uint32_t rate, uint16_t channels) {
    PcmAudio out;
    const size_t c = std::max<size_t>(channels, 1);
    const size_t frames = s.size() / c;
    if (frames == 0 || rate == 0) return out;
    // h is the step in source frames per output frame. From 22050 Hz it is 0.5, so 100 frames
    // become 200; output frame 3 lies at 1.5 and is the mean of source frames 1 and 2.
    const double h = static_cast<double>(rate) / RATE;
    const size_t n = std::max<size_t>(static_cast<size_t>(std::round(static_cast<double>(frames) / h)), 1);
    out.samples.resize(2 * n);
    auto lerp = [](int16_t a, int16_t b, double t) {
        return static_cast<int16_t>(std::clamp(std::round(b * t + a * (1 - t)), -32768.0, 32767.0));
    };
    for (size_t j = 0; j < n; ++j) {
        const double x = static_cast<double>(j) * h;
        const size_t b = std::min(static_cast<size_t>(std::floor(x)), frames - 1);
        // The last frame has no next one and is blended with itself, so no read goes past the
        // samples.
        const size_t d = std::min(b + 1, frames - 1);
        const double t = x - static_cast<double>(b);
        if (c < 2) {
            out.samples[2 * j] = out.samples[2 * j + 1] = lerp(s[b], s[d], t);
        } else {
            out.samples[2 * j] = lerp(s[b * c], s[d * c], t);
            out.samples[2 * j + 1] = lerp(s[b * c + 1], s[d * c + 1], t);
        }
    }
    return out;
}

namespace {

struct Cache {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const PcmAudio>> entries;
};
Cache& cache() {
    static auto* c = new Cache;
    return *c;
}

// Both alternatives are strings, so the index tells them apart: 0 is the file's bytes, 1 the error
// text.
std::variant<std::string, std::string> read_file(const std::string& path) {
    int err = 0;
    if (std::optional<std::string> bytes = storage::read_script_file(path, err))
        return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(*bytes));
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(err));
}

}  // namespace

std::variant<std::shared_ptr<const PcmAudio>, std::string> load_audio(const std::string& path) {
    if (path.empty()) return std::string("empty sound path");
    {
        // The lock covers the lookup and the store, not the decoding. Two threads that load one
        // path together both decode it, and the later entry replaces the earlier.
        std::lock_guard<std::mutex> guard(cache().lock);
        if (auto it = cache().entries.find(path); it != cache().entries.end()) return it->second;
    }
    if (auto refused = sandbox::check_access(path, sandbox::Access::Read)) return *refused;
    auto bytes = read_file(path);
    if (bytes.index() == 1) return "cannot read audio file " + path + ": " + std::get<1>(bytes);
    std::shared_ptr<const PcmAudio> audio;
    const std::string& data = std::get<0>(bytes);
    // RIFF alone is not enough: an AVI file starts with it too but has another tag at offset 8, so
    // it goes to the media decoder.
    if (data.size() > 11 && data.compare(0, 4, "RIFF") == 0 && data.compare(8, 4, "WAVE") == 0) {
        auto decoded = wav::decode(data);
        if (auto* err = std::get_if<std::string>(&decoded)) return "audio decode error for " + path + ": " + *err;
        const wav::Pcm& pcm = std::get<wav::Pcm>(decoded);
        audio = std::make_shared<const PcmAudio>(to_output_form(pcm.samples, pcm.rate, pcm.channels));
    } else {
        // Every other container the media decoder reads (AVI PCM, Opus and
        // AAC tracks of MP4-family files); its message names the path.
        auto decoded = media_tools::decode_audio(path);
        if (!decoded) return "audio decode error for " + path + ": " + decoded.error();
        audio = std::make_shared<const PcmAudio>(
            to_output_form(decoded->samples, decoded->sample_rate, decoded->channels));
    }
    std::lock_guard<std::mutex> guard(cache().lock);
    cache().entries[path] = audio;
    return audio;
}

// ---- script calls ---------------------------------------------------------

namespace {

struct PlayOptions {
    bool loop = false;
    double volume = 1.0;
};

// Anything but an array gives the defaults. Keys are compared in lower case, so Loop and loop are
// one option and the later entry wins.
PlayOptions options_of(Args args, size_t index) {
    PlayOptions o;
    if (index >= args.size() || type_code(args[index]) != TAVUN_T_ARRAY || !args[index].payload) return o;
    for (const Entry& e : value::array_block(args[index])->entries) {
        std::string key = value::to_string_lossy(e.key);
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (key == "loop") o.loop = value::is_truthy(e.value);
        else if (key == "volume") o.volume = value::to_float(e.value);
    }
    return o;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// The shortest decimal that reads back as this 32-bit float (0.3, not the
// 0.30000001192092896 of its 64-bit widening), written as floats are.
std::string float32_text(float v) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return DVal(std::strtod(std::string(buf, end).c_str(), nullptr)).str().value_or("");
}

float clamp_volume(double v) {
    if (std::isnan(v)) return 0;
    return std::clamp(static_cast<float>(v), 0.0f, 1.0f);
}

// Keeps the volume and loop flag for later plays and the id of the voice it started last; stop,
// setVolume and isPlaying act on that voice alone.
class SoundObj final : public DevObj {
public:
    SoundObj(std::string path, float volume, bool loop) : path_(std::move(path)), volume_(volume), loop_(loop) {}
    std::string_view class_name() const override { return "Sound"; }

    Answer call(uint64_t id, std::string_view m, Args args) override {
        const Pval self = handle_value(id);
        if (m == "play") {
            if (is_virtual()) {
                push_log("sound: play " + quoted(path_));
                return Answer::of(self);
            }
            auto audio = load_audio(path_);
            if (auto* err = std::get_if<std::string>(&audio)) return Answer::fail(*err);
            auto voice = engine::play(std::get<0>(std::move(audio)), loop_, volume_);
            if (auto* err = std::get_if<std::string>(&voice)) return Answer::fail(*err);
            voice_ = std::get<uint64_t>(voice);
            return Answer::of(self);
        }
        if (m == "stop") {
            if (is_virtual()) push_log("sound: stop " + quoted(path_));
            else if (voice_) engine::stop_voice(*voice_), voice_.reset();
            return Answer::of(self);
        }
        if (m == "setvolume") {
            // A null volume is a volume (0), the default only a missing one.
            volume_ = clamp_volume(args.empty() ? 1.0 : value::to_float(args[0]));
            if (is_virtual()) push_log("sound: setVolume " + float32_text(volume_));
            else if (voice_) engine::set_voice_volume(*voice_, volume_);
            return Answer::of(self);
        }
        if (m == "getvolume") return Answer::of(value::floating(volume_));
        if (m == "isplaying") return Answer::of(value::boolean(is_virtual() || (voice_ && engine::is_playing(*voice_))));
        return Answer::declined();
    }

private:
    std::optional<uint64_t> voice_;
    std::string path_;
    float volume_;
    bool loop_;
};

}  // namespace

namespace {
Answer supported(std::string_view, Args) { return Answer::of(value::boolean(is_virtual() || !engine::probe_output())); }
Answer stop_all(std::string_view, Args) {
    if (is_virtual()) push_log("sound: stopAll");
    else engine::stop_all();
    return Answer::of(value::null());
}
Answer play(std::string_view, Args args) {
    const std::string path = s_arg(args, 0, "");
    const PlayOptions o = options_of(args, 1);
    if (is_virtual()) {
        push_log("sound: play " + quoted(path));
        return Answer::of(value::null());
    }
    auto audio = load_audio(path);
    if (auto* err = std::get_if<std::string>(&audio)) return Answer::fail(*err);
    // No object keeps the voice's id, so a looping sound started here goes on until stopAll.
    // Mixer::add clamps the volume.
    auto voice = engine::play(std::get<0>(std::move(audio)), o.loop, static_cast<float>(o.volume));
    if (auto* err = std::get_if<std::string>(&voice)) return Answer::fail(*err);
    return Answer::of(value::null());
}
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"issupported", supported},
    {"isavailable", supported},
    {"stopall", stop_all},
    {"play", play},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

// The file is not read here; a path that cannot be loaded fails at play.
Answer construct(Args args) {
    const std::string path = s_arg(args, 0, "");
    const PlayOptions o = options_of(args, 1);
    if (is_virtual()) push_log("sound: new " + quoted(path));
    const uint64_t id = next_obj_id();
    return Answer::of(insert_obj(id, std::make_shared<SoundObj>(path, clamp_volume(o.volume), o.loop)));
}

}  // namespace tavun::device::sound
