#include "ui/api/static_calls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "media_image/image_value.h"
#include "module/module.h"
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

namespace {

// The icon names Icon::names lists: the first 63 shapes' own names, in their
// order (the shapes after them are drawn by the toolkit, not listed).
const std::span<const std::string_view> ICONS{icons::NAMES.data(), icons::LISTED_ICON_COUNT};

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

// Every class's methods are rows of a table: the lower-case name and what
// runs it (`m` is the name the row matched, for rows that share a runner).
// The router dispatches through these tables and is_callable reads them.
using Run = std::optional<Pval> (*)(std::string_view m, const Args& a);
using Rows = module::StaticMethods<Run>;

// ---- UI and App ----

std::optional<Pval> app_set_hook(std::string_view m, const Args& a) {
    set_app_hook(m.substr(2), callback_arg(a.args, a.count, 0));
    return value::null();
}
std::optional<Pval> app_fire_hook(std::string_view m, const Args&) {
    fire_app_hook(m);
    return value::null();
}
std::optional<Pval> app_window(std::string_view, const Args&) {
    OptId w = with_context([](UiContext& ctx) -> OptId {
        if (ctx.current_window &&
            std::find(ctx.windows.begin(), ctx.windows.end(), *ctx.current_window) != ctx.windows.end())
            return ctx.current_window;
        if (!ctx.windows.empty()) return ctx.windows.back();
        return std::nullopt;
    });
    return w ? handle_value(*w) : value::null();
}
std::optional<Pval> app_set_theme(std::string_view, const Args& a) {
    return value::boolean(theme::set_named(a.str(0, "light")));
}
std::optional<Pval> app_tick(std::string_view, const Args& a) {
    // Simulated time: every due timer fires.
    anim::advance(static_cast<uint64_t>(std::max<int64_t>(a.i64(0, 16), 0)));
    return value::null();
}
std::optional<Pval> app_timer(std::string_view m, const Args& a) {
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
std::optional<Pval> app_clear_timer(std::string_view, const Args& a) {
    int64_t id = a.i64(0, 0);
    return value::boolean(id >= 0 && anim::clear_timer(static_cast<uint64_t>(id)));
}
std::optional<Pval> app_open_url(std::string_view, const Args& a) {
    // Only web and mail addresses are handed to the opener.
    return value::boolean(platform::open_url(a.str(0, "")));
}
std::optional<Pval> app_set_scale(std::string_view, const Args& a) {
    double s = float_arg(a.args, a.count, 0, 1.0);
    float scale = std::isnan(s) ? 1.0f : static_cast<float>(std::clamp(s, 0.5, 4.0));
    with_context([&](UiContext& ctx) { ctx.scale = scale; });
    return value::null();
}
std::optional<Pval> app_quit(std::string_view, const Args&) {
    if (cocoa::is_running()) cocoa::stop_app();
    return value::null();
}

const module::StaticMethod<Run> APP_ROWS[] = {
    {"onback", app_set_hook},        {"onpause", app_set_hook},        {"onresume", app_set_hook},
    {"pause", app_fire_hook},        {"resume", app_fire_hook},        {"window", app_window},
    {"getwindow", app_window},       {"currentwindow", app_window},    {"settheme", app_set_theme},
    {"tick", app_tick},              {"advancetime", app_tick},        {"after", app_timer},
    {"settimeout", app_timer},       {"every", app_timer},             {"setinterval", app_timer},
    {"cleartimer", app_clear_timer}, {"cleartimeout", app_clear_timer}, {"clearinterval", app_clear_timer},
    {"openurl", app_open_url},       {"setscale", app_set_scale},      {"quit", app_quit},
    {"exit", app_quit},
};

// ---- Page ----

std::optional<Pval> page_meta_of(std::string_view, const Args& a) {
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
std::optional<Pval> page_set_meta(std::string_view, const Args& a) {
    set_page_meta(a.str(0, ""), a.str(1, ""));
    return value::null();
}
std::optional<Pval> page_title(std::string_view, const Args& a) {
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
std::optional<Pval> page_set_named(std::string_view m, const Args& a) {
    set_page_meta(m == "setdescription" ? "description" : "canonical", a.str(0, ""));
    return value::null();
}
std::optional<Pval> page_set_keywords(std::string_view, const Args& a) {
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

const module::StaticMethod<Run> PAGE_ROWS[] = {
    {"meta", page_meta_of},         {"getmeta", page_meta_of},         {"setmeta", page_set_meta},
    {"title", page_title},          {"settitle", page_title},          {"setdescription", page_set_named},
    {"setcanonical", page_set_named}, {"setkeywords", page_set_keywords},
};

// ---- Theme ----

std::optional<Pval> theme_set(std::string_view, const Args& a) {
    return value::boolean(theme::set_named(a.str(0, "light")));
}
std::optional<Pval> theme_name(std::string_view, const Args&) {
    return text(theme::current().dark ? "dark" : "light");
}
std::optional<Pval> theme_is_dark(std::string_view, const Args&) { return value::boolean(theme::current().dark); }
std::optional<Pval> theme_set_primary(std::string_view, const Args& a) {
    std::optional<uint32_t> c = color_arg(a.at(0));
    if (!c) return std::nullopt;
    theme::set(theme::current().with_primary(*c));
    return value::boolean(true);
}
std::optional<Pval> theme_system_prefers_dark(std::string_view, const Args&) { return value::boolean(false); }

const module::StaticMethod<Run> THEME_ROWS[] = {
    {"set", theme_set},
    {"use", theme_set},
    {"setmode", theme_set},
    {"get", theme_name},
    {"name", theme_name},
    {"current", theme_name},
    {"isdark", theme_is_dark},
    {"setprimary", theme_set_primary},
    {"setaccent", theme_set_primary},
    {"setprimarycolor", theme_set_primary},
    {"systemprefersdark", theme_system_prefers_dark},
};

// ---- Toast ----

// show(message, duration, kind), or the kind named by the method.
std::optional<Pval> toast_show(std::string_view m, const Args& a) {
    std::string kind = m == "show" ? a.str(2, "info") : std::string(m);
    int64_t duration = std::max<int64_t>(a.i64(1, 2500), 300);
    std::string message = a.given(0) ? value::to_string_lossy(a.at(0)) : std::string();
    show_toast(message, kind, static_cast<uint64_t>(duration));
    return value::boolean(true);
}

const module::StaticMethod<Run> TOAST_ROWS[] = {
    {"show", toast_show}, {"info", toast_show}, {"success", toast_show}, {"warning", toast_show}, {"error", toast_show},
};

// ---- Dialog ----

std::optional<Pval> open_dialog(const Args& a, std::vector<std::string> buttons) {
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
std::optional<Pval> dialog_alert(std::string_view, const Args& a) { return open_dialog(a, {a.str(3, "OK")}); }
std::optional<Pval> dialog_confirm(std::string_view, const Args& a) {
    return open_dialog(a, {a.str(3, "Cancel"), a.str(4, "OK")});
}

const module::StaticMethod<Run> DIALOG_ROWS[] = {
    {"show", dialog_alert},
    {"alert", dialog_alert},
    {"confirm", dialog_confirm},
};

// ---- images ----

Pval image_from(const image_codec::RgbaImage& img) {
    media_image::GdImage g;
    g.width = static_cast<int32_t>(std::max<uint32_t>(img.width, 1));
    g.height = static_cast<int32_t>(std::max<uint32_t>(img.height, 1));
    // Opaque black, then the captured pixels when they fill the image
    // exactly (an empty capture stays one black pixel).
    const size_t count = static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
    if (img.pixels.size() == count)
        g.pixels = img.pixels;
    else
        g.pixels.assign(count, 0xFF000000u);
    return media_image::new_image_value(std::move(g));
}

// ---- Screen ----

Pval capture_value(screen::Result<image_codec::RgbaImage> r) {
    if (!r) runtime_error(std::string(r.error()));
    return image_from(*r);
}

std::optional<Pval> screen_displays(std::string_view, const Args&) {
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
std::optional<Pval> screen_capture(std::string_view, const Args& a) {
    std::optional<uint64_t> index;
    if (a.given(0)) index = static_cast<uint64_t>(std::max<int64_t>(a.i64(0, 0), 0));
    return capture_value(screen::capture_display(index));
}
std::optional<Pval> screen_capture_rect(std::string_view, const Args& a) {
    int32_t x = to_i32(a.at(0)), y = to_i32(a.at(1));
    auto side = [&](uint32_t i) { return static_cast<int32_t>(std::clamp<int64_t>(a.i64(i, 0), 0, INT32_MAX)); };
    return capture_value(screen::capture_rect(x, y, side(2), side(3)));
}
std::optional<Pval> screen_set_privacy(std::string_view, const Args& a) {
    // Missing: on; null: off.
    bool on = a.present(0) ? value::is_truthy(a.at(0)) : true;
    return value::boolean(screen::set_privacy(on));
}
std::optional<Pval> screen_is_privacy_enabled(std::string_view, const Args&) {
    return value::boolean(screen::is_privacy_enabled());
}
std::optional<Pval> screen_create_virtual(std::string_view, const Args& a) {
    // Missing: the default; null or below 16: 16 (1 Hz for a null rate).
    auto side = [&](uint32_t i, int64_t d) -> uint32_t {
        if (!a.present(i)) return static_cast<uint32_t>(d);
        if (!a.given(i)) return 16;
        return static_cast<uint32_t>(std::clamp<int64_t>(value::to_int(a.at(i)), 16, UINT32_MAX));
    };
    uint32_t w = side(0, 1920), h = side(1, 1080);
    uint32_t hz = !a.present(2) ? 60
                  : !a.given(2) ? 1
                                : static_cast<uint32_t>(std::clamp<int64_t>(value::to_int(a.at(2)), 1, 240));
    return value::integer(static_cast<int64_t>(screen::create_virtual(w, h, hz)));
}
std::optional<Pval> screen_destroy_virtual(std::string_view, const Args& a) {
    int64_t id = std::max<int64_t>(a.i64(0, 0), 0);
    return value::boolean(screen::destroy_virtual(static_cast<uint64_t>(id)));
}

const module::StaticMethod<Run> SCREEN_ROWS[] = {
    {"displays", screen_displays},
    {"getdisplays", screen_displays},
    {"capture", screen_capture},
    {"capturedisplay", screen_capture},
    {"capturerect", screen_capture_rect},
    {"setprivacy", screen_set_privacy},
    {"isprivacyenabled", screen_is_privacy_enabled},
    {"createvirtual", screen_create_virtual},
    {"createvirtualdisplay", screen_create_virtual},
    {"destroyvirtual", screen_destroy_virtual},
    {"destroyvirtualdisplay", screen_destroy_virtual},
};

// ---- Icon, WebView ----

std::optional<Pval> icon_names(std::string_view, const Args&) {
    Pval out = tavun_new_array();
    for (std::string_view n : ICONS) out = tavun_array_push_cow(out, text(n));
    return out;
}
const module::StaticMethod<Run> ICON_ROWS[] = {{"all", icon_names}, {"list", icon_names}, {"names", icon_names}};

std::optional<Pval> webview_available(std::string_view, const Args&) { return value::boolean(webview::available()); }
const module::StaticMethod<Run> WEBVIEW_ROWS[] = {{"available", webview_available},
                                                  {"isavailable", webview_available}};

// The table of each class name, in the order of STATIC_CLASS_NAMES.
constexpr Rows CLASS_ROWS[] = {
    Rows{APP_ROWS},    Rows{APP_ROWS},    Rows{PAGE_ROWS},   Rows{THEME_ROWS},   Rows{TOAST_ROWS},
    Rows{TOAST_ROWS},  Rows{DIALOG_ROWS}, Rows{DIALOG_ROWS}, Rows{SCREEN_ROWS},  Rows{ICON_ROWS},
    Rows{ICON_ROWS},   Rows{WEBVIEW_ROWS}, Rows{WEBVIEW_ROWS}, Rows{WEBVIEW_ROWS},
};
static_assert(std::size(CLASS_ROWS) == STATIC_CLASS_COUNT);

const Rows* rows_of(std::string_view cls) {
    for (size_t i = 0; i < STATIC_CLASS_COUNT; ++i)
        if (cls == STATIC_CLASS_NAMES[i]) return &CLASS_ROWS[i];
    return nullptr;
}

}  // namespace

std::optional<Pval> call_static(std::string_view cls, std::string_view m, const Pval* args, uint32_t count) {
    const Rows* rows = rows_of(cls);
    const module::StaticMethod<Run>* row = rows ? rows->find(m) : nullptr;
    if (!row) return std::nullopt;
    return row->run(m, Args{args, args ? count : 0});
}

const char* static_method_at(std::string_view cls, size_t index) {
    const Rows* rows = rows_of(cls);
    return rows ? rows->name_at(index) : nullptr;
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

size_t icon_name_count() { return ICONS.size(); }
std::string_view icon_name(size_t index) { return index < ICONS.size() ? ICONS[index] : std::string_view(); }

}  // namespace tavun::ui::api
