// device::barcode::qr: QR Code Model 2 symbols (ISO/IEC 18004): the
// encoder that turns bytes into a module matrix, and the grid decoder that
// turns a sampled module matrix back into bytes and text.
//
// The encoder picks one mode for the whole input (numeric, alphanumeric or
// byte), the smallest version that holds it at the asked level (never a
// higher level), and the mask with the lowest penalty (ties to the lower
// mask). The matrix record and the function-pattern drawing are shared with
// the decoder, which redraws the function patterns of a decoded version to
// know which modules carry data. Matrices are rows from the top, modules
// from the left, 1 dark; no quiet zone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavun::device::barcode::qr {

// Error-correction level, index 0 to 3 = L, M, Q, H.
enum class Ecl : uint8_t { L = 0, M = 1, Q = 2, H = 3 };
// "L", "M", "Q", "H" in any case; every other text is M.
Ecl parse_ecl(std::string_view text);
char ecl_letter(Ecl e);
uint32_t ecl_format_bits(Ecl e);  // L 01, M 00, Q 11, H 10

// Block tables of the standard, rows L, M, Q, H, columns versions 1 to 40.
uint32_t ec_blocks(int version, Ecl e);
uint32_t ec_codewords_per_block(int version, Ecl e);
uint32_t raw_data_modules(int version);
uint32_t total_codewords(int version);
// Data capacity in bits at a level.
uint32_t capacity_bits(int version, Ecl e);

inline constexpr std::string_view ALPHANUMERIC = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

using Rows = std::vector<std::vector<uint8_t>>;

struct QrMatrix {
    int size = 0;
    Rows modules;
    Rows is_function;
    static QrMatrix make(int size);
    void set_function(int row, int col, bool dark) {
        modules[row][col] = dark;
        is_function[row][col] = 1;
    }
};

struct QrSymbol {
    Rows modules;
    int version = 1;
    int mask = 0;
    Ecl ecl = Ecl::M;
};

// Alignment pattern centres of a version (the same list for rows and columns).
std::vector<int> alignment_positions(int version);
void draw_function_patterns(QrMatrix& m, int version);
// The 15 masked format bits of a level and mask.
uint32_t format_word(Ecl e, int mask);
// The 18 version bits of a version 7 to 40.
uint32_t version_word(int version);
void draw_format_bits(QrMatrix& m, Ecl e, int mask);
// Where bit k (0 least significant) of the two copies of the format word
// lies in a symbol of `size` modules: {row, column} of copy 1 (around the
// top-left finder) and of copy 2 (beside the other two).
struct Cell {
    int row, col;
};
std::array<Cell, 15> format_cells(int size, int copy);
// Visits (row, column) of every module that is not a function module, in
// the data placement order: column pairs from the right edge (the timing
// column 6 skipped), upwards and downwards in turn, the right column of a
// pair before the left one.
template <class Visit>
void for_each_data_module(const QrMatrix& m, Visit visit) {
    const int size = m.size;
    for (int right = size - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;
        const bool upward = ((right + 1) & 2) == 0;
        for (int vert = 0; vert < size; ++vert) {
            const int row = upward ? size - 1 - vert : vert;
            for (int col = right; col >= right - 1; --col)
                if (!m.is_function[row][col]) visit(row, col);
        }
    }
}
bool mask_bit(int mask, int row, int col);
void apply_mask(QrMatrix& m, int mask);
uint64_t penalty_score(const QrMatrix& m, Ecl e, int mask);

// The symbol of `data`, or "QR code: {n} bytes do not fit (level {L})".
std::variant<QrSymbol, std::string> encode(std::string_view data, Ecl e, std::optional<int> mask = std::nullopt);

struct QrDecoded {
    std::string bytes;
    std::string text;
    int version = 1;
    Ecl ecl = Ecl::M;
};
// Decodes a sampled grid of `size` rows of at least `size` modules, read as
// given (no inversion, mirroring or rotation); or one of the texts "bad
// size", "format information unreadable", "version information
// unreadable", "version does not match the size", "too many errors",
// "truncated", "bad alphanumeric".
std::variant<QrDecoded, std::string> decode_grid(const Rows& grid, int size);

// The text of decoded bytes: an ECI designator's character set when one was
// read (1 and 3 ISO-8859-1, 20 Shift_JIS, 26 UTF-8, 29 and 32 GBK), else
// valid UTF-8 as it is, else GBK or Shift_JIS as described at decode_grid.
std::string choose_text(std::string_view bytes, std::optional<uint32_t> eci, bool has_kanji);

}  // namespace tavun::device::barcode::qr
