// The constant tables relating script classes and constructors to the
// export's property names: the classes, their own properties and their
// constructors' arguments read from the widget class table
// (ui/api/construct), the setters from the method table
// (ui/api/methods.def), and the JSON schema built from them.
#include <algorithm>
#include <array>
#include <span>

#include "ui/api/construct.h"
#include "ui/api/method_table.h"
#include "ui/uixml/uixml.h"

namespace tavun::ui::uixml {

namespace {

using SV = std::string_view;

// Answers which properties a widget class has, what type each one is and which method sets it, and
// writes all of it out as JSON. Class and method facts come from the api tables, while property
// types and enum values come from the constant lists here. schema_json ties these together: it
// resolves the "$text" placeholder through text_prop, then asks prop_kind, enum_values and
// setter_for about each property. Nothing is changed after it is built, so the calls need no
// order.
constexpr SV COMMON[] = {"id",         "width",       "height",  "minWidth",   "minHeight", "maxWidth", "maxHeight",
                         "padding",    "margin",      "background", "color",   "borderColor", "hoverColor",
                         "fontSize",   "bold",        "underline", "radius",   "border",    "opacity",  "elevation",
                         "flex",       "alignSelf",   "visible", "enabled",    "tooltip",   "role",     "a11yLabel"};

// The text properties "$text" stands for in a setter's row.
constexpr SV TEXT_PROPS[] = {"text", "label", "title", "message"};

// prop_kind searches this list and BOOL_PROPS by exact name; a numeric property missing here would
// be described as a string.
constexpr SV NUMBER_PROPS[] = {"min",      "max",      "flex",      "rows",      "size",      "step",
                               "width",    "value",    "height",    "radius",    "border",    "spacing",
                               "opacity",  "columns",  "minWidth",  "maxWidth",  "fontSize",  "selected",
                               "minHeight", "maxHeight", "elevation", "runSpacing"};
constexpr SV BOOL_PROPS[] = {"bold",    "italic",   "visible",  "enabled",   "checked",
                             "stretch", "vertical", "password", "underline", "horizontal"};

// An empty result means the property is not an enum, and prop_kind relies on that. A new enum
// property therefore needs its values added here and no further entry there.
std::vector<SV> enum_values(SV prop) {
    static const std::vector<SV> FIT = {"contain", "cover", "fill", "none"};
    static const std::vector<SV> TEXT_ALIGN = {"start", "center", "end"};
    static const std::vector<SV> MAIN = {"start",         "center",       "end",
                                                       "space-between", "space-around", "space-evenly"};
    static const std::vector<SV> SELF = {"start", "center", "end", "stretch", "content"};
    static const std::vector<SV> CROSS = {"start", "center", "end", "stretch"};
    static const std::vector<SV> VARIANT = {"primary", "secondary", "outline", "ghost",
                                                          "text",    "danger",    "success"};
    if (prop == "fit") return FIT;
    if (prop == "textAlign") return TEXT_ALIGN;
    if (prop == "mainAlign") return MAIN;
    if (prop == "alignSelf") return SELF;
    if (prop == "crossAlign") return CROSS;
    if (prop == "variant") return VARIANT;
    return {};
}

template <class Range>
bool contains(const Range& r, SV v) {
    return std::find(std::begin(r), std::end(r), v) != std::end(r);
}

}  // namespace

// Gives the property that "$text" stands for in a class: "label" for a Button, "message" for a
// Dialog. A class not named here gets "text", even if it does not exist.
std::string_view text_prop(std::string_view cls) {
    if (cls == "Window") return "title";
    if (cls == "Button" || cls == "IconButton" || cls == "Checkbox" || cls == "Radio" || cls == "Switch")
        return "label";
    if (cls == "Dialog") return "message";
    return "text";
}

// An unknown class gives an empty list, the same as a class without constructor arguments. A
// "$text" entry is returned as it stands; schema_json resolves it itself.
std::vector<std::string_view> ctor_props(std::string_view cls) {
    const api::WidgetClass* c = api::find_widget_class(cls);
    if (!c) return {};
    std::span<const SV> props = c->schema.ctor.view();
    return std::vector<SV>(props.begin(), props.end());
}

// Looks the name up exactly as given, whereas setter_args lowers its letters first.
std::vector<std::string_view> setter_props(std::string_view method) {
    const api::MethodRow* row = api::method_row(method);
    if (!row) return {};
    return std::vector<SV>(row->props().begin(), row->props().end());
}

// Returns the first row that fits, so the order of the method table decides when several could set
// the property.
std::optional<std::string_view> setter_for(std::string_view prop) {
    for (const api::MethodRow& row : api::method_rows()) {
        if (!(row.flags & api::SCHEMA) || row.props().empty()) continue;
        // Only a row's first property is compared, so a property that a method takes as a later
        // argument does not find that method. A row starting with "$text" fits "text", "label",
        // "title" and "message" alike.
        SV first = row.props()[0];
        if (first == prop || (first == "$text" && contains(TEXT_PROPS, prop))) return row.name;
    }
    return std::nullopt;
}

// The lists are tried in turn and the first hit wins; a name found in none of them is a "string".
std::string_view prop_kind(std::string_view prop) {
    if (contains(NUMBER_PROPS, prop)) return "number";
    if (contains(BOOL_PROPS, prop)) return "bool";
    if (prop == "margin" || prop == "padding") return "edges";
    if (prop == "color" || prop == "background" || prop == "hoverColor" || prop == "borderColor") return "color";
    if (enum_values(prop).size() != 0) return "enum";
    return "string";
}

// Gives the zero-based position of the property among the method's arguments: in a row listing
// width and height, height gives 1. An unknown method or a property the row does not list gives 0,
// which also covers rows that say "$text".
std::optional<uint32_t> setter_args(std::string_view method, std::string_view prop) {
    std::string m(method);
    for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const api::MethodRow* row = api::method_row(m);
    if (!row) return 0;
    // An edges method has no single argument position for its property, so there is no number to
    // return.
    if (row->rule == api::ArgRule::EDGES) return std::nullopt;
    auto props = row->props();
    auto it = std::find(props.begin(), props.end(), prop);
    return it == props.end() ? 0 : static_cast<uint32_t>(it - props.begin());
}

// Writes the JSON by hand and escapes nothing, so names in the tables must not contain quotes or
// backslashes.
std::string schema_json() {
    std::string out = "{\n";
    bool first_class = true;
    for (const api::WidgetClass& c : api::widget_classes()) {
        if (!c.schema.listed) continue;
        // The separator is written before each class but the first, because skipped classes make
        // it impossible to tell early which one is last.
        if (!first_class) out += ",\n";
        first_class = false;
        out += "  \"";
        out += c.name;
        out += "\": {\n    \"ctor\": [";
        std::span<const SV> ctor = c.schema.ctor.view();
        for (size_t i = 0; i < ctor.size(); i++) {
            if (i) out += ", ";
            SV p = ctor[i] == "$text" ? text_prop(c.name) : ctor[i];
            // A constructor argument with an empty name sets no property; null holds its place so
            // that the later arguments keep their positions.
            if (p.empty()) {
                out += "null";
            } else {
                out += '"';
                out += p;
                out += '"';
            }
        }
        out += "],\n    \"props\": {\n";
        std::span<const SV> own = c.schema.props.view();
        std::vector<SV> props(own.begin(), own.end());
        // Common properties follow the class's own, and those it already declares are left out,
        // since a second entry would repeat a key in the JSON object.
        for (SV p : COMMON)
            if (!contains(own, p)) props.push_back(p);
        for (size_t i = 0; i < props.size(); i++) {
            SV p = props[i];
            out += "      \"";
            out += p;
            out += "\": {\"type\": \"";
            out += prop_kind(p);
            out += '"';
            if (prop_kind(p) == "enum") {
                out += ", \"values\": [";
                bool first = true;
                for (SV v : enum_values(p)) {
                    if (!first) out += ", ";
                    first = false;
                    out += '"';
                    out += v;
                    out += '"';
                }
                out += ']';
            }
            // A property without a fitting method gets no "setter" key at all.
            if (auto s = setter_for(p)) {
                out += ", \"setter\": \"";
                out += *s;
                out += '"';
            }
            out += '}';
            out += i + 1 < props.size() ? ",\n" : "\n";
        }
        out += "    }\n  }";
    }
    // The last class is still without a line break here; with no class listed the result is just
    // an empty object.
    out += first_class ? "}\n" : "\n}\n";
    return out;
}

}  // namespace tavun::ui::uixml
