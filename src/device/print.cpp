/*
 * Turns text, an image or a widget's pixels into page rasters at 150 dots per inch and sends them
 * to a PDF file, the virtual device's log, an installed platform printer or CUPS. print_call runs
 * a job: it reads the options into a page setup, makes a Pages object, picks one destination and
 * reports the page count or an error message. Text is broken into lines up front, but a page's
 * pixels are drawn when the writer asks for that page, so a long job does not hold every raster at
 * once. PDF output goes through write_pdf_to, whose callers differ in where the bytes go. The
 * shared state is one atomic pointer to the platform's printing functions; while it is null, jobs
 * outside virtual mode go through the CUPS command line programs.
 */
#include "device/print.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <variant>

#include "canvas/framebuffer.h"
#include "device/events.h"
#include "device/hub.h"
#include "device/virtual.h"
#include "font/font.h"
#include "image_codec/codec.h"
#include "image_codec/jpeg.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/env.h"
#include "support/work_count.h"
#include "ui/api/args.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/present.h"
#include "ui/print_panel/print_panel.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"
#include "support/write_all.h"

namespace tavun::device::print {

namespace {

// Rounds halves away from zero and saturates, because casting a NaN or an out-of-range float to an
// integer is undefined. INT32_MAX has no exact float: the literal becomes 2147483648, so the >=
// test catches the first value that would not fit.
int32_t round_i32(float v) {
    if (std::isnan(v)) return 0;
    float r = std::round(v);
    if (r >= 2147483647.0f) return INT32_MAX;
    if (r <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// The text passes through lossy before decoding, so the loop walks its output and not the caller's
// raw bytes.
std::u32string code_points(std::string_view text) {
    std::string valid = value::utf8::lossy(text);
    std::u32string out;
    const char* cur = valid.data();
    const char* end = cur + valid.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) out.push_back(cp);
    return out;
}

// Encodes by hand, without checking for surrogates or values past U+10FFFF, so it relies on code
// points that came from code_points. U+20AC takes the three-byte branch and gives E2 82 AC.
std::string utf8(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) {
        uint32_t cp = c;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::u32string trim_end(std::u32string s) {
    while (!s.empty() && value::utf8::is_white_space(s.back())) s.pop_back();
    return s;
}
std::u32string trim_start(std::u32string s) {
    size_t i = 0;
    while (i < s.size() && value::utf8::is_white_space(s[i])) ++i;
    return s.substr(i);
}

// Width in raster pixels, so size must already have gone through px.
int32_t width_of(std::u32string_view s, int32_t size) { return font::measure_text_weighted(utf8(s), size, false).first; }

// One paragraph's lines (step by step as the layout rules say).
void fill_lines(const std::u32string& para, int32_t size, int32_t limit, std::vector<std::u32string>& lines) {
    // A token is a word together with the space that ends it, so joining the tokens gives the
    // paragraph back: "ab cd" becomes "ab " and "cd". A character above U+2E7F is a token of its
    // own, which lets text written without spaces break between any two such characters.
    std::vector<std::u32string> tokens;
    std::u32string word;
    for (char32_t c : para) {
        if (c > 0x2E7F) {
            // The clear is needed after the move, since a moved-from string may hold anything.
            if (!word.empty()) tokens.push_back(std::move(word)), word.clear();
            tokens.emplace_back(1, c);
            continue;
        }
        word += c;
        if (c == U' ') tokens.push_back(std::move(word)), word.clear();
    }
    if (!word.empty()) tokens.push_back(std::move(word));

    std::u32string line;
    for (std::u32string& token : tokens) {
        std::u32string candidate = line + token;
        // The candidate is measured without its trailing spaces, so a word that fits exactly is
        // not pushed down by the space after it. An empty line is never emitted here; a token too
        // wide for an empty line goes on to the splitting loop below.
        if (width_of(trim_end(candidate), size) > limit && !line.empty()) {
            lines.push_back(trim_end(std::move(line)));
            line = trim_start(std::move(token));
            continue;
        }
        line = std::move(candidate);
        if (width_of(line, size) <= limit) continue;
        // Cuts off the longest prefix that fits until the rest fits too. With characters 30 pixels
        // wide and a limit of 100, each cut takes three characters. A single character cannot be
        // split, so it stays even when it is too wide.
        while (line.size() > 1) {
            size_t fits = 0;
            for (size_t k = 1; k <= line.size(); ++k) {
                if (width_of(std::u32string_view(line).substr(0, k), size) > limit) break;
                fits = k;
            }
            // Not even one character fits. Without this exit the erase would remove nothing and
            // the loop would not end.
            if (fits == 0) break;
            lines.push_back(line.substr(0, fits));
            line.erase(0, fits);
            if (width_of(line, size) <= limit) break;
        }
    }
    // Pushed even when empty, so an empty paragraph still yields one line and blank lines in the
    // text keep their height on the page.
    lines.push_back(trim_end(std::move(line)));
}

// Copies the pixels and sets each alpha byte to 255, whatever the source held there; the colour
// bytes stay as they are.
Page opaque(const std::vector<uint32_t>& pixels, uint32_t w, uint32_t h) {
    Page p;
    p.width = w;
    p.height = h;
    p.pixels = pixels;
    for (uint32_t& v : p.pixels) v |= 0xFF000000u;
    return p;
}

struct Raster {
    int32_t w, h;
};
// Page size in pixels, at least 1 by 1. A4 at 595 by 842 points gives 1240 by 1754.
Raster raster_of(const PageSetup& s) { return {std::max(px(s.width), 1), std::max(px(s.height), 1)}; }

// The shortest decimal that reads back as the same float, never with an
// exponent.
std::string number(float v) {
    // PDF numbers have no exponent form, hence the fixed format. The longest finite float needs
    // about 50 characters this way, so the buffer suffices and the error code is not looked at.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Writes the title as big-endian UTF-16 in hex digits, led by the byte order mark that tells a PDF
// reader the encoding. Hex also spares any escaping of brackets or backslashes in the title. "A"
// gives FEFF0041.
std::string utf16_hex(std::string_view title) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out = "FEFF";
    auto unit = [&](uint32_t u) {
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(u >> shift) & 0xF];
    };
    for (char32_t c : code_points(title)) {
        uint32_t cp = c;
        if (cp >= 0x10000) {
            // Characters past U+FFFF need a surrogate pair. For U+1F600 the remainder is F600: its
            // upper bits give D83D and its low ten bits DE00.
            cp -= 0x10000;
            unit(0xD800 | cp >> 10);
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

bool write_all(int fd, std::string_view bytes) { return support::write_all(fd, bytes) == 0; }

}  // namespace

// Converts points, 72 to the inch, to pixels, 150 to the inch: an 11 point font becomes 23 pixels
// and a 50 point margin 104.
int32_t px(float points) { return round_i32(points * 150.0f / 72.0f); }

namespace {

std::vector<std::u32string> break_lines(std::string_view text, const PageSetup& setup) {
    const int32_t f = px(setup.font_size);
    // The floor of 50 pixels keeps a usable line when the margins take nearly the whole width: A5
    // with margins of 200 leaves 20 points, or 42 pixels, and is laid out at 50.
    const int32_t limit = std::max(px(setup.width - 2 * setup.margin), 50);
    std::u32string all = code_points(text);
    std::u32string norm;
    norm.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        // Drops a carriage return only when a line feed follows; a lone one stays in the text. A
        // tab becomes four spaces wherever it stands, with no alignment to tab stops.
        if (all[i] == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') continue;
        if (all[i] == U'\t') norm += U"    ";
        else norm += all[i];
    }
    std::vector<std::u32string> lines;
    size_t start = 0;
    // Runs once more after the last line feed, so "a\n" gives the lines "a" and "", and empty text
    // gives one empty line.
    while (true) {
        size_t nl = norm.find(U'\n', start);
        fill_lines(norm.substr(start, nl == std::u32string::npos ? std::u32string::npos : nl - start), f, limit,
                   lines);
        if (nl == std::u32string::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

std::vector<std::string> text_lines(std::string_view text, const PageSetup& setup) {
    std::vector<std::string> out;
    for (const std::u32string& line : break_lines(text, setup)) out.push_back(utf8(line));
    return out;
}

namespace {

// A text's lines and the first line of every page; a page is drawn from its
// lines when asked.
class TextPages final : public Pages {
public:
    TextPages(std::vector<std::u32string> lines, const PageSetup& setup)
        : lines_(std::move(lines)), raster_(raster_of(setup)) {
        f_ = px(setup.font_size);
        line_h_ = round_i32(static_cast<float>(f_) * 1.45f);
        left_ = px(setup.margin);
        bottom_ = px(setup.height - setup.margin);
        starts_.push_back(0);
        int64_t at = left_;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (int64_t{bottom_} < at + line_h_) {
                starts_.push_back(i);
                at = left_;
            }
            at += line_h_;
        }
    }
    size_t size() const override { return starts_.size(); }
    std::pair<uint32_t, uint32_t> raster() const override {
        return {static_cast<uint32_t>(raster_.w), static_cast<uint32_t>(raster_.h)};
    }
    // Needs k below size(). It must advance y just as the constructor advanced its running
    // position, or lines would run past the bottom margin that the page starts were computed for.
    Page draw(size_t k) const override {
        support::work::add(support::work::PRINT_PAGES, 1);
        auto made = canvas::Framebuffer::create(raster_.w, raster_.h);
        // Without a framebuffer the page is a single white pixel. The PDF writer stretches each
        // image over the whole page, so this comes out as a blank page and the page count still
        // holds.
        if (!made) return opaque(std::vector<uint32_t>(1, 0xFFFFFFFFu), 1, 1);
        canvas::Framebuffer fb = std::move(made.value());
        const size_t end = k + 1 < starts_.size() ? starts_[k + 1] : lines_.size();
        int64_t y = left_;
        for (size_t i = starts_[k]; i < end; ++i) {
            // An empty line draws nothing but still moves y on.
            if (!lines_[i].empty())
                fb.draw_text_weighted(left_, static_cast<int32_t>(y), utf8(lines_[i]), f_, 0xFF000000u, false);
            y += line_h_;
        }
        return opaque(fb.pixels, static_cast<uint32_t>(fb.width), static_cast<uint32_t>(fb.height));
    }

private:
    std::vector<std::u32string> lines_;
    std::vector<size_t> starts_;
    Raster raster_;
    int32_t f_ = 0, line_h_ = 0, left_ = 0, bottom_ = 0;
};

// Pages drawn elsewhere, read where they lie.
class PagesOf final : public Pages {
public:
    // Borrows the vector without copying it, so the vector must outlive this object. The callers
    // here pass it on as a temporary that lasts for one write.
    explicit PagesOf(const std::vector<Page>& pages) : pages_(pages) {}
    size_t size() const override { return pages_.size(); }
    // The first page speaks for all; with no pages the size is 0 by 0, which a caller must not
    // divide by.
    std::pair<uint32_t, uint32_t> raster() const override {
        return pages_.empty() ? std::pair<uint32_t, uint32_t>{0, 0} : std::pair{pages_[0].width, pages_[0].height};
    }
    Page draw(size_t k) const override { return pages_[k]; }

private:
    const std::vector<Page>& pages_;
};

}  // namespace

std::pair<uint32_t, uint32_t> PageList::raster() const { return PagesOf(pages_).raster(); }

// Only breaks the text and finds the page starts; pixels are made later, by draw.
std::unique_ptr<Pages> text_layout(std::string_view text, const PageSetup& setup) {
    return std::make_unique<TextPages>(break_lines(text, setup), setup);
}

// Draws all pages at once and keeps them. An A4 page takes 1240 * 1754 * 4 bytes, about 8.7 MB, so
// long texts are better served by text_layout.
std::vector<Page> text_pages(std::string_view text, const PageSetup& setup) {
    const std::unique_ptr<Pages> laid = text_layout(text, setup);
    std::vector<Page> pages;
    for (size_t k = 0; k < laid->size(); ++k) pages.push_back(laid->draw(k));
    return pages;
}

// Fits the image inside the margins with its proportions kept, centred across the page and set
// against the top margin, on white.
Page image_page(const Page& image, const PageSetup& setup) {
    const Raster r = raster_of(setup);
    Page page;
    page.width = static_cast<uint32_t>(r.w);
    page.height = static_cast<uint32_t>(r.h);
    page.pixels.assign(size_t{page.width} * page.height, 0xFFFFFFFFu);
    // An image without pixels leaves the page blank (there is nothing to
    // scale, and a ratio by a zero side has no meaning).
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t{image.width} * image.height)
        return page;
    const int32_t m = px(setup.margin);
    const int32_t avail_w = px(setup.width - 2 * setup.margin);
    const int32_t avail_h = px(setup.height - 2 * setup.margin);
    float scale = std::min(static_cast<float>(avail_w) / static_cast<float>(image.width),
                           static_cast<float>(avail_h) / static_cast<float>(image.height));
    // Limits how far a small image is enlarged. On A4 with margin 50 the area is 1031 by 1546
    // pixels; a 100 by 200 image could grow 7.73 times but stops at 3.125, giving 312 by 625.
    scale = std::min(scale, 3.125f);
    // Truncates toward zero, with the range checked first because an out-of-range cast from float
    // is undefined.
    auto cut = [](float v) -> uint32_t {
        if (std::isnan(v) || v <= 0) return 0;
        if (v >= 4294967295.0f) return UINT32_MAX;
        return static_cast<uint32_t>(v);
    };
    const uint32_t tw = cut(static_cast<float>(image.width) * scale);
    const uint32_t th = cut(static_cast<float>(image.height) * scale);
    // A very long, thin image can scale to zero pixels on its short side; the resize is asked for
    // at least one.
    auto resized = image_codec::resize_bilinear(image, std::max(tw, 1u), std::max(th, 1u));
    if (!resized) return page;
    const Page& src = resized.value();
    // Half the unused width goes on the left: for an image 312 wide in 1031 that is 359, so it
    // starts at 104 + 359 = 463. The sums are signed and 64 bits wide, so a negative difference
    // becomes 0 instead of wrapping.
    const int64_t x0 = m + std::max<int64_t>((int64_t{avail_w} - int64_t{tw}) / 2, 0);
    const int64_t y0 = m;
    for (uint32_t sy = 0; sy < src.height; ++sy) {
        const int64_t py = y0 + sy;
        // Rows and columns outside the page are skipped, since the index below has no bounds check
        // of its own.
        if (py < 0 || py >= r.h) continue;
        for (uint32_t sx = 0; sx < src.width; ++sx) {
            const int64_t pxl = x0 + sx;
            if (pxl < 0 || pxl >= r.w) continue;
            const uint32_t s = src.at(sx, sy);
            const uint32_t a = s >> 24;
            uint32_t& d = page.pixels[static_cast<size_t>(py) * page.width + static_cast<size_t>(pxl)];
            uint32_t out = 0xFF000000u;
            // Blends each colour byte over the page by the source's alpha, which is taken as not
            // yet multiplied into the colours. Black at alpha 128 over white gives 255 * 127 / 255
            // = 127. The result is fully opaque.
            for (int shift = 0; shift <= 16; shift += 8) {
                const uint32_t sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
                out |= ((sc * a + dc * (255 - a)) / 255) << shift;
            }
            d = out;
        }
    }
    return page;
}

// Writes the file front to back through the sink, with no seeking, so each length must be known
// before its stream is written. Objects 1 to 3 are the catalog, the page tree and the title; page
// k then owns 4 + 3k (page), 5 + 3k (drawing commands) and 6 + 3k (image). The function returns
// false once the sink has refused a piece.
bool write_pdf_to(const std::function<bool(std::string_view)>& out, const Pages& pages, float width, float height,
                  std::string_view title) {
    const std::string w = number(width), h = number(height);
    const size_t n = pages.size();
    size_t at = 0;
    bool ok = true;
    // After a refusal nothing more reaches the sink, though the count goes on. The position is
    // counted here because the sink cannot be asked for it.
    auto put = [&](std::string_view bytes) {
        if (ok) ok = out(bytes);
        at += bytes.size();
    };
    // The bytes above 127 in the second line's comment mark the file as binary for programs that
    // would otherwise treat it as text.
    put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    std::vector<size_t> offsets;
    // Offsets are stored in call order and the cross-reference table lists them by object number,
    // so objects must be written in rising number order with no gaps.
    auto object = [&](size_t num, std::string_view head, std::string_view stream = {}, bool has_stream = false) {
        offsets.push_back(at);
        put(std::to_string(num) + " 0 obj\n");
        put(head);
        if (has_stream) {
            put("\nstream\n");
            put(stream);
            put("\nendstream");
        }
        put("\nendobj\n");
    };
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // The page objects are named before they exist, which works because their numbers are fixed by
    // the scheme: two pages give "4 0 R 7 0 R".
    std::string kids;
    for (size_t k = 0; k < n; ++k) kids += (k ? " " : "") + std::to_string(4 + 3 * k) + " 0 R";
    object(2, "<< /Type /Pages /Count " + std::to_string(n) + " /Kids [" + kids + "] >>");
    object(3, "<< /Title <" + utf16_hex(title) + "> /Producer (Tavun) >>");
    // An image in PDF fills a unit square; the matrix stretches it to the page's width and height
    // in points, whatever its pixel size.
    const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q";
    // Checking ok here saves drawing and encoding further pages once the output has failed.
    for (size_t k = 0; k < n && ok; ++k) {
        object(4 + 3 * k, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
                              "] /Resources << /XObject << /Im0 " + std::to_string(6 + 3 * k) +
                              " 0 R >> >> /Contents " + std::to_string(5 + 3 * k) + " 0 R >>");
        object(5 + 3 * k, "<< /Length " + std::to_string(content.size()) + " >>", content, true);
        // One page's raster lives only while its image is encoded.
        std::string bytes;
        uint32_t pw = 0, ph = 0;
        {
            const Page page = pages.draw(k);
            pw = page.width;
            ph = page.height;
            auto jpeg = image_codec::jpeg_enc::encode_jpeg(page, 88);
            if (jpeg) bytes = std::move(jpeg.value());
        }
        object(6 + 3 * k,
               "<< /Type /XObject /Subtype /Image /Width " + std::to_string(pw) + " /Height " + std::to_string(ph) +
                   " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                   std::to_string(bytes.size()) + " >>",
               bytes, true);
    }
    const size_t xref = at;
    // Counts the 3n + 3 objects plus the table's free entry 0: two pages give objects 1 to 9 and a
    // size of 10.
    const size_t size = 3 * n + 4;
    std::string tail = "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char entry[32];
        // Each entry must be exactly 20 bytes, as readers find entry i by multiplication; the
        // space before the line feed makes up the length.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        tail += entry;
        // The table is handed over in pieces of about 64 KiB, so its text does not pile up for a
        // job with very many pages.
        if (tail.size() >= 65536) {
            put(tail);
            tail.clear();
        }
    }
    tail += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Info 3 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    put(tail);
    return ok;
}

std::string pdf_bytes(const std::vector<Page>& pages, float width, float height, std::string_view title) {
    std::string out;
    // This sink accepts everything, so the result need not be looked at.
    write_pdf_to(
        [&](std::string_view bytes) {
            out += bytes;
            return true;
        },
        PagesOf(pages), width, height, title);
    return out;
}

// Returns 0 or an errno value and leaves the descriptor open for the caller to close.
int write_pdf_fd(int fd, const Pages& pages, float width, float height, std::string_view title) {
    int err = 0;
    write_pdf_to(
        [&](std::string_view bytes) {
            if (write_all(fd, bytes)) return true;
            // errno is taken right after the failed write, before another call can change it. A
            // zero errno is reported as EIO, since 0 would read as success.
            err = errno ? errno : EIO;
            return false;
        },
        pages, width, height, title);
    return err;
}

std::optional<std::string> write_pdf(const std::string& path, const Pages& pages, float width, float height,
                                     std::string_view title) {
    // Through the place the sandbox walks: a link swapped in after the
    // check is never followed.
    int fd = sandbox::open_path(path, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    // The descriptor is closed whether or not the writing worked. A failed close counts as an
    // error too, because some file systems report a lost write only then, but an earlier write
    // error takes precedence in the message.
    const int err = write_pdf_fd(fd, pages, width, height, title);
    if (::close(fd) != 0 && err == 0) return "cannot write " + path + ": " + std::strerror(errno);
    if (err != 0) return "cannot write " + path + ": " + std::strerror(err);
    return std::nullopt;
}

std::optional<std::string> write_pdf(const std::string& path, const std::vector<Page>& pages, float width,
                                     float height, std::string_view title) {
    return write_pdf(path, PagesOf(pages), width, height, title);
}

// ---- the printing service ------------------------------------------------

namespace {

struct Printer {
    std::string name;
    bool is_default = false;
};

struct CommandResult {
    int status = -1;  // the exit status, -1 when it did not run or end normally
    std::string output;
    std::string error;  // why it did not run
};

// Which of a program's outputs run() reads; the other goes to /dev/null.
enum class Capture { Stdout, Stderr };

// Runs the program found on PATH with the arguments as they are (no shell),
// reading its standard output or its standard error to the end. The messages of the C locale keep the answers readable.
CommandResult run(const std::vector<std::string>& argv, Capture read) {
    CommandResult res;
    // argv must not be empty: its first entry is both the name checked here and the program
    // started below.
    if (auto refused = sandbox::check_exec(argv[0])) {
        res.error = *refused;
        return res;
    }
    int pipefd[2];
    // Close-on-exec keeps the child from inheriting the pipe's own descriptors; the copy made by
    // dup2 below does not carry the flag and so survives into the program.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        res.error = std::strerror(errno);
        return res;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input the program cannot sit waiting for someone to type.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int kept = read == Capture::Stdout ? 1 : 2;
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], kept);
    // 3 - kept is the other output: 2 when 1 is read, 1 when 2 is read.
    posix_spawn_file_actions_addopen(&actions, 3 - kept, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    // The user's locale settings are left out so that LC_ALL appears once, with the value C.
    // cups_printers depends on this, as it searches for an English phrase.
    for (auto& [k, v] : support::env_all_assignments())
        if (k != "LC_ALL" && k != "LANG" && k != "LANGUAGE") env.push_back(k + "=" + v);
    env.push_back("LC_ALL=C");
    // The pointers lead into the strings of env and copy, so they are collected only once each
    // vector is complete; growing it later could move the strings and leave them dangling.
    std::vector<char*> envp, args;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches the PATH of the process environment.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent's write end has to be closed before the read loop. While it stayed open, the pipe
    // would never report its end and the loop would hang after the program had finished.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
    if (rc != 0) {
        ::close(pipefd[0]);
        res.error = argv[0] + ": " + std::strerror(rc);
        return res;
    }
    char buf[4096];
    while (true) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        res.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    // Waiting comes after reading to the end: a program that fills the pipe blocks until someone
    // reads, so waiting first could leave both sides stuck.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// CUPS's destinations: `lpstat -e` names one per line, `lpstat -d` says
// "system default destination: NAME". Nothing when either cannot run.
std::vector<Printer> cups_printers() {
    std::vector<Printer> out;
    CommandResult names = run({"lpstat", "-e"}, Capture::Stdout);
    // A non-zero exit counts the same as a failed start: the list is empty.
    if (names.status != 0) return out;
    std::string def;
    CommandResult d = run({"lpstat", "-d"}, Capture::Stdout);
    constexpr std::string_view MARK = "system default destination:";
    if (d.status == 0)
        if (size_t at = d.output.find(MARK); at != std::string::npos) {
            size_t eol = d.output.find('\n', at);
            // From "system default destination: office" this keeps "office". When the phrase is
            // missing, def stays empty and no printer is marked, since empty names are not listed.
            def = trimmed(std::string_view(d.output).substr(at + MARK.size(), eol == std::string::npos ? std::string::npos : eol - at - MARK.size()));
        }
    size_t start = 0;
    while (start < names.output.size()) {
        size_t eol = names.output.find('\n', start);
        // A last line without a line feed is still read.
        if (eol == std::string::npos) eol = names.output.size();
        std::string name = trimmed(std::string_view(names.output).substr(start, eol - start));
        if (!name.empty()) out.push_back({name, name == def});
        start = eol + 1;
    }
    return out;
}

// Null means that jobs go to CUPS. Only the pointer is kept, so the object behind it must stay
// alive while it is installed.
std::atomic<const PlatformPrint*> g_platform{nullptr};

// Virtual mode outranks an installed platform, so simulated runs do not list the machine's real
// printers.
std::vector<Printer> printers() {
    if (!is_virtual())
        if (const PlatformPrint* p = g_platform.load()) {
            std::vector<Printer> out;
            for (auto& [name, is_default] : p->printers()) out.push_back({name, is_default});
            return out;
        }
    if (!is_virtual()) return cups_printers();
    std::optional<DVal> simulated = sim("printers");
    if (!simulated) return {{"Virtual Printer", true}};
    std::vector<Printer> out;
    DList items = simulated->list();
    // The first simulated entry is the default. Entries that are not strings are skipped without
    // moving the mark, so if the first one is skipped, no printer is the default.
    for (size_t i = 0; i < items.size(); ++i)
        if (std::optional<std::string> name = items[i].str()) out.push_back({std::move(*name), i == 0});
    return out;
}

bool on_path(const char* program) {
    std::string path = support::env_get("PATH").value_or("/usr/bin:/bin");
    size_t start = 0;
    // The bound is <= so that an empty entry after a last colon is seen as well: "/bin:" yields
    // "/bin" and then the working folder, which is what an empty PATH entry stands for on Unix.
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

// Sizes are in points. Names are compared in lower case, an unknown paper name falls back to A4,
// and any orientation but "landscape" leaves the page upright.
PageSetup setup_of(const Opts& o) {
    PageSetup s;
    std::string paper = o.s_or("paper", "A4");
    for (char& c : paper) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (paper == "a5") s.width = 420, s.height = 595;
    else if (paper == "letter") s.width = 612, s.height = 792;
    else if (paper == "legal") s.width = 612, s.height = 1008;
    else s.width = 595, s.height = 842;
    std::string orientation = o.s_or("orientation", "portrait");
    for (char& c : orientation) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (orientation == "landscape") std::swap(s.width, s.height);
    s.margin = static_cast<float>(std::clamp(o.f("margin").value_or(50.0), 0.0, 200.0));
    s.font_size = static_cast<float>(std::clamp(o.f("fontsize").value_or(11.0), 4.0, 72.0));
    // A NaN margin or size passes clamp unchanged; the defaults stand in.
    if (std::isnan(s.margin)) s.margin = 50;
    if (std::isnan(s.font_size)) s.font_size = 11;
    return s;
}

using Made = std::variant<std::unique_ptr<Pages>, std::string>;

Made one_page(Page page) { return std::make_unique<PageList>(std::vector<Page>{std::move(page)}); }

// The first argument is either an image object or, failing that, the path of an image file. The
// variant returned holds the pages or an error message.
Made image_pages(Args args, const PageSetup& setup) {
    Page image;
    DVal v = args.empty() ? DVal() : DVal::from_pval(args[0]);
    if (auto* img = v.as<std::shared_ptr<const Image>>(); img && *img) {
        image.width = (*img)->width;
        image.height = (*img)->height;
        image.pixels = (*img)->pixels;
    } else {
        std::string path = s_arg(args, 0, "");
        // The sandbox is asked before the file is touched, and its refusal becomes the job's error
        // message.
        if (auto refused = sandbox::check_access(path, sandbox::Access::Read)) return *refused;
        int err = 0;
        std::optional<std::string> bytes = storage::read_script_file(path, err);
        if (!bytes) return "Printer: cannot read " + path + ": " + std::strerror(err);
        auto decoded = image_codec::decode(*bytes);
        if (!decoded) return std::string(decoded.error());
        image = std::move(decoded.value());
    }
    return one_page(image_page(image, setup));
}

constexpr std::string_view NOT_IN_WINDOW = "Printer::printWidget(): not a widget in a window";

// The widget's pixels as its window shows them, on one page. Rendering the
// window may run script callbacks (a scroll view reaching its end); they run
// in a native UI frame, so an exception one throws is captured instead of
// unwinding through this call, and goes to the device's capture slot, which
// the hub raises once the call has returned (`thrown` is then set and no
// page is made).
Made widget_pages(Args args, const PageSetup& setup, bool& thrown) {
    std::optional<ui::WidgetId> id = args.empty() ? std::nullopt : ui::api::handle_of(args[0]);
    if (!id) return std::string(NOT_IN_WINDOW);
    std::optional<ui::present::WidgetImage> shot;
    {
        // The inner block matters: the frame has to close before take_pending looks for what a
        // callback threw while the window was rendered.
        ui::exceptions::Scope frame;
        shot = ui::present::widget_image(*id);
    }
    if (std::optional<Pval> e = ui::exceptions::take_pending()) {
        capture_thrown(*e);
        thrown = true;
        return std::string(NOT_IN_WINDOW);
    }
    // An exception still waits for an enclosing UI frame: it is rethrown
    // there, so nothing is printed here either.
    if (ui::exceptions::pending()) thrown = true;
    if (!shot || thrown) return std::string(NOT_IN_WINDOW);
    Page image;
    image.width = static_cast<uint32_t>(shot->width);
    image.height = static_cast<uint32_t>(shot->height);
    image.pixels = std::move(shot->pixels);
    return one_page(image_page(image, setup));
}

// The job on the desktop: the PDF goes to a private temporary file, removed
// once the job has been handed over. A job asking for the print panel
// ("dialog", true unless set false) shows GTK's print dialog, which prints
// the file on the printer the user chose (0 pages when the user cancelled);
// without a display or GTK it goes to `lp` directly, as a job without the
// panel does, which hands it to CUPS.
std::variant<int64_t, std::string> cups_print(const Pages& pages, const Opts& o, const std::string& title) {
    const auto [rw, rh] = pages.raster();
    // The page size is worked back from the raster: 1240 and 1754 pixels give 595.2 and 841.92
    // points, the same A4 size that stands in when there are no pages and hence no raster.
    const float w = pages.size() == 0 ? 595.2f : static_cast<float>(rw) * 72.0f / 150.0f;
    const float h = pages.size() == 0 ? 841.92f : static_cast<float>(rh) * 72.0f / 150.0f;
    // A "file" option ends the job here: the pages become a PDF at that path and neither the panel
    // nor lp is involved.
    if (std::optional<std::string> file = o.s("file")) {
        if (auto refused = sandbox::check_access(*file, sandbox::Access::Write)) return *refused;
        if (auto err = write_pdf(*file, pages, w, h, title)) return *err;
        return static_cast<int64_t>(pages.size());
    }
    // Checked before the temporary file exists, so a refusal leaves nothing to remove. It also
    // covers jobs that would go through the panel.
    if (auto refused = sandbox::check_exec("lp")) return *refused;
    std::string dir = support::env_get("TMPDIR").value_or("");
    if (dir.empty()) dir = "/tmp";
    std::string path = dir + "/tavun-print-XXXXXX";
    // mkstemp overwrites the X characters in place, so from here on path holds the real name, and
    // it creates the file readable and writable by its owner alone.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return "cannot create a print file in " + dir + ": " + std::strerror(errno);
    const int err = write_pdf_fd(fd, pages, w, h, title);
    const bool ok = err == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return "cannot write " + path + ": " + std::strerror(err);
    }
    const int64_t copies = std::clamp<int64_t>(o.i("copies", 1), 1, 999);
    if (o.b("dialog", true)) {
        ui::print_panel::Request request{title, o.s("printer"), static_cast<uint32_t>(copies), path, w, h};
        ui::print_panel::Ending shown = ui::print_panel::run(request);
        // When the panel could not be shown, the file has to stay, because lp below still needs
        // it. After any other ending it is removed here, as each of those cases returns.
        if (shown.kind != ui::print_panel::Ending::Unavailable) ::unlink(path.c_str());
        switch (shown.kind) {
        case ui::print_panel::Ending::Printed: return static_cast<int64_t>(pages.size());
        case ui::print_panel::Ending::Cancelled: return int64_t{0};
        case ui::print_panel::Ending::Failed: return "Printer: " + shown.message;
        case ui::print_panel::Ending::Unavailable: break;
        }
    }
    std::vector<std::string> argv = {"lp"};
    if (std::optional<std::string> printer = o.s("printer")) argv.insert(argv.end(), {"-d", *printer});
    // The arguments reach lp without a shell, so spaces and quotes in the title need no escaping.
    // The "--" ends the options, so a path beginning with a dash would not be read as one.
    argv.insert(argv.end(), {"-n", std::to_string(copies), "-t", title, "--", path});
    // lp's standard error is the output worth keeping, as it gives the reason for a failure. run
    // returns after lp has exited, so the file can then be removed.
    CommandResult res = run(argv, Capture::Stderr);
    ::unlink(path.c_str());
    if (res.status == 0) return static_cast<int64_t>(pages.size());
    // error is set when lp could not be started; otherwise it ran and failed, and its own words
    // make the message.
    if (!res.error.empty()) return res.error;
    return "lp: " + trimmed(value::utf8::lossy(res.output));
}

// Takes what to print, the options and an optional callback, in that order. Any method name other
// than the text and image ones is treated as a widget, so a new name in STATIC_ROWS needs its own
// branch here.
Answer print_call(std::string_view method, Args args) {
    const Opts o = opts_arg(args, 1);
    const PageSetup setup = setup_of(o);
    std::optional<Callback> callback = cb_arg(args, 2);
    const std::string title = o.s_or("title", "Tavun");

    Made made;
    if (method == "text" || method == "printtext") {
        made = text_layout(s_arg(args, 0, ""), setup);
    } else if (method == "image" || method == "printimage") {
        made = image_pages(args, setup);
    } else {
        bool thrown = false;
        made = widget_pages(args, setup, thrown);
        // The script exception takes the call's place: no output, no
        // callback.
        if (thrown) return Answer::fail(std::get<std::string>(made));
    }

    std::variant<int64_t, std::string> outcome;
    if (auto* laid = std::get_if<std::unique_ptr<Pages>>(&made)) {
        const Pages* pages = laid->get();
        // The destinations are tried in a fixed order: "pdf", virtual mode, the installed
        // platform, then CUPS. A "pdf" option therefore writes a real file even in virtual mode,
        // and it uses the setup's exact size in points instead of one derived from the raster.
        if (std::optional<std::string> pdf = o.s("pdf")) {
            if (auto refused = sandbox::check_access(*pdf, sandbox::Access::Write)) outcome = *refused;
            else if (auto err = write_pdf(*pdf, *pages, setup.width, setup.height, title)) outcome = *err;
            else outcome = static_cast<int64_t>(pages->size());
        } else if (is_virtual()) {
            const std::string n = std::to_string(pages->size());
            push_log("print: " + n + " page(s) \"" + title + "\" to " + o.s_or("printer", "default printer"));
            outcome = static_cast<int64_t>(pages->size());
        } else if (const PlatformPrint* p = g_platform.load()) {
            Job job{title, o.s("printer"), o.s("file"), static_cast<uint32_t>(std::clamp<int64_t>(o.i("copies", 1), 1, 999)),
                    o.b("dialog", true)};
            outcome = p->print(*pages, job);
        } else {
            outcome = cups_print(*pages, o, title);
        }
    } else {
        outcome = std::get<std::string>(made);
    }

    // A cancelled panel arrives here as 0 pages: the callback gets false with no message, which
    // tells it apart from a failure, and the call returns 0.
    if (auto* count = std::get_if<int64_t>(&outcome)) {
        post_opt(callback, {DVal(*count != 0), DVal()});
        return Answer::of(value::integer(*count));
    }
    std::string& message = std::get<std::string>(outcome);
    // With a callback the error goes there and the call itself returns 0; without one the call has
    // to fail, or the error would be lost.
    if (!callback) return Answer::fail(std::move(message));
    post_opt(callback, {DVal(false), DVal(message)});
    return Answer::of(value::integer(0));
}

}  // namespace

void set_platform(const PlatformPrint* platform) { g_platform.store(platform); }

// Looks only for the lp program, so it can be true on a machine with no printer set up.
bool present() { return on_path("lp"); }

namespace {
Answer list_printers(std::string_view, Args) {
    DList out;
    for (Printer& p : printers()) out.push_back(DVal::map({{"name", DVal(p.name)}, {"default", DVal(p.is_default)}}));
    return Answer::of(DVal(std::move(out)).to_pval());
}
// Gives the first printer marked as default, or null when none is, which also covers an empty
// list.
Answer default_printer(std::string_view, Args) {
    for (Printer& p : printers())
        if (p.is_default) return Answer::of(DVal(p.name).to_pval());
    return Answer::of(value::null());
}
Answer available(std::string_view, Args) { return Answer::of(value::boolean(device::capability("print"))); }
// The short and long names share one handler, and print_call tells them apart by the name it is
// given. The names are in lower case, as are the ones print_call compares with.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"list", list_printers},
    {"printers", list_printers},
    {"default", default_printer},
    {"defaultprinter", default_printer},
    {"isavailable", available},
    {"text", print_call},
    {"printtext", print_call},
    {"image", print_call},
    {"printimage", print_call},
    {"widget", print_call},
    {"printwidget", print_call},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::print
