// Loading and writing GD images. The general loaders hand the bytes to
// image_codec::decode, which picks the decoder by the leading bytes; the GD
// and GD2 readers check every size against the file before reading a pixel.
// Writers encode the whole image first and then write it in one step (a
// path is replaced only by a complete file, see write_file).
#include "media_image/io.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "diag/diag.h"
#include "image_codec/codec.h"
#include "image_codec/image.h"
#include "image_codec/gif.h"
#include "image_codec/jpeg.h"
#include "media_image/image_value.h"
#include "media_image/loaders.h"
#include "media_image/output.h"
#include "stdlib_io/files.h"
#include "storage/replace_file.h"
#include "output/output.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_image {


namespace {

Pval no() { return value::boolean(false); }

Pval deref(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE && v.payload) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}

std::string path_of(Pval v) { return value::to_string_lossy(deref(v)); }

// A loader's path passes the sandbox's read check before it is opened; a
// refusal is the sandbox's warning and the loader's false.
bool refused_read(const std::string& path) { return stdlib_io::refused_with_warning(path, sandbox::Access::Read); }

bool read_all(const std::string& path, std::string& out) {
    if (refused_read(path)) return false;
    // Read through the place the sandbox walked: a link swapped in after
    // the check is never followed.
    std::optional<std::string> refused;
    const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    if (refused) diag::warning(*refused);
    if (fd < 0) return false;
    int err = 0;
    std::optional<std::string> bytes = storage::read_whole_fd(fd, err);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

// Absent or null: echo; anything else is a path (the empty one fails).
Pval write_or_echo(Pval file, std::string_view bytes) {
    if (!given(file)) {
        output::echo_bytes(bytes);
        return value::boolean(true);
    }
    return value::boolean(write_file(path_of(file), bytes));
}

void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// The GD colour words of every pixel (palette indices for a palette image).
void gd_words(const GdImage& img, std::string& out) {
    out.reserve(out.size() + img.pixels.size() * 4);
    for (uint32_t p : img.pixels) put32(out, static_cast<uint32_t>(img.color_of(p)));
}

uint32_t transparent_field(const GdImage& img) {
    return img.transparent >= 0 ? static_cast<uint32_t>(img.transparent) : 0xFFFFFFFFu;
}

// The foreground colour of WBMP and XBM as an opaque pixel word.
uint32_t foreground(const GdImage& img, Pval color) {
    uint32_t fg = 0xFF000000u;
    if (!given(color)) return fg;
    const int64_t c = int_arg(color);
    if (img.palette) {
        if (c >= 0 && static_cast<uint64_t>(c) < img.palette->size()) fg = (*img.palette)[static_cast<size_t>(c)];
    } else {
        fg = static_cast<uint32_t>(c) & 0xFFFFFF;
    }
    return fg;
}

bool near(uint32_t p, uint32_t fg) {
    auto d = [&](int shift) {
        const int64_t a = (p >> shift) & 0xFF, b = (fg >> shift) & 0xFF;
        return (a - b) * (a - b);
    };
    return d(16) + d(8) + d(0) < 12288;
}
bool bright(uint32_t p) { return 299 * ((p >> 16) & 0xFF) + 587 * ((p >> 8) & 0xFF) + 114 * (p & 0xFF) >= 128000; }

}  // namespace

// ---- loaders ------------------------------------------------------------------

namespace {

// Whether a decoder's error is an allocation failure ("<codec>: out of memory").
bool out_of_memory(std::string_view error) {
    constexpr std::string_view tail = ": out of memory";
    return error.size() >= tail.size() && error.substr(error.size() - tail.size()) == tail;
}

// A file the general decoder takes: false when it cannot be read or decoded.
// A load that cannot get its memory warns as php-cli's does at its end,
// naming the file as not valid (php-gd's own reason comes before it there);
// other refusals stay silent.
Pval load_general(const char* name, const char* format, Pval filename) {
    const std::string path = path_of(filename);
    if (refused_read(path)) return no();
    auto img = GdImage::load_from_file(path);
    if (!img) {
        if (out_of_memory(img.error()))
            diag::warning(std::string(name) + "(): \"" + path + "\" is not a valid " + format + " file");
        return no();
    }
    return new_image_value(img.take());
}

}  // namespace

Pval imagecreatefromwebp(Pval filename) {
    const std::string path = path_of(filename);
    if (refused_read(path)) return no();
    auto img = GdImage::load_from_file(path);
    if (!img) {
        diag::warning("imagecreatefromwebp(): \"" + path + "\" is not a valid WEBP file (" + img.error() + ")");
        return no();
    }
    return new_image_value(img.take());
}

