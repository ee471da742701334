// The barcode service (drawing and reading methods) and the image scanning
// pipeline.
#include "device/barcode/mod.h"

#include <algorithm>
#include <new>
#include <cmath>
#include <cstring>
#include <limits>

#include "crypto/crypto.h"
#include "device/barcode/detect.h"
#include "device/barcode/linear.h"
#include "device/barcode/qr.h"
#include "image_codec/codec.h"
#include "image_codec/jpeg.h"
#include "media_image/image_value.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/ascii.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::device::barcode {

namespace {

constexpr uint32_t OPAQUE_BLACK = 0xFF000000u, OPAQUE_WHITE = 0xFFFFFFFFu;
constexpr uint32_t SCAN_SIDE = 1600;

// A numeric option truncated toward zero (NaN 0, saturating) and clamped.
int64_t num_opt(const Opts& o, std::string_view key, int64_t fallback, int64_t lo, int64_t hi) {
    std::optional<double> f = o.f(key);
    if (!f) return fallback;
    double d = *f;
    int64_t v;
    if (std::isnan(d))
        v = 0;
    else if (d >= 9.2233720368547758e18)
        v = std::numeric_limits<int64_t>::max();
    else if (d <= -9.2233720368547758e18)
        v = std::numeric_limits<int64_t>::min();
    else
        v = static_cast<int64_t>(d);
    return std::clamp(v, lo, hi);
}

// Reads the option as one hexadecimal number and falls back on a missing value, an empty string or
// a character that is not a hex digit. "#00FF00" gives 0xFF00FF00.
uint32_t color_opt(const Opts& o, std::string_view key, uint32_t fallback) {
    const DVal* v = o.get(key);
    if (!v) return fallback;
    std::optional<std::string> s = v->str();
    if (!s) return fallback;
    std::string_view t = *s;
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return fallback;
    uint64_t value = 0;
    for (char c : t) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return fallback;
        value = value * 16 + static_cast<uint64_t>(d);
        // Checked after each digit, so value never exceeds 32 bits before the next multiplication
        // and a long string cannot wrap around.
        if (value > 0xFFFFFFFFull) return fallback;
    }
    // The result is made opaque: alpha digits are accepted but overwritten, so 80FF0000 becomes
    // 0xFFFF0000.
    return static_cast<uint32_t>(value) | 0xFF000000u;
}

bool is_array(Args args, size_t i) { return i < args.size() && type_code(args[i]) == TAVUN_T_ARRAY; }
bool is_string(Args args, size_t i) { return i < args.size() && type_code(args[i]) == TAVUN_T_STRING; }

// The options and output path of a drawing method that takes both.
struct Drawn {
    Opts opts;
    std::optional<std::string> path;
};
// Accepts (text, options), (text, path) and (text, path, options). When the second argument is an
// array there is no path, and finish_image then returns the picture instead of writing it.
Drawn drawing_args(Args args) {
    Drawn d;
    if (is_array(args, 1))
        d.opts = Opts::from(args[1]);
    else if (args.size() >= 3 && is_array(args, 2))
        d.opts = Opts::from(args[2]);
    if (is_string(args, 1)) d.path = std::string(value::string_bytes(args[1]));
    return d;
}

// A new picture of w x h background pixels. Any size the options give is
// drawn (a QR code of version 40 at scale 64 is 13888 pixels a side); only
// a picture beyond what any image of the runtime holds, or one whose
// memory cannot be had, ends in a message.
std::variant<Image, std::string> canvas(uint64_t w, uint64_t h, uint32_t background) {
    // This check has to come before the narrowing casts below, which would otherwise cut off a
    // large width or height.
    if (auto e = image_codec::size_error("barcode", w, h)) return std::string(*e);
    Image img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    try {
        img.pixels.assign(w * h, background);
    } catch (const std::bad_alloc&) {
        return "barcode: out of memory for " + std::to_string(w) + "x" + std::to_string(h) + " pixels";
    }
    return img;
}

// Moves the pixel buffer over instead of copying it, so the source picture must not be drawn on or
// measured by its pixels afterwards.
image_codec::RgbaImage as_rgba(Image&& img) {
    image_codec::RgbaImage r;
    r.width = img.width;
    r.height = img.height;
    r.pixels = std::move(img.pixels);
    return r;
}

