// Reading the tree a window exports (its exportXml document): the element
// of a widget id, one attribute of it with the document's entities undone,
// and its rectangle from the last layout (the qv:box attribute). Shared by
// the client harness and the demonstration's headless driver, which drive
// the client by widget ids.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace client_test {

// A widget's rectangle from the last layout (the export's qv:box).
struct Box {
    int64_t x = 0, y = 0, width = 0, height = 0;
    int64_t cx() const { return x + width / 2; }
    int64_t cy() const { return y + height / 2; }
};

namespace widget_tree {

// Where the element with the widget id `id` starts, or npos.
inline size_t element_of(const std::string& xml, const std::string& id) {
    const size_t at = xml.find(" id=\"" + id + "\"");
    if (at == std::string::npos) return at;
    return xml.rfind('<', at);
}

inline std::string unescape(std::string v) {
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#10;", "\n"}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t p; (p = v.find(from)) != std::string::npos;) v.replace(p, std::strlen(from), to);
    return v;
}

// The attribute `name` of the element with `id` (empty when either is absent).
inline std::string attr(const std::string& xml, const std::string& id, const std::string& name) {
    const size_t at = element_of(xml, id);
    if (at == std::string::npos) return "";
    const size_t end = xml.find('>', at);
    const std::string key = " " + name + "=\"";
    const size_t a = xml.find(key, at);
    if (a == std::string::npos || a > end) return "";
    const size_t v = a + key.size();
    return unescape(xml.substr(v, xml.find('"', v) - v));
}

// The rectangle of the element with `id`, or nullopt when it has none.
inline std::optional<Box> box(const std::string& xml, const std::string& id) {
    const std::string v = attr(xml, id, "qv:box");
    Box b;
    if (v.empty() || std::sscanf(v.c_str(), "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height) != 4)
        return std::nullopt;
    return b;
}

}  // namespace widget_tree
}  // namespace client_test
