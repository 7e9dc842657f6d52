#pragma once
// Files that support attaches to its answers: the account's local cache (bounded, least
// recently used out first), the download from the maker's server with its size limit, waits on
// 429 and progress events, and the two page commands that show a picture or save a file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/runtime.h"
#include "src/shell/ipc.h"
#include "src/shell/json.h"

namespace supfiles {

using json = jsonx::json;
namespace fs = std::filesystem;

inline constexpr std::uint64_t CACHE_BOUND = 200u << 20;
inline constexpr std::uint64_t PREVIEW_MAX = 20u << 20;
inline constexpr std::uint64_t SAVE_MAX = std::uint64_t{1} << 30;
inline constexpr std::uint64_t PROGRESS_STEP = 256u << 10;
inline constexpr int MAX_429_WAITS = 3;
inline constexpr std::chrono::seconds BODY_STALL{30};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{3600};

// "support_files" in the application data folder.
fs::path cache_dir();
// The cache belongs to one account: a file's name comes from the key and the attachment id, so
// no other account's key reaches it.
std::string cache_name(std::string_view key, std::string_view id);
// Makes the folder the key's: a mark of another account (or none) empties it of cache files
// first. Failures leave the folder as it was.
void claim_for(const fs::path& folder, std::string_view key);
// The cached file's bytes, its modification time set to now; none on any failure.
std::optional<std::string> cache_get_in(const fs::path& folder, std::string_view key,
                                        std::string_view id);
// Stores the bytes unless they are above the bound, then holds the folder to the bound. Never
// fails outward.
void cache_put_in(const fs::path& folder, std::string_view key, std::string_view id,
                  std::string_view bytes, std::uint64_t bound);
// The same, copying `size` bytes from the start of an open descriptor.
void cache_put_fd_in(const fs::path& folder, std::string_view key, std::string_view id, int fd,
                     std::uint64_t size, std::uint64_t bound);
// Removes the oldest cache files until the folder's cache files sum to at most the bound; the
// file just stored stays.
void evict_in(const fs::path& folder, std::uint64_t bound, const fs::path& just_stored);

// The id as the server's JSON: an integer when the whole id reads as a signed 64-bit decimal
// (optional sign), else the text.
json attachment_id(std::string_view id);
// The wait a 429's Retry-After asks for: 1 to 300 s, 30 s when missing or unreadable.
std::chrono::seconds retry_wait(const std::optional<std::string>& header);

// Where a download's body goes: appended to memory, or written to a descriptor.
struct Sink {
  std::string* memory = nullptr;
  int fd = -1;
};
// done and total of the body so far; empty: no progress wanted.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Fetched {
  std::uint64_t bytes = 0;
  bool cached = false;
};

// A download stopped through its cancel key.
inline constexpr std::string_view CANCELLED = "support:cancelled";

// Serves the attachment from the account's cache or downloads it into the sink, then keeps a
// copy when it fits the cache. No key: "support:no_key", and nothing is served. A cancelled
// token ends the download and the waits between attempts at once with CANCELLED.
std::expected<Fetched, std::string> fetch(std::string_view id, std::uint64_t max_bytes,
                                          const Progress& progress, const Sink& sink,
                                          const rt::CancelToken* cancel = nullptr);

void note(std::string_view name, std::string_view id, std::uint64_t bytes, bool ok);
void emit_progress(lib::App& app, std::string_view id, std::uint64_t done, std::uint64_t total);

// One of the four picture types shown inline, from the leading bytes; none otherwise.
std::optional<std::string> shown_kind(std::string_view bytes);
// A file name the page suggests, made one safe name of at most 100 characters.
std::string safe_name(std::string_view name);

// The key under which `abort_job` stops the save of an attachment.
std::string cancel_key(std::string_view id);
// Where the save dialog opens: the desktop's download folder, none without a home folder.
std::optional<std::string> save_folder();

// ---- Page commands ------------------------------------------------------------------------------

std::expected<json, std::string> support_file_preview(std::string id, std::string mime,
                                                      bool inline_safe);
void support_file_save(shell::Responder reply, shell::CallRequest& request, lib::App& app,
                       Aborts& aborts, std::string id, std::string name);
// The save after the dialog, on the blocking pool: null answer for no path.
std::expected<json, std::string> save_to(lib::App& app, const std::string& id,
                                         const std::optional<std::string>& path,
                                         const rt::CancelToken* cancel = nullptr);

}  // namespace supfiles
