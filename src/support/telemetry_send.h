#pragma once
// The telemetry thread and the requests it makes to the maker's server: presence, usage reports,
// the previous session's report and the pending crash report, each only with the user's consent.
// The account key travels in the JSON body, never in a header.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "src/diag/usage.h"
#include "src/shell/json.h"

namespace lib {
class App;
}

namespace telemetry {

struct Identity {
  std::string key;
  std::string hardware_hash;
};
// The stored account key and the machine fingerprint; none when both are blank.
std::optional<Identity> who();

struct UsageReport {
  std::optional<std::int64_t> session_seconds;
  std::optional<std::string> feature_counts;  // counts_json text
  std::optional<Table> workspace_time;
  std::string workspace;
  bool is_new_session = false;
};

// The request bodies, keys in byte order.
jsonx::json presence_body(const Identity& id, std::string_view state);
jsonx::json report_body(const UsageReport& report, const Identity& id);
jsonx::json crash_body_with(const CrashRecord& record, const std::optional<Identity>& id,
                            const std::optional<jsonx::json>& diag);

std::expected<void, std::string> send_presence(std::string_view state);
// true: the server took the report; false: it refused it for good (400).
std::expected<bool, std::string> send_report(const UsageReport& report);
std::expected<void, std::string> send_crash(const CrashRecord& record);

// "idle" while the main window is missing, hidden or minimized; else "active".
std::string presence_state(lib::App& app);
// a + the clock's sub-second nanoseconds mod (b - a + 1); a when a >= b.
std::int64_t jitter(std::int64_t a, std::int64_t b);

// Reads, sends (while reporting is allowed) and deletes the pending crash report; starts the
// action log with whether one was pending.
void send_pending_crash(lib::App& app);

// The thread body: never returns unless the application data folder cannot be had.
void start(lib::App& app);
// Starts it once, detached.
void start_thread(lib::App& app);

}  // namespace telemetry
