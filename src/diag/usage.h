#pragma once
// What usage telemetry is built from, and nothing that sends: pending use counts per feature, the
// page's current workspace and the time spent in each, the session clock, and the heartbeat file
// that carries the pending numbers and the session's length across restarts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/json.h"

namespace lib {
class App;
}

namespace telemetry {

// Feature or workspace name -> pending count or seconds, in byte order of the names.
using Table = std::map<std::string, std::int64_t>;

// The seconds clock of telemetry (defaults to now_secs); the sender swaps in a sped-up one under
// the test network settings, so the session and workspace time share one clock.
using SecondsClock = std::function<std::int64_t()>;
void set_clock(SecondsClock clock);
std::int64_t clock_secs();

// Saturating: totals never overflow.
std::int64_t add_sat(std::int64_t a, std::int64_t b);

std::string workspace_now();
// Moves the workspace-time tick to `at`.
void set_tick(std::int64_t at);
void tick_workspace(std::int64_t now);
Table take_counts();
Table take_ws_time();
Table snapshot_counts();
Table snapshot_ws_time();
void return_counts(const Table& t);
void return_ws_time(const Table& t);
// Adds the entries above 0 of `source` into `target`.
void merge_into(Table& target, const Table& source);
// The table as compact JSON text in name order, at most 4000 characters: past that, the most
// used features that fit.
std::string counts_json(const Table& t);

void set_session_start(std::int64_t at);
std::int64_t session_start();  // 0 until set
// Set once; later calls keep the first.
void set_crash_path(const std::filesystem::path& path);
std::optional<std::filesystem::path> crash_path_set();

struct Heartbeat {
  std::int64_t session_started_at = 0;
  std::int64_t last_alive_at = 0;
  Table pending_feature_counts;
  std::string workspace;
  Table pending_workspace_time;
};
std::string heartbeat_text(const Heartbeat& h);
// Defaults for anything unusable (absent, not JSON, wrong types, a key twice).
Heartbeat read_heartbeat(std::string_view text);
void write_heartbeat(const std::filesystem::path& path, const Heartbeat& h);

struct PrevSession {
  bool valid = false;
  std::int64_t seconds = 0;
  std::string workspace;
  Table feature_counts;
  Table workspace_time;
};
PrevSession restore_session(const std::filesystem::path& data_dir, std::int64_t now);
void mark_alive(const std::filesystem::path& data_dir, std::int64_t session_start, std::int64_t now,
                const Table& counts, const std::string& workspace, const Table& ws_time);

// The consent to telemetry given (on) or taken back (off).
void consent_changed(bool on);

// Page commands.
bool telemetry_collecting();
std::nullptr_t telemetry_workspace(std::string name);
std::nullptr_t telemetry_note(std::string feature, std::optional<std::int64_t> times);

// The pending crash report's text: none when absent. A file that is not UTF-8 text is moved
// aside (so it cannot block every later report) and reads as none.
std::optional<std::string> take_crash_text(const std::filesystem::path& path);

struct CrashRecord {
  std::string app_version, error_type, error_message;
  std::int64_t at = 0;
};
std::optional<CrashRecord> read_crash_record(std::string_view text);

}  // namespace telemetry
