// applet_package Json: the small JSON value model of applet manifests and of
// the HTTP client's applet transport records, with its own lenient parser
// and one fixed writer (compact or pretty). Kept apart from json_encode and
// json_decode: objects keep their pairs in order, duplicates included, so a
// manifest written by the package builder reads back pair for pair.
//
// The parser takes a wider number grammar than JSON's (a leading "+",
// leading zeros, "1." and ".5"), refuses trailing commas, surrogate escapes
// and invalid UTF-8, and nests at most MAX_DEPTH arrays and objects.
// Non-finite numbers (an out-of-range literal gives an infinity) are
// written as null.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavun::applet_package {

struct JsonMember;

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<JsonMember> pairs;  // (key, value) as .first and .second

    static constexpr size_t MAX_DEPTH = 256;

    static Json null();
    static Json of_bool(bool b);
    static Json of_number(double d);
    static Json of_string(std::string s);
    static Json array(std::vector<Json> items);
    static Json object(std::vector<std::pair<std::string, Json>> pairs);

    // The whole input as one value, whitespace around it allowed; none on
    // any failure.
    static std::optional<Json> parse(std::string_view bytes);
    // One value from `pos` (whitespace before it skipped); `pos` ends just
    // after it. None on failure (`pos` is then unspecified).
    static std::optional<Json> parse_value(std::string_view bytes, size_t& pos);

    // The first pair with this key byte for byte (objects only).
    const Json* get(std::string_view key) const;
    // That pair's text when it is a string.
    std::optional<std::string> str_of(std::string_view key) const;

    void write_to(std::string& out, size_t depth, bool pretty) const;
    std::string to_text() const;
    std::string to_pretty() const;  // with a final line feed
    static void write_string(std::string_view text, std::string& out);
};

// One pair of an object.
struct JsonMember {
    std::string first;
    Json second;
    JsonMember(std::string key, Json value) : first(std::move(key)), second(std::move(value)) {}
};

inline Json Json::null() { return Json{}; }

}  // namespace tavun::applet_package
