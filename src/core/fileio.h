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
#include <thread>
#include <vector>

#include "src/shell/filling.h"

namespace storage {

// Looks at the flushed temporary file before it may replace the target; an error keeps the old
// file and becomes the write's answer.
using TempCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& tmp)>;

// The rights a written file gets: the program's own records stay the user's alone (0600);
// files made for the user to take elsewhere get the usual 0666 less the umask.
enum class Rights { Private, Shared };

// What a write waits for the disk for. Whole: the content before the rename, the folder after
// it. Data: the content only, for a caller that renames the file again and flushes the folder
// itself. None: neither, for small records whose loss in a crash reads as "none recorded";
// readers still see one whole content.
enum class Flush { Whole, Data, None };

// How the temporary file is named. Plain: ".tmp" + 6 random letters or digits. Owned, for files
// written into the user's folders: the same + "-" + the target's name, held under a lock while
// it is written, so that remove_stale_temps can tell one a killed writer left behind from one
// another writer is filling now.
enum class TempName { Plain, Owned };

// Writes the whole file or nothing: a temporary file named as `naming` says in the same folder
// (exclusive, with the given rights), flushed to disk, checked when a check is given, renamed
// over the target, folder flushed (as far as `flush` asks).
std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes,
                                              const TempCheck& check = {},
                                              Rights rights = Rights::Private,
                                              Flush flush = Flush::Whole,
                                              TempName naming = TempName::Plain);
std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, const TempCheck& check = {},
                                              Rights rights = Rights::Private,
                                              Flush flush = Flush::Whole,
                                              TempName naming = TempName::Plain);
// The same for content too large to hold in memory: fill writes it into the temporary file's
// descriptor (which it may seek in, but must not close); its error keeps the old file.
using TempFill =
    std::function<std::expected<void, std::string>(int fd, const std::filesystem::path& tmp)>;
std::expected<void, std::string> atomic_write_with(
    const std::filesystem::path& path, const TempFill& fill, const TempCheck& check = {},
    Rights rights = Rights::Private, Flush flush = Flush::Whole, TempName naming = TempName::Plain);
// Removes the Owned temporary files of writes to `path` that no writer holds any more (left by
// a killed one): the number removed.
int remove_stale_temps(const std::filesystem::path& path);
// Flushes an open file's data to the disk, through interruptions; the error number, 0 on success.
int sync_fd(int fd);
// Flushes the file at a path (a link there is not followed); the error number, 0 on success.
int sync_path(const std::filesystem::path& p);
// Flushes a folder's entries, so that a rename in it lasts; the error number, 0 on success.
int sync_folder(const std::filesystem::path& dir);
// Moves from onto target unless something stands there (folders too): 0, EEXIST, or the error.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& target);

// Error numbers of the one reader beyond the system's own; os_error gives each its own text.
inline constexpr int NOT_A_FILE = -2;    // a pipe, device or socket where a file should be
inline constexpr int LINK_REFUSED = -3;  // a link where the program keeps a file of its own
inline constexpr int TOO_LARGE = -4;     // more than a whole-file read takes
inline constexpr int FOLDER_LINK = -5;   // a link where the program keeps a folder of its own

// Whether a link at the file's own name is followed: files the program keeps inside the storage
// root are opened only where they are, so a planted link cannot lead a read out of the root.
enum class Links { Follow, Refuse };

// The most a whole-file read takes by default, and what the small state files may hold.
inline constexpr std::uint64_t READ_CAP = std::uint64_t{1} << 30;
inline constexpr std::uint64_t SMALL_READ_CAP = std::uint64_t{16} << 20;

// A regular file open for reading, closed with the object.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The one way a file is opened for reading: without waiting (a pipe cannot hold the call), then
// refused unless it is a regular file. The error number on failure (EISDIR for a folder,
// NOT_A_FILE, LINK_REFUSED or the system's).
std::expected<OpenFile, int> open_regular(const std::filesystem::path& path,
                                          Links links = Links::Follow);

// The whole file as it is now, at most its size when opened and never more than cap (TOO_LARGE):
// the error number on failure.
std::expected<std::string, int> read_bytes(const std::filesystem::path& path,
                                           Links links = Links::Follow,
                                           std::uint64_t cap = READ_CAP);
// Reads an open file from where it stands to its end in 1 MiB pieces, handing each to the sink:
// the number of bytes read, or the error number.
std::expected<std::uint64_t, int> read_stream(
    int fd, const std::function<void(std::span<const std::uint8_t>)>& sink);
