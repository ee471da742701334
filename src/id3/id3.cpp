// ID3v1 and ID3v2 tags into key-value lists.
#include "id3/id3.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "value/utf8.h"

namespace tavun::id3 {

namespace {

// Reads ID3 tags into an ordered key-value list in which the first non-empty value for a key wins.
// parse_v1 cuts fields at fixed offsets, while parse_v2 undoes byte stuffing, skips an extended
// header and walks the frames one after another. Both pass their bytes through decode_text, which
// yields trimmed UTF-8, and store the outcome with add. Trimming works on code points so that
// multi-byte white space is recognised and no character is cut in half.
void put_utf8(std::string& out, uint32_t cp) { value::utf8::append(out, cp); }

// The code points of a UTF-8 text (itself valid: every text built here is).
std::vector<uint32_t> code_points(const std::string& s) {
    std::vector<uint32_t> cps;
    const char* cur = s.data();
    const char* end = cur + s.size();
    uint32_t cp;
    while (cur < end && value::next_utf8_char(cur, end, cp)) cps.push_back(cp);
    return cps;
}

std::string from_code_points(const std::vector<uint32_t>& cps, size_t begin, size_t end) {
    std::string out;
    for (size_t i = begin; i < end; i++) put_utf8(out, cps[i]);
    return out;
}

// Trailing U+0000 removed, then white space at both ends.
std::string trim_text(const std::string& s) {
    // The zeros go first because they can hide white space: "Abc", a space and two zeros is
    // reduced to "Abc". A zero in the middle of the text is kept.
    std::vector<uint32_t> cps = code_points(s);
    size_t end = cps.size();
    while (end > 0 && cps[end - 1] == 0) end--;
    size_t begin = 0;
    while (begin < end && value::utf8::is_white_space(cps[begin])) begin++;
    while (end > begin && value::utf8::is_white_space(cps[end - 1])) end--;
    return from_code_points(cps, begin, end);
}

std::string trim_space(const std::string& s) {
    std::vector<uint32_t> cps = code_points(s);
    size_t begin = 0, end = cps.size();
    while (begin < end && value::utf8::is_white_space(cps[begin])) begin++;
    while (end > begin && value::utf8::is_white_space(cps[end - 1])) end--;
    return from_code_points(cps, begin, end);
}

// The position is the genre number, so the order must not change. The limits in resolve_genre and
// parse_v1 depend on the 80 entries.
const char* const GENRES[80] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
    "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip",
    "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap",
    "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes",
    "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll",
    "Hard Rock",
};

// Both rules of the list are kept here: empty values are dropped and a later value for a known key
// is ignored. An empty value does not block a later one that has text.
void add(Tags& tags, const char* key, std::string value) {
    if (value.empty()) return;
    for (const auto& [k, v] : tags)
        if (k == key) return;
    tags.emplace_back(key, std::move(value));
}

// Turns a numeric genre into its name and returns anything else unchanged: "(17)", "17" and
// "(17)Live" give "Rock", while "(80)" and "Rock" stay as they are.
std::string resolve_genre(const std::string& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == '(') i++;
    std::string rest = v.substr(i);
    size_t close = rest.find(')');
    if (close != std::string::npos) rest = rest.substr(0, close);
    std::string_view num = rest;
    if (!num.empty() && num[0] == '+') num.remove_prefix(1);
    // Digits only, any count of them while the number fits in 64 bits.
    uint64_t n = 0;
    // from_chars reports overflow through ec and stops at the first non-digit, so comparing ptr
    // with the end rejects "17a". It does not accept a leading "+", which is why that was removed
    // above.
    const auto read = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || read.ec != std::errc() || read.ptr != num.data() + num.size()) return v;
    if (n > 79) return v;
    bool all_digits = !v.empty();
    for (char c : v) all_digits &= c >= '0' && c <= '9';
    // Without an opening parenthesis the whole text must be digits, so "17)" and "+17" are
    // returned unchanged even though a number was read from them.
    if (v.empty() || (v[0] != '(' && !all_digits)) return v;
    return GENRES[n];
}

}  // namespace

std::string utf16_lossy(const uint16_t* u, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
                // second unit is then skipped.
                put_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00u));
                i++;
            } else {
                // Just the lone high surrogate is replaced; the unit after it is handled in the
                // next round.
                put_utf8(out, 0xFFFD);
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            put_utf8(out, 0xFFFD);
        } else {
            put_utf8(out, c);
        }
    }
    return out;
}

std::string decode_text(uint8_t e, const uint8_t* b, size_t n) {
    std::string text;
    if (e == 1 || e == 2) {
        bool little = e == 1;
        // A byte-order mark overrides the order implied by the encoding number, for 1 and 2 alike.
        // Without one, 1 is read as little-endian and 2 as big-endian.
        if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) little = true, b += 2, n -= 2;
        else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) little = false, b += 2, n -= 2;
        if (n >= 2) {
            // Integer division drops an odd last byte, so the loop never reads past n.
            std::vector<uint16_t> units(n / 2);
            for (size_t i = 0; i < units.size(); i++)
                units[i] = little ? static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8))
                                  : static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
            text = utf16_lossy(units.data(), units.size());
        }
    } else if (e == 3) {
        text = value::utf8::lossy(std::string_view(reinterpret_cast<const char*>(b), n));
    } else {
        // ISO-8859-1 bytes equal their code points, so each byte is appended directly.
        for (size_t i = 0; i < n; i++) put_utf8(text, b[i]);
    }
    return trim_text(text);
}

std::string v1_field(const uint8_t* tag, size_t begin, size_t end) {
    std::string t = decode_text(0, tag + begin, end - begin);
    // Cuts at the first zero, so leftovers behind the terminator do not show; the cut may expose
    // white space, hence the second trim.
    size_t zero = t.find('\0');
    if (zero != std::string::npos) t.resize(zero);
    return trim_space(t);
}

