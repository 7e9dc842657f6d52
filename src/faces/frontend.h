#pragma once
// The page's own files, compiled into the program as brotli streams, and how a request for one
// of them is answered (the app's own scheme in the window, the loopback bridge when headless).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lib {
struct AppContext;
}

namespace shell {

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string value;  // "'sha256-…'"
  bool operator==(const CspHash&) const = default;
};

// The statics the build generates from the front folder.
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* begin;
  const unsigned char* end;
};
struct EmbeddedPageHash {
  std::string_view page;
  CspHashKind kind;
  std::string_view value;
};
struct EmbeddedTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;  // one per ".js" file
  std::span<const EmbeddedPageHash> page_hashes;    // inline scripts and styles of HTML pages
};
// The table compiled into this program (generated source).
EmbeddedTable embedded_front_table();

class FrontendFiles {
 public:
  FrontendFiles() = default;
  // Keeps views into the table's bytes; they must outlive the value.
  explicit FrontendFiles(const EmbeddedTable& table);
  // The table compiled into the program, built on first use.
  static const FrontendFiles& embedded();

  // The decompressed bytes of the file at exactly this path; nothing when the path is unknown or
  // its stream does not decode. Each file is decoded once and kept.
  std::optional<std::string> get(std::string_view path) const;
  // Every script hash, then the page's own hashes.
  std::vector<CspHash> script_hashes(std::string_view page) const;
  // Every path of the table, sorted.
  std::vector<std::string> paths() const;

 private:
  struct Hash {
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::span<const unsigned char>, Hash, std::equal_to<>> files_;
  // Decoded files; shared by copies of this value, read by both faces' threads.
  struct Decoded {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const std::string>, Hash, std::equal_to<>>
        files;
  };
  std::shared_ptr<Decoded> decoded_ = std::make_shared<Decoded>();
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

// The text of a page placeholder that is replaced by a fresh nonce on every request.
inline constexpr std::string_view SCRIPT_NONCE_TOKEN = "__VORN_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_TOKEN = "__VORN_STYLE_NONCE__";

// The answer to one request for a page file, whatever face sends it.
struct ServedFile {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (names compared without letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Answers a request for `url` under the page origin `origin` ("vorn://localhost" in the window,
// "http://127.0.0.1:PORT" on the bridge): fallbacks to "index.html", content type, the completed
// content security policy for HTML pages, and the configuration's extra headers.
ServedFile serve(const FrontendFiles& files, const lib::AppContext& ctx, std::string_view url,
                 std::string_view origin);

}  // namespace shell
