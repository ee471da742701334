// EAN/UPC and Code 128: the encoders and the run-width decoder.
#include "device/barcode/linear.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tavun::device::barcode::linear {

namespace {

// Element widths of the digits 0 to 9 (set C order: bar, space, bar, space).
constexpr uint8_t EAN_WIDTHS[10][4] = {{3, 2, 1, 1}, {2, 2, 2, 1}, {2, 1, 2, 2}, {1, 4, 1, 1}, {1, 1, 3, 2},
                                       {1, 2, 3, 1}, {1, 1, 1, 4}, {1, 3, 1, 2}, {1, 2, 1, 3}, {3, 1, 1, 2}};
// First-digit parity of EAN-13, one bit per left-half digit (MSB first), 1 = set B.
constexpr uint8_t EAN13_PARITY[10] = {0, 11, 13, 14, 19, 25, 28, 21, 22, 26};

// Widths for symbol values 0 to 106, bar first, one decimal digit per element. The index is the
// symbol value itself for both the encoder and the decoder, so reordering entries changes what is
// written and read. Entries 103 to 105 start sets A, B and C; 106 is the stop pattern, the one
// entry with seven elements.
constexpr const char* C128[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

// Evaluated at build time by the static_assert below. It catches a mistyped width that alters a
// sum or an element count; two swapped entries, or two swapped digits inside one entry, keep both
// and pass.
constexpr bool c128_table_ok() {
    for (int v = 0; v < 107; ++v) {
        int sum = 0, n = 0;
        for (const char* p = C128[v]; *p; ++p, ++n) sum += *p - '0';
        if (sum != (v == 106 ? 13 : 11) || n != (v == 106 ? 7 : 6)) return false;
    }
    return true;
}
static_assert(c128_table_ok());

// Takes digits without the check digit. The weights run 3, 1, 3, 1 from the last digit leftwards,
// so one loop serves 7 and 12 data digits. For 1234567 the sum is 21 + 6 + 15 + 4 + 9 + 2 + 3 = 60
// and the result is 0; the outer % 10 turns a 10 into 0.
int check_digit(std::string_view data) {
    int sum = 0, w = 3;
    for (size_t i = data.size(); i-- > 0; w = 4 - w) sum += (data[i] - '0') * w;
    return (10 - sum % 10) % 10;
}

void put(Modules& m, std::string_view bits) {
    for (char c : bits) m.push_back(c == '1');
}

// Elements alternating from `first_bar`.
void put_widths(Modules& m, const uint8_t* w, int n, bool first_bar, bool reversed = false) {
    // Reversing changes the order in which widths are read, not the colour of the first element.
    // Digit 0 starting with a space gives 0001101 as stored and 0100111 reversed.
    bool bar = first_bar;
    for (int i = 0; i < n; ++i, bar = !bar) m.insert(m.end(), w[reversed ? n - 1 - i : i], bar ? 1 : 0);
}

// Guard of n equal elements: every |run - X| <= 0.7 X and sum / total <= limit.
bool guard(std::span<const uint32_t> r, size_t at, size_t n, double limit) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) total += r[at + i];
    // Requires at least one pixel per element, which also keeps total and x from being zero in the
    // divisions below. The caller must have made sure that at + n runs exist.
    if (total < static_cast<double>(n)) return false;
    double x = total / static_cast<double>(n), dev = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = std::fabs(r[at + i] - x);
        // One element too far off rejects the guard even if the average would pass. Runs 2, 3, 2
        // have x = 2.33 and deviations adding up to 1.33, so they score 1.33 / 7 = 0.19.
        if (d > 0.7 * x) return false;
        dev += d;
    }
    return dev / total <= limit;
}

// The digit stays -1 when nothing fits. The score is the summed deviation divided by the total
// width, so lower is better and matches from set A and set B can be compared directly.
struct DigitMatch {
    int digit = -1;
    double score = 0;
};

// The best digit for four runs in the given element order (reversed = set B).
DigitMatch match_digit(std::span<const uint32_t> r, size_t at, bool reversed) {
    double total = 0;
    for (size_t i = 0; i < 4; ++i) total += r[at + i];
    DigitMatch best;
    // A digit is seven modules wide, so fewer than seven pixels would leave less than one pixel
    // per module.
    if (total < 7) return best;
    double m = total / 7;
    for (int d = 0; d < 10; ++d) {
        double score = 0;
        bool ok = true;
        for (int i = 0; i < 4 && ok; ++i) {
            double w = EAN_WIDTHS[d][reversed ? 3 - i : i];
            double dev = std::fabs(r[at + static_cast<size_t>(i)] - m * w);
            if (dev > 0.7 * m * std::max(w, 1.0)) ok = false;
            score += dev;
        }
        if (!ok) continue;
        score /= total;
        if (score >= 0.4) continue;
        // The strict comparison leaves a tie with the lower digit.
        if (best.digit < 0 || score < best.score) best = {d, score};
    }
    return best;
}

