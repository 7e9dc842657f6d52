#pragma once
// Unguessable tokens from the kernel's random source.

#include <string>

namespace randomness {

// 128 bits as 32 lower-case hexadecimal characters; blocks only until the kernel's pool is ready.
std::string random_hex128();

}  // namespace randomness
