// libFuzzer target of the XML parser: the first byte picks the option bits,
// the rest is the text. Whatever the input, the tree the parser keeps holds
// the model's links (every child names its parent, top-level nodes have
// none, only elements have children), diagnostics have a level of 2 or 3 and
// a position inside the text, and the document can be walked, numbered and
// written.
#include <cstdint>
#include <string>

#include "common.h"
#include "xml/parse.h"
#include "xml/serialize.h"

using namespace tavun::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    if (size == 0) return 0;
    const int64_t options = (data[0] & 1 ? parse::SUBSTITUTE_ENTITIES : 0) | (data[0] & 2 ? parse::DROP_BLANKS : 0) |
                            (data[0] & 4 ? parse::CDATA_AS_TEXT : 0);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    parse::Result r = parse::parse(text, options);
    bool fatal = false;
    for (const XmlError& e : r.errors) {
        fuzz::check(e.level == 2 || e.level == 3);
        fuzz::check(e.line >= 1 && e.column >= 1 && !e.message.empty() && e.message.back() == '\n');
        fatal |= e.level == 3;
    }
    fuzz::check(!(fatal && r.document));
    if (!r.document) return 0;
    const Document& d = *r.document;
    fuzz::check(d.root.has_value());
    for (NodeId t : d.top_level) fuzz::check(d.valid(t) && !d.nodes[t].parent && !d.nodes[t].removed);
    for (NodeId n = 0; n < d.nodes.size(); n++) {
        const Node& node = d.nodes[n];
        if (node.kind != NodeKind::Element) fuzz::check(node.children.empty());
        for (NodeId c : node.children) fuzz::check(d.valid(c) && d.nodes[c].parent == n && !d.nodes[c].removed);
    }
    std::vector<size_t> order = d.order();
    fuzz::check(order[*d.root] != NO_POSITION);
    std::string whole = serialize::document(d);
    fuzz::check(whole.rfind("<?xml version=", 0) == 0);
    for (NodeId n = 0; n < d.nodes.size() && n < 64; n++) {
        (void)serialize::fragment(d, n);
        (void)d.text_content(n);
    }
    return 0;
}