std::optional<LinearHit> try_ean(std::span<const uint32_t> r, size_t s, bool thirteen) {
    // Number of runs from the first guard bar to the last: 3 + 24 + 5 + 24 + 3 for thirteen
    // digits, 3 + 16 + 5 + 16 + 3 for eight. With this checked once, the fixed offsets below stay
    // inside r.
    const size_t need = thirteen ? 59 : 43;
    if (r.size() < s + need) return std::nullopt;
    const int left = thirteen ? 6 : 4;
    std::string digits;
    int parity = 0;
    size_t p = s + 3;
    for (int i = 0; i < left; ++i, p += 4) {
        DigitMatch a = match_digit(r, p, false);
        int bit = 0;
        if (thirteen) {
            DigitMatch b = match_digit(r, p, true);
            // Set B has to be strictly better; on a tie the digit stays in set A with bit 0.
            if (b.digit >= 0 && (a.digit < 0 || b.score < a.score)) {
                a = b;
                bit = 1;
            }
        }
        if (a.digit < 0) return std::nullopt;
        // The leftmost digit ends up in the highest of the six bits, the order EAN13_PARITY uses.
        // For EAN-8 the value stays 0 and is not looked at.
        parity = parity << 1 | bit;
        digits += static_cast<char>('0' + a.digit);
    }
    if (!guard(r, p, 5, 0.35)) return std::nullopt;
    p += 5;
    for (int i = 0; i < left; ++i, p += 4) {
        // Right half: bar first; the matcher's element order is the same widths.
        DigitMatch c = match_digit(r, p, false);
        if (c.digit < 0) return std::nullopt;
        digits += static_cast<char>('0' + c.digit);
    }
    if (!guard(r, p, 3, 0.35)) return std::nullopt;
    if (thirteen) {
        // The first digit has no bars of its own and is recovered from the sets chosen for the
        // left half: parity 19 (binary 010011) means a first digit of 4.
        int first = -1;
        for (int d = 0; d < 10; ++d)
            if (EAN13_PARITY[d] == parity) first = d;
        if (first < 0) return LinearHit{"", nullptr, 0, 0};  // ends the EAN search at s
        digits.insert(digits.begin(), static_cast<char>('0' + first));
    }
    std::string_view all = digits;
    if (check_digit(all.substr(0, all.size() - 1)) != all.back() - '0') return std::nullopt;
    LinearHit hit;
    hit.start_run = s;
    hit.end_run = s + need;
    if (!thirteen) {
        hit.text = digits;
        hit.format = "ean8";
    } else if (digits[0] == '0') {
        // A leading zero means UPC-A, reported with twelve digits. Dropping the zero leaves the
        // check digit valid, since a zero adds nothing to the sum.
        hit.text = digits.substr(1);
        hit.format = "upca";
    } else {
        hit.text = digits;
        hit.format = "ean13";
    }
    return hit;
}

// Needs six runs from `at` and yields 0 to 105. The stop pattern has seven elements and is tested
// separately in try_code128.
std::optional<int> match_code128_symbol(std::span<const uint32_t> r, size_t at) {
    double total = 0;
    for (size_t i = 0; i < 6; ++i) total += r[at + i];
    if (total < 11) return std::nullopt;
    double m = total / 11;
    int best = -1;
    double best_score = 0;
    for (int v = 0; v <= 105; ++v) {
        double score = 0;
        bool ok = true;
        for (int i = 0; i < 6 && ok; ++i) {
            double w = C128[v][i] - '0';
            double dev = std::fabs(r[at + static_cast<size_t>(i)] - m * w);
            if (dev > 0.7 * m * w) ok = false;
            score += dev;
        }
        if (!ok) continue;
        score /= total;
        if (score >= 0.3) continue;
        if (best < 0 || score < best_score) {
            best = v;
            best_score = score;
        }
    }
    if (best < 0) return std::nullopt;
    return best;
}

