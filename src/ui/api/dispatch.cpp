#include "ui/api/dispatch.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "diag/diag.h"
#include "errors/errors.h"
#include "ui/a11y/a11y.h"
#include "ui/api/args.h"
#include "ui/api/method_table.h"
#include "ui/api/methods.h"
#include "ui/canvas_widget/canvas_widget.h"
#include "ui/input/keyboard.h"
#include "ui/media_player/media_player.h"
#include "ui/mod/frame.h"
#include "ui/mod/limits.h"
#include "ui/mod/notify.h"
#include "ui/uixml/uixml.h"
#include "ui/video/methods.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::api {

using methods::in;

namespace {

[[noreturn]] void undefined(std::string_view cls, std::string_view written) {
    std::string text = "Call to undefined method ";
    text += cls.empty() ? std::string_view("Widget") : cls;
    text += "::";
    text += written;
    text += "()";
    errors::throw_error("Error", text);
}

// The answer of a family whose handlers this build does not carry: the
// receiver for a setter or action, null for a query.
Pval neutral(std::string_view lowered, Pval receiver) {
    return is_query_method(lowered) ? value::null() : receiver;
}

// The receiver's kind, none for a stale id. The dispatch's class conditions
// compare kinds, so a class they name is one of the kinds (ui/mod/tree.h)
// or they do not compile; its method names are the method table's
// (KnownName), checked the same way.
using K = WidgetKind;
using Kind = std::optional<WidgetKind>;

Kind widget_kind(WidgetId id) {
    return with_context([&](UiContext& ctx) -> Kind {
        const WidgetNode* n = ctx.find(id);
        return n ? Kind(n->kind_of()) : std::nullopt;
    });
}

bool is(Kind k, std::initializer_list<WidgetKind> set) {
    return k && std::find(set.begin(), set.end(), *k) != set.end();
}

// The names a Canvas answers on the common path.
bool canvas_own(MethodName n) { return in(n, {"clear", "count", "resize", "setsize", "getopcount"}); }

// The image and rendering names any receiver accepts; the Canvas-only
// names; every other name only the media family knows is a web view's.
bool media_any(MethodName n) {
    return in(n, {"setsrc", "setpath", "setimage", "setsource", "setfit", "setobjectfit", "setlazy", "render",
                  "repaint", "rendertocanvas", "requestrepaint", "getpixel", "get_pixel", "exportpng",
                  "export_png", "screenshot", "exportppm", "export_ppm"});
}
bool media_accepts(MethodName n, Kind k) {
    if (media_any(n)) return true;
    if (in(n, {"measuretext", "resize", "getopcount"})) return k == K::Canvas;
    return is(k, {K::WebView, K::Video});
}

// Where a name goes for a receiver class, by the class conditions.
enum class Route { Refuse, Common, Children, Text, Collections, Windows, Media, Scripted, ByFamily };

Route route_for(MethodName n, Kind k) {
    if (n == "run") return k == K::Window ? Route::Windows : Route::Refuse;
    if (n == "show") return is(k, {K::Popover, K::Window}) ? Route::Windows : Route::Common;
    if (n == "open") {
        if (is(k, {K::Popover, K::Dialog})) return Route::Windows;
        return k == K::Picker ? Route::Text : Route::Refuse;
    }
    if (n == "hide") return is(k, {K::Popover, K::Dialog, K::Window}) ? Route::Windows : Route::Common;
    if (n == "close") return is(k, {K::Popover, K::Dialog, K::Window}) ? Route::Windows : Route::Refuse;
    if (n == "dismiss") return is(k, {K::Popover, K::Dialog}) ? Route::Windows : Route::Refuse;
    if (n == "toggle") return k == K::Popover ? Route::Windows : Route::Text;
    if (in(n, {"showat", "openat", "setanchor", "ondismiss", "setplacement"}))
        return k == K::Popover ? Route::Windows : Route::Refuse;
    if (n == "onclose") return k == K::Popover ? Route::Windows : Route::Children;
    if (in(n, {"present", "showmodal", "clickbutton", "buttonbounds", "getbuttonbounds", "localtowindow",
               "towindowcoordinates"}))
        return k == K::Dialog ? Route::Windows : Route::Refuse;
    if (in(n, {"restore", "minimize", "maximize", "resizeto", "hasshadow", "isframeless", "isresizable",
               "ismaximized", "isminimized", "setframeless", "sethasshadow", "setresizable", "isalwaysontop",
               "setalwaysontop", "startdragging", "stresstext"}))
        return k == K::Window ? Route::Windows : Route::Refuse;
    if (n == "setsize") {
        if (k == K::Canvas) return Route::Media;
        return k == K::Window ? Route::Windows : Route::Common;
    }
    if (n == "setrows") return k == K::TextArea ? Route::Text : Route::Collections;
    if (n == "clear" || n == "removeall") {
        if (n == "clear" && k == K::Canvas) return Route::Media;
        return k == K::Table ? Route::Collections : Route::Children;
    }
    if (in(n, {"tap", "click", "canvasclick", "clickcanvas"})) return Route::Scripted;
    if (n == "setitems" || n == "setoptions")
        return is(k, {K::ListView, K::TreeView}) ? Route::Collections : Route::Text;
    if (n == "setverticalscrollbarvisible") return k == K::ScrollView ? Route::Collections : Route::Refuse;
    return Route::ByFamily;
}

Route by_family(uint8_t f, MethodName n, Kind k) {
    if (f & COMMON) return Route::Common;
    if (f & CHILDREN) return Route::Children;
    if (f & TEXT) return Route::Text;
    if (f & COLLECTIONS) return Route::Collections;
    if (f & WINDOWS) return Route::Windows;
    if (f & SCRIPTED) return Route::Scripted;
    if (f & MEDIA) return media_accepts(n, k) ? Route::Media : Route::Refuse;
    return Route::Refuse;
}

// The Canvas names of the common path: the recorded drawing's size and its
// clearing (a repaint mark of its own).
Pval canvas_method(const methods::Call& c) {
    const MethodName n{c.name};
    if (n == "clear") {
        with_context([&](UiContext& ctx) {
            if (WidgetNode* n = ctx.find(c.id))
                if (auto* k = std::get_if<kinds::Canvas>(&n->kind)) k->ops.clear();
        });
        mark_render_dirty();
        return c.receiver;
    }
    if (n == "resize" || n == "setsize") {
        int64_t w = std::max<int64_t>(int_arg(c.args, c.count, 0, 300), 0);
        int64_t h = std::max<int64_t>(int_arg(c.args, c.count, 1, 150), 0);
        // A surface its frame buffer could not hold is refused here, before
        // anything is stored, rather than when it is first drawn.
        if (std::optional<std::string> refusal = surface_size_refusal("Canvas::" + std::string(c.name), w, h)) {
            diag::warning(*refusal + "; the canvas keeps its size");
            return c.receiver;
        }
        auto size = [](int64_t v) { return static_cast<int32_t>(v); };
        with_context([&](UiContext& ctx) {
            if (WidgetNode* n = ctx.find(c.id))
                if (auto* k = std::get_if<kinds::Canvas>(&n->kind)) {
                    k->width = size(w);
                    k->height = size(h);
                }
        });
        mark_render_dirty();
        return c.receiver;
    }
    if (n == "count" || n == "getopcount") {
        return value::integer(with_context([&](UiContext& ctx) -> int64_t {
            const WidgetNode* n = ctx.find(c.id);
            const auto* k = n ? std::get_if<kinds::Canvas>(&n->kind) : nullptr;
            return k ? static_cast<int64_t>(k->ops.size()) : 0;
        }));
    }
    return neutral(c.name, c.receiver);
}

// The image names, then the rest of the media family.
std::optional<Pval> media_method(const methods::Call& c, Kind k) {
    const MethodName n{c.name};
    if (in(n, {"setsrc", "setpath", "setimage", "setsource"})) {
        std::string src = string_arg(c.args, c.count, 0, "");
        with_context([&](UiContext& ctx) {
            if (WidgetNode* w = ctx.find(c.id))
                if (auto* k = std::get_if<kinds::Image>(&w->kind)) k->source = src;
        });
        return c.receiver;
    }
    if (n == "setfit" || n == "setobjectfit") {
        std::string name = lower_name(string_arg(c.args, c.count, 0, "contain"));
        Fit fit = name == "cover" ? Fit::Cover
                  : (name == "fill" || name == "stretch") ? Fit::Fill
                  : name == "none"                         ? Fit::None
                                                           : Fit::Contain;
        with_context([&](UiContext& ctx) {
            if (WidgetNode* w = ctx.find(c.id)) {
                if (auto* i = std::get_if<kinds::Image>(&w->kind)) i->fit = fit;
                if (auto* v = std::get_if<kinds::Video>(&w->kind)) v->fit = fit;
                if (auto* cam = std::get_if<kinds::CameraView>(&w->kind)) cam->fit = fit;
            }
        });
        return c.receiver;
    }
    if (k == K::Canvas && canvas_own(n)) return canvas_method(c);
    return methods::media(c);
}

}  // namespace

