// deflate: the runtime's one DEFLATE decoder and compressor
// (RFC 1951) with the zlib (RFC 1950) and gzip (RFC 1952) framings, and the
// CRC-32 and Adler-32 checksums. PNG, the gz* built-ins, the HTTP client's
// compressed bodies and the ZIP reader all go through here.
//
// Untrusted input never takes the process down: every decoder returns an
// error text instead of damaged data (the zlib and gzip trailers, stored
// block NLEN and the zlib FDICT flag are checked), and every decoder takes a
// bound on the bytes it may produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "support/result.h"
#include "tavun.h"

namespace tavun::deflate {

using Error = support::TextError;
template <class T>
using Result = support::TextResult<T>;
using support::fail;

// Writes bits least significant first into whole bytes appended to `out`,
// as DEFLATE and WebP's lossless format pack them; finish() pads the last
// byte with zeros.
struct BitWriter {
    std::string& out;
    uint64_t buf = 0;
    unsigned count = 0;

    void put(uint32_t value, unsigned bits) {
        buf |= static_cast<uint64_t>(value) << count;
        count += bits;
        while (count >= 8) {
            out.push_back(static_cast<char>(buf & 0xFF));
            buf >>= 8;
            count -= 8;
        }
    }
    void finish() {
        if (count > 0) out.push_back(static_cast<char>(buf & 0xFF));
        buf = 0;
        count = 0;
    }
};

inline constexpr size_t NO_OUTPUT_LIMIT = std::numeric_limits<size_t>::max();

// CRC-32 of gzip and PNG (reflected 0xEDB88320, initial all ones, final
// complement); `crc` continues an earlier value (0 to start).
uint32_t crc32(std::string_view bytes, uint32_t crc = 0);
// Adler-32 of RFC 1950; `adler` continues an earlier value (1 to start).
uint32_t adler32(std::string_view bytes, uint32_t adler = 1);

// One raw DEFLATE stream up to its final block; bytes after it are ignored.
// Producing more than `max_output` bytes is the error "deflate: output too
// large".
Result<std::string> inflate(std::string_view bytes, size_t max_output = NO_OUTPUT_LIMIT);

// A zlib stream: header check, FDICT refused, inflate, Adler-32 verified.
Result<std::string> zlib_decompress(std::string_view bytes, size_t max_output = NO_OUTPUT_LIMIT);

// The first `count` bytes a zlib stream gives (fewer when it ends before
// them), after the same header check: what the stream holds past them is
// neither decoded nor checked, the Adler-32 trailer included. Memory stays
// within `count` and one block.
Result<std::string> zlib_decompress_first(std::string_view bytes, size_t count);

// A zlib stream made only of stored blocks (header 78 01).
std::string zlib_store(std::string_view bytes);

// The whole input as one final fixed-Huffman block with greedy LZ77
// matches in a 32 KiB window. Never fails.
std::string deflate(std::string_view bytes);

// 78 9C, deflate(bytes), Adler-32 of the input big-endian. Never fails.
std::string zlib_compress(std::string_view bytes);

// The first member of a gzip file: header fields skipped (FHCRC checked),
// inflated, CRC-32 and length trailer verified.
Result<std::string> gunzip(std::string_view bytes, size_t max_output = NO_OUTPUT_LIMIT);

// gzcompress / gzdeflate / gzencode: -15 raw, 31 gzip, anything else zlib.
inline constexpr int ENCODING_RAW = -15;
inline constexpr int ENCODING_GZIP = 31;
inline constexpr int ENCODING_ZLIB = 15;
std::string zlib_encode(std::string_view bytes, int encoding);

// The script result of gzdecode, gzinflate and gzuncompress: the bytes as a
// string, or the warning "<function>(): data error" and false.
Pval inflated_or_warning(std::string_view function, const Result<std::string>& decoded);

}  // namespace tavun::deflate
