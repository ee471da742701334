// id3: the ID3 tag reader. ID3v1 (the last 128 bytes of a file) and ID3v2
// (versions 2, 3 and 4 at the start) become lists of (key, value) texts with
// the keys "title", "artist", "album", "album_artist", "composer",
// "copyright", "date", "disc", "track", "genre", "comment" and "encoder";
// each key at most once, values never empty. Also the text decoders the tags
// need, `id3::utf16_lossy` among them. Nothing here fails: a damaged tag
// gives a shorter list. No module record.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavun::id3 {

using Tags = std::vector<std::pair<std::string, std::string>>;

Tags parse_v1(const uint8_t* data, size_t len);
Tags parse_v2(const uint8_t* data, size_t len);
// Encoding 0 ISO-8859-1, 1 UTF-16 with byte-order mark, 2 UTF-16BE, 3
// UTF-8; any other value ISO-8859-1. Trailing U+0000 and surrounding white
// space removed.
std::string decode_text(uint8_t encoding, const uint8_t* data, size_t len);
// A fixed-width ID3v1 field [begin, end) of the 128 tag bytes.
std::string v1_field(const uint8_t* tag, size_t begin, size_t end);
std::string utf16_lossy(const uint16_t* units, size_t count);

}  // namespace tavun::id3
