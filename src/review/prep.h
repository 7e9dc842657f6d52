#pragma once
// The exchange's media preparation: what it needs of the files it takes along.

#include <expected>
#include <filesystem>
#include <string>

namespace fb::prep {

// Puts the source's content at target: an existing target is removed, then a hard link is made
// (to what a link at the source leads to), and where the volume refuses one the store's checked
// copy is made instead. The copy's error text on failure. The target's folder must exist.
std::expected<void, std::string> link_or_copy(const std::filesystem::path& source,
                                              const std::filesystem::path& target);

}  // namespace fb::prep
