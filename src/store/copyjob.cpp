#include "src/store/copyjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "src/core/fileio.h"
#include "src/store/storage.h"

namespace copyjob {
namespace {

// Blocks of 256 KiB: on some kernels a write of a 2 MiB block from user memory takes several
// times as long per byte as smaller ones. Files up to kSmall are copied on the calling thread.
constexpr std::size_t kBlock = 256u << 10;
constexpr std::size_t kSlots = 32;
constexpr std::uint64_t kSmall = 2u << 20;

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

// Two stages over a ring of blocks: this thread reads each block and hands it to the sink while
// it is still in this core's cache, and one thread writes the blocks behind it. The source is read
// once. The writer is woken only when it sleeps, and the reader only once half the ring is free
// again, so wake-ups come in batches and not one per block.
class Pipeline {
 public:
  Pipeline(int in, int out, const PieceSink& sink, std::uint64_t size)
      : in_(in),
        out_(out),
        sink_(sink),
        slots_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size / kBlock + 1, 2, kSlots))) {}

  std::expected<std::uint64_t, int> run() {
    // One ring of reused pages for the whole copy: fresh pages cost a fault each on first touch.
    std::unique_ptr<char[]> ring(new (std::nothrow) char[slots_ * kBlock]);
    if (!ring) return std::unexpected(ENOMEM);
    base_ = ring.get();
    std::optional<std::thread> writer;
    try {
      writer.emplace([this] { write_all_blocks(); });
    } catch (const std::system_error& e) {
      return std::unexpected(e.code().value() ? e.code().value() : EAGAIN);
    }
    int read_error = 0;
    for (;;) {
      std::uint64_t next;
      {
        std::unique_lock lock(mu_);
        if (!failed_ && read_ - written_ >= slots_) {
          reader_waiting_ = true;
          reader_cv_.wait(lock, [&] { return failed_ || read_ - written_ <= slots_ / 2; });
          reader_waiting_ = false;
        }
        if (failed_) break;
        next = read_;
      }
      const std::size_t slot = next % slots_;
      char* block = base_ + slot * kBlock;
      const ssize_t n = read_some(in_, block, kBlock);
      if (n <= 0) {
        if (n < 0) read_error = errno;
        break;
      }
      {
        std::lock_guard lock(mu_);
        length_[slot] = static_cast<std::size_t>(n);
        total_ += static_cast<std::uint64_t>(n);
        ++read_;
        if (writer_waiting_ && read_ - written_ >= batch()) writer_cv_.notify_one();
      }
      // The writer only reads the block too; it is not reused before this returns.
      if (sink_.piece)
        sink_.piece({reinterpret_cast<const std::uint8_t*>(block), static_cast<std::size_t>(n)});
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
      writer_cv_.notify_one();
    }
    writer->join();
    if (read_error) return std::unexpected(read_error);
    if (error_) return std::unexpected(error_);
    return total_;
  }

 private:
  // The writer, being the faster stage, sleeps until a quarter of the ring is ready.
  std::uint64_t batch() const { return std::max<std::uint64_t>(1, slots_ / 4); }

  // Writes each block read in turn until reading is done and all are written, or a write failed.
  void write_all_blocks() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (written_ == read_ && !done_) {
        writer_waiting_ = true;
        writer_cv_.wait(lock, [&] { return read_ - written_ >= batch() || done_; });
        writer_waiting_ = false;
      }
      if (written_ == read_) return;
      const std::size_t slot = written_ % slots_;
      lock.unlock();
      const int err = storage::write_all(out_, {base_ + slot * kBlock, length_[slot]});
      lock.lock();
      if (err) {
        error_ = err;
        failed_ = true;
        reader_cv_.notify_one();
        return;
      }
      ++written_;
      if (reader_waiting_ && read_ - written_ <= slots_ / 2) reader_cv_.notify_one();
    }
  }

  const int in_, out_;
  const PieceSink& sink_;
  const std::size_t slots_;
  char* base_ = nullptr;
  std::size_t length_[kSlots] = {};
  std::mutex mu_;
  std::condition_variable reader_cv_, writer_cv_;
  bool reader_waiting_ = false, writer_waiting_ = false;
  std::uint64_t read_ = 0, written_ = 0, total_ = 0;
  bool done_ = false, failed_ = false;
  int error_ = 0;
};

// Copies in to out, handing each piece to the sink: the bytes copied, or errno.
std::expected<std::uint64_t, int> copy_into(int in, int out, const PieceSink& sink,
                                            std::uint64_t size) {
  if (size > kSmall) return Pipeline(in, out, sink, size).run();
  // Small files on this thread, in a buffer of about their size (a block at most): a folder import
  // copies thousands of them. Below a block, one byte over the size sees the end in the same read.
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
