// xml/mod: the in-memory XML document. A document is an arena of nodes that
// name each other by index (`NodeId`, the node's position in the arena):
// ids are handed out in creation order and never reused, and a node is
// never erased - taking it out of the tree only marks it removed, so every
// id a script holds stays readable. The parser (xml/parse.h) builds a
// document, the serializer (xml/serialize.h) writes it, the XPath engine
// (xml/xpath.h) walks it and the script functions (xml/api.h) read and
// change it.
//
// Every walk over a subtree here (text content, document order, marking
// removed) runs on an explicit stack, so a tree of any depth is walked
// without recursion.
//
// A document has no lock of its own; the script functions reach documents
// only through their table, under that table's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::xml {

using NodeId = size_t;

inline constexpr size_t NO_POSITION = std::numeric_limits<size_t>::max();

// The namespace name the prefix "xml" is always bound to.
inline constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

enum class NodeKind : uint8_t { Element, Text, CData, Comment, ProcessingInstruction, EntityRef };

struct Attr {
    std::string name;   // qualified, as written
    std::string value;  // after the parser's normalization
};

// One namespace declaration: prefix "" declares the default namespace, an
// empty uri undeclares the prefix.
struct NsDecl {
    std::string prefix;
    std::string uri;
};

struct Node {
    std::optional<NodeId> parent;
    NodeKind kind = NodeKind::Element;
    // Element: the qualified name; ProcessingInstruction: the target;
    // EntityRef: the entity's name.
    std::string name;
    // Text, CData, Comment: the text; ProcessingInstruction: the data.
    std::string text;
    // EntityRef: the replacement text, shared with the parser's entity
    // table and every other reference to the same entity.
    std::shared_ptr<const std::string> entity_value;
    std::vector<Attr> attrs;          // elements only
    std::vector<NsDecl> namespaces;   // elements only
    std::vector<NodeId> children;     // elements only
    size_t start = 0;
    size_t end = 0;
    uint32_t line = 0;
    uint32_t column = 0;
    bool removed = false;

    const std::string& value() const {
        static const std::string empty;
        return entity_value ? *entity_value : empty;
    }
};

class Document {
public:
    std::optional<NodeId> root;
    std::vector<Node> nodes;
    std::vector<NodeId> top_level;
    std::optional<std::string> version;
    std::optional<std::string> encoding;
    std::optional<std::string> standalone;
    std::optional<std::string> doctype;

    bool valid(NodeId n) const { return n < nodes.size(); }
    bool is_element(NodeId n) const { return valid(n) && nodes[n].kind == NodeKind::Element; }

    std::string_view local_name(NodeId n) const;
    std::optional<std::string_view> prefix(NodeId n) const;
    std::string_view name(NodeId n) const;
    std::optional<std::string_view> lookup_ns(NodeId n, std::string_view prefix) const;
    std::optional<std::string_view> ns_uri(NodeId n) const;
    std::optional<std::string_view> attr_ns_uri(NodeId element, std::string_view attr_name) const;
    std::vector<NodeId> element_children(NodeId n) const;
    std::string direct_text(NodeId n) const;
    std::string text_content(NodeId n) const;
    void append_text(NodeId n, std::string& out) const;
    std::vector<size_t> order() const;

    NodeId add(std::optional<NodeId> parent, Node node);
    NodeId append_child(NodeId parent, Node node);
    void detach(NodeId n);
    void set_text(NodeId element, std::string text);
    void mark_removed(NodeId n);

    // Bytes held by the document, for the collector's pacing.
    uint64_t byte_size() const;
};

// Name splitting at the first ":" (for a:b:c the prefix is a, the local
// name b:c).
std::string_view local_part(std::string_view qname);
std::optional<std::string_view> prefix_part(std::string_view qname);

// Whether `name` is a well-formed XML name (the Name production: a name
// start character, then name characters). Names that scripts hand in for
// new elements and attributes must pass it.
bool is_xml_name(std::string_view name);
// Whether the code point is a character XML documents may hold.
bool is_xml_char(uint32_t cp);

Node element_node(std::string name);
Node text_node(std::string text);

}  // namespace tavun::xml
