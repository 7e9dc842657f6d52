/*
 * Replaces a file's content in one step: the bytes go to a randomly named temporary file beside
 * the target, are synced, and the file is then renamed over the target. A reader therefore finds
 * either the old content or the whole new one. Failures come back as text, and a temporary file
 * already created is unlinked first.
 */
#include "src/storage.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "src/lib/text.h"

namespace storage {
namespace {

constexpr int kMaxNames = 65536;
constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One generator per thread, so drawing names needs no lock; random_device supplies the seed when
// getrandom does not fill it.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed)
      seed = static_cast<std::uint64_t>(std::random_device{}());
    return std::mt19937_64(seed);
  }();
  return gen;
}

std::string temp_name() {
  // Both bounds are inclusive: 0 to 61 covers the 62 characters of kAlnum.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kAlnum[pick(rng())]);
  return name;
}

std::string at_path(std::string text, const std::filesystem::path& p) {
  return text + " at path " + text::debug_quote(p.string());
}

}  // namespace

std::string os_error(int err) {
  char buf[256];
  // This strerror_r returns the text's address, which need not be buf, so only msg is read.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  if (path.empty() || path == path.root_path() || !path.has_filename())
    return std::unexpected("write target has no parent directory");
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  // The temporary file must share the target's directory, since rename cannot cross file systems.
  fs::path base = dir.empty() ? fs::current_path() : (dir.is_relative() ? fs::current_path() / dir : dir);

  int fd = -1;
  fs::path tmp;
  for (int tries = 0;; ++tries) {
    if (tries == kMaxNames) return std::unexpected(at_path("too many temporary files exist", base));
    tmp = base / temp_name();
    // O_EXCL refuses a name already taken, and the loop then draws another. The mode survives the
    // rename, so the target ends up 0600 whatever it had before.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    return std::unexpected(at_path(os_error(errno), tmp));
  }

  // Callers build the text from errno before entering, so close and unlink cannot disturb it.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };

  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part: 4096 of 10000 bytes leaves 5904 for the next round.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(at_path(os_error(errno), tmp));
    }
    if (n == 0) return fail(at_path("failed to write whole buffer", tmp));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Synced before the rename; otherwise a crash could leave the target's name on incomplete data.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  ::close(fd);
  // Make the rename itself durable; the new content is already in place, so a failure here
  // changes nothing a reader sees.
  int dfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes) {
  return atomic_write(path, std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace storage
