#pragma once
// The project package: a zip archive of named text entries plus whatever else it carries
// (media), read by entry name from the archive and written whole through the atomic writer.
// This code links libzip and lives in the package module (package_module.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "src/store/projfile.h"

namespace package {

using storage::ProjectEntries;

inline constexpr const char* NOT_OPENED_TEXT = "файл не открылся: ";
inline constexpr const char* NOT_A_PACKAGE_TEXT = "это не файл задачи: ";

// The most text one read keeps in memory, over all its entries.
inline constexpr std::uint64_t TEXT_CAP = std::uint64_t{1} << 30;
// The most entries a package may hold: a project's texts and media come to a few thousand.
inline constexpr std::uint64_t ENTRY_CAP = 65536;

// The text entries of the archive at path, by name. Folder entries and entries that are not
// UTF-8 text (media) are left out; an archive of more than ENTRY_CAP entries, with an encrypted
// entry, an entry of a method other than stored or deflated, a name given twice, an entry failing
// its CRC or a text entry that inflates far beyond its compressed size is refused as a whole.
std::expected<ProjectEntries, std::string> read_zip(std::string path);

// Writes the entries as a new archive (name order, deflate at level 6, 1980-01-01 00:00, mode
// 0644), followed by the extra entries of the archive already at path that the map does not
// name, each local record (header, compressed data, data descriptor) copied as it lies, by the
// kernel where the file systems allow, with its central record moved to the new offset. The
// temporary file is read back before it replaces the old one.
std::expected<void, std::string> write_zip(std::string path, ProjectEntries entries);

// One text entry of the archive at path, read by name; nothing on any failure.
std::optional<std::string> read_member(std::string path, std::string name);

}  // namespace package