Answer finish_image(Image&& img, const std::optional<std::string>& path) {
    // Without a path the picture itself is the answer; with one, the answer is the path as the
    // caller gave it.
    if (!path) return Answer::of(image_pval(img));
    // Access is checked before any encoding work and before the file is touched, so a refused path
    // is left as it was.
    if (auto refused = sandbox::check_access(*path, sandbox::Access::Write))
        return Answer::fail("cannot write " + *path + ": " + *refused);
    std::string lower = support::ascii_lower(*path);
    auto ends = [&](std::string_view suffix) {
        return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    image_codec::RgbaImage rgba = as_rgba(std::move(img));
    // The suffix test ignores ASCII case. JPEG is chosen for .jpg and .jpeg; a path with another
    // suffix, or with none, gets PNG data.
    image_codec::Result<std::string> bytes = ends(".jpg") || ends(".jpeg")
                                                 ? image_codec::jpeg_enc::encode_jpeg(rgba, 95)
                                                 : image_codec::encode_png(rgba);
    if (!bytes) return Answer::fail("cannot write " + *path + ": " + std::string(bytes.error()));
    // The path itself is created or truncated and written, its mode left
    // to the umask: through a symbolic link, into a FIFO or a device, as any
    // file the script names is written.
    if (const int err = storage::write_in_place(*path, bytes.value()))
        return Answer::fail("cannot write " + *path + ": " + std::strerror(err));
    return Answer::of(value::from_str(*path));
}

// Encodes the text, paints the background over the whole canvas and then fills a square for each
// dark module. `method` is compared with the lower-case names in STATIC_ROWS, so renaming a row
// means changing these comparisons too.
Answer draw_qr(std::string_view method, Args args) {
    std::string text = bytes_arg(args, 0);
    Drawn d;
    // These two names can write to a file. The other two return the encoded bytes, so a path is
    // not looked for and options are taken from the second argument.
    if (method == "qr" || method == "qrcode")
        d = drawing_args(args);
    else if (is_array(args, 1))
        d.opts = Opts::from(args[1]);
    qr::Ecl ecl = qr::parse_ecl(d.opts.s_or("ecc", "M"));
    auto encoded = qr::encode(text, ecl);
    if (auto* err = std::get_if<std::string>(&encoded)) return Answer::fail(*err);
    const qr::QrSymbol& sym = std::get<qr::QrSymbol>(encoded);
    const int64_t s = num_opt(d.opts, "scale", 8, 1, 64), m = num_opt(d.opts, "margin", 4, 0, 20);
    const uint32_t fg = color_opt(d.opts, "color", OPAQUE_BLACK), bg = color_opt(d.opts, "background", OPAQUE_WHITE);
    const int64_t n = static_cast<int64_t>(sym.modules.size());
    // Side in pixels with the margin on both sides: 21 modules at scale 8 and margin 4 give (21 +
    // 8) * 8 = 232.
    const uint64_t side = static_cast<uint64_t>((n + 2 * m) * s);
    auto made = canvas(side, side, bg);
    if (auto* err = std::get_if<std::string>(&made)) return Answer::fail(*err);
    Image img = std::move(std::get<Image>(made));
    for (int64_t r = 0; r < n; ++r)
        for (int64_t c = 0; c < n; ++c) {
            if (!sym.modules[static_cast<size_t>(r)][static_cast<size_t>(c)]) continue;
            // Fills the s pixel rows of one module. The margin is counted in modules, so it is
            // added before multiplying by the scale.
            for (int64_t y = (m + r) * s; y < (m + r + 1) * s; ++y)
                std::fill_n(img.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<uint64_t>(y) * side + static_cast<uint64_t>((m + c) * s)),
                            s, fg);
        }
    if (method == "qrpng" || method == "qrdatauri") {
        image_codec::Result<std::string> png = image_codec::encode_png(as_rgba(std::move(img)));
        if (!png) return Answer::fail(std::string(png.error()));
        if (method == "qrpng") return Answer::of(value::from_str(png.value()));
        return Answer::of(value::from_str("data:image/png;base64," + crypto::base64_encode_str(png.value())));
    }
    return finish_image(std::move(img), d.path);
}

