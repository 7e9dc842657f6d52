#pragma once
// File copies that replace their target only once the whole content is there.

#include <expected>
#include <filesystem>
#include <string>

namespace copyjob {

// Copies content, permission bits and time stamps through "<target>.XXXXXX.vornpart" (a fresh
// name, made exclusively) in the target's folder, then renames it over the target; the partial file
// is removed when the copy fails. The target's folder must exist. Errors are the system's error
// text.
std::expected<void, std::string> copy_file(const std::filesystem::path& source,
                                           const std::filesystem::path& target);

}  // namespace copyjob
