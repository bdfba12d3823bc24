#pragma once
// AES through the processor's AES instructions: the CBC loops of crypto_aes.cpp hand their blocks
// here when the processor has them. Round keys are the portable key schedule's, as bytes.
#include <cstddef>
#include <cstdint>

#include "pdf/syntax/crypt/crypto.h"

namespace folaria::syntax {

// Whether this processor runs the functions below.
bool aes_hw_available();

// CBC over `blocks` whole blocks of `in` into `out` (which may not overlap `in`).
void aes_cbc_decrypt_hw(const AesKey& key, const uint8_t* in, size_t blocks, const uint8_t iv[16],
                        uint8_t* out);
void aes_cbc_encrypt_hw(const AesKey& key, const uint8_t* in, size_t blocks, const uint8_t iv[16],
                        uint8_t* out);

}  // namespace folaria::syntax
