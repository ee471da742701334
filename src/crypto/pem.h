// crypto/pem: the runtime's PEM armour reading, in its two rule sets.
//   read_pem_text: a key file read line by line - the EC and RSA key parsers
//     take the armour's first BEGIN line (what kind of key) and its Base64
//     body from here and keep their own rules for what they accept (the EC
//     parser needs the BEGIN line, the RSA parser also reads a bare body).
//   pem_blocks: every BEGIN/END block of a text, as TLS reads certificate
//     chains and keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavun::crypto {

struct PemText {
    bool has_begin = false;
    // The first line that starts with "-----BEGIN", without its line feed
    // (and its carriage return, unless it is the last line).
    std::string_view begin_line;
    // Every line that does not start with "-----", ASCII white space (space,
    // tab, LF, VT, FF, CR) removed from both its ends, joined. Lines after an
    // END line still count.
    std::string body;
};

// Never fails; text without armour gives has_begin false and the whole text
// as the body.
PemText read_pem_text(std::string_view text);

// `text` (valid UTF-8) without its Unicode white space.
std::string strip_white_space(std::string_view text);

struct PemBlock {
    std::string label;
    std::string der;
};

// The PEM blocks of `bytes` in input order: "-----BEGIN <label>-----" up to
// the matching "-----END <label>-----", the body read as UTF-8 (invalid
// sequences replaced) with its Unicode white space removed; a block whose
// body is not strict Base64 is skipped.
std::vector<PemBlock> pem_blocks(std::string_view bytes);

}  // namespace tavun::crypto
