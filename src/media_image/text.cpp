// The GD text built-ins (text.h).
#include "media_image/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include "diag/diag.h"
#include "media_image/image_value.h"
#include "sandbox/sandbox.h"
#include "stdlib_io/files.h"
#include "ui/text/text.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_image {

namespace {

// Follows one level of reference so that a by-reference argument is read by its current value. A
// reference without a cell is returned as it came.
Pval deref(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE && v.payload) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}
// The text conversions in this file go through here, so references and non-string values are
// accepted.
std::string text_of(Pval v) { return value::to_string_lossy(deref(v)); }
double float_of(Pval v) { return value::to_float(deref(v)); }

// Width and height give the cell as scripts measure it; size is the pixel size passed to draw_text
// and can differ from the width.
struct FontCell {
    int32_t width, height, size;
};

// Fonts 1..5 (numbers below count as 1, above as 5).
FontCell cell_of(int64_t font) {
    static constexpr FontCell CELLS[5] = {{5, 8, 8}, {6, 13, 13}, {7, 13, 13}, {8, 16, 16}, {9, 15, 15}};
    // The clamp keeps the index in 0 to 4 whatever number the script passes: font 0 picks the
    // first cell and font 9 the last.
    return CELLS[std::clamp<int64_t>(font, 1, 5) - 1];
}

// The pixel size of the turned functions: 2f + 6 for fonts 1..4, else 16.
int32_t turned_size(int64_t font) { return font >= 1 && font <= 4 ? static_cast<int32_t>(2 * font + 6) : 16; }

// Keeps the order of the values in the box that draw_text returned.
Pval box_list(const GdImage::TextBox& box) {
    std::vector<Pval> out;
    for (int32_t v : box) out.push_back(value::integer(v));
    return value::list_from_values(std::move(out));
}

