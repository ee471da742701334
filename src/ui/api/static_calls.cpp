#include "ui/api/static_calls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "media_image/image_value.h"
#include "ui/api/args.h"
#include "ui/api/dispatch.h"
#include "ui/api/methods.h"
#include "ui/anim/anim.h"
#include "ui/cocoa/cocoa.h"
#include "ui/icons/icons.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/platform/open_url.h"
#include "ui/screen/screen.h"
#include "ui/theme/theme.h"
#include "ui/webview/webview.h"
#include "ui/widgets/content.h"
#include "ui/widgets/overlays.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api {

using methods::in;

namespace {

// The icon names Icon::names lists: the 65 shapes' own names, in their order.
const auto& ICONS = icons::NAMES;

struct Args {
    const Pval* args;
    uint32_t count;
    Pval at(uint32_t i) const { return i < count ? args[i] : value::absent(); }
    bool given(uint32_t i) const {
        uint32_t c = type_code(at(i));
        return c != TAVUN_T_ABSENT && c != TAVUN_T_NULL;
    }
    bool present(uint32_t i) const { return i < count && type_code(args[i]) != TAVUN_T_ABSENT; }
    int64_t i64(uint32_t i, int64_t d) const { return int_arg(args, count, i, d); }
    std::string str(uint32_t i, std::string_view d) const { return string_arg(args, count, i, d); }
};

Pval text(std::string_view s) { return value::from_str(s); }

[[noreturn]] void runtime_error(const std::string& message) { errors::throw_error("RuntimeException", message); }

// ---- UI and App ----

std::optional<Pval> app_call(std::string_view m, const Args& a) {
    if (in(m, {"onback", "onpause", "onresume"})) {
        set_app_hook(m.substr(2), callback_arg(a.args, a.count, 0));
        return value::null();
    }
    if (m == "pause" || m == "resume") {
        fire_app_hook(m);
        return value::null();
    }
    if (in(m, {"window", "getwindow", "currentwindow"})) {
        OptId w = with_context([](UiContext& ctx) -> OptId {
            if (ctx.current_window &&
                std::find(ctx.windows.begin(), ctx.windows.end(), *ctx.current_window) != ctx.windows.end())
                return ctx.current_window;
            if (!ctx.windows.empty()) return ctx.windows.back();
            return std::nullopt;
        });
        return w ? handle_value(*w) : value::null();
    }
    if (m == "settheme") return value::boolean(theme::set_named(a.str(0, "light")));
    if (m == "tick" || m == "advancetime") {
        // Simulated time: every due timer fires.
        anim::advance(static_cast<uint64_t>(std::max<int64_t>(a.i64(0, 16), 0)));
        return value::null();
    }
    if (m == "after" || m == "settimeout" || m == "every" || m == "setinterval") {
        bool repeat = m == "every" || m == "setinterval";
        // A one-shot timer needs both arguments; either needs a callable.
        if (!repeat && a.count < 2) return std::nullopt;
        if (!a.given(1)) return std::nullopt;
        Pval callback = callback_arg(a.args, a.count, 1);
        int64_t ms = repeat ? a.i64(0, 1000) : a.i64(0, 0);
        if (repeat && ms < 2) ms = 1;
        if (!repeat && ms < 0) ms = 0;
        return value::integer(static_cast<int64_t>(anim::set_timer(static_cast<uint64_t>(ms), repeat, callback)));
    }
    if (in(m, {"cleartimer", "cleartimeout", "clearinterval"})) {
        int64_t id = a.i64(0, 0);
        return value::boolean(id >= 0 && anim::clear_timer(static_cast<uint64_t>(id)));
    }
    if (m == "openurl") {
        // Only web and mail addresses are handed to the opener.
        return value::boolean(platform::open_url(a.str(0, "")));
    }
    if (m == "setscale") {
        double s = float_arg(a.args, a.count, 0, 1.0);
        float scale = std::isnan(s) ? 1.0f : static_cast<float>(std::clamp(s, 0.5, 4.0));
        with_context([&](UiContext& ctx) { ctx.scale = scale; });
        return value::null();
    }
    if (m == "quit" || m == "exit") {
        if (cocoa::is_running()) cocoa::stop_app();
        return value::null();
    }
    return std::nullopt;
}

// ---- Page ----

std::optional<Pval> page_call(std::string_view m, const Args& a) {
    if (m == "meta" || m == "getmeta") {
        if (a.count == 0) {
            std::vector<std::pair<std::string, std::string>> all =
                with_context([](UiContext& ctx) { return ctx.page_meta; });
            Pval out = tavun_new_array();
            for (const auto& [n, v] : all) out = tavun_array_set(out, text(n), text(v));
            return out;
        }
        std::optional<std::string> v = page_meta(a.given(0) ? value::to_string_lossy(a.at(0)) : std::string());
        return v ? text(*v) : value::null();
    }
    if (m == "setmeta") {
        set_page_meta(a.str(0, ""), a.str(1, ""));
        return value::null();
    }
    if (m == "title" || m == "settitle") {
        std::string title = a.str(0, "");
        set_page_meta("title", title);
        OptId window = with_context([](UiContext& ctx) -> OptId {
            OptId best;
            for (const auto& [id, n] : ctx.widgets)
                if (n.kind_of() == WidgetKind::Window && (!best || id < *best)) best = id;
            return best;
        });
        if (window) {
            Pval arg = text(title);
            call_widget_method(*window, "settitle", &arg, 1, handle_value(*window));
        }
        return value::null();
    }
    if (m == "setdescription" || m == "setcanonical") {
        set_page_meta(m == "setdescription" ? "description" : "canonical", a.str(0, ""));
        return value::null();
    }
    if (m == "setkeywords") {
        std::string joined;
        if (type_code(a.at(0)) == TAVUN_T_ARRAY) {
            std::vector<std::string> words = widgets::parse_string_list(a.at(0));
            for (size_t i = 0; i < words.size(); i++) joined += (i ? "," : "") + words[i];
        } else {
            joined = a.str(0, "");
        }
        set_page_meta("keywords", joined);
        return value::null();
    }
    return std::nullopt;
}

// ---- Theme ----

std::optional<Pval> theme_call(std::string_view m, const Args& a) {
    if (in(m, {"set", "use", "setmode"})) return value::boolean(theme::set_named(a.str(0, "light")));
    if (in(m, {"get", "name", "current"})) return text(theme::current().dark ? "dark" : "light");
    if (m == "isdark") return value::boolean(theme::current().dark);
    if (in(m, {"setprimary", "setaccent", "setprimarycolor"})) {
        std::optional<uint32_t> c = color_arg(a.at(0));
        if (!c) return std::nullopt;
        theme::set(theme::current().with_primary(*c));
        return value::boolean(true);
    }
    if (m == "systemprefersdark") return value::boolean(false);
    return std::nullopt;
}

// ---- Toast ----

std::optional<Pval> toast_call(std::string_view m, const Args& a) {
    std::string kind;
    if (m == "show")
        kind = a.str(2, "info");
    else if (in(m, {"info", "success", "warning", "error"}))
        kind = std::string(m);
    else
        return std::nullopt;
    int64_t duration = std::max<int64_t>(a.i64(1, 2500), 300);
    std::string message = a.given(0) ? value::to_string_lossy(a.at(0)) : std::string();
    show_toast(message, kind, static_cast<uint64_t>(duration));
    return value::boolean(true);
}

// ---- Dialog ----

std::optional<Pval> dialog_call(std::string_view m, const Args& a) {
    std::vector<std::string> buttons;
    if (m == "show" || m == "alert")
        buttons = {a.str(3, "OK")};
    else if (m == "confirm")
        buttons = {a.str(3, "Cancel"), a.str(4, "OK")};
    else
        return std::nullopt;
    kinds::Dialog d;
    d.title = a.str(1, "");
    d.message = a.str(0, "");
    d.buttons = std::move(buttons);
    Pval callback = callback_arg(a.args, a.count, 2);
    if (type_code(callback) != TAVUN_T_NULL) d.on_result = callback;
    WidgetId id = with_context([&](UiContext& ctx) {
        WidgetId made = ctx.insert(std::move(d));
        widgets::open_dialog(ctx, made);
        return made;
    });
    return handle_value(id);
}

// ---- images ----

Pval image_from(const image_codec::RgbaImage& img) {
    media_image::GdImage g;
    g.width = static_cast<int32_t>(std::max<uint32_t>(img.width, 1));
    g.height = static_cast<int32_t>(std::max<uint32_t>(img.height, 1));
    g.pixels = img.pixels;
    g.pixels.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.height), 0);
    return media_image::new_image_value(std::move(g));
}

