#include "src/store/copyjob.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "src/core/fileio.h"
#include "src/store/storage.h"

namespace copyjob {
namespace {

constexpr std::size_t kBlock = 2u << 20;
constexpr std::size_t kSlots = 8;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ssize_t read_some(int in, char* p, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(in, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// One buffer of reused pages for the whole copy: fresh pages cost a fault each on first touch.
struct Ring {
  char* base = nullptr;
  explicit Ring(std::size_t bytes) {
    constexpr std::size_t huge = 2u << 20;
    base = static_cast<char*>(std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge));
    if (base) ::madvise(base, bytes, MADV_HUGEPAGE);
  }
  ~Ring() { std::free(base); }
};

// Three stages over a ring of blocks: this thread reads, one thread writes, one hands each block
// to the sink. Writing and digesting both run at about the speed of an in-kernel copy, so
// neither waits on the other, and the source is read once.
class Pipeline {
 public:
  Pipeline(int in, int out, const PieceSink& sink) : in_(in), out_(out), sink_(sink) {}

  std::expected<std::uint64_t, int> run() {
    Ring ring(kSlots * kBlock);
    if (!ring.base) return std::unexpected(ENOMEM);
    base_ = ring.base;
    // Stages that could not start end the copy with the system's error; those started are joined.
    std::optional<std::thread> writer, digester;
    auto stop = [&](int err) -> std::expected<std::uint64_t, int> {
      {
        std::lock_guard lock(mu_);
        failed_ = true;
      }
      cv_.notify_all();
      if (writer) writer->join();
      return std::unexpected(err);
    };
    try {
      writer.emplace([this] {
        drain(written_, [this](std::size_t slot) {
          return storage::write_all(out_, {base_ + slot * kBlock, length_[slot]});
        });
      });
      if (sink_.piece)
        digester.emplace([this] {
          drain(sunk_, [this](std::size_t slot) {
            sink_.piece(
                {reinterpret_cast<const std::uint8_t*>(base_ + slot * kBlock), length_[slot]});
            return 0;
          });
        });
    } catch (const std::system_error& e) {
      return stop(e.code().value() ? e.code().value() : EAGAIN);
    }
    int read_error = 0;
    for (;;) {
      std::uint64_t next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return failed_ || read_ - slowest() < kSlots; });
        if (failed_) break;
        next = read_;
      }
      const std::size_t slot = next % kSlots;
      const ssize_t n = read_some(in_, base_ + slot * kBlock, kBlock);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        if (n < 0) read_error = errno;
        done_ = true;
        cv_.notify_all();
        break;
      }
      length_[slot] = static_cast<std::size_t>(n);
      total_ += static_cast<std::uint64_t>(n);
      ++read_;
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    writer->join();
    if (digester) digester->join();
    if (read_error) return std::unexpected(read_error);
    if (error_) return std::unexpected(error_);
    return total_;
  }

 private:
  std::uint64_t slowest() const { return sink_.piece ? std::min(written_, sunk_) : written_; }

  // Takes each block read in turn until reading is done and all are taken, or a stage failed.
  template <class Step>
  void drain(std::uint64_t& taken, Step step) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return failed_ || taken < read_ || done_; });
      if (failed_ || taken == read_) return;
      const std::size_t slot = taken % kSlots;
      lock.unlock();
      const int err = step(slot);
      lock.lock();
      if (err) {
        error_ = err;
        failed_ = true;
      } else {
        ++taken;
      }
      cv_.notify_all();
    }
  }

  const int in_, out_;
  const PieceSink& sink_;
  char* base_ = nullptr;
  std::size_t length_[kSlots] = {};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t read_ = 0, written_ = 0, sunk_ = 0, total_ = 0;
  bool done_ = false, failed_ = false;
  int error_ = 0;
};

// Copies in to out, handing each piece to the sink: the bytes copied, or errno.
std::expected<std::uint64_t, int> copy_into(int in, int out, const PieceSink& sink,
                                            std::uint64_t size) {
  if (size > kBlock) return Pipeline(in, out, sink).run();
  // Small files in one go on this thread, in a buffer of about their size: a folder import copies
  // thousands of them. One byte over the size sees the end in the same read.
  const std::size_t room = std::clamp<std::uint64_t>(size + 1, 64u << 10, kBlock);
  std::unique_ptr<char[]> buffer(new char[room]);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_some(in, buffer.get(), room);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return total;
    if (sink.piece)
      sink.piece(
          {reinterpret_cast<const std::uint8_t*>(buffer.get()), static_cast<std::size_t>(n)});
    if (int err = storage::write_all(out, {buffer.get(), static_cast<std::size_t>(n)}))
      return std::unexpected(err);
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::expected<Part, std::string> copy_to_part(
    const std::filesystem::path& source, const std::filesystem::path& target, const PieceSink& sink,
    const std::function<void(const std::filesystem::path&)>& naming) {
  auto opened = storage::open_regular(source);
  if (!opened) return std::unexpected(storage::os_error(opened.error()));
  const int in = opened->fd();
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(storage::os_error(errno));
  // A fresh name made exclusively: a link planted at a fixed part name would be written through.
  const std::string prefix = target.filename().string() + ".";
  auto made =
      naming ? storage::create_unique_noted(target.parent_path(), prefix, ".vornpart", 0600, naming)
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
