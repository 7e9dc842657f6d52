/*
 * Reads, writes, creates, moves and removes files through Linux system calls, reporting failures
 * as error numbers or as text built by os_error. The atomic writes fill a temporary file beside
 * the target, flush and check it as asked, and rename it over the target. Temporary names that
 * carry the target's name are locked while in use, which lets remove_stale_temps recognise
 * abandoned ones. TrailingWriter writes a buffer to disk while it is still growing, and
 * RemoveFreeingLater postpones the release of large files' blocks. Random names come from one
 * engine per thread.
 */
#include "src/core/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "src/core/text.h"
#include "src/shell/ipc.h"

namespace storage {
namespace {

// Bounds the retry loops that pick random names, so endless clashes finish as an error.
constexpr int kMaxNames = 65536;
constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// temp_name writes this layout and is_owned_temp recognises it, both from the same two constants.
// Changing either one makes temporaries left by an earlier build unrecognisable.
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandom = 6;

std::string temp_name() {
  // The bounds are inclusive: 0 to 61 covers the 62 characters and leaves out the terminator.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempRandom; ++i) name.push_back(kAlnum[pick(random_engine())]);
  return name;
}

// An Owned temporary name for the target's file name, or nothing when it would pass the
// system's limit on a name (the write then takes a plain one).
std::optional<std::string> owned_tail(const std::filesystem::path& target) {
  // For a.json the tail is "-a.json", making names of 4 + 6 + 7 = 17 bytes. With Linux's limit of
  // 255, a file name of up to 244 bytes still gets an owned name.
  const std::string tail = "-" + target.filename().string();
  if (kTempPrefix.size() + kTempRandom + tail.size() > NAME_MAX) return std::nullopt;
  return tail;
}

bool is_owned_temp(std::string_view name, std::string_view tail) {
  // The exact length comes first: it keeps the substr below in range and stops prefix and tail
  // from overlapping in a short name.
  if (name.size() != kTempPrefix.size() + kTempRandom + tail.size() ||
      !name.starts_with(kTempPrefix) || !name.ends_with(tail))
    return false;
  const std::string_view random = name.substr(kTempPrefix.size(), kTempRandom);
  // strchr also finds the terminator of its string, so a zero byte has to be excluded separately.
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return std::strchr(kAlnum, c) != nullptr && c != '\0'; });
}

std::string at_path(std::string text, const std::filesystem::path& p) {
  return text + " at path " + text::debug_quote(p.string());
}

}  // namespace

// A folder that cannot be opened gives the same empty list as an empty one. The order is whatever
// the system returns.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// mkdir -p: an existing folder is no error, anything else in the way is.
int create_dir_all(const std::filesystem::path& dir) {
  // An empty path stands for the current folder, as the parent of a bare file name does.
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  struct stat st {};
  // Only ENOENT points to a missing parent. For other errors a folder already at the path counts
  // as success, and stat follows links, so a link to a folder is accepted here.
  if (err != ENOENT) return (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : err;
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return err;
  // Parents are made from the top down: for a/b/c with only a present, the call for a/b succeeds
  // and c is then made below.
  if (int e = create_dir_all(parent)) return e;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  // Another process may have made the folder between the two attempts, so the second failure gets
  // the same check.
  err = errno;
  return (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : err;
}

namespace {

// Walks rel down from base one folder at a time, each opened beneath the last with O_NOFOLLOW.
int walk_below(const std::filesystem::path& base, const std::filesystem::path& rel, bool make,
               std::filesystem::path* at) {
  // Grows with the walk, so on failure the caller learns which folder stopped it.
  std::filesystem::path here = base;
  auto stop = [&](int err) {
    if (at) *at = here;
    return err;
  };
  // Links in base itself are followed; the refusal of links starts with the first part of rel.
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return stop(errno);
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "/") continue;
    here /= part;
    // A ".." would climb out of base, so it is refused before any system call. EEXIST is accepted
    // here because the openat below decides whether what exists is a real folder.
    if (name == ".." || (make && ::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)) {
      // The number is taken before close, which may overwrite errno.
      const int err = name == ".." ? EINVAL : errno;
      ::close(dir);
      return stop(err);
    }
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = next < 0 ? errno : 0;
    // A link and a plain file can both give ENOTDIR here, so the entry itself is examined to tell
    // a planted link from other obstacles.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = FOLDER_LINK;
    }
    ::close(dir);
    if (err) return stop(err);
    // The parent is closed by now, so the walk holds just one descriptor however deep rel goes.
    dir = next;
  }
  ::close(dir);
  return 0;
}

}  // namespace

