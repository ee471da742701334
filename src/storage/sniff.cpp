// The content sniffer of the finfo built-ins: a fixed, ordered list of
// signatures, then a look at the text. No magic database, no file name.
#include "builtins/json/json.h"
#include "storage/codecs.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::storage {

namespace {

// substr cuts to what is there, so an input shorter than the prefix just compares unequal. A
// prefix containing a zero byte must be passed with an explicit length, since a plain literal
// would end at that byte.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// No bounds check: callers test the length first. The cast keeps bytes from 0x80 up from turning
// negative.
unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Validity is judged over the whole input, while the markup tests see only the head.
std::string_view text_type(std::string_view b) {
    if (!value::utf8::is_valid(b) || b.find('\0') != std::string_view::npos) return "application/octet-stream";
    // The head: the first 512 bytes, an incomplete last character dropped,
    // leading white space removed, ASCII letters lower-cased.
    std::string_view head = b.substr(0, 512);
    while (!head.empty() && !value::utf8::is_valid(head)) head.remove_suffix(1);
    const char* cur = head.data();
    const char* end = head.data() + head.size();
    while (cur < end) {
        // The decoder moves cur, so the position is kept to step back onto the first character
        // that is not white space.
        const char* before = cur;
        uint32_t cp = 0;
        if (!value::next_utf8_char(cur, end, cp) || !value::utf8::is_white_space(cp)) {
            cur = before;
            break;
        }
    }
    std::string h(cur, end);
    for (char& ch : h)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (h.empty()) return "text/plain";
    // An XML declaration hides the root element, so "<svg" is searched for in the rest of the
    // head; beyond the head it is not seen.
    if (h.size() >= 5 && starts(h, "<?xml")) return h.find("<svg") != std::string::npos ? "image/svg+xml" : "text/xml";
    if (starts(h, "<svg")) return "image/svg+xml";
    if ((h.size() >= 14 && starts(h, "<!doctype html")) || starts(h, "<html") || starts(h, "<head") ||
        starts(h, "<body"))
        return "text/html";
    if (starts(h, "<?php")) return "text/x-php";
    // The parser gets the full input, because the head may be cut short and its lower-casing would
    // change the content. h is not empty here, so h[0] exists.
    if ((h[0] == '{' || h[0] == '[') && builtins::json_is_valid(b)) return "application/json";
    return "text/plain";
}

// Steps 12 to 15 of the signature list.
std::string_view tail_checks(std::string_view b, bool short_mark) {
    size_t n = b.size();
    // The second test wants eleven set bits at the start, as in FF FB.
    if ((n >= 3 && starts(b, "ID3")) || (n >= 2 && at(b, 0) == 0xFF && at(b, 1) >= 0xE0)) return "audio/mpeg";
    if (n >= 8 && b.substr(4, 4) == "ftyp") return "video/mp4";
    // Set for inputs of two or three bytes, which cannot hold the four-byte signatures below.
    if (short_mark) return text_type(b);
    if (starts(b, "RIFF") && n >= 12) {
        if (b.substr(8, 4) == "WAVE") return "audio/x-wav";
        if (b.substr(8, 4) == "AVI ") return "video/x-msvideo";
    }
    if (starts(b, "OggS")) return "audio/ogg";
    return text_type(b);
}

std::string_view four_byte(std::string_view b) {
    size_t n = b.size();
    if (starts(b, std::string_view("PK\x03\x04", 4))) return "application/zip";
    if (starts(b, "\x1F\x8B")) return "application/gzip";
    if (starts(b, "Rar!")) return "application/x-rar";
    if (n >= 6 && starts(b, "7z\xBC\xAF\x27\x1C")) return "application/x-7z-compressed";
    return tail_checks(b, false);
}

// The stages chain: this one passes on to four_byte, that to tail_checks and that to text_type, so
// a failed match still ends in some type.
std::string_view from_pdf(std::string_view b) {
    if (starts(b, "%PDF-")) return "application/pdf";
    return four_byte(b);
}

std::string_view short_inputs(std::string_view b) {
    size_t n = b.size();
    if (n >= 5) return from_pdf(b);
    if (n == 4) return four_byte(b);
    if (n == 1) return text_type(b);
    if (starts(b, "\x1F\x8B")) return "application/gzip";
    return tail_checks(b, true);
}

// Walks the segments after the two-byte start marker until a frame header turns up; without one
// the input is not taken for a JPEG.
bool jpeg_frame(std::string_view b) {
    size_t n = b.size();
    if (n < 12) return false;
    size_t off = 2;
    while (off + 9 < n) {
        // Steps one byte at a time over fill bytes and stray data until an FF is followed by
        // something else.
        if (at(b, off) != 0xFF || at(b, off + 1) == 0xFF) {
            ++off;
            continue;
        }
        if (off + 4 > n) return false;
        unsigned marker = at(b, off + 1);
        size_t seg = (size_t{at(b, off + 2)} << 8) | at(b, off + 3);
        // C0 to CF are the start-of-frame markers, except C4, C8 and CC, which do not begin a
        // frame.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return off + 9 <= n;
        // The stored length counts its own two bytes but not the marker. A segment at offset 2
        // with length 16 puts the next at 20. The step is at least 2, so the loop ends.
        off += seg + 2;
    }
    return false;
}

std::string_view detect(std::string_view b) {
    size_t n = b.size();
    if (n == 0) return "application/x-empty";
    if (n == 1) return text_type(b);
    // A signature without enough bytes behind it falls through to the later tests: the bare six
    // bytes "GIF89a" come out as text/plain.
    if (n >= 6 && (starts(b, "GIF87a") || starts(b, "GIF89a"))) return n >= 11 ? "image/gif" : from_pdf(b);
    if (n >= 8 && starts(b, "\x89PNG\r\n\x1A\n")) return n >= 25 ? "image/png" : from_pdf(b);
    if (starts(b, "\xFF\xD8")) return jpeg_frame(b) ? "image/jpeg" : short_inputs(b);
    if (starts(b, "BM")) return n >= 30 ? "image/x-ms-bmp" : short_inputs(b);
    if (n < 4) return short_inputs(b);
    if (starts(b, "RIFF") && n >= 12 && b.substr(8, 4) == "WEBP") {
        // The fourth character of the chunk name picks the minimum length: 31 for 'X', 25 for 'L'
        // and 30 for a space.
        if (n >= 16 && b.substr(12, 3) == "VP8") {
            char k = b[15];
            if ((k == 'X' && n >= 31) || (k == 'L' && n >= 25) || (k == ' ' && n >= 30)) return "image/webp";
        }
        return from_pdf(b);
    }
    if (starts(b, std::string_view("\0\0\1\0", 4)) && n >= 7) return n >= 14 ? "image/vnd.microsoft.icon" : from_pdf(b);
    return short_inputs(b);
}

// A type with no entry here is its own description, so text/html comes back unchanged.
std::string_view description(std::string_view type) {
    if (type == "image/png") return "PNG image data";
    if (type == "image/gif") return "GIF image data";
    if (type == "image/jpeg") return "JPEG image data";
    if (type == "application/pdf") return "PDF document";
    if (type == "text/plain") return "ASCII text";
    return type;
}

}  // namespace

std::string sniff_mime(int64_t flags, std::string_view bytes) {
    std::string_view type = detect(bytes);
    // Bit 0x10 is tested first, so 0x400 without it still gives the description. With both set,
    // "{}" gives "application/json; charset=us-ascii".
    if ((flags & 0x10) == 0) return std::string(description(type));
    if ((flags & 0x400) == 0) return std::string(type);
    std::string_view charset = "binary";
    // These types come only from text_type, which has already checked the UTF-8, so one byte from
    // 0x80 up is enough to settle on utf-8.
    if (starts(type, "text/") || type == "image/svg+xml" || type == "application/json") {
        charset = "us-ascii";
        for (char ch : bytes)
            if (static_cast<unsigned char>(ch) >= 0x80) { charset = "utf-8"; break; }
    }
    return std::string(type) + "; charset=" + std::string(charset);
}

}  // namespace tavun::storage
