/*
 * Keeps a table of media players by widget id and plays each one's source either through the
 * native video layer or through a page in a web view. set_source picks the route, then creates the
 * native player or loads the page and sends it JSON commands, which queue on the player until the
 * page reports ready. Page events come back through on_bridge_message, which updates the record
 * and lets set_state call the script's callbacks. A generation number, raised when the source
 * changes or stops, marks commands and events so that late ones can be told apart. Table access
 * goes through short borrows that must not nest, so code copies what it needs out of the record
 * before calling elsewhere.
 */
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unordered_map>

#include "crypto/crypto.h"
#include "sandbox/sandbox.h"
#include "stream/receive.h"
#include "support/script_local.h"
#include "ui/media_player/media_player.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/video/methods.h"
#include "ui/video/player.h"
#include "ui/webview/bridge.h"
#include "ui/webview/webview.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::media_player {

namespace {

// Records are held by pointer, so a rehash of the map moves the pointers and not the Player
// objects.
struct Table {
    std::unordered_map<uint64_t, std::unique_ptr<Player>> players;
    bool borrowed = false;
};
// The script thread's: a player a fiber makes is its thread's.
const support::ScriptLocal<Table> PLAYERS;

// One borrow of the table at a time; callbacks, the web views and the
// native video layer are called with it released.
struct Borrow {
    Borrow() {
        // An inner borrow could insert or erase while the outer one still holds an iterator or a
        // Player reference, so nesting stops the process instead of going on with a dangling one.
        if (PLAYERS->borrowed) {
            std::fputs("tavun: the media player table was borrowed again while in use\n", stderr);
            std::abort();
        }
        PLAYERS->borrowed = true;
    }
    // Clearing in the destructor frees the table on early returns and when the borrowed code
    // throws.
    ~Borrow() { PLAYERS->borrowed = false; }
    // A copy's destructor would clear the flag while the first borrow was still in use.
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
};

// Runs `f` on the record under the id; false without one.
template <class F>
bool with(uint64_t id, F&& f) {
    // The borrow lasts for the whole of `f`, so `f` must not call with, fire, send_command, info
    // or anything else that borrows: that would abort. Callers copy values out and act after this
    // returns.
    Borrow b;
    auto it = PLAYERS->players.find(id);
    if (it == PLAYERS->players.end()) return false;
    f(*it->second);
    return true;
}

// JSON spellings, pasted straight into command text.
const char* flag(bool b) { return b ? "true" : "false"; }

// The lowercase extension of the last path component, without its dot: "a.b/Song.MP3" gives "mp3".
// A name with no dot, or only a leading one such as ".mp4", gives an empty string.
std::string ext_of(std::string_view path) {
    // Cutting at the last slash first keeps a dot in a directory name from counting as the
    // extension's.
    const size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string e(name.substr(dot + 1));
    for (unsigned char c : e)
        if (c >= 0x80) return "";  // only ASCII extensions name a type
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char can hold.
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// Changes ASCII letters only and ignores the locale; other bytes, UTF-8 included, pass through as
// they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

double option_number(Pval options, const char* key, double dflt) {
    std::optional<Pval> v = option_value(options, key);
    // A present value with a type code of 1 or less counts as not given, so it yields the default
    // and is not converted.
    if (!v || type_code(*v) <= 1) return dflt;
    return value::to_float(*v);
}

// Empty when the option is not given, which leaves the default to the caller: create uses true for
// controls and false for the other flags.
std::optional<bool> option_flag(Pval options, const char* key) {
    std::optional<Pval> v = option_value(options, key);
    if (!v || type_code(*v) <= 1) return std::nullopt;
    return value::is_truthy(*v);
}

// Calls a callback with the table released; the callback is looked up when
// it is called, so one changed by an earlier callback counts.
void fire(uint64_t id, const std::string& name, std::vector<Pval> args) {
    // Copied out under the borrow and called after it, since the callback may itself change the
    // source, or replace or remove this player.
    std::optional<Pval> cb;
    with(id, [&](Player& p) {
        auto it = p.callbacks.find(name);
        if (it != p.callbacks.end()) cb = it->second;
    });
    if (cb) invoke_ui_callback_n(*cb, args.data(), args.size());
}

void set_kind(uint64_t id, KindData kind) {
    with_context([&](UiContext& c) {
        // A widget that is gone from the context is skipped quietly.
        if (WidgetNode* n = c.find(id)) n->kind = std::move(kind);
    });
}

// An unknown word falls back to Contain, so a mistyped fit is not an error.
Fit fit_code(const std::string& fit) {
    if (fit == "cover") return Fit::Cover;
    if (fit == "fill") return Fit::Fill;
    if (fit == "none") return Fit::None;
    return Fit::Contain;
}

bool headless_ui() {
    return with_context([](UiContext& c) { return c.headless; });
}

}  // namespace

Player::~Player() { close_file(); }

void Player::close_file() {
    if (file) std::fclose(file);
    // Resetting the pointer makes a second call harmless; the destructor relies on that after an
    // earlier close.
    file = nullptr;
}

// Formats a number for JSON, which has no form for NaN or infinity: those become "0". Fixed
// notation is used, so no exponent appears.
std::string number_text(double v) {
    if (!std::isfinite(v)) return "0";
    // Fixed notation can be long: the largest double has 309 digits, and the smallest ones need
    // over 320 zeros before their first digit. 400 bytes hold either.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (out == "-0") out = "0";
    return out;
}

// Judges by the extension alone and never opens the file. The results are fixed strings without
// quotes or backslashes, so set_source can put them in JSON unescaped.
std::string mime_of(std::string_view path) {
    const std::string e = ext_of(path);
    if (e == "mp4" || e == "m4v") return "video/mp4";
    if (e == "m4a") return "audio/mp4";
    if (e == "aac") return "audio/aac";
    if (e == "ogg" || e == "opus") return "audio/ogg";
    if (e == "wav") return "audio/wav";
    if (e == "mp3") return "audio/mpeg";
    if (e == "webm") return "video/webm";
    if (e == "flac") return "audio/flac";
    return "audio/unknown";
}

// Builds the record completely before it enters the table. Creating again under the same id
// replaces the earlier player.
void create(uint64_t id, bool video, Pval options) {
    auto p = std::make_unique<Player>();
    p->video = video;
    if (std::optional<Pval> v = option_value(options, "fps"); v && type_code(*v) > 1) p->fps = value::to_float(*v);
    if (std::optional<Pval> v = option_value(options, "fit"); v && type_code(*v) > 1)
        p->fit = value::to_string_lossy(*v);
    if (std::optional<Pval> v = option_value(options, "poster"); v && type_code(*v) > 1)
        p->poster = value::to_string_lossy(*v);
    // A NaN volume or rate would reach the page as no number: the default.
    double volume = option_number(options, "volume", 1.0);
    // The NaN test has to come first, because clamp returns NaN unchanged. Otherwise 1.5 becomes
    // 1.0 and -1 becomes 0.0.
    p->volume = std::isnan(volume) ? 1.0 : std::clamp(volume, 0.0, 1.0);
    double rate = option_number(options, "rate", 1.0);
    // A rate of 0 becomes 0.0625 and 20 becomes 16.
    p->rate = std::isnan(rate) ? 1.0 : std::clamp(rate, 0.0625, 16.0);
    p->controls = option_flag(options, "controls").value_or(true);
    p->muted = option_flag(options, "muted").value_or(false);
    p->loop = option_flag(options, "loop").value_or(false);
    p->autoplay = option_flag(options, "autoplay").value_or(false);
    // Worked out before the borrow below, as it calls the UI context and the web view layer. While
    // it is false, send_command drops what it is given.
    p->web_ok = !headless_ui() && webview::available();
    // Declared outside the block so that a replaced player is destroyed, and its file closed,
    // after the borrow ends.
    std::unique_ptr<Player> old;
    {
        Borrow b;
        auto& slot = PLAYERS->players[id];
        old = std::move(slot);
        slot = std::move(p);
    }
}

bool exists(uint64_t id) {
    Borrow b;
    return PLAYERS->players.count(id) != 0;
}

void remove(uint64_t id) {
    // Declared before the borrow, so it is destroyed after it: locals go in reverse order, and the
    // player's destructor then runs with the table released.
    std::unique_ptr<Player> gone;
    Borrow b;
    auto it = PLAYERS->players.find(id);
    if (it == PLAYERS->players.end()) return;
    gone = std::move(it->second);
    PLAYERS->players.erase(it);
}

// The table stays borrowed while `f` runs, so `f` must not call back into functions here that
// borrow it. Returns false when there is no player.
bool with_record(uint64_t id, const std::function<void(Player&)>& f) {
    return with(id, [&](Player& p) { f(p); });
}

// Sends one command to the page, or queues it until the page is ready. `members` is either empty
// or JSON members starting with a comma, already escaped by the caller. Player 7 at generation 3
// with action "stop" gives {"player":7,"id":3,"action":"stop"}.
void send_command(uint64_t id, std::string_view action, std::string_view members) {
    std::optional<std::string> run;
    with(id, [&](Player& p) {
        if (!p.web_ok) return;
        // The generation is fixed when the text is built, so a queued command keeps the one it was
        // made under.
        std::string text = "{\"player\":" + std::to_string(id) + ",\"id\":" + std::to_string(p.generation) +
                           ",\"action\":\"" + std::string(action) + "\"" + std::string(members) + "}";
        if (p.ready) run = std::move(text);
        else p.pending.push_back(std::move(text));
    });
    // Submitted after the borrow has ended; `run` stays empty when the command was queued or
    // dropped.
    if (run) webview::submit_op(id, webview::Command{webview::Op::Evaluate, "window.media.command(" + *run + ")", std::nullopt});
}

void send_volume(uint64_t id) {
    std::string members;
    // Values are copied to text first, because send_command takes its own borrow.
    if (!with(id, [&](Player& p) {
            members = ",\"volume\":" + number_text(p.volume) + ",\"muted\":" + flag(p.muted);
        }))
        return;
    send_command(id, "volume", members);
}

void send_settings(uint64_t id) {
    std::string members;
    if (!with(id, [&](Player& p) {
            // fit and poster are script strings, so they go through json_literal; the numbers and
            // flags need no escaping.
            members = ",\"rate\":" + number_text(p.rate) + ",\"loop\":" + flag(p.loop) + ",\"controls\":" +
                      flag(p.controls) + ",\"fit\":" + webview::bridge::json_literal(p.fit) +
                      ",\"poster\":" + webview::bridge::json_literal(p.poster);
        }))
        return;
    send_command(id, "settings", members);
}

// Switches the player to a new source. The old source is stopped first, then the record is reset
// under a new generation, and only then is the new route set up. An empty source leaves the player
// idle.
void set_source(uint64_t id, const std::string& s) {
    bool was_native = false;
    with(id, [&](Player& p) { was_native = p.native; });
    const bool web_url = s.starts_with("http://") || s.starts_with("https://");
    const std::string ext = ext_of(s);
    // A stream URL may play natively unless it is HLS over http or https; anything else may do so
    // only if it is not a web URL, which means a local path.
    const bool candidate =
        stream::receive::is_stream_url(s) ? (!web_url || !stream::receive::is_hls(lower(s))) : !web_url;
    bool video = false;
    with(id, [&](Player& p) { video = p.video; });
    static const char* const AUDIO[] = {"flac", "opus", "wav", "mp3", "aac", "m4a", "ogg"};
    // Native playback also needs a video player and an extension outside the audio list:
    // "clip.mp4" in a video player is native, while "song.mp3" goes to the page.
    const bool native_now = candidate && !s.empty() && video &&
                            std::none_of(std::begin(AUDIO), std::end(AUDIO), [&](const char* a) { return ext == a; });
    if (was_native) video::remove(id);
    // Sent before the generation is raised, so it carries the number of the source it stops. If
    // the page is not ready it is only queued, and the reset below clears it with the rest.
    send_command(id, "stop", "");
    if (!with(id, [&](Player& p) {
            p.source = s;
            // From here, page events for the old source no longer match: after a step from 3 to 4,
            // an event with id 3 is ignored.
            p.generation += 1;
            p.pending.clear();
            p.position = p.duration = 0;
            p.state = s.empty() ? "idle" : "loading";
            p.error.reset();
            p.native = native_now;
            p.close_file();
            p.seekable = p.loaded = false;
            p.width = p.height = 0;
        }))
        return;
    if (s.empty()) {
        set_kind(id, kinds::WebView{});
        notify_ui_updated();
        return;
    }
    if (native_now) {
        webview::remove(id);
        std::string fit, poster;
        bool controls = true, muted = false, loop = false, autoplay = false;
        std::optional<double> fps;
        double volume = 1, rate = 1;
        std::map<std::string, Pval> callbacks;
        // The settings and callbacks are copied because the video layer must be called with the
        // table released.
        with(id, [&](Player& p) {
            fit = p.fit;
            controls = p.controls;
            fps = p.fps;
            muted = p.muted;
            loop = p.loop;
            autoplay = p.autoplay;
            volume = p.volume;
            rate = p.rate;
            poster = p.poster;
            callbacks = p.callbacks;
        });
        kinds::Video v;
        v.controls = controls;
        v.fit = fit_code(fit);
        set_kind(id, v);
        video::Player& vp = video::create(id, s, fps, headless_ui());
        vp.muted = muted;
        vp.rate = rate;
        vp.volume = volume;
        vp.looping = loop;
        vp.autoplay = autoplay;
        if (!poster.empty()) vp.poster = poster;
        // With autoplay set, play starts here only if create left `info` set.
        if (autoplay && vp.info) vp.play();
        // Names are stored without their prefix, so "ended" is registered as "onended".
        for (const auto& [name, cb] : callbacks) video::call_method(id, "on" + name, &cb, 1, value::null());
        notify_ui_updated();
        return;
    }
    set_kind(id, kinds::WebView{});
    bool web_ok = false;
    with(id, [&](Player& p) {
        // The native route removed the web view, so the next page has to report ready again;
        // commands queue until then.
        if (was_native) p.ready = false;
        web_ok = p.web_ok;
    });
    // A page that is already there is reused for the next source and is not loaded again.
    if (web_ok && !webview::find(id)) {
        with_context([&](UiContext& ctx) {
            if (webview::View* v = webview::view(ctx, id)) {
                v->html = page_html();
                v->html_base = PAGE_ADDRESS;
                v->devtools = false;
                v->context_menu = false;
                webview::submit(ctx, id,
                                webview::Command{webview::Op::LoadHtml, page_html(), std::nullopt, PAGE_ADDRESS});
            }
        });
    }
    std::string source_members;
    if (web_url) {
        source_members = ",\"url\":" + webview::bridge::json_literal(s);
    } else {
        // A local file: read through the sandbox, a regular file only, and
        // streamed to the page in chunks when it asks.
        // Opened through the place the sandbox walks: a link swapped in
        // after the check is never followed.
        struct stat st {};
        const int fd = sandbox::check_access(s, false) ? -1
                                                       : sandbox::open_path(s, sandbox::Access::Read, O_RDONLY | O_CLOEXEC);
        // The open descriptor is examined, not the path, so the file checked is the very one that
        // will be read.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            set_state(id, "error", 0, 0);
            return;
        }
        // On success the stream owns the descriptor, and fclose closes both; on failure the
        // descriptor must still be closed by hand.
        std::FILE* f = ::fdopen(fd, "rb");
        if (!f) {
            ::close(fd);
            set_state(id, "error", 0, 0);
            return;
        }
        // The record takes ownership of the stream. If the player has gone, nobody would close it,
        // so it is closed here.
        if (!with(id, [&](Player& p) {
                p.close_file();
                p.file = f;
            }))
            std::fclose(f);
        // No path is sent: the page learns the type and that it must ask for the bytes with
        // "readchunk" events.
        source_members = ",\"mime\":\"" + mime_of(s) + "\",\"localFile\":true";
    }
    bool autoplay = false;
    std::string head;
    with(id, [&](Player& p) {
        autoplay = p.autoplay;
        head = std::string(",\"video\":") + flag(p.video) + ",\"controls\":" + flag(p.controls);
    });
    // Order matters: the page gets the source, then volume and settings, and play comes last. A
    // page that is not ready gets the queue in the same order.
    send_command(id, "load", head + source_members);
    send_volume(id);
    send_settings(id);
    if (autoplay) send_command(id, "play", "");
}

