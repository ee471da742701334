// crypto/pem: the one reader of a key file's PEM armour, line by line. The
// EC and RSA key parsers take the armour's first BEGIN line (what kind of
// key) and its Base64 body from here and keep their own rules for what they
// accept: the EC parser needs the BEGIN line, the RSA parser also reads a
// bare Base64 body.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tavun::crypto
