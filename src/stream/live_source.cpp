// The live source: the live thread that receives and decodes, the channel
// it sends through, and the player's side (see live_source.h).
#include "stream/live_source.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "codec/codec.h"
#include "mp4/mp4.h"

namespace tavun::stream::receive {

using support::fail;
using media_decode::AudioChunk;
using media_decode::VideoFrame;

namespace {

// Raised before a thread is created and lowered as that thread's last act, or at once when its
// creation fails.
std::atomic<size_t> running{0};

// Pictures are handed to the decoder 1000 s ahead of the time base, so a
// unit stamped before it still has a positive time.
constexpr int64_t DECODE_OFFSET_US = 1'000'000'000;
// The duration given to each picture; `start` reports the matching 1000 / 40 = 25 fps.
constexpr uint64_t FRAME_MS = 40;

// What the live thread owns.
struct LiveState {
    std::deque<Es> packets;  // the probe's, handed out first
    std::unique_ptr<Receive> receiver;
    // The parameter sets in force: compared with a new configuration to see whether it changes
    // anything, and written before each key frame.
    Bytes sps, pps;
    uint32_t length_size = 4;
    std::unique_ptr<codec::VideoDecoder> video;
    // Null when the stream has no audio or its decoder could not be made; audio units are then
    // skipped.
    std::unique_ptr<codec::AudioDecoder> audio;
    bool started = false;  // a key frame reached the current decoder
    std::optional<int64_t> time_base;  // ms; set by the first unit decoded
};

// Receiver times are milliseconds within 2^42 or so; the clamp keeps a
// hostile stamp from overflowing the microsecond arithmetic.
int64_t since_base_ms(int64_t pts, int64_t base) {
    // 2^50 ms times 1000 is about 1.1e18, so even with DECODE_OFFSET_US added the result fits an
    // int64_t.
    constexpr int64_t LIMIT = int64_t{1} << 50;
    int64_t d;
    // On overflow `d` holds a wrapped value whose sign means nothing, so the direction comes from
    // comparing the two stamps.
    if (__builtin_sub_overflow(pts, base, &d)) d = pts > base ? LIMIT : -LIMIT;
    return d > LIMIT ? LIMIT : d < -LIMIT ? -LIMIT : d;
}

void put_start_code(Bytes& out) {
    static const uint8_t code[4] = {0, 0, 0, 1};
    out.insert(out.end(), code, code + 4);
}

// Returns when the stream ended or failed (both sent) or the source is gone.
void live_loop(LiveState& s, LiveChannel& channel) {
    for (;;) {
        Es e;
        // The probe took these units off the receiver, so they must be decoded before anything
        // `next` returns, or the stream would be out of order.
        if (!s.packets.empty()) {
            e = std::move(s.packets.front());
            s.packets.pop_front();
        } else {
            auto n = s.receiver->next();
            if (!n) {
                channel.send(std::string(n.error()));
                return;
            }
            if (!*n) {
                channel.send(LiveEnd{});
                return;
            }
            e = std::move(**n);
        }
        switch (e.kind) {
            case Es::VideoConfig: {
                auto sets = mp4::avcc_parameter_sets(e.data);
                if (sets.sps.empty() || sets.pps.empty()) break;
                // A repeated configuration keeps the decoder. Replacing it would lose its
                // reference pictures and drop video until the next key frame.
                if (sets.sps[0] == s.sps && sets.pps[0] == s.pps) break;
                s.sps = sets.sps[0];
                s.pps = sets.pps[0];
                s.length_size = sets.length_size;
                // A decoder that cannot be made keeps the old one, which
                // then meets pictures of the new parameter sets.
                if (auto d = codec::h264_decoder(s.sps, s.pps)) {
                    s.video = d.take();
                    s.started = false;
                }
                break;
            }
            case Es::AudioConfig: {
                auto d = e.audio.decoder();
                // A failure clears the old decoder too, so units of the new format do not reach a
                // decoder set up for the previous one.
                s.audio = d ? d.take() : nullptr;
                break;
            }
            case Es::Video: {
                // A fresh decoder has no reference pictures, so units are dropped until a key
                // frame arrives.
                if (!s.started && !e.key) break;
                Bytes annexb;
                if (e.key) {
                    put_start_code(annexb);
                    annexb.insert(annexb.end(), s.sps.begin(), s.sps.end());
                    put_start_code(annexb);
                    annexb.insert(annexb.end(), s.pps.begin(), s.pps.end());
                }
                const Bytes unit = mp4::avcc_to_annexb(e.data.data(), e.data.size(), s.length_size);
                annexb.insert(annexb.end(), unit.begin(), unit.end());
                if (!s.time_base) s.time_base = e.pts;
                // With a base of 5000 ms, a unit at 5040 ms goes in as 40000 + 1000000000 us. Its
                // picture comes back with that stamp and is sent as 1000040 - 1000000 = 40 ms.
                const int64_t us = since_base_ms(e.pts, *s.time_base) * 1000 + DECODE_OFFSET_US;
                auto pictures = s.video->decode(annexb.data(), annexb.size(), us);
                if (!pictures) {
                    channel.send(std::string(pictures.error()));
                    return;
                }
                for (codec::Picture& p : *pictures) {
                    const int64_t ms = p.pts / 1000 - DECODE_OFFSET_US / 1000;
                    VideoFrame frame{std::make_shared<const image_codec::RgbaImage>(std::move(p.image)),
                                     ms > 0 ? uint64_t(ms) : 0, FRAME_MS};
                    // A refused send means that the source is gone, so nobody is left to receive
                    // an end or error message.
                    if (!channel.send(std::move(frame))) return;
                }
                s.started = true;
                break;
            }
            case Es::Audio: {
                // Audio before the first decoded video unit has no time base to be placed against
                // and is dropped.
                if (!s.time_base || !s.audio) break;
                auto pcm = s.audio->decode(e.data.data(), e.data.size());
                // A failed audio unit is skipped, while a failed video unit ends the stream. Audio
                // from before the base must go as well: its negative time would wrap in the
                // uint64_t below.
                if (!pcm || pcm->empty() || e.pts < *s.time_base) break;
                AudioChunk chunk{pcm.take(), uint64_t(since_base_ms(e.pts, *s.time_base)), s.audio->sample_rate(),
                                 s.audio->channels()};
                if (!channel.send(std::move(chunk))) return;
                break;
            }
        }
    }
}

}  // namespace

// ---- channel ------------------------------------------------------------------------

bool LiveChannel::send(LiveMessage message) {
    std::unique_lock<std::mutex> g(lock_);
    // One condition variable serves both directions, so every change of the queue or the flags
    // notifies all waiters and each rechecks its own condition.
    changed_.wait(g, [&] { return source_gone_ || queue_.size() < CAPACITY; });
    if (source_gone_) return false;
    queue_.push_back(std::move(message));
    changed_.notify_all();
    return true;
}

std::optional<LiveMessage> LiveChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> g(lock_);
    const auto ready = [&] { return !queue_.empty() || thread_gone_; };
    if (deadline)
        changed_.wait_until(g, *deadline, ready);
    else
        changed_.wait(g, ready);
    // The queue is looked at before the thread's state, so what was sent just before the thread
    // closed, such as the final LiveEnd, is still delivered.
    if (queue_.empty()) return std::nullopt;
    LiveMessage m = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return m;
}

