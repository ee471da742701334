// device::barcode: the barcode service behind the script classes `QRCode`
// and `Barcode` (both reach `call_static` with the same methods), and the
// image scanning pipeline it shares with the camera scan worker.
//
// Drawing: "qr"/"qrcode", "qrpng", "qrdatauri", "ean"/"ean8"/"ean13"/
// "upca" and "code128" encode with qr.h and linear.h and paint the matrix
// or pattern (options "ecc", "scale", "margin", "height", "color",
// "background"), returning a GD image, a written file's path, PNG bytes or
// a PNG data URL, at whatever size the clamped options give.
// Reading: "scan"/"read"/"decode" take a GD image or a file path and return
// the list of code maps of `scan_image`. Paths asked for reading or writing
// go through the workspace sandbox first. "formats" lists the five names.
//
// `scan_image` is a pure function of the picture: no state between calls,
// so any thread may run it, concurrently with itself. It never fails; an
// empty picture or one without a code gives an empty list.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "device/hub.h"
#include "device/values.h"
#include "image_codec/image.h"

namespace tavun::device::barcode {


// One decoded symbol. Points are in the scanned picture's coordinates: four
// corners for QR (top-left, top-right, bottom-right, bottom-left of the
// symbol), the two ends of the bar pattern on its scan line for linear codes.
struct Code {
    std::string text;
    std::string bytes;
    std::vector<std::array<float, 2>> points;
    const char* format = "qr";  // "qr", "ean13", "ean8", "upca", "code128"
    // {"format", "text", "bytes", "points": [[x, y], ...]} with the
    // coordinates rounded half away from zero.
    DVal to_dval() const;
};

// QR codes first (at most four, in the order found), then linear codes.
std::vector<Code> scan_image(const image_codec::RgbaImage& image);

// The family handler of QRCode and Barcode (the method is lower case).
Answer call_static(std::string_view class_name, std::string_view method, Args args);
// The static methods call_static takes, lower case: the one at `index`,
// null past the last.
const char* static_method_at(std::string_view class_name, size_t index);

}  // namespace tavun::device::barcode
