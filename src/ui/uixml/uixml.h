// ui/uixml: the inspection side of the UI toolkit. It owns the ".qxml"
// export of a window's live widget tree (elements, paths, property,
// layout, appearance, interaction and provenance attributes), the constant
// tables that relate script classes, constructors and setters to property
// names with the JSON schema built from them, the per-widget call-site
// traces filled by `__tavun_ui_site` and the source-site map named by
// TAVUN_UI_SITES, the selectors and path maps that name widgets as the
// export does, and the lookups scripts reach as UI methods (widgetAt,
// getSnapshotRevision, stressText, exportXml).
//
// Recording of input (record.h) and the inspection service (service.h)
// build on this header.
//
// Threads: everything that reads widgets runs on the UI thread that owns
// them, through the UI call frame (`_in` forms take the borrowed context).
// Traces, the trace revision and the recorded steps are thread-local; the
// source-site map is process-wide, built once and only read afterwards; the
// tables and `schema_json` are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::uixml {

// ---- call-site traces --------------------------------------------------------

struct Constructor {
    std::string cls;  // the short class name, namespace dropped
    uint32_t line = 0;
    uint64_t args = 0;  // the number the creation operation carried
};

struct Trace {
    // One entry per (lower-case) method name, in the order of their latest
    // calls.
    std::vector<std::pair<std::string, uint32_t>> setters;
    // Lines of the calls that added children (add, append, addchild).
    std::vector<uint32_t> child_adds;
    std::optional<Constructor> ctor;
    // The short class name of the script object that wraps the widget.
    std::optional<std::string> element;
};

// Removes every entry named `name` (byte for byte) and appends (name, line).
void remove_site(std::vector<std::pair<std::string, uint32_t>>& setters, std::string_view name, uint32_t line);
// The calling thread's traces by widget id, and the number of site calls
// that reached a live widget on it.
const std::unordered_map<WidgetId, Trace>& traces();
const Trace* trace_of(WidgetId id);
uint64_t site_revision();
// The work of `__tavun_ui_site(site, operation, value)`: records the site
// for the widget the value names and answers the value unchanged.
Pval ui_site(Pval site, Pval operation, Pval value);
// Records one call on a widget known to be live (no lookup, no borrow):
// `from_object` tells a value that was a UI object from a bare handle.
void record_site(WidgetId id, uint32_t line, std::string_view operation, bool from_object);

// The process's source-site map (TAVUN_UI_SITES, read on first use).
std::optional<std::string> site_lookup(std::string_view key);
// The map a site file's text gives: one "key\tfile\trest" entry per line
// (rest may hold tabs), "\r\n" read as "\n", lines with fewer than two tabs
// skipped, a later key replacing an earlier one; the value is "file:rest".
std::unordered_map<std::string, std::string> parse_site_map(std::string_view text);

// ---- class tables and the schema -----------------------------------------------

// Property per constructor argument (empty: the argument sets none; "$text":
// the class's text property).
std::vector<std::string_view> ctor_props(std::string_view cls);
// Properties a lower-case setter name sets.
std::vector<std::string_view> setter_props(std::string_view method);
std::optional<std::string_view> setter_for(std::string_view prop);
// "number", "bool", "edges", "color", "enum" or "string".
std::string_view prop_kind(std::string_view prop);
// The argument a setter passes to one of its properties: none means all of
// them, else the index.
std::optional<uint32_t> setter_args(std::string_view method, std::string_view prop);
// The property "$text" stands for in a class (or kind) name.
std::string_view text_prop(std::string_view cls);
// The widget classes as JSON text.
std::string schema_json();

// ---- the export ---------------------------------------------------------------

// Numbers: integral and below 10^15 as integers, otherwise the shortest
// text that reads back the same, positional; "NaN", "inf", "-inf".
std::string format_number(double v);
// Attribute escaping; characters XML does not allow are dropped and
// invalid UTF-8 is read as U+FFFD, so the result is always well-formed.
std::string escape_attr(std::string_view text);
// One bullet per character: all that is ever told of a password field's
// content.
std::string bullets(std::string_view text);
std::vector<std::pair<std::string, uint64_t>> path_segments(std::string_view path);
// True when path `a` sorts before `b` (segment names by bytes, then their
// numbers).
bool path_less(std::string_view a, std::string_view b);

struct Prop {
    std::string value;
    std::string_view name;
    bool is_default = false;
};
std::vector<Prop> node_props(const UiContext& ctx, const WidgetNode& node);

std::string element_name(const UiContext& ctx, WidgetId id);
std::vector<WidgetId> export_children(const UiContext& ctx, WidgetId id);
// A node's listed children: its export children and, for a Window, the
// widgets of its dialog and popover overlays.
std::vector<WidgetId> listed_children(const UiContext& ctx, WidgetId id);

struct ExportState;
void write_node(const UiContext& ctx, WidgetId id, const std::string& path, int depth, std::string& out);
// The root element with its subtree and root attributes, for a borrowed
// context whose layout is current.
std::string export_body_in(const UiContext& ctx, WidgetId window);
std::string export_body(WidgetId window);
// Brings the window's boxes up to date: renders it (ui_canvas_render).
void render_window(WidgetId window);
// The whole document: the window is laid out (rendered when a renderer is
// present) first.
std::string export_xml(WidgetId window);

// ---- selectors and lookups -----------------------------------------------------

using PathMap = std::unordered_map<WidgetId, std::string>;
void path_map(const UiContext& ctx, WidgetId root, const std::string& root_path, PathMap& out);
// The text a selector may quote (the export's qv:label).
std::string widget_text(const WidgetNode& node);
std::optional<std::string> selector_for(const UiContext& ctx, WidgetId window, WidgetId target);

std::string widget_at(WidgetId window, int32_t x, int32_t y);
std::string snapshot_revision(WidgetId window);
void stress_text(WidgetId root, double factor);
void subtree_texts(const UiContext& ctx, WidgetId id, std::vector<std::string>& out);

// The script methods this module serves (exportxml, widgetat,
// getsnapshotrevision, stresstext), by lowered name; none for other names.
std::optional<Pval> call_method(WidgetId id, std::string_view lowered, const Pval* args, uint32_t count,
                                Pval receiver);

// ---- the export check at start ----------------------------------------------------

// With TAVUN_UI_CHECK_EXPORT set: writes window{n}.qxml and window{n}.png
// into that directory (each through a temporary file and a rename, mode
// 0600); failures are dropped.
void check_export(WidgetId window);
uint64_t check_export_count();

}  // namespace tavun::ui::uixml
