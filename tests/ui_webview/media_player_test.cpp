// Media players on the recording web host: the command texts the page gets,
// commands held until the page is ready, local files streamed in chunks of
// 131,072 bytes, page events into state and callbacks (in their order, by
// generation), the switch between page and native playback, and that a page
// speaks only for its own widget's player.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "applet/applet.h"
#include "crypto/crypto.h"
#include "canvas/framebuffer.h"
#include "ui/api/dispatch.h"
#include "ui/media_player/media_player.h"
#include "ui/render/paint.h"
#include "ui/theme/theme.h"
#include "ui/uixml/uixml.h"
#include "ui/video/player.h"
#include "ui/webview/bridge.h"
#include "ui/webview/fake_host.h"
#include "ui/webview/webview.h"
#include "ui_run/fixture.h"
#include "value/array.h"
#include "value/convert.h"

using namespace runtest;
namespace api = tavun::ui::api;
namespace wv = tavun::ui::webview;
namespace mp = tavun::ui::media_player;
namespace fs = std::filesystem;

namespace {

Pval call(WidgetId id, const char* name, std::vector<Pval> args = {}) {
    return api::call_widget_method(id, name, args.data(), static_cast<uint32_t>(args.size()), handle_value(id));
}
Pval S(const std::string& s) { return value::from_str(s); }

thread_local std::vector<std::string> t_events;
template <int N>
Pval event1(Pval a) {
    static const char* const NAMES[] = {"statechange", "play", "pause", "ended", "error", "ready", "timeupdate"};
    std::string arg = type_code(a) == TAVUN_T_ARRAY ? "info" : value::to_string_lossy(a);
    t_events.push_back(std::string(NAMES[N]) + (type_code(a) == TAVUN_T_ABSENT ? "" : ":" + arg));
    return value::null();
}
template <int N>
Pval event0() {
    return event1<N>(Pval{0, TAVUN_T_ABSENT});
}

// A media player widget in a window of its own, on the fake engine.
struct Media {
    wv::FakeEngine engine;
    WidgetId win = 0, id = 0;
    canvas::Framebuffer fb = canvas::Framebuffer::create(400, 300).value();
    bool own_engine = true;
    explicit Media(bool video = true, bool engine_of_its_own = true) : own_engine(engine_of_its_own) {
        if (own_engine) wv::set_engine(&engine);
        win = make(WidgetKind::Window);
        id = make(WidgetKind::WebView);
        with_context([&](UiContext& c) {
            c.find(win)->rect = Rect{0, 0, 400, 300};
            std::get<kinds::Window>(c.find(win)->kind).content = id;
            c.find(id)->parent = win;
            c.find(id)->rect = Rect{0, 0, 320, 180};
        });
        mp::create(id, video, value::absent());
    }
    ~Media() {
        tavun::ui::video::remove(id);
        mp::remove(id);
        if (!own_engine) return;
        wv::end_native();
        wv::set_engine(nullptr);
    }
    void frame() {
        with_context([&](UiContext& c) {
            wv::begin_frame(win);
            render::Painter p(fb, 1.0f);
            render::paint(c, p, win, theme::light());
        });
        wv::sync_native(win, 0);
    }
    wv::FakeHost& host() { return *engine.host_of(id); }
    // The media page's messages come from the origin of its own address.
    static wv::MessageSource page_origin() { return {true, wv::bridge::origin_of(mp::PAGE_ADDRESS)}; }
    // The host is made and placed, the page reports ready.
    void open_page() {
        frame();
        frame();
        host().inject(R"({"__tavun_media_ready":true})", page_origin());
        tick();
    }
    void tick() {
        wv::poll_native_titles();
        frame();
    }
    void event(const std::string& json) {
        host().inject(json, page_origin());
        tick();
    }
    // The page commands run so far, as the scripts the page evaluated.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const std::string& e : host().evaluated)
            if (e.find("window.media.command(") != std::string::npos) out.push_back(e);
        return out;
    }
    // The script that runs the command {"player":id<rest>}.
    std::string p(const std::string& rest) const {
        return wv::bridge::eval_wrapper("window.media.command({\"player\":" + std::to_string(id) + rest + "})");
    }
};

