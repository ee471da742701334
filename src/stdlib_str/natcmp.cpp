/*
 * Compares two byte strings in natural order in one left-to-right pass, and exposes that pass as
 * two built-ins that differ only in case folding. Each built-in reads two string arguments
 * directly; any other pair goes through a text conversion inside the error boundary. The
 * comparison keeps one index per string, since digit runs of equal value can differ in length.
 */
#include "stdlib_str/natcmp.h"

#include <cstddef>

#include "cow/seam.h"
#include "errors/errors.h"
#include "tavun.h"
#include "value/pval.h"

namespace tavun::stdlib_str {

namespace {
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline unsigned char fold(unsigned char c, bool on) { return on && c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline int sign(long long d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }
}  // namespace

int natcmp(std::string_view a, std::string_view b, bool fold_case) {
    if (a.empty() || b.empty()) return sign(static_cast<long long>(a.size()) - static_cast<long long>(b.size()));
    size_t i = 0, j = 0;
    const size_t n = a.size(), m = b.size();
    while (i < n && j < m) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
        if (is_digit(x) && is_digit(y)) {
            // Both runs are measured to their ends, then leading zeros are skipped. No integer is
            // ever built, so a run of any length compares without overflow.
            size_t ei = i, ej = j;
            while (ei < n && is_digit(static_cast<unsigned char>(a[ei]))) ei++;
            while (ej < m && is_digit(static_cast<unsigned char>(b[ej]))) ej++;
            size_t si = i, sj = j;
            while (si < ei && a[si] == '0') si++;
            while (sj < ej && b[sj] == '0') sj++;
            size_t li = ei - si, lj = ej - sj;
            // "a10" against "a9" leaves 2 digits against 1, so the answer is 1. "007" and "7" both
            // leave one equal digit and the scan goes on behind the runs.
            if (li != lj) return li < lj ? -1 : 1;
            for (size_t k = 0; k < li; k++)
                if (a[si + k] != b[sj + k]) return static_cast<unsigned char>(a[si + k]) < static_cast<unsigned char>(b[sj + k]) ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        x = fold(x, fold_case);
        y = fold(y, fold_case);
        if (x != y) return x < y ? -1 : 1;
        i++;
        j++;
    }
    // At least one side is used up here, so the one with bytes left is greater: "img" against
    // "img1" gives -1.
    return sign(static_cast<long long>(n - i) - static_cast<long long>(m - j));
}

}  // namespace tavun::stdlib_str

using namespace tavun;

extern "C" {

// Two strings are compared as they are; any other argument's string form may
// run script code (an object's string conversion), so it is taken under the
// boundary.
TAVUN_API Pval tavun_fn_strnatcmp(Pval a, Pval b) {
    if (value::is_string(a) && value::is_string(b))
        return value::integer(stdlib_str::natcmp(value::string_bytes(a), value::string_bytes(b), false));
    return errors::boundary(
        [&] { return value::integer(stdlib_str::natcmp(cow::seam::text(a), cow::seam::text(b), false)); });
}

TAVUN_API Pval tavun_fn_strnatcasecmp(Pval a, Pval b) {
    if (value::is_string(a) && value::is_string(b))
        return value::integer(stdlib_str::natcmp(value::string_bytes(a), value::string_bytes(b), true));
    return errors::boundary(
        [&] { return value::integer(stdlib_str::natcmp(cow::seam::text(a), cow::seam::text(b), true)); });
}

}  // extern "C"
