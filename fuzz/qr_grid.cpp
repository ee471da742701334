// The QR grid decoder and the Reed-Solomon decoder over arbitrary grids:
// the first byte picks the version (size 4v + 17), the rest are the modules
// row by row, one bit each (missing bits light). Whatever decodes has valid
// UTF-8 text; a grid and its transpose are both tried, as the scanner does.
// The bytes are also a Reed-Solomon block with 7 to 30 parity symbols: a
// success leaves a codeword (its syndromes all zero).
#include <cstdint>
#include <string>

#include "common.h"
#include "device/barcode/qr.h"
#include "device/barcode/rs.h"
#include "value/utf8.h"

using namespace tavun;
namespace qr = device::barcode::qr;
namespace rs = device::barcode::rs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size < 1) return 0;
    const int version = data[0] % 40 + 1, n = 4 * version + 17;
    qr::Rows grid(static_cast<size_t>(n), std::vector<uint8_t>(static_cast<size_t>(n), 0));
    qr::Rows transposed = grid;
    for (size_t i = 0; i < size_t(n) * size_t(n); ++i) {
        size_t byte = 1 + i / 8;
        uint8_t bit = byte < size ? (data[byte] >> (7 - i % 8)) & 1 : 0;
        grid[i / size_t(n)][i % size_t(n)] = bit;
        transposed[i % size_t(n)][i / size_t(n)] = bit;
    }
    for (const qr::Rows* g : {&grid, &transposed}) {
        auto r = qr::decode_grid(*g, n);
        if (auto* ok = std::get_if<qr::QrDecoded>(&r)) fuzz::check(value::utf8::is_valid(ok->text));
    }
    if (size >= 2 && size <= 256) {
        size_t parity = 7 + data[0] % 24;
        if (parity < size) {
            std::vector<uint8_t> block(data, data + size);
            rs::Decoded d = rs::decode(block, parity);
            if (d.ok) fuzz::check(rs::decode(block, parity).corrected == 0);
        }
    }
    return 0;
}