// Base is made with links allowed, the folders of rel without. On failure folders made so far
// remain, and `at`, if given, names the place.
int create_dirs_below(const std::filesystem::path& base, const std::filesystem::path& rel,
                      std::filesystem::path* at) {
  if (int err = create_dir_all(base)) {
    if (at) *at = base;
    return err;
  }
  return walk_below(base, rel, true, at);
}

// Creates nothing. False covers a missing folder, a link and a lack of permission alike; an empty
// rel only asks whether base opens.
bool real_dirs_below(const std::filesystem::path& base, const std::filesystem::path& rel) {
  return walk_below(base, rel, false, nullptr) == 0;
}

std::string os_error(int err) {
  // These codes are the program's own and unknown to the system, so they get their texts before
  // strerror_r is asked.
  switch (err) {
    case NOT_A_FILE:
      return "это не обычный файл: канал, устройство или сокет не читаются";
    case LINK_REFUSED:
      return "на месте файла стоит ссылка — по ней программа не читает";
    case TOO_LARGE:
      return "файл слишком большой, чтобы прочитать его целиком";
    case FOLDER_LINK:
      return "на месте папки стоит ссылка — по ней программа не пишет";
    default:
      break;
  }
  char buf[256];
  // This is the GNU form, which may return a pointer to a constant string instead of filling buf,
  // so only the returned pointer is used.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

// Closes the descriptor it held before taking the other's, and sets the source to -1 so that just
// one object closes it.
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenFile, int> open_regular(const std::filesystem::path& path, Links links) {
  // Non-blocking, so that opening a pipe returns at once and is refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    // ELOOP also comes from a loop of links among the parent folders; only a link at the final
    // name becomes LINK_REFUSED.
    if (err == ELOOP && links == Links::Refuse) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(LINK_REFUSED);
    }
    return std::unexpected(err);
  }
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file examined is the one
  // that will be read even if the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A folder keeps the system's own text.
    const int err = S_ISREG(st.st_mode) ? errno : S_ISDIR(st.st_mode) ? EISDIR : NOT_A_FILE;
    ::close(fd);
    return std::unexpected(err);
  }
  // Reads of a regular file wait for the disk as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
}

