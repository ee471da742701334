/*
 * Writes an XML tree back as text by appending to one output string. `document` emits the XML
 * declaration, passes the stored DOCTYPE through `write_doctype`, then hands each top-level node
 * to `node`, which `fragment` also uses for a single subtree. `node` writes leaves directly and
 * leaves an element's start tag to `start_tag`, keeping elements with children on a stack until
 * their end tag is due. Text and attribute values go through separate escapers, and a missing
 * encoding declaration is what turns on character references for non-ASCII characters.
 */
#include "xml/serialize.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "value/utf8.h"

namespace tavun::xml::serialize {

namespace {

void hex_ref(std::string& out, uint32_t cp) {
    // Sixteen bytes suffice for any 32-bit value: three for "&#x", at most eight digits, the
    // semicolon and the terminating NUL make 12 or 13. U+00E9 comes out as "&#xE9;".
    char buf[16];
    std::snprintf(buf, sizeof buf, "&#x%X;", cp);
    out += buf;
}

// Copies the character at `p` (advancing it) as a hexadecimal reference
// when it is U+0080 or above and `refs` is set, else as it is. U+FFFE and
// U+FFFF too become references, as libxml2 writes them (its parser, like
// ours, then refuses them: they are no XML characters).
void non_ascii(std::string& out, const char*& p, const char* end, bool refs) {
    const char* at = p;
    uint32_t cp = 0;
    value::next_utf8_char(p, end, cp);
    // Guarantees progress: if the decoder consumed nothing, one byte is taken, so the loops of the
    // two escapers terminate on any input.
    if (p == at) p = at + 1;
    if (refs) hex_ref(out, cp);
    else out.append(at, static_cast<size_t>(p - at));
}

// Tab, LF and both quotes stay raw in text. CR must become a reference, because an XML parser
// turns a raw CR into LF when it normalizes line ends.
void escape_text(std::string& out, std::string_view s, bool refs) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            non_ascii(out, p, end, refs);
            continue;
        }
        switch (c) {
            case '\r': out += "&#xD;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += static_cast<char>(c);
        }
        p++;
    }
}

// Unlike in text, tab and LF are references too: attribute-value normalization would read them
// back as spaces. The double quote is escaped because `start_tag` delimits values with it; an
// apostrophe can stay.
void escape_attr(std::string& out, std::string_view s, bool refs) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            non_ascii(out, p, end, refs);
            continue;
        }
        switch (c) {
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += static_cast<char>(c);
        }
        p++;
    }
}

// Leaves the tag open after the last attribute; the caller adds ">" or "/>" depending on whether
// there are children.
void start_tag(std::string& out, const Node& e, EscapeFlags flags) {
    out += '<';
    out += e.name;
    for (const NsDecl& d : e.namespaces) {
        out += d.prefix.empty() ? " xmlns" : " xmlns:";
        out += d.prefix;
        out += "=\"";
        escape_attr(out, d.uri, flags.attributes);
        out += '"';
    }
    for (const Attr& a : e.attrs) {
        out += ' ';
        out += a.name;
        out += "=\"";
        escape_attr(out, a.value, flags.attributes);
        out += '"';
    }
}

bool is_ws(uint32_t cp) { return value::utf8::is_white_space(cp); }

// Trims Unicode white space at both ends and, outside quotes, writes each
// run of white space as one space, except at the start and before ">".
std::string normalize_doctype(std::string_view text) {
    // Each code point is kept with its source bytes, so white space is judged on the decoded value
    // while the output copies the bytes unchanged.
    std::vector<std::pair<uint32_t, std::string_view>> chars;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* at = p;
        uint32_t cp = 0;
        value::next_utf8_char(p, end, cp);
        if (p == at) p = at + 1;
        chars.emplace_back(cp, std::string_view(at, static_cast<size_t>(p - at)));
    }
    size_t b = 0, e = chars.size();
    while (b < e && is_ws(chars[b].first)) b++;
    while (e > b && is_ws(chars[e - 1].first)) e--;
    std::string out;
    uint32_t quote = 0;
    bool pending = false;
    for (size_t i = b; i < e; i++) {
        uint32_t cp = chars[i].first;
        if (quote) {
            out += chars[i].second;
            if (cp == quote) quote = 0;
            continue;
        }
        if (is_ws(cp)) {
            pending = true;
            continue;
        }
        // A run of white space is held back until the next character shows whether it is wanted.
        // `a   SYSTEM  "x  y"  >` becomes `a SYSTEM "x  y">`: the quoted spaces survive and the
        // run before ">" disappears.
        if (pending && !out.empty() && cp != '>') out += ' ';
        pending = false;
        if (cp == '"' || cp == '\'') quote = cp;
        out += chars[i].second;
    }
    return out;
}