fs::path temp_file(const std::string& name, size_t size) {
    fs::path dir = fs::temp_directory_path() / ("tavun-media-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path f = dir / name;
    std::ofstream out(f, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(char((i * 7 + 3) & 0xFF));
    return f;
}

std::string slice(const fs::path& f, size_t at, size_t n) {
    std::ifstream in(f, std::ios::binary);
    in.seekg(std::streamoff(at));
    std::string s(n, '\0');
    in.read(s.data(), std::streamsize(n));
    s.resize(size_t(in.gcount()));
    return s;
}

TEST(MediaPlayerPage, CommandsWaitForThePageAndLocalFilesStreamInChunks) {
    on_fresh_thread([] {
        Media m;
        const fs::path file = temp_file("song.MP3", 300000);
        call(m.id, "setSource", {S(file.string())});
        mp::with_record(m.id, [](mp::Player& p) {
            EXPECT_EQ(p.state, "loading");
            EXPECT_EQ(p.generation, 1u);
            EXPECT_EQ(p.pending.size(), 3u);  // the stop went with the old source
        });
        m.open_page();
        EXPECT_EQ(m.commands(), (std::vector<std::string>{
                                    m.p(R"(,"id":1,"action":"load","video":true,"controls":true,"mime":"audio/mpeg","localFile":true)"),
                                    m.p(R"(,"id":1,"action":"volume","volume":1,"muted":false)"),
                                    m.p(R"(,"id":1,"action":"settings","rate":1,"loop":false,"controls":true,"fit":"contain","poster":"")"),
                                }));
        // Three full or partial chunks, then the end; one per request.
        const std::string ask = "{\"__tavun_audio_event\":\"readchunk\",\"id\":1,\"player\":" + std::to_string(m.id) + "}";
        const size_t sizes[] = {131072, 131072, 37856};
        size_t at = 0;
        for (size_t n : sizes) {
            m.event(ask);
            EXPECT_EQ(m.commands().back(), m.p(",\"id\":1,\"action\":\"chunk\",\"bytes\":\"" +
                                               tavun::crypto::base64_encode_str(slice(file, at, n)) + "\""));
            at += n;
        }
        m.event(ask);
        EXPECT_EQ(m.commands().back(), m.p(R"(,"id":1,"action":"chunk","end":true)"));
        mp::with_record(m.id, [](mp::Player& p) { EXPECT_EQ(p.file, nullptr); });
        const size_t before = m.commands().size();
        m.event(ask);  // closed: nothing more
        EXPECT_EQ(m.commands().size(), before);
        // Once ready, commands go at once; seek sends plain numbers.
        call(m.id, "setVolume", {value::floating(0.25)});
        call(m.id, "mute", {value::null()});
        call(m.id, "seek", {value::floating(1.5)});
        call(m.id, "seek", {value::floating(std::nan(""))});
        call(m.id, "setRate", {value::integer(20)});
        call(m.id, "setPoster", {S("a\"b.png")});
        auto c = m.commands();
        EXPECT_EQ(c[c.size() - 4], m.p(R"(,"id":1,"action":"volume","volume":0.25,"muted":false)"));
        EXPECT_EQ(c[c.size() - 3], m.p(R"(,"id":1,"action":"seek","seconds":1.5)"));
        EXPECT_EQ(c[c.size() - 2], m.p(R"(,"id":1,"action":"settings","rate":16,"loop":false,"controls":true,"fit":"contain","poster":"")"));
        EXPECT_EQ(c.back(), m.p(R"(,"id":1,"action":"settings","rate":16,"loop":false,"controls":true,"fit":"contain","poster":"a\"b.png")"));
        fs::remove_all(file.parent_path());
    });
}

TEST(MediaPlayerPage, EventsBecomeStateAndCallbacksInOrder) {
    on_fresh_thread([] {
        t_events.clear();
        Media m;
        call(m.id, "onStateChange", {entry(&event1<0>, 1)});
        call(m.id, "onPlay", {entry(&event0<1>, 0)});
        call(m.id, "onPause", {entry(&event0<2>, 0)});
        call(m.id, "onEnded", {entry(&event0<3>, 0)});
        call(m.id, "onError", {entry(&event1<4>, 1)});
        call(m.id, "onLoadedMetadata", {entry(&event1<5>, 1)});
        call(m.id, "onProgress", {entry(&event1<6>, 1)});
        call(m.id, "setSource", {S("https://media.test/clip.mp4")});
        m.open_page();
        EXPECT_EQ(m.commands().front(), m.p(R"(,"id":1,"action":"load","video":true,"controls":true,"url":"https://media.test/clip.mp4")"));
        EXPECT_EQ(tavun_array_count(call(m.id, "getInfo")), 0u);
        call(m.id, "play");
        EXPECT_EQ(m.commands().back(), m.p(R"(,"id":1,"action":"play")"));
        const std::string pid = std::to_string(m.id);
        auto ev = [&](const std::string& state, const std::string& more = "") {
            m.event("{\"__tavun_audio_event\":\"" + state + "\",\"id\":1" + more + ",\"player\":" + pid + "}");
        };
        ev("loadedmetadata", R"(,"position":0,"duration":12.5,"width":640,"height":360,"seekable":true)");
        Pval info = call(m.id, "getInfo");
        EXPECT_EQ(tavun_array_count(info), 7u);
        EXPECT_EQ(value::to_int(tavun_array_get(info, S("width"))), 640);
        EXPECT_EQ(value::to_float(tavun_array_get(info, S("duration"))), 12.5);
        EXPECT_TRUE(value::is_truthy(call(m.id, "canSeek")));
        ev("playing", R"(,"position":0.5,"duration":12.5)");
        ev("timeupdate", R"(,"position":1,"duration":12.5)");
        ev("pause", R"(,"position":2,"duration":12.5)");
        ev("ended", R"(,"position":12.5,"duration":12.5)");
        ev("somethingelse");
        // An event of an older generation changes nothing.
        m.event("{\"__tavun_audio_event\":\"error\",\"id\":0,\"player\":" + pid + "}");
        ev("error", R"(,"mediaError":4)");
        EXPECT_EQ(t_events, (std::vector<std::string>{"statechange:waiting", "ready:info", "statechange:playing", "play",
                                                     "timeupdate:1", "statechange:pause", "pause", "statechange:ended",
                                                     "ended", "statechange:error",
                                                     "error:The media source or format is unsupported"}));
        EXPECT_EQ(value::string_arg(call(m.id, "getError")), "The media source or format is unsupported");
        // The last event carried no size and no seekable ranges.
        EXPECT_EQ(value::to_int(call(m.id, "getVideoWidth")), 0);
        EXPECT_FALSE(value::is_truthy(call(m.id, "canSeek")));
        // Error texts by code and reason.
        struct {
            const char* more;
            const char* text;
        } cases[] = {{R"(,"mediaError":2)", "The media request failed"},
                     {R"(,"mediaError":3)", "The media could not be decoded"},
                     {R"(,"mediaError":0,"reason":"NotAllowedError")", "The platform denied media playback"},
                     {"", "Media playback failed"}};
        for (auto& c : cases) {
            t_events.clear();
            ev("error", c.more);
            EXPECT_EQ(t_events.back(), std::string("error:") + c.text) << c.more;
        }
    });
}

thread_local WidgetId t_player = 0;
Pval reload_on_playing(Pval state) {
    t_events.push_back("statechange:" + value::to_string_lossy(state));
    if (value::to_string_lossy(state) == "playing") call(t_player, "setSource", {S("https://media.test/next.mp4")});
    return value::null();
}

// A statechange callback that loads another source stops the old source's
// own callback: "play" is not called after the reload.
TEST(MediaPlayerPage, ALoadInTheStateCallbackSuppressesTheOldSourcesCallback) {
    on_fresh_thread([] {
        t_events.clear();
        Media m;
        t_player = m.id;
        call(m.id, "onStateChange", {entry(&reload_on_playing, 1)});
        call(m.id, "onPlay", {entry(&event0<1>, 0)});
        call(m.id, "setSource", {S("https://media.test/first.mp4")});
        m.open_page();
        m.event("{\"__tavun_audio_event\":\"playing\",\"id\":1,\"player\":" + std::to_string(m.id) + "}");
        EXPECT_EQ(t_events, std::vector<std::string>{"statechange:playing"});
        mp::with_record(m.id, [](mp::Player& p) {
            EXPECT_EQ(p.generation, 2u);
            EXPECT_EQ(p.source, "https://media.test/next.mp4");
            EXPECT_EQ(p.state, "loading");
        });
        // The new source's events count; the old one's are dropped.
        m.event("{\"__tavun_audio_event\":\"playing\",\"id\":1,\"player\":" + std::to_string(m.id) + "}");
        EXPECT_EQ(t_events.size(), 1u);
    });
}

// Only the widget's own page speaks for its player: a message naming
// another widget's player is not taken (the bridge passes it on).
TEST(MediaPlayerPage, APageSpeaksOnlyForItsOwnPlayer) {
    on_fresh_thread([] {
        Media m;
        Media other(true, false);
        call(m.id, "setSource", {S("https://media.test/a.mp4")});
        call(other.id, "setSource", {S("https://media.test/b.mp4")});
        m.open_page();
        Pval msg = tavun_new_array();
        msg = tavun_array_set(msg, S("__tavun_audio_event"), S("playing"));
        msg = tavun_array_set(msg, S("id"), value::integer(1));
        msg = tavun_array_set(msg, S("player"), value::integer(int64_t(other.id)));
        EXPECT_FALSE(mp::on_bridge_message(true, m.id, msg));
        mp::with_record(other.id, [](mp::Player& p) { EXPECT_EQ(p.state, "loading"); });
        // The same message on the other player's own page is taken.
        EXPECT_TRUE(mp::on_bridge_message(true, other.id, msg));
        mp::with_record(other.id, [](mp::Player& p) { EXPECT_EQ(p.state, "playing"); });
        // A message without the player's members is not a player event.
        Pval plain = tavun_new_array();
        plain = tavun_array_set(plain, S("hello"), S("there"));
        EXPECT_FALSE(mp::on_bridge_message(true, m.id, plain));
    });
}

// A message from the applet host's path is offered to the media players
// first, as a page message from no widget's own page: a player event is
// taken (the applet's message callback never sees it), anything else goes
// on to that callback.
TEST(MediaPlayerPage, AppletHostMessagesReachThePlayers) {
    on_fresh_thread([] {
        Media m;
        call(m.id, "setSource", {S("https://media.test/a.mp4")});
        m.open_page();
        t_events.clear();
        tavun::applet::on_message(entry(&event1<0>, 1));
        const std::string event = "{\"__tavun_audio_event\":\"playing\",\"id\":1,\"player\":" + std::to_string(m.id) + "}";
        tavun::applet::message_chunk(event.substr(0, 10), false);
        tavun::applet::message_chunk(event.substr(10), true);
        mp::with_record(m.id, [](mp::Player& p) { EXPECT_EQ(p.state, "playing"); });
        EXPECT_TRUE(t_events.empty());
        tavun::applet::message_chunk("{\"hello\":\"there\"}", true);
        EXPECT_EQ(t_events, std::vector<std::string>{"statechange:info"});
        tavun::applet::on_message(value::null());
    });
}

// The page is shown at its own address (an origin of its own, which the
// media source hls.js plays through needs), and the bridge takes the
// player's messages only from that origin's main frame.
TEST(MediaPlayerPage, ThePageHasItsOwnOriginAndOnlyItSpeaks) {
    on_fresh_thread([] {
        Media m;
        call(m.id, "setSource", {S("https://media.test/a.m3u8")});
        m.frame();
        m.frame();
        m.tick();
        const auto& log = m.host().log;
        EXPECT_EQ(std::count(log.begin(), log.end(), "html " + mp::page_html()), 1);
        EXPECT_EQ(m.host().source(), mp::PAGE_ADDRESS);
        const std::string ready = R"({"__tavun_media_ready":true})";
        const wv::MessageSource strangers[] = {{true, "null"}, {true, "https://media.test"}, {false, "http://tavun-media.invalid"}};
        for (const wv::MessageSource& from : strangers) {
            m.host().inject(ready, from);
            m.tick();
            EXPECT_TRUE(m.commands().empty()) << from.origin << " " << from.main_frame;
        }
        m.host().inject(ready, Media::page_origin());
        m.tick();
        ASSERT_FALSE(m.commands().empty());
        EXPECT_EQ(m.commands().front(),
                  m.p(R"(,"id":1,"action":"load","video":true,"controls":true,"url":"https://media.test/a.m3u8")"));
    });
}

TEST(MediaPlayerPage, PageAndNativePlaybackSwitch) {
    on_fresh_thread([] {
        Media m;
        const fs::path mov = temp_file("clip.MOV", 16);
        struct {
            std::string source;
            bool native;
        } cases[] = {
            {mov.string(), true},
            {"https://live.test/list.m3u8", false},
            {"rtmp://127.0.0.1:9/app/key", true},
            {"https://media.test/clip.mp4", false},
            {temp_file("x.mp3", 16).string(), false},
        };
        for (auto& c : cases) {
            call(m.id, "setSource", {S(c.source)});
            bool native = false;
            mp::with_record(m.id, [&](mp::Player& p) { native = p.native; });
            EXPECT_EQ(native, c.native) << c.source;
            const bool is_video = with_context([&](UiContext& ctx) { return ctx.find(m.id)->kind_of() == WidgetKind::Video; });
            EXPECT_EQ(is_video, c.native) << c.source;
            EXPECT_EQ(wv::find(m.id) == nullptr, c.native) << c.source;
        }
        // The UI tree export names it one element in both modes.
        EXPECT_EQ(with_context([&](UiContext& ctx) { return tavun::ui::uixml::element_name(ctx, m.id); }), "MediaPlayer");
        // An audio player never plays natively: the same file is streamed.
        Media audio(false, false);
        call(audio.id, "setSource", {S(mov.string())});
        mp::with_record(audio.id, [](mp::Player& p) {
            EXPECT_FALSE(p.native);
            ASSERT_FALSE(p.pending.empty());
            EXPECT_NE(p.pending.front().find(R"("mime":"audio/unknown","localFile":true)"), std::string::npos);
        });
        fs::remove_all(mov.parent_path());
    });
}

TEST(MediaPlayerPage, PlayWithoutSourceOrWebViewEndsInError) {
    on_fresh_thread([] {
        t_events.clear();
        Media m;
        call(m.id, "onError", {entry(&event1<4>, 1)});
        call(m.id, "play");
        EXPECT_EQ(value::string_arg(call(m.id, "getState")), "error");
        EXPECT_EQ(t_events, std::vector<std::string>{"error:Media playback failed"});
        // A failed web view: commands are dropped and play fails again.
        call(m.id, "setSource", {S("https://media.test/a.mp4")});
        wv::set_error(m.id, "engine gone");
        mp::with_record(m.id, [](mp::Player& p) {
            EXPECT_FALSE(p.web_ok);
            EXPECT_TRUE(p.pending.empty());
        });
        call(m.id, "play");
        EXPECT_EQ(value::string_arg(call(m.id, "getState")), "error");
        mp::with_record(m.id, [](mp::Player& p) { EXPECT_TRUE(p.pending.empty()); });
    });
}

TEST(MediaPlayerPage, NumberTexts) {
    struct {
        double v;
        const char* text;
    } cases[] = {{1.0, "1"}, {0.25, "0.25"}, {16, "16"}, {0.0625, "0.0625"}, {-0.0, "0"}, {1e21, "1000000000000000000000"},
                 {0.1, "0.1"}};
    for (auto& c : cases) EXPECT_EQ(mp::number_text(c.v), c.text) << c.v;
}

// The page document: hls.js exactly as kept in third_party/hls.js (the
// sha256 its note records), whole and first, then the page's own script, in
// strict mode; the applet document differs only in its mode.
TEST(MediaPlayerPage, TheDocumentInlinesHlsJsWhole) {
    std::ifstream in(fs::path(TAVUN_TEST_SOURCE_DIR) / ".." / "third_party" / "hls.js" / "hls.min.js",
                     std::ios::binary);
    const std::string kept(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(tavun::crypto::sha256_hex(kept), "7c47cd97d7a6e7b98d9623dd8ed9a6d45af4be4085e0c2001cd7175c2b4cfb07");
    EXPECT_EQ(mp::hls_js(), kept);
    const std::string head = "<!doctype html><meta charset=utf-8><body style='margin:0'><script>";
    for (const std::string* doc : {&mp::page_html(), &mp::applet_page_html()}) {
        ASSERT_TRUE(doc->starts_with(head + kept + "</script><script>\n\"use strict\";"));
        EXPECT_TRUE(doc->ends_with("</script>"));
        // No closing tag inside the scripts: exactly the two of the document.
        size_t closes = 0;
        for (size_t at = doc->find("</script>"); at != std::string::npos; at = doc->find("</script>", at + 1)) ++closes;
        EXPECT_EQ(closes, 2u);
    }
    EXPECT_NE(mp::page_html().find("(v) => window.tavun.send(v), true)"), std::string::npos);
    EXPECT_NE(mp::applet_page_html().find("(v) => window.tavun.send(v), false)"), std::string::npos);
    EXPECT_EQ(mp::page_html().size(), mp::applet_page_html().size() - 1);
}

// The page's own script in node, with a stand-in for its elements
// (media_page_script.js): a playback rate of 0 is set as given; without
// window.Hls, "hls.min.js" is loaded once for every player and its failure
// ends each stream with an error; a PCM rate and channel count are taken
// as given, so a rate of 44100.5 still gets its WAVE header.
TEST(MediaPlayerPage, TheOwnScriptFollowsItsCommands) {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is missing";
    const std::string& doc = mp::page_html();
    const size_t from = doc.find("</script><script>") + 17;
    const std::string own = doc.substr(from, doc.size() - 9 - from);
    const fs::path file = fs::temp_directory_path() / ("media_page_" + std::to_string(::getpid()) + ".js");
    std::ofstream(file, std::ios::binary) << own;
    const std::string cmd = "/usr/bin/node " TAVUN_TEST_SOURCE_DIR "/ui_webview/media_page_script.js " + file.string();
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        for (int c; (c = std::fgetc(p)) != EOF;) out += char(c);
        ::pclose(p);
    }
    fs::remove(file);
    EXPECT_EQ(out, "rate 0\nscripts 1 hls.min.js\nhls-errors error error\npcm 47 44100 2\n");
}

}  // namespace
