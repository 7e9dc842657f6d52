/*
 * Holds the results of runs in a locked map until the page takes them, and keeps requests in a
 * journal file that outlasts the process. start_on gives a run its id, and finish_run accepts an
 * outcome only while that id is current. job_claim polls the map until an outcome, a missing key
 * or a deadline ends the wait. After a restart, restore turns old journal records into expired
 * entries and passes the younger ones to a callback; job_ack removes a key from both places. Map
 * and journal have separate locks, and no method here holds both.
 */
#include "src/core/jobs.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "src/core/runtime.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/core/fileio.h"

namespace jobs {

json to_json(const JobInfo& i) {
  json o = json::object();
  o["key"] = i.key;
  o["job"] = i.job;
  o["kind"] = i.kind;
  o["done"] = i.done;
  o["page"] = i.page;
  o["started_ms"] = i.started_ms;
  o["expired"] = i.expired;
  return o;
}

json err(std::string_view message) {
  json o = json::object();
  o["code"] = 0;
  o["message"] = std::string(message);
  return o;
}

}  // namespace jobs

using namespace jobs;

std::uint64_t Jobs::start_on(const std::string& key, const std::string& job,
                             const std::string& kind, const std::string& page) {
  // Real ids begin at 1, so 0 can tell the caller that a blank key was refused.
  if (text::trim_unicode(key).empty()) return 0;
  std::lock_guard lock(mu_);
  prune_locked();
  std::uint64_t run_id = 1;
  // A second start under a key still in the map takes the next id and replaces the entry, so a
  // late result of run 1 no longer matches once run 2 has started.
  if (auto it = map_.find(key); it != map_.end()) run_id = it->second.run_id + 1;
  Entry e;
  e.job = job;
  e.kind = kind;
  e.page = page;
  e.stamp = now();
  e.run_id = run_id;
  e.started_ms = text::now_ms();
  map_[key] = std::move(e);
  return run_id;
}

void Jobs::finish_run(const std::string& key, std::uint64_t run_id, Outcome result) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.run_id != run_id) return;
  it->second.result = std::move(result);
  // The stamp starts again here, so FINISHED_LIMIT counts from the end of the run, not from its
  // start.
  it->second.stamp = now();
}

// Stores a finished failure, so a claim of the key ends at once with this error. It replaces
// whatever the key held, and its time in the map counts from now, not from started_ms.
void Jobs::put_expired(const std::string& key, const std::string& job, std::uint64_t started_ms) {
  json expired = json::object();
  expired["code"] = 410;
  expired["message"] = "gen:expired";
  expired["retry_after_seconds"] = 0;
  std::lock_guard lock(mu_);
  Entry e;
  e.job = job;
  e.kind = "agg";
  e.page = "restored";
  e.stamp = now();
  e.run_id = 1;
  e.started_ms = started_ms;
  e.expired = true;
  e.result = Outcome{false, std::move(expired)};
  map_[key] = std::move(e);
}

std::uint64_t Jobs::start_restored(const std::string& key, const std::string& job,
                                   std::uint64_t started_ms) {
  const std::uint64_t run_id = start_on(key, job, "agg", "restored");
  if (run_id == 0) return 0;
  // start_on has let go of mu_, which is not recursive, so another start may have replaced the
  // entry by now; the id is checked again before the first start time overwrites the fresh one.
  std::lock_guard lock(mu_);
  if (auto it = map_.find(key); it != map_.end() && it->second.run_id == run_id)
    it->second.started_ms = started_ms;
  return run_id;
}

// Prunes first, so entries past their limit are not reported. The order is that of the hash map
// and means nothing.
std::vector<JobInfo> Jobs::list() {
  std::lock_guard lock(mu_);
  prune_locked();
  std::vector<JobInfo> out;
  out.reserve(map_.size());
  for (const auto& [key, e] : map_)
    out.push_back({key, e.job, e.kind, e.result.has_value(), e.page, e.started_ms, e.expired});
  return out;
}

Look Jobs::peek(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return {State::NotFound, nullptr};
  if (!it->second.result) return {State::Running, nullptr};
  const Outcome& r = *it->second.result;
  return {r.ok ? State::Ok : State::Err, r.value};
}

// Hands a finished outcome out once: the entry goes with it, and a second take finds nothing. A
// running entry stays, and peek, by contrast, removes nothing.
Look Jobs::take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return {State::NotFound, nullptr};
  if (!it->second.result) return {State::Running, nullptr};
  Outcome r = std::move(*it->second.result);
  map_.erase(it);
  return {r.ok ? State::Ok : State::Err, std::move(r.value)};
}

void Jobs::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  map_.erase(key);
}