// Records a state and calls the script's callbacks. "playing" calls statechange and then play,
// "waiting" calls statechange alone, and "timeupdate" calls only timeupdate.
void set_state(uint64_t id, const std::string& t, double position, double duration) {
    uint64_t g = 0;
    if (!with(id, [&](Player& p) {
            g = p.generation;
            p.position = position;
            p.duration = duration;
            // These two report progress or metadata, so the stored state, such as "playing", stays
            // as it was.
            if (t != "timeupdate" && t != "loadedmetadata") p.state = t;
        }))
        return;
    if (t == "timeupdate") fire(id, "timeupdate", {value::floating(position)});
    else if (t != "loadedmetadata") fire(id, "statechange", {value::from_str(t)});
    bool current = false;
    std::optional<std::string> error;
    with(id, [&](Player& p) {
        // The first callback may have set another source or removed the player. Then the
        // generation differs or no record is found, and the second callback is not made for the
        // old source.
        current = p.generation == g;
        error = p.error;
    });
    if (!current) return;
    if (t == "loadedmetadata") fire(id, "ready", {info(id)});
    else if (t == "playing") fire(id, "play", {});
    else if (t == "pause") fire(id, "pause", {});
    else if (t == "ended") fire(id, "ended", {});
    else if (t == "error") fire(id, "error", {value::from_str(error ? *error : "Media playback failed")});
}

