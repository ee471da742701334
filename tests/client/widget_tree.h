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
#include <vector>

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

// The attribute `name` of the element starting at `at` (empty when either
// is absent).
inline std::string attr_at(const std::string& xml, size_t at, const std::string& name) {
    if (at == std::string::npos || at >= xml.size()) return "";
    const size_t end = xml.find('>', at);
    const std::string key = " " + name + "=\"";
    const size_t a = xml.find(key, at);
    if (a == std::string::npos || a > end) return "";
    const size_t v = a + key.size();
    return unescape(xml.substr(v, xml.find('"', v) - v));
}

// The attribute `name` of the element with `id` (empty when either is absent).
inline std::string attr(const std::string& xml, const std::string& id, const std::string& name) {
    return attr_at(xml, element_of(xml, id), name);
}

// The starts of the elements directly inside the element starting at `at`
// (the lines below it indented one step more, up to its end), in order.
inline std::vector<size_t> children_at(const std::string& xml, size_t at) {
    std::vector<size_t> out;
    if (at == std::string::npos) return out;
    const size_t line = xml.rfind('\n', at) == std::string::npos ? 0 : xml.rfind('\n', at) + 1;
    const size_t indent = at - line;
    size_t step = std::string::npos;
    for (size_t nl = xml.find('\n', at); nl != std::string::npos; nl = xml.find('\n', nl + 1)) {
        const size_t lt = xml.find_first_not_of(" \t", nl + 1);
        if (lt == std::string::npos || xml[lt] != '<') break;
        const size_t in = lt - (nl + 1);
        if (in <= indent) break;
        if (step == std::string::npos) step = in;
        if (in == step && xml.compare(lt, 2, "</") != 0) out.push_back(lt);
    }
    return out;
}
// Whether the element starting at `at` is a widget of `kind`.
inline bool is_kind_at(const std::string& xml, size_t at, const std::string& kind) {
    return at != std::string::npos && xml.compare(at, kind.size() + 1, "<" + kind) == 0 &&
           (xml[at + kind.size() + 1] == ' ' || xml[at + kind.size() + 1] == '>' || xml[at + kind.size() + 1] == '/');
}

// Where the elements labelled `label` start, in document order (widgets
// without an id, such as the buttons of a repeated cell).
inline std::vector<size_t> labelled(const std::string& xml, const std::string& label) {
    std::vector<size_t> out;
    const std::string key = " label=\"" + label + "\"";
    for (size_t at = xml.find(key); at != std::string::npos; at = xml.find(key, at + 1)) {
        const size_t start = xml.rfind('<', at);
        if (xml.find('>', start) > at) out.push_back(start);
    }
    return out;
}

