// crypto/block_buffer: the input buffering every block digest shares (MD5,
// SHA-1, SHA-224/256, SHA-384/512): whole blocks go straight to the
// compression function, a partial block waits in the state's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavun::crypto {

// `State` has h[], buffer[BLOCK], buffered and total; `compress(h, data,
// blocks)` takes whole blocks.
template <size_t BLOCK, class State, class Compress>
void buffered_update(State& s, const uint8_t* data, size_t n, Compress compress) {
    // Empty input may come with a null pointer, which memcpy must not see.
    if (n == 0) return;
    s.total += n;
    if (s.buffered > 0) {
        const size_t take = BLOCK - s.buffered < n ? BLOCK - s.buffered : n;
        std::memcpy(s.buffer + s.buffered, data, take);
        s.buffered += take;
        data += take;
        n -= take;
        if (s.buffered < BLOCK) return;
        compress(s.h, s.buffer, 1);
        s.buffered = 0;
    }
    if (n >= BLOCK) {
        compress(s.h, data, n / BLOCK);
        data += n / BLOCK * BLOCK;
        n %= BLOCK;
    }
    if (n > 0) std::memcpy(s.buffer, data, n);
    s.buffered = n;
}

}  // namespace tavun::crypto