std::expected<std::string, int> read_bytes(const std::filesystem::path& path, Links links,
                                           std::uint64_t cap) {
  auto file = open_regular(path, links);
  if (!file) return std::unexpected(file.error());
  if (file->size() > cap) return std::unexpected(TOO_LARGE);
  // At most the size it had when opened; only a file that says it is empty (as the kernel's own
  // files do) is read to its end, within the cap.
  const bool sized = file->size() > 0;
  // With a known size the read stops there, even if the file grows meanwhile. A file that shrinks
  // ends early at the zero read and gives the shorter content.
  const std::uint64_t limit = sized ? file->size() : cap;
  std::string out;
  std::size_t used = 0;
  for (;;) {
    // The buffer is full, or this is the first pass. A sized file gets its whole buffer at once;
    // otherwise it grows 4096, 8192, 16384 and so on, never past the cap.
    if (used == out.size()) {
      if (used >= limit) {
        if (sized) break;
        // One byte past the cap tells a file that is too large from one that just fits.
        char probe;
        ssize_t n;
        do n = ::read(file->fd(), &probe, 1);
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(errno);
        if (n > 0) return std::unexpected(TOO_LARGE);
        break;
      }
      const std::size_t grow = sized ? static_cast<std::size_t>(limit)
                                     : static_cast<std::size_t>(std::min<std::uint64_t>(
                                           limit, std::max<std::size_t>(4096, out.size() * 2)));
      // Leaves the new bytes unset to save clearing memory that read is about to fill. The final
      // resize cuts off whatever was not filled.
      out.resize_and_overwrite(grow, [](char*, std::size_t n) { return n; });
      // A file of megabytes is read into large pages where the system gives them: a fault for
      // every small page of the fresh buffer costs about as much as the read.
      if (sized) shell::prefer_large_pages(out.data(), out.size());
    }
    ssize_t n = ::read(file->fd(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

// A reader of path sees the old content or the new, never a part. The fill step writes to the
// descriptor and must leave it open; the check gets the temporary's path and can still stop the
// replacement.
std::expected<void, std::string> atomic_write_with(const std::filesystem::path& path,
                                                   const TempFill& fill, const TempCheck& check,
                                                   Rights rights, Flush flush, TempName naming) {
  namespace fs = std::filesystem;
  // Refuses an empty path, the root and a path ending in a slash, which have no file name to
  // replace.
  if (path.empty() || path == path.root_path() || !path.has_filename())
    return std::unexpected("write target has no parent directory");
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  // The temporary goes in the target's own folder because rename cannot cross file systems. A
  // relative folder is joined to the current one, so the callbacks receive a full path.
  fs::path base = dir;
  if (dir.empty() || dir.is_relative()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    base = here / dir;
  }

  const std::optional<std::string> tail =
      naming == TempName::Owned ? owned_tail(path) : std::nullopt;
  int fd = -1;
  fs::path tmp;
  for (int tries = 0;; ++tries) {
    if (tries == kMaxNames) return std::unexpected(at_path("too many temporary files exist", base));
    tmp = base / (temp_name() + tail.value_or(""));
    // O_EXCL guarantees a new file, so no existing file or link is written through. Mode 0666 is
    // still narrowed by the umask, while 0600 keeps the file to its owner.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                rights == Rights::Shared ? 0666 : 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EADDRINUSE) continue;
      return std::unexpected(at_path(os_error(errno), tmp));
    }
    // Without the tail remove_stale_temps cannot match the name, so no lock is needed.
    if (!tail) break;
    // Held while it is written: a cleaner takes only what nobody holds. One that took this
    // file between its making and the lock has unlinked it; another name is tried.
    struct stat st {};
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A link count of zero means a cleaner removed the name before the lock was taken; writing on
    // would fill a file that rename cannot find.
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) break;
    ::close(fd);
  }

  // Failures from here until the rename succeeds pass through this, which removes the temporary
  // and leaves the target untouched.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };

  if (auto filled = fill(fd, tmp); !filled) return fail(filled.error());
  // The data is flushed before the rename; otherwise a crash could leave the target's name on
  // content that never reached the disk.
  if (flush == Flush::Whole || flush == Flush::Data)
    if (int err = sync_fd(fd); err != 0) return fail(os_error(err));
  if (check) {
    // The pages are clean after the flush; dropping them makes a read-back come from the device
    // where the file system allows it, not from what was just handed over.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (auto checked = check(tmp); !checked) return fail(checked.error());
  }
  // The descriptor, and with it any lock, is held until the rename is done, so a cleaner cannot
  // take the finished file just before it moves.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  ::close(fd);
  // Make the rename itself durable; the new content is already in place, so a failure here
  // changes nothing a reader sees.
  if (flush == Flush::Whole || flush == Flush::Folder) (void)sync_folder(base);
  return {};
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

namespace {

// The flags add the caller's condition to the open: O_NOFOLLOW makes a link at the name fail,
// O_DIRECTORY anything but a folder.
int sync_opened(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return errno;
  const int err = sync_fd(fd);
  ::close(fd);
  return err;
}

}  // namespace

int sync_path(const std::filesystem::path& p) { return sync_opened(p, O_NOFOLLOW); }

// Flushing a folder makes its entries durable, such as a name just created or renamed in it.
int sync_folder(const std::filesystem::path& dir) { return sync_opened(dir, O_DIRECTORY); }

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Only these errors say that the no-replace rename is unsupported. Others, EEXIST among them,
  // are the final answer.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::link(from.c_str(), target.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  // The target's existence is a real result; other link errors mean hard links will not do here,
  // and the last method is tried.
  if (err == EEXIST) return err;
  // Neither: look, then move (the one racy road, for file systems that offer nothing better).
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), target.c_str()) == 0 ? 0 : errno;
}

