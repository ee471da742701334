/*
 * Answers the widget methods that are not tied to one family: visibility, focus, names, size,
 * spacing, alignment, style and the ready-made animations. A call runs down a chain of comparisons
 * on its lowered name; the matching branch converts its arguments first, then changes the node
 * through `edit` or copies a value out through `read`. Both look the widget up by id inside the UI
 * context, so a stale id changes nothing and reads as a fallback value. Setters answer the
 * receiver, which lets script calls be chained, and a name with no branch answers none. Colours
 * and fonts go through `widgets::apply_style_key`, and animations are gathered as steps before the
 * animation engine is called.
 */
#include "ui/api/method_table.h"
#include "ui/api/methods.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "ui/anim/anim.h"
#include "ui/api/args.h"
#include "ui/api/dispatch.h"
#include "ui/input/keyboard.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api::methods {

// An index past the end answers an absent value, so handlers may ask for any position without
// testing `count` first. With one argument, `arg(1)` is absent and `args[1]` is not touched.
Pval Call::arg(uint32_t i) const { return i < count ? args[i] : Pval{0, TAVUN_T_ABSENT}; }
// A missing argument and an explicit null count alike as not given. Handlers that must tell the
// two apart have to look at the type code themselves.
bool Call::given(uint32_t i) const {
    uint32_t code = type_code(arg(i));
    return code != TAVUN_T_ABSENT && code != TAVUN_T_NULL;
}