void Jobs::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// The caller must hold mu_. Entries go by age first, then by number.
void Jobs::prune_locked() {
  const Clock::time_point t = now();
  std::erase_if(map_, [t](const auto& kv) {
    const Entry& e = kv.second;
    // A stamp ahead of the clock, possible when a test swaps the clock, counts as age zero.
    auto age = e.stamp > t ? Clock::duration::zero() : t - e.stamp;
    // The limit itself is still allowed: a finished entry exactly 1800 seconds old stays.
    return age > (e.result ? Clock::duration(FINISHED_LIMIT) : Clock::duration(RUNNING_LIMIT));
  });
  // Down to the cap, oldest finished entries first; a running job is never dropped for room,
  // since its result would be lost while the page still waits for it.
  while (map_.size() > MAX_ENTRIES) {
    // Here end() means that this pass has seen no finished entry yet. Each pass drops one: of 34
    // entries with three finished, the two oldest finished ones go.
    auto oldest = map_.end();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (!it->second.result) continue;
      if (oldest == map_.end() || it->second.stamp < oldest->second.stamp) oldest = it;
    }
    // Only running entries are left, so the map stays above the cap.
    if (oldest == map_.end()) break;
    map_.erase(oldest);
  }
}

namespace jobs {
namespace {

// Held across the whole read, change and write of the journal file, so that two updates cannot
// lose each other's records. The clock and note locks are taken inside it; keep that order.
std::mutex g_journal_mu;
std::mutex g_slot_mu;
std::optional<std::filesystem::path> g_slot;
std::mutex g_clock_mu;
std::function<std::time_t()> g_clock;

std::time_t wall_now() {
  std::lock_guard lock(g_clock_mu);
  return g_clock ? g_clock() : std::time(nullptr);
}

std::mutex g_note_mu;
ErrorNote g_note;

// All five fields must be present. req may be any JSON value, but a negative or fractional
// started_ms refuses the record.
std::optional<Waiting> record_from(const json& o) {
  if (!o.is_object()) return std::nullopt;
  auto key = o.find("key"), job = o.find("job"), model = o.find("model"),
       started = o.find("started_ms"), req = o.find("req");
  if (key == o.end() || job == o.end() || model == o.end() || started == o.end() ||
      req == o.end())
    return std::nullopt;
  if (!key->is_string() || !job->is_string() || !model->is_string() ||
      !started->is_number_unsigned())
    return std::nullopt;
  return Waiting{key->get<std::string>(), job->get<std::string>(), model->get<std::string>(),
                 started->get<std::uint64_t>(), *req};
}

void note_error(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "jobs: %s: %s\n", what.c_str(), detail.c_str());
  ErrorNote note;
  {
    std::lock_guard lock(g_note_mu);
    note = g_note;
  }
  // Called with g_note_mu released, so the callback may set another note. journal_put and
  // journal_drop can still hold g_journal_mu here, so the callback must not call either.
  if (note) note(what, detail);
}

}  // namespace

JournalRead journal_read_state(const std::filesystem::path& path) {
  // A folder or the like at the name reads as unreadable, so the next write sets it aside.
  auto text = storage::read_bytes(path, storage::Links::Follow, storage::SMALL_READ_CAP);
  if (!text) {
    // Only a name that does not exist counts as missing; another read error must not pass for an
    // empty journal, or journal_put would write over the file.
    const bool missing = text.error() == ENOENT || text.error() == ENOTDIR;
    return {missing ? JournalState::Missing : JournalState::Unreadable, {}};
  }
  auto parsed = jsonx::parse_strict(*text);
  if (!parsed || !parsed->is_array()) return {JournalState::Unreadable, {}};
  JournalRead out{JournalState::Ok, {}};
  for (const auto& item : *parsed) {
    auto rec = record_from(item);
    // One bad record rejects the whole list, so that journal_put sets the file aside instead of
    // writing it back without that record.
    if (!rec) return {JournalState::Unreadable, {}};
    out.records.push_back(std::move(*rec));
  }
  return out;
}

std::vector<Waiting> journal_read(const std::filesystem::path& path) {
  return journal_read_state(path).records;
}

std::string journal_text(const std::vector<Waiting>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Waiting& w = list[i];
    if (i) out += ",";
    // Strings and req pass through dump, which quotes and escapes them; the rest is fixed text. An
    // empty list gives [].
    out += "{\"key\":" + jsonx::dump(w.key) + ",\"job\":" + jsonx::dump(w.job) +
           ",\"model\":" + jsonx::dump(w.model) +
           ",\"started_ms\":" + std::to_string(w.started_ms) + ",\"req\":" + jsonx::dump(w.req) +
           "}";
  }
  return out + "]";
}

void journal_write(const std::filesystem::path& path, const std::vector<Waiting>& list) {
  // A failure goes to note_error only; the caller gets no sign of it.
  if (auto r = storage::atomic_write(path, journal_text(list)); !r)
    note_error("journal-write", r.error());
}

void set_error_note(ErrorNote note) {
  std::lock_guard lock(g_note_mu);
  g_note = std::move(note);
}