// Shared by the EAN family and Code 128. Within the EAN family the symbol follows from the number
// of digits in encode_ean, not from the method name; "upca" differs only in the step below.
Answer draw_linear(std::string_view method, Args args) {
    std::string text = value::utf8::lossy(s_arg(args, 0, ""));
    Drawn d = drawing_args(args);
    linear::Modules modules;
    const bool code128 = method == "code128";
    if (code128) {
        auto r = linear::encode_code128(text);
        if (auto* err = std::get_if<std::string>(&r)) return Answer::fail(*err);
        modules = std::move(std::get<linear::Modules>(r));
    } else {
        // Twelve digits given as UPC-A already include the check digit. Without the zero,
        // encode_ean would take them as EAN-13 data and append another digit. 036000291452 becomes
        // 0036000291452, and its final 2 is verified.
        if (method == "upca" && text.size() == 12) text.insert(text.begin(), '0');
        auto r = linear::encode_ean(text);
        if (auto* err = std::get_if<std::string>(&r)) return Answer::fail(*err);
        modules = std::move(std::get<linear::EanPattern>(r).modules);
    }
    const int64_t s = num_opt(d.opts, "scale", code128 ? 2 : 3, 1, 20), h = num_opt(d.opts, "height", 80, 10, 1000);
    const uint32_t fg = color_opt(d.opts, "color", OPAQUE_BLACK), bg = color_opt(d.opts, "background", OPAQUE_WHITE);
    const int64_t q = code128 ? 10 : 9, count = static_cast<int64_t>(modules.size());
    // q modules of background go on each side and two modules above and below. An EAN-13 of 95
    // modules at scale 3 and height 80 is (95 + 18) * 3 = 339 wide and 80 + 12 = 92 high.
    const uint64_t w = static_cast<uint64_t>((count + 2 * q) * s), ht = static_cast<uint64_t>(h + 4 * s);
    auto made = canvas(w, ht, bg);
    if (auto* err = std::get_if<std::string>(&made)) return Answer::fail(*err);
    Image img = std::move(std::get<Image>(made));
    for (int64_t i = 0; i < count; ++i) {
        if (!modules[static_cast<size_t>(i)]) continue;
        // Bars start below the top margin of 2 * s rows and are h rows high; light modules need no
        // drawing because the canvas already holds the background.
        for (int64_t y = 2 * s; y < 2 * s + h; ++y)
            std::fill_n(img.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<uint64_t>(y) * w + static_cast<uint64_t>((q + i) * s)),
                        s, fg);
    }
    return finish_image(std::move(img), d.path);
}