void LiveChannel::close_source() {
    std::lock_guard<std::mutex> g(lock_);
    source_gone_ = true;
    // Frees the waiting pictures at once; the notification then wakes a blocked `send`, which
    // returns false.
    queue_.clear();
    changed_.notify_all();
}

void LiveChannel::close_thread() {
    std::lock_guard<std::mutex> g(lock_);
    thread_gone_ = true;
    changed_.notify_all();
}

// ---- source -------------------------------------------------------------------------

support::TextResult<std::unique_ptr<LiveSource>> LiveSource::open(const std::string& url, Duration limit) {
    auto receiver = receive::open(url, limit);
    if (!receiver) return fail(receiver.error());
    return start(url, receiver.take(), limit);
}

support::TextResult<std::unique_ptr<LiveSource>> LiveSource::start(const std::string& url,
                                                                  std::unique_ptr<Receive> receiver, Duration limit) {
    auto probed = probe(*receiver, limit);
    if (!probed) return fail(probed.error());
    Probe& p = *probed;
    if (!p.video_config) return fail(url + ": the stream has no H.264 video");
    auto state = std::make_unique<LiveState>();
    const auto sets = mp4::avcc_parameter_sets(*p.video_config);
    if (!sets.sps.empty()) state->sps = sets.sps[0];
    if (!sets.pps.empty()) state->pps = sets.pps[0];
    state->length_size = sets.length_size;
    auto video = codec::h264_decoder(state->sps, state->pps);
    if (!video) return fail(video.error());
    state->video = video.take();
    if (p.audio)
        if (auto audio = p.audio->decoder()) state->audio = audio.take();
    // Moved out after the configurations have been read from the probe; the live loop hands these
    // out ahead of the receiver's own units.
    state->packets.assign(std::make_move_iterator(p.packets.begin()), std::make_move_iterator(p.packets.end()));
    state->receiver = std::move(receiver);

    std::unique_ptr<LiveSource> source(new LiveSource);
    source->info_.kind = "stream";
    source->info_.frame_ms = FRAME_MS;
    source->info_.fps = 25.0;
    source->info_.width = p.width;
    source->info_.height = p.height;
    source->info_.has_audio = p.audio.has_value();
    source->timeout_ = limit;
    source->channel_ = std::make_shared<LiveChannel>();
    // Counted before the thread exists: a very short thread could otherwise lower the count first
    // and wrap it below 0.
    running++;
    try {
        // The closure holds its own reference to the channel, so the channel outlives a source
        // destroyed while the thread is still receiving.
        std::thread([state = std::move(state), channel = source->channel_]() mutable {
            pthread_setname_np(pthread_self(), "tavun-live");
            live_loop(*state, *channel);
            // The receiver (its connection) and the decoders go before the
            // source hears that the thread is gone.
            state.reset();
            channel->close_thread();
            channel.reset();
            // Comes last, so a count of 0 means that the receivers, the decoders and the threads'
            // channel references have been released.
            running--;
        }).detach();
    } catch (const std::system_error& e) {
        running--;
        return fail(e.code().message());
    }
    return source;
}