// Reads the next piece of the local file as JSON members for a "chunk" command. Empty when there
// is no player or no open file, and then the page gets no reply.
std::optional<std::string> read_chunk(uint64_t id) {
    std::optional<std::string> members;
    with(id, [&](Player& p) {
        if (!p.file) return;
        std::string buf(CHUNK_BYTES, '\0');
        const size_t n = std::fread(buf.data(), 1, buf.size(), p.file);
        // A short read that got some bytes is sent as data; the error or the end is reported by a
        // later read that gets none.
        if (n == 0 && std::ferror(p.file)) {
            members = ",\"error\":true";
            p.close_file();
        } else if (n == 0) {
            members = ",\"end\":true";
            p.close_file();
        } else {
            buf.resize(n);
            // Base64 has no characters that JSON must escape.
            members = ",\"bytes\":\"" + crypto::base64_encode_str(buf) + "\"";
        }
    });
    return members;
}

// Raising the generation makes on_bridge_message ignore later events from the page for this
// source, chunk requests included.
void stop_source(uint64_t id) {
    with(id, [&](Player& p) {
        p.generation += 1;
        p.close_file();
    });
}

Pval info(uint64_t id) {
    Pval a = tavun_new_array();
    with(id, [&](Player& p) {
        // Until the page has sent "loadedmetadata" for this source, the result is an empty array.
        if (!p.loaded) return;
        // The set call returns the array to go on with, so `a` must be assigned each time.
        auto put = [&](const char* k, Pval v) { a = tavun_array_set(a, value::from_str(k), v); };
        // The sizes are unsigned but script integers are signed, so the value is capped before the
        // cast to keep it from turning negative.
        put("width", value::integer(int64_t(std::min<uint64_t>(p.width, INT64_MAX))));
        put("height", value::integer(int64_t(std::min<uint64_t>(p.height, INT64_MAX))));
        put("duration", value::floating(p.duration));
        put("fps", value::null());
        put("frames", value::null());
        put("hasAudio", value::null());
        put("format", value::null());
    });
    return a;
}