Tags parse_v1(const uint8_t* d, size_t n) {
    Tags tags;
    if (n < 128 || std::memcmp(d, "TAG", 3) != 0) return tags;
    add(tags, "title", v1_field(d, 3, 33));
    add(tags, "artist", v1_field(d, 33, 63));
    add(tags, "album", v1_field(d, 63, 93));
    add(tags, "date", v1_field(d, 93, 97));
    // A zero at 125 followed by a non-zero byte marks the ID3v1.1 layout, where the comment gives
    // up its last two bytes for the track number: 28 bytes instead of 30.
    bool v11 = d[125] == 0 && d[126] != 0;
    add(tags, "comment", v1_field(d, 97, v11 ? 125 : 127));
    if (v11) add(tags, "track", std::to_string(d[126]));
    if (d[127] < 80) add(tags, "genre", GENRES[d[127]]);
    return tags;
}

Tags parse_v2(const uint8_t* d, size_t n) {
    Tags tags;
    if (n < 10 || std::memcmp(d, "ID3", 3) != 0) return tags;
    uint8_t major = d[3], flags = d[5];
    std::vector<uint8_t> body(d + 10, d + n);
    if ((flags & 0x80) && major < 4) {
        std::vector<uint8_t> clean;
        clean.reserve(body.size());
        for (size_t i = 0; i < body.size(); i++) {
            // Undoes unsynchronisation by dropping a zero that follows FF: FF 00 E0 becomes FF E0.
            // It looks back in the original bytes, so FF 00 00 loses one zero and not both.
            if (body[i] == 0 && i > 0 && body[i - 1] == 0xFF) continue;
            clean.push_back(body[i]);
        }
        body = std::move(clean);
    }
    size_t pos = 0;
    // Seven bits count in each byte: 00 00 02 01 is 2 * 128 + 1 = 257.
    auto synchsafe = [](const uint8_t* p) {
        return (size_t(p[0] & 0x7F) << 21) | (size_t(p[1] & 0x7F) << 14) | (size_t(p[2] & 0x7F) << 7) | (p[3] & 0x7F);
    };
    if ((flags & 0x40) && body.size() > 3) {
        if (major < 4) {
            // This size does not count its own four bytes, so they are added; the synchsafe size
            // in the other branch includes them.
            pos = ((size_t(body[0]) << 24) | (size_t(body[1]) << 16) | (size_t(body[2]) << 8) | body[3]) + 4;
        } else {
            pos = synchsafe(body.data());
        }
    }
    struct Id {
        const char* v2;
        const char* v34;
        const char* key;
    };
    // The first matching row wins. "date" has two rows because TYER and TDRC both supply it; their
    // shared short id matches at the first.
    static const Id IDS[] = {
        {"TT2", "TIT2", "title"},    {"TP1", "TPE1", "artist"},       {"TAL", "TALB", "album"},
        {"TP2", "TPE2", "album_artist"}, {"TCM", "TCOM", "composer"}, {"TCR", "TCOP", "copyright"},
        {"TYE", "TYER", "date"},     {"TYE", "TDRC", "date"},         {"TPA", "TPOS", "disc"},
        {"TRK", "TRCK", "track"},    {"TCO", "TCON", "genre"},        {"TEN", "TENC", "encoder"},
        {"TSS", "TSSE", "encoder"},  {"COM", "COMM", "comment"},
    };
    size_t header = major == 2 ? 6 : 10;
    size_t id_len = major == 2 ? 3 : 4;
    // pos is compared first because an extended header can place it beyond the body, and the
    // unsigned subtraction would then wrap to a huge value.
    while (pos <= body.size() && body.size() - pos >= header) {
        const uint8_t* h = body.data() + pos;
        // No frame id starts with a zero byte, so one here means padding and ends the walk.
        if (h[0] == 0) break;
        size_t size;
        if (major == 2) size = (size_t(h[3]) << 16) | (size_t(h[4]) << 8) | h[5];
        else if (major == 3) size = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | h[7];
        else size = synchsafe(h + 4);
        size_t start = pos + header;
        // A frame that claims more than is left is cut to the end of the body.
        size_t end = start + std::min(size, body.size() - start);
        // Advanced before any `continue`, so that skipped frames cannot stall the loop.
        pos = end;
        const char* key = nullptr;
        for (const Id& id : IDS)
            if (std::memcmp(h, major == 2 ? id.v2 : id.v34, id_len) == 0) {
                key = id.key;
                break;
            }
        // An empty frame has to be skipped here, since its encoding byte is read next.
        if (!key || end == start) continue;
        const uint8_t* c = body.data() + start;
        size_t len = end - start;
        uint8_t e = c[0];
        std::string value;
        if (std::strcmp(key, "comment") == 0) {
            // A comment holds the encoding byte, three language bytes, a description, a terminator
            // and then the text. If no terminator is found the value stays empty and add drops it.
            if (len - 1 >= 3) {
                size_t desc = 4, width = (e == 1 || e == 2) ? 2 : 1;
                // Steps by whole characters, so in UTF-16 the bytes 41 00 00 00 end at the second
                // pair and not at the zeros straddling both.
                for (size_t p = desc; p + width <= len; p += width) {
                    bool term = c[p] == 0 && (width == 1 || c[p + 1] == 0);
                    if (term) {
                        value = decode_text(e, c + p + width, len - p - width);
                        break;
                    }
                }
            }
        } else {
            value = decode_text(e, c + 1, len - 1);
        }
        if (std::strcmp(key, "genre") == 0) value = resolve_genre(value);
        add(tags, key, std::move(value));
    }
    return tags;
}

}  // namespace tavun::id3
