// device/print: the Print and Printer classes, their page rasters and the
// PDF files they write.
//
// Everything printed is first turned into page rasters at 150 pixels per
// inch (page geometry in points, 1/72 inch): a text is broken into lines and
// pages and drawn with the UI toolkit's glyphs, an image is scaled onto one
// page. The rasters are written as a PDF 1.4 file in which every page is one
// full-page JPEG image (quality 88).
//
// Output goes to a PDF file ("pdf" option, also in virtual-device mode), to
// the device log in virtual-device mode, or to CUPS: the printer list comes
// from `lpstat -e` and `lpstat -d`, a job is a PDF in a private temporary
// file (mkstemp, mode 0600) handed to `lp` with every value as its own
// argument (no shell), removed when `lp` returns. The "file" option writes
// that PDF to a path of the caller instead. Every path is asked of the
// sandbox first, and no command runs while a workspace is set. A platform
// delivery, when one is set (`set_platform`), takes the jobs and answers the
// printer list in place of CUPS. A job shows the system print panel unless
// its "dialog" option is false: on the desktop that is GTK's print dialog
// (ui/print_panel), which prints the file on the printer the user chose and
// answers 0 pages when cancelled; without a display or GTK the job goes
// straight to `lp`, as one without the panel does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "device/hub.h"
#include "image_codec/image.h"

namespace tavun::device::print {

using Page = image_codec::RgbaImage;

// Page width, page height, margin (all four sides) and font size in points.
struct PageSetup {
    float width = 595;
    float height = 842;
    float margin = 50;
    float font_size = 11;
};

// round(points x 150 / 72) in 32-bit floats, halves away from zero, clamped
// to the int32 range, NaN 0.
int32_t px(float points);

// The lines a text breaks into at the setup's width: paragraphs at line
// feeds, words after their space, every character above U+2E7F on its own,
// a word wider than a line broken by characters.
std::vector<std::string> text_lines(std::string_view text, const PageSetup& setup);
// A job's pages, laid out before any is drawn and drawn one at a time when
// asked: every page is a raster of its own (about 8.7 MB for A4), so a job
// of thousands of pages holds one raster at a time and a count alone draws
// nothing.
class Pages {
public:
    virtual ~Pages() = default;
    virtual size_t size() const = 0;
    // The raster size of every page, in pixels.
    virtual std::pair<uint32_t, uint32_t> raster() const = 0;
    // Page `k` (below size()), drawn now.
    virtual Page draw(size_t k) const = 0;
};
// Pages already drawn (an image's, a widget's: one page each), kept here.
class PageList final : public Pages {
public:
    explicit PageList(std::vector<Page> pages) : pages_(std::move(pages)) {}
    size_t size() const override { return pages_.size(); }
    std::pair<uint32_t, uint32_t> raster() const override;
    Page draw(size_t k) const override { return pages_[k]; }

private:
    std::vector<Page> pages_;
};

// The text broken into lines and laid out in pages; never empty.
std::unique_ptr<Pages> text_layout(std::string_view text, const PageSetup& setup);
// The same pages, every one drawn.
std::vector<Page> text_pages(std::string_view text, const PageSetup& setup);
// The image scaled into the printable area (enlarged at most 3.125 times),
// centred across it at the top margin, composited over white.
Page image_page(const Page& image, const PageSetup& setup);
// The PDF file's bytes: one page per raster, every page of the given size in
// points.
std::string pdf_bytes(const std::vector<Page>& pages, float width, float height, std::string_view title);
// The same file handed on piece by piece as each page is drawn; false when
// `out` refused a piece (then nothing more is drawn).
bool write_pdf_to(const std::function<bool(std::string_view)>& out, const Pages& pages, float width, float height,
                  std::string_view title);
// The PDF written to the path (created or truncated); the error is
// "cannot write {path}: {system error}".
std::optional<std::string> write_pdf(const std::string& path, const Pages& pages, float width, float height,
                                     std::string_view title);
// The PDF written to an open file, each page drawn as it is reached: 0, or
// the errno of the write that failed.
int write_pdf_fd(int fd, const Pages& pages, float width, float height, std::string_view title);
std::optional<std::string> write_pdf(const std::string& path, const std::vector<Page>& pages, float width,
                                     float height, std::string_view title);

// The platform's own delivery of a job and its printer list (the Apple
// bridge's when its platform is present): without one, jobs go to CUPS.
struct Job {
    std::string title;
    std::optional<std::string> printer;
    std::optional<std::string> file;  // the PDF goes to this path instead
    uint32_t copies = 1;
    bool dialog = true;  // the system print panel first
};
struct PlatformPrint {
    // The page count, 0 when the user cancelled, or the error text. The
    // pages are drawn one at a time as the job reaches them.
    std::variant<int64_t, std::string> (*print)(const Pages& pages, const Job& job);
    // (name, default) of each printer.
    std::vector<std::pair<std::string, bool>> (*printers)();
};
// Null goes back to CUPS. The pointer must outlive its use.
void set_platform(const PlatformPrint* platform);
// Whether this machine can print: CUPS's lp is on PATH (the capability
// "print").
bool present();

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

}  // namespace tavun::device::print
