#pragma once
// The archive side of collecting (in libvorn-package.so with the package code): a zip writer
// that streams items stored and documents deflated straight into the part file, with ZIP64
// where sizes or offsets need it, and the safe unpacking of a zip archive into a new folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace collect {

struct PlannedDoc {
  std::string name;  // the entry name, already checked
  std::string text;  // the compact JSON text
};

struct PlannedItem {
  std::string src;
  std::optional<std::string> name;  // none: refused as an entry name
  bool drop = false;                // the same file already went in under this name
};

struct Failure {
  std::string src;
  std::string why;
};

struct WriteHooks {
  std::function<bool()> cancelled;
  // After each item stored whole: its position (0-based) and the item bytes so far.
  std::function<void(std::size_t index, std::uint64_t bytes)> stored;
};

struct WriteResult {
  bool ok = false;  // an archive is in the part file, finished and on the disk
  bool cancelled = false;
  std::uint64_t copied = 0;
  std::uint64_t bytes = 0;
  std::vector<Failure> failed;
};

// Writes the archive into `part` (created or truncated); `out` is the path the failures of the
// archive itself are recorded under. The part file is removed when no archive came of it.
WriteResult write_archive(const std::filesystem::path& part, const std::string& out,
                          const std::vector<PlannedDoc>& docs,
                          const std::vector<PlannedItem>& items, const WriteHooks& hooks);

struct UnzipCount {
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;
};

// Opens the archive (errors "архив не открылся: …", "это не архив: …"), asks for the folder to
// unpack into, then writes its regular files there: names that climb out, start at the root or
// hold a NUL, links and other special entries are skipped and counted; nothing is written through
// a link or over an existing file; the unpacked total stops at tools::unpack_cap of the
// archive's size. Only a regular file is opened (a pipe is refused without waiting).
std::expected<UnzipCount, std::string> unzip_into(
    const std::filesystem::path& archive,
    const std::function<std::expected<std::filesystem::path, std::string>()>& make_dir);

}  // namespace collect