namespace {

// f(ctx, node) on a live widget, `empty` for a stale id.
template <class R, class F>
R read(WidgetId id, R empty, F&& f) {
    // The node is only borrowed for the length of the callback, so `R` should be a value or a
    // copy, not a pointer or reference into the node. `empty` also fixes what a getter answers for
    // a widget that is gone.
    return with_context([&](UiContext& ctx) -> R {
        WidgetNode* n = ctx.find(id);
        return n ? f(ctx, *n) : empty;
    });
}

Pval text_value(const std::string& s) { return value::from_str(s); }

// The ready-made animations and `animate`, as tweens of the animation
// engine (which replaces a running tween of the same widget and property).
void animation(const Call& c) {
    using anim::Easing;
    using anim::Property;
    // Negative durations become 0 before the cast; without the clamp, -5 would turn into an
    // enormous unsigned number.
    auto ms = [&](uint32_t i, int64_t d) { return static_cast<uint64_t>(std::max<int64_t>(int_arg(c.args, c.count, i, d), 0)); };
    // One tween to start. When `from_given` is false, `from` is only a filler, and that flag is
    // passed on to the engine together with it.
    struct Step {
        Property property;
        bool from_given;
        float from, to;
        anim::Completion done;
    };
    // Steps are collected before the context is borrowed, because reading the arguments converts
    // script values. All steps of one call share the same duration and easing.
    std::vector<Step> steps;
    uint64_t duration = 0;
    Easing easing = Easing::EaseOut;
    bool show = false;
    const MethodName n{c.name};
    if (n == "fadein") {
        duration = ms(0, 250);
        show = true;
        steps.push_back({Property::Opacity, true, 0.0f, 1.0f, {}});
    } else if (n == "fadeout") {
        duration = ms(0, 250);
        easing = Easing::EaseIn;
        // The widget is not hidden here: `visible` stays as it is, and the hiding travels with the
        // tween as its completion. Setting it false at once would leave nothing to fade.
        steps.push_back({Property::Opacity, false, 0.0f, 0.0f, {anim::Completion::Hide, value::null()}});
    } else if (n == "slidein") {
        // The direction is compared with its letter case.
        std::string dir = string_arg(c.args, c.count, 0, "bottom");
        duration = ms(1, 300);
        show = true;
        // "left" gives OffsetX from -40, "right" OffsetX from 40, "top" OffsetY from -40. Any
        // other word, "Left" with a capital included, falls through to OffsetY from 40, the same
        // as "bottom".
        Property axis = dir == "left" || dir == "right" ? Property::OffsetX : Property::OffsetY;
        float start = dir == "top" || dir == "left" ? -40.0f : 40.0f;
        steps.push_back({axis, true, start, 0.0f, {}});
        steps.push_back({Property::Opacity, true, 0.0f, 1.0f, {}});
    } else {
        // Unlike the ready-made animations, which accept a duration of 0, `animate` runs for at
        // least 1 ms.
        duration = std::max<uint64_t>(ms(1, 300), 1);
        easing = anim::parse_easing(string_arg(c.args, c.count, 2, "easeOut"));
        Pval callback = callback_arg(c.args, c.count, 3);
        for (const auto& [k, v] : array_pairs(c.arg(0))) {
            // Only string keys can name a property, so entries with integer keys are passed over.
            if (type_code(k) != TAVUN_T_STRING) continue;
            std::string key = value::to_string_lossy(k);
            std::optional<Property> p;
            // Property names are compared with their letter case, as the key is not lowered:
            // "offsetX" matches and "offsetx" is ignored. The three tests exclude each other, so
            // at most one sets `p`.
            if (in(key, {"x", "offsetX", "translateX"})) p = Property::OffsetX;
            if (in(key, {"y", "offsetY", "translateY"})) p = Property::OffsetY;
            if (in(key, {"alpha", "opacity"})) p = Property::Opacity;
            if (!p) continue;
            Step st{*p, false, 0.0f, 0.0f, {}};
            if (type_code(v) == TAVUN_T_ARRAY) {
                // An array value holds start and end: [0, 100] runs from 0 to 100. With [5] the
                // start is 5 and the end stays 0; an empty array has no given start and also ends
                // at 0.
                std::vector<Pval> ends = array_values(v);
                st.from_given = !ends.empty();
                if (!ends.empty()) st.from = static_cast<float>(value::to_float(ends[0]));
                if (ends.size() > 1) st.to = static_cast<float>(value::to_float(ends[1]));
            } else {
                st.to = static_cast<float>(value::to_float(v));
            }
            // The callback goes with the first property animated only.
            if (steps.empty() && type_code(callback) != TAVUN_T_NULL)
                st.done = {anim::Completion::Callback, callback};
            // The push has to follow the callback test above, which relies on `steps` being empty
            // for the first recognised property. If no key is recognised, there is no step to
            // carry the callback.
            steps.push_back(st);
        }
    }
    // The widget is made visible before its tweens start, in the same borrow. For a stale id
    // neither happens.
    edit(c.id, [&](UiContext& ctx, WidgetNode& w) {
        if (show) w.visible = true;
        for (const Step& st : steps)
            anim::animate(ctx, c.id, st.property, st.from_given, duration, easing, st.from, st.to, st.done);
    });
}

// Turns an empty string into none, so a setter called with no text clears the field instead of
// storing an empty value.
std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// The pointer leads into `k` itself, so it must be used within the same borrow and before the
// node's kind is replaced. Kinds without a spacing field answer null, which callers have to test.
int32_t* spacing_of(KindData& k) {
    if (auto* c = std::get_if<kinds::Column>(&k)) return &c->spacing;
    if (auto* r = std::get_if<kinds::Row>(&k)) return &r->spacing;
    if (auto* g = std::get_if<kinds::Grid>(&k)) return &g->spacing;
    if (auto* w = std::get_if<kinds::Wrap>(&k)) return &w->spacing;
    return nullptr;
}

// The result of each `tavun_array_set` is assigned back, since the array it returns is the one to
// go on with. Pairs are set in the order given.
Pval int_pair_array(std::initializer_list<std::pair<const char*, int64_t>> pairs) {
    Pval a = tavun_new_array();
    for (const auto& [k, v] : pairs) a = tavun_array_set(a, value::from_str(k), value::integer(v));
    return a;
}

}  // namespace

