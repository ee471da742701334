// hash, hash_file, hash_algos, hash_equals, md5, sha1 and their _file forms,
// crc32, hash_hmac, hash_pbkdf2 and the random built-ins.
#include "stdlib_math/random.h"
#include "stdlib_sec/builtins.h"

#include <cerrno>
#include <cmath>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "diag/diag.h"
#include "errors/errors.h"
#include "value/convert.h"
#include "ops/arguments.h"
#include "crypto/hash_context.h"
#include "stdlib_io/files.h"
#include "stdlib_sec/random.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_sec {

namespace {

bool absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT; }

Pval bytes_value(std::string_view s) { return value::from_str(s); }

// Streams a file through a digest state in fixed-size pieces. False when the
// path cannot be opened or read (missing, a directory, no permission).
bool digest_file(const std::string& path, crypto::DigestState& state) {
    // Through the place the sandbox walked: a link swapped in after the
    // check is never followed.
    int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // On the heap: a thread-local buffer would take 64 KiB of every
    // thread's stack for thread-local storage.
    std::vector<uint8_t> buf(size_t{1} << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal interrupted the read before it delivered data, so the same read is simply tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Opening a directory read-only can succeed, and the failure then shows up at this
            // read. Pieces read earlier are already in the state, so on false the caller must not
            // use its digest.
            ok = false;
            break;
        }
        if (n == 0) break;
        state.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// fn_for_errors appears only in the null-byte message. The later warning and the unknown-algorithm
// error name hash_file whatever the caller passed.
Pval file_digest(std::string_view fn_for_errors, const std::string& name, Pval filename, Pval binary) {
    const std::string path = value::to_string_lossy(filename);
    // A C path ends at its first null byte, so a name with one inside could open a different file
    // from the one the script named.
    if (path.find('\0') != std::string::npos)
        errors::throw_error("ValueError", std::string(fn_for_errors) +
                                              "(): Argument #2 ($filename) must not contain any null bytes");
    // The sandbox judges the path as every file built-in does; a refused
    // path reads as a file that cannot be read (the same warning, false),
    // before the algorithm is looked at.
    const bool refused = stdlib_io::refused_silently(path, sandbox::Access::Read);
    // The algorithm is checked only once the file could be read.
    std::optional<crypto::Algo> a = crypto::algo_of(name);
    // Md5 only fills the place of an unknown algorithm, so that the file can be read first. Its
    // digest never gets out: the test of a below raises before finish is called.
    crypto::DigestState state(a.value_or(crypto::Algo::Md5));
    // A refused path short-circuits here and is never opened. A path that is both unreadable and
    // paired with an unknown algorithm gives the warning and false, not a ValueError.
    if (refused || !digest_file(path, state)) {
        diag::warning("hash_file(" + path + "): Failed to open stream: No such file or directory");
        return value::boolean(false);
    }
    if (!a) invalid_algo("hash_file");
    return digest_output(state.finish(), binary);
}

[[noreturn]] void not_cryptographic(const std::string& name) {
    errors::throw_error("ValueError", "hash_hmac(): Argument #1 ($algo) must be a valid cryptographic hashing "
                                      "algorithm, \"" + name + "\" given");
}

int64_t checked_length(std::string_view fn, int64_t n) {
    // The limit itself is allowed: 2^30 passes and 2^30 + 1 raises. Only the upper end is tested,
    // so callers deal with zero and negative lengths beforehand.
    if (n > MAX_OUTPUT_BYTES)
        errors::throw_error("ValueError", std::string(fn) + "(): Argument #1 ($length) must be less than or equal to " +
                                              std::to_string(MAX_OUTPUT_BYTES));
    return n;
}

Pval random_string(int64_t n) {
    // The cast needs n to be non-negative. Both callers have already turned away anything below 1.
    std::string out(static_cast<size_t>(n), '\0');
    stdlib_math::os_random(out.data(), out.size());
    return value::from_string(std::move(out));
}

}  // namespace

