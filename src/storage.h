#pragma once
// Storage: the atomic file writer (more of the storage root comes with its own module parts).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace storage {

// Writes the whole file or nothing: a temporary ".tmp" + 6 random letters or digits in the
// same folder (exclusive, 0600), flushed to disk, renamed over the target, folder flushed.
std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes);
std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes);

// "<description> (os error N)", the system's error text.
std::string os_error(int err);

}  // namespace storage