// (4, 8) gives {4, 8, 4, 8} and (4, 8, 2) gives {4, 8, 2, 8}: the bottom falls back to the top and
// the left to the right. An array in first place wins even when further arguments follow it.
std::optional<std::array<int32_t, 4>> padding_edges(const Call& c) {
    Pval a = c.arg(0);
    if (type_code(a) == TAVUN_T_ARRAY || (!c.given(1) && !c.given(2) && !c.given(3))) return edges_arg(a);
    int32_t top = to_i32(a), right = to_i32(c.arg(1));
    int32_t bottom = c.given(2) ? to_i32(c.arg(2)) : top;
    int32_t left = c.given(3) ? to_i32(c.arg(3)) : right;
    return std::array<int32_t, 4>{top, right, bottom, left};
}

// Only integers are written between fixed keys, so nothing needs escaping. The rectangle is taken
// as stored; no layout is run here.
std::string layout_json(const WidgetNode& w) {
    auto four = [](const std::array<int32_t, 4>& e) {
        return "[" + std::to_string(e[0]) + "," + std::to_string(e[1]) + "," + std::to_string(e[2]) + "," +
               std::to_string(e[3]) + "]";
    };
    return "{\"x\":" + std::to_string(w.rect.x) + ",\"y\":" + std::to_string(w.rect.y) +
           ",\"width\":" + std::to_string(w.rect.width) + ",\"height\":" + std::to_string(w.rect.height) +
           ",\"padding\":" + four(w.style.padding) + ",\"margin\":" + four(w.style.margin) + "}";
}

namespace {

// Goes by the number of arguments passed, not by which are null, unlike `padding_edges`. Two
// arguments are vertical then horizontal: (4, 8) gives {4, 8, 4, 8}. When the single-argument form
// names no edges, the result is four zeros instead of none.
std::array<int32_t, 4> margin_edges(const Call& c) {
    if (c.count >= 4) {
        return {static_cast<int32_t>(int_arg(c.args, c.count, 0, 0)),
                static_cast<int32_t>(int_arg(c.args, c.count, 1, 0)),
                static_cast<int32_t>(int_arg(c.args, c.count, 2, 0)),
                static_cast<int32_t>(int_arg(c.args, c.count, 3, 0))};
    }
    if (c.count == 2) {
        int32_t v = static_cast<int32_t>(int_arg(c.args, c.count, 0, 0));
        int32_t h = static_cast<int32_t>(int_arg(c.args, c.count, 1, 0));
        return {v, h, v, h};
    }
    return edges_arg(c.arg(0)).value_or(std::array<int32_t, 4>{0, 0, 0, 0});
}

// Callers advance the generation when the focus really moves or is dropped, so a remembered number
// shows whether it changed since. At the maximum it restarts at 1, so advancing never yields 0.
void advance_focus(UiContext& ctx) {
    ctx.focus_generation = ctx.focus_generation == UINT64_MAX ? 1 : ctx.focus_generation + 1;
}

}  // namespace

// ---- common widget methods ----

