// Input recording, widget selectors and the path map behind them.
#include "ui/uixml/record.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/uixml/uixml.h"
#include "value/utf8.h"
#include "support/script_local.h"

namespace tavun::ui::uixml {

namespace {

// Turns key, character and pointer input into a per-thread list of steps, provided recording is
// on. Character and pointer events are first resolved to a widget inside with_context and then to
// a selector; key chords carry no selector. path_map names the widgets below a window by path, and
// selector_for uses that map to find the shortest selector that singles one out. The step is
// stored after the context call has returned, and typed characters may join the step before them.
std::once_flag FLAG_ONCE;
bool FLAG = false;
// The override has its own pair of flags, so a test can force either answer without touching the
// environment.
bool FLAG_OVERRIDE = false, FLAG_OVERRIDDEN = false;

// The script thread's (input a fiber simulates is recorded with its thread's).
const support::ScriptLocal<std::vector<RecordedStep>> STEPS;

// Counts characters rather than bytes, so a key name such as "é" counts as one.
size_t char_count(std::string_view s) {
    size_t n = 0;
    const char* cur = s.data();
    const char* end = cur + s.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) n++;
    return n;
}

}  // namespace

bool recording() {
    if (FLAG_OVERRIDDEN) return FLAG_OVERRIDE;
    // The environment is read once per process; changing the variable later has no effect.
    std::call_once(FLAG_ONCE, [] {
        const char* v = std::getenv("TAVUN_UI_RECORD");
        FLAG = v && std::string_view(v) == "1";
    });
    return FLAG;
}

void set_recording_for_test(bool on) {
    FLAG_OVERRIDE = on;
    FLAG_OVERRIDDEN = true;
}
void clear_steps_for_test() { STEPS->clear(); }

// Gives the live list, not a copy: later input on this thread changes it and may move its
// elements.
const std::vector<RecordedStep>& recorded_steps() { return *STEPS; }

std::string step_escape(std::string_view text) {
    std::string out;
    // Going byte by byte is enough, as no byte of a multi-byte UTF-8 character equals one of these
    // three.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Walks the tree with its own stack, parents first. Children are numbered from 0 per element name,
// so Text, Button, Text under "Window0" become "Window0.Text0", "Window0.Button0" and
// "Window0.Text1".
void path_map(const UiContext& ctx, WidgetId root, const std::string& root_path, PathMap& out) {
    struct Item {
        WidgetId id;
        std::string path;
    };
    std::vector<Item> stack{{root, root_path}};
    while (!stack.empty()) {
        // Moved out before the pop, because the pushes below may reallocate the stack.
        Item it = std::move(stack.back());
        stack.pop_back();
        if (!out.emplace(it.id, it.path).second) continue;  // never twice
        std::unordered_map<std::string, uint64_t> seen;
        std::vector<Item> kids;
        for (WidgetId c : listed_children(ctx, it.id)) {
            std::string name = element_name(ctx, c);
            kids.push_back({c, it.path + "." + name + std::to_string(seen[name]++)});
        }
        // Pushed in reverse so that the first child is popped first.
        for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(std::move(*k));
    }
}

std::optional<std::string> selector_for(const UiContext& ctx, WidgetId window, WidgetId target) {
    PathMap map;
    path_map(ctx, window, "Window0", map);
    WidgetId cur = target;
    // A target that is not in the map is replaced by its nearest ancestor that is. The step limit
    // ends the climb if the parent links are too long or form a loop.
    for (uint32_t steps = 0; !map.contains(cur); steps++) {
        const WidgetNode* n = ctx.find(cur);
        if (!n || !n->parent || steps > PARENT_WALK_LIMIT) return std::nullopt;
        cur = *n->parent;
    }
    const WidgetNode* node = ctx.find(cur);
    if (!node) return std::nullopt;
    std::string name = element_name(ctx, cur);
    std::vector<std::pair<std::string, WidgetId>> candidates;
    for (const auto& [id, path] : map)
        if (element_name(ctx, id) == name) candidates.emplace_back(path, id);
    // Sorting makes the :nth position depend on the paths and not on the map's iteration order.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return path_less(a.first, b.first); });
    std::string text = widget_text(*node);
    // A double quote in the text would end the quoted part of the selector early, so such text
    // falls back to the position.
    if (!text.empty() && text.find('"') == std::string::npos) {
        size_t same = 0;
        for (const auto& [path, id] : candidates) {
            const WidgetNode* c = ctx.find(id);
            if (c && widget_text(*c) == text) same++;
        }
        if (same == 1) return name + ":text(\"" + text + "\")";
    }
    auto pos = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.second == cur; });
    if (pos == candidates.end()) return std::nullopt;
    if (candidates.size() == 1) return name;
    // Positions count from 1, unlike the numbers in paths: the second of three candidates gives
    // ":nth(2)".
    return name + ":nth(" + std::to_string(pos - candidates.begin() + 1) + ")";
}

