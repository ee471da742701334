// device/apple/print: printing on the platform: the hub's page rasters as a
// PDF file at a chosen path, through the system print panel (PDFKit and an
// AppKit print operation), or straight to a printer with CUPS's `lp`; the
// printer list from `lpstat`.
//
// A job's PDF is a private temporary file (mkstemp, mode 0600, in TMPDIR or
// /tmp) that is removed when the job has been handed on, whatever the
// outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/print.h"

namespace tavun::device::apple::print {

using Page = device::print::Page;

struct Options {
    std::string title;
    std::optional<std::string> printer;
    std::optional<std::string> file;
    uint32_t copies = 1;
    bool dialog = false;
};

struct Printer {
    std::string name;
    bool is_default = false;
};

struct Geometry {
    float width = 595, height = 842;  // points
};
// The pages' raster size at 150 pixels per inch, else A4 portrait.
Geometry geometry(const device::print::Pages& pages);

// The page count, 0 when the print panel was cancelled, or the error text.
// Each page is drawn when the PDF reaches it.
std::variant<int64_t, std::string> print(const device::print::Pages& pages, const Options& options);
std::vector<Printer> printers();

}  // namespace tavun::device::apple::print