Pval imagecreatefromstring(Pval data) {
    data = deref(data);
    // The script's string stays alive through the decode, which calls
    // nothing of the collector's.
    const std::string_view bytes = type_code(data) == TAVUN_T_STRING ? value::string_bytes(data) : std::string_view();
    auto decoded =
        image_codec::decode(bytes, static_cast<uint64_t>(MAX_GD_PIXELS), image_codec::PHP_PNG_MAX_SIDE);
    if (!decoded) {
        if (image_codec::system::sniff(bytes))
            diag::warning("imagecreatefromstring(): " + decoded.error());
        else if (out_of_memory(decoded.error()))
            diag::warning("imagecreatefromstring(): Couldn't create GD Image Stream out of Data");
        return no();
    }
    auto img = GdImage::from_rgba(decoded.take());
    if (!img) return no();
    return new_image_value(img.take());
}

namespace {
// Reads the file whole and hands it to a format reader; false when the
// file cannot be read or the reader refuses it.
template <class Reader>
Pval load_with(Pval filename, Reader reader) {
    std::string b;
    if (!read_all(path_of(filename), b)) return no();
    auto img = reader(std::string_view(b));
    if (!img) return no();
    return new_image_value(std::move(*img));
}
}  // namespace

Pval imagecreatefromgd(Pval filename) { return load_with(filename, read_gd); }
Pval imagecreatefromgd2(Pval filename) { return load_with(filename, read_gd2); }

Pval imagecreatefromgd2part(Pval filename, Pval x, Pval y, Pval width, Pval height) {
    const int64_t sx = int_arg(x), sy = int_arg(y), w = int_arg(width), h = int_arg(height);
    return load_with(filename, [&](std::string_view b) { return read_gd2_part(b, sx, sy, w, h); });
}

Pval imagecreatefromtga(Pval filename) { return load_with(filename, read_tga); }
Pval imagecreatefromwbmp(Pval filename) { return load_with(filename, read_wbmp); }
Pval imagecreatefromxbm(Pval filename) { return load_with(filename, read_xbm); }
Pval imagecreatefromxpm(Pval filename) { return load_with(filename, read_xpm); }

Pval imagecreatefrom(Format format, Pval filename) {
    switch (format) {
        case Format::jpeg: return load_general("imagecreatefromjpeg", "JPEG", filename);
        case Format::png: return load_general("imagecreatefrompng", "PNG", filename);
        case Format::gif: return load_general("imagecreatefromgif", "GIF", filename);
        case Format::bmp: return load_general("imagecreatefrombmp", "BMP", filename);
        case Format::webp: return imagecreatefromwebp(filename);
        case Format::gd: return imagecreatefromgd(filename);
        case Format::gd2: return imagecreatefromgd2(filename);
        case Format::tga: return imagecreatefromtga(filename);
        case Format::wbmp: return imagecreatefromwbmp(filename);
        case Format::xbm: return imagecreatefromxbm(filename);
        case Format::xpm: break;
    }
    return imagecreatefromxpm(filename);
}

// ---- writers ------------------------------------------------------------------

Pval write_image(Encoding encoding, Pval image, Pval file) {
    switch (encoding) {
        case Encoding::png: return imagepng(image, file);
        case Encoding::gif: return imagegif(image, file);
        case Encoding::webp: return imagewebp(image, file);
        case Encoding::bmp: break;
    }
    return imagebmp(image, file);
}

Pval write_gd(GdLayout layout, Pval image, Pval file) {
    return layout == GdLayout::gd ? imagegd(image, file) : imagegd2(image, file);
}

Pval imagepng(Pval image, Pval file) {
    GdImage* img = image_of(image);
    if (!img) return no();
    auto bytes = image_codec::encode_png(img->output_rgba());
    if (!bytes) return no();
    return output_bytes(deref(file), bytes.value());
}

Pval imagejpeg(Pval image, Pval file, Pval quality) {
    GdImage* img = image_of(image);
    if (!img) return no();
    quality = deref(quality);
    int64_t q = 75;
    if (type_code(quality) == TAVUN_T_INT || type_code(quality) == TAVUN_T_FLOAT) {
        q = value::to_int(quality);
        q = q < 0 ? 75 : q == 0 ? 1 : std::min<int64_t>(q, 100);
    }
    auto bytes = image_codec::jpeg_enc::encode_jpeg(img->to_rgba(), static_cast<uint8_t>(q));
    if (!bytes) return no();
    return output_bytes(deref(file), bytes.value());
}

