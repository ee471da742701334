// xml/parse: the XML parser. One forward pass turns the bytes of a text into
// an xml::Document and the list of diagnostics, which carry libxml2's error
// numbers and message texts (level, code, line, column, message). It is a
// non-validating parser of XML 1.0 with namespaces: XML declaration, DOCTYPE
// with internal entity declarations, elements, attributes, character data,
// character and entity references, CDATA sections, comments and processing
// instructions. It stops at the first fatal problem; the namespace checks
// are recorded at level 2 and parsing goes on.
//
// Open elements sit on an explicit stack, so nesting depth is limited only
// by memory. Entity values are inserted literally and never re-parsed. A
// reference kept as an EntityRef node shares the entity's one value and
// costs nothing; the bytes substituted for references (in attribute values,
// and in text under SUBSTITUTE_ENTITIES; counted as fully expanded,
// entities inside entity values included) may not exceed `expansion_limit`
// of the input, so a document built to multiply a few declarations into
// gigabytes ("billion laughs") fails with code 89 instead, where libxml2
// refuses it too.
//
// The parser touches no shared state; any thread may run it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/mod.h"

namespace tavun::xml {

struct XmlError {
    std::string message;  // ends with one LF
    int level = 3;        // 2: parsing went on; 3: fatal
    int code = 0;         // libxml2's parser error number
    uint32_t line = 1;
    uint32_t column = 1;
};

}  // namespace tavun::xml

#include "support/work_count.h"

namespace tavun::xml::parse {

// Option bits (libxml2's values); every other bit is ignored.
inline constexpr int64_t SUBSTITUTE_ENTITIES = 2;
inline constexpr int64_t DROP_BLANKS = 256;
inline constexpr int64_t CDATA_AS_TEXT = 16384;

// The error number of a document whose entity references stand for more
// text than the expansion limit allows.
inline constexpr int AMPLIFICATION_CODE = 89;

// How many bytes may be substituted for the entity references of a text of
// `input_size` bytes: ten times the input, and at least 10,000,000 (as
// libxml2 allows), so the memory stays linear in the input.
uint64_t expansion_limit(size_t input_size);

struct Result {
    std::optional<Document> document;
    std::vector<XmlError> errors;
};

// Parses `bytes` with the option bits. The document is absent when parsing
// stopped, when the input was empty and whenever a diagnostic has level 3;
// the diagnostics come in the order they were recorded.
Result parse(std::string_view bytes, int64_t options = 0);

}  // namespace tavun::xml::parse
