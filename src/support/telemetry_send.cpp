/*
 * One detached thread drives the whole schedule: it sleeps in short passes, compares the telemetry
 * clock with a set of due times, and turns due work into POSTs of small JSON bodies. Consent is
 * read again before a send, collecting() for presence and usage and reporting() for crashes. Usage
 * counts and workspace times are taken out of shared telemetry state for a report and handed back
 * when it fails. Start-up order matters: scaled clock, previous session, action log and crash
 * file, then the loop, while the starting thread waits on a latch until the log step is over.
 */
#include "src/support/telemetry_send.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "src/core/app.h"
#include "src/core/context.h"
#include "src/core/httpstatus.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/diag/keystore.h"
#include "src/diag/sysfacts.h"
#include "src/diag/telemetry.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/support/hwid.h"

namespace telemetry {
namespace {

using json = jsonx::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 15s;
// Due times are tested once per pass, so an item can go out about one pass after it falls due.
constexpr auto kPass = 15s;

json table_json(const Table& t) {
  json o = json::object();
  for (const auto& [k, v] : t) o[k] = v;
  return o;
}

// One POST to the server's base address: no key header, no idempotency key, no cooldown.
std::expected<llm::Response, std::string> post(std::string_view path, const json& body) {
  // Read once, so the URL and the client chosen below belong to the same address.
  const std::string base = net::server_base();
  llm::Request req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.headers = {"Content-Type: application/json"};
  req.body = jsonx::dump(body);
  req.timeout = kRequestTimeout;
  // A redirect comes back as its own status, which the senders count as a failure; the body, which
  // can hold the account key, is not sent on to another address.
  req.follow_redirects = false;
  req.max_body = 64 * 1024;
  return llm::client_for(base).send(req);
}

// The telemetry clock under the test network's time scale: the wall clock at the first call,
// then monotonic time sped up, so a test sees hours of schedule in seconds.
void install_scaled_clock() {
  const net::TestNet* tn = net::test_net();
  if (!tn || tn->time_scale == 1.0) return;
  const double scale = tn->time_scale;
  const std::int64_t wall0 = now_secs();
  const auto mono0 = std::chrono::steady_clock::now();
  // The values are captured by copy because the clock outlives this function. With a scale of 60,
  // two real seconds after the first call read as wall0 + 120.
  set_clock([=] {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - mono0).count();
    return wall0 + static_cast<std::int64_t>(elapsed * scale);
  });
}

}  // namespace

std::optional<Identity> who() {
  std::string key;
  // A keystore that throws leaves the key empty, and the hardware hash alone is then enough for an
  // identity.
  try {
    key = keystore::account_key();
  } catch (...) {
  }
  std::string hash = hwid::hardware_hash();
  // Trimming serves only this test; the values are stored as they were read.
  if (text::trim_unicode(key).empty() && text::trim_unicode(hash).empty()) return std::nullopt;
  return Identity{std::move(key), std::move(hash)};
}

json presence_body(const Identity& id, std::string_view state) {
  json o = json::object();
  o["app_version"] = std::string(lib::APP_VERSION);
  o["hardware_hash"] = id.hardware_hash;
  o["key"] = id.key;
  o["state"] = std::string(state);
  return o;
}

json report_body(const UsageReport& r, const Identity& id) {
  json o = json::object();
  // The counts are already JSON text, so they travel as a string member and not as a nested
  // object. Unset optionals are left out of the body, not sent as null.
  if (r.feature_counts) o["feature_counts"] = *r.feature_counts;
  o["hardware_hash"] = id.hardware_hash;
  o["is_new_session"] = r.is_new_session;
  o["key"] = id.key;
  if (r.session_seconds) o["session_seconds"] = *r.session_seconds;
  o["workspace"] = cut_chars(r.workspace, 64);
  if (r.workspace_time && !r.workspace_time->empty())
    o["workspace_time"] = table_json(*r.workspace_time);
  return o;
}

json crash_body_with(const CrashRecord& rec, const std::optional<Identity>& id,
                     const std::optional<json>& diag) {
  json o = json::object();
  o["app_version"] = cut_chars(rec.app_version, 30);
  if (diag) o["diag"] = *diag;
  // Scrubbing comes before the cut so that it sees the whole message; a cut made first could split
  // a piece it looks for.
  o["error_message"] = cut_chars(scrub(rec.error_message), 3000);
  o["error_type"] = cut_chars(rec.error_type, 100);
  if (id) {
    o["hardware_hash"] = id->hardware_hash;
    o["key"] = id->key;
  }
  return o;
}

