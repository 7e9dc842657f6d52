/*
 * Keeps the process-wide pending usage numbers and turns them into heartbeat text and back. Page
 * commands note feature uses and name the workspace, and tick_workspace credits the seconds since
 * the last tick to the workspace current until then. The tables can be copied with the snapshot
 * calls, or emptied with the take calls and handed back with the return calls. At start,
 * restore_session reads what the last run left before it writes a fresh heartbeat, which
 * mark_alive later replaces with the numbers passed to it.
 */
#include "src/diag/usage.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/diag/telemetry.h"

namespace telemetry {
namespace {

using json = jsonx::json;
namespace fs = std::filesystem;

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kCountsMax = 4000;

// Each mutex guards the field declared right after it. tick_workspace holds tick_mu while it takes
// ws_mu and then ws_time_mu, and consent_changed holds it while taking clock_mu, so code that
// holds one of those must not go on to take tick_mu.
struct State {
  std::mutex clock_mu;
  SecondsClock clock;
  std::mutex tick_mu;
  std::int64_t tick = 0;
  std::mutex ws_mu;
  std::string workspace;
  std::mutex ws_time_mu;
  Table ws_time;
  std::mutex features_mu;
  Table features;
  std::mutex start_mu;
  std::int64_t session_start = 0;
  std::mutex crash_mu;
  std::optional<fs::path> crash_path;
};

State& state() {
  // Allocated once and never deleted, so a thread still running during process exit finds live
  // mutexes and tables.
  static auto* s = new State;
  return *s;
}

std::string trimmed_cut(std::string_view s) {
  return cut_chars(text::trim_unicode(s), kNameMax);
}

bool blank(std::string_view s) {
  return text::trim_unicode(s).empty();
}

json table_json(const Table& t) {
  json o = json::object();
  for (const auto& [k, v] : t) o[k] = v;
  return o;
}

// An object of integers, or none when any member is something else.
std::optional<Table> read_table(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Table t;
  for (const auto& [k, n] : v.items()) {
    if (!n.is_number_integer()) return std::nullopt;
    // Unsigned values count as integers too; one above the int64 maximum would turn negative on
    // conversion, so the whole table is refused.
    if (n.is_number_unsigned() &&
        n.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    t[k] = n.get<std::int64_t>();
  }
  return t;
}

std::optional<std::int64_t> read_i64(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

}  // namespace

void set_clock(SecondsClock clock) {
  auto& s = state();
  std::lock_guard lock(s.clock_mu);
  s.clock = std::move(clock);
}

std::int64_t clock_secs() {
  SecondsClock c;
  {
    auto& s = state();
    std::lock_guard lock(s.clock_mu);
    // Copied out so that the clock runs without the lock; a clock that itself called set_clock
    // would otherwise deadlock.
    c = s.clock;
  }
  return c ? c() : now_secs();
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum overflows only when both signs agree, so the sign of b alone tells which end was passed:
  // the maximum plus 1 stays at the maximum.
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::string workspace_now() {
  auto& s = state();
  std::lock_guard lock(s.ws_mu);
  return s.workspace;
}

void set_tick(std::int64_t at) {
  auto& s = state();
  std::lock_guard lock(s.tick_mu);
  s.tick = at;
}

void tick_workspace(std::int64_t now) {
  auto& s = state();
  std::lock_guard tick(s.tick_mu);
  const std::int64_t prev = s.tick;
  // The tick moves even when nothing is credited, so time without consent or without a named
  // workspace is not charged later. With a tick of 100 and now at 130, 30 seconds are added; a
  // tick of 0, or a clock that went back, adds nothing.
  s.tick = now;
  if (prev <= 0 || prev >= now || !collecting()) return;
  std::string ws = workspace_now();
  if (blank(ws)) return;
  std::lock_guard lock(s.ws_time_mu);
  auto& slot = s.ws_time[ws];
  slot = add_sat(slot, now - prev);
}

Table take_counts() {
  auto& s = state();
  std::lock_guard lock(s.features_mu);
  return std::exchange(s.features, {});
}
Table take_ws_time() {
  auto& s = state();
  std::lock_guard lock(s.ws_time_mu);
  return std::exchange(s.ws_time, {});
}
Table snapshot_counts() {
  auto& s = state();
  std::lock_guard lock(s.features_mu);
  return s.features;
}
Table snapshot_ws_time() {
  auto& s = state();
  std::lock_guard lock(s.ws_time_mu);
  return s.ws_time;
}
// Adds rather than replaces: with 5 uses taken and 2 noted since, handing the 5 back leaves 7.
void return_counts(const Table& t) {
  auto& s = state();
  std::lock_guard lock(s.features_mu);
  merge_into(s.features, t);
}
void return_ws_time(const Table& t) {
  auto& s = state();
  std::lock_guard lock(s.ws_time_mu);
  merge_into(s.ws_time, t);
}

void merge_into(Table& target, const Table& source) {
  for (const auto& [k, v] : source)
    if (v > 0) target[k] = add_sat(target[k], v);
}

std::string counts_json(const Table& t) {
  std::string whole = jsonx::dump(table_json(t));
  if (text::code_points(whole).size() <= kCountsMax) return whole;
  std::vector<std::pair<std::string, std::int64_t>> order(t.begin(), t.end());
  // Stable, so features with equal counts stay in name order and the cut falls the same way each
  // time.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Table kept;
  for (const auto& [k, v] : order) {
    kept[k] = v;
    // The first entry that does not fit ends the loop, even if a shorter name further on would
    // still fit.
    if (text::code_points(jsonx::dump(table_json(kept))).size() > kCountsMax) {
      kept.erase(k);
      break;
    }
  }
  return jsonx::dump(table_json(kept));
}

void set_session_start(std::int64_t at) {
  auto& s = state();
  std::lock_guard lock(s.start_mu);
  s.session_start = at;
}
std::int64_t session_start() {
  auto& s = state();
  std::lock_guard lock(s.start_mu);
  return s.session_start;
}

void set_crash_path(const fs::path& path) {
  auto& s = state();
  std::lock_guard lock(s.crash_mu);
  if (!s.crash_path) s.crash_path = path;
}
std::optional<fs::path> crash_path_set() {
  auto& s = state();
  std::lock_guard lock(s.crash_mu);
  return s.crash_path;
}

std::string heartbeat_text(const Heartbeat& h) {
  json o = json::object();
  o["session_started_at"] = h.session_started_at;
  o["last_alive_at"] = h.last_alive_at;
  o["pending_feature_counts"] = table_json(h.pending_feature_counts);
  o["workspace"] = h.workspace;
  o["pending_workspace_time"] = table_json(h.pending_workspace_time);
  return jsonx::dump(o);
}

// One known key of the wrong type discards the whole heartbeat, while missing keys keep their
// defaults and unknown ones are skipped.
Heartbeat read_heartbeat(std::string_view text) {
  auto parsed = jsonx::parse_strict(text);
  if (!parsed || !parsed->is_object()) return {};
  Heartbeat h;
  for (const auto& [k, v] : parsed->items()) {
    if (k == "session_started_at" || k == "last_alive_at") {
      auto n = read_i64(v);
      if (!n) return {};
      (k == "last_alive_at" ? h.last_alive_at : h.session_started_at) = *n;
    } else if (k == "pending_feature_counts" || k == "pending_workspace_time") {
      auto t = read_table(v);
      if (!t) return {};
      (k == "pending_feature_counts" ? h.pending_feature_counts : h.pending_workspace_time) = *t;
    } else if (k == "workspace") {
      if (!v.is_string()) return {};
      h.workspace = v.get<std::string>();
    }
  }
  return h;
}

void write_heartbeat(const fs::path& path, const Heartbeat& h) {
  // Whole or not at all: a crash while it is written never leaves half a heartbeat. Not
  // flushed: one lost in a power cut reads as no previous session, and the start waits for it.
  (void)storage::atomic_write(path, heartbeat_text(h), {}, storage::Rights::Private,
                              storage::Flush::None);
}

PrevSession restore_session(const fs::path& dir, std::int64_t now) {
  const fs::path file = dir / "session_heartbeat.json";
  auto text = storage::read_bytes(file, storage::Links::Follow, storage::SMALL_READ_CAP);
  Heartbeat h = text ? read_heartbeat(*text) : Heartbeat{};
  PrevSession prev;
  // The difference of two stored numbers: saturating, so hostile values cannot overflow.
  prev.seconds =
      add_sat(h.last_alive_at, h.session_started_at == std::numeric_limits<std::int64_t>::min()
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : -h.session_started_at);
  // A stored start of 0 with last_alive_at 50 would pass for a session of 50 seconds, so both
  // times must be above 0 as well. A start of 1000 and a last_alive_at of 4600 give 3600 seconds,
  // within the one day allowed.
  prev.valid =
      h.session_started_at > 0 && h.last_alive_at > 0 && prev.seconds >= 1 && prev.seconds <= 86400;
  prev.workspace = blank(h.workspace) ? std::string("manage") : h.workspace;
  prev.feature_counts = h.pending_feature_counts;
  prev.workspace_time = h.pending_workspace_time;
  // Has to follow the read, since it replaces the same file. Feature counts are carried over and
  // so survive a death before the next mark_alive; workspace time starts empty and is now held
  // only by the returned value. Equal times make 0 seconds, which a later start treats as not
  // valid.
  write_heartbeat(file, Heartbeat{now, now, h.pending_feature_counts, prev.workspace, {}});
  return prev;
}

void mark_alive(const fs::path& dir, std::int64_t start, std::int64_t now, const Table& counts,
                const std::string& workspace, const Table& ws_time) {
  write_heartbeat(dir / "session_heartbeat.json",
                  Heartbeat{start, now, counts, workspace, ws_time});
}

void consent_changed(bool on) {
  auto& s = state();
  if (on) {
    std::lock_guard lock(s.tick_mu);
    // Measuring restarts here, so time from before the consent is not counted.
    s.tick = clock_secs();
    return;
  }
  (void)take_counts();
  (void)take_ws_time();
  // A report made under the withdrawn consent goes too; a failed removal is ignored.
  if (auto path = crash_path_set()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

bool telemetry_collecting() {
  return collecting();
}

std::nullptr_t telemetry_workspace(std::string name) {
  // Closes the old workspace's time before the name changes, or those seconds would go to the new
  // one. It also has to run before ws_mu is taken, because tick_workspace locks that mutex itself.
  tick_workspace(clock_secs());
  auto& s = state();
  std::lock_guard lock(s.ws_mu);
  s.workspace = trimmed_cut(name);
  return nullptr;
}

std::nullptr_t telemetry_note(std::string feature, std::optional<std::int64_t> times) {
  const std::int64_t n = times.value_or(1);
  std::string name = trimmed_cut(feature);
  if (n < 1 || name.empty() || !collecting()) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.features_mu);
  auto& slot = s.features[name];
  slot = add_sat(slot, n);
  return nullptr;
}

std::optional<std::string> take_crash_text(const fs::path& path) {
  auto text = storage::read_bytes(path, storage::Links::Follow, storage::SMALL_READ_CAP);
  if (!text) return std::nullopt;
  if (!text::is_valid_utf8(*text)) {
    // Left in place it would be read again at every start and keep every new report out.
    std::error_code ec;
    fs::rename(path, storage::aside_name(path, std::time(nullptr)), ec);
    if (ec) fs::remove(path, ec);
    return std::nullopt;
  }
  return std::move(*text);
}

// As in read_heartbeat, a wrong type refuses everything, and a missing key leaves an empty text or
// 0.
std::optional<CrashRecord> read_crash_record(std::string_view text) {
  auto parsed = jsonx::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CrashRecord r;
  for (const auto& [k, v] : parsed->items()) {
    if (k == "at") {
      auto n = read_i64(v);
      if (!n) return std::nullopt;
      r.at = *n;
    } else if (k == "app_version" || k == "error_type" || k == "error_message") {
      if (!v.is_string()) return std::nullopt;
      (k == "app_version"  ? r.app_version
       : k == "error_type" ? r.error_type
                           : r.error_message) = v.get<std::string>();
    }
  }
  return r;
}

}  // namespace telemetry
