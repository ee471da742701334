// The constant tables relating script classes, constructors and setters to
// the export's property names, and the JSON schema built from them.
#include <algorithm>
#include <array>
#include <initializer_list>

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

struct SetterRow {
    std::initializer_list<SV> props;
    std::initializer_list<SV> methods;
};

const SetterRow SETTERS[] = {
    {{"$text"}, {"settext", "setlabel", "settitle", "setmessage", "setcontenttext"}},
    {{"id"}, {"setid", "setname"}},
    {{"visible"}, {"show", "hide", "setvisible"}},
    {{"enabled"}, {"enable", "disable", "setenabled", "setdisabled"}},
    {{"width", "height"}, {"setsize"}},
    {{"width"}, {"setwidth"}},
    {{"height"}, {"setheight"}},
    {{"min", "max"}, {"setrange", "setminmax"}},
    {{"border", "borderColor"}, {"setborder"}},
    {{"borderColor"}, {"setbordercolor"}},
    {{"background"}, {"setbg", "setbackground", "setbackgroundcolor"}},
    {{"color"}, {"setcolor", "settextcolor", "setforegroundcolor"}},
    {{"hoverColor"}, {"sethovercolor", "sethoverbackground"}},
    {{"spacing"}, {"setgap", "setspacing"}},
    {{"padding"}, {"setpadding"}},
    {{"margin"}, {"setmargin"}},
    {{"radius"}, {"setradius", "setcornerradius", "setborderradius"}},
    {{"elevation"}, {"setshadow", "setelevation"}},
    {{"opacity"}, {"setopacity"}},
    {{"bold"}, {"setbold", "setfontweight"}},
    {{"underline"}, {"setunderline"}},
    {{"fontSize"}, {"setfontsize"}},
    {{"flex"}, {"setflex", "setgrow", "expanded", "flexible"}},
    {{"stretch"}, {"setstretch"}},
    {{"mainAlign"}, {"justify", "setjustify", "setmainaxisalignment"}},
    {{"crossAlign"}, {"setalignitems", "setcrossaxisalignment"}},
    {{"textAlign"}, {"align", "setalignment", "settextalign"}},
    {{"alignSelf"}, {"setalignself"}},
    {{"minWidth"}, {"setminwidth"}},
    {{"maxWidth"}, {"setmaxwidth"}},
    {{"minHeight"}, {"setminheight"}},
    {{"maxHeight"}, {"setmaxheight"}},
    {{"tooltip"}, {"tooltip", "settooltip"}},
    {{"role"}, {"setrole", "setariarole", "setaccessibilityrole"}},
    {{"a11yLabel"}, {"setarialabel", "setsemanticslabel", "setaccessibilitylabel"}},
    {{"url"}, {"seturl", "sethref"}},
    {{"src"}, {"setsrc", "setpath", "setimage", "setsource"}},
    {{"fit"}, {"setfit", "setobjectfit"}},
    {{"icon"}, {"seticon"}},
    {{"placeholder"}, {"setplaceholder"}},
    {{"variant"}, {"setvariant"}},
    {{"checked"}, {"seton", "setchecked", "setselectedstate"}},
    {{"selected"}, {"select", "setselected", "setselectedtab", "setselectedrow", "setselectedindex"}},
    {{"options"}, {"setitems", "setoptions"}},
    {{"columns"}, {"setcolumns"}},
    {{"step"}, {"setstep"}},
    {{"value"}, {"setvalue"}},
    {{"horizontal"}, {"setvertical", "sethorizontal"}},
};

const std::pair<SV, SV> SETTER_OF[] = {
    {"id", "setId"},
    {"url", "setUrl"},
    {"src", "setSrc"},
    {"fit", "setFit"},
    {"text", "setText"},
    {"label", "setText"},
    {"title", "setText"},
    {"message", "setText"},
    {"bold", "setBold"},
    {"flex", "setFlex"},
    {"role", "setRole"},
    {"icon", "setIcon"},
    {"step", "setStep"},
    {"width", "setWidth"},
    {"color", "setColor"},
    {"value", "setValue"},
    {"margin", "setMargin"},
    {"height", "setHeight"},
    {"border", "setBorder"},
    {"radius", "setRadius"},
    {"padding", "setPadding"},
    {"opacity", "setOpacity"},
    {"spacing", "setSpacing"},
    {"visible", "setVisible"},
    {"enabled", "setEnabled"},
    {"tooltip", "setTooltip"},
    {"stretch", "setStretch"},
    {"variant", "setVariant"},
    {"checked", "setChecked"},
    {"columns", "setColumns"},
    {"options", "setOptions"},
    {"minWidth", "setMinWidth"},
    {"maxWidth", "setMaxWidth"},
    {"fontSize", "setFontSize"},
    {"selected", "setSelected"},
    {"minHeight", "setMinHeight"},
    {"maxHeight", "setMaxHeight"},
    {"underline", "setUnderline"},
    {"elevation", "setElevation"},
    {"a11yLabel", "setAccessibilityLabel"},
    {"alignSelf", "setAlignSelf"},
    {"textAlign", "setAlignment"},
    {"mainAlign", "setJustify"},
    {"background", "setBackground"},
    {"hoverColor", "setHoverColor"},
    {"crossAlign", "setAlignItems"},
    {"borderColor", "setBorderColor"},
    {"placeholder", "setPlaceholder"},
};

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
    std::vector<SV> out;
    for (const SetterRow& row : SETTERS)
        if (contains(row.methods, method)) out.insert(out.end(), row.props.begin(), row.props.end());
    return out;
}

std::optional<std::string_view> setter_for(std::string_view prop) {
    for (const auto& [p, s] : SETTER_OF)
        if (p == prop) return s;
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
    if (m == "setmargin" || m == "setpadding") return std::nullopt;
    if ((m == "setsize" && prop == "height") || (m == "setborder" && prop == "borderColor") ||
        ((m == "setrange" || m == "setminmax") && prop == "max"))
        return 1;
    return 0;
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