// ---- Screen ----

Pval capture_value(screen::Result<image_codec::RgbaImage> r) {
    if (!r) runtime_error(std::string(r.error()));
    return image_from(*r);
}

std::optional<Pval> screen_call(std::string_view m, const Args& a) {
    if (m == "displays" || m == "getdisplays") {
        screen::Result<std::vector<screen::DisplayInfo>> r = screen::displays();
        if (!r) runtime_error(std::string(r.error()));
        Pval out = tavun_new_array();
        for (const screen::DisplayInfo& d : *r) {
            Pval rec = tavun_new_array();
            rec = tavun_array_set(rec, text("index"), value::integer(static_cast<int64_t>(d.id)));
            rec = tavun_array_set(rec, text("name"), text(d.name));
            rec = tavun_array_set(rec, text("x"), value::integer(d.x));
            rec = tavun_array_set(rec, text("y"), value::integer(d.y));
            rec = tavun_array_set(rec, text("width"), value::integer(d.width));
            rec = tavun_array_set(rec, text("height"), value::integer(d.height));
            rec = tavun_array_set(rec, text("scale"), value::floating(d.scale));
            rec = tavun_array_set(rec, text("primary"), value::boolean(d.primary));
            out = tavun_array_push_cow(out, rec);
        }
        return out;
    }
    if (m == "capture" || m == "capturedisplay") {
        std::optional<uint64_t> index;
        if (a.given(0)) index = static_cast<uint64_t>(std::max<int64_t>(a.i64(0, 0), 0));
        return capture_value(screen::capture_display(index));
    }
    if (m == "capturerect") {
        int32_t x = to_i32(a.at(0)), y = to_i32(a.at(1));
        auto side = [&](uint32_t i) {
            return static_cast<int32_t>(std::clamp<int64_t>(a.i64(i, 0), 0, INT32_MAX));
        };
        return capture_value(screen::capture_rect(x, y, side(2), side(3)));
    }
    if (m == "setprivacy") {
        // Missing: on; null: off.
        bool on = a.present(0) ? value::is_truthy(a.at(0)) : true;
        return value::boolean(screen::set_privacy(on));
    }
    if (m == "isprivacyenabled") return value::boolean(screen::is_privacy_enabled());
    if (m == "createvirtual" || m == "createvirtualdisplay") {
        // Missing: the default; null or below 16: 16 (1 Hz for a null rate).
        auto side = [&](uint32_t i, int64_t d) -> uint32_t {
            if (!a.present(i)) return static_cast<uint32_t>(d);
            if (!a.given(i)) return 16;
            return static_cast<uint32_t>(std::clamp<int64_t>(value::to_int(a.at(i)), 16, UINT32_MAX));
        };
        uint32_t w = side(0, 1920), h = side(1, 1080);
        uint32_t hz = !a.present(2) ? 60 : !a.given(2) ? 1
                                                       : static_cast<uint32_t>(
                                                             std::clamp<int64_t>(value::to_int(a.at(2)), 1, 240));
        return value::integer(static_cast<int64_t>(screen::create_virtual(w, h, hz)));
    }
    if (m == "destroyvirtual" || m == "destroyvirtualdisplay") {
        int64_t id = std::max<int64_t>(a.i64(0, 0), 0);
        return value::boolean(screen::destroy_virtual(static_cast<uint64_t>(id)));
    }
    return std::nullopt;
}

