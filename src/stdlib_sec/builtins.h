// stdlib_sec: the hashing and random built-ins of PHP over the digests behind
// one dispatcher, HMAC, PBKDF2 and CRC32 of crypto/digest.h and the random
// source.
//
// The PHP hashing and random built-ins of stdlib_sec as C++ functions: they
// take script values, return script values and raise errors::Raise; the
// exported entry points (exports.cpp) wrap them in errors::boundary. The
// shared helpers of hash, hash_file, hash_hmac, md5 and sha1 are here too.
#pragma once

#include <string>
#include <string_view>

#include "crypto/digest.h"
#include "tavun.h"

namespace tavun::stdlib_sec {

// The value's PHP string form with ASCII A-Z lowered.
std::string algo_name(Pval v);
// ValueError "{fn}(): Argument #1 ($algo) must be a valid hashing algorithm".
[[noreturn]] void invalid_algo(std::string_view fn);
// Lower-case hex of the digest, or the raw bytes when binary is truthy.
Pval digest_output(std::string_view digest, Pval binary);

// The largest output a call may ask for (random bytes, derived key bytes);
// larger requests raise instead of allocating.
inline constexpr int64_t MAX_OUTPUT_BYTES = int64_t{1} << 30;

Pval hash(Pval algo, Pval data, Pval binary);
Pval hash_algos();
Pval hash_file(Pval algo, Pval filename, Pval binary);
Pval hash_file_as(std::string_view fixed_algo, Pval filename, Pval binary);  // md5_file, sha1_file
Pval md5_file(Pval filename, Pval binary);
Pval sha1_file(Pval filename, Pval binary);
Pval hash_equals(Pval known, Pval user);
Pval md5(Pval s, Pval binary);
Pval sha1(Pval s, Pval binary);
Pval crc32_of(Pval s);
Pval short_hash(Pval algo, Pval data);  // tavun_hash
Pval hash_hmac(Pval algo, Pval data, Pval key, Pval binary);
Pval hash_pbkdf2(Pval algo, Pval password, Pval salt, Pval iterations, Pval length, Pval binary);
Pval random_bytes(Pval length);
Pval random_int(Pval min, Pval max);
Pval openssl_random_pseudo_bytes(Pval length);
// openssl_random_pseudo_bytes with its output argument: [true, bytes] (the
// output argument's current value is not read).
Pval openssl_random_pseudo_bytes_strong(Pval length, Pval strong_result);

}  // namespace tavun::stdlib_sec
