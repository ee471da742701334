// The script methods of a Video widget. Arguments are read before the player
// table is borrowed (a cast may run script code); the events a method causes
// are delivered after the borrow ends, before the method returns.
#include "ui/video/methods.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>

#include "ui/api/args.h"
#include "ui/mod/frame.h"
#include "ui/video/player.h"
#include "value/pval.h"

namespace tavun::ui::video {

namespace {

// Compares whole strings exactly, so the name must already be lower-cased: "onReady" would match
// nothing.
bool in(std::string_view n, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// Several spellings share one slot, so setting "onloaded" after "onready" replaces the first
// handler rather than adding a second. A null member pointer means the name is no callback, and
// call_method then reports it as unknown.
Slot Player::*callback_slot(std::string_view n) {
    if (n == "onstatechange") return &Player::on_state_change;
    if (in(n, {"onready", "onloaded", "onloadedmetadata"})) return &Player::on_ready;
    if (in(n, {"ontimeupdate", "onprogress"})) return &Player::on_time_update;
    if (in(n, {"onend", "onended", "oncomplete"})) return &Player::on_ended;
    if (n == "onerror") return &Player::on_error;
    if (n == "onplay") return &Player::on_play;
    if (n == "onpause") return &Player::on_pause;
    return nullptr;
}

}  // namespace

// The flag lives in the widget's kind, not in the Player, so it works before a player exists and
// survives a reload. An unknown id changes nothing.
void set_controls(uint64_t id, bool on) {
    with_context([&](UiContext& c) {
        if (WidgetNode* w = c.find(id))
            if (auto* v = std::get_if<kinds::Video>(&w->kind)) v->controls = on;
    });
}

bool controls(uint64_t id) {
    return with_context([&](UiContext& c) {
        const WidgetNode* w = c.find(id);
        const auto* v = w ? std::get_if<kinds::Video>(&w->kind) : nullptr;
        return v && v->controls;
    });
}

std::optional<Pval> call_method(uint64_t id, std::string_view n, const Pval* args, uint32_t count, Pval receiver) {
    using namespace value;
    // The flush runs even when the widget has no player. The pending list is shared by the thread,
    // so it may also deliver events that other players queued.
    auto act = [&](const std::function<void(Player&)>& f) -> std::optional<Pval> {
        with_player(id, f);
        flush_events();
        return receiver;
    };
    // A query: `f` gives the answer with a player, `none` without one.
    auto query = [&](Pval none, const std::function<Pval(Player&)>& f) -> std::optional<Pval> {
        Pval out = none;
        with_player(id, [&](Player& p) { out = f(p); });
        return out;
    };

    if (n == "play") return act([](Player& p) { p.play(); });
    if (n == "pause") return act([](Player& p) { p.pause(); });
    if (in(n, {"toggle", "toggleplay", "toggleplayback"})) return act([](Player& p) { p.toggle(); });
    if (n == "stop")
        return act([](Player& p) {
            // Pausing first lets sync_audio stop the sound and clear audio_running; otherwise
            // seek_to would restart running audio at 0. It also puts "onpause" ahead of the time
            // update.
            p.pause();
            p.seek_to(true, 0);
        });
    if (in(n, {"seek", "settime", "setposition", "setcurrenttime"})) {
        // Scripts count in seconds and the player in milliseconds: seek(1.5) becomes 1500.
        // Negative, NaN and too large values are left for seek_to to bound.
        const double s = api::float_arg(args, count, 0, 0);
        return act([&](Player& p) { p.seek_to(true, s * 1000); });
    }
    if (in(n, {"seekframe", "setframe"})) {
        const int64_t i = std::max<int64_t>(api::int_arg(args, count, 0, 0), 0);
        return act([&](Player& p) { p.seek_to(true, double(i) * p.frame_ms()); });
    }
    if (in(n, {"gettime", "getposition", "getcurrenttime"}))
        return query(floating(0), [](Player& p) { return floating(p.position_ms / 1000); });
    if (n == "getduration") return query(floating(0), [](Player& p) { return floating(p.duration_ms() / 1000); });
    if (in(n, {"getframe", "getframeindex"}))
        return query(integer(-1), [](Player& p) {
            // No picture has been shown since the last load. After a windowed seek the old
            // picture's index is still reported until the new one arrives.
            if (!p.shown_frame) return integer(-1);
            // Rounding absorbs uneven timestamps: a pts of 83 at 42 ms a frame gives 1.98, so
            // frame 2, where truncation would give 1.
            return integer(static_cast<int64_t>(std::round(double(p.shown_frame->pts_ms) / p.frame_ms())));
        });
    if (in(n, {"mute", "setmuted"})) {
        // The default is true, so a bare mute() mutes and mute(false) unmutes.
        const bool b = api::bool_arg(args, count, 0, true);
        // Only the flag changes here. The gain reaches the audio outputs at the next sync_audio,
        // which every tick runs; volume and rate work the same way.
        return act([&](Player& p) { p.muted = b; });
    }
    if (n == "unmute") return act([](Player& p) { p.muted = false; });
    if (n == "ismuted") return query(boolean(false), [](Player& p) { return boolean(p.muted); });
    if (in(n, {"setloop", "setlooping"})) {
        const bool b = api::bool_arg(args, count, 0, true);
        return act([&](Player& p) { p.looping = b; });
    }
    if (in(n, {"isloop", "getloop", "islooping"}))
        return query(boolean(false), [](Player& p) { return boolean(p.looping); });
    if (n == "setvolume") {
        double v = api::float_arg(args, count, 0, 1.0);
        // NaN needs its own test because clamp would pass it through. Otherwise 2 becomes 1 and -1
        // becomes 0.
        v = std::isnan(v) ? 1.0 : std::clamp(v, 0.0, 1.0);
        return act([&](Player& p) { p.volume = v; });
    }
    if (n == "getvolume") return query(floating(1.0), [](Player& p) { return floating(p.volume); });
    if (in(n, {"setrate", "setspeed", "setplaybackrate"})) {
        double r = api::float_arg(args, count, 0, 1.0);
        // The lower bound keeps the clock moving: setrate(0) gives 0.0625, not a standstill.
        r = std::isnan(r) ? 1.0 : std::clamp(r, 0.0625, 16.0);
        return act([&](Player& p) { p.rate = r; });
    }
    if (in(n, {"getrate", "getspeed", "getplaybackrate"}))
        return query(floating(1.0), [](Player& p) { return floating(p.rate); });
    if (n == "setautoplay") {
        const bool b = api::bool_arg(args, count, 0, true);
        return act([&](Player& p) {
            p.autoplay = b;
            // Starts at once only if the source is known and still at its beginning. If the
            // information has yet to come, the player's apply starts playback when it arrives.
            if (b && p.info && !p.ended && p.position_ms == 0) p.play();
        });
    }
    if (in(n, {"setcontrols", "showcontrols"})) {
        set_controls(id, api::bool_arg(args, count, 0, true));
        flush_events();
        return receiver;
    }
    if (n == "hascontrols") return boolean(controls(id));
    if (in(n, {"load", "open", "setsrc", "setsource"})) {
        const std::string src = api::string_arg(args, count, 0, "");
        return act([&](Player& p) {
            // An empty or missing argument keeps the present source, so a bare load() reopens it.
            if (!src.empty()) p.src = src;
            p.load();
        });
    }
    if (in(n, {"getsrc", "getsource"})) return query(empty_string(), [](Player& p) { return from_str(p.src); });
    if (n == "setposter") {
        const std::string path = api::string_arg(args, count, 0, "");
        return act([&](Player& p) {
            if (path.empty()) p.poster.reset();
            else p.poster = path;
        });
    }
    if (in(n, {"setfps", "setframerate"})) {
        double f = api::float_arg(args, count, 0, 24);
        f = std::isnan(f) ? 24 : std::max(f, 0.1);
        return act([&](Player& p) {
            // The decoder reads the frame rate only when it opens the source, hence the reload,
            // which also returns the position to 0 and stops playback.
            p.fps_option = f;
            p.load();
        });
    }
    if (in(n, {"getinfo", "getmetadata"})) return query(null(), [](Player& p) { return p.info_array(); });
    if (in(n, {"getvideowidth", "getvideoheight"})) {
        // natural_size borrows the table itself, so it must stay outside with_player, where a
        // second borrow aborts the process.
        const auto [w, h] = natural_size(id);
        return integer(n == "getvideowidth" ? w : h);
    }
    if (in(n, {"getvideosize", "getnaturalsize"})) {
        const auto [w, h] = natural_size(id);
        Pval a = tavun_new_array();
        a = tavun_array_push(a, integer(w));
        a = tavun_array_push(a, integer(h));
        return a;
    }
    if (n == "isplaying") return query(boolean(false), [](Player& p) { return boolean(p.playing); });
    // The plain opposite of playing: also true while a source loads, after the end and after an
    // error.
    if (n == "ispaused") return query(boolean(true), [](Player& p) { return boolean(!p.playing); });
    if (n == "isended") return query(boolean(false), [](Player& p) { return boolean(p.ended); });
    if (in(n, {"isready", "isloaded"})) return query(boolean(false), [](Player& p) { return boolean(p.info.has_value()); });
    if (n == "geterror")
        return query(null(), [](Player& p) { return p.error ? from_str(*p.error) : null(); });
    if (n == "getstate") return query(from_str("idle"), [](Player& p) { return from_str(p.state_word()); });
    // Tested last, after the other names have failed. A handler set for "onready" once the source
    // is known is not called here but at the next tick, and only if none has fired since the last
    // load.
    if (Slot Player::*slot = callback_slot(n)) {
        const Pval cb = api::callback_arg(args, count, 0);
        with_player(id, [&](Player& p) {
            // A null or absent argument clears the slot, which is how a script removes a handler.
            p.*slot = type_code(cb) > 1 ? Slot{true, cb} : Slot{};
        });
        flush_events();
        return receiver;
    }
    // Differs from an answer holding a null value: here the name itself was not recognised.
    return std::nullopt;
}

}  // namespace tavun::ui::video