Pval imagegif(Pval image, Pval file) {
    GdImage* img = image_of(image);
    if (!img) return no();
    auto bytes = image_codec::gif::encode_gif({img->output_rgba()}, {0}, false);
    if (!bytes) return no();
    return output_bytes(deref(file), bytes.value());
}

// The widest and tallest side php-cli's WebP encoder writes.
constexpr int32_t WEBP_WIDEST = 16383;

Pval imagewebp(Pval image, Pval file) {
    GdImage* img = image_of(image);
    if (!img) return no();
    // php-cli's encoder takes no side above 16383: it warns and writes
    // nothing, having created or truncated the file already, and still
    // answers true. Our encoder would cut the image to its top-left part,
    // which no caller of this built-in asked for.
    if (img->width > WEBP_WIDEST || img->height > WEBP_WIDEST) {
        Pval written = output_bytes(deref(file), {});
        if (value::is_truthy(written)) diag::warning("imagewebp(): gd-webp encoding failed");
        return written;
    }
    auto bytes = image_codec::encode_webp_lossless(img->output_rgba());
    if (!bytes) return no();
    return output_bytes(deref(file), bytes.value());
}

Pval imagebmp(Pval image, Pval file) {
    GdImage* img = image_of(image);
    if (!img) return no();
    return write_or_echo(file, img->to_bmp_bytes());
}

Pval imagegd(Pval image, Pval file) {
    GdImage* img = image_of(image);
    if (!img) return no();
    std::string out = "\xFF\xFE";
    put16(out, static_cast<uint32_t>(img->width) & 0xFFFF);
    put16(out, static_cast<uint32_t>(img->height) & 0xFFFF);
    out.push_back(1);
    put32(out, transparent_field(*img));
    gd_words(*img, out);
    return write_or_echo(file, out);
}

Pval imagegd2(Pval image, Pval file) {
    GdImage* img = image_of(image);
    if (!img) return no();
    std::string out("gd2\0", 4);
    put16(out, 2);
    put16(out, static_cast<uint32_t>(img->width) & 0xFFFF);
    put16(out, static_cast<uint32_t>(img->height) & 0xFFFF);
    put16(out, 0);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    out.push_back(1);
    put32(out, transparent_field(*img));
    gd_words(*img, out);
    return write_or_echo(file, out);
}

