// xml/serialize: writes an xml::Document, or one node with its subtree, back
// as XML text the way libxml2's default output does: the tree exactly as
// stored (no indentation added, no white space removed, namespace
// declarations before attributes), text and attribute values escaped, and
// with no declared encoding every non-ASCII character as a hexadecimal
// character reference. The output is always UTF-8.
//
// The walk keeps its open elements on an explicit stack, so a tree of any
// depth is written without recursion.
#pragma once

#include <string>

#include "xml/mod.h"

namespace tavun::xml::serialize {

struct EscapeFlags {
    bool text = false;        // references for U+0080 and above in Text nodes
    bool attributes = false;  // the same in attribute values and namespace URIs
};

// Appends the node and its subtree; nothing for an id that names no node.
void node(std::string& out, const Document& doc, NodeId n, EscapeFlags flags);
// The node alone: text unescaped, attributes escaped when the document
// declares no encoding.
std::string fragment(const Document& doc, NodeId n);
// Declaration, DOCTYPE and every top-level node, each followed by LF.
std::string document(const Document& doc);

}  // namespace tavun::xml::serialize
