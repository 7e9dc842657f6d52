#include "src/store/safecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "src/core/fileio.h"
#include "src/store/storage.h"

namespace safecopy {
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

// A count of blocks that threads wait on. A waiter posts how far it waits for (the nearest post
// counts), and the counting thread wakes the waiters only once the count gets there: a wake costs
// a system call on both sides, and a consumer woken for every block made its producer (the
// digest) wait on those calls.
class Gate {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t count() const { return count_.load(); }
  void add(std::uint64_t n = 1) {
    if (count_.fetch_add(n) + n >= want_.load()) ring();
  }
  // Wakes every waiter whatever the count, to look again.
  void ring() {
    want_.store(kNone);
    ++bell_;
    bell_.notify_all();
  }
  // Returns once `go` holds, sleeping meanwhile until the count reaches `target` (worked out
  // afresh on each wake) or the gate is rung.
  template <class Go, class Target>
  void wait(Go go, Target target) {
    for (;;) {
      const std::uint32_t seen = bell_.load();
      if (go()) return;
      const std::uint64_t want = target();
      for (std::uint64_t posted = want_.load();
           want < posted && !want_.compare_exchange_weak(posted, want);) {
      }
      // The count may have got there before it could see the post: look again before sleeping.
      if (count_.load() >= want || go()) continue;
      bell_.wait(seen);
    }
  }

 private:
  std::atomic<std::uint64_t> count_{0}, want_{kNone};
  std::atomic<std::uint32_t> bell_{0};
};

// Stages over a ring of blocks on threads of their own: two readers taking the next block in
// turn, one thread that hands each block to the sink (when there is one) and one that writes it.
// The source is read once. One reader's copy out of the page cache is not much faster than the
// digest, and the two alternated waiting for each other. A stage that has caught up sleeps until
// a few blocks are ready for it, not just the next one.
class Pipeline {
 public:
  Pipeline(int in, int out, const PieceSink& sink, std::uint64_t size)
      : in_(in),
        out_(out),
        sink_(sink),
        slots_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size / kBlock + 1, 2, kSlots))),
        batch_(std::min<std::uint64_t>(kBatch, slots_ - 1)) {}

  std::expected<std::uint64_t, int> run() {
    // One ring of reused pages for the whole copy: fresh pages cost a fault each on first touch.
    const storage::PageBuffer ring(slots_ * kBlock, std::nothrow);
    if (!ring) return std::unexpected(ENOMEM);
    base_ = ring.chars();
    std::optional<std::thread> writer, handler, reader;
    try {
      writer.emplace([this] { write_all_blocks(); });
      if (sink_.piece) handler.emplace([this] { hand_all_blocks(); });
      reader.emplace([this] { read_blocks(); });
    } catch (const std::system_error& e) {
      fail(e.code().value() ? e.code().value() : EAGAIN);
    }
    if (!failed_) read_blocks();
    if (reader) reader->join();
    ended_ = true;
    read_.ring();
    handed_.ring();
    if (handler) handler->join();
    if (writer) writer->join();
    if (error_) return std::unexpected(error_);
    return total_;
  }

 private:
  static constexpr std::uint64_t kBatch = 4;

  void fail(int err) {
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = err;
    }
    failed_ = true;
    read_.ring();
    handed_.ring();
    written_.ring();
  }

  // Takes blocks in turn until the file ends: the first short block is the last one. A block
  // counts as read once every block before it is.
  void read_blocks() {
    for (;;) {
      const std::uint64_t block = claimed_++;
      // A slot is free once its block is written.
      written_.wait(
          [&] { return failed_ || block >= end_ || block - written_.count() < slots_; },
          [&] { return block + batch_ - slots_; });
      if (failed_ || block >= end_) return;
      const std::size_t slot = block % slots_;
      // A regular file reads short only where it ends.
      const auto got = storage::read_at(in_, {base_ + slot * kBlock, kBlock}, block * kBlock);
      if (!got) return fail(got.error());
      const std::size_t n = *got;
      std::lock_guard lock(mu_);
      length_[slot] = n;
      filled_[slot] = block + 1;
      if (n < kBlock && block < end_) {
        end_ = n ? block + 1 : block;
        written_.ring();  // readers waiting for blocks past the end
      }
      std::uint64_t ready = read_.count();
      const std::uint64_t before = ready;
      while (ready < end_ && filled_[ready % slots_] == ready + 1) total_ += length_[ready++ % slots_];
      if (ready != before) read_.add(ready - before);
    }
  }

  // Runs `work` on each block in turn once `ready` has passed it, counting it in `done`, until
  // every block read is done, a stage failed or `work` says no.
  template <class Work>
  void each_block(Gate& ready, Gate& done, Work work) {
    for (std::uint64_t next = 0;; ++next) {
      // Once reading has ended, read_ holds the number of blocks there are.
      ready.wait(
          [&] { return failed_ || ready.count() > next || (ended_ && next >= read_.count()); },
          [&] { return ended_ ? std::min(next + batch_, read_.count()) : next + batch_; });
      if (failed_ || ready.count() <= next || !work(next % slots_)) return;
      done.add();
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
      fail(err);
      return false;
    });
  }

  const int in_, out_;
  const PieceSink& sink_;
  const std::size_t slots_;
  const std::uint64_t batch_;
  char* base_ = nullptr;
  std::mutex mu_;  // the readers' bookkeeping below, and error_
  std::size_t length_[kSlots] = {};
  std::uint64_t filled_[kSlots] = {};  // one past the block a slot holds, once read
  std::atomic<std::uint64_t> claimed_{0}, end_{Gate::kNone};
  // Blocks read, handed to the sink and written so far; a block's slot is free again once written.
  Gate read_, handed_, written_;
  std::atomic<bool> ended_{false}, failed_{false};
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
  const storage::PageBuffer buffer(room);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_some(in, buffer.chars(), room);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return total;
    if (sink.piece) sink.piece({buffer.bytes(), static_cast<std::size_t>(n)});
    if (int err = storage::write_all(out, {buffer.chars(), static_cast<std::size_t>(n)}))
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

}  // namespace safecopy
