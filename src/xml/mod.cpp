/*
 * Holds the XML tree's operations: splitting and checking names, resolving namespaces, gathering
 * text, numbering nodes and editing. Nodes enter the arena through add or append_child and refer
 * to each other by index, with child lists leading down and parent links leading up. Text and
 * order walks follow the child lists, while namespace lookup climbs the parent links. Removal
 * unlinks a node from its list and flags its subtree, but leaves the parent links in place. The
 * returned string views point into the nodes' own strings, so they hold only until the document
 * changes.
 */
#include "xml/mod.h"

#include <algorithm>

#include "value/utf8.h"

namespace tavun::xml {

// The result views the argument's bytes, so it must not outlive them. "a:" gives an empty local
// part.
std::string_view local_part(std::string_view qname) {
    size_t c = qname.find(':');
    return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

// No colon gives nullopt, but ":a" gives an empty prefix, which lookup_ns treats as the default
// namespace.
std::optional<std::string_view> prefix_part(std::string_view qname) {
    size_t c = qname.find(':');
    if (c == std::string_view::npos) return std::nullopt;
    return qname.substr(0, c);
}

namespace {

// Gaps between the ranges are exclusions: 0xD7, 0xF7 and 0x37E, for instance, match nothing and
// are refused.
bool name_start(uint32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_char(uint32_t c) {
    // These extra characters are legal only after the first, so "a1" is a name and "1a" is not.
    return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

bool is_xml_name(std::string_view name) {
    // The loop would accept an empty name, as it has no character to refuse, so that case is
    // turned away here. Malformed UTF-8 is refused before any decoding.
    if (name.empty() || !value::utf8::is_valid(name)) return false;
    const char* p = name.data();
    const char* end = p + name.size();
    bool first = true;
    uint32_t cp = 0;
    while (value::next_utf8_char(p, end, cp)) {
        if (first ? !name_start(cp) : !name_char(cp)) return false;
        first = false;
    }
    return true;
}

bool is_xml_char(uint32_t c) {
    // Zero, the surrogates 0xD800 to 0xDFFF, and 0xFFFE and 0xFFFF all fall outside these ranges.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

Node element_node(std::string name) {
    Node n;
    n.kind = NodeKind::Element;
    n.name = std::move(name);
    return n;
}

Node text_node(std::string text) {
    Node n;
    n.kind = NodeKind::Text;
    n.text = std::move(text);
    return n;
}

std::string_view Document::local_name(NodeId n) const {
    if (!valid(n)) return {};
    const Node& node = nodes[n];
    // The kind test matters because an EntityRef also fills the name field, and that entity name
    // must not pass for a node name.
    if (node.kind != NodeKind::Element && node.kind != NodeKind::ProcessingInstruction) return {};
    return local_part(node.name);
}

std::optional<std::string_view> Document::prefix(NodeId n) const {
    if (!valid(n)) return std::nullopt;
    const Node& node = nodes[n];
    if (node.kind != NodeKind::Element && node.kind != NodeKind::ProcessingInstruction) return std::nullopt;
    return prefix_part(node.name);
}

std::string_view Document::name(NodeId n) const {
    if (!valid(n)) return {};
    const Node& node = nodes[n];
    if (node.kind != NodeKind::Element && node.kind != NodeKind::ProcessingInstruction) return {};
    return node.name;
}

std::optional<std::string_view> Document::lookup_ns(NodeId n, std::string_view want) const {
    if (!valid(n)) return std::nullopt;
    // Answered before the walk, so no declaration in the document can rebind this prefix.
    if (want == "xml") return XML_NAMESPACE;
    std::optional<NodeId> at = n;
    // Every step goes to the parent, so a chain of parents ends at a node
    // without one; a chain longer than the arena can only be a cycle.
    for (size_t steps = 0; at && valid(*at) && steps <= nodes.size(); steps++) {
        const Node& node = nodes[*at];
        if (node.kind == NodeKind::Element) {
            for (const NsDecl& d : node.namespaces) {
                if (d.prefix != want) continue;
                // An undeclaration ends the search instead of passing it on to the ancestors,
                // whose binding for the same prefix is hidden from here down.
                if (d.uri.empty()) return std::nullopt;
                return std::string_view(d.uri);
            }
        }
        at = node.parent;
    }
    return std::nullopt;
}

std::optional<std::string_view> Document::ns_uri(NodeId n) const {
    std::optional<std::string_view> p = prefix(n);
    // An unprefixed element takes the default namespace in scope, found under the empty prefix.
    return lookup_ns(n, p ? *p : std::string_view());
}

std::optional<std::string_view> Document::attr_ns_uri(NodeId element, std::string_view attr_name) const {
    std::optional<std::string_view> p = prefix_part(attr_name);
    // Unlike an element, an unprefixed attribute has no namespace, even where a default one is
    // declared.
    if (!p) return std::nullopt;
    return lookup_ns(element, *p);
}

std::vector<NodeId> Document::element_children(NodeId n) const {
    std::vector<NodeId> out;
    if (!is_element(n)) return out;
    for (NodeId c : nodes[n].children)
        if (is_element(c)) out.push_back(c);
    return out;
}

// Goes one level deep: for <a>x<b>y</b>z</a> this gives "xz", while text_content gives "xyz".
std::string Document::direct_text(NodeId n) const {
    std::string out;
    if (!is_element(n)) return out;
    for (NodeId c : nodes[n].children) {
        if (!valid(c)) continue;
        const Node& child = nodes[c];
        if (child.kind == NodeKind::Text || child.kind == NodeKind::CData) out += child.text;
        else if (child.kind == NodeKind::EntityRef) out += child.value();
    }
    return out;
}

void Document::append_text(NodeId n, std::string& out) const {
    if (!valid(n)) return;
    // Depth first over an explicit stack: each entry is a node and the index
    // of its next child.
    std::vector<std::pair<NodeId, size_t>> stack;
    auto visit = [&](NodeId id, bool top) {
        const Node& node = nodes[id];
        switch (node.kind) {
            case NodeKind::Element: stack.emplace_back(id, 0); break;
            case NodeKind::Text:
            case NodeKind::CData: out += node.text; break;
            case NodeKind::EntityRef: out += node.value(); break;
            case NodeKind::Comment:
                // A comment yields its text only when the walk starts at it and it has no parent;
                // inside a tree it adds nothing.
                if (top && !node.parent) out += node.text;
                break;
            case NodeKind::ProcessingInstruction: break;
        }
    };
    visit(n, true);
    while (!stack.empty()) {
        auto& [id, next] = stack.back();
        const std::vector<NodeId>& kids = nodes[id].children;
        if (next >= kids.size()) {
            stack.pop_back();
            continue;
        }
        // The index must advance before visit runs, since visit may grow the stack and leave id
        // and next dangling.
        NodeId c = kids[next++];
        if (valid(c)) visit(c, false);
    }
}

std::string Document::text_content(NodeId n) const {
    std::string out;
    append_text(n, out);
    return out;
}

std::vector<size_t> Document::order() const {
    // Nodes that the top-level list cannot reach, such as detached ones, keep NO_POSITION.
    std::vector<size_t> rank(nodes.size(), NO_POSITION);
    size_t counter = 0;
    std::vector<std::pair<NodeId, size_t>> stack;
    for (NodeId top : top_level) {
        if (!valid(top)) continue;
        if (rank[top] == NO_POSITION) rank[top] = counter++;
        stack.emplace_back(top, 0);
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            const std::vector<NodeId>& kids = nodes[id].children;
            if (next >= kids.size()) {
                stack.pop_back();
                continue;
            }
            NodeId c = kids[next++];
            // A node already numbered is not entered twice, so even a
            // linked cycle ends.
            if (!valid(c) || rank[c] != NO_POSITION) continue;
            // Numbering on entry puts a parent before its children: <a><b/><c/></a> as the sole
            // top-level node ranks a 0, b 1, c 2.
            rank[c] = counter++;
            stack.emplace_back(c, 0);
        }
    }
    return rank;
}

// Records the parent but does not touch its child list; append_child does that.
NodeId Document::add(std::optional<NodeId> parent, Node node) {
    node.parent = parent;
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
}

NodeId Document::append_child(NodeId parent, Node node) {
    NodeId id = add(parent, std::move(node));
    // The parent must be a valid id, as it is indexed unchecked. It is looked up after add because
    // growing the arena may move every node. Under a parent that is not an element, the new node
    // stays out of any child list.
    if (nodes[parent].kind == NodeKind::Element) nodes[parent].children.push_back(id);
    return id;
}

void Document::detach(NodeId n) {
    if (!valid(n)) return;
    if (std::optional<NodeId> p = nodes[n].parent; p && valid(*p)) {
        auto& kids = nodes[*p].children;
        kids.erase(std::remove(kids.begin(), kids.end(), n), kids.end());
    } else {
        top_level.erase(std::remove(top_level.begin(), top_level.end(), n), top_level.end());
        // Clearing root keeps it from naming a node that is no longer in the tree.
        if (root == n) root.reset();
    }
    // The detached node keeps its parent link, so lookup_ns on it still sees the former ancestors'
    // declarations.
    mark_removed(n);
}

void Document::set_text(NodeId element, std::string text) {
    if (!is_element(element)) return;
    std::vector<NodeId> old = nodes[element].children;
    for (NodeId c : old) mark_removed(c);
    nodes[element].children.clear();
    // Empty text leaves the element with no children rather than with an empty text node.
    if (!text.empty()) append_child(element, text_node(std::move(text)));
}

void Document::mark_removed(NodeId n) {
    if (!valid(n)) return;
    std::vector<NodeId> stack{n};
    while (!stack.empty()) {
        NodeId id = stack.back();
        stack.pop_back();
        if (!valid(id)) continue;
        nodes[id].removed = true;
        for (NodeId c : nodes[id].children) stack.push_back(c);
    }
}

// An estimate built mostly from capacities. Removed nodes still count, so detach and set_text do
// not lower it. Entity replacement text, which nodes share, is left out.
uint64_t Document::byte_size() const {
    uint64_t n = sizeof(Document) + nodes.capacity() * sizeof(Node) + top_level.capacity() * sizeof(NodeId);
    for (const Node& node : nodes) {
        n += node.name.capacity() + node.text.capacity() + node.children.capacity() * sizeof(NodeId);
        for (const Attr& a : node.attrs) n += sizeof(Attr) + a.name.capacity() + a.value.capacity();
        for (const NsDecl& d : node.namespaces) n += sizeof(NsDecl) + d.prefix.capacity() + d.uri.capacity();
    }
    if (doctype) n += doctype->size();
    return n;
}

}  // namespace tavun::xml
