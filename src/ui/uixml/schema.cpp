// The constant tables relating script classes and constructors to the
// export's property names, the setters read from the method table
// (ui/api/methods.def), and the JSON schema built from them.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "ui/api/method_table.h"
#include "ui/uixml/uixml.h"

namespace tavun::ui::uixml {

namespace {

using SV = std::string_view;

struct ClassProps {
    SV cls;
    std::initializer_list<SV> props;
};

// The schema's classes, in order, with their own properties.
const ClassProps SCHEMA_CLASSES[] = {
    {"Window", {"title"}},
    {"Column", {"spacing", "mainAlign", "crossAlign", "stretch"}},
    {"Row", {"spacing", "mainAlign", "crossAlign", "stretch"}},
    {"Stack", {}},
    {"Grid", {"columns", "spacing"}},
    {"Wrap", {"spacing"}},
    {"Container", {}},
    {"ScrollView", {}},
    {"Spacer", {}},
    {"Divider", {}},
    {"Text", {"text", "textAlign"}},
    {"RichText", {}},
    {"Button", {"label", "variant", "icon"}},
    {"Link", {"text", "url"}},
    {"IconButton", {"icon", "label"}},
    {"Icon", {"icon"}},
    {"TextField", {"placeholder", "text"}},
    {"PasswordField", {"placeholder", "text"}},
    {"TextArea", {"placeholder", "text"}},
    {"Image", {"src", "fit"}},
    {"Checkbox", {"label", "checked"}},
    {"Radio", {"label", "checked"}},
    {"Switch", {"label", "checked"}},
    {"Slider", {"value", "step"}},
    {"Picker", {"options", "selected"}},
    {"Dialog", {"title", "message"}},
};

constexpr SV COMMON[] = {"id",         "width",       "height",  "minWidth",   "minHeight", "maxWidth", "maxHeight",
                         "padding",    "margin",      "background", "color",   "borderColor", "hoverColor",
                         "fontSize",   "bold",        "underline", "radius",   "border",    "opacity",  "elevation",
                         "flex",       "alignSelf",   "visible", "enabled",    "tooltip",   "role",     "a11yLabel"};

struct CtorRow {
    std::initializer_list<SV> classes;
    std::initializer_list<SV> props;
};

const CtorRow CTORS[] = {
    {{"Window"}, {"title", "width", "height"}},
    {{"Column", "Row", "VStack", "HStack"}, {"spacing", "padding"}},
    {{"Text", "Label", "Link", "Button"}, {"$text"}},
    {{"Grid"}, {"columns", "spacing"}},
    {{"Wrap"}, {"spacing", "runSpacing"}},
    {{"Icon"}, {"icon", "size", "color"}},
    {{"IconButton"}, {"icon", "", "$text"}},
    {{"TextField", "TextInput", "Input", "TextArea", "PasswordField"}, {"placeholder", "", "", ""}},
    {{"Image"}, {"src", "width", "height"}},
    {{"Radio", "RadioButton"}, {"$text", "group", "", "checked"}},
    {{"Checkbox", "Switch", "Toggle"}, {"$text", "checked"}},
    {{"Slider"}, {"min", "max", "value"}},
    {{"Picker", "Select", "Dropdown", "ComboBox"}, {"options", "selected"}},
    {{"Dialog", "Modal"}, {"title", "$text"}},
    {{"Spacer"}, {"flex"}},
    {{"Divider", "Separator"}, {"vertical"}},
    {{"Spinner", "ProgressRing", "CircularProgress"}, {"width"}},
};

// The text properties "$text" stands for in a setter's row.
constexpr SV TEXT_PROPS[] = {"text", "label", "title", "message"};

constexpr SV NUMBER_PROPS[] = {"min",      "max",      "flex",      "rows",      "size",      "step",
                               "width",    "value",    "height",    "radius",    "border",    "spacing",
                               "opacity",  "columns",  "minWidth",  "maxWidth",  "fontSize",  "selected",
                               "minHeight", "maxHeight", "elevation", "runSpacing"};
constexpr SV BOOL_PROPS[] = {"bold",    "italic",   "visible",  "enabled",   "checked",
                             "stretch", "vertical", "password", "underline", "horizontal"};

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

std::string_view text_prop(std::string_view cls) {
    if (cls == "Window") return "title";
    if (cls == "Button" || cls == "IconButton" || cls == "Checkbox" || cls == "Radio" || cls == "Switch")
        return "label";
    if (cls == "Dialog") return "message";
    return "text";
}

std::vector<std::string_view> ctor_props(std::string_view cls) {
    for (const CtorRow& row : CTORS)
        if (contains(row.classes, cls)) return std::vector<SV>(row.props);
    return {};
}

std::vector<std::string_view> setter_props(std::string_view method) {
    const api::MethodRow* row = api::method_row(method);
    if (!row) return {};
    return std::vector<SV>(row->props().begin(), row->props().end());
}

std::optional<std::string_view> setter_for(std::string_view prop) {
    for (const api::MethodRow& row : api::method_rows()) {
        if (!(row.flags & api::SCHEMA) || row.props().empty()) continue;
        SV first = row.props()[0];
        if (first == prop || (first == "$text" && contains(TEXT_PROPS, prop))) return row.name;
    }
    return std::nullopt;
}

std::string_view prop_kind(std::string_view prop) {
    if (contains(NUMBER_PROPS, prop)) return "number";
    if (contains(BOOL_PROPS, prop)) return "bool";
    if (prop == "margin" || prop == "padding") return "edges";
    if (prop == "color" || prop == "background" || prop == "hoverColor" || prop == "borderColor") return "color";
    if (enum_values(prop).size() != 0) return "enum";
    return "string";
}

std::optional<uint32_t> setter_args(std::string_view method, std::string_view prop) {
    std::string m(method);
    for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const api::MethodRow* row = api::method_row(m);
    if (!row) return 0;
    if (row->rule == api::ArgRule::EDGES) return std::nullopt;
    auto props = row->props();
    auto it = std::find(props.begin(), props.end(), prop);
    return it == props.end() ? 0 : static_cast<uint32_t>(it - props.begin());
}

std::string schema_json() {
    std::string out = "{\n";
    size_t class_count = std::size(SCHEMA_CLASSES);
    for (size_t ci = 0; ci < class_count; ci++) {
        const ClassProps& c = SCHEMA_CLASSES[ci];
        out += "  \"";
        out += c.cls;
        out += "\": {\n    \"ctor\": [";
        std::vector<SV> ctor = ctor_props(c.cls);
        for (size_t i = 0; i < ctor.size(); i++) {
            if (i) out += ", ";
            SV p = ctor[i] == "$text" ? text_prop(c.cls) : ctor[i];
            if (p.empty()) {
                out += "null";
            } else {
                out += '"';
                out += p;
                out += '"';
            }
        }
        out += "],\n    \"props\": {\n";
        std::vector<SV> props(c.props);
        for (SV p : COMMON)
            if (!contains(c.props, p)) props.push_back(p);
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
            if (auto s = setter_for(p)) {
                out += ", \"setter\": \"";
                out += *s;
                out += '"';
            }
            out += '}';
            out += i + 1 < props.size() ? ",\n" : "\n";
        }
        out += "    }\n  }";
        out += ci + 1 < class_count ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

}  // namespace tavun::ui::uixml