std::optional<Pval> common(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;
    auto set_visible = [&](bool v) { edit(c.id, [&](UiContext&, WidgetNode& w) { w.visible = v; }); };
    auto set_enabled = [&](bool v) { edit(c.id, [&](UiContext&, WidgetNode& w) { w.enabled = v; }); };

    // The comma operator runs the edit first and then answers the receiver. The receiver is
    // answered for a stale id too, so a chain of calls goes on without effect.
    if (n == "show") return set_visible(true), self;
    if (n == "hide") return set_visible(false), self;
    if (n == "setvisible") return set_visible(bool_arg(c.args, c.count, 0, true)), self;
    // A stale id answers false, so false alone does not tell a hidden widget from one that is
    // gone. `isenabled` and `hasfocus` follow the same rule.
    if (n == "isvisible")
        return value::boolean(read(c.id, false, [](UiContext&, WidgetNode& w) { return w.visible; }));
    if (n == "enable") return set_enabled(true), self;
    if (n == "disable") return set_enabled(false), self;
    if (n == "setenabled") return set_enabled(bool_arg(c.args, c.count, 0, true)), self;
    // The argument is negated after its default is applied: no argument disables the widget, and
    // false enables it.
    if (n == "setdisabled") return set_enabled(!bool_arg(c.args, c.count, 0, true)), self;
    if (n == "isenabled")
        return value::boolean(read(c.id, false, [](UiContext&, WidgetNode& w) { return w.enabled; }));

    // The generation advances only when the focus comes from elsewhere; focusing the widget that
    // already holds it leaves the number alone.
    if (n == "focus" || n == "requestfocus") {
        edit(c.id, [&](UiContext& ctx, WidgetNode&) {
            if (ctx.focus != c.id) {
                ctx.focus = c.id;
                advance_focus(ctx);
            }
            // A widget a script focuses shows its ring, even when it held
            // the focus already (a pointer press had hidden the ring).
            ctx.focus_visible = true;
        });
        return self;
    }
    // Only the holder can give up the focus, so blurring one widget never takes it from another.
    if (n == "blur") {
        edit(c.id, [&](UiContext& ctx, WidgetNode&) {
            if (ctx.focus == c.id) {
                advance_focus(ctx);
                ctx.focus.reset();
            }
        });
        return self;
    }
    if (n == "hasfocus" || n == "isfocused")
        return value::boolean(read(c.id, false, [&](UiContext& ctx, WidgetNode&) { return ctx.focus == c.id; }));
    if (n == "focusnext") {
        // Tab to the widget's window (the widget itself outside any window).
        WidgetId window = read(c.id, c.id, [&](UiContext& ctx, WidgetNode&) {
            OptId cur = c.id;
            // The walk starts at the widget itself, so a Window answers its own id. The step limit
            // ends the walk even if the parent links were to form a loop, and the widget's own id
            // is then used.
            for (uint32_t steps = 0; cur && steps < PARENT_WALK_LIMIT; steps++) {
                const WidgetNode* w = ctx.find(*cur);
                if (!w) break;
                if (w->kind_of() == WidgetKind::Window) return *cur;
                cur = w->parent;
            }
            return c.id;
        });
        // The key is sent once `read` has returned and the borrow is over, because key handling
        // can lead to script callbacks.
        input::key_down(window, "Tab", 0);
        return self;
    }

    if (n == "setid" || n == "setname") {
        std::string s = string_arg(c.args, c.count, 0, "");
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.name = s; });
        return self;
    }
    if (n == "getid") {
        // None stands both for a stale id and for a widget that was never named; the script gets
        // null in either case.
        auto name = read(c.id, std::optional<std::string>{}, [](UiContext&, WidgetNode& w) { return w.name; });
        return name ? text_value(*name) : value::null();
    }
    if (n == "find" || n == "findbyid") {
        std::string s = string_arg(c.args, c.count, 0, "");
        // The widget's own subtree is searched first, then the dialogs and popovers listed under
        // this widget's id, in list order; the first hit wins. Overlays are keyed by their window,
        // so the second search finds something only when the receiver is that key.
        OptId found = read(c.id, OptId{}, [&](UiContext& ctx, WidgetNode&) -> OptId {
            if (OptId hit = find_by_name(ctx, c.id, s)) return hit;
            auto it = ctx.overlays.find(c.id);
            if (it == ctx.overlays.end()) return std::nullopt;
            for (const Overlay& o : it->second)
                if ((o.kind == Overlay::Dialog || o.kind == Overlay::Popover) && o.widget)
                    if (OptId hit = find_by_name(ctx, *o.widget, s)) return hit;
            return std::nullopt;
        });
        return found ? handle_value(*found) : value::null();
    }
    if (in(n, {"setrole", "setariarole", "setaccessibilityrole"})) {
        auto s = non_empty(string_arg(c.args, c.count, 0, ""));
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.role = s; });
        return self;
    }
    if (in(n, {"setarialabel", "setsemanticslabel", "setaccessibilitylabel"})) {
        std::string s = string_arg(c.args, c.count, 0, "");
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.aria_label = s; });
        return self;
    }
    if (n == "tooltip" || n == "settooltip") {
        auto s = non_empty(string_arg(c.args, c.count, 0, ""));
        edit(c.id, [&](UiContext& ctx, WidgetNode& w) {
            w.tooltip = s;
            // A tooltip shown for the control follows its text, and goes
            // with it.
            for (auto& [window, list] : ctx.overlays)
                std::erase_if(list, [&](Overlay& o) {
                    // The predicate does two jobs: it answers true to drop a matching tooltip when
                    // the text was cleared, and otherwise rewrites the text in place and keeps the
                    // entry. Overlays of another kind or for another widget are kept untouched.
                    if (o.kind != Overlay::Tooltip || o.widget != OptId(c.id)) return false;
                    if (!s) return true;
                    o.text = *s;
                    return false;
                });
        });
        return self;
    }
    if (n == "cursor" || n == "setcursor") {
        std::string s = string_arg(c.args, c.count, 0, "default");
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.cursor = s; });
        return self;
    }

    if (n == "setwidth" || n == "setheight") {
        // Starts as none, so a missing or null argument clears the fixed size instead of setting
        // it to 0.
        std::optional<int32_t> v;
        if (c.given(0)) v = to_i32(c.arg(0));
        edit(c.id, [&](UiContext&, WidgetNode& w) { (n == "setwidth" ? w.style.width : w.style.height) = v; });
        return self;
    }
    if (n == "setsize") {
        // Here none means "leave alone", unlike in `setwidth`: `setsize(null, 40)` changes the
        // height and keeps the width. This method therefore cannot clear a size.
        std::optional<int32_t> wv, hv;
        if (c.given(0)) wv = to_i32(c.arg(0));
        if (c.given(1)) hv = to_i32(c.arg(1));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (wv) w.style.width = wv;
            if (hv) w.style.height = hv;
        });
        return self;
    }
    if (in(n, {"setminwidth", "setmaxwidth", "setminheight", "setmaxheight"})) {
        int32_t v = static_cast<int32_t>(int_arg(c.args, c.count, 0, 0));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (n == "setminwidth") w.style.min_width = v;
            if (n == "setmaxwidth") w.style.max_width = v;
            if (n == "setminheight") w.style.min_height = v;
            if (n == "setmaxheight") w.style.max_height = v;
        });
        return self;
    }
    if (n == "position" || n == "setposition") {
        // Built from nothing and stored whole, so edges the call does not name lose their earlier
        // value. {"x": 10} leaves left at 10 and the other three unset; the form (10, 20) sets
        // only left and top.
        Insets p;
        Pval a = c.arg(0);
        if (type_code(a) == TAVUN_T_ARRAY) {
            // The second name is looked up only when the first is missing, so "left" wins over "x"
            // and "top" over "y".
            auto edge = [&](std::string_view first, std::string_view second) -> std::optional<int32_t> {
                std::optional<Pval> v = option_value(a, first);
                if (!v && !second.empty()) v = option_value(a, second);
                if (!v) return std::nullopt;
                return to_i32(*v);
            };
            p.left = edge("left", "x");
            p.top = edge("top", "y");
            p.right = edge("right", "");
            p.bottom = edge("bottom", "");
        } else {
            p.left = static_cast<int32_t>(int_arg(c.args, c.count, 0, 0));
            p.top = static_cast<int32_t>(int_arg(c.args, c.count, 1, 0));
        }
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.position = p; });
        return self;
    }
    if (n == "getbounds") {
        // The flag separates a widget that is gone from one whose rectangle is still all zero.
        struct Found {
            bool found = false;
            Rect rect;
        };
        Found r = with_context([&](UiContext& ctx) {
            if (!ctx.find(c.id)) return Found{};
            // The one rule: a widget in a window (an open popover is parented
            // to its window) answers its rectangle in that window's current
            // layout, the window laid out at its size first when its tree
            // changed since (the layout cache makes that a no-op otherwise).
            // A widget in no window has no layout to bring up to date: it
            // answers the rectangle of its last layout, all zero until it has
            // been laid out once.
            OptId window = ctx.window_of(c.id);
            if (window) {
                auto [width, height] = ctx.window_size(*window);
                ctx.compute_layout(*window, 0, 0, width, height);
            }
            // Looked up after the layout has run, so the rectangle is the fresh one and no node
            // pointer is held across `compute_layout`.
            const WidgetNode* w = ctx.find(c.id);
            return w ? Found{true, w->rect} : Found{};
        });
        // A stale id answers an empty array, without the four keys.
        if (!r.found) return tavun_new_array();
        return int_pair_array({{"x", r.rect.x}, {"y", r.rect.y}, {"width", r.rect.width}, {"height", r.rect.height}});
    }
    if (n == "getlayout") {
        // Unlike `getbounds`, this brings no layout up to date, so the numbers can lag behind
        // recent changes to the tree. A stale id gives an empty object.
        std::string json = read(c.id, std::string("{}"), [](UiContext&, WidgetNode& w) { return layout_json(w); });
        return text_value(json);
    }

    if (n == "setpadding") {
        // When the argument names no edges the padding stays as it was, whereas `setmargin` writes
        // zeros in that case.
        if (auto e = padding_edges(c)) edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.padding = *e; });
        return self;
    }
    if (n == "setmargin") {
        auto e = margin_edges(c);
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.margin = e; });
        return self;
    }
    if (n == "setspacing" || n == "setgap") {
        int32_t v = to_i32(c.arg(0));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // Kinds without a spacing of their own ignore the call.
            if (int32_t* s = spacing_of(w.kind)) *s = v;
        });
        return self;
    }
    if (in(n, {"align", "setalign", "setalignment", "settextalign"})) {
        uint8_t a = Align::parse(string_arg(c.args, c.count, 0, "start"));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // Text nodes take every one of these names as text alignment, and `settextalign` does
            // so on any kind. Otherwise one word sets both axes: `setalign("center")` on a Column
            // centres `justify` and `align_items` together.
            if (n == "settextalign" || w.kind_of() == WidgetKind::Text) {
                w.style.text_align = a;
            } else {
                w.style.justify = a;
                w.style.align_items = a;
            }
        });
        return self;
    }
    if (in(n, {"justify", "setjustify", "setmainaxisalignment"})) {
        uint8_t a = Align::parse(string_arg(c.args, c.count, 0, "start"));
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.justify = a; });
        return self;
    }
    if (in(n, {"setalignitems", "setcrossalign", "setcrossaxisalignment"})) {
        uint8_t a = Align::parse(string_arg(c.args, c.count, 0, "stretch"));
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.align_items = a; });
        return self;
    }
    if (n == "setalignself") {
        std::string s = string_arg(c.args, c.count, 0, "stretch");
        // "content", in any letter case, is no alignment of its own: it is kept as an unset
        // alignment plus a flag. Both fields are written in each call, so a later "center" also
        // clears the flag.
        bool content = lower_name(s) == "content";
        uint8_t a = content ? ALIGN_UNSET : Align::parse(s);
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            w.style.align_self = a;
            w.style.align_self_content = content;
        });
        return self;
    }
    if (n == "setstretch") {
        bool v = bool_arg(c.args, c.count, 0, true);
        // The field holds the negation, so `setstretch(false)` stores true.
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.no_stretch = !v; });
        return self;
    }
    if (in(n, {"setflex", "setgrow", "expanded"})) {
        // Without an argument the widget gets a flex of 1; the `shrink` names below put it back to
        // 0.
        float v = static_cast<float>(float_arg(c.args, c.count, 0, 1.0));
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.flex = v; });
        return self;
    }
    if (in(n, {"shrink", "fitcontent", "wrapcontent"})) {
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.flex = 0.0f; });
        return self;
    }

    // Style keys (converted before the context is borrowed).
    if (in(n, {"setbg", "setbackground", "setbackgroundcolor"}))
        return widgets::apply_style_key(c.id, "background", c.arg(0)), self;
    if (in(n, {"setcolor", "settextcolor", "setforegroundcolor"}))
        return widgets::apply_style_key(c.id, "color", c.arg(0)), self;
    if (n == "setfontsize") return widgets::apply_style_key(c.id, "fontSize", c.arg(0)), self;
    // Both names end up as the on/off key "bold", so no scale of weights is kept. No argument
    // means bold.
    if (n == "setbold" || n == "setfontweight")
        return widgets::apply_style_key(c.id, "bold", value::boolean(bool_arg(c.args, c.count, 0, true))), self;
    if (n == "setunderline")
        return widgets::apply_style_key(c.id, "underline", value::boolean(bool_arg(c.args, c.count, 0, true))),
               self;
    if (n == "sethovercolor" || n == "sethoverbackground")
        return widgets::apply_style_key(c.id, "hover", c.arg(0)), self;
    if (n == "setbordercolor") {
        widgets::apply_style_key(c.id, "borderColor", c.arg(0));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            // A colour on a border of width 0 would not show, so the width is raised to 1. A width
            // already set is kept.
            if (w.style.border_width == 0) w.style.border_width = 1;
        });
        return self;
    }
    if (n == "setborder") {
        int32_t width = to_i32(c.arg(0));
        // Serves only to tell whether the second argument reads as a colour; `set_color` is given
        // the original value. If it does not, the earlier border colour stays.
        std::optional<uint32_t> colour = color_arg(c.arg(1));
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            w.style.border_width = width;
            // Written in both directions: width 0 marks the border as switched off, and width 2
            // lifts that mark again.
            w.style.no_border = width < 1;
            if (colour) w.style.set_color(2, c.arg(1));
        });
        return self;
    }
    if (in(n, {"setradius", "setcornerradius", "setborderradius"})) {
        int32_t v = to_i32(c.arg(0));
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.radius = v; });
        return self;
    }
    if (n == "setopacity") {
        double v = float_arg(c.args, c.count, 0, 1.0);
        // NaN is tested first because `std::clamp` would let it through. 1.7 becomes 1, -0.2
        // becomes 0 and NaN becomes 0.
        float o = std::isnan(v) ? 0.0f : static_cast<float>(std::clamp(v, 0.0, 1.0));
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.opacity = o; });
        return self;
    }
    if (n == "setshadow" || n == "setelevation") {
        Pval a = c.arg(0);
        // A boolean switches the shadow: true is elevation 2, false is 0. A number is taken as the
        // elevation itself, and no argument gives 2.
        int32_t v = type_code(a) == TAVUN_T_BOOL ? (a.payload ? 2 : 0)
                                                   : static_cast<int32_t>(int_arg(c.args, c.count, 0, 2));
        edit(c.id, [&](UiContext&, WidgetNode& w) { w.style.elevation = v; });
        return self;
    }
    if (n == "setvariant") {
        std::string s = string_arg(c.args, c.count, 0, "primary");
        edit(c.id, [&](UiContext&, WidgetNode& w) {
            if (auto* b = std::get_if<kinds::Button>(&w.kind)) b->variant = s;
        });
        return self;
    }
    if (n == "style" || n == "setstyle") {
        Pval a = c.arg(0);
        // Keys are applied one at a time in array order, so when two entries set the same property
        // the later one stays. Anything but an array changes no style, yet the update notice below
        // is still sent.
        if (type_code(a) == TAVUN_T_ARRAY)
            for (const auto& [k, v] : array_pairs(a)) {
                uint32_t kc = type_code(k);
                std::string key = kc == TAVUN_T_ABSENT || kc == TAVUN_T_NULL || kc == TAVUN_T_ARRAY
                                      ? std::string()
                                      : value::to_string_lossy(k);
                widgets::apply_style_key(c.id, key, v);
            }
        notify_ui_updated();
        return self;
    }
    if (in(n, {"fadein", "fadeout", "slidein", "animate"})) return animation(c), self;
    // These names are accepted without effect: the script gets its receiver back, where falling
    // through would report the name as unhandled.
    if (in(n, {"wrap", "setwrap", "setwebmaxwidth"})) return self;
    // None is not the same as null, which is a real answer of methods such as `getid`. It tells
    // the caller that the name was not handled here.
    return std::nullopt;
}

}  // namespace tavun::ui::api::methods
