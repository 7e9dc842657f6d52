#pragma once
// Flat unpacking of release archives: only programs and libraries are taken, each written
// straight into the destination folder under its own file name, whatever folder held it. Zip
// through libzip, gzip-compressed tar through libarchive; both live in the module
// libvorn-unpack.so, loaded on the first unpack, so a start maps neither library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

// Whether a member is taken, on its lower-case last path component. Shared libraries (".so",
// ".so.N", ".so.N.M…", ".dylib") always are. Without a wanted name so is every name without a dot
// except the documents (changelog, license, copying, authors, readme, notice); with one, only
// that program besides the libraries.
bool keep_member(std::string_view lower_name, const std::optional<std::string>& wanted);

// The most an archive of archive_size bytes may unpack to: a hundred times its size, and at
// least 64 MiB. Programs and libraries pack to a third or so of their size and documents to a
// few times less; a bomb packs to a thousandth. Every unpacking of the program keeps to it.
std::uint64_t unpack_cap(std::uint64_t archive_size);
// The refusal of an unpacking that passed its cap.
std::string unpack_cap_text(std::uint64_t cap);

// The number of files written into dest (which must exist), or an error text. Members whose path
// is absolute or climbs out with ".." are skipped; nothing is written outside dest, and a name
// already in dest is replaced, never written through (a link there is removed first). The
// archive must be a regular file (a pipe is refused without waiting), and the unpacking stops
// at unpack_cap of its size.
std::expected<std::uint64_t, std::string> unpack_flat_only(
    const std::filesystem::path& zip, const std::filesystem::path& dest,
    const std::optional<std::string>& wanted);
// The same for a .tar.gz. Links are kept as links only when they point at a plain name beside
// them (which flattening keeps beside them); links elsewhere, devices and fifos are skipped.
std::expected<std::uint64_t, std::string> unpack_tar_flat(const std::filesystem::path& tgz,
                                                          const std::filesystem::path& dest,
                                                          const std::optional<std::string>& wanted);

// The module's table.
struct UnpackApi {
  std::expected<std::uint64_t, std::string> (*zip)(const std::filesystem::path& zip,
                                                   const std::filesystem::path& dest,
                                                   const std::optional<std::string>& wanted);
  std::expected<std::uint64_t, std::string> (*tar)(const std::filesystem::path& tgz,
                                                   const std::filesystem::path& dest,
                                                   const std::optional<std::string>& wanted);
};

}  // namespace tools

extern "C" const tools::UnpackApi* vorn_unpack_api();
