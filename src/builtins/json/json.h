// builtins/json: the JSON writer behind json_encode, the syntax scanner
// behind json_validate and json_decode, the value builder of json_decode, and
// the per-thread JSON last error. The operations are named builtins::json_*,
// so the module lives under src/builtins.
//
// Invariants:
//   - the writer never stops on an error: it records the first error number
//     of the call in the thread's last error (when that is still 0) and goes
//     on writing ("0" for a non-finite float or a pure enum, replaced text for
//     bad UTF-8 (null under partial output), "null" for a container that contains itself or lies deeper
//     than the encoding depth limit);
//   - neither the scanner nor the value builder recurses: both keep their
//     open containers on a heap stack, so nesting depth is bounded only by the
//     depth limit (and by memory), never by the native stack;
//   - the writer recurses once per nesting level but refuses to go deeper
//     than its depth limit (512 unless the caller gives another), so its
//     stack use is bounded too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/huge_pages.h"
#include "tavun.h"

namespace tavun::builtins {

inline constexpr int64_t JSON_HEX_TAG = 1;
inline constexpr int64_t JSON_HEX_AMP = 2;
inline constexpr int64_t JSON_HEX_APOS = 4;
inline constexpr int64_t JSON_HEX_QUOT = 8;
inline constexpr int64_t JSON_FORCE_OBJECT = 16;
inline constexpr int64_t JSON_NUMERIC_CHECK = 32;
inline constexpr int64_t JSON_UNESCAPED_SLASHES = 64;
inline constexpr int64_t JSON_PRETTY_PRINT = 128;
inline constexpr int64_t JSON_UNESCAPED_UNICODE = 256;
inline constexpr int64_t JSON_PARTIAL_OUTPUT_ON_ERROR = 512;
inline constexpr int64_t JSON_PRESERVE_ZERO_FRACTION = 1024;
inline constexpr int64_t JSON_UNESCAPED_LINE_TERMINATORS = 2048;
inline constexpr int64_t JSON_INVALID_UTF8_IGNORE = 1048576;
inline constexpr int64_t JSON_INVALID_UTF8_SUBSTITUTE = 2097152;
inline constexpr int64_t JSON_THROW_ON_ERROR = 4194304;
inline constexpr int64_t JSON_OBJECT_AS_ARRAY = 1;

inline constexpr int64_t JSON_ERROR_NONE = 0;
inline constexpr int64_t JSON_ERROR_DEPTH = 1;
inline constexpr int64_t JSON_ERROR_STATE_MISMATCH = 2;
inline constexpr int64_t JSON_ERROR_CTRL_CHAR = 3;
inline constexpr int64_t JSON_ERROR_SYNTAX = 4;
inline constexpr int64_t JSON_ERROR_UTF8 = 5;
inline constexpr int64_t JSON_ERROR_RECURSION = 6;
inline constexpr int64_t JSON_ERROR_INF_OR_NAN = 7;
inline constexpr int64_t JSON_ERROR_UNSUPPORTED_TYPE = 8;
inline constexpr int64_t JSON_ERROR_NON_BACKED_ENUM = 11;

// Default depth limit of decoding, validation and encoding.
// PHP's default depth.
inline constexpr int64_t JSON_DEFAULT_DEPTH = 512;

// The calling thread's JSON last error.
int64_t json_last_error();
void set_json_last_error(int64_t code);
// Records `code` unless an error is already recorded.
void note_json_error(int64_t code);

// The text of an error number ("Unknown error" for 9, 10 and above 11).
const char* json_error_message(int64_t code);

// --- writer ---
// Appends the JSON text of `v`. `depth` is the nesting level of `v` (0 at
// the top); containers deeper than `max_depth` record error 1.
void json_encode_value(Pval v, int64_t flags, int64_t depth, std::string& out,
                       int64_t max_depth = JSON_DEFAULT_DEPTH);
// The same into text on huge pages (json_encode's own result, written once
// from end to end before it becomes a value).
void json_encode_value(Pval v, int64_t flags, int64_t depth, support::HugeString& out,
                       int64_t max_depth = JSON_DEFAULT_DEPTH);
void json_write_string(std::string_view bytes, int64_t flags, std::string& out);
// The text of a float for json_encode (no error handling: finite only).
void json_write_float(double d, int64_t flags, std::string& out);

// --- scanner ---
// Scans one value from `pos` (white space first); on success `pos` is just
// past it and the result is 0, otherwise the error number (1, 3 or 4).
int64_t json_scan_value(std::string_view text, size_t& pos, int64_t depth, int64_t max_depth);
// Scans a string whose opening quote is at `pos`; `pos` ends past the closing
// quote. 0, 3 or 4.
int64_t json_scan_string(std::string_view text, size_t& pos);
// One value and only JSON white space after it, nesting at most `max_depth`;
// 0 or the error number.
int64_t json_validate(std::string_view text, int64_t max_depth);
bool json_is_valid(std::string_view text);

// --- value builder ---
struct DecodeOptions {
    bool assoc = false;     // objects as arrays instead of stdClass
    bool lenient = false;   // the short form's rules for bad escapes and strings
    int64_t max_depth = 0;  // 0: no limit (checked text); else containers nested deeper give null
};
// Builds one value from the front of `text`. With a depth limit, a document
// that nests deeper than the limit gives null as a whole.
Pval json_decode_value(std::string_view text, const DecodeOptions& options);

// The full json_decode (validating; sets the last error or throws
// JsonException) and the short form (lenient, never an error).
Pval json_decode_full(Pval text, Pval assoc, Pval depth, Pval flags);
Pval json_decode_short(Pval text, Pval assoc);
// json_encode with flags: the text, false on error, or JsonException.
Pval json_encode_flags(Pval v, int64_t flags, int64_t max_depth = JSON_DEFAULT_DEPTH);
// json_encode and json_decode by name, under a native borrow: the encoder's
// absent depth is 512.
Pval json_encode_by_name(Pval v, Pval flags, Pval depth);
Pval json_decode_by_name(Pval text, Pval assoc, Pval depth, Pval flags);

}  // namespace tavun::builtins
