// The PEM armour readers: key files line by line, and BEGIN/END blocks.
#include "crypto/pem.h"

#include "crypto/crypto.h"
#include "value/utf8.h"

namespace tavun::crypto {

namespace {

// Reads PEM armour in two independent ways. read_pem_text makes one pass over the lines and
// gathers the undashed ones into a single body without decoding it, trimming ASCII blanks with
// trim. pem_blocks searches for marker pairs instead, cleans each body with strip_white_space,
// which works on whole code points, and decodes it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string strip_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char* cur = text.data();
    const char* end = cur + text.size();
    const char* from = cur;
    uint32_t cp;
    while (value::next_utf8_char(cur, end, cp)) {
        // from still marks the start of the character just decoded and cur its end, so the
        // original bytes are copied, not re-encoded.
        if (!value::utf8::is_white_space(cp)) out.append(from, static_cast<size_t>(cur - from));
        from = cur;
    }
    return out;
}

PemText read_pem_text(std::string_view text) {
    PemText out;
    size_t start = 0;
    // The <= lets empty text, or text ending in a line feed, yield one last empty line; the break
    // on last ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!out.has_begin && line.size() >= 10 && line.substr(0, 10) == "-----BEGIN") {
            // A view into text, so the caller's buffer must outlive the result.
            out.begin_line = line;
            out.has_begin = true;
        }
        if (line.substr(0, 5) != "-----") out.body.append(trim(line));
        if (last) break;
        start = end + 1;
    }
    return out;
}

std::vector<PemBlock> pem_blocks(std::string_view bytes) {
    std::vector<PemBlock> out;
    std::string text = value::utf8::lossy(bytes);
    const std::string_view begin = "-----BEGIN ";
    const std::string_view dashes = "-----";
    size_t at = 0;
    for (;;) {
        size_t b = text.find(begin, at);
        if (b == std::string::npos) break;
        size_t label_start = b + begin.size();
        size_t label_end = text.find(dashes, label_start);
        if (label_end == std::string::npos) break;
        std::string label = text.substr(label_start, label_end - label_start);
        size_t body_start = label_end + dashes.size();
        std::string end_marker = "-----END " + label + "-----";
        size_t e = text.find(end_marker, body_start);
        // An unclosed block ends the scan; blocks found before it are kept.
        if (e == std::string::npos) break;
        std::string body = strip_white_space(std::string_view(text).substr(body_start, e - body_start));
        if (std::optional<std::string> der = crypto::base64_decode_bytes(body))
            out.push_back(PemBlock{std::move(label), std::move(*der)});
        // Moves on even when decoding failed, so one bad body does not hide later blocks.
        at = e + end_marker.size();
    }
    return out;
}

}  // namespace tavun::crypto
