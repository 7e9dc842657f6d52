/*
 * Downloads one address into a part file, picks up a part left by an earlier call, and judges the
 * finished file by size and digest. fetch() prepares the folder and the client, then a Download
 * runs the exchange. Its hooks write and hash the body as it arrives and record in an Exchange why
 * it ended, and run() turns that into a result, an error or one restart from zero. The part file
 * is the only state kept between calls: a cut, stalled, cancelled or refused transfer leaves it
 * for the next call, while an oversized, empty or wrong file is removed. Failures travel as DlErr,
 * whose code() gives one string per cause; progress goes out separately as JSON events.
 */
#include "src/net/dl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/net/clock.h"
#include "src/net/http.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/transfer.h"

namespace dl {
namespace fs = std::filesystem;

DlErr DlErr::msg(std::string code) {
  DlErr e;
  e.kind = Kind::Message;
  e.message = std::move(code);
  return e;
}

// An HTTP refusal keeps the number alone; code() spells it later, so 404 becomes "http:404".
DlErr DlErr::http(std::uint16_t status) {
  DlErr e;
  e.kind = Kind::Status;
  e.status = status;
  return e;
}

// The text is taken at once, while the number is kept beside it because code() and disk_full()
// decide by number, not by wording.
DlErr DlErr::io(int err) {
  DlErr e;
  e.kind = Kind::Io;
  e.os_errno = err;
  e.io_text = storage::os_error(err);
  return e;
}

// For failures the system gave no number for: os_errno keeps its default and code() carries the
// given text after "dl:io:".
DlErr DlErr::io_text_only(std::string text) {
  DlErr e;
  e.kind = Kind::Io;
  e.io_text = std::move(text);
  return e;
}

std::string DlErr::code() const {
  switch (kind) {
    case Kind::Message:
      return message;
    case Kind::Status:
      return "http:" + std::to_string(status);
    case Kind::Io:
      // A refusal of the system; the error number 5 that other systems use for it is EIO here,
      // which is a device fault, not a refusal.
      if (os_errno == EACCES || os_errno == EPERM) return "dl:denied";
      return "dl:io:" + io_text;
  }
  return message;
}

// A full disk, an exhausted quota and a file over the size limit count alike: in all three cases
// the data had no room.
bool DlErr::disk_full() const {
  return kind == Kind::Io && (os_errno == ENOSPC || os_errno == EDQUOT || os_errno == EFBIG);
}

std::string sum_code(std::string_view label) {
  return "dl:sum:" + std::string(label);
}

namespace {

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // The close error number, 0 when it closed (or nothing was open).
  int reset() {
    if (fd < 0) return 0;
    const int rc = ::close(fd);
    // Forgotten even when close fails: the number may already belong to another open file, so a
    // second close could hit that one.
    fd = -1;
    return rc == 0 ? 0 : errno;
  }
};

// The part file is opened only where it is: a link at its name is never written through.
std::uint64_t length_of(const fs::path& p) {
  struct stat st {};
  // A missing file, a link or a folder counts as length 0, so the download starts from zero. A
  // link is then refused by O_NOFOLLOW at the open and ends as an I/O error.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A short write that stores nothing has no error number of its own.
constexpr std::string_view WHOLE_BUFFER_TEXT = "failed to write whole buffer";

// Repeats until the whole buffer is stored, since one write may take only a part of it. On an
// error the bytes already written stay in the file, so a later call must go by the file's length,
// not by a counter.
std::expected<void, DlErr> write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(DlErr::io(errno));
    if (n == 0) return std::unexpected(DlErr::io_text_only(std::string(WHOLE_BUFFER_TEXT)));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// The first `length` bytes of the file through the hasher.
std::expected<void, DlErr> hash_prefix(const fs::path& p, std::uint64_t length, Hasher& hasher) {
  Fd in;
  in.fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) return std::unexpected(DlErr::io(errno));
  const storage::PageBuffer buf(1u << 20);
  std::uint64_t left = length;
  while (left > 0) {
    // Never asks for more than is left, so bytes beyond the prefix do not enter the digest.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t n = ::read(in.fd, buf.bytes(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(DlErr::io(errno));
    if (n == 0) return std::unexpected(DlErr::io_text_only("файл изменился во время чтения"));
    hasher.update({buf.bytes(), static_cast<std::size_t>(n)});
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// "bytes A-B/N" (N may be "*"): A; none when it is not that form.
std::optional<std::uint64_t> range_start(std::string_view cr) {
  if (!cr.starts_with("bytes ")) return std::nullopt;
  cr.remove_prefix(6);
  while (!cr.empty() && cr.front() == ' ') cr.remove_prefix(1);
  std::uint64_t a = 0;
  auto [end, ec] = std::from_chars(cr.data(), cr.data() + cr.size(), a);
  // The test for the end of the text must come before *end, which would otherwise read past the
  // view.
  if (ec != std::errc() || end == cr.data() || end == cr.data() + cr.size() || *end != '-')
    return std::nullopt;
  return a;
}

// "bytes */N": N; none otherwise.
std::optional<std::uint64_t> unsatisfied_length(std::string_view cr) {
  if (!cr.starts_with("bytes */")) return std::nullopt;
  cr.remove_prefix(8);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(cr.data(), cr.data() + cr.size(), n);
  if (ec != std::errc() || end != cr.data() + cr.size()) return std::nullopt;
  return n;
}

// Scheme and host are compared without regard to case, the port by number. An address that cannot
// be parsed matches nothing, so the caller's headers are withheld from it.
bool same_origin(const llm::TransferApi& api, std::string_view a, std::string_view b) {
  auto pa = api.parse_url(a);
  auto pb = api.parse_url(b);
  if (!pa || !pb) return false;
  return text::ascii_lower(pa->scheme) == text::ascii_lower(pb->scheme) &&
         text::ascii_lower(pa->host) == text::ascii_lower(pb->host) && pa->port == pb->port;
}

// Published digests differ in letter case and may carry stray spaces, neither of which makes a
// different sum.
bool sums_equal(std::string_view a, std::string_view b) {
  return text::ascii_lower(text::trim_unicode(a)) == text::ascii_lower(text::trim_unicode(b));
}

// How one exchange ended, besides a complete body.
enum class Outcome {
  Body,
  Redirect,
  Status,
  Unsatisfied,
  WrongOffset,
  Io,
  Cancelled,
  Stalled,
  Oversize,
  Failed
};

// What one answer's head said.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::string content_range;
  std::string location;
};

// The record the hooks of one_hop() fill and run() reads. done and total count from the start of
// the file, not of the answer: a part of 400 bytes continued by 600 more has offset 400 and total
// 1000. A total of 0 means the length is unknown.
struct Exchange {
  // Doubles as "no hook has spoken": every hook that stops the transfer sets another value first,
  // so Failed after the client returns means the cause lies with the client's own result.
  Outcome outcome = Outcome::Failed;
  Head head;
  std::uint64_t offset = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bound = 0;  // the most the part may hold; 0: none
  // Tells run() whether to log a failure to get an answer or a stream that broke midway.
  bool head_done = false;
  std::optional<DlErr> io;
  std::string failure_text;
  std::string failure_code;
};

// One call of fetch(). hasher_ and body_started_ are shared by the hooks, the hops and the
// judging, so an object serves one run at a time.
class Download {
 public:
  Download(const Spec& spec, const llm::TransferApi& api, const llm::Client& client)
      : spec_(spec), api_(api), client_(client) {}

  std::expected<Fetched, DlErr> run() {
    std::uint64_t have = length_of(spec_.part);
    // A part already at the expected size needs no request: a range starting at its end would ask
    // for nothing. It is still hashed and judged.
    if (spec_.expected_size > 0 && have == spec_.expected_size) return judge_on_disk(have, 0);
    // Allows one start from zero per run, so a server that keeps answering with the wrong range
    // ends in an error instead of an endless loop.
    bool restarted = false;
    for (;;) {
      Exchange x = exchange(have);
      switch (x.outcome) {
        case Outcome::Body:
          return judge(x.done, x.total);
        case Outcome::Io:
          return std::unexpected(*x.io);
        case Outcome::Cancelled:
          return std::unexpected(DlErr::msg(std::string(CANCELLED)));
        case Outcome::Oversize: {
          net::log_line(spec_.label + ": больше " + std::to_string(x.bound) +
                        " байт — загрузка остановлена, скачанное удалено");
          (void)remove_part();
          DlErr e = DlErr::msg(std::string(SIZE));
          // A file refused by its head alone has done at the offset, so the larger number is
          // reported: with a limit of 100 and an announced 120, done is 120.
          e.done = std::max(x.done, x.total);
          e.total = x.total;
          return std::unexpected(std::move(e));
        }
        case Outcome::Stalled:
          net::log_line(spec_.label + ": " + std::to_string(wait_seconds()) +
                        " с без единого байта — обрыв, докачается с " + std::to_string(x.done));
          // The part stays on disk, and the next call continues from its length.
          return std::unexpected(DlErr::msg("net:timeout"));
        case Outcome::Failed:
          if (!x.head_done)
            net::log_line(spec_.label + ": " + x.failure_code + " (" + x.failure_text + ")");
          else
            net::log_line(spec_.label + ": поток оборвался на " + std::to_string(x.done) + ": " +
                          x.failure_code + " (" + x.failure_text + ")");
          return std::unexpected(DlErr::msg(x.failure_code));
        case Outcome::Status:
        case Outcome::Redirect:
          return std::unexpected(DlErr::http(static_cast<std::uint16_t>(x.head.status)));
        case Outcome::Unsatisfied: {
          // The server says the file is N bytes long: when the part holds exactly that, it is
          // complete; anything else is a part that cannot be continued.
          auto n = unsatisfied_length(x.head.content_range);
          if (n && *n == have && have > 0) return judge_on_disk(have, *n);
          if (restarted) return std::unexpected(DlErr::http(416));
          net::log_line(spec_.label + ": сервер не продолжает с " + std::to_string(have) +
                        " байт (416) — с нуля");
          if (auto gone = remove_part(); !gone) return std::unexpected(gone.error());
          restarted = true;
          have = 0;
          continue;
        }
        case Outcome::WrongOffset:
          if (restarted) return std::unexpected(DlErr::http(206));
          net::log_line(spec_.label + ": сервер продолжил не с " + std::to_string(have) +
                        " байт (206, " + x.head.content_range + ") — с нуля");
          if (auto gone = remove_part(); !gone) return std::unexpected(gone.error());
          restarted = true;
          have = 0;
          continue;
      }
    }
  }

 private:
  long long wait_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(spec_.chunk_wait).count();
  }

  std::expected<void, DlErr> remove_part() {
    // A part that is already gone is the wanted result, not an error. If it cannot be removed, a
    // restart stops here instead of continuing with the old bytes.
    if (::unlink(spec_.part.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(DlErr::io(errno));
    return {};
  }

  void progress(std::uint64_t done, std::uint64_t total) {
    if (spec_.on_progress) spec_.on_progress(done, total);
  }

  // The part file is already the whole file: only the tests remain.
  std::expected<Fetched, DlErr> judge_on_disk(std::uint64_t have, std::uint64_t total) {
    // Nothing came through the hooks, so the digest is built from the file itself and any leftover
    // hasher is dropped first.
    hasher_.reset();
    if (spec_.make_hasher) {
      hasher_ = spec_.make_hasher();
      if (auto ok = hash_prefix(spec_.part, have, *hasher_); !ok)
        return std::unexpected(ok.error());
    }
    progress(have, total ? total : have);
    return judge(have, total);
  }

  // The stream has ended: is the part file what was asked for?
  std::expected<Fetched, DlErr> judge(std::uint64_t done, std::uint64_t total) {
    // The digest is read before any removal; without a hasher it is empty. hasher_ must by now
    // have seen the whole file, from byte 0.
    Fetched out{done, total, hasher_ ? hasher_->hex() : std::string()};
    auto fail = [&](std::string_view code, bool drop) {
      if (drop) (void)remove_part();
      DlErr e = DlErr::msg(std::string(code));
      e.done = done;
      e.total = total;
      return std::unexpected(std::move(e));
    };
    // An empty body is a failure even when no size was expected.
    if (done == 0) return fail(EMPTY, true);
    const std::uint64_t want = spec_.expected_size;
    // Short of what the answer announced, or of the expected size when the answer said nothing;
    // an answer that says this is all of it while the size differs is the wrong file.
    if (total != 0 && done < total) return fail(CUT, false);
    // With 100 bytes wanted, 80 received and no announced length, the stream is taken as cut and
    // the part is kept. With 80 announced and 80 received, the server has a different file, and
    // the part is removed because continuing it could not help.
    if (want != 0 && done != want) {
      if (total == 0 && done < want) return fail(CUT, false);
      return fail(SIZE, true);
    }
    if (!spec_.expected_sha256.empty() && !sums_equal(out.sha256, spec_.expected_sha256)) {
      (void)remove_part();
      // This failure also carries the digest found, so the caller can show it beside the expected
      // one.
      DlErr e = DlErr::msg(sum_code(spec_.label));
      e.got_sha256 = out.sha256;
      e.done = done;
      e.total = total;
      return std::unexpected(std::move(e));
    }
    return out;
  }

  // Follows redirects by hand, asking each address for the same offset. Too many hops, no
  // location, a forbidden target or pinned addresses end the chain with the redirect itself, which
  // run() reports as its HTTP status.
  Exchange exchange(std::uint64_t have) {
    Exchange x;
    std::string url = spec_.url;
    for (int hop = 0;; ++hop) {
      x = one_hop(url, have);
      if (x.outcome != Outcome::Redirect) return x;
      if (hop >= llm::MAX_REDIRECTS || x.head.location.empty() || !spec_.pins.empty()) return x;
      auto next = api_.resolve_location(url, x.head.location);
      if (!next || !llm::redirect_allowed(url, *next)) return x;
      url = std::move(*next);
    }
  }

  // One request to one address. The hooks hold references to the locals here, so they may run only
  // until client_.exchange() returns.
  Exchange one_hop(const std::string& url, std::uint64_t have) {
    Exchange x;
    llm::Request req;
    req.url = url;
    // The caller's headers (a token among them) go to the address it named, never further.
    if (same_origin(api_, url, spec_.url)) req.headers = spec_.headers;
    // Open-ended: a part of 400 bytes holds bytes 0 to 399, so "bytes=400-" asks for the rest.
    if (have > 0) req.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
    req.timeout = spec_.whole_limit;
    // Left to exchange(), which checks each target, while the header test above is made anew for
    // every hop.
    req.follow_redirects = false;
    req.pins = spec_.pins;

    Fd out;
    // The wait for the next bytes runs from the connection on (the head's wait included);
    // connecting has the client's own limit, which a sped-up clock does not shorten.
    bool connected = false;
    std::chrono::nanoseconds last = net::wait_now();
    const std::chrono::nanoseconds wait = spec_.chunk_wait;
    req.on_connected = [&] {
      connected = true;
      last = net::wait_now();
    };
    req.on_head = [&](const llm::Response& head) {
      x.head = Head{head.status, head.content_length, head.content_range, head.location};
      const long s = head.status;
      // Only a request with a range can be unsatisfied in this sense; a 416 to a plain request is
      // an ordinary status error below.
      if (s == 416 && have > 0) {
        x.outcome = Outcome::Unsatisfied;
        return false;
      }
      // Refused before the part is opened, so the page of a 404 or 503 is never written into it
      // and the bytes already there survive.
      if (s < 200 || s > 299) {
        x.outcome = Outcome::Status;
        return false;
      }
      // A fresh hasher for each accepted answer: one that had seen bytes of an earlier attempt
      // would give a wrong digest.
      hasher_.reset();
      if (spec_.make_hasher) hasher_ = spec_.make_hasher();
      if (s == 206) {
        // Only a continuation exactly at the part's end is appended (Content-Range read).
        auto start = range_start(head.content_range);
        if (!start || *start != have) {
          x.outcome = Outcome::WrongOffset;
          return false;
        }
      }
      // A 206 to a request without a range has passed the test above only if it starts at 0, and
      // is written like a whole file.
      if (s == 206 && have > 0) {
        net::log_line(spec_.label + ": докачка с " + std::to_string(have) + " байт (206)");
        // Neither O_CREAT nor O_TRUNC: the part must exist and keep its bytes. Writing goes on at
        // the offset the server confirmed.
        out.fd = ::open(spec_.part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (out.fd < 0 || ::lseek(out.fd, static_cast<off_t>(have), SEEK_SET) < 0) {
          x.io = DlErr::io(errno);
          out.reset();
          x.outcome = Outcome::Io;
          return false;
        }
        // The old bytes must enter the hasher before the first chunk, as the digest covers the
        // file in order from its start.
        if (hasher_) {
          if (auto ok = hash_prefix(spec_.part, have, *hasher_); !ok) {
            x.io = ok.error();
            x.outcome = Outcome::Io;
            return false;
          }
        }
        x.offset = have;
      } else {
        if (have > 0)
          net::log_line(spec_.label + ": сервер не продолжает (200) — с нуля, хвост " +
                        std::to_string(have) + " байт убран");
        // The answer holds the file from byte 0, so the old content is cut off; otherwise a longer
        // old tail would remain behind the new bytes.
        out.fd =
            ::open(spec_.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out.fd < 0) {
          x.io = DlErr::io(errno);
          x.outcome = Outcome::Io;
          return false;
        }
        x.offset = 0;
      }
      // Content-Length covers only this answer, so the offset is added: 400 on disk and 600 to
      // come make 1000.
      x.total = head.content_length ? x.offset + *head.content_length : 0;
      x.done = x.offset;
      // The expected size first, else the stated length, else the caller's cap.
      x.bound = spec_.expected_size ? spec_.expected_size : x.total ? x.total : spec_.size_cap;
      // Refuses by the announced length before a byte of the body is taken. An answer without a
      // length passes and is held to the limit chunk by chunk.
      if (x.bound && x.total > x.bound) {
        x.outcome = Outcome::Oversize;
        return false;
      }
      body_started_ = true;
      progress(x.done, x.total);
      // Hashing a long prefix may itself take longer than the permitted wait, so the wait starts
      // over once the head is dealt with.
      last = net::wait_now();
      return true;
    };
    req.on_chunk = [&](std::string_view chunk) {
      // Tested before writing and as a subtraction, so the sum cannot overflow. With a limit of
      // 100 and 90 stored, a chunk of 10 fits and one of 11 stops the transfer unwritten.
      if (x.bound && chunk.size() > x.bound - x.done) {
        x.done += chunk.size();
        x.outcome = Outcome::Oversize;
        return false;
      }
      // Written first, then hashed and counted, so done and the digest do not include a chunk that
      // failed to reach the file.
      if (auto ok = write_all(out.fd, chunk.data(), chunk.size()); !ok) {
        x.io = ok.error();
        x.outcome = Outcome::Io;
        return false;
      }
      if (hasher_)
        hasher_->update({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
      x.done += chunk.size();
      progress(x.done, x.total);
      last = net::wait_now();
      return true;
    };
    req.keep_going = [&] {
      // Cancelling comes before the stall test, so a stalled transfer the user has cancelled is
      // reported as cancelled.
      if (spec_.cancel && spec_.cancel->cancelled()) {
        x.outcome = Outcome::Cancelled;
        return false;
      }
      const std::chrono::nanoseconds now = net::wait_now();
      if (!connected) {
        // Until the connection stands, the mark moves along with the clock, so time spent
        // connecting never counts as a stall.
        last = now;
      } else if (now - last > wait) {
        x.outcome = Outcome::Stalled;
        return false;
      }
      return true;
    };

    // The member outlives a hop; a value left from an earlier exchange would make an answer
    // without a body look started.
    body_started_ = false;
    auto got = client_.exchange(req);
    if (x.outcome != Outcome::Failed) {
      // A hook ended it and said why. A write error found at close is still a write error.
      if (out.fd >= 0) (void)out.reset();
      return x;
    }
    // The exchange failed as a whole. Its text goes to the log, and the classified code becomes
    // the error the caller sees.
    if (!got) {
      out.reset();
      x.failure_text = got.error().text;
      x.failure_code = net::classify(got.error());
      return x;
    }
    // Not followed here: the head of a redirect comes back without its body.
    if (!body_started_ && got->status >= 300 && got->status <= 399) {
      x.head = Head{got->status, got->content_length, got->content_range, got->location};
      x.head_done = true;
      x.outcome = got->location.empty() ? Outcome::Status : Outcome::Redirect;
      return x;
    }
    x.head_done = body_started_;
    // The answer began but its body broke off. What was written stays in the part for the next
    // call to continue.
    if (got->body_error) {
      out.reset();
      x.failure_text = *got->body_error;
      x.failure_code = net::classify(llm::Failure{*got->body_error, got->body_error_kind});
      return x;
    }
    if (!body_started_) {
      x.failure_text = "no answer";
      x.failure_code = "net:other";
      return x;
    }
    x.outcome = Outcome::Body;
    if (x.outcome == Outcome::Body) {
      // Some file systems report a failed write only at close, so a body counts as complete only
      // after the close has succeeded.
      if (int err = out.reset()) {
        x.io = DlErr::io(err);
        x.outcome = Outcome::Io;
      }
    }
    return x;
  }

  // Held by reference, so all three must outlive the object; fetch() keeps them in place until
  // run() returns.
  const Spec& spec_;
  const llm::TransferApi& api_;
  const llm::Client& client_;
  std::unique_ptr<Hasher> hasher_;
  bool body_started_ = false;
};

}  // namespace

std::expected<Fetched, DlErr> fetch(const Spec& spec) {
  // Without a hasher the digest would come out empty and every complete file would be thrown away
  // as wrong, so the call is refused before any traffic.
  if (!spec.expected_sha256.empty() && !spec.make_hasher)
    return std::unexpected(DlErr::msg("dl:io:no hasher for the expected digest"));
  auto api = llm::transfer_api();
  if (!api) {
    net::log_line(spec.label + ": net:other (" + api.error() + ")");
    return std::unexpected(DlErr::msg("net:other"));
  }
  (*api)->global_init();
  // A bare file name has no parent, and there is no folder to make.
  if (spec.part.has_parent_path())
    if (int err = storage::create_dir_all(spec.part.parent_path()))
      return std::unexpected(DlErr::io(err));
  const llm::Client& client = spec.client ? *spec.client : llm::client_for(spec.url);
  Download d(spec, **api, client);
  return d.run();
}

// Thins the stream of chunk reports to one event per thousandth. At 1000000 bytes in total, 5000
// and 5999 both give 5, so the second is dropped. An unknown total sends nothing, as there is no
// ratio to show.
void on_progress(ProgressContext& context, std::uint64_t done, std::uint64_t total) {
  if (total == 0) return;
  const auto per_mille = static_cast<std::int64_t>(done * 1000 / total);
  if (per_mille == context.last) return;
  context.last = per_mille;
  if (!context.emit) return;
  // The bytes travel only as the ratio; the event's done and total carry the index and count of
  // the context, 0 where absent.
  context.emit(progress_event(
      context.model, context.asset, static_cast<double>(done) / static_cast<double>(total),
      context.index ? *context.index : 0, context.count ? *context.count : 0, std::nullopt));
}

jsonx::json progress_event(std::string_view model, std::string_view asset, double ratio,
                           std::uint64_t done, std::uint64_t total,
                           const std::optional<std::string>& error,
                           const std::optional<std::string>& note) {
  jsonx::json j = jsonx::json::object();
  j["model"] = std::string(model);
  j["asset"] = std::string(asset);
  j["ratio"] = ratio;
  j["done"] = done;
  j["total"] = total;
  // "error" is present in every event, null when nothing went wrong, while "note" appears only
  // when given.
  j["error"] = error ? jsonx::json(*error) : jsonx::json(nullptr);
  if (note) j["note"] = *note;
  return j;
}

}  // namespace dl
