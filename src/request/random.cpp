// Random tokens for session ids and upload names, from the system's source
// only: when it cannot deliver, the call fails.
#include "request/request.h"
#include "stdlib_math/random.h"

namespace tavun::request {

std::string random_token(size_t n) {
    static constexpr char ALPHABET[] = "0123456789abcdefghijklmnopqrstuv";
    std::string bytes(n, '\0');
    stdlib_math::os_random(bytes.data(), n);
    for (char& c : bytes) c = ALPHABET[static_cast<unsigned char>(c) & 31];
    return bytes;
}

}  // namespace tavun::request
