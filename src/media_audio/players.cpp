// The live-stream audio output and the file audio player.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "media_audio/media_audio.h"
#include "media_tools/audio.h"

namespace tavun::media_audio {

namespace {

using Clock = std::chrono::steady_clock;

// Atomic because playing threads read it while another thread may set it. One value serves every
// player in the process.
std::atomic<int64_t> g_stall_limit_ms{2000};
// The clock value for "no clock"; clock_us_ starts at it, so clock_ms gives none before the first
// play.
constexpr uint64_t NONE = UINT64_MAX;

// The product is clamped before the cast, so 30000 at volume 2 gives 32767 rather than an
// out-of-range conversion. NaN is tested apart because clamp would let it through.
int16_t scaled(int16_t s, float volume) {
    const float v = float(s) * volume;
    if (std::isnan(v)) return 0;
    return int16_t(std::clamp(v, -32768.0f, 32767.0f));
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

void set_stall_limit(std::chrono::milliseconds limit) { g_stall_limit_ms.store(limit.count()); }
std::chrono::milliseconds stall_limit() { return std::chrono::milliseconds(g_stall_limit_ms.load()); }

// The thread holds a bare pointer to the object, which stays good because the destructor joins it.
// make_ is set before the thread starts, so run reads it without the lock.
std::unique_ptr<StreamOutput> StreamOutput::spawn(audio_out::SinkFactory make) {
    std::unique_ptr<StreamOutput> s(new StreamOutput);
    s->make_ = std::move(make);
    try {
        s->thread_ = std::thread([p = s.get()] { p->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return s;
}

StreamOutput::~StreamOutput() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// enabled_ is read here and written in configure without the lock, so both calls belong on one
// thread.
void StreamOutput::submit(std::vector<media_decode::AudioChunk> chunks) {
    if (!enabled_ || chunks.empty()) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_ || channel_.size() >= 8) return;  // full: the newest audio is dropped
        channel_.push_back({generation_.load(), std::move(chunks)});
    }
    ready_.notify_one();
}

void StreamOutput::configure(bool enabled, float volume) {
    volume_.store(volume);
    if (enabled != enabled_) {
        generation_.fetch_add(1);
        enabled_ = enabled;
    }
}

void StreamOutput::run() {
    name_thread("tavun-stream-audio");
    uint64_t seen = 0;
    std::unique_ptr<audio_out::PcmOut> out;
    uint32_t rate = 0;
    uint16_t channels = 0;
    bool have_format = false;
    for (;;) {
        std::optional<Message> m;
        bool closed = false;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // configure raises the generation without notifying, so the wait ends after 40 ms at
            // the latest and a disabled output is closed even when no message comes.
            ready_.wait_for(hold, std::chrono::milliseconds(40), [&] { return !channel_.empty() || closed_; });
            if (!channel_.empty()) {
                m = std::move(channel_.front());
                channel_.pop_front();
            }
            // True only once the channel is drained, so messages queued before the destructor ran
            // are still taken.
            closed = closed_ && channel_.empty() && !m;
        }
        const uint64_t g = generation_.load();
        if (g != seen) {
            out.reset();
            have_format = false;
            seen = g;
        }
        if (closed) return;
        if (!m) continue;
        for (auto& c : m->chunks) {
            // Tested before each chunk, so a disable in the middle of a message drops the rest of
            // it.
            if (generation_.load() != m->generation) break;
            if (!have_format || c.sample_rate != rate || c.channels != channels) {
                out.reset();
                auto opened = audio_out::open_queue(c.sample_rate, c.channels, 1.0, make_);
                if (opened) out = std::move(*opened);
                // The format is recorded even when opening failed. A failed open or write thus
                // leaves the output silent until the format or the generation changes, instead of
                // trying the device again for each chunk.
                rate = c.sample_rate, channels = c.channels, have_format = true;
            }
            if (!out) continue;
            const float v = volume_.load();
            if (v != 1.0f)
                for (auto& s : c.samples) s = scaled(s, v);
            if (!out->write(c.samples.data(), c.samples.size())) out.reset();
        }
    }
}

std::unique_ptr<AudioPlayer> AudioPlayer::spawn(const std::string& path, audio_out::SinkFactory make) {
    std::unique_ptr<AudioPlayer> p(new AudioPlayer);
    p->make_ = std::move(make);
    try {
        p->thread_ = std::thread([q = p.get(), path] { q->run(path); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return p;
}

AudioPlayer::~AudioPlayer() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AudioPlayer::send(Command c) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        commands_.push_back(c);
    }
    wake_.notify_all();
}

void AudioPlayer::play(double position_ms, double speed) {
    Command c{Command::Play};
    // Raising the number before the command is queued makes clock_ms give none at once, until the
    // thread publishes a clock under the new number.
    c.sequence = sequence_.fetch_add(1) + 1;
    // The negated test sends NaN as well as negatives to 0; the upper bound keeps the cast within
    // 64 bits.
    c.position_ms = !(position_ms > 0) ? 0 : position_ms >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(position_ms);
    c.speed = speed;
    send(c);
}

void AudioPlayer::pause() {
    Command c{Command::Pause};
    c.sequence = sequence_.fetch_add(1) + 1;
    send(c);
}

void AudioPlayer::set_volume(float volume) {
    // Compared with the last volume sent, so small steps add up until they pass 0.001. A NaN fails
    // the comparison and is ignored.
    if (!(std::fabs(volume - volume_) > 0.001f)) return;
    volume_ = volume;
    Command c{Command::SetVolume};
    c.volume = volume;
    send(c);
}

std::optional<double> AudioPlayer::clock_ms() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (clock_us_ == NONE || clock_sequence_ != sequence_.load()) return std::nullopt;
    return double(clock_us_) / 1000;
}

void AudioPlayer::set_clock(uint64_t sequence, uint64_t clock_us) {
    std::lock_guard<std::mutex> hold(lock_);
    clock_sequence_ = sequence;
    clock_us_ = clock_us;
}

void AudioPlayer::run(std::string path) {
    name_thread("tavun-audio");
    auto decoded = media_tools::decode_audio(path);
    if (!decoded || decoded->samples.empty() || decoded->sample_rate == 0) return;
    const media_tools::Pcm& pcm = *decoded;
    const size_t total = pcm.samples.size();
    const uint64_t channels = std::max<uint16_t>(pcm.channels, 1);
    // 50 ms of samples in whole frames: at 48000 Hz stereo, 2400 frames or 4800 samples. With the
    // lead of 12000 frames below, a write starts only under 250 ms queued.
    const size_t chunk = size_t(std::max<uint64_t>(pcm.sample_rate / 20, 1) * channels);
    const uint64_t lead = pcm.sample_rate / 4;
    std::unique_ptr<audio_out::PcmOut> out;
    double speed = 0;
    float volume = 1.0f;
    bool playing = false, at_end = false;
    size_t position = 0;
    uint64_t play_ms = 0, play_sequence = 0, last_played = 0;
    Clock::time_point last_progress = Clock::now();
    auto stop = [&] {
        set_clock(play_sequence, NONE);
        out.reset();
        playing = false;
    };
    for (;;) {
        std::optional<Command> c;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // Only an idle player blocks here. While playing, each pass takes at most one command
            // and goes on to feed the device.
            if (!playing) wake_.wait(hold, [&] { return !commands_.empty() || closed_; });
            if (!commands_.empty()) {
                c = commands_.front();
                commands_.pop_front();
            } else if (closed_) {
                return;
            }
        }
        if (c && c->kind == Command::Play) {
            // The speed is fixed when the queue is opened, so a new speed needs a new one;
            // otherwise the open device is reused.
            if (c->speed != speed || std::isnan(c->speed) || !out) {
                speed = c->speed;
                out.reset();
                auto opened = audio_out::open_queue(pcm.sample_rate, uint16_t(channels), speed, make_);
                if (!opened) {
                    play_sequence = c->sequence;
                    set_clock(c->sequence, NONE);
                    playing = false;
                    continue;
                }
                out = std::move(*opened);
            }
            out->reset();
            last_progress = Clock::now();
            play_ms = c->position_ms;
            play_sequence = c->sequence;
            // Milliseconds to frames, capped where the product would overflow: 1500 ms at 44100 Hz
            // is frame 66150, sample 132300 in stereo. A start past the end becomes total, which
            // sets at_end.
            const uint64_t frame = play_ms > UINT64_MAX / pcm.sample_rate ? UINT64_MAX : play_ms * pcm.sample_rate / 1000;
            position = frame > total / channels ? total : size_t(frame * channels);
            at_end = position >= total;
            set_clock(play_sequence, play_ms > NONE / 1000 ? NONE : play_ms * 1000);
            last_played = 0;
            playing = true;
        } else if (c && c->kind == Command::Pause) {
            // The device stays open for the next play, but the position is not kept: resuming
            // takes a play with its own position.
            if (out) out->reset();
            set_clock(play_sequence, NONE);
            playing = false;
            continue;
        } else if (c && c->kind == Command::SetVolume) {
            // Applied as chunks are written, so audio already queued keeps its old volume.
            volume = std::isnan(c->volume) ? c->volume : std::clamp(c->volume, 0.0f, 1.0f);
            if (!playing) continue;
        }
        if (!playing || !out) continue;
        // The playing step.
        const uint64_t p = out->played();
        // A stall is counted only while written frames remain unplayed; an empty queue restarts
        // the timer.
        if (p == last_played && last_played < out->written()) {
            if (Clock::now() - last_progress > stall_limit()) {
                stop();
                continue;
            }
        } else {
            last_played = p;
            last_progress = Clock::now();
        }
        const uint32_t r = std::max<uint32_t>(out->sample_rate(), 1);
        // The start plus what the device has played: from 1000 ms, 24000 frames at 48000 Hz give
        // 1500000 us.
        uint64_t clock_us = play_ms * 1000 + p * 1000000 / r;
        if (at_end && p >= out->written()) clock_us = NONE;
        set_clock(play_sequence, clock_us);
        if (at_end || out->written() - p >= lead) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Assumed until a write succeeds. After the last chunk the next pass leaves it set, and
        // the clock turns none once everything written has been played.
        at_end = true;
        if (position >= total) continue;
        const size_t end = std::min(position + chunk, total);
        std::vector<int16_t> piece(pcm.samples.begin() + long(position), pcm.samples.begin() + long(end));
        if (volume < 0.999f)
            for (auto& s : piece) s = scaled(s, volume);
        // stop also drops the device, so the next play opens a fresh one.
        if (!out->write(piece.data(), piece.size())) {
            stop();
            continue;
        }
        at_end = false;
        position = end;
    }
}

}  // namespace tavun::media_audio
