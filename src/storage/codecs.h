// storage codecs: the small byte codecs of local storage - the gz* built-ins
// over the image-codec DEFLATE coder, pack and unpack with their format
// parser, and the content sniffer behind the finfo built-ins. Each function
// raises errors::Raise for PHP's exceptions and reports warnings through
// diag; the exported entries in exports.cpp convert at the boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::storage {

// gzcompress / gzdeflate / gzencode: (data, level = -1, encoding) with the
// built-in's default encoding.
Pval gz_compress(std::string_view function, Pval data, Pval level, Pval encoding, int default_encoding);
// gzuncompress / gzinflate / gzdecode: (data, max_length = 0).
enum class Framing : uint8_t { Zlib, Raw, Gzip };
Pval gz_decompress(std::string_view function, Pval data, Pval max_length, Framing framing);
// The built-ins, each gz_compress or gz_decompress with its name and framing.
Pval gzcompress(Pval data, Pval level, Pval encoding);
Pval gzdeflate(Pval data, Pval level, Pval encoding);
Pval gzencode(Pval data, Pval level, Pval encoding);
Pval gzuncompress(Pval data, Pval max_length);
Pval gzinflate(Pval data, Pval max_length);
Pval gzdecode(Pval data, Pval max_length);

// One item of a pack or unpack format.
struct PackItem {
    std::optional<uint64_t> repeat;  // none: "*" (all remaining)
    std::optional<std::string> name;  // unpack only; none when empty
    uint32_t code = 0;                // the code character as written
    bool explicit_repeat = false;
};
std::vector<PackItem> parse_pack_format(std::string_view format, bool for_unpack);
// Stores `value` under `key` in `array` (a decimal 64-bit key text becomes
// an int key) and returns `array`.
Pval unpack_put(Pval array, std::string_view key, Pval value);

Pval pack(const Pval* args, uint32_t count);
Pval unpack(Pval format, Pval string, Pval offset);
// The built-in unpack: unpack with the collector's native borrow held, as it
// builds its array from the string's bytes.
Pval unpack_value(Pval format, Pval string, Pval offset);

// The finfo content sniffer: a MIME type, "type; charset=..." or a short
// description, by the flags (0x10 type, 0x400 with it the character set).
std::string sniff_mime(int64_t flags, std::string_view bytes);

}  // namespace tavun::storage
