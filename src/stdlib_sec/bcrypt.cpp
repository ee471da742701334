// bcrypt (eksblowfish) and password_hash / password_verify.
//
// The initial Blowfish tables are the fraction words of pi, computed once
// as 16·arctan(1/5) − 4·arctan(1/239) in fixed point of 1,046 32-bit words
// (three guard words at the end are dropped).
#include "stdlib_sec/bcrypt.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "errors/errors.h"
#include "stdlib_math/random.h"
#include "crypto/digest.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::stdlib_sec {

namespace {

// Turns a password, a cost and a salt into a bcrypt string, and checks a password by computing
// that string again from the fields of a stored one. The Blowfish tables come from a fixed-point
// calculation of pi, run on first use and then shared read-only. Each hash copies them, mixes key
// and salt into the copy many times over, and encrypts a fixed text with the result. The two entry
// points at the end check their arguments before any of this costly work starts.
constexpr size_t PI_WORDS = 1046;  // word 0 the integer part
// alphabet_value is the inverse of this order, so the two must change together.
constexpr char ALPHABET[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using Fixed = std::vector<uint32_t>;

// num /= d (truncating), from word `from` on (the words before are zero).
void divide(Fixed& num, uint32_t d, size_t from) {
    uint64_t rem = 0;
    for (size_t i = from; i < num.size(); ++i) {
        const uint64_t cur = (rem << 32) | num[i];
        // rem is always below d, so the quotient fits in 32 bits. The remainder starts at zero,
        // which is right only if the skipped words are zero.
        num[i] = static_cast<uint32_t>(cur / d);
        rem = cur % d;
    }
}

void add(Fixed& a, const Fixed& b) {
    uint64_t carry = 0;
    // The least significant word is the last one, so carries run from the end to the front. b must
    // be as long as a.
    for (size_t i = a.size(); i-- > 0;) {
        const uint64_t s = uint64_t{a[i]} + b[i] + carry;
        a[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
}

void subtract(Fixed& a, const Fixed& b) {
    uint64_t borrow = 0;
    for (size_t i = a.size(); i-- > 0;) {
        const uint64_t d = uint64_t{a[i]} - b[i] - borrow;
        a[i] = static_cast<uint32_t>(d);
        // A negative difference wraps in 64 bits and sets bit 32: 0 - 1 stores 0xFFFFFFFF and
        // borrows 1.
        borrow = (d >> 32) & 1;
    }
}

void shift_left(Fixed& a, int bits) {
    uint32_t carry = 0;
    for (size_t i = a.size(); i-- > 0;) {
        const uint32_t w = a[i];
        a[i] = (w << bits) | carry;
        // bits must lie between 1 and 31, since a shift by 32 would be undefined.
        carry = w >> (32 - bits);
    }
}

// arctan(1/x) = sum over h of (-1)^h / ((2h + 1) x^(2h + 1)).
Fixed arctan_inverse(uint32_t x) {
    Fixed r(PI_WORDS, 0);
    r[0] = 1;
    divide(r, x, 0);
    Fixed sum = r;
    Fixed t(PI_WORDS, 0);
    size_t lead = 0;  // words of r known to be zero
    for (uint32_t h = 1;; ++h) {
        // r goes from 1/x^(2h-1) to 1/x^(2h+1). x * x has to fit in 32 bits; for 239 it is 57121.
        divide(r, x * x, lead);
        while (lead < PI_WORDS && r[lead] == 0) ++lead;
        // The series ends once a term is zero in every word kept.
        if (lead == PI_WORDS) break;
        // t still holds the previous term, and add and subtract read all of it, so the words that
        // have since become zero must be cleared.
        std::fill(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(lead), 0u);
        std::copy(r.begin() + static_cast<std::ptrdiff_t>(lead), r.end(),
                  t.begin() + static_cast<std::ptrdiff_t>(lead));
        divide(t, 2 * h + 1, lead);
        if (h & 1)
            subtract(sum, t);
        else
            add(sum, t);
    }
    return sum;
}

BlowfishState build_blowfish_tables() {
    Fixed a = arctan_inverse(5);
    Fixed b = arctan_inverse(239);
    // Shifts by 4 and 2 multiply by 16 and 4. The minuend is about 3.158 and the other about
    // 0.017, so the subtraction cannot go below zero.
    shift_left(a, 4);
    shift_left(b, 2);
    subtract(a, b);
    BlowfishState st{};
    // Word 0 holds the 3 and is skipped, making p[0] 0x243F6A88. The S-boxes follow from word 19
    // to 1042, which leaves words 1043 to 1045 as the guard.
    for (int i = 0; i < 18; ++i) st.p[i] = a[1 + static_cast<size_t>(i)];
    for (size_t i = 0; i < 1024; ++i) st.s[i / 256][i % 256] = a[19 + i];
    return st;
}

inline uint32_t feistel(const BlowfishState& st, uint32_t x) {
    // Both additions rely on unsigned wrap-around modulo 2^32.
    return ((st.s[0][x >> 24] + st.s[1][(x >> 16) & 0xff]) ^ st.s[2][(x >> 8) & 0xff]) + st.s[3][x & 0xff];
}

inline void blowfish_encrypt(const BlowfishState& st, uint32_t& l, uint32_t& r) {
    uint32_t L = l, R = r;
    // Each pass does two rounds with the halves trading roles, which saves swapping them; the
    // crossed assignment at the end puts them in the final order.
    for (int i = 0; i < 16; i += 2) {
        L ^= st.p[i];
        R ^= feistel(st, L);
        R ^= st.p[i + 1];
        L ^= feistel(st, R);
    }
    L ^= st.p[16];
    R ^= st.p[17];
    l = R;
    r = L;
}

// The next four bytes of `data` as a big-endian word, read cyclically.
inline uint32_t stream_word(const uint8_t* data, size_t len, size_t& pos) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        w = (w << 8) | data[pos];
        // len must not be zero. For the key bytes 61 62 00 the first two words are 0x61620061 and
        // 0x62006162.
        pos = pos + 1 == len ? 0 : pos + 1;
    }
    return w;
}

void eks_expand_key(BlowfishState& st, const uint8_t* salt, const uint8_t* key, size_t key_len) {
    size_t kpos = 0;
    // The key goes into the whole P array before the first encryption, as every encryption below
    // uses all 18 entries.
    for (uint32_t& p : st.p) p ^= stream_word(key, key_len, kpos);
    uint32_t l = 0, r = 0;
    size_t spos = 0;
    auto next_pair = [&](uint32_t& a, uint32_t& b) {
        if (salt) {
            l ^= stream_word(salt, 16, spos);
            r ^= stream_word(salt, 16, spos);
        }
        // l and r carry over from pair to pair, and each result overwrites entries that the next
        // encryption already uses. The 521 encryptions thus cannot be reordered or run in
        // parallel.
        blowfish_encrypt(st, l, r);
        a = l;
        b = r;
    };
    for (int i = 0; i < 18; i += 2) next_pair(st.p[i], st.p[i + 1]);
    for (auto& box : st.s)
        for (int i = 0; i < 256; i += 2) next_pair(box[i], box[i + 1]);
}

int alphabet_value(char c) {
    if (c == '.') return 0;
    if (c == '/') return 1;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 2;
    if (c >= 'a' && c <= 'z') return c - 'a' + 28;
    if (c >= '0' && c <= '9') return c - '0' + 54;
    return -1;
}

}  // namespace

const BlowfishState& blowfish_initial_state() {
    static const BlowfishState state = build_blowfish_tables();  // a one-time guarded build
    return state;
}

std::string bcrypt_base64_encode(const uint8_t* b, size_t n) {
    std::string out;
    // A final group of one byte gives two characters and one of two bytes gives three, so 16 bytes
    // become 22 characters and 23 become 31.
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = b[i];
        const uint32_t b1 = i + 1 < n ? b[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? b[i + 2] : 0;
        out += ALPHABET[b0 >> 2];
        out += ALPHABET[((b0 & 3) << 4) | (b1 >> 4)];
        if (i + 1 < n) out += ALPHABET[((b1 & 15) << 2) | (b2 >> 6)];
        if (i + 2 < n) out += ALPHABET[b2 & 63];
    }
    return out;
}

std::optional<std::array<uint8_t, 16>> bcrypt_decode_salt(std::string_view text) {
    if (text.size() != 22) return std::nullopt;
    std::array<uint8_t, 16> out{};
    size_t n = 0;
    for (size_t i = 0; i < 22 && n < 16; i += 4) {
        int v[4] = {0, 0, 0, 0};
        // The last group has two characters, 12 bits for the one byte still missing. The low four
        // bits of the 22nd character are checked for the alphabet but otherwise dropped.
        const size_t group = i + 4 <= 22 ? 4 : 22 - i;
        for (size_t j = 0; j < group; ++j) {
            v[j] = alphabet_value(text[i + j]);
            if (v[j] < 0) return std::nullopt;
        }
        const uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                                  static_cast<uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2)),
                                  static_cast<uint8_t>(((v[2] & 3) << 6) | v[3])};
        for (int j = 0; j < 3 && n < 16; ++j) out[n++] = bytes[j];
    }
    return out;
}

