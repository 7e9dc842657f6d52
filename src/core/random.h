#pragma once
// Unguessable tokens from the kernel's random source.

#include <cstdint>
#include <span>
#include <string>

namespace randomness {

// Fills the bytes from the kernel's random source; blocks only until its pool is ready.
void fill(std::span<std::uint8_t> out);
// 128 bits as 32 lower-case hexadecimal characters.
std::string random_hex128();

}  // namespace randomness
