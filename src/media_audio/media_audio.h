// media_audio: the two players of the video widget. `StreamOutput` plays the
// audio chunks of a live source as they come (a bounded channel of 8
// messages; a generation number that rises at every enable or disable drops
// everything sent before it, and the output reopens whenever the chunks'
// format changes). `AudioPlayer` decodes a whole file once on its thread and
// plays from a position at a speed, keeping 250 to 300 ms queued ahead, and
// publishes a playback clock tied to the latest play or pause; a device that
// stops taking audio for 2 seconds ends playback with the clock none.
// Both take the sink of their outputs (audio_out::SinkFactory; ALSA when
// empty). No module record.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/audio_out.h"
#include "media_decode/source.h"

namespace tavun::media_audio {

class StreamOutput {
public:
    // Starts "tavun-stream-audio"; none when the thread cannot start.
    static std::unique_ptr<StreamOutput> spawn(audio_out::SinkFactory make = {});
    ~StreamOutput();
    void submit(std::vector<media_decode::AudioChunk> chunks);
    void configure(bool enabled, float volume);

private:
    struct Message {
        uint64_t generation;
        std::vector<media_decode::AudioChunk> chunks;
    };
    StreamOutput() = default;
    void run();

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Message> channel_;
    bool closed_ = false;
    std::atomic<uint64_t> generation_{0};
    std::atomic<float> volume_{1.0f};
    bool enabled_ = false;
    audio_out::SinkFactory make_;
    std::thread thread_;
};

// How long a playing file waits for its device to take more before it
// stops (2 s); a test lengthens it while it steps the device by hand on a
// loaded machine, and puts it back.
void set_stall_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds stall_limit();

class AudioPlayer {
public:
    // Starts "tavun-audio" on a copy of the path; none when it cannot start.
    static std::unique_ptr<AudioPlayer> spawn(const std::string& path, audio_out::SinkFactory make = {});
    ~AudioPlayer();
    void play(double position_ms, double speed);
    void pause();
    void set_volume(float volume);
    // Milliseconds of the file heard so far, or none (before the latest
    // play or pause has been taken, while paused, at the end, after a fault).
    std::optional<double> clock_ms() const;

private:
    struct Command {
        enum Kind { Play, Pause, SetVolume } kind;
        uint64_t position_ms = 0, sequence = 0;
        double speed = 1;
        float volume = 1;
    };
    AudioPlayer() = default;
    void send(Command c);
    void run(std::string path);
    void set_clock(uint64_t sequence, uint64_t clock_us);

    mutable std::mutex lock_;  // commands and clock
    std::condition_variable wake_;
    std::deque<Command> commands_;
    bool closed_ = false;
    uint64_t clock_sequence_ = 0, clock_us_ = UINT64_MAX;
    std::atomic<uint64_t> sequence_{0};
    float volume_ = 1.0f;
    audio_out::SinkFactory make_;
    std::thread thread_;
};

}  // namespace tavun::media_audio