// The same when only whether it could be read matters.
inline std::optional<std::string> read_if_readable(const std::filesystem::path& path,
                                                   Links links = Links::Follow,
                                                   std::uint64_t cap = READ_CAP) {
  auto bytes = read_bytes(path, links, cap);
  return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
}
// Fills `out` from the open file at offset `at`: the bytes read, fewer only where the file ends,
// or the error number.
std::expected<std::size_t, int> read_at(int fd, std::span<char> out, std::uint64_t at);
// A plain create-or-truncate write (not atomic: for scratch files of a fresh name); errno, 0 on
// success.
int plain_write(const std::filesystem::path& path, std::string_view bytes);
// A new file of a name nobody could have planted: "<prefix>" + 6 random letters or digits +
// "<suffix>" in dir, created exclusively (a link or file at that name is never opened), open for
// writing. The descriptor and the path, or the error number.
struct NewFile {
  int fd = -1;
  std::filesystem::path path;
};
std::expected<NewFile, int> create_unique(const std::filesystem::path& dir, std::string_view prefix,
                                          std::string_view suffix, int mode = 0600);
// The same, telling `naming` each name before it is tried: a folder watcher's filter learns the
// name before the file appears.
std::expected<NewFile, int> create_unique_noted(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix, int mode,
    const std::function<void(const std::filesystem::path&)>& naming);
// Writes all bytes to an open file: errno, 0 on success.
int write_all(int fd, std::string_view bytes);
// Writes a text to an open file, on a thread of its own, while the text is still being made: each
// piece handed over lies right after the one before in memory and stays there until `finish`.
// The disk is set to work on what has been written every few megabytes, so that the flush after
// the end has little left to wait for.
class TrailingWriter {
 public:
  explicit TrailingWriter(int fd) : fd_(fd) {}
  TrailingWriter(const TrailingWriter&) = delete;
  TrailingWriter& operator=(const TrailingWriter&) = delete;
  ~TrailingWriter() { (void)finish(); }

  void add(std::string_view piece);
  // Waits until every piece is written: errno (EINVAL for a piece that did not follow the one
  // before), 0 on success.
  int finish();

 private:
  void drain();

  int fd_;
  const char* start_ = nullptr;
  std::size_t size_ = 0;
  shell::Filling filled_;
  std::thread thread_;
  bool finished_ = false;
  int err_ = 0;  // the writing thread's, read once it has ended
  bool out_of_line_ = false;
};
// The thread's random engine, seeded from the system's random source.
std::mt19937_64& random_engine();

// The entry names of a folder in listing order ("." and ".." left out); empty when it cannot be
// listed.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Removes names at once, but files of FREE_LATER_FROM bytes or more give their space back on one
// other thread once the remover goes: freeing a large file's blocks takes as long as writing it.
class RemoveFreeingLater {
 public:
  RemoveFreeingLater() = default;
  RemoveFreeingLater(const RemoveFreeingLater&) = delete;
  RemoveFreeingLater& operator=(const RemoveFreeingLater&) = delete;
  ~RemoveFreeingLater();
  // Unlinks path, of `size` bytes as the caller's listing saw it: errno, 0 on success.
  int remove(const std::filesystem::path& path, std::uint64_t size);

 private:
  std::vector<int> held_;  // path descriptors that keep removed files' blocks until closed
};
inline constexpr std::uint64_t FREE_LATER_FROM = std::uint64_t{4} << 20;

// mkdir -p with the rights 0777 before the umask: the error number, 0 when the folder exists.
int create_dir_all(const std::filesystem::path& dir);

// The same for the program's own folders below a base it was given (the storage root, the
// application data folder): each folder of `rel` is made when missing and opened without
// following a link, so a link planted on the way cannot lead a write out of the base (the base
// itself may be one). 0, FOLDER_LINK when a link stands on the way (nothing is made past it) or
// the system's error number; `at` gets the path where it stopped.
int create_dirs_below(const std::filesystem::path& base, const std::filesystem::path& rel,
                      std::filesystem::path* at = nullptr);
// Whether every folder of `rel` below `base` is there and none is a link.
bool real_dirs_below(const std::filesystem::path& base, const std::filesystem::path& rel);

// Where a damaged file is set aside: "name.json" -> "name.unreadable-20261215-031800.json" in
// local time, "-2", "-3" … added when that name is taken (a link counts as taken).
std::filesystem::path aside_name(const std::filesystem::path& file, std::time_t now);

// Moves whatever sits at one of the program's own file names and is not a regular file (a folder,
// say) to its aside_name, so the next write can put the file there: the new name, or none when
// nothing had to move or the move failed.
std::optional<std::filesystem::path> set_aside_if_not_file(const std::filesystem::path& file,
                                                           std::time_t now);

// "<description> (os error N)", the system's error text; the reader's own numbers get theirs.
std::string os_error(int err);

}  // namespace storage
