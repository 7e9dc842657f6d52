#include "src/store/copyjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "src/core/fileio.h"
#include "src/store/storage.h"

namespace copyjob {
namespace {

constexpr std::size_t kBlock = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Hands pieces to the sink on a thread of its own, one at a time, so that a digest taken on the
// way runs while the copy writes and reads on.
class SinkThread {
 public:
  explicit SinkThread(const PieceSink& sink) : sink_(sink), thread_([this] { run(); }) {}
  ~SinkThread() {
    wait_idle();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The piece must stay untouched until the next wait_idle.
  void post(std::span<const std::uint8_t> piece) {
    {
      std::lock_guard lock(mu_);
      piece_ = piece;
      busy_ = true;
    }
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return busy_ || stop_; });
      if (busy_) {
        const auto piece = piece_;
        lock.unlock();
        sink_.piece(piece);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
        continue;
      }
      return;
    }
  }

  const PieceSink& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const std::uint8_t> piece_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;
};

int write_all(int out, const char* p, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    ssize_t w = ::write(out, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Copies in to out, handing each piece to the sink: the bytes copied, or errno. With a sink and
// more than one piece to copy, the sink sees a piece on its own thread while it is written and
// the next one is read (two buffers in turn).
std::expected<std::uint64_t, int> copy_into(int in, int out, const PieceSink& sink,
                                            std::uint64_t size) {
  std::unique_ptr<char[]> buffers(new char[2 * kBlock]);
  std::optional<SinkThread> aside;
  if (sink.piece && size > kBlock) aside.emplace(sink);
  std::uint64_t total = 0;
  for (int turn = 0;; turn ^= 1) {
    char* buffer = buffers.get() + turn * kBlock;
    ssize_t n = ::read(in, buffer, kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return total;
    const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(buffer),
                                              static_cast<std::size_t>(n));
    if (aside) {
      // The sink is done with the other buffer (read into next) once it is idle.
      aside->wait_idle();
      aside->post(piece);
    } else if (sink.piece) {
      sink.piece(piece);
    }
    if (int err = write_all(out, buffer, static_cast<std::size_t>(n))) return std::unexpected(err);
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::expected<Part, std::string> copy_to_part(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const PieceSink& sink, const std::function<void(const std::filesystem::path&)>& naming) {
  auto opened = storage::open_regular(source);
  if (!opened) return std::unexpected(storage::os_error(opened.error()));
  const int in = opened->fd();
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(storage::os_error(errno));
  // A fresh name made exclusively: a link planted at a fixed part name would be written through.
  const std::string prefix = target.filename().string() + ".";
  auto made = naming ? storage::create_unique_noted(target.parent_path(), prefix, ".vornpart",
                                                    0600, naming)
                     : storage::create_unique(target.parent_path(), prefix, ".vornpart");
  if (!made) return std::unexpected(storage::os_error(made.error()));
  Part part{made->path, static_cast<std::uint64_t>(st.st_size), 0};
  if (sink.opened) sink.opened(part.size);
  std::string failure;
  {
    Fd out{made->fd};
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto copied = copy_into(in, out.fd, sink, part.size);
    int err = copied ? 0 : copied.error();
    if (copied) part.copied = *copied;
    if (!err && ::fchmod(out.fd, st.st_mode & 07777) != 0) err = errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!err && ::futimens(out.fd, times) != 0) err = errno;
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (!err && closed != 0) err = errno;
    if (err) failure = storage::os_error(err);
  }
  if (!failure.empty()) {
    ::unlink(part.path.c_str());
    return std::unexpected(failure);
  }
  return part;
}

std::expected<void, std::string> copy_file(const std::filesystem::path& source,
                                           const std::filesystem::path& target) {
  auto part = copy_to_part(source, target);
  if (!part) return std::unexpected(part.error());
  if (::rename(part->path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(part->path.c_str());
    return std::unexpected(storage::os_error(err));
  }
  return {};
}

}  // namespace copyjob
