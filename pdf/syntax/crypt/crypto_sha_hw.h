#pragma once
// SHA-256 through the processor's SHA instructions: crypto_sha2.cpp hands its blocks here when the
// processor has them.
#include <cstddef>
#include <cstdint>

namespace folaria::syntax {

// Whether this processor runs sha256_blocks_hw.
bool sha_hw_available();

// `blocks` blocks of 64 bytes from p into the state h, with the round constants k.
void sha256_blocks_hw(uint32_t h[8], const uint8_t* p, size_t blocks, const uint32_t* k);

}  // namespace folaria::syntax