// With an internal subset, each markup declaration gets its own line: `<!DOCTYPE r [<!ENTITY a
// "x"> <!ENTITY b "y">]>` becomes four lines, the first ending in "[" and the last being "]>".
// Without one, the text is normalized as a whole.
void write_doctype(std::string& out, std::string_view dt) {
    size_t open = dt.find('[');
    if (open == std::string_view::npos) {
        out += normalize_doctype(dt);
        return;
    }
    // Searched from the end, since a "]" may also occur inside the subset, for instance in a
    // quoted entity value.
    size_t close = dt.rfind(']');
    std::string_view subset = close == std::string_view::npos || close < open ? dt.substr(open + 1)
                                                                              : dt.substr(open + 1, close - open - 1);
    out += normalize_doctype(dt.substr(0, open));
    out += " [\n";
    size_t i = 0;
    while (i < subset.size()) {
        if (subset[i] != '<') {
            i++;
            continue;
        }
        // Comments are copied byte for byte; an apostrophe in their prose would otherwise be taken
        // for an opening quote.
        if (subset.substr(i, 4) == "<!--") {
            size_t c = subset.find("-->", i + 4);
            size_t stop = c == std::string_view::npos ? subset.size() : c + 3;
            out += subset.substr(i, stop - i);
            out += '\n';
            i = stop;
            continue;
        }
        size_t j = i;
        char quote = 0;
        // A ">" inside quotes does not end the declaration, so `<!ENTITY a "x>y">` is kept in one
        // piece.
        while (j < subset.size()) {
            char c = subset[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            j++;
        }
        size_t stop = j < subset.size() ? j + 1 : subset.size();
        out += normalize_doctype(subset.substr(i, stop - i));
        out += '\n';
        i = stop;
    }
    out += "]>";
}

}  // namespace

void node(std::string& out, const Document& doc, NodeId n, EscapeFlags flags) {
    if (!doc.valid(n)) return;
    // Each stack entry is an open element and the index of its next child.
    std::vector<std::pair<NodeId, size_t>> stack;
    // Writes a leaf completely, but for an element with children just the start tag, pushing it so
    // that the loop below supplies the children and the end tag.
    auto write = [&](NodeId id) {
        const Node& node = doc.nodes[id];
        switch (node.kind) {
            case NodeKind::Text: escape_text(out, node.text, flags.text); break;
            case NodeKind::CData:
                out += "<![CDATA[";
                out += node.text;
                out += "]]>";
                break;
            case NodeKind::Comment:
                out += "<!--";
                out += node.text;
                out += "-->";
                break;
            case NodeKind::ProcessingInstruction:
                out += "<?";
                out += node.name;
                if (!node.text.empty()) {
                    out += ' ';
                    out += node.text;
                }
                out += "?>";
                break;
            case NodeKind::EntityRef:
                out += '&';
                out += node.name;
                out += ';';
                break;
            case NodeKind::Element:
                start_tag(out, node, flags);
                if (node.children.empty()) {
                    out += "/>";
                } else {
                    out += '>';
                    stack.emplace_back(id, 0);
                }
                break;
        }
    };
    write(n);
    while (!stack.empty()) {
        auto& [id, next] = stack.back();
        const Node& e = doc.nodes[id];
        if (next >= e.children.size()) {
            out += "</";
            out += e.name;
            out += '>';
            stack.pop_back();
            continue;
        }
        // The index is advanced before `write` is called, because `write` may push onto the stack
        // and so invalidate the references `id` and `next`.
        NodeId c = e.children[next++];
        if (doc.valid(c)) write(c);
    }
}

std::string fragment(const Document& doc, NodeId n) {
    std::string out;
    // The false flag affects non-ASCII characters in text; `escape_text` still escapes "&", "<",
    // ">" and CR.
    node(out, doc, n, EscapeFlags{false, !doc.encoding.has_value()});
    return out;
}

std::string document(const Document& doc) {
    std::string out = "<?xml version=\"";
    out += doc.version ? *doc.version : "1.0";
    out += '"';
    if (doc.encoding) {
        out += " encoding=\"";
        out += *doc.encoding;
        out += '"';
    }
    if (doc.standalone) {
        out += " standalone=\"";
        out += *doc.standalone;
        out += '"';
    }
    out += "?>\n";
    if (doc.doctype) {
        write_doctype(out, *doc.doctype);
        out += '\n';
    }
    // One decision for the whole document: without a declared encoding, text and attributes both
    // use references, which leaves them pure ASCII.
    bool refs = !doc.encoding.has_value();
    for (NodeId t : doc.top_level) {
        node(out, doc, t, EscapeFlags{refs, refs});
        out += '\n';
    }
    return out;
}

}  // namespace tavun::xml::serialize