// round(points x 96 / 72) in 32-bit floats, half away from zero, saturating.
int32_t pixel_size_f(double points) {
    // 12 points give 12 x 96 / 72 = 16 pixels, and 10 points give 13.33, rounded to 13.
    const float r = std::round(static_cast<float>(points) * 96.0f / 72.0f);
    // NaN and values outside the range must be caught before the cast, since converting them to
    // int32_t is undefined. As a float, 2147483647 rounds up to 2^31, so the comparison below
    // stops the first value that would not fit.
    if (std::isnan(r)) return 0;
    if (r >= 2147483647.0f) return INT32_MAX;
    if (r <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// The same in double precision (the box functions).
int32_t pixel_size_d(double points) {
    const double r = std::round(points * 96.0 / 72.0);
    if (std::isnan(r)) return 0;
    // A double holds both limits exactly, so the clamp alone makes the cast valid once NaN is
    // gone.
    return static_cast<int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

}  // namespace

// Draws each character with its own draw_text call, so the step is the fixed cell width and not
// the width of the glyph. Returns false only when the first argument holds no image.
Pval cell_text(CellText kind, Pval im, Pval font, Pval xv, Pval yv, Pval textv, Pval colour) {
    GdImage* img = image_of(im);
    if (!img) return value::boolean(false);
    const FontCell cell = cell_of(int_arg(font));
    const uint32_t word = img->word_of(int_arg(colour));
    std::string text = text_of(textv);
    // Cuts to one character, not one byte, so a multi-byte character stays whole.
    if (kind == CellText::char_) text = ui::text::take_chars(text, 1);
    const int32_t x = i32_arg(xv), y = i32_arg(yv);
    const std::u32string chars = ui::text::to_chars(text);
    for (size_t k = 0; k < chars.size(); k++) {
        // The position is computed in 64 bits because x can be near the 32-bit limit. For font 3
        // (width 7) at x = 10, the third character starts at 10 + 2 x 7 = 24. Positions only grow,
        // so the first one past INT32_MAX ends the loop.
        const int64_t cx = int64_t{x} + int64_t(k) * cell.width;
        if (cx > INT32_MAX) break;
        img->draw_text(ui::text::from_chars(chars.substr(k, 1)), cell.size, static_cast<int32_t>(cx), 0.0f, y, word,
                       false, true);
    }
    return value::boolean(true);
}

// Unlike cell_text, this hands the whole text to a single draw_text call at 90 degrees, so the
// spacing comes from the glyphs and not from a cell.
Pval turned_text(CellText kind, Pval im, Pval font, Pval xv, Pval yv, Pval textv, Pval colour) {
    GdImage* img = image_of(im);
    if (!img) return value::boolean(false);
    const int32_t size = turned_size(int_arg(font));
    const uint32_t word = img->word_of(int_arg(colour));
    std::string text = text_of(textv);
    if (kind == CellText::char_) text = ui::text::take_chars(text, 1);
    img->draw_text(text, size, i32_arg(xv), 90.0f, i32_arg(yv), word, false, true);
    return value::boolean(true);
}

// Uses the same table as cell_text, so a script that multiplies this width by the number of
// characters gets the advance that imagestring uses.
Pval imagefontwidth(Pval font) { return value::integer(cell_of(int_arg(font)).width); }
Pval imagefontheight(Pval font) { return value::integer(cell_of(int_arg(font)).height); }

// Returns a built-in font number from 1 to 5, or false. Only the first 20 bytes of the file are
// read, and its glyphs are not kept.
Pval imageloadfont(Pval file) {
    const std::string path = text_of(file);
    // The read check comes before the open, so a path refused here is never opened.
    if (stdlib_io::refused_with_warning(path, sandbox::Access::Read)) return value::boolean(false);
    // Read through the place the sandbox walked: a link swapped in after
    // the check is never followed.
    std::optional<std::string> refused;
    const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    if (refused) diag::warning(*refused);
    if (fd < 0) return value::boolean(false);
    char head[20];
    size_t got = 0;
    // read may deliver fewer bytes than asked for, so the loop goes on until the header is full. A
    // signal that interrupts the call is retried; end of file or another error ends the loop, and
    // the short count is then answered with false.
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < sizeof head) return value::boolean(false);
    // Going through uint8_t first prevents sign extension: a byte of 0xFF must widen to 255 and
    // not fill the upper bits.
    const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
    // The glyph height is the fourth 32-bit field of the header, read in little-endian order: 0D
    // 00 00 00 gives 13, which selects font 3.
    const int32_t height = static_cast<int32_t>(byte(12) | (byte(13) << 8) | (byte(14) << 16) | (byte(15) << 24));
    // Font 5 stays for heights of 16 and more, and also for negative ones.
    int64_t font = 5;
    if (height >= 0 && height <= 9) font = 1;
    else if (height == 10 || height == 11) font = 2;
    else if (height == 12 || height == 13) font = 3;
    else if (height == 14 || height == 15) font = 4;
    return value::integer(font);
}

// Returns the box that draw_text computes while it draws, as a list of integers. The sandbox is
// not asked about the font file, because the path is never opened.
Pval imagettftext(Pval im, Pval size, Pval angle, Pval xv, Pval yv, Pval colour, Pval font_file, Pval textv) {
    GdImage* img = image_of(im);
    if (!img) return value::boolean(false);
    const int32_t px = pixel_size_f(float_of(size));
    const float a = static_cast<float>(float_of(angle));
    const int32_t x = i32_arg(xv), y = i32_arg(yv);
    const uint32_t word = img->word_of(int_arg(colour));
    (void)text_of(font_file);  // converted, never opened: the glyph cache draws every font
    // draw_text takes the angle between x and y, an order that is easy to mix up when this call is
    // changed.
    return box_list(img->draw_text(text_of(textv), px, x, a, y, word, true, true));
}

Pval imagefttext(Pval im, Pval size, Pval angle, Pval x, Pval y, Pval colour, Pval font_file, Pval text, Pval) {
    return imagettftext(im, size, angle, x, y, colour, font_file, text);
}

// Measures by running draw_text on a throwaway image at position 0, 0 and keeping only the
// returned box. The last flag is false here, where the calls that draw pass true. The size uses
// double rounding, while imagettftext rounds in float.
Pval imagettfbbox(Pval size, Pval angle, Pval, Pval textv) {
    GdImage scratch;
    scratch.pixels.assign(1, 0xFF000000u);
    const int32_t px = pixel_size_d(float_of(size));
    return box_list(scratch.draw_text(text_of(textv), px, 0, static_cast<float>(float_of(angle)), 0, 0, true, false));
}

// The fifth argument, the options, is dropped, so the box is the same as that of imagettfbbox.
Pval imageftbbox(Pval size, Pval angle, Pval font_file, Pval text, Pval) {
    return imagettfbbox(size, angle, font_file, text);
}

}  // namespace tavun::media_image