Pval imagewbmp(Pval image, Pval file, Pval color) {
    GdImage* img = image_of(image);
    if (!img) return no();
    const uint32_t fg = foreground(*img, color);
    std::string out(2, '\0');
    write_wbmp_int(img->width, out);
    write_wbmp_int(img->height, out);
    const size_t row = (static_cast<size_t>(img->width) + 7) / 8;
    for (int64_t y = 0; y < img->height; y++) {
        std::string bits(row, '\0');
        for (int64_t x = 0; x < img->width; x++) {
            const uint32_t p = img->pixels[img->index(x, y)];
            if (!near(p, fg) && bright(p)) bits[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        }
        out += bits;
    }
    return write_or_echo(file, out);
}

Pval imagexbm(Pval image, Pval filename, Pval color) {
    GdImage* img = image_of(image);
    if (!img) return no();
    std::string name = "image";
    if (given(filename)) {
        std::string path = path_of(filename);
        const size_t slash = path.rfind('/');
        std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
        const size_t dot = stem.rfind('.');
        if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
        if (!stem.empty()) name = stem;
        for (char& c : name)
            if (c == '-' || c == '.' || c == ' ') c = '_';
    }
    const uint32_t fg = foreground(*img, color);
    std::string out = "#define " + name + "_width " + std::to_string(img->width) + "\n#define " + name + "_height " +
                      std::to_string(img->height) + "\nstatic unsigned char " + name + "_bits[] = {\n";
    const size_t row = (static_cast<size_t>(img->width) + 7) / 8;
    static const char HEX[] = "0123456789abcdef";
    size_t n = 0;
    for (int64_t y = 0; y < img->height; y++) {
        std::string bits(row, '\0');
        for (int64_t x = 0; x < img->width; x++) {
            const uint32_t p = img->pixels[img->index(x, y)];
            if (!bright(p) || near(p, fg)) bits[static_cast<size_t>(x / 8)] |= static_cast<char>(1 << (x % 8));
        }
        for (char c : bits) {
            out += n == 0 ? "  " : n % 12 == 0 ? ",\n  " : ", ";
            const auto u = static_cast<uint8_t>(c);
            out += "0x";
            out += HEX[u >> 4];
            out += HEX[u & 15];
            n++;
        }
    }
    out += " };\n";
    if (!given(filename)) {
        output::echo_bytes(out);
        return value::boolean(true);
    }
    return value::boolean(write_file(path_of(filename), out));
}

namespace {

void put16le(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32le(std::string& out, uint32_t v) {
    put16le(out, v & 0xFFFF);
    put16le(out, v >> 16);
}

// The icon sizes: one (the larger side, 1 to 256) for anything but an
// array; otherwise every element clamped to 1..256 (null, absent and
// resource elements count as 1), ascending, without repeats.
std::vector<uint32_t> icon_sizes(Pval sizes, const GdImage& img) {
    std::vector<uint32_t> out;
    sizes = deref(sizes);
    if (type_code(sizes) != TAVUN_T_ARRAY || !sizes.payload) {
        const int64_t m = std::max<int64_t>(std::max(img.width, img.height), 1);
        out.push_back(static_cast<uint32_t>(std::min<int64_t>(m, 256)));
        return out;
    }
    const TavunArray* a = value::array_block(sizes);
    for (uint64_t i = 0; i < a->count(); i++) {
        const Pval v = deref(a->entries[i].value);
        const uint32_t code = type_code(v);
        int64_t n = 1;
        if (code != TAVUN_T_ABSENT && code != TAVUN_T_NULL && code <= TAVUN_T_OBJECT) n = value::to_int(v);
        out.push_back(static_cast<uint32_t>(std::clamp<int64_t>(n, 1, 256)));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The image scaled to fit an s x s square (the larger side becomes s),
// centred on a transparent square and encoded as PNG.
bool icon_png(const image_codec::RgbaImage& rgba, uint32_t s, std::string& png) {
    const uint64_t w = rgba.width, h = rgba.height, m = std::max<uint64_t>(std::max(w, h), 1);
    // Halves round away from zero; every term is positive.
    const auto scaled = [&](uint64_t side) {
        return static_cast<uint32_t>(std::max<uint64_t>(1, (2 * side * s + m) / (2 * m)));
    };
    auto small = image_codec::resize_bilinear(rgba, scaled(w), scaled(h));
    if (!small) return false;
    auto canvas = image_codec::RgbaImage::create(s, s, 0);
    if (!canvas) return false;
    const image_codec::RgbaImage& from = small.value();
    image_codec::RgbaImage& to = canvas.value();
    const uint32_t cw = std::min(from.width, s), ch = std::min(from.height, s);
    const uint32_t ox = (s - cw) / 2, oy = (s - ch) / 2;
    for (uint32_t y = 0; y < ch; y++)
        std::memcpy(&to.at(ox, oy + y), &from.pixels[size_t{y} * from.width], size_t{cw} * 4);
    auto bytes = image_codec::encode_png(to);
    if (!bytes) return false;
    png = std::move(bytes.value());
    return true;
}

}  // namespace

// ICO of PNG images, one per size; always written to the path (a null or
// empty path fails), never echoed.
Pval imageico(Pval image, Pval file, Pval sizes) {
    GdImage* img = image_of(image);
    if (!img) return no();
    const std::vector<uint32_t> list = icon_sizes(sizes, *img);
    const image_codec::RgbaImage rgba = img->output_rgba();
    std::vector<std::string> pngs(list.size());
    for (size_t i = 0; i < list.size(); i++)
        if (!icon_png(rgba, list[i], pngs[i])) return no();
    std::string out;
    put16le(out, 0);
    put16le(out, 1);
    put16le(out, static_cast<uint32_t>(list.size()));
    uint64_t offset = 6 + 16 * uint64_t{list.size()};
    for (size_t i = 0; i < list.size(); i++) {
        const char side = static_cast<char>(list[i] == 256 ? 0 : list[i]);
        out.push_back(side);
        out.push_back(side);
        out.push_back(0);
        out.push_back(0);
        put16le(out, 1);
        put16le(out, 32);
        put32le(out, static_cast<uint32_t>(pngs[i].size()));
        put32le(out, static_cast<uint32_t>(offset));
        offset += pngs[i].size();
    }
    for (const std::string& png : pngs) out += png;
    return value::boolean(write_file(path_of(file), out));
}

}  // namespace tavun::media_image