std::expected<void, std::string> send_presence(std::string_view state) {
  if (!collecting()) return std::unexpected(std::string("сбор выключен"));
  auto id = who();
  if (!id) return std::unexpected(std::string("нечем представиться"));
  auto answer = post("/v1/presence", presence_body(*id, state));
  if (!answer) return std::unexpected(answer.error());
  const std::string status = httpstatus::status_text(answer->status);
  net::log_line("присутствие: /v1/presence -> HTTP " + status);
  if (answer->status < 200 || answer->status > 299) return std::unexpected("HTTP " + status);
  return {};
}

// Only an error means the report may be tried again. Both true and false are values, so a caller
// that tests just the result treats a 400 as settled. Other codes, even a 204, are errors here,
// unlike in the presence and crash senders.
std::expected<bool, std::string> send_report(const UsageReport& report) {
  if (!collecting()) return std::unexpected(std::string("сбор выключен"));
  auto id = who();
  if (!id) return std::unexpected(std::string("нечем представиться"));
  auto answer = post("/v1/telemetry", report_body(report, *id));
  if (!answer) return std::unexpected(answer.error());
  const std::string number = std::to_string(answer->status);
  net::log_line("телеметрия: /v1/telemetry -> HTTP " + number);
  if (answer->status == 200) return true;
  if (answer->status == 400) return false;
  return std::unexpected("HTTP " + number);
}

std::expected<void, std::string> send_crash(const CrashRecord& record) {
  if (!reporting()) return std::unexpected(std::string("отчёты выключены"));
  // Without the consent to telemetry the report goes without anything that names the sender.
  std::optional<Identity> id = collecting() ? who() : std::nullopt;
  json diag = actionlog::actionlog_diag(workspace_now(), json::object());
  auto answer = post("/v1/crash-report", crash_body_with(record, id, diag));
  if (!answer) return std::unexpected(answer.error());
  const std::string number = std::to_string(answer->status);
  net::log_line("отчёт о сбое: /v1/crash-report -> HTTP " + number);
  if (answer->status < 200 || answer->status > 299) return std::unexpected("HTTP " + number);
  return {};
}

// Blocks the calling thread for up to 10 s while the main loop answers. No answer in that time
// counts as active.
std::string presence_state(lib::App& app) {
  struct Seen {
    bool found = false;
    bool visible = true;     // a query that fails counts as visible
    bool minimized = false;  // and as not minimised
  };
  // Shared ownership keeps the promise alive if the task runs after the wait below has given up.
  auto done = std::make_shared<std::promise<Seen>>();
  auto got = done->get_future();
  // The window is asked on the shell's main loop, as the page's window commands are.
  if (!app.shell().run_on_main([&app, done] {
        shell::Shell& sh = app.shell();
        Seen seen;
        for (const auto& w : sh.windows())
          if (w.label == "main") seen.found = true;
        if (seen.found) {
          auto flag = [&sh](std::string_view command, bool otherwise) {
            shell::Reply r = sh.window_command("main", command, jsonx::json::object());
            // A failed or non-boolean reply falls back to the given default, so a broken query
            // cannot by itself turn the state idle.
            return r.ok && r.value.is_boolean() ? r.value.get<bool>() : otherwise;
          };
          seen.visible = flag("is_visible", true);
          seen.minimized = flag("is_minimized", false);
        }
        done->set_value(seen);
      }))
    return "active";  // the queries failed: visible, not minimised
  if (got.wait_for(10s) != std::future_status::ready) return "active";
  const Seen seen = got.get();
  if (!seen.found || !seen.visible || seen.minimized) return "idle";
  return "active";
}

// Both ends are included: for jitter(10, 30) the span is 21, and 500000000 ns mod 21 is 17, which
// gives 27. It reads the system clock, so the test time scale has no effect on it.
std::int64_t jitter(std::int64_t a, std::int64_t b) {
  if (a >= b) return a;
  const auto ns = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch would give a negative remainder and a result below a.
  if (ns.count() < 0) return a;
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count() % 1'000'000'000;
  return a + sub % (b - a + 1);
}

