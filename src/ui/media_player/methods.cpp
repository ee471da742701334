// The script methods of media players: setters change the record in both
// modes; a native player gets every other call forwarded to its Video
// widget, a page player sends page commands.
#include <algorithm>
#include <cmath>
#include <utility>

#include "diag/diag.h"
#include "persist/persist.h"
#include "ui/media_player/media_player.h"
#include "ui/video/methods.h"
#include "ui/video/player.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::media_player {

namespace {

// The right-hand names must be final ones: canonical looks a name up once, so an alias pointing to
// another alias would stop halfway. "setspeed" gives "setrate". The keys are lowercase because
// call_method receives names that way.
constexpr std::pair<std::string_view, std::string_view> ALIASES[] = {
    {"load", "setsource"},          {"open", "setsource"},          {"setsrc", "setsource"},
    {"getsrc", "getsource"},        {"setfps", "setframerate"},     {"settime", "seek"},
    {"setposition", "seek"},        {"setcurrenttime", "seek"},     {"gettime", "getcurrenttime"},
    {"getposition", "getcurrenttime"}, {"getloop", "isloop"},       {"islooping", "isloop"},
    {"setlooping", "setloop"},      {"setspeed", "setrate"},        {"setplaybackrate", "setrate"},
    {"getspeed", "getrate"},        {"getplaybackrate", "getrate"}, {"onloaded", "onready"},
    {"onloadedmetadata", "onready"}, {"isloaded", "isready"},       {"onend", "onended"},
    {"oncomplete", "onended"},      {"onprogress", "ontimeupdate"}, {"getmetadata", "getinfo"},
    {"showcontrols", "setcontrols"}, {"toggleplay", "toggle"},      {"toggleplayback", "toggle"},
    {"getnaturalsize", "getvideosize"},
};

// A name outside the table comes back unchanged; one that call_method does not handle either ends
// in its final nullopt.
std::string_view canonical(std::string_view n) {
    for (const auto& [alias, name] : ALIASES)
        if (n == alias) return name;
    return n;
}

bool in(std::string_view n, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// The callback runs while the table is borrowed, so call_method copies fields into locals and
// calls set_source, send_command or set_state only after this has returned.
bool with(uint64_t id, const std::function<void(Player&)>& f) { return with_record(id, f); }

constexpr const char* FRAME_WARNING = "Frame addressing requires an indexed video source";

}  // namespace

// Works in stages whose order matters: a new source is applied, the mode is read, callbacks and
// setters change the record, a native player's call is forwarded, and what remains is answered for
// the page. Setters and actions return the receiver so that calls can be chained.
std::optional<Pval> call_method(uint64_t id, std::string_view lowered, const Pval* args, uint32_t count,
                                Pval receiver) {
    if (!exists(id)) return std::nullopt;
    // With null args the count is forced to 0, so args[0] is not read.
    if (!args) count = 0;
    const std::string_view n = canonical(lowered);
    const bool has_arg = count > 0;
    const Pval a0 = has_arg ? args[0] : value::null();
    auto flag = [&] { return !has_arg || value::is_truthy(a0); };
    // A missing argument reads as 0.0 here but as true in flag: seek() goes to the start and
    // setvolume() gives 0, while mute() mutes.
    auto number = [&] { return has_arg && type_code(a0) > 1 ? value::to_float(a0) : 0.0; };
    auto text = [&] { return has_arg && type_code(a0) > 1 ? value::to_string_lossy(a0) : std::string(); };

    if (n == "setsource") {
        set_source(id, text());
        return receiver;
    }
    // The new source is applied before the mode is read below, because it decides between page and
    // native playback. The flag keeps "play" from loading the same source a second time.
    bool play_with_source = false;
    if (n == "play" && has_arg && type_code(a0) > 1) {
        set_source(id, text());
        play_with_source = true;
    }
    bool native = false;
    with(id, [&](Player& p) { native = p.native; });
    if (in(n, {"onready", "onended", "onerror", "onpause", "onplay", "ontimeupdate", "onstatechange"})) {
        // "onended" is stored under "ended". An event holds one callback: a later registration
        // replaces it, and a call without a value removes it.
        const std::string key(n.substr(2));
        const bool given = has_arg && type_code(a0) > 1;
        const Pval kept = given ? persist::persist_value(a0) : value::null();
        with(id, [&](Player& p) {
            if (given) p.callbacks[key] = kept;
            else p.callbacks.erase(key);
        });
        if (native) video::call_method(id, n, args, count, receiver);
        return receiver;
    }
    // Setters: the record in both modes.
    bool volume_setter = false, settings_setter = false;
    // The setters do not return here. They change the record first, then the native player gets
    // the call forwarded, or the page gets a command from send_volume or send_settings, which take
    // just the id.
    if (in(n, {"mute", "setmuted"})) {
        const bool b = flag();
        with(id, [&](Player& p) { p.muted = b; });
        volume_setter = true;
    } else if (n == "unmute") {
        with(id, [&](Player& p) { p.muted = false; });
        volume_setter = true;
    } else if (n == "setvolume") {
        double v = number();
        // NaN fails both comparisons in clamp and would pass through, hence the test before it.
        // 1.7 becomes 1.0.
        v = std::isnan(v) ? 1.0 : std::clamp(v, 0.0, 1.0);
        with(id, [&](Player& p) { p.volume = v; });
        volume_setter = true;
    } else if (n == "setrate") {
        double r = number();
        // The lower bound is above zero, so setrate(0) and setrate() both give 0.0625.
        r = std::isnan(r) ? 1.0 : std::clamp(r, 0.0625, 16.0);
        with(id, [&](Player& p) { p.rate = r; });
        settings_setter = true;
    } else if (n == "setloop") {
        const bool b = flag();
        with(id, [&](Player& p) { p.loop = b; });
        settings_setter = true;
    } else if (n == "setcontrols") {
        const bool b = flag();
        with(id, [&](Player& p) { p.controls = b; });
        settings_setter = true;
    } else if (n == "setautoplay") {
        const bool b = flag();
        with(id, [&](Player& p) { p.autoplay = b; });
        settings_setter = true;
    } else if (n == "setposter") {
        const std::string t = text();
        with(id, [&](Player& p) { p.poster = t; });
        settings_setter = true;
    } else if (n == "setframerate") {
        double f = number();
        f = std::isnan(f) ? 0.1 : std::max(f, 0.1);
        with(id, [&](Player& p) { p.fps = f; });
    }
    if (n == "canseekframe") {
        bool seekable = false;
        if (native)
            video::with_player(id, [&](video::Player& p) { seekable = p.info && p.info->kind != "stream"; });
        return value::boolean(seekable);
    }
    // Answered ahead of the forwarding so that both modes share it: the page's reported
    // seekability or a non-zero native duration is enough.
    if (n == "canseek") {
        bool seekable = false, has_duration = false;
        with(id, [&](Player& p) { seekable = p.seekable; });
        video::with_player(id, [&](video::Player& p) { has_duration = p.info && p.info->duration_ms != 0; });
        return value::boolean(seekable || has_duration);
    }
    if (native) return video::call_method(id, n, args, count, receiver);

    // The page player.
    if (volume_setter) {
        send_volume(id);
        return receiver;
    }
    if (settings_setter) {
        send_settings(id);
        return receiver;
    }
    // A page player has no frame index, so these only warn, though setframerate has already stored
    // its fps in the record.
    if (n == "setframerate" || n == "seekframe" || n == "setframe") {
        diag::warning(FRAME_WARNING);
        return receiver;
    }
    std::string state, source;
    bool web_ok = false;
    with(id, [&](Player& p) {
        state = p.state;
        source = p.source;
        web_ok = p.web_ok;
    });
    if (n == "play") {
        // After a stop the page has dropped its element and ignores "play", so an idle player that
        // still has a source must be loaded again, as must a failed one.
        const bool needs_reload = (state == "idle" && !source.empty()) || state == "error";
        if (!play_with_source && needs_reload) set_source(id, source);
        // Read again because set_source may have changed the state, the source or web_ok since the
        // copy above.
        with(id, [&](Player& p) {
            state = p.state;
            source = p.source;
            web_ok = p.web_ok;
        });
        const bool can_play = web_ok && !source.empty() && state != "error";
        if (can_play) {
            send_command(id, "play", "");
            double pos = 0, dur = 0;
            with(id, [&](Player& p) {
                pos = p.position;
                dur = p.duration;
            });
            // Set at once instead of waiting for a page event, so a toggle right after play finds
            // an active player and pauses it.
            set_state(id, "waiting", pos, dur);
        } else {
            set_state(id, "error", 0, 0);
        }
        return receiver;
    }
    if (n == "pause") {
        send_command(id, "pause", "");
        return receiver;
    }
    if (n == "toggle") {
        const bool active = state == "playing" || state == "waiting";
        // Passed on without arguments, since "play" would take an argument of toggle as a new
        // source.
        return call_method(id, active ? "pause" : "play", nullptr, 0, receiver);
    }
    if (n == "stop") {
        // Sent before stop_source begins a new generation: the page drops a "stop" whose id is not
        // that of its last load.
        send_command(id, "stop", "");
        stop_source(id);
        set_state(id, "idle", 0, 0);
        return receiver;
    }
    if (n == "seek") {
        const double s = number();
        // JSON has no form for NaN or infinity, so such a target is dropped. The page itself
        // ignores a time outside its seekable ranges.
        if (std::isfinite(s)) send_command(id, "seek", ",\"seconds\":" + number_text(s));
        return receiver;
    }
    if (in(n, {"getframe", "getframeindex"})) return value::integer(-1);
    std::optional<Pval> out;
    with(id, [&](Player& p) {
        if (n == "getstate") out = value::from_str(p.state);
        else if (n == "getsource") out = value::from_str(p.source);
        else if (n == "getvolume") out = value::floating(p.volume);
        else if (n == "ismuted") out = value::boolean(p.muted);
        else if (n == "getrate") out = value::floating(p.rate);
        else if (n == "isloop") out = value::boolean(p.loop);
        else if (n == "hascontrols") out = value::boolean(p.controls);
        else if (n == "geterror")
            out = p.state == "error" ? value::from_str(p.error ? *p.error : "Media playback failed") : value::null();
        else if (n == "isready") out = value::boolean(p.loaded);
        else if (n == "isended") out = value::boolean(p.state == "ended");
        else if (n == "ispaused") out = value::boolean(p.state != "playing");
        else if (n == "isplaying") out = value::boolean(p.state == "playing");
        else if (n == "getcurrenttime") out = value::floating(p.position);
        else if (n == "getduration") out = value::floating(p.duration);
        else if (n == "getvideowidth") out = value::integer(int64_t(std::min<uint64_t>(p.width, INT64_MAX)));
        else if (n == "getvideoheight") out = value::integer(int64_t(std::min<uint64_t>(p.height, INT64_MAX)));
        else if (n == "getvideosize") {
            Pval a = tavun_new_array();
            a = tavun_array_push(a, value::integer(int64_t(std::min<uint64_t>(p.width, INT64_MAX))));
            a = tavun_array_push(a, value::integer(int64_t(std::min<uint64_t>(p.height, INT64_MAX))));
            out = a;
        }
    });
    if (out) return out;
    // Called outside the borrowed section above, because info takes the id and is a function of
    // this module.
    if (n == "getinfo") return info(id);
    return std::nullopt;
}

}  // namespace tavun::ui::media_player
