#pragma once
// Whole-file reads and writes every wing uses: the atomic writer, the whole-file reader, plain
// scratch writes, folder chains and the system's error texts.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace storage {

// Looks at the flushed temporary file before it may replace the target; an error keeps the old
// file and becomes the write's answer.
using TempCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& tmp)>;

// The rights a written file gets: the program's own records stay the user's alone (0600);
// files made for the user to take elsewhere get the usual 0666 less the umask.
enum class Rights { Private, Shared };

// Writes the whole file or nothing: a temporary ".tmp" + 6 random letters or digits in the
// same folder (exclusive, with the given rights), flushed to disk, checked when a check is
// given, renamed over the target, folder flushed.
std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes,
                                              const TempCheck& check = {},
                                              Rights rights = Rights::Private);
std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, const TempCheck& check = {},
                                              Rights rights = Rights::Private);
// Flushes a folder's entries, so that a rename in it lasts; the error number, 0 on success.
int sync_folder(const std::filesystem::path& dir);

// The whole file as it is now: the error number on failure.
std::expected<std::string, int> read_bytes(const std::filesystem::path& path);
// Reads an open file from where it stands to its end in 1 MiB pieces, handing each to the sink:
// the number of bytes read, or the error number.
std::expected<std::uint64_t, int> read_stream(
    int fd, const std::function<void(std::span<const std::uint8_t>)>& sink);
// The same when only whether it could be read matters.
inline std::optional<std::string> read_if_readable(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
}
// A plain create-or-truncate write (not atomic: for scratch and probe files); errno, 0 on success.
int plain_write(const std::filesystem::path& path, std::string_view bytes);
// The thread's random engine, seeded from the system's random source.
std::mt19937_64& random_engine();

// mkdir -p with the rights 0777 before the umask: the error number, 0 when the folder exists.
int create_dir_all(const std::filesystem::path& dir);

// Where a damaged file is set aside: "name.json" -> "name.unreadable-20261215-031800.json" in
// local time, "-2", "-3" … added when that name is taken (a link counts as taken).
std::filesystem::path aside_name(const std::filesystem::path& file, std::time_t now);

// "<description> (os error N)", the system's error text.
std::string os_error(int err);

}  // namespace storage