LiveSource::~LiveSource() {
    // The thread is not joined, since it may be waiting on the network; it notices the closed
    // channel at its next send.
    if (channel_) channel_->close_source();
}

size_t LiveSource::threads_running() { return running.load(); }

support::TextResult<std::monostate> LiveSource::seek(uint64_t ms) {
    if (ms != 0) return fail("a live stream cannot seek");
    return std::monostate{};
}

void LiveSource::gather(AudioChunk chunk) {
    audio_samples_ += chunk.samples.size();
    audio_.push_back(std::move(chunk));
    // Samples are counted over both channels. With chunks of 2048 samples, 937 fit in the 1920000
    // allowed, and the 938th pushes out the oldest. One chunk stays even if it alone exceeds the
    // limit.
    while (audio_samples_ > MAX_AUDIO_SAMPLES && audio_.size() > 1) {
        audio_samples_ -= audio_.front().samples.size();
        audio_.pop_front();
    }
}

// Audio met on the way to the next picture is set aside for `take_audio`, so a player should pull
// a picture first and then collect the audio.
support::TextResult<std::optional<VideoFrame>> LiveSource::next_frame() {
    if (done_) return std::optional<VideoFrame>();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> deadline;
        // Comparing by subtraction avoids overflowing the clock with a huge timeout; such a
        // timeout means waiting without a deadline. The wait restarts with each message, audio
        // included.
        if (std::chrono::steady_clock::time_point::max() - now > timeout_) deadline = now + timeout_;
        auto m = channel_->receive(deadline);
        if (!m) return fail("the stream stopped sending pictures");
        if (auto* chunk = std::get_if<AudioChunk>(&*m)) {
            gather(std::move(*chunk));
            continue;
        }
        if (auto* frame = std::get_if<VideoFrame>(&*m)) return std::optional<VideoFrame>(std::move(*frame));
        if (std::holds_alternative<LiveEnd>(*m)) {
            // Remembered because the thread closes after LiveEnd: another `receive` would find
            // nothing and report a failure instead of the end.
            done_ = true;
            return std::optional<VideoFrame>();
        }
        return fail(std::get<std::string>(*m));
    }
}

std::vector<AudioChunk> LiveSource::take_audio() {
    std::vector<AudioChunk> out(std::make_move_iterator(audio_.begin()), std::make_move_iterator(audio_.end()));
    audio_.clear();
    // The count must fall to 0 together with the deque, or `gather` would start dropping chunks
    // too early.
    audio_samples_ = 0;
    return out;
}

}  // namespace tavun::stream::receive