// Takes an image value or a file path. Unreadable or undecodable files fail with a message,
// whereas a picture in which nothing is found gives an empty list.
Answer read_codes(Args args) {
    image_codec::RgbaImage picture;
    // An argument of the image type without an image behind it does not enter this branch and is
    // handled as a path.
    if (args.size() > 0 && type_code(args[0]) == TAVUN_T_GD_IMAGE && media_image::image_of(args[0])) {
        const media_image::GdImage* g = media_image::image_of(args[0]);
        picture.width = static_cast<uint32_t>(g->width);
        picture.height = static_cast<uint32_t>(g->height);
        picture.pixels = g->pixels;
    } else {
        std::string path = s_arg(args, 0, "");
        if (auto refused = sandbox::check_access(path, sandbox::Access::Read))
            return Answer::fail("Barcode::scan(): cannot read " + path + ": " + *refused);
        int err = 0;
        std::optional<std::string> bytes = storage::read_script_file(path, err);
        if (!bytes) return Answer::fail("Barcode::scan(): cannot read " + path + ": " + std::strerror(err));
        image_codec::Result<image_codec::RgbaImage> decoded = image_codec::decode(*bytes);
        if (!decoded) return Answer::fail(std::string(decoded.error()));
        picture = decoded.take();
    }
    DList out;
    for (const Code& c : scan_image(picture)) out.push_back(c.to_dval());
    return Answer::of(DVal(std::move(out)).to_pval());
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN becomes 0 and values beyond
// the integer range saturate, because casting them directly would be undefined.
int64_t round_coordinate(float v) {
    double r = std::round(static_cast<double>(v));
    if (std::isnan(r)) return 0;
    if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

std::vector<Code> scan_qr(const detect::Bitmap& bm) {
    std::vector<Code> found;
    std::vector<detect::Center> finders = detect::find_finders(bm);
    // Each round decodes at most one symbol, removes its finder centres and builds new triples
    // from those left. This allows up to four symbols in a picture, and the first round without a
    // success ends the search.
    for (int round = 0; round < 4; ++round) {
        bool decoded = false;
        for (const detect::Triple& t : detect::finder_triples(finders)) {
            for (const detect::Grid& g : detect::sample_grids(bm, t)) {
                auto r = qr::decode_grid(g.modules, g.size);
                if (std::holds_alternative<std::string>(r)) {
                    // A mirrored symbol has rows and columns exchanged, so a grid that fails is
                    // tried once more transposed. The corners reported later remain those of the
                    // grid as it was sampled.
                    qr::Rows transposed(g.modules.size(), std::vector<uint8_t>(g.modules.size()));
                    for (size_t i = 0; i < g.modules.size(); ++i)
                        for (size_t j = 0; j < g.modules.size(); ++j) transposed[i][j] = g.modules[j][i];
                    r = qr::decode_grid(transposed, g.size);
                }
                if (auto* ok = std::get_if<qr::QrDecoded>(&r)) {
                    std::vector<detect::Center> kept;
                    for (const detect::Center& f : finders) {
                        bool near = false;
                        // A centre is dropped when it lies within two modules of one of the
                        // triple's centres on both axes. The triple holds copies, so replacing
                        // `finders` does not disturb t.
                        for (const detect::Center& tf : t)
                            if (std::fabs(f.x - tf.x) < 2 * tf.size && std::fabs(f.y - tf.y) < 2 * tf.size) near = true;
                        if (!near) kept.push_back(f);
                    }
                    finders = std::move(kept);
                    bool seen = false;
                    for (const Code& c : found)
                        if (c.text == ok->text) seen = true;
                    // A symbol repeating a text already found is not listed twice, but its finders
                    // are gone and the round still counts as decoded, so the search goes on to
                    // other symbols.
                    if (!seen) {
                        Code c;
                        c.text = std::move(ok->text);
                        c.bytes = std::move(ok->bytes);
                        for (const auto& p : g.corners) c.points.push_back(p);
                        c.format = "qr";
                        found.push_back(std::move(c));
                    }
                    decoded = true;
                    break;
                }
            }
            if (decoded) break;
        }
        if (!decoded) break;
    }
    return found;
}

}  // namespace

// Builds the map handed to the script. Points are rounded here, at the very end, so scaling in
// scan_image works on unrounded floats.
DVal Code::to_dval() const {
    DList pts;
    for (const auto& p : points) pts.emplace_back(DList{DVal(round_coordinate(p[0])), DVal(round_coordinate(p[1]))});
    return DVal::map({{"format", DVal(format)}, {"text", DVal(text)}, {"bytes", DVal(bytes)}, {"points", DVal(std::move(pts))}});
}

// Looks for QR codes first and then reads linear codes along selected rows, returning both kinds
// in one list with the QR codes in front. Empty input, a pixel count that does not match the size,
// or a failed resize gives an empty list.
std::vector<Code> scan_image(const image_codec::RgbaImage& input) {
    if (input.width == 0 || input.height == 0 || input.pixels.size() != size_t{input.width} * input.height) return {};
    const uint32_t longer = std::max(input.width, input.height);
    float f = 1.0f;
    image_codec::RgbaImage resized;
    const image_codec::RgbaImage* img = &input;
    if (longer > SCAN_SIDE) {
        // Larger pictures are shrunk so that the longer side is SCAN_SIDE: 3200 x 2400 gives f =
        // 0.5 and 1600 x 1200. Everything up to the last loop works in shrunken coordinates.
        f = static_cast<float>(SCAN_SIDE) / static_cast<float>(longer);
        auto r = image_codec::resize_bilinear(input, static_cast<uint32_t>(static_cast<float>(input.width) * f),
                                              static_cast<uint32_t>(static_cast<float>(input.height) * f));
        if (!r) return {};
        resized = r.take();
        img = &resized;
    }
    std::vector<uint8_t> plane = detect::luminance(img->pixels);
    detect::Bitmap bm = detect::binarize(plane, img->width, img->height);
    std::vector<Code> codes = scan_qr(bm);
    // Light-on-dark QR codes are tried only when the normal bitmap yields none. The linear rows
    // below are read from the normal bitmap alone.
    if (codes.empty()) codes = scan_qr(bm.inverted());

    const uint64_t H = bm.height, W = bm.width;
    const uint64_t L = std::min<uint64_t>(H, 24), mid = H / 2;
    std::vector<Code> lin;
    for (uint64_t i = 0; i < L; ++i) {
        // Up to 24 rows are read, starting in the middle and alternating above and below it. For H
        // = 480 the step is 10 and the rows are 240, 230, 250, 220 and so on, ending at 350 and
        // 120, so only the middle half of the height is covered.
        uint64_t k = (i + 1) / 2, d = k * H / (2 * L);
        uint64_t row = i % 2 == 0 ? mid + d : (d > mid ? 0 : mid - d);
        if (row >= H) continue;
        // The second pass reads the row from right to left, which finds symbols that are upside
        // down in the picture.
        for (bool reversed : {false, true}) {
            std::vector<uint32_t> runs = detect::row_runs(bm, row, reversed);
            for (linear::LinearHit& hit : linear::decode_runs(runs)) {
                // The same symbol usually crosses several rows. The first hit is kept, which is
                // the one nearest the middle, and its row becomes the y of both points.
                bool dup = false;
                for (const Code& c : lin)
                    if (std::strcmp(c.format, hit.format) == 0 && c.text == hit.text) dup = true;
                if (dup) continue;
                uint64_t x1 = 0, x2 = 0;
                // Adding the widths of the runs before an index gives the x where that run begins,
                // so x1 is the left edge of the first bar and x2 the end of the last one.
                for (size_t r = 0; r < hit.start_run; ++r) x1 += runs[r];
                for (size_t r = 0; r < hit.end_run && r < runs.size(); ++r) x2 += runs[r];
                // Positions in a reversed row count from the right edge. With W = 640, 100 and 300
                // become 540 and 340; the min and max below put them back in left-to-right order.
                if (reversed) {
                    x1 = W - x1;
                    x2 = W - x2;
                }
                Code c;
                c.points = {{static_cast<float>(std::min(x1, x2)), static_cast<float>(row)},
                            {static_cast<float>(std::max(x1, x2)), static_cast<float>(row)}};
                // bytes is copied before the next line moves the text out of the hit; swapping the
                // two would leave bytes without the decoded content.
                c.bytes = hit.text;
                c.text = std::move(hit.text);
                c.format = hit.format;
                lin.push_back(std::move(c));
            }
        }
    }
    for (Code& c : lin) codes.push_back(std::move(c));
    // f differs from 1 only if the picture was shrunk. Dividing brings the points back to the
    // caller's coordinates: x = 100 at f = 0.5 becomes 200.
    if (f != 1.0f)
        for (Code& c : codes)
            for (auto& p : c.points) {
                p[0] /= f;
                p[1] /= f;
            }
    return codes;
}

namespace {
Answer read_any(std::string_view, Args args) { return read_codes(args); }
Answer formats(std::string_view, Args) {
    DList names;
    // These names are the values that a found code carries in its format field, so a new symbology
    // has to be added here as well.
    for (const char* n : {"qr", "ean13", "ean8", "upca", "code128"}) names.emplace_back(n);
    return Answer::of(DVal(std::move(names)).to_pval());
}
// Maps script method names to handlers. Several names share one handler, which receives the method
// name and branches on it; scan, read and decode behave identically.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"scan", read_any},        {"read", read_any},       {"decode", read_any},      {"qr", draw_qr},
    {"qrcode", draw_qr},       {"qrpng", draw_qr},       {"qrdatauri", draw_qr},    {"ean", draw_linear},
    {"ean8", draw_linear},     {"ean13", draw_linear},   {"upca", draw_linear},     {"code128", draw_linear},
    {"formats", formats},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

// The class name is ignored. Lookup goes through the same table that static_method_at lists by
// index, so a row added to STATIC_ROWS shows up in both.
Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::barcode
