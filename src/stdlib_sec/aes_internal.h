// The two forms behind stdlib_sec/aes.h: the portable constant-time one
// (aes.cpp) and the one on the processor's AES and carry-less multiply
// instructions (aes_ni.cpp, compiled for that target alone and called only
// when the processor reports it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavun::stdlib_sec::aes_hw {

// Processor support for AES, PCLMULQDQ, SSSE3 and SSE4.1, probed once.
bool supported();

// Whether the 512-bit forms (VAES, VPCLMULQDQ) may be used where present;
// tests turn them off to run the 128-bit instruction paths on long inputs.
void allow_wide_registers(bool allowed);

void make_decryption_keys(const uint8_t enc[15][16], int rounds, uint8_t dec[15][16]);
void encrypt_block(const uint8_t enc[15][16], int rounds, uint8_t block[16]);
void decrypt_block(const uint8_t dec[15][16], int rounds, uint8_t block[16]);
// out = in XOR keystream of `len` bytes; `counter` advanced once per chunk.
void ctr_xor(const uint8_t enc[15][16], int rounds, uint8_t counter[16], const uint8_t* in, uint8_t* out,
             size_t len, bool inc32);
// y = (y XOR block_i) * H over `blocks` whole 16-byte blocks.
void ghash_blocks(const uint8_t h[16], uint8_t y[16], const uint8_t* data, size_t blocks);

}  // namespace tavun::stdlib_sec::aes_hw
