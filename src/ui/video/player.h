// ui/video: the native player behind a Video widget. A decoder thread
// "tavun-video" opens the source (a file, an image sequence or a live-stream
// URL) and hands pictures to the UI thread over a queue of 3 messages; the UI
// thread keeps the playback clock, picks the picture on screen, drives the
// audio outputs and queues script events, which `flush_events` delivers once
// no player is borrowed. Seeks carry a generation number, so pictures decoded
// before the latest seek are dropped wherever they wait.
//
// Windowed, the UI thread waits for the decoder only in a seek asked for
// before the source information has arrived: the seek needs the duration, and
// the information is the decoder's first message after the open (20 seconds
// at most). Headless (no windows), the player is synchronous: `load`, seeks
// and ticks wait for the decoder (20 seconds at most per message), so that
// tests and renders see the picture at the position.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gc/roots.h"
#include "media_audio/media_audio.h"
#include "media_decode/source.h"
#include "support/result.h"
#include "tavun.h"

namespace tavun::ui::video {

// ---- queues ----
// A first-in-first-out queue between one sending and one receiving end;
// capacity 0 is unbounded. Dropping either end disconnects the queue: the
// other side's next send or receive reports it instead of blocking.
template <class T>
struct QueueState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<T> items;
    size_t capacity = 0;
    bool sender_alive = true, receiver_alive = true;
};

enum class Recv { Got, Empty, TimedOut, Disconnected };

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&& o) {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { close(); }
    // Waits while the queue is full; false when the receiver is gone.
    bool send(T item) {
        std::unique_lock g(s_->lock);
        s_->changed.wait(g, [&] {
            return !s_->receiver_alive || s_->capacity == 0 || s_->items.size() < s_->capacity;
        });
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(item));
        s_->changed.notify_all();
        return true;
    }

private:
    void close() {
        if (!s_) return;
        std::lock_guard g(s_->lock);
        s_->sender_alive = false;
        s_->changed.notify_all();
    }
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&& o) {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }
    // Without waiting (wait_ms 0), up to wait_ms, or without limit (< 0).
    // Items still queued are taken even after the sender has gone.
    Recv receive(T& out, int64_t wait_ms) {
        std::unique_lock g(s_->lock);
        auto ready = [&] { return !s_->items.empty() || !s_->sender_alive; };
        if (wait_ms < 0) s_->changed.wait(g, ready);
        else if (wait_ms > 0 && !s_->changed.wait_for(g, std::chrono::milliseconds(wait_ms), ready))
            return Recv::TimedOut;
        if (!s_->items.empty()) {
            out = std::move(s_->items.front());
            s_->items.pop_front();
            s_->changed.notify_all();
            return Recv::Got;
        }
        return s_->sender_alive ? Recv::Empty : Recv::Disconnected;
    }

private:
    void close() {
        if (!s_) return;
        std::lock_guard g(s_->lock);
        s_->receiver_alive = false;
        s_->items.clear();
        s_->changed.notify_all();
    }
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity) {
    auto s = std::make_shared<QueueState<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---- messages ----
struct SeekCommand {
    uint64_t target_ms = 0;
    uint64_t generation = 0;
};

struct DecoderMessage {
    enum Kind { Info, Frame, End, Error } kind = End;
    media_decode::VideoInfo info;                // Info
    std::vector<media_decode::AudioChunk> audio;  // Frame
    media_decode::VideoFrame frame;               // Frame
    uint64_t generation = 0;                      // Frame, End
    std::string error;                            // Error
};

// How the decoder thread opens a source; `media_decode::open` unless a
// test sets another (an empty function restores it).
using SourceOpener = std::function<support::TextResult<std::unique_ptr<media_decode::VideoSource>>(
    const std::string& src, std::optional<double> fps)>;
void set_source_opener(SourceOpener opener);

// ---- events ----
// A callback slot: set when the stored value is neither absent nor null.
struct Slot {
    bool set = false;
    Pval value = Pval{0, TAVUN_T_NULL};
};

struct VideoEvent {
    Pval callback;
    std::vector<Pval> args;
};

// Appends an event to the thread's pending list when the slot is set.
void queue_event(const Slot& slot, std::vector<Pval> args);
// The thread's pending events (tests read them before a flush).
const std::vector<VideoEvent>& pending_events();
// Takes the pending list and calls each callback in order; events queued by
// the callbacks wait for the next flush. When any ran, the UI is marked
// changed.
void flush_events();

// The time text: whole seconds as "m:ss", from an hour on "h:mm:ss";
// negative and NaN give 0:00, values beyond the 64-bit range saturate.
std::string fmt_time(double ms);

// ---- the player ----
class Player {
public:
    Player(std::string src, std::optional<double> fps, bool headless);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // (Re)opens `src` with a new decoder thread and resets the playback
    // state; callbacks and options are kept.
    void load();
    void play();
    void pause();
    void toggle();
    // `user`: asked for by the user or a script (queues a time update).
    void seek_to(bool user, double target_ms);
    // Applies decoder messages; `block` waits up to 20 s per message.
    void pump(bool block);
    void sync_audio();
    void set_error(const std::string& message);
    // One UI tick of `elapsed_ms`.
    void tick(double elapsed_ms);

    double duration_ms() const;
    double frame_ms() const;
    Pval info_array() const;
    std::string state_text() const;
    // "error", "loading", "playing", "ended" or "paused".
    const char* state_word() const;

    std::optional<double> fps_option;
    Slot on_state_change, on_ready, on_time_update, on_ended, on_error, on_play, on_pause;
    std::optional<media_decode::VideoInfo> info;
    std::optional<Sender<SeekCommand>> commands;
    std::optional<Receiver<DecoderMessage>> messages;
    std::unique_ptr<media_audio::AudioPlayer> audio;
    std::unique_ptr<media_audio::StreamOutput> stream_audio;
    bool stream_audible = false;
    std::string src;
    std::deque<DecoderMessage> backlog;
    std::optional<std::string> error;
    std::optional<std::string> poster;
    uint64_t generation = 0;
    double position_ms = 0.0;
    double rate = 1.0;
    double volume = 1.0;
    std::optional<media_decode::VideoFrame> shown_frame;
    std::optional<media_decode::VideoFrame> pending_frame;
    double last_time_update_ms = -1.0;
    double last_audio_rate = 1.0;
    float last_gain = 1.0f;
    float stream_gain = 1.0f;
    bool playing = false;
    bool ended = false;
    bool looping = false;
    bool muted = false;
    bool autoplay = false;
    bool decoder_ended = false;
    bool awaiting_frame = true;
    bool ready_fired = false;
    bool headless = false;
    bool audio_running = false;

private:
    void apply(DecoderMessage m);
    void fire_ready();
};

// ---- the per-thread table (by widget id) ----
// Builds, loads and registers a player; one already under the id is dropped.
Player& create(uint64_t id, std::string src, std::optional<double> fps, bool headless);
void remove(uint64_t id);
// Runs `f` on the widget's player, if any, with the table borrowed; a
// re-entrant borrow ends the process. Answers whether there was a player.
bool with_player(uint64_t id, const std::function<void(Player&)>& f);
// The per-tick update of every player.
void advance(uint64_t elapsed_ms);
bool needs_ticks();
// The source size once known and both above 0; 320 x 180 otherwise.
std::pair<int32_t, int32_t> natural_size(uint64_t id);
size_t player_count();
// Every player's callbacks and the pending events as roots of the thread.
void publish_roots(tavun::gc::PublishedRoots& roots);

}  // namespace tavun::ui::video
