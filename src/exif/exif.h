// exif: the EXIF reader behind exif_read_data. It owns the JPEG segment walk
// (APP1 EXIF, APP12, comments, frame headers), the TIFF directory walk (IFD0,
// the EXIF, GPS and interoperability directories, IFD1), the decoding of tag
// values by TIFF format, the COMPUTED values, the embedded thumbnail and the
// tag-name tables. Every offset, count and nesting taken from the file is
// checked against the bytes read; a bad one ends in the reader's warning.
//
// parse() works on bytes alone and collects its warnings as texts (the
// fuzz target and the tests use it); read_data() reads a file, reports the
// warnings through diag and builds the script array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::exif {

enum Section : int {
    SECTION_FILE = 0,
    SECTION_COMPUTED,
    SECTION_ANY_TAG,
    SECTION_IFD0,
    SECTION_THUMBNAIL,
    SECTION_COMMENT,
    SECTION_APP0,
    SECTION_EXIF,
    SECTION_FPIX,
    SECTION_GPS,
    SECTION_INTEROP,
    SECTION_APP12,
    SECTION_WINXP,
    SECTION_MAKERNOTE,
    SECTION_COUNT
};

// The section's name ("FILE" ... "MAKERNOTE").
const char* section_name(int section);

// The name a tag is stored under in `section`: the interoperability table
// for INTEROP, the GPS table for GPS, the main table otherwise, and
// "UndefinedTag:0x" with four hex digits when the table has no row.
std::string tag_name(uint16_t tag, int section);

// One stored value: none (null), bytes (a string), or a list of integers,
// texts or floats (one element becomes a scalar).
struct Value {
    enum Kind { None, Bytes, Ints, Texts, Floats } kind = None;
    std::string bytes;
    std::vector<int64_t> ints;
    std::vector<std::string> texts;
    std::vector<double> floats;
};

struct Entry {
    std::string name;
    Value value;
};

// What one read found: per section its entries in order (FILE, COMPUTED,
// WINXP and the THUMBNAIL data entry included), the found set and the
// warnings in the order they arose (without the "exif_read_data(...)"
// prefix: `warnings` holds the full texts as reported).
struct Parsed {
    bool ok = false;  // false: the read fails (exif_read_data gives false)
    std::vector<Entry> sections[SECTION_COUNT];
    uint32_t found = 0;
    std::vector<std::string> warnings;
};

struct Options {
    std::optional<std::string> required_sections;
    bool as_arrays = false;
    bool read_thumbnail = false;
};

// Reads the bytes of a file named `file_name` (used in warnings and as
// FileName) modified at `mtime` (seconds since 1970, FileDateTime).
Parsed parse(std::string_view bytes, std::string_view file_name, int64_t mtime, const Options& options);

// The script array of a successful parse (sections as sub-arrays or flat by
// as_arrays), or false when the parse failed or no required section was
// found.
Pval to_value(const Parsed& parsed, const Options& options);

// exif_read_data: reads the file at `path`, reports every warning at
// warning level and returns to_value's answer (false when the file cannot
// be read).
Pval read_data(std::string_view path, const Options& options);
// The built-in exif_read_data(file, required_sections, as_arrays,
// read_thumbnail): the arguments by their own rules (the file's and the
// sections' string forms, the flags' truth), then read_data. An empty path
// or one holding a zero byte raises ValueError.
Pval read_data_value(Pval file, Pval required_sections, Pval as_arrays, Pval read_thumbnail);

}  // namespace tavun::exif