void record_key(std::string_view name, uint32_t modifiers) {
    if (!recording()) return;
    bool ctrl = modifiers & MOD_CTRL, alt = modifiers & MOD_ALT, shift = modifiers & MOD_SHIFT;
    size_t chars = char_count(name);
    // A plain character is left to record_char; recording it here as well would replay it twice.
    if (chars <= 1 && !ctrl && !alt) return;
    // Backspace is recorded as a press: dropping it would replay the
    // characters it erased.
    if (name == "Alt" || name == "Meta" || name == "Shift" || name == "Control") return;
    std::string chord;
    if (ctrl) chord += "Ctrl+";
    if (alt) chord += "Alt+";
    // Shift is named only for keys with longer names: Shift with Tab gives "Shift+Tab", but Ctrl
    // and Shift with "A" give "Ctrl+A".
    if (shift && chars > 1) chord += "Shift+";
    chord += name;
    STEPS->push_back({"", "press", chord});
}

void record_char(uint32_t cp) {
    if (!recording()) return;
    // Drops values that are not Unicode characters, and the control characters 0 to 31 and 127 to
    // 159.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 32 || (cp >= 127 && cp <= 159)) return;
    struct Target {
        std::string sel;
        bool password = false;
    };
    std::optional<Target> target = with_context([&](UiContext& ctx) -> std::optional<Target> {
        if (!ctx.focus) return std::nullopt;
        const WidgetNode* n = ctx.find(*ctx.focus);
        if (!n) return std::nullopt;
        const auto* field = std::get_if<kinds::TextField>(&n->kind);
        bool password = field && field->password;
        const WidgetNode* cur = n;
        // Climbs from the focused widget to its window, which selector_for needs as the root of
        // its map.
        for (uint32_t steps = 0; cur->kind_of() != WidgetKind::Window; steps++) {
            if (!cur->parent || steps >= PARENT_WALK_LIMIT) return std::nullopt;
            cur = ctx.find(*cur->parent);
            if (!cur) return std::nullopt;
        }
        auto sel = selector_for(ctx, cur->id, *ctx.focus);
        if (!sel) return std::nullopt;
        return Target{*sel, password};
    });
    if (!target) return;
    // A password field's characters are kept as bullets only.
    std::string ch;
    if (target->password)
        ch = "\xE2\x80\xA2";
    else
        value::utf8::append(ch, cp);
    // Clicking a field and typing "h" then "i" leaves one "type" step with "hi": the first
    // character replaces the click, the second is appended. A key press between them has an empty
    // selector, so typing after it starts a new step and the order is kept.
    if (!STEPS->empty() && STEPS->back().sel == target->sel) {
        RecordedStep& last = STEPS->back();
        if (last.action == "type") {
            last.text += ch;
            return;
        }
        if (last.action == "click") {
            last = {target->sel, "type", ch};
            return;
        }
    }
    STEPS->push_back({target->sel, "type", ch});
}

void record_pointer(WidgetId window, int32_t x, int32_t y, int32_t button) {
    if (!recording()) return;
    std::optional<std::string> sel = with_context([&](UiContext& ctx) -> std::optional<std::string> {
        // The last widget on the hit path is the target; an empty path records nothing.
        std::vector<WidgetId> path = input::window_hit_path(ctx, window, x, y);
        if (path.empty()) return std::nullopt;
        return selector_for(ctx, window, path.back());
    });
    if (!sel) return;
    STEPS->push_back({*sel, button == 2 ? "rightClick" : "click", ""});
}

}  // namespace tavun::ui::uixml