void restore(Jobs& jobs, const std::vector<Waiting>& records, std::uint64_t now_ms,
             const Resume& resume) {
  const auto expired = [now_ms](const Waiting& w) {
    // The comparison comes first because the unsigned subtraction would wrap for a start in the
    // future. Started at 1,000,000 and read at 8,200,000, a record is exactly 7,200,000 ms old and
    // counts as expired.
    return (w.started_ms > now_ms ? 0 : now_ms - w.started_ms) >= WAITING_EXPIRY_MS;
  };
  // The page learns of every lost answer before any request goes out again.
  for (const auto& w : records)
    if (expired(w)) jobs.put_expired(w.key, w.job, w.started_ms);
  // journal_drop edits the file, not this list, so the loop is not disturbed.
  for (const auto& w : records)
    if (!expired(w) && !resume(w)) journal_drop(w.key);
}

void set_journal_path(const std::filesystem::path& path) {
  std::lock_guard lock(g_slot_mu);
  if (!g_slot) g_slot = path;
}

std::optional<std::filesystem::path> journal_path() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

void reset_journal_path_for_test() {
  std::lock_guard lock(g_slot_mu);
  g_slot.reset();
}

void set_journal_clock_for_test(std::function<std::time_t()> now) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(now);
}

void journal_put(const Waiting& record) {
  auto path = journal_path();
  if (!path) return;
  std::lock_guard lock(g_journal_mu);
  JournalRead read = journal_read_state(*path);
  if (read.state == JournalState::Unreadable) {
    // Keep the unreadable file for inspection instead of writing over it.
    std::error_code ec;
    std::filesystem::path aside = storage::aside_name(*path, wall_now());
    std::filesystem::rename(*path, aside, ec);
    if (ec) note_error("journal-aside", storage::os_error(ec.value()));
    else note_error("journal-unreadable", aside.filename().string());
  }
  // After an unreadable journal the list is empty, so the new file starts with this record alone.
  auto& list = read.records;
  bool replaced = false;
  for (auto& w : list) {
    if (w.key == record.key) {
      // started_ms and the place in the list stay as they were, so putting a job again does not
      // delay its expiry.
      w.job = record.job;
      w.model = record.model;
      w.req = record.req;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(record);
  journal_write(*path, list);
}

void journal_drop(const std::string& key) {
  auto path = journal_path();
  if (!path) return;
  std::lock_guard lock(g_journal_mu);
  JournalRead read = journal_read_state(*path);
  // Setting an unreadable file aside is left to journal_put; here it stays untouched.
  if (read.state != JournalState::Ok) return;
  auto before = read.records.size();
  std::erase_if(read.records, [&](const Waiting& w) { return w.key == key; });
  if (read.records.size() != before) journal_write(*path, read.records);
}

// ---- Page commands ----

namespace {

// Tries take and, while the run is unfinished, schedules itself again in 200 ms. It looks by key,
// not by run id, so a claim also waits for a run that replaced the first. The timer keeps a bare
// pointer to the registry, which must therefore outlive every waiting claim.
void claim_step(std::shared_ptr<shell::Responder> reply, Jobs* jobs, std::string key,
                Clock::time_point deadline) {
  Look look = jobs->take(key);
  auto answer = [&](shell::Reply r) {
    // Counted down before the reply goes out, so whoever receives the reply finds the claim
    // already gone from claims_waiting.
    jobs->claim_ended();
    reply->respond(std::move(r));
  };
  switch (look.state) {
    case State::NotFound: answer(shell::Reply::error(err(NOT_FOUND_TEXT))); return;
    case State::Ok: answer(shell::Reply::value_of(std::move(look.value))); return;
    case State::Err: answer(shell::Reply::error(std::move(look.value))); return;
    case State::Running: break;
  }
  // Checked after take, so an outcome that is in by the last poll is still delivered. A timeout
  // leaves the entry in the map.
  if (jobs->now() >= deadline) {
    answer(shell::Reply::error(err(TIMEOUT_TEXT)));
    return;
  }
  rt::after(std::chrono::milliseconds(200), [reply, jobs, key = std::move(key), deadline] {
    claim_step(reply, jobs, key, deadline);
  });
}

}  // namespace

void job_claim(shell::Responder reply, Jobs& jobs, std::string key) {
  jobs.claim_began();
  auto deadline = jobs.now() + std::chrono::seconds(900);
  claim_step(std::make_shared<shell::Responder>(std::move(reply)), &jobs, std::move(key), deadline);
}

// Null covers both a running and an unknown key; a finished one gives a single member, ok or err.
json job_peek(Jobs& jobs, std::string key) {
  Look look = jobs.peek(key);
  json out = json::object();
  switch (look.state) {
    case State::Ok: out["ok"] = std::move(look.value); return out;
    case State::Err: out["err"] = std::move(look.value); return out;
    default: return nullptr;
  }
}

json job_pending(Jobs& jobs) {
  json out = json::array();
  for (const auto& info : jobs.list()) out.push_back(to_json(info));
  return out;
}

// Removes the key even while its run is still out, in which case finish_run later discards the
// outcome.
json job_ack(Jobs& jobs, std::string key) {
  jobs.forget(key);
  journal_drop(key);
  return nullptr;
}

}  // namespace jobs
