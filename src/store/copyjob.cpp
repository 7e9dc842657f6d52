#include "src/store/copyjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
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

// Stages over a ring of blocks, each on a thread of its own: this thread reads, one thread hands
// each block to the sink (when there is one) and one writes it. The source is read once. The
// stages pass blocks through counters and a stage with nothing to do sleeps on the ring's change
// count, so a busy stage never takes a lock and wakes another only when it sleeps. Reading and
// digesting on one thread left the copy as slow as the two together; apart, they overlap.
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
    std::optional<std::thread> writer, handler;
    int start_error = 0;
    try {
      writer.emplace([this] { write_all_blocks(); });
      if (sink_.piece) handler.emplace([this] { hand_all_blocks(); });
    } catch (const std::system_error& e) {
      start_error = e.code().value() ? e.code().value() : EAGAIN;
      failed_ = true;
    }
    int read_error = 0;
    std::uint64_t next = 0;
    for (; !start_error; ++next) {
      wait_until([&] { return failed_ || next - written_ < slots_; });
      if (failed_) break;
      const std::size_t slot = next % slots_;
      const ssize_t n = read_some(in_, base_ + slot * kBlock, kBlock);
      if (n <= 0) {
        if (n < 0) read_error = errno;
        break;
      }
      length_[slot] = static_cast<std::size_t>(n);
      total_ += static_cast<std::uint64_t>(n);
      advance(read_);
    }
    ended_ = true;
    changed();
    if (handler) handler->join();
    if (writer) writer->join();
    if (start_error) return std::unexpected(start_error);
    if (read_error) return std::unexpected(read_error);
    if (error_) return std::unexpected(error_);
    return total_;
  }

 private:
  template <class Ready>
  void wait_until(Ready ready) {
    for (;;) {
      const std::uint32_t seen = changes_;
      if (ready()) return;
      changes_.wait(seen);
    }
  }
  void changed() {
    ++changes_;
    changes_.notify_all();
  }
  void advance(std::atomic<std::uint64_t>& count) {
    ++count;
    changed();
  }

  // Runs `work` on each block in turn once `ready` has passed it, counting it in `done`, until
  // every block read is done, a stage failed or `work` says no.
  template <class Work>
  void each_block(const std::atomic<std::uint64_t>& ready, std::atomic<std::uint64_t>& done,
                  Work work) {
    for (std::uint64_t next = 0;; ++next) {
      wait_until([&] { return failed_ || ready > next || (ended_ && next >= read_); });
      if (failed_ || ready <= next || !work(next % slots_)) return;
      advance(done);
    }
  }

  void hand_all_blocks() {
    each_block(read_, handed_, [this](std::size_t slot) {
      sink_.piece({reinterpret_cast<const std::uint8_t*>(base_ + slot * kBlock), length_[slot]});
      return true;
    });
  }

  // A block is written once the sink has had it; a failed write stops every stage.
  void write_all_blocks() {
    each_block(sink_.piece ? handed_ : read_, written_, [this](std::size_t slot) {
      const int err = storage::write_all(out_, {base_ + slot * kBlock, length_[slot]});
      if (!err) return true;
      error_ = err;
      failed_ = true;
      changed();
      return false;
    });
  }

  const int in_, out_;
  const PieceSink& sink_;
  const std::size_t slots_;
  char* base_ = nullptr;
  std::size_t length_[kSlots] = {};
  // Blocks read, handed to the sink and written so far; a block's slot is free again once written.
  std::atomic<std::uint64_t> read_{0}, handed_{0}, written_{0};
  std::atomic<bool> ended_{false}, failed_{false};
  std::atomic<std::uint32_t> changes_{0};
  std::uint64_t total_ = 0;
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
