#include "src/core/fileio.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "src/core/text.h"

namespace storage {
namespace {

constexpr int kMaxNames = 65536;
constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_name() {
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kAlnum[pick(random_engine())]);
  return name;
}

std::string at_path(std::string text, const std::filesystem::path& p) {
  return text + " at path " + text::debug_quote(p.string());
}

}  // namespace

// mkdir -p: an existing folder is no error, anything else in the way is.
int create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  struct stat st {};
  if (err != ENOENT) return (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : err;
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return err;
  if (int e = create_dir_all(parent)) return e;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  err = errno;
  return (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : err;
}

std::string os_error(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::expected<std::string, int> read_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::string out;
  std::size_t used = 0;
  // The size is a hint only: the file may grow or shrink while it is read.
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  for (;;) {
    if (used == out.size())
      out.resize_and_overwrite(std::max(want, out.size() * 2),
                               [&](char*, std::size_t n) { return n; });
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes,
                                              const TempCheck& check, Rights rights) {
  namespace fs = std::filesystem;
  if (path.empty() || path == path.root_path() || !path.has_filename())
    return std::unexpected("write target has no parent directory");
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  fs::path base =
      dir.empty() ? fs::current_path() : (dir.is_relative() ? fs::current_path() / dir : dir);

  int fd = -1;
  fs::path tmp;
  for (int tries = 0;; ++tries) {
    if (tries == kMaxNames) return std::unexpected(at_path("too many temporary files exist", base));
    tmp = base / temp_name();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                rights == Rights::Shared ? 0666 : 0600);
    if (fd >= 0) break;
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    return std::unexpected(at_path(os_error(errno), tmp));
  }

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };

  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(at_path(os_error(errno), tmp));
    }
    if (n == 0) return fail(at_path("failed to write whole buffer", tmp));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  if (check) {
    // The pages are clean after the flush; dropping them makes a read-back come from the device
    // where the file system allows it, not from what was just handed over.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (auto checked = check(tmp); !checked) return fail(checked.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  ::close(fd);
  // Make the rename itself durable; the new content is already in place, so a failure here
  // changes nothing a reader sees.
  (void)sync_folder(base);
  return {};
}

int sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  ::close(fd);
  return err;
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, const TempCheck& check,
                                              Rights rights) {
  return atomic_write(path,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      check, rights);
}

std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed)
      seed = static_cast<std::uint64_t>(std::random_device{}());
    return std::mt19937_64(seed);
  }();
  return gen;
}

int plain_write(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

std::filesystem::path aside_name(const std::filesystem::path& file, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string stem = file.stem().native() + ".unreadable-" + stamp;
  const std::string ext = file.extension().native();
  auto taken = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  std::filesystem::path candidate = file.parent_path() / (stem + ext);
  for (int n = 2; taken(candidate); ++n)
    candidate = file.parent_path() / (stem + "-" + std::to_string(n) + ext);
  return candidate;
}

std::expected<std::uint64_t, int> read_stream(
    int fd, const std::function<void(std::span<const std::uint8_t>)>& sink) {
  constexpr std::size_t kPiece = 1 << 20;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kPiece]);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return total;
    sink(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace storage