namespace {

// Raised once the thread has started the action log (or found it cannot), so the start-up goes
// on with a log that is on disk.
struct LogStarted {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
LogStarted& log_started() {
  // Never freed, so the detached thread can still use it while static objects are destroyed at
  // exit.
  static auto* s = new LogStarted;
  return *s;
}
void note_log_started() {
  auto& s = log_started();
  {
    std::lock_guard lock(s.mu);
    // Set under the mutex, so a waiter cannot miss it between testing the flag and going to sleep.
    s.done = true;
  }
  s.cv.notify_all();
}

}  // namespace

void send_pending_crash(lib::App& app) {
  auto path = crash_path(app);
  if (!path) return;
  set_crash_path(*path);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link also counts as pending.
  const bool pending = fs::exists(fs::symlink_status(*path, ec));
  actionlog::init(app, pending);
  // Raised before the send, which may take the full request timeout, so the start-up does not wait
  // for the network.
  note_log_started();
  if (!pending) return;
  auto text = take_crash_text(*path);
  if (!text) return;
  // One attempt per report: deleted whether or not it was valid and whether or not it went out.
  if (auto record = read_crash_record(*text); record && reporting()) (void)send_crash(*record);
  fs::remove(*path, ec);
}

void start(lib::App& app) {
  auto dir = data_dir(app);
  if (!dir) {
    // Without this the starting thread would sit out its full wait.
    note_log_started();
    return;
  }
  // Must come before the first clock_secs(), or begun and the later readings would be on different
  // clocks.
  install_scaled_clock();
  const std::int64_t begun = clock_secs();
  set_session_start(begun);
  set_tick(begun);
  PrevSession prev = restore_session(*dir, begun);
  // Decided once: without consent at this point the previous session is not reported in this run,
  // even if consent is given later.
  const bool consent_at_start = collecting();
  Table prev_ws_time;
  if (consent_at_start) {
    prev_ws_time = prev.workspace_time;
    // The old counts join the current ones and leave with the next periodic report; the previous
    // session's own report carries none.
    if (!prev.feature_counts.empty()) return_counts(prev.feature_counts);
  }
  send_pending_crash(app);
  note_log_started();  // also when no crash path could be had

  const std::int64_t first_report = begun + jitter(10, 30);
  std::int64_t next_report = std::clamp(begun + jitter(3300, 3900), begun + 300, begun + 3900);
  std::int64_t next_alive = begun + 90;
  std::int64_t next_presence = begun + 30;
  bool prev_pending = consent_at_start && prev.valid;
  bool start_sent = false;

  while (true) {
    std::this_thread::sleep_for(net::scaled_wait(std::chrono::milliseconds(kPass)));
    const std::int64_t now = clock_secs();
    tick_workspace(now);
    if (now >= next_alive) {
      const std::int64_t s = session_start();
      mark_alive(*dir, s > 0 ? s : begun, now, snapshot_counts(), workspace_now(),
                 snapshot_ws_time());
      next_alive = now + 90;
    }
    // Retried on each pass until the server gives a final answer, and the start report below waits
    // for that.
    if (now >= first_report && prev_pending && collecting()) {
      UsageReport r;
      r.session_seconds = prev.seconds;
      r.workspace = prev.workspace;
      if (!prev_ws_time.empty()) r.workspace_time = prev_ws_time;
      if (send_report(r)) prev_pending = false;
    }
    if (!start_sent && now >= first_report && !prev_pending && collecting()) {
      UsageReport r;
      r.workspace = workspace_now();
      r.is_new_session = true;
      (void)send_report(r);
      start_sent = true;  // a failed start report is not repeated
    }
    if (now >= next_presence) {
      // Moved on before the consent test and the send, so a skipped or failed presence waits the
      // full 300 seconds.
      next_presence = now + 300;
      if (collecting()) (void)send_presence(presence_state(app));
    }
    // Here the due time stays put without consent, so an overdue report goes out on the first pass
    // after consent returns.
    if (now >= next_report && collecting()) {
      next_report = now + jitter(3300, 3900);
      const std::int64_t s = session_start();
      const std::int64_t from = s > 0 ? s : begun;
      Table counts = take_counts();
      UsageReport r;
      if (!counts.empty()) r.feature_counts = counts_json(counts);
      // Counts from the session start, not from the last report, and reads 0 if the clock has
      // stepped back behind it.
      if (from > 0) r.session_seconds = std::max<std::int64_t>(0, add_sat(now, -from));
      tick_workspace(now);
      Table ws = take_ws_time();
      if (!ws.empty()) r.workspace_time = ws;
      r.workspace = workspace_now();
      // Tests for an error, not for false: after a 400 the counts are dropped, since the same data
      // would be refused again.
      if (!send_report(r)) {
        return_counts(counts);
        return_ws_time(ws);
      }
    }
  }
}

void start_thread(lib::App& app) {
  static std::once_flag once;
  // A failed thread start is caught inside, so the flag is spent and later calls do not try again.
  std::call_once(once, [&app] {
    try {
      // The thread keeps a reference to app, which must outlive it.
      std::thread([&app] { start(app); }).detach();
    } catch (const std::system_error&) {
      // Without the thread nothing is sent; the start-up goes on.
      return;
    }
    // Only the file steps come before the log's start; the crash report is sent after it.
    auto& s = log_started();
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, 10s, [&s] { return s.done; });
  });
}

}  // namespace telemetry
