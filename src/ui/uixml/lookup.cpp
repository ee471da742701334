// The lookups scripts reach as UI methods (widgetAt, getSnapshotRevision,
// stressText, exportXml) and the export check at start.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "gc/memory_usage.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/write_all.h"
#include "canvas/framebuffer.h"
#include "image_codec/codec.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/present.h"
#include "ui/refresh/refresh.h"
#include "ui/theme/theme.h"
#include "ui/uixml/record.h"
#include "ui/uixml/uixml.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::uixml {

namespace {

// Answers the UI methods scripts call on a widget: XML export, the widget at a point, a revision
// string, collector metrics and longer texts for trying out a layout. call_method picks the method
// by name. Export, hit test and revision work on the widget's whole window, which they render
// before reading it, while the text change works on the widget's own subtree. check_export is a
// separate way in, switched on by an environment variable, and writes the window's XML and picture
// to files.
Pval saturated(uint64_t v) { return value::integer(static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX))); }

// The collector's schedule counters and the peak of its managed bytes, all
// 0 on a thread without a collector heap.
Pval test_metrics() {
    alignas(8) uint64_t counters[3] = {0, 0, 0};
    tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, counters, 3);
    Pval out = tavun_new_array();
    // Each put keeps the array that tavun_array_set hands back, so the next one builds on it.
    // Counts beyond INT64_MAX are held there instead of turning negative.
    auto put = [&](const char* key, uint64_t v) { out = tavun_array_set(out, value::from_str(key), saturated(v)); };
    put("gc_collections", counters[0]);
    put("gc_probes", counters[1]);
    put("gc_deferred", counters[2]);
    put("managed_peak_bytes", tavun::gc::allocation::memory_usage(true).value_or(0));
    return out;
}

std::string opt_id(const OptId& id) { return id ? "Some(" + std::to_string(*id) + ")" : std::string("None"); }

std::string pair_text(const refresh::Revision& r) {
    return "(" + std::to_string(r.first) + ", " + std::to_string(r.second) + ")";
}

// to_chars without a precision gives the shortest text that reads back as the same float and
// ignores the locale, so equal scales give equal text.
std::string float_text(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The first Window on the widget's parent chain, else the widget itself.
WidgetId window_of(const UiContext& ctx, WidgetId id) {
    const WidgetNode* cur = ctx.find(id);
    // A chain that ends without a Window, or an id without a node, falls through to the id itself.
    for (uint32_t steps = 0; cur && steps <= PARENT_WALK_LIMIT; steps++) {
        if (cur->kind_of() == WidgetKind::Window) return cur->id;
        if (!cur->parent) break;
        cur = ctx.find(*cur->parent);
    }
    return id;
}

// Numbers the check files; being atomic, it gives windows checked on different threads different
// numbers.
std::atomic<uint64_t> CHECK_COUNTER{0};

// The window's frame as PNG bytes; empty when it has none.
std::string frame_png(WidgetId window) {
    image_codec::RgbaImage img;
    bool have = with_context([&](UiContext& c) {
        const canvas::Framebuffer* fb = present::frame_of(c, window);
        if (!fb) return false;
        img.pixels = fb->pixels;
        img.width = static_cast<uint32_t>(fb->width);
        img.height = static_cast<uint32_t>(fb->height);
        return true;
    });
    if (!have) return "";
    auto png = image_codec::encode_png(img);
    // A failed encoding looks the same to the caller as a window without a frame.
    return png ? *png : std::string();
}

}  // namespace

std::string widget_at(WidgetId window, int32_t x, int32_t y) {
    render_window(window);
    return with_context([&](UiContext& ctx) -> std::string {
        PathMap map;
        path_map(ctx, window, "Window0", map);
        std::vector<WidgetId> path = input::window_hit_path(ctx, window, x, y);
        // The hit path is read from its end, and the first widget that has an export path answers.
        // Those without an entry in the map are passed over for the next one. A point that hits
        // nothing listed gives an empty string.
        for (auto it = path.rbegin(); it != path.rend(); ++it)
            if (auto found = map.find(*it); found != map.end()) return found->second;
        return "";
    });
}

std::string snapshot_revision(WidgetId window) {
    // Rendering may move the revisions read below, so it has to come first; otherwise the string
    // could be out of date as soon as it is returned.
    render_window(window);
    refresh::Revision layout = refresh::window_layout_revision(window);
    refresh::Revision render = refresh::window_revision(window);
    uint64_t data = refresh::data_revision();
    uint64_t theme_gen = theme::generation();
    return with_context([&](UiContext& ctx) {
        // Joins the parts that can change what a snapshot shows, so two strings can be compared
        // for equality. Window 3 with layout revision 4, 1 begins "3:(4, 1):", and a missing focus
        // appears as "None".
        return std::to_string(window) + ":" + pair_text(layout) + ":" + pair_text(render) + ":" +
               std::to_string(data) + ":" + std::to_string(theme_gen) + ":" + float_text(ctx.scale) + ":" +
               opt_id(ctx.focus) + ":" + opt_id(ctx.hovered) + ":" + opt_id(ctx.current_window) + ":" +
               std::to_string(site_revision()) + ":" + std::to_string(recorded_steps().size());
    });
}

