// The bc number parser and the operations on two parsed numbers (split at
// the first NUL byte) at a small scale, checked against each other:
// (a + b) - b == a and a * b / b == a when b is not zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errors/errors.h"
#include "stdlib_math/bcmath.h"

using namespace tavun::stdlib_math;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    if (cut == std::string_view::npos) return 0;
    try {
        BcNum a = bc_parse(all.substr(0, cut), "bcadd", 1);
        BcNum b = bc_parse(all.substr(cut + 1), "bcadd", 2);
        uint64_t s = std::max(a.scale, b.scale);
        if (bc_write(bc_sub(bc_add(a, b, s, "bcadd"), b, s, "bcsub"), s) != bc_write(a, s)) std::abort();
        bool zero = bc_comp(b, bc_parse("0", "bccomp", 2), b.scale) == 0;
        if (!zero && bc_write(bc_div(bc_mul(a, b, a.scale + b.scale), b, a.scale, "bcdiv"), a.scale) != bc_write(a, a.scale))
            std::abort();
        (void)bc_sqrt(a.negative ? b : a, 5);
        (void)bc_pow(a, bc_parse(std::to_string(b.digits.size() % 7), "bcpow", 2), 3);
        (void)bc_powmod(a, bc_parse(std::to_string(b.digits.size() % 50), "bcpowmod", 2), b, 2);
    } catch (const tavun::errors::Raise&) {
    }
    return 0;
}
