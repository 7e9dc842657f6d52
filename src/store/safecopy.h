#pragma once
// The one checked file copy: a copy replaces its target only once the whole content is there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace safecopy {

// Sees the source's size when it is opened, then every piece as it is copied, in order (a digest
// taken on the way, say). Pieces of a large file come on a thread of the copy's own, and all have
// come when the copy returns.
struct PieceSink {
  std::function<void(std::uint64_t size)> opened;
  std::function<void(std::span<const std::uint8_t>)> piece;
};

// A finished copy under its temporary name, not yet in place.
struct Part {
  std::filesystem::path path;
  std::uint64_t size = 0;    // the source's size when it was opened
  std::uint64_t copied = 0;  // the bytes copied: another number when the source changed meanwhile
};

// Copies content, permission bits and time stamps of a regular file into
// "<target>.XXXXXX.vornpart" (a fresh name, made exclusively) in the target's folder, reading the
// source once and handing each piece to the sink. The part is removed on every failure. The caller
// renames the part or removes it. `naming` hears each part name before it is tried (a folder
// watcher's filter learns it before the file appears).
std::expected<Part, std::string> copy_to_part(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const PieceSink& sink = {},
    const std::function<void(const std::filesystem::path&)>& naming = {});

// copy_to_part, then the part renamed over the target. The target's folder must exist. Errors
// are the system's error text.
std::expected<void, std::string> copy_file(const std::filesystem::path& source,
                                           const std::filesystem::path& target);

}  // namespace safecopy
