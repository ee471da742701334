// The TrayIcon object, its static methods and the simulated registries.
#include "device/tray.h"

#include <atomic>
#include <unordered_map>
#include <utility>

#include "callable/callable.h"
#include "canvas/framebuffer.h"
#include "device/sni.h"
#include "device/values.h"
#include "device/virtual.h"
#include "ui/api/args.h"
#include "ui/canvas_widget/canvas_widget.h"
#include "ui/mod/frame.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::device::tray {

namespace {

// Atomic because trays may be made on several threads at once; each fetch_add hands out a distinct
// number. A number spent on a tray whose backend refused it is not given out again.
std::atomic<uint32_t> g_next_tray{1};
// Only the pointer is kept, so the table behind it has to stay alive for as long as it is set.
const Backend* g_backend = nullptr;

// Looked up on each operation instead of being stored in the tray, so a tray that already exists
// follows a later set_backend.
const Backend& backend() { return g_backend ? *g_backend : sni::BACKEND; }

// The simulated menu bar of this thread: the last menu's string-keyed items
// and the click callback of each tray. Entries stay until they are replaced
// (a removed tray keeps its own); a click posts a copy of the callback, so a
// click already posted still runs when its entry is replaced meanwhile.
struct VirtualItem {
    // The key exactly as the script wrote it: this path does not go through parse_into, so a "[x]
    // " prefix stays and a simulated click has to name it too.
    std::string label;
    std::optional<Callback> callback;
};
const support::ScriptLocal<std::unordered_map<uint32_t, std::vector<VirtualItem>>> t_menus;
const support::ScriptLocal<std::unordered_map<uint32_t, std::optional<Callback>>> t_clicks;

// Drops this reference only: copies already posted keep the callable, the
// last one releases it.
void release(std::optional<Callback>& cb) { cb.reset(); }

// cb_arg reads a callback out of an argument list, so the single value is wrapped in a list of
// one. The list only borrows the local array and must not outlive this call.
std::optional<Callback> callback_of(Pval v) {
    Pval one[] = {v};
    return cb_arg(Args(one, 1), 0);
}

// The counter is passed by reference through the recursion, which keeps tags unique over the whole
// tree. An item takes its tag before its submenu is read: A, More (holding x and y), B get 1, 2, 3
// to 4, and 5.
void parse_into(Pval description, int32_t& counter, std::vector<MenuItem>& out) {
    if (type_code(description) != TAVUN_T_ARRAY) return;
    const TavunArray& a = *value::array_block(description);
    for (const Entry& e : a.entries) {
        const bool string_key = value::is_string(e.key);
        MenuItem item;
        item.label = string_key ? std::string(value::string_bytes(e.key)) : value::to_string_lossy(e.value);
        // Tested before the "[x] " prefix is cut, so a positional "[x] -" becomes a checked item
        // labelled "-", not a separator. A string key "-" is an ordinary item as well.
        if (!string_key && (item.label.empty() || item.label == "-")) {
            item.separator = true;
            out.push_back(std::move(item));
            continue;
        }
        // The match is exact, trailing space included: "[x] Mute" becomes a checked "Mute", while
        // "[x]Mute" keeps its text and stays unchecked.
        if (item.label.starts_with("[x] ")) {
            item.checked = true;
            item.label.erase(0, 4);
        }
        item.tag = ++counter;
        // Asked before the array test below, because a callable can itself be an array and would
        // otherwise be read as a submenu.
        const bool callable = callable::is_callable(e.value);
        if (type_code(e.value) == TAVUN_T_ARRAY && !callable) {
            parse_into(e.value, counter, item.submenu);
        } else if (string_key) {
            // Reached for string keys only. A positional label such as "About" therefore stays
            // enabled although it has no callback.
            if (callable) item.callback = callback_of(e.value);
            else item.enabled = false;
        }
        out.push_back(std::move(item));
    }
}

// A Canvas widget's size and drawing; none when the value names no widget,
// 0 x 0 for a widget that is not a Canvas.
struct CanvasCopy {
    int32_t width = 0, height = 0;
    std::vector<ui::CanvasOp> ops;
};
// The size and drawing operations are copied out, so the caller can paint after with_context has
// returned without holding on to the node.
std::optional<CanvasCopy> canvas_of(Pval v) {
    // The handle is checked first: it borrows the context itself.
    std::optional<ui::WidgetId> id = ui::api::handle_of(v);
    if (!id) return std::nullopt;
    return ui::with_context([&](ui::UiContext& ctx) -> std::optional<CanvasCopy> {
        const ui::WidgetNode* node = ctx.find(*id);
        if (!node) return std::nullopt;
        CanvasCopy out;
        if (const auto* c = std::get_if<ui::kinds::Canvas>(&node->kind)) {
            out.width = c->width;
            out.height = c->height;
            out.ops = c->ops;
        }
        return out;
    });
}

class Tray final : public DevObj {
public:
    Tray(std::string tooltip, uint32_t number) : text_(std::move(tooltip)), number_(number) {}
    std::string_view class_name() const override { return "TrayIcon"; }
    Answer call(uint64_t id, std::string_view m, Args args) override;

private:
    std::string text_;  // the tooltip
    uint32_t number_;
    bool removed_ = false;
};

// The order of the checks matters: removal first, then unknown names, then the removed state, then
// the operations. Setters answer with the tray's own handle so that script calls can be chained.
Answer Tray::call(uint64_t id, std::string_view m, Args args) {
    const Pval self = handle_value(id);
    const bool virt = is_virtual();
    // Repeating "remove" is harmless and answers null. "hide" and "destroy" remove only a live
    // tray; on a removed one they pass this test and end in the REMOVED error below.
    if (m == "remove" || (!removed_ && (m == "hide" || m == "destroy"))) {
        if (removed_) return Answer::of(value::null());
        removed_ = true;
        if (virt) push_log("tray: remove");
        else backend().remove(number_);
        return Answer::of(value::null());
    }
    // Must agree with the branches below: a name listed here without a branch of its own would
    // fall through to the simulated click at the end. The click names count only in virtual mode
    // and are declined otherwise.
    const bool known = m == "notify" || m == "shownotification" || m == "tooltip" || m == "gettooltip" ||
                       m == "settooltip" || m == "settitle" || m == "seticon" || m == "menu" || m == "setmenu" ||
                       m == "onclick" || m == "ondoubleclick" || m == "hide" || m == "destroy" ||
                       (virt && (m == "click" || m == "simulateclick"));
    if (!known) return Answer::declined();
    if (removed_) return Answer::fail(std::string(REMOVED));

    if (m == "notify" || m == "shownotification") {
        const std::string title = s_arg(args, 0, ""), body = s_arg(args, 1, "");
        if (virt) {
            push_log("tray: notify " + title + " | " + body);
            return Answer::of(self);
        }
        std::optional<Callback> cb = cb_arg(args, 2);
        if (auto err = backend().notify(number_, title, body, cb)) return Answer::fail(*err);
        return Answer::of(self);
    }
    if (m == "tooltip" || m == "gettooltip") return Answer::of(value::from_str(text_));
    if (m == "settooltip" || m == "settitle") {
        // Kept here as well as sent on, since the getter answers from this copy and Backend has no
        // call to read a tooltip back.
        text_ = s_arg(args, 0, "");
        if (virt) push_log("tray: tooltip \"" + text_ + "\"");
        else backend().tooltip(number_, text_);
        return Answer::of(self);
    }
    if (m == "seticon") {
        if (args.empty()) return Answer::of(self);
        if (value::is_string(args[0])) {
            const std::string path = value::to_string_lossy(args[0]);
            if (virt) {
                push_log("tray: icon " + path);
                return Answer::of(self);
            }
            if (auto err = backend().icon(number_, path)) return Answer::fail(*err);
            return Answer::of(self);
        }
        // A value that names no widget is ignored, not reported, and the icon stays as it was.
        std::optional<CanvasCopy> canvas = canvas_of(args[0]);
        if (!canvas) return Answer::of(self);
        if (virt) {
            push_log("tray: dynamic canvas icon " + std::to_string(canvas->width) + "x" + std::to_string(canvas->height));
            return Answer::of(self);
        }
        // Covers widgets that are not a Canvas, which arrive as 0 x 0. It comes after the virtual
        // branch, so there they are still logged, as "0x0".
        if (canvas->width <= 0 || canvas->height <= 0) return Answer::of(self);
        auto fb = canvas::Framebuffer::create(canvas->width, canvas->height);
        if (!fb) return Answer::fail("TrayIcon: cannot build the image");
        canvas::Framebuffer& frame = fb.value();
        frame.clear(0);  // transparent
        ui::render::Painter painter(frame, 1.0f);
        ui::canvas_widget::paint(painter, ui::Rect{0, 0, canvas->width, canvas->height}, canvas->ops.data(),
                                 canvas->ops.size());
        // The frame is local to this branch, so a backend that needs the pixels after returning
        // has to copy them.
        if (auto err = backend().icon_pixels(number_, canvas->width, canvas->height, frame.pixels))
            return Answer::fail(*err);
        return Answer::of(self);
    }
    if (m == "menu" || m == "setmenu") {
        // A call without arguments acts like a null description: in virtual mode it logs "tray:
        // menu []" and empties the stored items.
        const Pval description = args.empty() ? value::null() : args[0];
        if (!virt) {
            backend().menu(number_, description);
            return Answer::of(self);
        }
        std::string line = "tray: menu [";
        const std::vector<std::string> labels = menu_labels(description);
        for (size_t k = 0; k < labels.size(); ++k) line += (k ? ", " : "") + labels[k];
        push_log(line + "]");
        // Only top-level entries with string keys can be clicked later; positional ones and the
        // contents of submenus are not stored. The finished list replaces the previous menu as a
        // whole.
        std::vector<VirtualItem> items;
        if (type_code(description) == TAVUN_T_ARRAY)
            for (const Entry& e : value::array_block(description)->entries)
                if (value::is_string(e.key))
                    items.push_back({std::string(value::string_bytes(e.key)),
                                     callable::is_callable(e.value) ? callback_of(e.value) : std::nullopt});
        (*t_menus)[number_] = std::move(items);
        return Answer::of(self);
    }
    if (m == "onclick" || m == "ondoubleclick") {
        const bool twice = m == "ondoubleclick";
        if (virt) {
            // Leaves before the slot is touched, so registering a double click does not overwrite
            // the single-click callback.
            if (twice) return Answer::of(self);
            std::optional<Callback>& slot = (*t_clicks)[number_];
            release(slot);
            slot = cb_arg(args, 0);
            return Answer::of(self);
        }
        backend().on_click(number_, cb_arg(args, 0), twice);
        return Answer::of(self);
    }
    // click / simulateclick, virtual mode.
    const std::string label = s_arg(args, 0, "");
    // A label selects a menu item, no label the icon itself. An unknown label posts nothing and
    // does not fall back to the icon's callback.
    if (!label.empty()) {
        if (auto menu = t_menus->find(number_); menu != t_menus->end())
            for (const VirtualItem& item : menu->second)
                if (item.label == label) {
                    post_opt(item.callback, {});
                    break;
                }
        return Answer::of(self);
    }
    if (auto click = t_clicks->find(number_); click != t_clicks->end()) post_opt(click->second, {});
    return Answer::of(self);
}

}  // namespace

