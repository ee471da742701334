/*
 * Converts between script values and the self-contained DVal tree, and reads call arguments and
 * option maps with fixed coercions. Script data enters through DVal::from_pval, which copies
 * strings, arrays and pixels out recursively, and returns through DVal::to_pval. Opts wraps a
 * converted map, and its typed getters all go through one lookup before applying the DVal
 * readings, while the argument readers at the end work on script values directly and share one
 * test for a missing argument.
 */
#include "device/values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "arena/arena.h"
#include "media_image/image_value.h"
#include "persist/persist.h"
#include "support/ascii.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::device {

namespace {

// Compares each key with its position, so keys 0, 1, 2 pass while 0, 2 fail at the second entry
// and 1, 0 at the first. An empty array passes and therefore becomes a list.
bool list_shaped(const TavunArray& a) {
    int64_t k = 0;
    for (const Entry& e : a.entries) {
        if (type_code(e.key) != TAVUN_T_INT || value::int_of(e.key) != k) return false;
        ++k;
    }
    return true;
}

std::string key_text(Pval key) {
    if (type_code(key) == TAVUN_T_INT) return std::to_string(value::int_of(key));
    return std::string(value::string_bytes(key));
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The grammar is checked by hand before std::from_chars runs, because that function would accept a
// valid prefix, reading "12abc" as 12, and rejects a leading plus sign. The sign is taken off here
// and applied to the result at the end.
std::optional<double> parse_decimal(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = s;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (support::ascii_iequals(body, "inf") || support::ascii_iequals(body, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (support::ascii_iequals(body, "nan")) return std::nan("");
    // digits [. digits] [e [sign] digits], at least one digit in the mantissa
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point count together, so ".5" and "5." are accepted while "."
    // alone is not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
        // An exponent mark needs digits after it: "1e" and "1e+" are rejected instead of being
        // read as 1.
        if (exp_digits == 0) return std::nullopt;
        i = j;
    }
    // Anything left over after the number, such as a unit or a second point, makes the whole text
    // invalid.
    if (i != body.size()) return std::nullopt;
    double out = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
    // The syntax is already known to be valid, so only the magnitude can be the problem: strtod
    // turns "1e400" into infinity and "1e-400" into zero.
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves out untouched on overflow or underflow.
        out = std::strtod(std::string(body).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -out : out;
}

// The shortest round-trip digits laid out without an exponent.
std::string plain_float_text(double d) {
    // These values have no exponent part in their text form, so they must leave before the search
    // for 'e' below.
    if (std::isnan(d)) return "NAN";
    if (std::isinf(d)) return d < 0 ? "-INF" : "INF";
    char buf[64];
    // Without a precision argument, to_chars gives the fewest digits that read back as the same
    // double; the rest of the function only moves the point.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    bool negative = sci.front() == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    // digits d0 d1 d2 ... with the point after d0, scaled by 10^exponent.
    int point = 1 + exponent;  // digits before the point
    std::string out;
    // For 0.00125 the scientific text is 1.25e-03: digits are "125" and point is -2, so two zeros
    // follow "0." and the result is 0.00125.
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // For 1500 the digits are "15" and point is 4, so two zeros are appended and no fraction
        // is written.
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        // For 12.5 the digits are "125" and point is 2, which splits them into "12" and "5".
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    if (out == "0" && negative) return "-0";
    return negative ? "-" + out : out;
}


// Relies on the type codes of absent and null being no greater than TAVUN_T_NULL and every real
// value's code being above it.
bool given(Args args, size_t index) { return index < args.size() && type_code(args[index]) > TAVUN_T_NULL; }

}  // namespace

int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    // INT64_MAX has no exact double, so the bound is 2^63 itself. Casting a double outside the
    // int64_t range is undefined behaviour, which is why NaN and both bounds are handled before
    // the cast.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

bool is_device_handle(Pval v) {
    return type_code(v) == TAVUN_T_INT && (aux(v) & TAVUN_AUX_WIDGET_HANDLE) != 0 && v.payload >= FIRST_OBJECT_ID;
}

// The id is not checked here: one below FIRST_OBJECT_ID gets the mark but fails is_device_handle,
// so from_pval would read it as a plain integer.
Pval handle_value(uint64_t id) { return Pval{id, make_tag(TAVUN_T_INT, TAVUN_AUX_WIDGET_HANDLE)}; }

Pval keep(Pval v) {
    // The suspension has to stay alive until persist_value has returned, so it is a named local
    // and not a temporary.
    arena::ScopeSuspension outside_request;
    return persist::persist_value(v);
}

DVal DVal::from_pval(Pval v) {
    switch (type_code(v)) {
    case TAVUN_T_ABSENT:
    case TAVUN_T_NULL:
        return DVal();
    case TAVUN_T_BOOL:
        return DVal(v.payload != 0);
    case TAVUN_T_INT:
        // Handles carry the int type code, so they must be recognised before the plain integer
        // reading.
        if (is_device_handle(v)) return DVal(ObjectId{v.payload});
        return DVal(value::int_of(v));
    case TAVUN_T_FLOAT:
        return DVal(value::float_of(v));
    case TAVUN_T_STRING:
        return DVal(std::string(value::string_bytes(v)));
    case TAVUN_T_ARRAY: {
        // An array value with a zero payload has no block to read and stands for an empty list.
        if (!v.payload) return DVal(DList{});
        const TavunArray& a = *value::array_block(v);
        if (list_shaped(a)) {
            DList items;
            items.reserve(a.count());
            for (const Entry& e : a.entries) items.push_back(from_pval(e.value));
            return DVal(std::move(items));
        }
        DMap pairs;
        pairs.reserve(a.count());
        for (const Entry& e : a.entries) pairs.emplace_back(key_text(e.key), from_pval(e.value));
        return DVal(std::move(pairs));
    }
    case TAVUN_T_GD_IMAGE:
        if (const media_image::GdImage* g = media_image::image_of(v)) {
            auto img = std::make_shared<Image>();
            img->width = static_cast<uint32_t>(g->width);
            img->height = static_cast<uint32_t>(g->height);
            // The pixels are copied, so the DVal stays valid and unchanged whatever later happens
            // to the script's image.
            img->pixels = g->pixels;
            return DVal(std::shared_ptr<const Image>(std::move(img)));
        }
        break;
    default:
        break;
    }
    return DVal(value::to_string_lossy(v));
}

Pval DVal::to_pval() const {
    switch (kind()) {
    case NUL:
        return value::null();
    case BOOL:
        return value::boolean(*as<bool>());
    case INT:
        return value::integer(*as<int64_t>());
    case FLOAT:
        return value::floating(*as<double>());
    case STRING:
        return value::from_str(*as<std::string>());
    case LIST: {
        const DList& items = *as<DList>();
        Pval out = value::from_array(TavunArray::with_capacity(items.size()));
        for (const DVal& item : items) value::array_block(out)->push(item.to_pval());
        return out;
    }
    case MAP: {
        const DMap& pairs = *as<DMap>();
        // An empty map becomes an empty array, which from_pval reads back as an empty list, so the
        // distinction does not survive a round trip.
        Pval out = value::from_array(TavunArray::with_capacity(pairs.size()));
        for (const auto& [key, item] : pairs) {
            Pval k = value::from_str(key);
            value::array_block(out)->set(k, item.to_pval());
        }
        return out;
    }
    case IMAGE:
        // Expects a non-null image pointer, as from_pval produces.
        return image_pval(**as<std::shared_ptr<const Image>>());
    case HANDLE:
        return handle_value(as<ObjectId>()->id);
    }
    return value::null();
}

std::optional<double> DVal::f64() const {
    switch (kind()) {
    case BOOL:
        return *as<bool>() ? 1.0 : 0.0;
    case INT:
        return static_cast<double>(*as<int64_t>());
    case FLOAT:
        return *as<double>();
    case STRING:
        return parse_decimal(*as<std::string>());
    default:
        return std::nullopt;
    }
}

std::optional<std::string> DVal::str() const {
    switch (kind()) {
    case INT:
        return std::to_string(*as<int64_t>());
    case FLOAT:
        return plain_float_text(*as<double>());
    case STRING:
        return value::utf8::lossy(*as<std::string>());
    default:
        return std::nullopt;
    }
}

DList DVal::list() const {
    switch (kind()) {
    case NUL:
        return {};
    case LIST:
        return *as<DList>();
    case MAP: {
        DList out;
        for (const auto& [k, item] : *as<DMap>()) out.push_back(item);
        return out;
    }
    default:
        // The braces build a one-item list holding a copy of this value, so callers can loop over
        // a single value and a list alike.
        return {*this};
    }
}

const DVal* DVal::get(std::string_view key) const {
    // With a repeated key this finds the first entry, whereas to_pval lets the last one win: for
    // a=1, a=2 the results are 1 and 2.
    if (const DMap* m = as<DMap>())
        for (const auto& [k, item] : *m)
            if (k == key) return &item;
    return nullptr;
}

Pval image_pval(const Image& image) {
    auto made = media_image::GdImage::create(image.width, image.height);
    if (!made) {
        // Larger than the GD pixel limit: the 1 x 1 black picture.
        made = media_image::GdImage::create(1, 1);
    }
    media_image::GdImage g = made.take();
    // The size test also keeps a large image's pixels out of the 1 x 1 substitute. On a mismatch
    // the picture stays as create made it.
    if (g.pixels.size() == image.pixels.size() && static_cast<uint64_t>(g.width) == image.width &&
        static_cast<uint64_t>(g.height) == image.height)
        g.pixels = image.pixels;
    return media_image::new_image_value(std::move(g));
}

// ---- Opts ----

Opts Opts::from(Pval v) {
    DVal d = DVal::from_pval(v);
    // A list, and so also an empty array, is not a map and yields no options.
    if (const DMap* m = d.as<DMap>()) return Opts(*m);
    return Opts();
}

const DVal* Opts::get(std::string_view key) const {
    // The search ends at the first matching key even when its value is null: with "Width" null
    // followed by "width" 5, the option counts as missing.
    for (const auto& [k, item] : entries_)
        if (support::ascii_iequals(k, key)) return item.kind() == DVal::NUL ? nullptr : &item;
    return nullptr;
}

bool Opts::b(std::string_view key, bool fallback) const {
    const DVal* v = get(key);
    if (!v) return fallback;
    switch (v->kind()) {
    case DVal::BOOL:
        return *v->as<bool>();
    case DVal::INT:
        return *v->as<int64_t>() != 0;
    case DVal::FLOAT:
        return *v->as<double>() != 0.0;  // NaN != 0 is true
    case DVal::STRING: {
        const std::string& s = *v->as<std::string>();
        // Only the empty string and exactly "0" are false; "0.0" and "false" are true.
        return !(s.empty() || s == "0");
    }
    case DVal::LIST:
        return !v->as<DList>()->empty();
    case DVal::MAP:
        return !v->as<DMap>()->empty();
    default:
        // Reached by images and handles; null was already turned into the fallback by get.
        return true;
    }
}

std::optional<double> Opts::f(std::string_view key) const {
    const DVal* v = get(key);
    return v ? v->f64() : std::nullopt;
}

int64_t Opts::i(std::string_view key, int64_t fallback) const {
    std::optional<double> d = f(key);
    // A text such as "12.9" gives 12 and "1e30" gives INT64_MAX; a value with no numeric reading,
    // such as a list, gives the fallback.
    return d ? saturate(*d) : fallback;
}

std::optional<std::string> Opts::s(std::string_view key) const {
    const DVal* v = get(key);
    return v ? v->str() : std::nullopt;
}

std::string Opts::s_or(std::string_view key, std::string_view fallback) const {
    std::optional<std::string> v = s(key);
    return v ? *v : std::string(fallback);
}

std::vector<std::string> Opts::strings(std::string_view key) const {
    std::vector<std::string> out;
    const DVal* v = get(key);
    if (!v) return out;
    // A single string works like a list of one. Items without a text form, such as booleans and
    // nested lists, are skipped, so positions may not match the source list.
    for (const DVal& item : v->list())
        if (auto s = item.str()) out.push_back(std::move(*s));
    return out;
}

// ---- argument readers ----

bool b_arg(Args args, size_t index, bool fallback) {
    return given(args, index) ? value::is_truthy(args[index]) : fallback;
}

double f_arg(Args args, size_t index, double fallback) {
    return given(args, index) ? value::to_float(args[index]) : fallback;
}

int64_t i_arg(Args args, size_t index, int64_t fallback) {
    return given(args, index) ? value::to_int(args[index]) : fallback;
}

std::string s_arg(Args args, size_t index, std::string_view fallback) {
    return given(args, index) ? value::to_string_lossy(args[index]) : std::string(fallback);
}

std::string bytes_arg(Args args, size_t index) {
    if (!given(args, index)) return {};
    // Strings bypass the lossy conversion so that binary data arrives unaltered.
    if (type_code(args[index]) == TAVUN_T_STRING) return std::string(value::string_bytes(args[index]));
    return value::to_string_lossy(args[index]);
}

Opts opts_arg(Args args, size_t index) { return given(args, index) ? Opts::from(args[index]) : Opts(); }

}  // namespace tavun::device