std::string bcrypt(std::string_view password, int cost, const std::array<uint8_t, 16>& salt,
                   std::string_view variant) {
    // A copy, because the key schedule overwrites the tables and the shared ones must stay as
    // built.
    BlowfishState st = blowfish_initial_state();
    uint8_t key[72];
    // Bytes past the 72nd have no influence; 72 bytes are exactly the 18 words of P.
    size_t key_len = password.size() < 72 ? password.size() : 72;
    std::memcpy(key, password.data(), key_len);
    // The closing zero byte is part of the key when there is room. It also keeps an empty password
    // from giving a key of length zero.
    if (key_len < 72) key[key_len++] = 0;
    eks_expand_key(st, salt.data(), key, key_len);
    // Cost 10 means 1024 rounds of two key expansions each, and one step more doubles the work.
    const uint64_t rounds = uint64_t{1} << cost;
    for (uint64_t i = 0; i < rounds; ++i) {
        eks_expand_key(st, nullptr, key, key_len);
        // Here the salt takes the place of the key, and the null salt argument turns off the
        // mixing into l and r.
        eks_expand_key(st, nullptr, salt.data(), salt.size());
    }
    static const char MAGIC[] = "OrpheanBeholderScryDoubt";
    uint32_t words[6];
    size_t pos = 0;
    for (uint32_t& w : words) w = stream_word(reinterpret_cast<const uint8_t*>(MAGIC), 24, pos);
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 6; j += 2) blowfish_encrypt(st, words[j], words[j + 1]);
    uint8_t raw[24];
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j) raw[4 * i + j] = static_cast<uint8_t>(words[i] >> (24 - 8 * j));
    std::memset(key, 0, sizeof key);
    std::string out = "$";
    out += variant;
    out += '$';
    out += static_cast<char>('0' + cost / 10);
    out += static_cast<char>('0' + cost % 10);
    out += '$';
    out += bcrypt_base64_encode(salt.data(), salt.size());
    // One of the 24 bytes is left out by the format. Seven prefix characters, 22 of salt and 31 of
    // hash make 60.
    out += bcrypt_base64_encode(raw, 23);
    return out;
}