std::string algo_name(Pval v) {
    std::string s = value::to_string_lossy(v);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void invalid_algo(std::string_view fn) {
    errors::throw_error("ValueError", std::string(fn) + "(): Argument #1 ($algo) must be a valid hashing algorithm");
}

Pval digest_output(std::string_view digest, Pval binary) {
    // An omitted argument arrives as the absent marker. It is tested first, so is_truthy is only
    // asked about a value the script really passed, and omission means hex.
    if (!absent(binary) && value::is_truthy(binary)) return bytes_value(digest);
    return value::from_string(crypto::hex_encode(digest));
}

Pval hash(Pval algo, Pval data, Pval binary) {
    const std::string name = algo_name(algo);
    // The data is converted before the algorithm is looked up, so whatever the conversion raises
    // comes ahead of the unknown-algorithm error.
    const value::PhpBytes bytes = value::to_php_bytes(data);
    std::optional<crypto::Algo> a = crypto::algo_of(name);
    if (!a) invalid_algo("hash");
    return digest_output(crypto::digest(*a, bytes.bytes()), binary);
}

Pval hash_algos() {
    TavunArray list = TavunArray::with_capacity(crypto::algorithm_names().size());
    for (std::string_view n : crypto::algorithm_names()) list.push(bytes_value(n));
    return value::from_array(list);
}

Pval hash_file(Pval algo, Pval filename, Pval binary) {
    return file_digest("hash_file", algo_name(algo), filename, binary);
}

Pval hash_file_as(std::string_view fixed_algo, Pval filename, Pval binary) {
    // md5_file(filename) has its filename first; its null-byte error names
    // argument 1 like PHP's.
    const std::string path = value::to_string_lossy(filename);
    // Runs before file_digest's own null-byte test, which would name argument 2. Here the filename
    // is the script's first argument.
    if (path.find('\0') != std::string::npos)
        errors::throw_error("ValueError", std::string(fixed_algo) +
                                              "_file(): Argument #1 ($filename) must not contain any null bytes");
    // The name skips algo_name, so fixed_algo must already be spelled in lower case, as md5_file
    // and sha1_file do.
    return file_digest("hash_file", std::string(fixed_algo), filename, binary);
}

Pval md5_file(Pval filename, Pval binary) { return hash_file_as("md5", filename, binary); }
Pval sha1_file(Pval filename, Pval binary) { return hash_file_as("sha1", filename, binary); }

Pval hash_equals(Pval known, Pval user) {
    // No conversion is made here: an integer or null raises instead of being compared by its
    // string form. If both arguments are wrong, the error names the first.
    if (type_code(known) != TAVUN_T_STRING)
        errors::throw_error("TypeError", "hash_equals(): Argument #1 ($known_string) must be of type string, " +
                                             ops::value_type_name(known) + " given");
    if (type_code(user) != TAVUN_T_STRING)
        errors::throw_error("TypeError", "hash_equals(): Argument #2 ($user_string) must be of type string, " +
                                             ops::value_type_name(user) + " given");
    return value::boolean(crypto::constant_time_equals(value::string_bytes(known), value::string_bytes(user)));
}

Pval md5(Pval s, Pval binary) { return digest_output(crypto::digest(crypto::Algo::Md5, value::to_php_bytes(s).bytes()), binary); }
Pval sha1(Pval s, Pval binary) { return digest_output(crypto::digest(crypto::Algo::Sha1, value::to_php_bytes(s).bytes()), binary); }

Pval crc32_of(Pval s) { return value::integer(static_cast<int64_t>(crypto::crc32(value::to_php_bytes(s).bytes()))); }

Pval short_hash(Pval algo, Pval data) {
    // The same dispatcher as hash(): every one of the twelve names gives its
    // own digest, and an unknown name is refused as hash() refuses it.
    return hash(algo, data, value::boolean(false));
}

Pval hash_hmac(Pval algo, Pval data, Pval key, Pval binary) {
    const std::string name = algo_name(algo);
    // rfind with position 0 can match only at the start, so this is a prefix test. It refuses
    // these checksum families by name, whether or not algo_of knows them, and before key and data
    // are converted.
    if (name.rfind("crc", 0) == 0 || name.rfind("fnv", 0) == 0 || name.rfind("adler", 0) == 0)
        not_cryptographic(name);
    const value::PhpBytes k = value::to_php_bytes(key);
    const value::PhpBytes d = value::to_php_bytes(data);
    std::optional<crypto::Algo> a = crypto::algo_of(name);
    // A name that is simply unknown gets the same message as a checksum, but only after key and
    // data have been converted.
    if (!a) not_cryptographic(name);
    return digest_output(crypto::hmac(*a, k.bytes(), d.bytes()), binary);
}

Pval hash_pbkdf2(Pval algo, Pval password, Pval salt, Pval iterations, Pval length, Pval binary) {
    const std::string name = crypto::digest_or_throw("hash_pbkdf2", value::to_string_lossy(algo));
    // Dereferenced without a test, so it depends on digest_or_throw raising for every name that
    // algo_of does not know.
    const crypto::Algo a = *crypto::algo_of(name);
    const bool iter_missing = value::is_nullish(iterations);
    // Infinity and NaN have no integer value. They are refused by this flag, whatever to_int makes
    // of them.
    const bool iter_bad_float = type_code(iterations) == TAVUN_T_FLOAT &&
                                !std::isfinite(value::float_of(iterations));
    const int64_t iter = iter_missing ? 0 : value::to_int(iterations);
    // An omitted or null count is reported as one below 1, with the same message.
    if (iter_missing || iter_bad_float || iter < 1)
        errors::throw_error("ValueError", "hash_pbkdf2(): Argument #4 ($iterations) must be greater than 0");
    const bool raw = !absent(binary) && value::is_truthy(binary);
    const size_t l = crypto::digest_length(a);
    // Zero, whether given or from an omitted argument, asks for the whole digest length.
    const int64_t len = value::is_nullish(length) ? 0 : value::to_int(length);
    if (len < 0)
        errors::throw_error("ValueError", "hash_pbkdf2(): Argument #5 ($length) must be greater than or equal to 0");
    // Checked before any key is derived, so an oversized request costs no iterations and no
    // allocation.
    if (len > MAX_OUTPUT_BYTES)
        errors::throw_error("ValueError", "hash_pbkdf2(): Argument #5 ($length) must be less than or equal to " +
                                              std::to_string(MAX_OUTPUT_BYTES));
    const value::PhpBytes pw = value::to_php_bytes(password);
    const value::PhpBytes sa = value::to_php_bytes(salt);
    // length counts characters of the result, so hex output needs half as many bytes, rounded up.
    // For hex and length 5, 3 bytes are derived; raw output with length 5 derives 5. Length 0
    // derives l bytes, which print as 2 * l hex digits.
    const size_t n = len == 0 ? l : raw ? static_cast<size_t>(len) : (static_cast<size_t>(len) + 1) / 2;
    const std::string derived = crypto::pbkdf2(a, pw.bytes(), sa.bytes(), iter, n);
    if (raw) return bytes_value(derived);
    std::string text = crypto::hex_encode(derived);
    // Cuts the extra digit of an odd length: 3 bytes make 6 hex digits, of which 5 are kept.
    if (len > 0) text.resize(static_cast<size_t>(len));
    return value::from_string(std::move(text));
}

Pval random_bytes(Pval length) {
    const int64_t n = value::is_nullish(length) ? 0 : value::to_int(length);
    // Null counts as 0 and so raises as well. This is where the function parts from
    // openssl_random_pseudo_bytes, which answers such lengths with an empty string.
    if (n < 1) errors::throw_error("ValueError", "random_bytes(): Argument #1 ($length) must be greater than 0");
    return random_string(checked_length("random_bytes", n));
}

Pval openssl_random_pseudo_bytes(Pval length) {
    const int64_t n = value::is_nullish(length) ? 0 : value::to_int(length);
    // Also keeps zero and negative lengths away from random_string, whose cast would turn -1 into
    // a huge size.
    if (n < 1) return value::from_str("");
    return random_string(checked_length("openssl_random_pseudo_bytes", n));
}

Pval openssl_random_pseudo_bytes_strong(Pval length, Pval) {
    Pval bytes = openssl_random_pseudo_bytes(length);
    // The flag is a constant true, also when a length below 1 gave the empty string.
    return value::list_from_values({value::boolean(true), bytes});
}

Pval random_int(Pval min, Pval max) {
    const int64_t lo = value::to_int(min);
    const int64_t hi = value::to_int(max);
    // Equal bounds pass. Both are converted first, so the comparison is between the integers and
    // not the script values.
    if (hi < lo)
        errors::throw_error("ValueError",
                            "random_int(): Argument #1 ($min) must be less than or equal to argument #2 ($max)");
    return value::integer(random_range(lo, hi));
}

}  // namespace tavun::stdlib_sec
