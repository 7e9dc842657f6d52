#pragma once
// SHA-256 (FIPS 180-4) of buffers and files, as 64 lower-case hexadecimal characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace sha256 {

using Digest = std::array<std::uint8_t, 32>;
using State = std::array<std::uint32_t, 8>;

// The running state of one digest.
struct Hasher {
  std::array<std::uint8_t, 64> block{};  // bytes received but not yet compressed
  std::size_t buffered = 0;              // bytes of block in use, 0 to 64
  std::uint64_t total = 0;               // bytes absorbed so far
  State state;                           // starts from the initial hash values

  Hasher();
};

void update(Hasher& hasher, std::span<const std::uint8_t> bytes);
void update(Hasher& hasher, std::string_view bytes);
// One 64-byte block into the eight state words.
void compress(State& state, const std::uint8_t* block);
Digest finish(Hasher hasher);
std::string hex(const Digest& digest);
// Streams the file through one 1 MiB buffer; errors are the system's error text.
std::expected<std::string, std::string> file_hex(const std::filesystem::path& path);

// The two compression roads over whole blocks; compress() takes the fast one when the CPU has
// the SHA extensions. Both are public so that tests can hold them against each other.
void compress_blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);
void compress_blocks_sha_ni(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);
bool cpu_has_sha_ni();

}  // namespace sha256