// Expects the values between the start symbol and the check symbol. A start value (103 to 105)
// among them makes the whole text invalid.
std::optional<std::string> code128_text(int start, std::span<const int> values) {
    enum Set { A, B, C };
    Set set = start == 103 ? A : start == 104 ? B : C;
    bool shift = false;
    std::string out;
    for (int v : values) {
        if (set == C) {
            if (v < 100) {
                // In set C a value is a pair of digits, with the leading zero kept: 7 gives "07".
                out += static_cast<char>('0' + v / 10);
                out += static_cast<char>('0' + v % 10);
            } else if (v == 100) {
                set = B;
            } else if (v == 101) {
                set = A;
            } else if (v != 102) {
                return std::nullopt;
            }
            continue;
        }
        Set now = set;
        // A shift lends the other set to one value. `set` itself is untouched, so the value after
        // that is read in the old set again.
        if (shift) {
            now = set == A ? B : A;
            shift = false;
        }
        if (v < 96) {
            // Set B covers bytes 32 to 127. Set A maps values below 64 to bytes 32 to 95 and the
            // rest to control bytes 0 to 31, so value 65 is 'a' in set B and byte 1 in set A.
            if (now == B)
                out += static_cast<char>(v + 32);
            else
                out += static_cast<char>(v < 64 ? v + 32 : v - 64);
        } else if (v == 98) {
            shift = true;
        } else if (v == 99) {
            set = C;
        } else if (v == 100) {
            // 100 switches sets when read in set A and is ignored in set B; 101 below is the
            // mirror case.
            if (now == A) set = B;
        } else if (v == 101) {
            if (now == B) set = A;
        } else if (v == 96 || v == 97 || v == 102) {
            // FNC3, FNC2, FNC1: skipped.
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<LinearHit> try_code128(std::span<const uint32_t> r, size_t s) {
    if (r.size() < s + 6) return std::nullopt;
    std::optional<int> start = match_code128_symbol(r, s);
    if (!start || *start < 103) return std::nullopt;
    double total = 0;
    for (size_t i = 0; i < 6; ++i) total += r[s + i];
    const double m = total / 11;
    // The light run before the start must be at least five modules wide. Reading r[s - 1] requires
    // s to be 1 or more, which decode_runs ensures.
    if (r[s - 1] < 5 * m) return std::nullopt;
    constexpr uint8_t STOP[7] = {2, 3, 3, 1, 1, 1, 2};
    std::vector<int> values;
    // The stop is tried before a data symbol at each position. Steps of six runs keep p on a dark
    // run.
    for (size_t p = s + 6;; p += 6) {
        if (p + 7 <= r.size()) {
            double t7 = 0;
            for (size_t i = 0; i < 7; ++i) t7 += r[p + i];
            // Width is measured with the start symbol's module size. A data symbol plus the next
            // bar also spans 12 modules or more, so width alone cannot tell them apart and the
            // seven elements are compared next.
            bool stop = std::fabs(t7 - 13 * m) <= 1.5 * m && t7 >= 13;
            if (stop) {
                double z = t7 / 13, dev = 0;
                for (size_t i = 0; i < 7 && stop; ++i) {
                    double d = std::fabs(r[p + i] - z * STOP[i]);
                    if (d > 0.7 * z * STOP[i]) stop = false;
                    dev += d;
                }
                stop = stop && dev / t7 < 0.25 && (p + 7 == r.size() || r[p + 7] >= 5 * m);
            }
            if (stop) {
                // The last value is the check symbol, so at least one data value must come before
                // it.
                if (values.size() < 2) return std::nullopt;
                int check = values.back();
                values.pop_back();
                int sum = *start;  // modulo 103 as it grows, as the encoder keeps it
                // Start 105 with the single value 12 gives (105 + 1 * 12) % 103 = 14, which the
                // check symbol must equal.
                for (size_t i = 0; i < values.size(); ++i)
                    sum = static_cast<int>((sum + (i + 1) % 103 * values[i]) % 103);
                if (sum != check) return std::nullopt;
                std::optional<std::string> text = code128_text(*start, values);
                if (!text) return std::nullopt;
                return LinearHit{std::move(*text), "code128", s, p + 7};
            }
        }
        if (p + 6 > r.size()) return std::nullopt;
        std::optional<int> v = match_code128_symbol(r, p);
        if (!v) return std::nullopt;
        values.push_back(*v);
    }
}

}  // namespace

std::variant<EanPattern, std::string> encode_ean(std::string_view text) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    for (char c : text)
        if (c < '0' || c > '9') return std::string("EAN: digits only");
    std::string digits(text);
    // Eleven digits are UPC-A without its check digit, and the zero makes them EAN-13 data. Twelve
    // digits count as EAN-13 lacking the check digit, so a UPC-A number that already has one must
    // arrive with a zero in front.
    if (digits.size() == 11) digits.insert(digits.begin(), '0');
    size_t n = digits.size();
    if (n != 7 && n != 8 && n != 12 && n != 13) return std::string("EAN: 8 or 13 digits (7 / 12 without the check digit)");
    bool with_check = n == 8 || n == 13;
    std::string data = with_check ? digits.substr(0, n - 1) : digits;
    int check = check_digit(data);
    if (with_check && digits.back() - '0' != check)
        return "EAN: wrong check digit (expected " + std::to_string(check) + ")";
    // Here data has 7 or 12 digits in either case, so the result has 8 or 13.
    digits = data + static_cast<char>('0' + check);
    EanPattern out;
    Modules& m = out.modules;
    put(m, "101");
    if (digits.size() == 13) {
        int parity = EAN13_PARITY[digits[0] - '0'];
        for (int i = 1; i <= 6; ++i) {
            // The first digit is not drawn; it picks the set of the next six. For 4 the parity is
            // 010011, so the digits at indices 2, 5 and 6 use set B.
            bool b = (parity >> (6 - i)) & 1;
            put_widths(m, EAN_WIDTHS[digits[static_cast<size_t>(i)] - '0'], 4, false, b);
        }
        put(m, "01010");
        for (int i = 7; i <= 12; ++i) put_widths(m, EAN_WIDTHS[digits[static_cast<size_t>(i)] - '0'], 4, true);
    } else {
        for (int i = 0; i < 4; ++i) put_widths(m, EAN_WIDTHS[digits[static_cast<size_t>(i)] - '0'], 4, false);
        put(m, "01010");
        for (int i = 4; i < 8; ++i) put_widths(m, EAN_WIDTHS[digits[static_cast<size_t>(i)] - '0'], 4, true);
    }
    put(m, "101");
    out.digits = std::move(digits);
    return out;
}

std::variant<Modules, std::string> encode_code128(std::string_view text) {
    // Set C stores two digits per symbol and is used when the whole text allows it: "1234" becomes
    // the values 12 and 34, while "123" takes three set B symbols.
    bool set_c = !text.empty() && text.size() % 2 == 0;
    for (char c : text)
        if (c < '0' || c > '9') set_c = false;
    std::vector<int> values;
    int start = set_c ? 105 : 104;
    if (set_c) {
        for (size_t i = 0; i < text.size(); i += 2) values.push_back((text[i] - '0') * 10 + (text[i + 1] - '0'));
    } else {
        for (unsigned char c : text) {
            if (c < 32 || c > 127) return std::string("Code 128: ASCII 32-127 only");
            values.push_back(c - 32);
        }
    }
    // The check sum is kept modulo 103 as it grows: the weights rise with
    // the length, and a plain sum of a few thousand characters overflowed.
    int sum = start;
    for (size_t i = 0; i < values.size(); ++i) sum = static_cast<int>((sum + (i + 1) % 103 * values[i]) % 103);
    Modules m;
    auto symbol = [&](int v) {
        bool bar = true;
        for (const char* p = C128[v]; *p; ++p, bar = !bar) m.insert(m.end(), static_cast<size_t>(*p - '0'), bar ? 1 : 0);
    };
    symbol(start);
    for (int v : values) symbol(v);
    // The remainder matters for an empty text, where sum is still the start value 104 and the
    // check symbol is 1.
    symbol(sum % 103);
    symbol(106);
    return m;
}

std::vector<LinearHit> decode_runs(std::span<const uint32_t> r) {
    std::vector<LinearHit> hits;
    if (r.size() < 5) return hits;
    size_t s = 1;
    while (s + 3 < r.size()) {
        std::optional<LinearHit> hit;
        // The light run on the left must be five times the mean guard element: guard bars of 3
        // pixels need 15 light pixels.
        if (guard(r, s, 3, 0.3) && r[s - 1] >= 5.0 * ((r[s] + r[s + 1] + r[s + 2]) / 3.0)) {
            hit = try_ean(r, s, true);
            if (hit && !hit->format) {
                hit.reset();  // parity matched no first digit: EAN-8 is not tried
            } else if (!hit) {
                hit = try_ean(r, s, false);
            }
        }
        // Also reached after the parity case above, since the reset leaves hit empty.
        if (!hit) hit = try_code128(r, s);
        if (hit) {
            // end_run is the light run behind the symbol, so one more is a dark run again and s
            // stays odd. That light run can still serve as the next symbol's left margin.
            s = hit->end_run + 1;
            hits.push_back(std::move(*hit));
        } else {
            s += 2;
        }
    }
    return hits;
}

}  // namespace tavun::device::barcode::linear
