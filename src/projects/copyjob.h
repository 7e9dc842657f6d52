#pragma once
// Copy jobs the page watches and stops: the copy routine with `file-copy` progress and its cancel
// flags, the export-folder copies with `export:progress`, and the copy of one export under a safe
// name. Every copy goes to "<target>.vornpart" first and is renamed over the target only once it
// is whole and on the disk, so a failed or cancelled copy leaves the old target as it was.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/args.h"
#include "src/shell/json.h"

class Aborts;
namespace lib {
class App;
}

namespace copyjob {

using json = jsonx::json;
using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view CANCELLED_TEXT = "cancelled";
inline constexpr std::string_view PART_SUFFIX = ".vornpart";
inline constexpr std::uint64_t CHUNK = 8u << 20;
// The least time between two progress events of one copy, besides the first and the last.
inline constexpr std::chrono::milliseconds EVENT_GAP{200};

// "копия неполная: <n> из <total> байт — …": the source changed or the disk filled up.
std::string short_copy_text(std::uint64_t got, std::uint64_t total);

// The job's shared cancel flag, registered (cleared) when the job has none.
Flag job_flag(const std::string& job);
// Whether the table holds an entry for the job (for tests of its clean-up).
bool has_flag(const std::string& job);
std::filesystem::path part_path(const std::filesystem::path& path);

// The first free name in a folder for a copy about to run, held until the object goes: another
// copy looking for a free name meanwhile passes over it (the file appears only at the end).
class ReservedName {
 public:
  explicit ReservedName(std::filesystem::path path) : path_(std::move(path)) {}
  ReservedName(const ReservedName&) = delete;
  ReservedName& operator=(const ReservedName&) = delete;
  ~ReservedName();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
std::unique_ptr<ReservedName> reserve_free_name(const std::filesystem::path& folder,
                                                const std::string& name);

// Sends `file-copy` {job, done, total}; nothing without an app or a job.
void emit_progress(lib::App* app, const std::optional<std::string>& job, std::uint64_t total,
                   std::uint64_t done);

// What a copy reports to and reads its time from; copy_file fills these from the app and the
// monotonic clock, tests give their own.
struct Hooks {
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Told once when the copy waits for another copy to the same target to end.
  std::function<void()> waiting;
};

// The copy routine: the source's size when it began (the bytes copied) or the error text.
std::expected<std::uint64_t, std::string> copy_file(const std::filesystem::path& src,
                                                    const std::filesystem::path& dst,
                                                    const std::optional<std::string>& job,
                                                    lib::App* app);
std::expected<std::uint64_t, std::string> copy_file_with(const std::filesystem::path& src,
                                                         const std::filesystem::path& dst,
                                                         const std::optional<std::string>& job,
                                                         const Hooks& hooks);

// The whole-file copy of exports: content (a clone where the volume can), permission bits and
// modification time, through the part file; the bytes copied or the error text.
std::expected<std::uint64_t, std::string> copy_whole(const std::filesystem::path& src,
                                                     const std::filesystem::path& dst);

// ---- Export-folder copies ----------------------------------------------------------------------

struct CopyItem {
  std::string src;
  std::string dst;
};

// The last named component of a path: trailing "/" and "." ignored, "" for "..", "/" or "".
std::string shown_name(std::string_view path);

// export_copy's work: per item the skip rule, the parent folders, the whole-file copy and one
// `export:progress`; cancelled through the registry under `job` before each item.
json copy_items(lib::App& app, Aborts& aborts, const std::string& job,
                const std::vector<CopyItem>& items);

// ---- Page commands -----------------------------------------------------------------------------

void copy_cancel(std::string job);
json export_copy(lib::App& app, Aborts& aborts, std::string job, std::vector<CopyItem> items);
std::expected<std::string, std::string> copy_export_to(std::string src, std::string dir,
                                                       std::string name);

}  // namespace copyjob

namespace args {

// {src, dst} by key, or [src, dst].
template <>
struct Reader<copyjob::CopyItem> {
  static constexpr std::string_view expected = "struct CopyItem";
  static std::optional<copyjob::CopyItem> read(const json& v, std::string& cause);
};

}  // namespace args