void web_view_failed(uint64_t id) {
    if (!with(id, [&](Player& p) {
            p.pending.clear();
            // Cleared before set_state runs the callbacks, so commands they cause are dropped and
            // do not pile up for a page that will not come.
            p.web_ok = false;
        }))
        return;
    set_state(id, "error", 0, 0);
}

// Handles a message from a page. False means the message was not one for a player here; true means
// it was taken, even if it was then ignored as stale or unknown.
bool on_bridge_message(bool from_widget, uint64_t id, Pval v) {
    if (type_code(v) != TAVUN_T_ARRAY) return false;
    const TavunArray* a = value::array_block(v);
    auto has = [&](const char* k) { return a->key_exists(value::from_str(k)); };
    auto get = [&](const char* k) { return a->get(value::from_str(k)); };
    if (from_widget && has("__tavun_media_ready")) {
        std::vector<std::string> run;
        if (with(id, [&](Player& p) {
                // Marking the page ready and taking the queue happen in one borrow, so each
                // command is either in `run` or sent directly afterwards.
                p.ready = true;
                run.swap(p.pending);
            })) {
            for (const std::string& text : run)
                webview::submit_op(id, webview::Command{webview::Op::Evaluate, "window.media.command(" + text + ")",
                                                        std::nullopt});
            return true;
        }
    }
    if (!has("__tavun_audio_event") || !has("player") || !has("id")) return false;
    const int64_t player_number = value::to_int(get("player"));
    // Checked before the cast, which would turn -1 into a huge id.
    if (player_number < 0) return false;
    const uint64_t player = uint64_t(player_number);
    // A page speaks only for the player of its own widget.
    if (from_widget && player != id) return false;
    uint64_t generation = 0;
    if (!with(player, [&](Player& p) { generation = p.generation; })) return false;
    // An event from an earlier source: taken, but it changes nothing.
    if (uint64_t(value::to_int(get("id"))) != generation) return true;
    const std::string state = value::to_string_lossy(get("__tavun_audio_event"));
    if (state == "readchunk") {
        if (std::optional<std::string> members = read_chunk(player)) send_command(player, "chunk", *members);
        return true;
    }
    static const char* const STATES[] = {"pause", "ended", "error", "playing", "waiting", "timeupdate",
                                         "loadedmetadata"};
    if (std::none_of(std::begin(STATES), std::end(STATES), [&](const char* s) { return state == s; })) return true;
    // Stays empty when neither the code nor the reason is known; set_state then uses its general
    // message.
    std::optional<std::string> error;
    if (state == "error") {
        const int64_t code = has("mediaError") ? value::to_int(get("mediaError")) : 0;
        if (code == 2) error = "The media request failed";
        else if (code == 3) error = "The media could not be decoded";
        else if (code == 4) error = "The media source or format is unsupported";
        else if (has("reason") && value::to_string_lossy(get("reason")) == "NotAllowedError")
            error = "The platform denied media playback";
    }
    const int64_t w = has("width") ? value::to_int(get("width")) : 0;
    const int64_t h = has("height") ? value::to_int(get("height")) : 0;
    const bool seekable = has("seekable") && value::is_truthy(get("seekable"));
    const double position = has("position") ? value::to_float(get("position")) : 0;
    const double duration = has("duration") ? value::to_float(get("duration")) : 0;
    with(player, [&](Player& p) {
        if (state == "error") p.error = error;
        // Negative sizes become 0 before the cast to unsigned. A field the event lacks was read as
        // 0 or false above, and it replaces the stored value.
        p.width = uint64_t(std::max<int64_t>(w, 0));
        p.height = uint64_t(std::max<int64_t>(h, 0));
        p.seekable = seekable;
        if (state == "loadedmetadata") p.loaded = true;
    });
    // Runs after the record is filled in, since the callbacks read the error, the sizes and the
    // loaded flag from it.
    set_state(player, state, position, duration);
    return true;
}

// Pins the callbacks of this thread's players, which the table holds outside script values. It
// takes no borrow, so a publication in the middle of one does not abort.
void publish_roots(tavun::gc::PublishedRoots& roots) {
    // Found, never made: a publication may run while the thread ends.
    const Table* players = PLAYERS.find();
    if (!players) return;
    for (const auto& [id, p] : players->players)
        for (const auto& [name, cb] : p->callbacks) roots.pin(cb);
}

}  // namespace tavun::ui::media_player
