// libFuzzer target of the XPath front half and evaluator: any text either
// fails with one of the syntax messages or parses, and a parsed expression
// evaluates against a small document to a value or an error, never more.
// Lexing alone agrees with parsing about the lexical errors.
#include <cstdint>
#include <string>

#include "common.h"
#include "xml/parse.h"
#include "xml/xpath.h"

using namespace tavun::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const Document doc = [] {
        parse::Result r = parse::parse(
            "<!DOCTYPE r [<!ENTITY e 'v'>]><r xmlns:p='urn:p' a='1'><p:x b='2'>t<![CDATA[c]]>&e;</p:x><!--m--><?pi d?>"
            "<y><z>3</z><z>4</z></y></r>");
        return std::move(*r.document);
    }();
    auto lexed = xpath::lex(text);
    auto parsed = xpath::parse(text);
    if (!lexed) {
        fuzz::check(!parsed && parsed.error() == lexed.error());
        return 0;
    }
    if (!parsed) {
        fuzz::check(!parsed.error().empty());
        return 0;
    }
    for (xpath::XNode ctx : {xpath::XNode{}, xpath::XNode{xpath::XNode::Node, *doc.root, 0}}) {
        auto v = xpath::evaluate(doc, {{"q", "urn:p"}}, ctx, text);
        if (v && v->kind == xpath::Value::NodeSet) {
            std::vector<size_t> order = doc.order();
            for (size_t i = 1; i < v->nodes.size(); i++) fuzz::check(xpath::doc_cmp(order, v->nodes[i - 1], v->nodes[i]) < 0);
        }
    }
    return 0;
}