std::vector<MenuItem> parse_menu(Pval description) {
    std::vector<MenuItem> out;
    int32_t counter = 0;
    parse_into(description, counter, out);
    return out;
}

// Top level only and unprocessed: "[x] Mute" keeps its prefix and a separator shows up as its own
// text, unlike the labels from parse_menu.
std::vector<std::string> menu_labels(Pval description) {
    std::vector<std::string> out;
    if (type_code(description) != TAVUN_T_ARRAY) return out;
    for (const Entry& e : value::array_block(description)->entries)
        out.push_back(value::is_string(e.key) ? std::string(value::string_bytes(e.key)) : value::to_string_lossy(e.value));
    return out;
}

// The items themselves stay, only their callbacks are emptied, so a second call on the same tree
// does nothing.
void release_menu(std::vector<MenuItem>& items) {
    for (MenuItem& item : items) {
        release(item.callback);
        release_menu(item.submenu);
    }
}

void set_backend(const Backend* b) { g_backend = b; }

uint32_t peek_next_tray() { return g_next_tray.load(); }

// The object is registered only after the backend has accepted the tray, so a failed add leaves no
// handle behind. Virtual mode logs the tooltip and ignores the icon path.
Answer new_tray(Args args) {
    const std::string tooltip = s_arg(args, 0, ""), icon_path = s_arg(args, 1, "");
    const uint32_t number = g_next_tray.fetch_add(1);
    if (is_virtual()) {
        push_log("tray: add \"" + tooltip + "\"");
    } else if (auto err = backend().add(number, tooltip, icon_path)) {
        return Answer::fail(*err);
    }
    const uint64_t id = next_obj_id();
    return Answer::of(insert_obj(id, std::make_shared<Tray>(tooltip, number)));
}

namespace {
// A constant answer: neither the backend nor the virtual mode is consulted.
Answer supported(std::string_view, Args) { return Answer::of(value::boolean(true)); }
// One table serves both dispatch and the listing by index, so a new row shows up in both.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"issupported", supported},
    {"isavailable", supported},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::tray
