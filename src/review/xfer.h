#pragma once
// The exchange's transfers on this side: the failure of one file's transfer as a short code, the
// staging of the media a version refers to (hard links wherever the volume allows), the free
// space of a volume, and the body of one file's upload, read piece by piece as it goes out.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "src/core/fileio.h"
#include "src/net/http.h"
#include "src/review/codec.h"

namespace fb {

// Why one file's upload or download failed.
struct XErr {
  enum class Kind {
    Code,          // a network code ("net:timeout") or one the engine made
    Http,          // a status outside 2xx
    LocalChanged,  // the local file is no longer what was declared
    DiskIo,        // reading or writing the local disk failed
  };
  Kind kind = Kind::Code;
  std::string text;  // the code, or the detail kept for the logs
  std::uint16_t status = 0;

  static XErr of_code(std::string code) { return {Kind::Code, std::move(code), 0}; }
  static XErr http(std::uint16_t status) { return {Kind::Http, {}, status}; }
  static XErr local_changed(std::string detail) { return {Kind::LocalChanged, std::move(detail)}; }
  static XErr disk_io(std::string detail) { return {Kind::DiskIo, std::move(detail)}; }
  // The code as it is, "http:<status>", "local:changed" or "disk:io".
  std::string code() const;

  bool operator==(const XErr&) const = default;
};

namespace xfer {

// root / "tmp" / (the safe name + ".mp4"): where the media preparation renders a job's video.
std::filesystem::path tmp_path(const std::filesystem::path& root, std::string_view name);

// Walks the value (arrays, object members) and stages what its texts name inside `source`: the
// first component below `source` of each such path is linked or copied once into `staging`
// (a folder tree through link_tree), recorded in `staged`, and the text is rewritten to the same
// place below `staging`. Texts outside `source`, naming it, or climbing with ".." stay as they
// are. The first failure ends the walk: "asset" for an entry that is neither a file nor a folder,
// else the system's error text; texts already rewritten stay rewritten.
std::expected<void, std::string> stage_folder(json& value, const std::filesystem::path& source,
                                              const std::filesystem::path& staging,
                                              std::set<std::string>& staged);

// Mirrors the folder `source` into `destination`: folders made, everything else linked or
// copied. Links are followed as written; one leading back to a folder on the current path
// ends it with "asset", and the destination met inside the source is left out.
std::expected<void, std::string> link_tree(const std::filesystem::path& source,
                                           const std::filesystem::path& destination);

// The bytes available on the volume of path (or of its nearest existing ancestor), or none.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The most one piece of an upload's body reads.
inline constexpr std::size_t BODY_CHUNK = 256u << 10;

// The body of one file's upload over the open file, as long as the file was when opened: each
// piece asked for is one read of at most BODY_CHUNK bytes into the buffer given, its length added
// to the shared counter. The last byte, the end of the file, or a failed read (the system's error
// text, handed on once) closes the file; later pieces are empty.
class UploadBody {
 public:
  // A test seam: the read in place of read(2).
  using ReadFn = ssize_t (*)(int fd, void* buf, std::size_t n);

  UploadBody(storage::OpenFile file, std::shared_ptr<std::atomic<std::uint64_t>> counter,
             ReadFn read = nullptr);
  UploadBody(const UploadBody&) = delete;
  UploadBody& operator=(const UploadBody&) = delete;

  std::expected<std::size_t, std::string> next(std::span<char> into);
  bool is_open() const { return file_.fd() >= 0; }
  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }

 private:
  storage::OpenFile file_;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  ReadFn read_;
};

// The request body over the stream: the file's size when opened as Content-Length.
llm::BodySource body_source(std::shared_ptr<UploadBody> body);

}  // namespace xfer
}  // namespace fb