std::optional<Pval> icon_call(std::string_view m) {
    if (!in(m, {"all", "list", "names"})) return std::nullopt;
    Pval out = tavun_new_array();
    for (std::string_view n : ICONS) out = tavun_array_push_cow(out, text(n));
    return out;
}

}  // namespace

std::optional<Pval> call_static(std::string_view cls, std::string_view m, const Pval* args, uint32_t count) {
    Args a{args, args ? count : 0};
    if (cls == "UI" || cls == "App") return app_call(m, a);
    if (cls == "Page") return page_call(m, a);
    if (cls == "Theme") return theme_call(m, a);
    if (cls == "Toast" || cls == "Snackbar") return toast_call(m, a);
    if (cls == "Dialog" || cls == "Modal") return dialog_call(m, a);
    if (cls == "Screen") return screen_call(m, a);
    if (cls == "Icon" || cls == "Icons") return icon_call(m);
    if (cls == "WebView" || cls == "WebBrowser" || cls == "Browser") {
        if (m == "available" || m == "isavailable") return value::boolean(webview::available());
    }
    return std::nullopt;
}

void show_toast(std::string_view message, std::string_view kind, uint64_t duration_ms) {
    with_context([&](UiContext& ctx) {
        WidgetId key = ctx.current_window.value_or(0);
        std::vector<ToastEntry>& list = ctx.toasts[key];
        bool full = list.size() >= 4;
        list.push_back(ToastEntry{std::string(message), std::string(kind), ctx.clock + duration_ms});
        if (full) list.erase(list.begin());
    });
}

size_t icon_name_count() { return std::size(ICONS); }
std::string_view icon_name(size_t index) { return index < std::size(ICONS) ? ICONS[index] : std::string_view(); }

}  // namespace tavun::ui::api