int remove_stale_temps(const std::filesystem::path& path) {
  const std::optional<std::string> tail = owned_tail(path);
  // A target whose name is too long never gets owned temporaries, so there is nothing to look for.
  if (!tail) return 0;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  int removed = 0;
  for (const std::string& name : names_in(dir)) {
    if (!is_owned_temp(name, *tail)) continue;
    const std::filesystem::path tmp = dir / name;
    // Non-blocking, so a pipe bearing such a name cannot stall the cleaning. Entries that cannot
    // be opened, links included, are passed over.
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Comparing device and inode shows whether the name still belongs to the locked file. The lock
    // attempt does not wait, so a temporary still being written is skipped.
    struct stat held {
    }, there{};
    // Unlinked only under the lock, and only while the name still leads to the file locked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(tmp.c_str(), &there) == 0 && there.st_dev == held.st_dev &&
        there.st_ino == held.st_ino && ::unlink(tmp.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes,
                                              const TempCheck& check, Rights rights, Flush flush,
                                              TempName naming) {
  auto fill = [&](int fd, const std::filesystem::path& tmp) -> std::expected<void, std::string> {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // write may accept only part: if 4 of 10 bytes go through, the next turn offers the
      // remaining 6 from p + 4.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(at_path(os_error(errno), tmp));
      }
      if (n == 0) return std::unexpected(at_path("failed to write whole buffer", tmp));
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  };
  return atomic_write_with(path, fill, check, rights, flush, naming);
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, const TempCheck& check,
                                              Rights rights, Flush flush, TempName naming) {
  return atomic_write(path,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      check, rights, flush, naming);
}

// One engine per thread needs no lock, but the reference must not be handed to another thread.
// Names only have to clash rarely, since O_EXCL settles the clashes.
std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed)
      seed = static_cast<std::uint64_t>(std::random_device{}());
    return std::mt19937_64(seed);
  }();
  return gen;
}

// Reads at a given offset without moving the descriptor's own position. A result shorter than
// `out` means the file ended there, not that the read failed.
std::expected<std::size_t, int> read_at(int fd, std::span<char> out, std::uint64_t at) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing is turned into EIO, since retrying it could loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Pieces must follow one another in a single buffer that stays in place until finish returns,
// because the thread reads from it directly. Empty pieces and those after finish are ignored.
void TrailingWriter::add(std::string_view piece) {
  if (piece.empty() || finished_) return;
  if (!start_) {
    start_ = piece.data();
    try {
      thread_ = std::thread([this] { drain(); });
    } catch (const std::system_error&) {
      // No thread to be had: each piece is written here as it comes.
    }
  } else if (piece.data() != start_ + size_) {
    // A piece that does not start where the last one ended breaks the single run of bytes. The
    // flag is never cleared, so later pieces are dropped and finish reports EINVAL.
    out_of_line_ = true;
    return;
  }
  if (out_of_line_) return;
  // The size is counted before it is announced, so the thread is told only of bytes already in the
  // buffer.
  size_ += piece.size();
  if (thread_.joinable())
    filled_.reached(size_);
  else if (err_ == 0)
    err_ = write_all(fd_, piece);
}

void TrailingWriter::drain() {
  // The disk is set going each time this much more has been written.
  constexpr std::size_t kStart = std::size_t{8} << 20;
  std::size_t done = 0, started = 0;
  // Each turn writes everything from `done` to the newest announced end, so several pieces may go
  // out in one write. An empty answer ends the thread.
  while (auto in = filled_.beyond(done)) {
    // After a first error the loop goes on taking in lengths but writes nothing more, so that
    // error is the one kept.
    if (err_ == 0) err_ = write_all(fd_, std::string_view(start_ + done, *in - done));
    done = *in;
    // At 8 MiB, 8388608 bytes, write-back is started without waiting for it. This spreads the disk
    // work but does not make the data durable.
    if (err_ == 0 && done - started >= kStart) {
      (void)::sync_file_range(fd_, static_cast<off_t>(started), static_cast<off_t>(done - started),
                              SYNC_FILE_RANGE_WRITE);
      started = done;
    }
  }
}

// May be called again and gives the same answer. Joining comes before err_ is read, because the
// thread writes that field without a lock.
int TrailingWriter::finish() {
  if (!finished_) {
    finished_ = true;
    filled_.stop();
    if (thread_.joinable()) thread_.join();
  }
  return out_of_line_ ? EINVAL : err_;
}

std::expected<NewFile, int> create_unique(const std::filesystem::path& dir, std::string_view prefix,
                                          std::string_view suffix, int mode) {
  return create_unique_noted(dir, prefix, suffix, mode, {});
}

