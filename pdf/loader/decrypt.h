#pragma once
// Loading an encrypted document: raw object texts, authentication, the security state, then every
// object parsed and decrypted and the object streams expanded.
#include <optional>

#include "pdf/loader/object.h"

namespace folaria::loader {

LoaderStatus loader_security_setup(LoaderReader& reader);
// Decrypts the strings and streams of `object` in place; the first failure stops the walk.
std::optional<DecryptionError> loader_decrypt_object(const LoaderEncryptionState& state,
                                                     uint32_t number, uint16_t generation,
                                                     LoaderObject& object);

}  // namespace folaria::loader
