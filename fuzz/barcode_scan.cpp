// The scanning pipeline over arbitrary pictures and scan lines: the first
// two bytes give the width (1 to 512), the rest are luminance bytes row by
// row (a partial last row is dropped), drawn as opaque grey pixels; the
// scan must end without fault and give codes of the known formats with
// valid UTF-8 text. The bytes are also a run list for the linear decoder,
// and an image file for the decoders in front of the scanner.
#include <cstdint>
#include <cstring>
#include <string>

#include "common.h"
#include "device/barcode/linear.h"
#include "device/barcode/mod.h"
#include "image_codec/codec.h"
#include "value/utf8.h"

using namespace tavun;
namespace barcode = device::barcode;

namespace {

void check_codes(const std::vector<barcode::Code>& codes) {
    static const char* const FORMATS[] = {"qr", "ean13", "ean8", "upca", "code128"};
    for (const barcode::Code& c : codes) {
        bool known = false;
        for (const char* f : FORMATS) known = known || std::strcmp(f, c.format) == 0;
        fuzz::check(known);
        fuzz::check(value::utf8::is_valid(c.text));
        fuzz::check(c.points.size() == (std::strcmp(c.format, "qr") == 0 ? 4u : 2u));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size < 2) return 0;
    const uint32_t w = (uint32_t{data[0]} << 8 | data[1]) % 512 + 1;
    const uint32_t h = static_cast<uint32_t>((size - 2) / w);
    image_codec::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t{w} * h);
    for (size_t i = 0; i < img.pixels.size(); ++i) {
        uint32_t v = data[2 + i];
        img.pixels[i] = 0xFF000000u | v << 16 | v << 8 | v;
    }
    check_codes(barcode::scan_image(img));
    std::vector<uint32_t> runs(data, data + size);
    for (const barcode::linear::LinearHit& hit : barcode::linear::decode_runs(runs)) {
        fuzz::check(hit.start_run < hit.end_run && hit.end_run <= runs.size());
        fuzz::check(value::utf8::is_valid(hit.text));
    }
    auto decoded = image_codec::decode(std::string_view(reinterpret_cast<const char*>(data), size), 1u << 20);
    if (decoded) check_codes(barcode::scan_image(decoded.value()));
    return 0;
}
