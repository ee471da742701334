// stream/live_source: a live stream played like a video file. `LiveSource`
// implements `media_decode::VideoSource` (kind "stream") over a receiver of
// receive.h. A detached thread "tavun-live" owns the receiver and the
// decoders (H.264 through `codec::h264_decoder`; AAC or Opus through
// `AudioFormat::decoder`) and hands decoded pictures and audio to the
// source through a channel of 8 messages; a full channel blocks the thread,
// so a player that stops pulling stops the network reading. The thread
// ends by itself: at the stream's end or error, or at its next send once
// the source is gone.
//
// Bounds: the channel holds at most 8 messages (pictures and audio counted
// alike); the audio the source gathers for `take_audio` keeps at most
// MAX_AUDIO_SAMPLES samples, the oldest chunks dropped first, so a player
// that never takes the audio does not grow it without end.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media_decode/source.h"
#include "stream/receive.h"

namespace tavun::stream::receive {

struct LiveEnd {};
// A picture, an audio chunk, the end of the stream or an error text, as
// the live thread sends them.
using LiveMessage = std::variant<media_decode::VideoFrame, media_decode::AudioChunk, LiveEnd, std::string>;

// The bounded channel between the live thread and its source.
class LiveChannel {
public:
    static constexpr size_t CAPACITY = 8;

    // Blocks while the channel is full; false once the source is gone.
    bool send(LiveMessage message);
    // The next message, or none when the deadline passed or the thread is
    // gone with nothing left. Without a deadline it waits for either.
    std::optional<LiveMessage> receive(std::optional<std::chrono::steady_clock::time_point> deadline);
    void close_source();
    void close_thread();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<LiveMessage> queue_;
    bool source_gone_ = false, thread_gone_ = false;
};

class LiveSource final : public media_decode::VideoSource {
public:
    // 20 s of 48 kHz stereo.
    static constexpr size_t MAX_AUDIO_SAMPLES = 48000 * 2 * 20;

    // Opens the receiver of `url`, probes it, creates the decoders and
    // starts the live thread, all within `limit` for reaching and probing;
    // `limit` is also how long `next_frame` waits for a message.
    static support::TextResult<std::unique_ptr<LiveSource>> open(const std::string& url, Duration limit);
    // The same over a receiver already open (`url` names it in errors).
    static support::TextResult<std::unique_ptr<LiveSource>> start(const std::string& url,
                                                                  std::unique_ptr<Receive> receiver, Duration limit);
    ~LiveSource() override;

    const media_decode::VideoInfo& info() const override { return info_; }
    // Position 0 does nothing; any other fails with "a live stream cannot seek".
    support::TextResult<std::monostate> seek(uint64_t ms) override;
    support::TextResult<std::optional<media_decode::VideoFrame>> next_frame() override;
    std::vector<media_decode::AudioChunk> take_audio() override;

    // How many live threads are still running in the process (they are
    // detached; a caller that must outlive them, such as a test that
    // swaps the codec frameworks, waits for 0).
    static size_t threads_running();

private:
    LiveSource() = default;
    void gather(media_decode::AudioChunk chunk);

    media_decode::VideoInfo info_;
    std::shared_ptr<LiveChannel> channel_;
    std::deque<media_decode::AudioChunk> audio_;
    size_t audio_samples_ = 0;
    Duration timeout_{0};
    bool done_ = false;
};

}  // namespace tavun::stream::receive
