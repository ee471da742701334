// device/values: the value type of the device layer and the readers of
// device call arguments.
//
// Device code runs on threads that may not touch script values and keeps
// results, simulated data and callback arguments long after the call that
// made them. `DVal` is a self-contained tree any thread may build, move and
// drop; it is converted from and to script values only on the script thread
// (inside the native borrow of its mutator). `Opts` is the options map most
// device calls take as an array argument. The argument readers give every
// family handler the same coercions and defaults: they reuse the one set of
// conversion rules (value/convert.h) and never fail on a script value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavun.h"

namespace tavun::device {

// A shared, immutable picture: width, height and one pixel word per pixel,
// row-major, in the word layout of GD images and `RgbaImage`
// (A<<24 | R<<16 | G<<8 | B, alpha 255 opaque; the 7-bit alpha of script
// colour values, 0 opaque, is converted when a colour is drawn).
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

// The id of a device object (device handle payload).
struct ObjectId {
    uint64_t id = 0;
    bool operator==(const ObjectId&) const = default;
};

class DVal;
using DList = std::vector<DVal>;
using DMap = std::vector<std::pair<std::string, DVal>>;  // insertion order; keys may repeat

class DVal {
public:
    // Variants in this order: null, bool, int, float, string (bytes), list,
    // map, image, object handle.
    using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, DList, DMap,
                                 std::shared_ptr<const Image>, ObjectId>;
    enum Kind : uint8_t { NUL, BOOL, INT, FLOAT, STRING, LIST, MAP, IMAGE, HANDLE };

    DVal() = default;
    DVal(bool b) : v_(b) {}
    DVal(int64_t i) : v_(i) {}
    DVal(int i) : v_(static_cast<int64_t>(i)) {}
    DVal(double d) : v_(d) {}
    DVal(std::string s) : v_(std::move(s)) {}
    DVal(const char* s) : v_(std::string(s)) {}
    DVal(DList l) : v_(std::move(l)) {}
    DVal(DMap m) : v_(std::move(m)) {}
    DVal(std::shared_ptr<const Image> img) : v_(std::move(img)) {}
    DVal(ObjectId h) : v_(h) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const Variant& variant() const { return v_; }
    template <class T>
    const T* as() const { return std::get_if<T>(&v_); }

    // Script value -> DVal (script thread only): absent and null give null;
    // a device handle gives a handle; an array is a list when its keys in
    // iteration order are exactly 0..n-1, else a map keyed by the keys'
    // string forms; a GD image gives an image; any other value its string
    // form.
    static DVal from_pval(Pval v);
    // DVal -> script value (script thread only); a map goes in entry by
    // entry through TavunArray::set (canonical integer keys become int keys,
    // a repeated key keeps its first place and its last value).
    Pval to_pval() const;

    // Float reading: bool 0/1, int, float, a string trimmed and parsed as a
    // decimal number (inf, infinity, nan in any case); none otherwise.
    std::optional<double> f64() const;
    // Text form: int in decimal, float as the shortest text that reads back
    // (no exponent, no fraction when integral), string decoded as UTF-8 with
    // U+FFFD replacements; none for every other variant.
    std::optional<std::string> str() const;
    // The items: null gives none, a list its items, a map its values, any
    // other value a list of itself.
    DList list() const;
    // The first map entry whose key equals `key` byte for byte.
    const DVal* get(std::string_view key) const;

    static DVal map(DMap pairs) { return DVal(std::move(pairs)); }
    static DVal opt_s(std::optional<std::string> s) { return s ? DVal(std::move(*s)) : DVal(); }

private:
    Variant v_;
};

// The GD image value of a picture: at least 1 x 1, opaque black unless the
// pixel count matches the size, true colour, 96 dpi.
Pval image_pval(const Image& image);

// The options map of a device call. Keys match without regard to ASCII
// case, the first matching key decides, and a null value counts as missing.
class Opts {
public:
    Opts() = default;
    explicit Opts(DMap entries) : entries_(std::move(entries)) {}
    // The entries when the value converts to a map; empty otherwise.
    static Opts from(Pval v);

    const DVal* get(std::string_view key) const;
    bool b(std::string_view key, bool fallback) const;
    std::optional<double> f(std::string_view key) const;
    int64_t i(std::string_view key, int64_t fallback) const;
    std::optional<std::string> s(std::string_view key) const;
    std::string s_or(std::string_view key, std::string_view fallback) const;
    std::vector<std::string> strings(std::string_view key) const;
    const DMap& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    DMap entries_;
};

// Argument readers over a call's arguments. An index out of range, an
// absent and a null argument always give the default.
using Args = std::span<const Pval>;
bool b_arg(Args args, size_t index, bool fallback);
double f_arg(Args args, size_t index, double fallback);
int64_t i_arg(Args args, size_t index, int64_t fallback);
std::string s_arg(Args args, size_t index, std::string_view fallback);
std::string bytes_arg(Args args, size_t index);  // a string's bytes as stored
Opts opts_arg(Args args, size_t index);

// A float truncated toward zero, saturating at the 64-bit bounds, NaN 0.
int64_t saturate(double d);

// A device handle: an int with the handle mark and an id of 2^40 or more.
inline constexpr uint64_t FIRST_OBJECT_ID = uint64_t{1} << 40;
bool is_device_handle(Pval v);
Pval handle_value(uint64_t id);

// The value made to outlive the current request (request-scope depth 0
// while it is persisted).
Pval keep(Pval v);

}  // namespace tavun::device
