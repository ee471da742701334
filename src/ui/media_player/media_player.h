// ui/media_player: the MediaPlayer and VideoPlayer widgets. A player plays
// one source inside its own web view showing the built-in media page: the
// native side sends the page commands ("window.media.command({...})"),
// streams local files to it in chunks of at most 131,072 bytes when it asks
// ("readchunk"), and turns its bridge messages into the player's state and
// the script's callbacks. A video player given a local video file or a live
// stream that is not an HLS playlist plays natively instead: the widget
// becomes a Video widget (ui/video) and the methods are forwarded there.
//
// Every command and page event carries the player's generation (one per
// loaded source and stop), so events of an earlier source are dropped. The
// page plays only what the widget sent it, and a page's messages reach only
// the player of its own widget.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gc/roots.h"
#include "tavun.h"

namespace tavun::ui::media_player {

inline constexpr size_t CHUNK_BYTES = 131072;

struct Player {
    std::optional<double> fps;
    std::string source;
    std::string fit = "contain";
    std::string poster;
    std::string state = "idle";
    std::vector<std::string> pending;
    std::map<std::string, Pval> callbacks;
    uint64_t generation = 0;
    double volume = 1.0;
    double rate = 1.0;
    uint64_t width = 0, height = 0;
    std::FILE* file = nullptr;
    std::optional<std::string> error;
    double position = 0, duration = 0;
    bool video = true;
    bool controls = true;
    bool muted = false, loop = false, autoplay = false;
    bool native = false;
    bool seekable = false;
    bool loaded = false;
    bool ready = false;
    bool web_ok = false;

    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player();
    void close_file();
};

// The player under construction: options read, record stored.
void create(uint64_t id, bool video, Pval options);
bool exists(uint64_t id);
void remove(uint64_t id);
// Runs `f` on the record with the table borrowed (it must not call back
// into this module); false without a record.
bool with_record(uint64_t id, const std::function<void(Player&)>& f);

void set_source(uint64_t id, const std::string& source);
void send_command(uint64_t id, std::string_view action, std::string_view members);
void send_volume(uint64_t id);
void send_settings(uint64_t id);
void set_state(uint64_t id, const std::string& state, double position, double duration);
// A page message; `from_widget`: it came from the widget `id`'s own page.
bool on_bridge_message(bool from_widget, uint64_t id, Pval message);
// The members of the next "chunk" command, or none without an open file.
std::optional<std::string> read_chunk(uint64_t id);
void stop_source(uint64_t id);
Pval info(uint64_t id);
// The widget's web view failed: commands are dropped from then on.
void web_view_failed(uint64_t id);

// The script methods; none when the widget has no player or the name is
// not one of them.
std::optional<Pval> call_method(uint64_t id, std::string_view lowered, const Pval* args, uint32_t count,
                                Pval receiver);

// The command members' value forms.
std::string number_text(double v);
std::string mime_of(std::string_view path);
// The built-in page the web view shows (direct mode: the elements load
// network URLs themselves), and the same document in proxy mode, for a page
// served through the applet scheme, whose network requests go through the
// applet host's paths of its own origin.
const std::string& page_html();
const std::string& applet_page_html();
// The address the page is shown at. The page needs an origin of its own: the
// engine resolves no media-source object URL (hls.js plays through one) for
// a page of an opaque origin. The name never resolves (.invalid), so nothing
// is ever fetched from it, and as a plain http origin the page may load
// http and https media alike.
inline constexpr const char* PAGE_ADDRESS = "http://tavun-media.invalid/";
// The hls.js build the page inlines (third_party/hls.js/hls.min.js).
std::string_view hls_js();

void publish_roots(tavun::gc::PublishedRoots& roots);

}  // namespace tavun::ui::media_player
