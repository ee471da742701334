#include "ui/video/widget.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/icons/icons.h"
#include "ui/layout/layout.h"
#include "ui/render/paint.h"
#include "ui/video/player.h"
#include "value/utf8.h"

namespace tavun::ui::video {

namespace {

constexpr int32_t BAR = 44;

constexpr size_t BG = 0;  // the style's background colour slot

// The last component of a path, invalid UTF-8 replaced; nothing when the
// path ends in a slash.
std::string file_name(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return value::utf8::lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What the painter needs of a player, copied out under the borrow.
struct View {
    std::shared_ptr<const image_codec::RgbaImage> picture;
    std::string src;
    std::optional<std::string> poster;
    bool has_error = false, has_info = false, playing = false, ended = false, muted = false;
    double position = 0, duration = 0, volume = 1;
};

void paint_error(render::Painter& p, const Rect& r, const std::string& src) {
    const int32_t s = std::clamp(r.height - 8, 8, 28);
    icons::draw(p, "error", r.x + (r.width - s) / 2, r.y + r.height / 2 - s - 4, s, 0xFFF87171u);
    const std::string text = "Can't play " + file_name(src);
    const int32_t tw = p.text_w(text, 12);
    const canvas::Clip saved = p.push_clip(r.x + 8, r.y, std::max(r.width - 16, 0), r.height);
    p.text(r.x + std::max((r.width - tw) / 2, 8), r.y + r.height / 2 + 6, text, 12, 0xFFE5E7EBu);
    p.restore_clip(saved);
}

void paint_controls(const UiContext& ctx, render::Painter& p, const WidgetNode& n, const theme::Theme& t,
                    const View& v) {
    const Rect& r = n.rect;
    if (v.playing) {
        const bool hover = ctx.hovered == n.id;
        const bool scrub = ctx.drag.kind == PointerDrag::VideoSeek && ctx.drag.widget == n.id;
        const bool focus = ctx.focus == n.id && ctx.focus_visible;
        if (!hover && !scrub && !focus) return;
    } else {
        const int32_t cx = r.x + r.width / 2, cy = std::max(r.y + (r.height - BAR) / 2, r.y + 28);
        p.disc(0x8C000000u, float(cx), float(cy), 28.0f);
        icons::draw(p, "play", cx - 13, cy - 14, 28, 0xFFFFFFFFu);
    }
    const int32_t bottom = r.y + r.height;
    p.rect(r.x, bottom - BAR, r.width, BAR, 0x9E000000u);
    const int32_t tw = track_width(r.width);
    p.rrect(r.x + 12, bottom - 40, tw, 4, 2, 0x59FFFFFFu);
    double f = v.duration > 0 ? std::clamp(v.position / v.duration, 0.0, 1.0) : 0.0;
    if (std::isnan(f)) f = 0;
    const int32_t a = static_cast<int32_t>(tw * f);
    p.rrect(r.x + 12, bottom - 40, std::max(a, 4), 4, 2, t.primary);
    p.disc(0xFFFFFFFFu, float(r.x + 12 + a), float(bottom - 38), 6.0f);
    icons::draw(p, v.playing ? "pause" : "play", r.x + 8, bottom - 28, 20, 0xFFFFFFFFu);
    const std::string times = fmt_time(v.position) + " / " + fmt_time(v.duration);
    p.text(r.x + 38, bottom - 28 + (20 - render::text_h(times, 12)) / 2, times, 12, 0xFFFFFFFFu);
    icons::draw(p, (v.muted || v.volume <= 0) ? "volume-off" : "volume", r.x + r.width - 32, bottom - 28, 20,
                0xFFFFFFFFu);
}

}  // namespace

int32_t track_width(int32_t w) { return w - 24 >= 2 ? w - 24 : 1; }

void paint(const UiContext& ctx, render::Painter& p, const WidgetNode& n, const theme::Theme& t, Fit fit,
           bool controls) {
    const Rect& r = n.rect;
    p.rrect(r.x, r.y, r.width, r.height, n.style.radius, n.style.colors[BG].value_or(0xFF000000u));
    View v;
    bool found = with_player(n.id, [&](Player& pl) {
        if (pl.shown_frame) v.picture = pl.shown_frame->image;
        if (!(pl.position_ms != 0 || pl.playing || pl.ended) || !v.picture) v.poster = pl.poster;
        v.src = pl.src;
        v.has_error = pl.error.has_value();
        v.has_info = pl.info.has_value();
        v.playing = pl.playing;
        v.ended = pl.ended;
        v.muted = pl.muted;
        v.position = pl.position_ms;
        v.duration = pl.duration_ms();
        v.volume = pl.volume;
    });
    if (found) {
        // The poster covers a video that has not started; one that cannot
        // be read falls back to the decoded picture.
        if (v.poster)
            if (auto img = layout::load_named_image(*v.poster)) v.picture = img;
        const canvas::Clip saved = p.push_clip(r.x, r.y, r.width, r.height);
        if (v.picture) render::draw_fitted(p, *v.picture, fit, r.x, r.y, r.width, r.height, n.style.radius);
        if (v.has_error) {
            paint_error(p, r, v.src);
        } else if (!v.has_info) {
            const char* text = "Loading\xE2\x80\xA6";
            p.text(r.x + (r.width - p.text_w(text, 13)) / 2, r.y + r.height / 2 - 8, text, 13, 0xFFD1D5DBu);
        } else if (controls) {
            paint_controls(ctx, p, n, t, v);
        }
        p.restore_clip(saved);
    }
    render::focus_ring(ctx, p, n, t.focus_ring, n.style.radius);
}

bool pointer_down(const WidgetNode& n, bool controls, int32_t px, int32_t py) {
    if (!controls) return false;
    bool loaded = false;
    if (!with_player(n.id, [&](Player& pl) { loaded = pl.info.has_value(); }) || !loaded) return false;
    const Rect& r = n.rect;
    const int64_t bottom = int64_t{r.y} + r.height;
    const int64_t tw = track_width(r.width);
    const bool on_row = px >= int64_t{r.x} + 6 && px <= int64_t{r.x} + tw + 18 && py >= bottom - 46 && py <= bottom - 30;
    if (!on_row) return false;
    seek_from_x(n, px);
    return true;
}

void seek_from_x(const WidgetNode& n, int32_t px) {
    const Rect& r = n.rect;
    const double f = std::clamp((double(px) - r.x - 12) / track_width(r.width), 0.0, 1.0);
    with_player(n.id, [&](Player& pl) { pl.seek_to(true, f * pl.duration_ms()); });
}

void click(const WidgetNode& n, bool controls, int32_t px, int32_t py) {
    if (!controls) return;
    const Rect& r = n.rect;
    const int64_t bottom = int64_t{r.y} + r.height, right = int64_t{r.x} + r.width;
    with_player(n.id, [&](Player& pl) {
        if (py < bottom - BAR) return pl.toggle();
        if (py < bottom - 29) return;  // the progress row: the press already sought
        if (px >= right - 36 && px < right - 8) pl.muted = !pl.muted;
        else if (px >= int64_t{r.x} + 4 && px < int64_t{r.x} + 32) pl.toggle();
    });
}

bool key(uint64_t id, std::string_view name) {
    bool handled = false;
    with_player(id, [&](Player& pl) {
        handled = true;
        const double pos = pl.position_ms;
        if (name == "," || name == ".") {
            pl.pause();
            pl.seek_to(true, name == "," ? pl.position_ms - pl.frame_ms() : pl.position_ms + pl.frame_ms());
        } else if (name == "j" || name == "J") pl.seek_to(true, pos - 10000);
        else if (name == "l" || name == "L") pl.seek_to(true, pos + 10000);
        else if (name == "Left") pl.seek_to(true, pos - 5000);
        else if (name == "Right") pl.seek_to(true, pos + 5000);
        else if (name == "Home") pl.seek_to(true, 0);
        // The duration known now: 0 while the information is on its way
        // (the seek waits for it, then lands at the start).
        else if (name == "End") pl.seek_to(true, pl.duration_ms());
        else if (name == "k" || name == "K" || name == "Space" || name == "Enter") pl.toggle();
        else if (name == "m" || name == "M") pl.muted = !pl.muted;
        else if (name == "Up") pl.volume = std::min(pl.volume + 0.1, 1.0);
        else if (name == "Down") pl.volume = std::max(pl.volume - 0.1, 0.0);
        else handled = false;
    });
    return handled;
}

}  // namespace tavun::ui::video
