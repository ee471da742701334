// libFuzzer target of parse, serialize, parse: a document the parser keeps
// is written, and the text written parses again to a document that writes
// the same bytes. Documents whose written form says something else on
// purpose are left out: a DOCTYPE (rebuilt from its declarations), a
// Latin-1 declaration (the output is UTF-8), declaration values that are
// no plain tokens (written as stored, unescaped), U+FFFE or U+FFFF in
// text or an attribute (written as references, which the parser refuses as
// libxml2's does: they are no XML characters), and with DROP_BLANKS a blank
// text that came from a CDATA section read as text (written as text, it is
// dropped when read again).
#include <cstdint>
#include <string>

#include "common.h"
#include "xml/parse.h"
#include "xml/serialize.h"

using namespace tavun::xml;

namespace {

bool plain(const std::optional<std::string>& v) {
    if (!v) return true;
    for (char c : *v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    if (size == 0) return 0;
    const int64_t options = (data[0] & 1 ? parse::SUBSTITUTE_ENTITIES : 0) | (data[0] & 2 ? parse::DROP_BLANKS : 0) |
                            (data[0] & 4 ? parse::CDATA_AS_TEXT : 0);
    parse::Result first = parse::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), options);
    if (!first.document) return 0;
    const Document& d = *first.document;
    if (d.doctype || d.encoding || !plain(d.version) || !plain(d.standalone)) return 0;
    if (options & parse::DROP_BLANKS)
        for (const Node& n : d.nodes)
            if (n.kind == NodeKind::Text && !n.removed && n.text.find_first_not_of(" \t\n\r") == std::string::npos)
                return 0;
    std::string once = serialize::document(d);
    if (once.find("&#xFFFE;") != std::string::npos || once.find("&#xFFFF;") != std::string::npos) return 0;
    parse::Result second = parse::parse(once, options);
    fuzz::check(second.document.has_value());
    fuzz::check(serialize::document(*second.document) == once);
    return 0;
}