std::string lower_name(std::string_view name) {
    std::string out(name);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

uint8_t method_families(std::string_view lowered) {
    const MethodRow* row = method_row(lowered);
    return row ? row->families : 0;
}

size_t method_name_count() { return dispatch_name_count(); }
std::string_view method_name_at(size_t index) {
    return index < dispatch_name_count() ? dispatch_name_at(index) : "";
}

bool is_query_method(std::string_view n) {
    if (n == "is") return true;
    if (n.size() >= 3 && (n.starts_with("get") || n.starts_with("is") || n.starts_with("has"))) return true;
    return in(MethodName{n}, {"find", "tick", "count", "findbyid", "getpixel", "exportxml", "exportpng", "measuretext",
                  "advancetime"});
}

bool is_damage_only_method(std::string_view n) {
    const MethodRow* row = method_row(n);
    return row && (row->flags & PAINT);
}

std::string widget_class_name(WidgetId id) {
    Kind k = widget_kind(id);
    return k ? std::string(kind_name(*k)) : std::string();
}

Pval normalise_receiver(WidgetId id, Pval receiver) {
    if (tavun::aux(receiver) & TAVUN_AUX_WIDGET_HANDLE) return receiver;
    return handle_value(id);
}

Pval call_method(WidgetId id, std::string_view name, const Pval* args, uint32_t count, Pval receiver) {
    receiver = normalise_receiver(id, receiver);
    std::string lowered = lower_name(name);
    const MethodName n{lowered};
    Kind k = widget_kind(id);
    std::string_view cls = k ? kind_name(*k) : std::string_view();
    methods::Call c{id, lowered, cls, args, args ? count : 0, receiver};

    // Special receivers first: the media receivers' own names, the Canvas
    // drawing names.
    uint8_t families = method_families(lowered);
    if (is(k, {K::WebView, K::Video}))
        if (std::optional<Pval> m = media_player::call_method(id, lowered, c.args, c.count, receiver)) return *m;
    if (k == K::Video)
        if (std::optional<Pval> v = video::call_method(id, lowered, c.args, c.count, receiver)) return *v;
    if (is(k, {K::WebView, K::Video}) && (families & MEDIA)) {
        std::optional<Pval> media = media_method(c, k);
        return media ? *media : neutral(lowered, receiver);
    }
    // A Canvas drawing call records one operation and marks the paint; the
    // caller's notification follows as for every other non-query name.
    if (k == K::Canvas)
        if (std::optional<CanvasOp> op = canvas_widget::op_for(lowered, c.args, c.count)) {
            with_context([&](UiContext& ctx) {
                if (WidgetNode* w = ctx.find(id))
                    if (auto* cv = std::get_if<kinds::Canvas>(&w->kind)) cv->ops.push_back(std::move(*op));
            });
            mark_render_dirty();
            return receiver;
        }
    if (k == K::Canvas && canvas_own(n)) return canvas_method(c);
    if (k == K::Canvas && n == "measuretext") return *methods::media(c);
    if (families == 0) undefined(cls, name);
    if (n == "getaccessibilitytree" || n == "getsemantics") return a11y::tree(id);

    Route r = route_for(n, k);
    if (r == Route::ByFamily) r = by_family(families, n, k);
    std::optional<Pval> out;
    switch (r) {
        case Route::Refuse: undefined(cls, name);
        case Route::Common: out = methods::common(c); break;
        case Route::Children: out = methods::children(c); break;
        case Route::Text: out = methods::text(c); break;
        case Route::Media: out = media_method(c, k); break;
        case Route::Scripted:
            // Scripted input first, then the key methods, then the
            // inspection and export ones.
            out = methods::scripted(c);
            if (!out) out = input::scripted_key_method(c.id, lowered, c.args, c.count);
            if (!out) out = uixml::call_method(c.id, c.name, c.args, c.count, receiver);
            break;
        case Route::Collections: out = methods::collections(c); break;
        case Route::Windows:
            // The window family first, then the inspection methods of windows.
            out = methods::windows(c);
            if (!out) out = uixml::call_method(c.id, c.name, c.args, c.count, receiver);
            break;
        case Route::ByFamily: break;
    }
    return out ? *out : neutral(lowered, receiver);
}

Pval call_widget_method(WidgetId id, std::string_view name, const Pval* args, uint32_t count, Pval receiver) {
    std::string decoded = value::utf8::lossy(name);
    std::string lowered = lower_name(decoded);
    // A setter that would change nothing ends here, answering the bare
    // handle (an int with the handle mark) whatever the receiver was.
    if (call_with_mutator(id, lowered, args, args ? count : 0)) return handle_value(id);
    Pval result = call_method(id, decoded, args, count, receiver);
    if (!is_query_method(lowered)) {
        if (is_damage_only_method(lowered))
            notify_widget_paint(id);
        else
            notify_widget_updated(id);
    }
    return result;
}

bool method_hook(Pval receiver, std::string_view name, const Pval* args, size_t count, Pval* result) {
    uint32_t code = type_code(receiver);
    if (code != TAVUN_T_INT && !(tavun::aux(receiver) & TAVUN_AUX_WIDGET_HANDLE)) return false;
    std::optional<WidgetId> id = handle_of(receiver);
    if (!id || *id >= (uint64_t{1} << 40)) return false;
    *result = call_widget_method(*id, name, args, static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)),
                                 receiver);
    return true;
}

}  // namespace tavun::ui::api