void stress_text(WidgetId root, double factor) {
    with_context([&](UiContext& ctx) {
        std::vector<WidgetId> todo{root};
        // Guards against reaching a widget twice, which would lengthen its text twice and could
        // keep the loop from ending.
        std::unordered_set<WidgetId> seen;
        while (!todo.empty()) {
            WidgetId id = todo.back();
            todo.pop_back();
            WidgetNode* n = ctx.find(id);
            if (!n || !seen.insert(id).second) continue;
            std::string* text = nullptr;
            std::visit(
                [&](auto& k) {
                    using K = std::decay_t<decltype(k)>;
                    if constexpr (std::is_same_v<K, kinds::Text> || std::is_same_v<K, kinds::Button> ||
                                  std::is_same_v<K, kinds::Link> || std::is_same_v<K, kinds::Checkbox> ||
                                  std::is_same_v<K, kinds::Radio> || std::is_same_v<K, kinds::Switch>)
                        text = &k.text;
                    else if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea>)
                        text = &k.editor.placeholder;
                },
                n->kind);
            if (text) {
                std::vector<uint32_t> cps;
                const char* cur = text->data();
                const char* end = cur + text->size();
                uint32_t cp = 0;
                std::vector<std::pair<size_t, size_t>> spans;  // byte range of every character
                const char* start = cur;
                // Records where each character starts and how many bytes it has, so the copies
                // made below do not cut a multi-byte character in two.
                while (value::next_utf8_char(cur, end, cp)) {
                    spans.emplace_back(static_cast<size_t>(start - text->data()), static_cast<size_t>(cur - start));
                    start = cur;
                }
                size_t d = spans.size();
                // The factor applies to characters, not bytes: 10 characters at 1.5 gain round(10
                // * 0.5) = 5. A factor of 1 or less adds nothing, and an empty text stays empty.
                double n_extra = d ? std::round(static_cast<double>(d) * (factor - 1.0)) : 0.0;
                if (d && n_extra > 0) {
                    // The cap is applied before the cast because converting a double too large for
                    // size_t is undefined.
                    auto count = static_cast<size_t>(std::min(n_extra, 1e9));
                    std::string original = *text, extra;
                    for (size_t i = 0; i < count; i++) {
                        // Repeats the text from its start as often as needed: "abcd" at 2.5 gains
                        // 6 characters and becomes "abcdabcdab".
                        const auto& [at, len] = spans[i % d];
                        extra.append(original, at, len);
                    }
                    *text += extra;
                }
            }
            std::vector<WidgetId> kids = n->children();
            // Pushed in reverse, so the stack hands the children out in their own order.
            todo.insert(todo.end(), kids.rbegin(), kids.rend());
        }
    });
}

// The name must arrive in lower case, since it is compared as it is. An empty optional means that
// the name is not handled here, which differs from a method that answers false.
std::optional<Pval> call_method(WidgetId id, std::string_view lowered, const Pval* args, uint32_t count,
                                Pval receiver) {
    auto window = [&] { return with_context([&](UiContext& ctx) { return window_of(ctx, id); }); };
    if (lowered == "exportxml") {
        // With a path the document goes to that file (replacing it) and the
        // answer says whether it was written; without one it is the answer.
        std::string xml = export_xml(window());
        std::string path = count > 0 && !value::is_nullish(args[0]) ? value::to_string_lossy(args[0]) : std::string();
        if (path.empty()) return value::from_str(xml);
        // A true result means access is refused; the script then gets false and nothing is
        // written. The export itself has already run by then.
        if (sandbox::check_access(path, true)) return value::boolean(false);
        // Replaced in the folder the sandbox walked: a link swapped in
        // after the check is never followed.
        sandbox::Place at = sandbox::place(path, sandbox::Access::Write, sandbox::Final::Entry);
        if (!at) return value::boolean(false);
        // The result is set when the replacement failed, hence the negation for the script.
        auto failed = storage::replace_file_at(
            at.dir(), at.name(), path, [&](int fd) { return support::write_all(fd, xml); }, std::nullopt, 0666);
        return value::boolean(!failed);
    }
    if (lowered == "widgetat") {
        // A missing coordinate counts as 0.
        int64_t x = count > 0 ? value::to_int(args[0]) : 0, y = count > 1 ? value::to_int(args[1]) : 0;
        return value::from_str(widget_at(window(), static_cast<int32_t>(x), static_cast<int32_t>(y)));
    }
    if (lowered == "getsnapshotrevision") return value::from_str(snapshot_revision(window()));
    if (lowered == "gettestmetrics") return test_metrics();
    if (lowered == "stresstext") {
        // An absent or null factor means 1.5, which makes texts half as long again.
        double factor = count > 0 && type_code(args[0]) != TAVUN_T_ABSENT && type_code(args[0]) != TAVUN_T_NULL
                            ? value::to_float(args[0])
                            : 1.5;
        stress_text(id, factor);
        // The longer texts are painted at once, as a canvas call marks its
        // paint, besides the relayout every changing method asks for.
        mark_render_dirty();
        // Handing the receiver back lets a script chain further calls.
        return receiver;
    }
    return std::nullopt;
}

uint64_t check_export_count() { return CHECK_COUNTER.load(); }

void check_export(WidgetId window) {
    const char* dir = std::getenv("TAVUN_UI_CHECK_EXPORT");
    if (!dir) return;
    // fetch_add returns the old value, so the first window gets number 1.
    uint64_t n = CHECK_COUNTER.fetch_add(1) + 1;
    std::string base = dir;
    // The slash is added when the folder lacks one: "out" gives "out/window1". An empty variable
    // still runs the check and leaves the name relative to the working directory.
    if (!base.empty() && base.back() != '/') base += '/';
    base += "window" + std::to_string(n);
    std::string xml = export_xml(window);
    // Written through a temporary file and a rename, readable only by the
    // user: a reader never sees half a file, and the tree's texts stay
    // private.
    (void)storage::replace_file_reporting(base + ".qxml", xml, 0600);
    // frame_png does not render by itself and takes the frame the window currently has.
    render_window(window);
    std::string png = frame_png(window);
    (void)storage::replace_file_reporting(base + ".png", png, 0600);
}

}  // namespace tavun::ui::uixml