std::expected<NewFile, int> create_unique_noted(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix, int mode,
    const std::function<void(const std::filesystem::path&)>& naming) {
  std::uniform_int_distribution<int> pick(0, 61);
  for (int tries = 0; tries < kMaxNames; ++tries) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name.push_back(kAlnum[pick(random_engine())]);
    name += suffix;
    std::filesystem::path path = dir / name;
    // Called before each attempt, also for names that turn out to be taken, so the caller knows a
    // name before its file can exist.
    if (naming) naming(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // The open descriptor passes to the caller, who has to close it.
    if (fd >= 0) return NewFile{fd, std::move(path)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

int RemoveFreeingLater::remove(const std::filesystem::path& path, std::uint64_t size) {
  // A path descriptor keeps the file's blocks after its last name goes; the last close frees them.
  const int held =
      size >= FREE_LATER_FROM ? ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  // The result is fixed here: trouble with holding the descriptor never changes what the caller
  // hears about the removal.
  const int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (held >= 0) {
    try {
      held_.push_back(held);
    } catch (const std::bad_alloc&) {
      ::close(held);
    }
  }
  return err;
}

// Works on a duplicate, so the caller may close its own descriptor at once while the blocks stay
// held.
void RemoveFreeingLater::hold(int fd, std::uint64_t size) {
  if (size < FREE_LATER_FROM) return;
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return;
  try {
    held_.push_back(held);
  } catch (const std::bad_alloc&) {
    ::close(held);
  }
}

RemoveFreeingLater::~RemoveFreeingLater() {
  if (held_.empty()) return;
  try {
    // Freeing the blocks of a large file can take long, so a detached thread does the closing and
    // the destructor need not wait.
    std::thread([held = std::move(held_)] {
      for (int fd : held) ::close(fd);
    }).detach();
    return;
  } catch (const std::exception&) {
    // No thread: the space comes back here.
  }
  for (int fd : held_) ::close(fd);
}

// Truncates and writes in place, without a temporary: a failure midway leaves the file cut short.
int plain_write(const std::filesystem::path& path, std::string_view bytes) {
  // Never through a link planted at the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  if (int err = write_all(fd, bytes)) {
    ::close(fd);
    return err;
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  return ::close(fd) == 0 ? 0 : errno;
}

// Keeps the extension last: a.json becomes a.unreadable-STAMP.json, and if that is taken
// a.unreadable-STAMP-2.json, then -3. The stamp is local time to the second.
std::filesystem::path aside_name(const std::filesystem::path& file, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string stem = file.stem().native() + ".unreadable-" + stamp;
  const std::string ext = file.extension().native();
  auto taken = [](const std::filesystem::path& p) {
    struct stat st {};
    // lstat sees the entry itself, so a link that leads nowhere still counts as taken.
    return ::lstat(p.c_str(), &st) == 0;
  };
  std::filesystem::path candidate = file.parent_path() / (stem + ext);
  for (int n = 2; taken(candidate); ++n)
    candidate = file.parent_path() / (stem + "-" + std::to_string(n) + ext);
  return candidate;
}

// Gives the new path only when something was moved. A missing entry, a regular file, a link and a
// failed rename all give nothing.
std::optional<std::filesystem::path> set_aside_if_not_file(const std::filesystem::path& file,
                                                           std::time_t now) {
  struct stat st {};
  // A link is left: a write renames over it and never through it.
  if (::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    return std::nullopt;
  std::filesystem::path aside = aside_name(file, now);
  if (::rename(file.c_str(), aside.c_str()) != 0) return std::nullopt;
  return aside;
}

namespace {

constexpr std::size_t kPage = 4096;

}  // namespace

PageBuffer::PageBuffer(std::size_t size) : PageBuffer(size, std::nothrow) {
  // A size of zero leaves the pointer null without being a failure, so it does not throw.
  if (!data_ && size > 0) throw std::bad_alloc();
}

PageBuffer::PageBuffer(std::size_t size, const std::nothrow_t&) noexcept {
  // The allocation is rounded up to whole pages: 5000 bytes take (5000 + 4095) / 4096 = 2 pages,
  // 8192 bytes, while size_ records the 5000 asked for.
  if (size == 0) return;
  // aligned_alloc takes whole multiples of the alignment only.
  data_ = std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage);
  if (data_) size_ = size;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    size_ = o.size_;
    // Clearing the source keeps its destructor from freeing the memory now owned here.
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  std::free(data_);
}

// Reads from the descriptor's current position to the end in pieces of at most 1 MiB. On an error
// the sink has already received the earlier pieces, so its result must then be discarded.
std::expected<std::uint64_t, int> read_stream(
    int fd, const std::function<void(std::span<const std::uint8_t>)>& sink) {
  constexpr std::size_t kPiece = 1 << 20;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const PageBuffer buffer(kPiece);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.bytes(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return total;
    // The same buffer serves the next read, so the sink must use or copy the bytes before it
    // returns.
    sink(std::span<const std::uint8_t>(buffer.bytes(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace storage