// The rectangle of the element with `id`, or nullopt when it has none.
inline std::optional<Box> box(const std::string& xml, const std::string& id) {
    const std::string v = attr(xml, id, "qv:box");
    Box b;
    if (v.empty() || std::sscanf(v.c_str(), "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height) != 4)
        return std::nullopt;
    return b;
}


// Where the laid-out subtree of the element with `id` breaks its own
// layout, one line per fault: a child of a Column or Row whose box leaves
// its parent's box, and two children of one Column, Row or Wrap whose boxes
// overlap. Hidden and empty boxes are skipped (Stacks, scroll views and
// overlays place children over one another on purpose and are not
// checked). Empty when the subtree is sound.
inline std::vector<std::string> layout_faults_at(const std::string& xml, size_t at) {
    struct Node {
        std::string tag, label;
        std::optional<Box> box;
        size_t indent = 0;
        bool shown = true;
        std::vector<size_t> kids;
    };
    std::vector<Node> nodes;
    if (at == std::string::npos || at >= xml.size()) return {"no such element"};
    std::vector<size_t> open;  // the chain of enclosing elements
    for (size_t p = xml.rfind('\n', at) + 1; p < xml.size();) {
        size_t end = xml.find('\n', p);
        if (end == std::string::npos) end = xml.size();
        const std::string line = xml.substr(p, end - p);
        p = end + 1;
        const size_t indent = line.find('<');
        if (indent == std::string::npos) continue;
        if (!nodes.empty() && indent <= nodes[0].indent) break;
        if (line.compare(indent, 2, "</") == 0) continue;
        Node n;
        n.indent = indent;
        n.tag = line.substr(indent + 1, line.find_first_of(" />", indent + 1) - indent - 1);
        n.shown = line.find(" visible=\"false\"") == std::string::npos;
        for (const char* key : {" id=\"", " text=\"", " label=\""}) {
            const size_t a = line.find(key);
            if (a == std::string::npos) continue;
            const size_t v = a + std::strlen(key);
            n.label = n.tag + key + line.substr(v, line.find('"', v) - v) + "\"";
            break;
        }
        if (n.label.empty()) n.label = n.tag;
        const size_t b = line.find(" qv:box=\"");
        Box r;
        if (b != std::string::npos && std::sscanf(line.c_str() + b + 9, "%ld %ld %ld %ld", &r.x, &r.y, &r.width, &r.height) == 4)
            n.box = r;
        while (!open.empty() && nodes[open.back()].indent >= indent) open.pop_back();
        if (!open.empty()) nodes[open.back()].kids.push_back(nodes.size());
        open.push_back(nodes.size());
        nodes.push_back(std::move(n));
    }
    auto name = [](const Box& r) {
        return "(" + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
               std::to_string(r.height) + ")";
    };
    std::vector<std::string> faults;
    for (const Node& parent : nodes) {
        if (!parent.shown || !parent.box || (parent.tag != "Column" && parent.tag != "Row" && parent.tag != "Wrap"))
            continue;
        std::vector<const Node*> kids;
        for (size_t k : parent.kids) {
            const Node& c = nodes[k];
            if (c.shown && c.box && c.box->width > 0 && c.box->height > 0) kids.push_back(&c);
        }
        const Box& pb = *parent.box;
        for (size_t i = 0; i < kids.size(); i++) {
            const Box& a = *kids[i]->box;
            if (parent.tag != "Wrap" && (a.x < pb.x || a.y < pb.y || a.x + a.width > pb.x + pb.width ||
                                         a.y + a.height > pb.y + pb.height))
                faults.push_back(kids[i]->label + " " + name(a) + " leaves " + parent.label + " " + name(pb));
            for (size_t j = i + 1; j < kids.size(); j++) {
                const Box& b = *kids[j]->box;
                if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height)
                    faults.push_back(kids[i]->label + " " + name(a) + " overlaps " + kids[j]->label + " " + name(b));
            }
        }
    }
    return faults;
}

inline std::vector<std::string> layout_faults(const std::string& xml, const std::string& id) {
    const size_t at = element_of(xml, id);
    if (at == std::string::npos) return {"no widget with id " + id};
    return layout_faults_at(xml, at);
}

// The start of the element that holds the element starting at `at` (the
// nearest line above it indented less), or npos.
inline size_t parent_of(const std::string& xml, size_t at) {
    const size_t line = xml.rfind('\n', at) + 1;
    const size_t indent = at - line;
    for (size_t end = line; end > 0;) {
        const size_t start = xml.rfind('\n', end - 2) == std::string::npos ? 0 : xml.rfind('\n', end - 2) + 1;
        const size_t lt = xml.find('<', start);
        if (lt != std::string::npos && lt < end && lt - start < indent && xml.compare(lt, 2, "</") != 0) return lt;
        end = start;
    }
    return std::string::npos;
}

// The rectangle and the measured size (qv:need) of the element at `at`.
inline Box box_at(const std::string& xml, size_t at) {
    Box b;
    const size_t end = xml.find('>', at);
    const size_t a = xml.find(" qv:box=\"", at);
    if (a < end) std::sscanf(xml.c_str() + a + 9, "%ld %ld %ld %ld", &b.x, &b.y, &b.width, &b.height);
    return b;
}
inline std::pair<int64_t, int64_t> need_at(const std::string& xml, size_t at) {
    std::pair<int64_t, int64_t> n{-1, -1};
    const size_t end = xml.find('>', at);
    const size_t a = xml.find(" qv:need=\"", at);
    if (a < end) std::sscanf(xml.c_str() + a + 10, "%ld %ld", &n.first, &n.second);
    return n;
}

}  // namespace widget_tree
}  // namespace client_test
