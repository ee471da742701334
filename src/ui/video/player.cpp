/*
 * Plays each widget's video by pairing a detached decoder thread with a Player owned by the script
 * thread. Pictures come one way through a bounded queue and seeks go the other way. A tick moves
 * the clock, then pump feeds messages through apply into pending_frame, and from there into
 * shown_frame once the position reaches the picture's pts. Player code never calls script: it
 * appends to the thread's pending list, and flush_events must run after the table borrow has
 * ended.
 */
#include "ui/video/player.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "media_decode/sources.h"
#include "sandbox/sandbox.h"
#include "support/script_local.h"
#include "stream/receive.h"
#include "ui/mod/notify.h"
#include "value/pval.h"

namespace tavun::ui::video {

namespace {

// Counted anew for each message, so a slow source that keeps delivering does not time out.
constexpr int64_t BLOCK_WAIT_MS = 20000;
constexpr const char* TIMEOUT_TEXT = "timed out waiting for the video decoder";

std::mutex opener_lock;
// Hands out a bare reference, so both users hold opener_lock while they touch it.
SourceOpener& opener_slot() {
    static SourceOpener opener;
    return opener;
}

// Returns a copy, so a decoder thread keeps the opener it started with when another is set later.
SourceOpener current_opener() {
    std::lock_guard g(opener_lock);
    return opener_slot();
}

// Negative and NaN give 0; values beyond the range saturate.
uint64_t to_u64(double v) {
    // Written as a negation because every comparison with NaN is false, which sends NaN here too.
    if (!(v > 0)) return 0;
    // As a double this literal is 2^64, and casting that or more to uint64_t is undefined.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// Runs on its own thread and owns all its arguments, since it may outlive the Player that started
// it. It shares nothing with the Player but the two queues; returning drops both ends, which the
// player sees as a disconnection.
void decoder_main(std::string src, std::optional<double> fps, SourceOpener open, Receiver<SeekCommand> commands,
                  Sender<DecoderMessage> messages) {
    pthread_setname_np(pthread_self(), "tavun-video");
    auto opened = open ? open(src, fps) : media_decode::open(src, fps);
    if (!opened) {
        DecoderMessage m;
        m.kind = DecoderMessage::Error;
        m.error = opened.error();
        messages.send(std::move(m));
        return;
    }
    std::unique_ptr<media_decode::VideoSource> source = opened.take();
    {
        DecoderMessage m;
        m.kind = DecoderMessage::Info;
        m.info = source->info();
        // A failed send means the player was reloaded or destroyed, so there is nobody left to
        // decode for.
        if (!messages.send(std::move(m))) return;
    }
    // Equals the 0 that load gives the player, so pictures decoded before any seek are accepted.
    uint64_t generation = 0;
    auto seek = [&](const SeekCommand& c) {
        generation = c.generation;
        auto r = source->seek(c.target_ms);
        if (r) return true;
        DecoderMessage m;
        m.kind = DecoderMessage::Error;
        m.error = r.error();
        return messages.send(std::move(m));
    };
    for (;;) {
        SeekCommand c;
        // Polled before every picture without waiting. The continue below works off all queued
        // seeks first, so no picture is decoded between two of them.
        Recv got = commands.receive(c, 0);
        if (got == Recv::Disconnected) return;
        if (got == Recv::Got) {
            if (!seek(c)) return;
            continue;
        }
        auto next = source->next_frame();
        // Three outcomes: a picture, a good result without one (the end), or a failure.
        if (next && *next) {
            DecoderMessage m;
            m.kind = DecoderMessage::Frame;
            // Sound travels in the same message as its picture, so a stale picture takes its sound
            // with it.
            m.audio = source->take_audio();
            m.frame = std::move(**next);
            m.generation = generation;
            if (!messages.send(std::move(m))) return;
            continue;
        }
        DecoderMessage m;
        if (next) {
            m.kind = DecoderMessage::End;
            m.generation = generation;
        } else {
            m.kind = DecoderMessage::Error;
            m.error = next.error();
        }
        messages.send(std::move(m));  // a failure shows as the disconnection below
        // Sleeps without limit after the end or a failure. The thread must stay alive here,
        // because looping and replaying are just another seek.
        if (commands.receive(c, -1) != Recv::Got) return;
        if (!seek(c)) return;
    }
}

// The pending events and the player table are the script thread's: a
// fiber's players and events are its thread's.
const support::ScriptLocal<std::vector<VideoEvent>> PENDING;

Pval set(Pval array, const char* key, Pval v) { return tavun_array_set(array, value::from_str(key), v); }

// The player table; every access goes through one borrow at a time.
struct Table {
    // The pointers keep each Player at a fixed address when the map rehashes.
    std::unordered_map<uint64_t, std::unique_ptr<Player>> players;
    bool borrowed = false;
};
const support::ScriptLocal<Table> PLAYERS;

// Code under a borrow holds a reference to a Player, which a nested create or remove could
// destroy; stopping the process is preferred to that. Script callbacks must therefore never run
// inside one.
struct Borrow {
    Borrow() {
        if (PLAYERS->borrowed) {
            std::fputs("tavun: the video player table was borrowed again while in use\n", stderr);
            std::abort();
        }
        PLAYERS->borrowed = true;
    }
    ~Borrow() { PLAYERS->borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
};

}  // namespace

void set_source_opener(SourceOpener opener) {
    std::lock_guard g(opener_lock);
    opener_slot() = std::move(opener);
}

// ---- events ----

void queue_event(const Slot& slot, std::vector<Pval> args) {
    // Decided when the event happens: a handler set afterwards does not receive it.
    if (!slot.set || type_code(slot.value) <= 1) return;
    PENDING->push_back(VideoEvent{slot.value, std::move(args)});
}

const std::vector<VideoEvent>& pending_events() { return *PENDING; }

void flush_events() {
    std::vector<VideoEvent> events;
    // Callbacks may call Video methods that queue more events. Swapping first keeps the list being
    // walked from growing under the loop.
    events.swap(*PENDING);
    for (const VideoEvent& e : events) invoke_ui_callback_n(e.callback, e.args.data(), e.args.size());
    if (!events.empty()) {
        notify_ui_updated();
        mark_mobile_dirty();
    }
}

std::string fmt_time(double ms) {
    uint64_t s = to_u64(std::floor(ms / 1000.0));
    char buf[64];
    // For example 3599999 ms gives "59:59" and 3725000 ms gives "1:02:05".
    if (s < 3600) std::snprintf(buf, sizeof buf, "%llu:%02llu", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", (unsigned long long)(s / 3600),
                      (unsigned long long)(s / 60 % 60), (unsigned long long)(s % 60));
    return buf;
}

// ---- the player ----

Player::Player(std::string source, std::optional<double> fps, bool is_headless)
    : fps_option(fps), src(std::move(source)), headless(is_headless) {}

// Nothing is joined: dropping the two queue ends disconnects the decoder thread, which then leaves
// by itself.
Player::~Player() = default;

void Player::load() {
    // Room for 3 messages limits how far the decoder runs ahead. The seek queue is unbounded so
    // that seek_to can never block on a decoder that is itself waiting for room.
    auto [msg_tx, msg_rx] = make_queue<DecoderMessage>(3);
    auto [cmd_tx, cmd_rx] = make_queue<SeekCommand>(0);
    // A local source (a file, a folder or a numbered sequence) is read only
    // where the sandbox lets the script read; a refusal is the player's error.
    std::optional<std::string> start_failure;
    if (!stream::receive::is_stream_url(src)) start_failure = sandbox::check_access(src, sandbox::Access::Read);
    if (!start_failure) {
        try {
            std::thread t(decoder_main, src, fps_option, current_opener(), std::move(cmd_rx), std::move(msg_tx));
            t.detach();
        } catch (const std::system_error& e) {
            start_failure = e.what();
        }
    }
    // The old ends go here, which disconnects the previous decoder thread.
    commands.emplace(std::move(cmd_tx));
    messages.emplace(std::move(msg_rx));
    backlog.clear();
    // Must agree with the starting value in decoder_main. Older messages cannot be confused with
    // new ones, as the old queue and the backlog are gone.
    generation = 0;
    info.reset();
    error.reset();
    playing = ended = false;
    position_ms = 0;
    shown_frame.reset();
    pending_frame.reset();
    decoder_ended = false;
    awaiting_frame = true;
    ready_fired = false;
    last_time_update_ms = -1.0;
    audio.reset();
    stream_audio.reset();
    stream_audible = false;
    audio_running = false;
    if (start_failure) {
        // Stored only now, because the resets above clear the error.
        error = *start_failure;
        awaiting_frame = false;
        return;
    }
    // With pictures at 0 and 40 ms this returns once 0 is shown and 40 is pending.
    if (headless) pump(true);
}

void Player::play() {
    if (error) return;
    // Playing from the end starts over. The seek is not marked as the user's, so it queues no time
    // update.
    if (ended || (info && duration_ms() > 0 && position_ms >= duration_ms())) seek_to(false, 0);
    // Events are queued only on a real change, so a second play() is silent to the script; pause
    // does the same.
    if (!playing) {
        playing = true;
        queue_event(on_play, {});
        queue_event(on_state_change, {value::from_str("playing")});
    }
    sync_audio();
}

void Player::pause() {
    if (playing) {
        playing = false;
        queue_event(on_pause, {});
        queue_event(on_state_change, {value::from_str("pause")});
    }
    sync_audio();
}

void Player::toggle() {
    if (playing) pause();
    else play();
}

void Player::seek_to(bool user, double target_ms) {
    // The duration bounds the target: before the source information has
    // arrived the seek waits for it (the decoder sends it first, after the
    // open), windowed or not.
    if (!info && !error) pump(true);
    const double duration = duration_ms();
    // An infinite target means "the end"; NaN, like a negative target, 0.
    if (std::isnan(target_ms)) target_ms = 0;
    if (std::isinf(target_ms)) target_ms = target_ms > 0 ? duration : 0;
    double target, decoder_target;
    if (info && duration > 0) {
        target = std::min(std::max(target_ms, 0.0), duration);
        // The decoder is sent 1 ms short of the end so that there is still a picture to find.
        // Seeking to 10000 in a 10000 ms video sets the position to 10000 and asks the decoder for
        // 9999.
        decoder_target = std::min(target, std::max(duration - 1, 0.0));
    } else {
        // Without a known duration only the lower bound applies.
        target = decoder_target = std::max(target_ms, 0.0);
    }
    position_ms = target;
    ended = false;
    // Raised before the command is sent and before the filter below, as both use the new number.
    generation += 1;
    pending_frame.reset();
    decoder_ended = false;
    awaiting_frame = true;
    // Sent before the queue is emptied, so a decoder released by the freed room finds the seek on
    // its next pass.
    if (commands) commands->send(SeekCommand{to_u64(decoder_target), generation});
    // Stale pictures go: what the backlog and the queue hold of older
    // generations (emptying the queue also frees a decoder waiting on it).
    std::deque<DecoderMessage> kept;
    auto keep = [&](DecoderMessage&& m) {
        // Info and Error messages pass whatever their generation; losing the Info would leave the
        // player loading.
        bool stale = (m.kind == DecoderMessage::Frame || m.kind == DecoderMessage::End) && m.generation != generation;
        if (!stale) kept.push_back(std::move(m));
    };
    // The backlog was received earlier than what the queue holds, so it goes first to keep the
    // order.
    for (DecoderMessage& m : backlog) keep(std::move(m));
    if (messages) {
        // What the queue holds now: its 3 messages and the one a waiting
        // decoder hands in as room frees up. Taking more would chase a fast
        // decoder's new pictures without end.
        DecoderMessage m;
        for (int i = 0; i < 4 && messages->receive(m, 0) == Recv::Got; ++i) keep(std::move(m));
    }
    backlog = std::move(kept);
    if (headless) {
        // pump picks the picture by position_ms, so the position stands at the decoder's target
        // during the wait and takes its exact value afterwards.
        position_ms = decoder_target;
        pump(true);
        position_ms = target;
    }
    if (audio_running && audio) audio->play(std::max(position_ms, 0.0), rate);
    if (user) {
        // Restarts the 250 ms spacing used by tick, which would otherwise soon report the same
        // position again.
        last_time_update_ms = position_ms;
        queue_event(on_time_update, {value::floating(position_ms / 1000.0)});
    }
}

// Takes messages until the picture for the position is settled: the next one lies ahead, the
// decoder has ended, an error is set or nothing more arrives. At position 100 with pictures at 0,
// 40, 80 and 120, it ends with 80 shown and 120 pending; 0 and 40 are passed over.
void Player::pump(bool block) {
    if (!messages) return;
    // While the loop runs the member is empty, so a nested pump would return at once.
    std::optional<Receiver<DecoderMessage>> rx = std::move(messages);
    messages.reset();
    while (!error) {
        if (info) {
            if (pending_frame && position_ms >= static_cast<double>(pending_frame->pts_ms)) {
                shown_frame = std::move(pending_frame);
                pending_frame.reset();
                awaiting_frame = false;
                continue;
            }
            if (pending_frame) break;
            if (decoder_ended) {
                awaiting_frame = false;
                break;
            }
        }
        DecoderMessage m;
        if (!backlog.empty()) {
            m = std::move(backlog.front());
            backlog.pop_front();
        } else {
            Recv got = rx->receive(m, block ? BLOCK_WAIT_MS : 0);
            if (got == Recv::Empty || got == Recv::Disconnected) break;
            if (got == Recv::TimedOut) {
                set_error(TIMEOUT_TEXT);
                break;
            }
        }
        apply(std::move(m));
    }
    if (!messages) messages = std::move(rx);
}

void Player::apply(DecoderMessage m) {
    switch (m.kind) {
    case DecoderMessage::Info: {
        if (m.info.has_audio && !headless) {
            // Stream sound arrives in chunks with the pictures and is submitted from here, while
            // for other sources the audio player is given the source itself. Headless players get
            // neither.
            if (m.info.kind == "stream") {
                stream_audio = media_audio::StreamOutput::spawn();
                stream_audible = false;
                if (stream_audio) stream_audio->configure(false, stream_gain);
            } else {
                audio = media_audio::AudioPlayer::spawn(src);
                audio_running = false;
            }
        }
        info = std::move(m.info);
        if (autoplay && !playing) {
            playing = true;
            queue_event(on_play, {});
            queue_event(on_state_change, {value::from_str("playing")});
        }
        sync_audio();
        break;
    }
    case DecoderMessage::Frame:
        // Pictures from before the latest seek end here. Once the information is known, pump
        // fetches messages only while pending_frame is empty, so no waiting picture is
        // overwritten.
        if (m.generation == generation) {
            if (stream_audio && stream_audible) stream_audio->submit(std::move(m.audio));
            pending_frame = std::move(m.frame);
        }
        break;
    case DecoderMessage::End:
        // An End from before a seek must not finish the playback that follows it.
        if (m.generation == generation) decoder_ended = true;
        break;
    case DecoderMessage::Error: set_error(m.error); break;
    }
}

// Brings the outputs in line with playing, rate, volume and muted. It compares with the values
// last sent, so calling it on every tick is cheap and repeats no command.
void Player::sync_audio() {
    const float gain = muted ? 0.0f : static_cast<float>(volume);
    const bool rate_one = std::fabs(rate - 1) < 1e-6;
    // Sound plays for rates from 0.5 to 2 only, and stream sound only at 1. At rate 4 the audio is
    // paused and tick moves the clock alone: 16 ms elapsed advance it by 64.
    const bool wanted = playing && (rate_one || (rate >= 0.5 && rate <= 2.0));
    if (stream_audio) {
        const bool audible = playing && rate_one && gain > 0;
        if (audible != stream_audible || std::fabs(gain - stream_gain) > 0.001f) {
            stream_audible = audible;
            stream_gain = gain;
            stream_audio->configure(audible, gain);
        }
    }
    if (audio) {
        if (std::fabs(gain - last_gain) > 0.001f) {
            last_gain = gain;
            audio->set_volume(gain);
        }
        if (wanted && (!audio_running || rate != last_audio_rate)) {
            audio->play(std::max(position_ms, 0.0), rate);
            last_audio_rate = rate;
        }
        if (!wanted && audio_running) audio->pause();
        audio_running = wanted;
    }
}

void Player::set_error(const std::string& message) {
    // The first error stays until load clears it; later ones are ignored and queue no events.
    if (error) return;
    error = message;
    playing = false;
    awaiting_frame = false;
    queue_event(on_error, {value::from_str(message)});
    queue_event(on_state_change, {value::from_str("error")});
}

// Fires once per load, and only when a handler exists, so one set late is still told. tick calls
// it before pump for information already there, and after it for information that has just come.
void Player::fire_ready() {
    if (info && !ready_fired && on_ready.set) {
        ready_fired = true;
        queue_event(on_ready, {info_array()});
    }
}

void Player::tick(double elapsed_ms) {
    fire_ready();
    sync_audio();
    if (playing && info) {
        std::optional<double> clock;
        if (audio && audio_running) clock = audio->clock_ms();
        // The audio clock leads while sound runs, which keeps the pictures in step with it.
        position_ms = clock ? *clock : position_ms + rate * elapsed_ms;
    }
    pump(headless);
    fire_ready();
    if (!playing) return;
    const double duration = duration_ms();
    if (info && duration > 0 && position_ms >= duration) {
        // Windowed, the end counts only when the decoder has finished and its last picture has
        // been shown; until then the position is held at the duration.
        if ((decoder_ended && !pending_frame) || headless) {
            if (looping) {
                // Keeps the overshoot: position 1030 in a 1000 ms video continues at 30. A loop
                // queues no ended event.
                seek_to(false, std::fmod(position_ms, duration));
            } else {
                position_ms = duration;
                playing = false;
                ended = true;
                // Must follow playing = false, or the sound would be kept running.
                sync_audio();
                queue_event(on_time_update, {value::floating(duration / 1000.0)});
                queue_event(on_ended, {});
                queue_event(on_state_change, {value::from_str("ended")});
                return;
            }
        } else {
            position_ms = duration;
        }
    }
    // The absolute value also catches the jump back of a loop. After a load the last value is -1,
    // so the first update comes at 249 ms.
    if (std::fabs(position_ms - last_time_update_ms) >= 250) {
        last_time_update_ms = position_ms;
        queue_event(on_time_update, {value::floating(position_ms / 1000.0)});
    }
}

double Player::duration_ms() const { return info ? static_cast<double>(info->duration_ms) : 0.0; }

// The minimum of 1 keeps the division in the frame index query away from zero.
double Player::frame_ms() const { return info ? std::max(static_cast<double>(info->frame_ms), 1.0) : 40.0; }

Pval Player::info_array() const {
    Pval a = tavun_new_array();
    if (!info) return a;
    a = set(a, "width", value::integer(info->width));
    a = set(a, "height", value::integer(info->height));
    a = set(a, "duration", value::floating(static_cast<double>(info->duration_ms) / 1000.0));
    a = set(a, "fps", value::floating(std::round(info->fps * 100.0) / 100.0));
    a = set(a, "frames", info->frames ? value::integer(static_cast<int64_t>(*info->frames)) : value::null());
    a = set(a, "format", value::from_str(info->kind));
    a = set(a, "hasAudio", value::boolean(info->has_audio));
    return a;
}

// The order decides: an error hides everything else, and a player told to play before its
// information has come still reads "loading".
const char* Player::state_word() const {
    if (error) return "error";
    if (!info) return "loading";
    if (playing) return "playing";
    if (ended) return "ended";
    return "paused";
}

std::string Player::state_text() const {
    return std::string(state_word()) + " " + fmt_time(position_ms) + " / " + fmt_time(duration_ms());
}

// ---- the table ----

Player& create(uint64_t id, std::string src, std::optional<double> fps, bool headless) {
    auto p = std::make_unique<Player>(std::move(src), fps, headless);
    // Loaded before the borrow, as a headless load can wait long for the decoder. The returned
    // reference holds only until the id is replaced or removed.
    p->load();
    Borrow b;
    auto& slot = PLAYERS->players[id];
    slot = std::move(p);
    return *slot;
}

void remove(uint64_t id) {
    // Declared outside the block so that the Player is destroyed after the borrow ends. Events it
    // has already queued are still delivered, since they hold the callback itself.
    std::unique_ptr<Player> gone;
    {
        Borrow b;
        auto it = PLAYERS->players.find(id);
        if (it == PLAYERS->players.end()) return;
        gone = std::move(it->second);
        PLAYERS->players.erase(it);
    }
}

bool with_player(uint64_t id, const std::function<void(Player&)>& f) {
    Borrow b;
    auto it = PLAYERS->players.find(id);
    if (it == PLAYERS->players.end()) return false;
    f(*it->second);
    return true;
}

// Ticks only queue events, so the map cannot change during the walk; the caller has to flush
// afterwards.
void advance(uint64_t elapsed_ms) {
    Borrow b;
    for (auto& [id, p] : PLAYERS->players) p->tick(static_cast<double>(elapsed_ms));
}

bool needs_ticks() {
    Borrow b;
    for (auto& [id, p] : PLAYERS->players) {
        if (p->error) continue;
        // A paused player still needs ticks while it waits for a picture or has an unfired ready
        // handler.
        if (p->playing || !p->info || p->awaiting_frame || (!p->ready_fired && p->on_ready.set)) return true;
    }
    return false;
}

std::pair<int32_t, int32_t> natural_size(uint64_t id) {
    std::pair<int32_t, int32_t> size{320, 180};
    with_player(id, [&](Player& p) {
        if (p.info && p.info->width > 0 && p.info->height > 0)
            size = {static_cast<int32_t>(std::min<uint32_t>(p.info->width, INT32_MAX)),
                    static_cast<int32_t>(std::min<uint32_t>(p.info->height, INT32_MAX))};
    });
    return size;
}

// Takes no Borrow, so it can run while the table is in use. A new Slot member of Player must be
// added to the list below, or its callback is not kept alive.
void publish_roots(tavun::gc::PublishedRoots& roots) {
    // Found, never made: a publication may run while the thread ends.
    const Table* players = PLAYERS.find();
    const std::vector<VideoEvent>* pending = PENDING.find();
    if (players)
        for (const auto& [id, p] : players->players)
        for (const Slot* s : {&p->on_state_change, &p->on_ready, &p->on_time_update, &p->on_ended, &p->on_error,
                              &p->on_play, &p->on_pause})
                if (s->set) roots.pin(s->value);
    if (pending)
        for (const VideoEvent& e : *pending) {
            roots.pin(e.callback);
            for (const Pval& a : e.args) roots.pin(a);
        }
}

size_t player_count() {
    Borrow b;
    return PLAYERS->players.size();
}

}  // namespace tavun::ui::video