Pval password_hash(Pval password, Pval algo, Pval options) {
    const uint8_t at = type_code(algo);
    bool ok;
    if (at == TAVUN_T_ABSENT || at == TAVUN_T_NULL)
        ok = true;
    else if (at == TAVUN_T_INT)
        ok = value::to_int(algo) == 1;
    else {
        const std::string name = value::to_string_lossy(algo);
        ok = name == "1" || name == "2y";
    }
    if (!ok)
        errors::throw_error("ValueError", "password_hash(): Argument #2 ($algo) must be a valid password hashing algorithm");
    // Stays in force when options is not an array, or when its cost is missing or null.
    int64_t cost = 10;
    if (type_code(options) == TAVUN_T_ARRAY) {
        const Pval c = value::array_block(options)->get(value::from_str("cost"));
        if (type_code(c) != TAVUN_T_ABSENT && type_code(c) != TAVUN_T_NULL) cost = value::to_int(c);
    }
    // Checked while still 64 bits wide, so a huge value cannot turn into a valid one when narrowed
    // to int below.
    if (cost < BCRYPT_MIN_COST || cost > BCRYPT_MAX_COST)
        errors::throw_error("ValueError", "password_hash(): Argument #3 ($options) must contain a \"cost\" value "
                                          "between 4 and 31, " + std::to_string(cost) + " given");
    std::array<uint8_t, 16> salt{};
    // A fresh salt per call makes equal passwords give different hashes.
    stdlib_math::os_random(salt.data(), salt.size());
    const std::string pw = type_code(password) == TAVUN_T_ABSENT ? std::string() : value::string_arg(password);
    return value::from_string(bcrypt(pw, static_cast<int>(cost), salt, "2y"));
}

Pval password_verify(Pval password, Pval hash) {
    const std::string h = type_code(hash) == TAVUN_T_ABSENT ? std::string() : value::string_arg(hash);
    // The length test comes first, so the fixed offsets used below are all inside the string. A
    // malformed hash gives false, not an error.
    if (h.size() != 60 || h[0] != '$' || h[3] != '$' || h[6] != '$') return value::boolean(false);
    if (h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'x' && h[2] != 'y')) return value::boolean(false);
    if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return value::boolean(false);
    const int cost = (h[4] - '0') * 10 + (h[5] - '0');
    if (cost < BCRYPT_MIN_COST || cost > BCRYPT_MAX_COST) return value::boolean(false);
    const std::optional<std::array<uint8_t, 16>> salt = bcrypt_decode_salt(std::string_view(h).substr(7, 22));
    if (!salt) return value::boolean(false);
    const std::string pw = type_code(password) == TAVUN_T_ABSENT ? std::string() : value::string_arg(password);
    // Variant, cost and salt are taken from h, so with the right password the computed string
    // reproduces h as a whole.
    const std::string computed = bcrypt(pw, cost, *salt, std::string_view(h).substr(1, 2));
    return value::boolean(crypto::constant_time_equals(computed, h));
}

}  // namespace tavun::stdlib_sec
