#pragma once
// The resumable download: one GET into a part file that survives failures, so the next fetch
// continues from its length. The digest is taken while the bytes arrive (the part already on disk
// is read once when a resume is accepted), so a complete file is never read a second time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/runtime.h"
#include "src/shell/json.h"

namespace llm {
class Client;
}

namespace dl {

// A running digest. The hasher lives in a layer above this one, so the caller hands in a maker
// (sha256::download_hasher, src/store/dlhash.h).
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(std::span<const std::uint8_t> bytes) = 0;
  // 64 lower-case hexadecimal characters of everything given so far.
  virtual std::string hex() = 0;
};
using MakeHasher = std::function<std::unique_ptr<Hasher>()>;

// Called with (bytes in the part file, expected whole size or 0 when unknown).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Spec {
  std::string url;
  std::filesystem::path part;  // the part file; its length is the resume point
  std::string label;           // starts every network-log line of this download
  // "Name: value" lines (an authorization header, a User-Agent of the caller's own). They go to
  // the URL's own scheme, host and port only: a redirect elsewhere gets none of them.
  std::vector<std::string> headers;
  // The shared client whose settings (proxies, connect time-out, pins) the transfer uses;
  // nullptr: llm::client_for(url).
  const llm::Client* client = nullptr;
  // CURLOPT_RESOLVE entries the caller checked the host against; with any, the fetch follows no
  // redirect, since a new host would escape the check.
  std::vector<std::string> pins;
  // 0: unknown. A part file already this long is judged without a request. The bytes may
  // never pass it: the fetch stops there (dl:size) and drops the part file.
  std::uint64_t expected_size = 0;
  // Without an expected size, the most the part file may grow to when the answer states no
  // length either (a stated length bounds it otherwise); 0: no bound.
  std::uint64_t size_cap = 0;
  // Empty: not checked (the digest is still given back when make_hasher is set). Compared
  // without regard to the case of letters.
  std::string expected_sha256;
  // Needed whenever expected_sha256 is set.
  MakeHasher make_hasher;
  Progress on_progress;
  std::optional<rt::CancelToken> cancel;
  // The longest wait for the next bytes, on the program's clock (net::wait_now, which the test
  // network's time_scale speeds up); then the fetch ends with net:timeout.
  std::chrono::milliseconds chunk_wait{std::chrono::seconds(60)};
  // The whole exchange, body included.
  std::chrono::milliseconds whole_limit{std::chrono::seconds(7200)};
};

struct Fetched {
  std::uint64_t done = 0;   // bytes in the part file when the stream ended
  std::uint64_t total = 0;  // the whole file's size as the answer stated it; 0 when it did not
  std::string sha256;       // of the part file's content; empty without make_hasher
};

struct DlErr {
  enum class Kind : std::uint8_t { Message, Status, Io };
  Kind kind = Kind::Message;
  std::string message;       // Message: a failure code
  std::uint16_t status = 0;  // Status: an answer outside 200-299
  int os_errno = 0;          // Io: the system's error number, 0 when none
  std::string io_text;       // Io: the error's text
  std::string got_sha256;    // with dl:sum: the digest that was computed
  // With dl:cut, dl:size, dl:empty and dl:sum: bytes in the part; with a dl:size found while
  // the answer came in, as many as it had sent or stated, whichever is more.
  std::uint64_t done = 0;
  std::uint64_t total = 0;  // and the size the answer stated (0: none)

  static DlErr msg(std::string code);
  static DlErr http(std::uint16_t status);
  static DlErr io(int err);
  static DlErr io_text_only(std::string text);

  // "http:<status>", "dl:denied", "dl:io:<text>" or the message.
  std::string code() const;
  bool disk_full() const;  // Io of the storage-full kind (no space, a file-size limit)
};

// The codes fetch gives of its own, besides those of the network client and DlErr::code.
inline constexpr std::string_view CANCELLED = "dl:cancelled";
inline constexpr std::string_view EMPTY = "dl:empty";  // the answer held no byte
inline constexpr std::string_view CUT = "dl:cut";      // shorter than the stated or expected size
// Longer than expected, stated or allowed (found as the bytes come), or of another size.
inline constexpr std::string_view SIZE = "dl:size";
// "dl:sum:" + label: the digest differs from expected_sha256.
std::string sum_code(std::string_view label);

// Runs the download to the end of the stream or the first failure; never retries a failed
// exchange by itself (a 416 or a 206 at the wrong offset restarts from byte 0 once). Blocks: call
// it from the blocking pool. On success with expected_size set, done equals it; with
// expected_sha256 set, the digest matches.
//
// What stays of the part file: everything written on a network failure, a stall, a cancel or a
// short answer (dl:cut); nothing on dl:empty, dl:size or a digest mismatch (the part is removed,
// so the next fetch starts from zero). An answer is never written past the expected size, the
// length it stated or size_cap: the stream stops at the first byte beyond.
std::expected<Fetched, DlErr> fetch(const Spec& spec);

// The per-mille progress of the model installer: one models:progress event per change of
// done * 1000 / total; nothing while total is 0.
struct ProgressContext {
  std::string model;
  std::string asset;
  const std::uint64_t* index = nullptr;  // read at each call
  const std::uint64_t* count = nullptr;
  std::int64_t last = 0;  // starts at 0 for every fetch
  std::function<void(const jsonx::json&)> emit;
};
void on_progress(ProgressContext& context, std::uint64_t done, std::uint64_t total);

// The models:progress payload, keys in their order; `note` only when given.
jsonx::json progress_event(std::string_view model, std::string_view asset, double ratio,
                           std::uint64_t done, std::uint64_t total,
                           const std::optional<std::string>& error,
                           const std::optional<std::string>& note = std::nullopt);

}  // namespace dl
