/*
 * Carries one queued upload job through to its end: thread, declaration, file sends, commit and
 * the final bookkeeping. run_upload reads the job from the journal, takes the one step its state
 * calls for, and starts over, so the journal is what links the steps and lets a later run go on
 * where an earlier one stopped. A step gets a snapshot of the job and writes its results back
 * through the journal under the engine lock, which is not held during network calls. A failed step
 * ends the run through fail_step, which decides whether the job may be tried again.
 */
#include "src/review/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/net/clock.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/net/transfer.h"
#include "src/review/answer.h"
#include "src/review/jobs.h"
#include "src/review/journal.h"
#include "src/review/prep.h"
#include "src/review/registry.h"
#include "src/review/rules.h"
#include "src/review/xfer.h"

namespace fb {

namespace fs = std::filesystem;

namespace {

FbError error_of(std::string code, std::uint16_t http = 0) {
  FbError e;
  e.code = std::move(code);
  e.http = http;
  return e;
}

std::string num(std::int64_t v) {
  return std::to_string(v);
}

// One load, change and save of the journal under the engine lock; the change sees the job or
// nullptr when it is gone. Saves report nothing to the run.
template <class F>
void edit_job(const FbDirs& dirs, const std::string& id, F&& change) {
  auto hold = engine::lock();
  Journal journal = store::load_journal_in(dirs);
  UpJob* found = nullptr;
  for (UpJob& job : journal.ups)
    if (job.id == id) {
      found = &job;
      break;
    }
  // The pointer leads into the local journal, so the change must not keep it. The journal is saved
  // in either case, also when the job was not found.
  change(found);
  (void)store::save_journal_in(dirs, journal);
}

UpSrc* file_with(UpJob& job, std::int64_t file_id) {
  for (UpSrc& f : job.files)
    if (f.up.file_id == file_id) return &f;
  return nullptr;
}

// Builds a new slot instead of editing the old one, so the done and renew marks of an earlier
// grant are not carried over.
UpFile slot_of(const Upload& u, std::int64_t file_id) {
  UpFile up;
  up.file_id = file_id;
  up.url = u.url;
  up.headers = u.header_pairs();
  up.expires_at = u.expires_at;
  return up;
}

// The storage's refusals of one file in a row, per job and file, for this process: a storage
// that keeps refusing must not be asked for ever.
std::mutex g_refusals_mu;
std::map<std::pair<std::string, std::int64_t>, std::uint32_t> g_refusals;

// Any outcome other than a refusal erases the count, so only refusals in a row add up: refused,
// refused, connection lost, refused ends at 1, not 3. The count is not stored, so a restart of the
// program begins again from nothing.
std::uint32_t count_refusal(const std::string& job, std::int64_t file_id, bool refused) {
  std::lock_guard hold(g_refusals_mu);
  const auto key = std::make_pair(job, file_id);
  if (!refused) {
    g_refusals.erase(key);
    return 0;
  }
  return ++g_refusals[key];
}

// Headers a grant may not set: they belong to the request's own framing, or would speak for the
// user or this program to whoever the address names.
constexpr std::array<std::string_view, 8> DROPPED_HEADERS{
    "host",          "content-length", "transfer-encoding", "connection",
    "authorization", "cookie",         "x-vorn-key",        "idempotency-key"};

// Ranges that are neither loopback nor public: another machine of a private network is no place
// for the user's file, whatever the service says.
bool private_address(std::string_view literal) {
  // An IPv6 literal may come in brackets, which are taken off before the prefixes are compared.
  std::string a(literal);
  if (a.size() > 2 && a.front() == '[') a = a.substr(1, a.size() - 2);
  unsigned b[4];
  char tail = 0;
  // The trailing %c makes exactly four conversions mean a whole dotted address: with text after
  // the last number sscanf returns 5. The masks cover 172.16 to 172.31 (20 & 0xf0 is 16, 32 & 0xf0
  // is 32) and 100.64 to 100.127 (100 & 0xc0 is 64, 128 & 0xc0 is 128).
  if (std::sscanf(a.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) == 4)
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xc0) == 64);
  // The IPv6 unique local range fc00::/7 is written with fc or fd as its first two digits.
  const std::string lower = text::to_lower(a);
  return lower.starts_with("fc") || lower.starts_with("fd");
}

}  // namespace

namespace engine {

// Keeps the order of the job's files, which is the order in which run_upload sends them.
UpView up_view(const UpJob& job) {
  UpView view;
  view.answer = job.kind == "answer";
  for (const UpSrc& f : job.files) view.targets.push_back(f.up);
  return view;
}

// Matches the service's upload slots to the job's files in two passes: the first only checks, the
// second writes, so a mismatch leaves the job as it was. The counts must be equal and each file
// must be taken exactly once.
std::expected<void, FbError> apply_uploads(UpJob& job, const std::vector<Upload>& uploads) {
  if (uploads.size() != job.files.size()) return std::unexpected(error_of("upload_mismatch"));
  std::vector<std::size_t> slots;
  std::vector<bool> taken(job.files.size(), false);
  for (std::size_t p = 0; p < uploads.size(); ++p) {
    const Upload& u = uploads[p];
    // An upload without an index belongs to the file at its own position. For three files, the
    // indexes 2, none, 0 give the slots 2, 1, 0; the indexes 1, none would take slot 1 twice and
    // are refused.
    const std::size_t slot = u.index ? static_cast<std::size_t>(*u.index) : p;
    if ((u.index && *u.index >= job.files.size()) || slot >= job.files.size() || taken[slot])
      return std::unexpected(error_of("upload_mismatch"));
    // A hash the service left out is accepted; one it sends must equal the file's own, whatever
    // the letter case.
    if (!u.sha256.empty() && !text::same_ascii_nocase(u.sha256, job.files[slot].sha256))
      return std::unexpected(error_of("upload_mismatch"));
    taken[slot] = true;
    slots.push_back(slot);
  }
  for (std::size_t p = 0; p < uploads.size(); ++p)
    job.files[slots[p]].up = slot_of(uploads[p], uploads[p].file_id);
  return {};
}

// Returns the pin text for the request, "host:port:address,address", or an empty text when
// check_host has nothing to pin. A URL that is not https, has no host or leads to a private
// address gives the caller's refusal code; a missing transfer library gives net:other instead, as
// that says nothing about the address.
std::expected<std::string, FbError> check_address(const std::string& url,
                                                  std::string_view refusal) {
  const FbError bad = error_of(std::string(refusal));
  auto api = llm::transfer_api();
  if (!api) return std::unexpected(error_of("net:other"));
  auto parts = (*api)->parse_url(url);
  if (!parts || text::to_lower(parts->scheme) != "https" || parts->host.empty())
    return std::unexpected(bad);
  std::string pin_out;
  std::string host = parts->host;
  std::vector<std::string> mapped;
  if (const net::TestNet* test = net::test_net())
    mapped = net::test_net_addresses(*test, host, parts->port);
  if (!mapped.empty()) {
    // The test network's map is the name service of a test run; it holds loopback addresses
    // only.
    pin_out = host + ":" + std::to_string(parts->port) + ":";
    for (std::size_t i = 0; i < mapped.size(); ++i) pin_out += (i ? "," : "") + mapped[i];
  } else {
    auto pin = llm::check_host(host, parts->port, 0);
    if (!pin) return std::unexpected(bad);
    std::vector<std::string> addresses;
    // Without a pin there is no address list, so the host text itself goes through the private
    // range check.
    if (pin->empty()) {
      addresses.push_back(host);
    } else {
      const std::string list = pin->substr(pin->find(':', pin->find(':') + 1) + 1);
      // The last address has no comma after it, so comma becomes the list's size and the next
      // start lies one past it, which ends the loop.
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        addresses.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    }
    // One private address among several refuses the whole host, since the connection could go to
    // any of them.
    for (const std::string& a : addresses)
      if (private_address(a)) return std::unexpected(bad);
    pin_out = std::move(*pin);
  }
  return pin_out;
}

std::expected<CheckedGrant, FbError> check_grant(const UpFile& up) {
  const FbError bad = error_of("upload:bad_grant");
  auto pin = check_address(up.url, bad.code);
  if (!pin) return std::unexpected(pin.error());
  CheckedGrant out;
  out.pin = std::move(*pin);
  for (const auto& [name, value] : up.headers) {
    // HTTP gives method names and header names the same token grammar, so the method check serves
    // for both. A line break or a zero byte in a value would break the header line; the explicit
    // length 3 keeps the zero byte in the searched set.
    if (!net::valid_method(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(bad);
    const std::string lower = text::to_lower(name);
    // A reserved header is left out and the grant stays usable, unlike a malformed one, which
    // refuses the grant.
    if (std::find(DROPPED_HEADERS.begin(), DROPPED_HEADERS.end(), lower) != DROPPED_HEADERS.end())
      continue;
    out.headers.emplace_back(name, value);
  }
  return out;
}

// Registers the job's files with the service and stores the returned id and upload slots in the
// journal. An answer is declared under its version, a repeated upload under the version it
// replaces files for, and a new version under its thread, so the thread must be known before a new
// version gets here.
std::expected<void, FbError> declare_upload(const FbCtx& ctx, const UpJob& job) {
  const bool is_answer = job.kind == "answer";
  const bool reupload = !is_answer && job.reupload.has_value();
  api::Args args;
  json body = json::object();
  if (is_answer) {
    json files = json::array();
    for (const UpSrc& f : job.files)
      files.push_back(json{{"name", f.name},
                           {"mime", f.mime},
                           {"size", f.size},
                           {"sha256", f.sha256},
                           {"role", f.role}});
    body["files"] = std::move(files);
    body["share_effect_settings"] = job.share_effect_settings;
    if (job.addition) body["addition"] = json{{"seconds", *job.addition}};
    args.id = job.version_id.value_or(0);
    args.idem = job.idem + ".answer";
  } else {
    body["files"] = api::write_declare_files(job.files);
    body["layout"] = job.layout;
    if (!reupload && job.source) body["source"] = *job.source;
    if (job.preset) body["preset"] = *job.preset;
    args.id = reupload ? *job.reupload : job.thread_id.value_or(0);
    // The key is built from the job's stored idem, so a declaration repeated after a lost reply
    // carries the same key. The suffix keeps it apart from the keys of the job's other calls.
    args.idem = job.idem + (reupload ? ".reupload" : ".version");
  }
  args.body = std::move(body);
  auto reply = ctx.api.call(is_answer  ? api::ANSWER_DECLARE
                            : reupload ? api::VERSION_REUPLOAD
                                       : api::VERSION_DECLARE,
                            std::move(args));
  if (!reply) return std::unexpected(reply.error());
  std::int64_t id = 0, n = 0;
  std::vector<Upload> uploads;
  if (is_answer) {
    auto read = api::read_answer_created(*reply);
    if (!read) return std::unexpected(read.error());
    id = read->answer_id;
    uploads = std::move(read->uploads);
  } else {
    auto read = api::read_version_created(*reply);
    if (!read) return std::unexpected(read.error());
    id = read->version_id;
    n = read->n;
    uploads = std::move(read->uploads);
  }
  // Starts as a success and stays one if the job has left the journal meanwhile; the next round of
  // run_upload then finds no job and ends.
  std::expected<void, FbError> matched;
  std::int64_t thread_id = 0;
  edit_job(ctx.dirs, job.id, [&](UpJob* queued) {
    if (!queued) return;
    // The slots are matched before the id is stored: on a mismatch the job stays undeclared and no
    // file is sent to a wrong slot.
    matched = apply_uploads(*queued, uploads);
    if (!matched) return;
    queued->declared_id = id;
    if (!is_answer) queued->n = n;
    thread_id = queued->thread_id.value_or(0);
  });
  if (!matched) return std::unexpected(matched.error());
  const std::string files = " files=" + std::to_string(uploads.size());
  if (is_answer) {
    actionlog::note("review", "net", "fb.up.declare", "answer=" + num(id) + files);
  } else {
    actionlog::note("review", "net", "fb.up.declare",
                    "version=" + num(id) + " n=" + num(n) + files);
    ctx.event(
        "version",
        json{{"session", job.session}, {"thread_id", thread_id}, {"version_id", id}, {"n", n}});
  }
  return {};
}

// Reports progress over the whole job, not the single file: with base 100, total 200 and 50 bytes
// sent the percentage is 75. A job of empty files counts as 100, which avoids a division by zero.
// An event goes out only when the whole percentage changes, however often the transfer calls this.
void up_progress(UpProgress& progress, std::uint64_t sent) {
  const std::uint64_t got = progress.base + sent;
  const std::uint64_t pct = progress.total == 0 ? 100 : got * 100 / progress.total;
  if (pct == progress.last) return;
  progress.last = pct;
  if (progress.ctx)
    progress.ctx->event("progress", json{{"job", progress.job},
                                         {"dir", "up"},
                                         {"session", progress.session},
                                         {"pct", pct},
                                         {"got", got},
                                         {"total", progress.total}});
}

// Sends one file to its granted address and records the outcome in the journal. A success return
// does not always mean that the file was taken: after some refusals it only tells run_upload to go
// on, and the renew mark then brings a new grant and another send.
std::expected<void, FbError> put_file(const FbCtx& ctx, const UpJob& job, std::int64_t file_id) {
  const UpSrc* src = nullptr;
  for (const UpSrc& f : job.files)
    if (f.up.file_id == file_id) src = &f;
  if (!src) return std::unexpected(error_of("local:changed"));
  UpProgress progress;
  progress.ctx = &ctx;
  progress.job = job.id;
  progress.session = job.session;
  for (const UpSrc& f : job.files) {
    progress.total += f.size;
    // Files already taken form the base, so the percentage continues from them when a run is
    // resumed.
    if (f.up.done) progress.base += f.size;
  }
  auto file = storage::open_regular(src->path);
  // The size was declared to the service, so a file that has grown or shrunk since then is not
  // sent. The opened file itself moves into the request body and the path is not opened again.
  if (!file || file->size() != src->size) return std::unexpected(error_of("local:changed"));
  auto grant = check_grant(src->up);
  if (!grant) return std::unexpected(grant.error());

  const std::string fid = num(file_id), size = std::to_string(src->size);
  auto read_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto body = std::make_shared<xfer::UploadBody>(std::move(*file), read_count);
  llm::Request request;
  request.method = "PUT";
  request.url = src->up.url;
  request.stream = xfer::body_source(body);
  for (const auto& [name, value] : grant->headers) request.headers.push_back(name + ": " + value);
  if (!grant->pin.empty()) request.pins.push_back(grant->pin);
  // A redirect would lead to an address that check_grant has not seen. A 3xx reply therefore ends
  // up below as a refusal by the storage.
  request.follow_redirects = false;
  request.timeout = PUT_TIMEOUT;
  request.max_body = 1u << 20;
  // The bytes on the wire, not those read ahead from the file, show whether the send moves.
  request.sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::chrono::nanoseconds limit = net::scaled_wait(std::chrono::milliseconds(STALL_LIMIT));
  std::uint64_t seen = 0;
  std::chrono::nanoseconds moved = net::wait_now();
  bool stalled = false;
  // Called while the exchange runs and returns false to break it off. It captures locals by
  // reference, which holds because the exchange finishes before this function returns. Each change
  // in the sent count restarts the stall clock, so a slow send that still moves is not cut by it.
  request.keep_going = [&] {
    const std::uint64_t now_sent = request.sent->load(std::memory_order_relaxed);
    const std::chrono::nanoseconds now = net::wait_now();
    if (now_sent != seen) {
      seen = now_sent;
      moved = now;
      up_progress(progress, std::min<std::uint64_t>(now_sent, src->size));
    } else if (now - moved >= limit) {
      stalled = true;
      return false;
    }
    return true;
  };
  // A send cut short by the end of the program (a crash, a kill) starts again on a fresh grant:
  // a grant half used is nothing to rely on.
  edit_job(ctx.dirs, job.id, [&](UpJob* queued) {
    if (UpSrc* f = queued ? file_with(*queued, file_id) : nullptr) f->up.renew = true;
  });
  up_progress(progress, 0);
  auto reply = llm::client_for(request.url).exchange(request);

  std::optional<FbError> failure;
  bool refused = false;
  // Tested before the reply, because a send broken off by keep_going also returns from the
  // exchange; this way it is recorded as net:timeout and not under the code of the abort.
  if (stalled) {
    net::log_line("фидбэк: загрузка файла " + fid + " — " + std::to_string(STALL_LIMIT.count()) +
                  " с без продвижения на " + std::to_string(seen) + " из " + size + " байт, обрыв");
    failure = error_of("net:timeout");
  } else if (!reply) {
    const std::string code = net::classify(reply.error());
    net::log_line("фидбэк: загрузка файла " + fid + " оборвалась на " +
                  std::to_string(request.sent->load()) + " из " + size + " байт: " + code);
    failure = error_of(code);
  } else if (reply->status >= 200 && reply->status <= 299) {
    up_progress(progress, src->size);
    net::log_line("фидбэк: файл " + fid + " загружен, " + size + " байт");
    count_refusal(job.id, file_id, false);
    edit_job(ctx.dirs, job.id, [&](UpJob* queued) {
      if (UpSrc* f = queued ? file_with(*queued, file_id) : nullptr) {
        f->up.done = true;
        f->up.renew = false;
      }
    });
    return {};
  } else {
    net::log_line("фидбэк: загрузка файла " + fid + " — хранилище ответило HTTP " +
                  std::to_string(reply->status));
    failure = error_of("http:" + std::to_string(reply->status));
    refused = true;
  }
  // A stall or a broken connection passes false here and so clears the row of refusals.
  const std::uint32_t in_row = count_refusal(job.id, file_id, refused);
  // Stays empty when the job has left the journal during the send.
  std::optional<std::uint32_t> fails;
  edit_job(ctx.dirs, job.id, [&](UpJob* queued) {
    if (!queued) return;
    if (UpSrc* f = file_with(*queued, file_id)) f->up.renew = true;
    fails = ++queued->fails;
  });
  actionlog::note("review", "net", "fb.up.retry", "file=" + fid + " code=" + failure->code, false);
  if (!refused) return std::unexpected(*failure);
  if (in_row >= REFUSALS_LASTING) {
    // The row is cleared as it is reported, so if the file is ever sent again its count starts
    // from 1.
    count_refusal(job.id, file_id, false);
    return std::unexpected(*failure);
  }
  // With the job's fails at 1, 2 or 3 the refusal passes as a success and the same run tries again
  // with a new grant. At 4 the step fails with net:other, so the run pauses there; fail_step then
  // adds one of its own, and the next such pause comes at 8.
  if (!fails || *fails % 4 != 0) return {};
  return std::unexpected(error_of("net:other"));
}

namespace {

// The failure handling every failed step shares.
Outcome fail_step(const FbCtx& ctx, const UpJob& job, const FbError& e) {
  // A transient failure leaves the job free for another run. Any other marks it stuck, and from
  // then on run_upload returns the stored last_err at once without trying a step.
  const bool transient = api::transient(e) || e.code == "local:retry";
  edit_job(ctx.dirs, job.id, [&](UpJob* queued) {
    if (!queued) return;
    ++queued->fails;
    queued->last_err = e.code;
    if (!transient) queued->stuck = true;
  });
  ctx.event("up-fail",
            json{{"job", job.id}, {"session", job.session}, {"err", api::write_error(e)}});
  return transient ? Outcome::transient(e.code) : Outcome::lasting(e.code);
}

// Finds or opens the thread that the version goes to. Unless a new thread was asked for, it first
// looks for another version job of the same session that already has one, then in the registry, so
// several versions from one session end up in one thread.
std::expected<void, FbError> thread_step(const FbCtx& ctx, const UpJob& job) {
  std::optional<std::int64_t> found;
  if (!job.new_thread) {
    auto hold = lock();
    const Journal journal = store::load_journal_in(ctx.dirs);
    for (const UpJob& other : journal.ups)
      if (other.id != job.id && other.kind == "version" && other.session == job.session &&
          other.thread_id) {
        found = other.thread_id;
        break;
      }
    if (!found) {
      const Registry registry = store::load_registry_in(ctx.dirs);
      if (auto it = registry.session_threads.find(job.session);
          it != registry.session_threads.end())
        found = it->second;
    }
  }
  std::int64_t thread_id = 0;
  // A stored id below 1 counts as none, and a thread is opened instead.
  if (found && *found >= 1) {
    thread_id = *found;
  } else {
    api::Args args;
    args.body = json{{"link_id", job.link_id}, {"title", job.title}, {"kind", job.thread_kind}};
    args.idem = job.idem + ".thread";
    auto reply = ctx.api.call(api::THREAD_OPEN, std::move(args));
    if (!reply) return std::unexpected(reply.error());
    std::optional<std::int64_t> id;
    if (reply->is_object())
      if (auto it = reply->find("thread_id"); it != reply->end()) id = store::as_i64(*it);
    // The call succeeded but its reply holds no readable thread_id, which is reported as a parse
    // error with HTTP status 200.
    if (!id) return std::unexpected(error_of("net:parse", 200));
    thread_id = *id;
    actionlog::note("review", "net", "fb.thread.new", "thread=" + num(thread_id));
  }
  {
    // Registry and journal are loaded anew, since the lock was not held during the call and others
    // may have saved meanwhile. The registry entry serves the session's later versions, the
    // journal entry this job's next round.
    auto hold = lock();
    Registry registry = store::load_registry_in(ctx.dirs);
    registry.session_threads[job.session] = thread_id;
    (void)store::save_registry_in(ctx.dirs, registry);
    Journal journal = store::load_journal_in(ctx.dirs);
    for (UpJob& queued : journal.ups)
      if (queued.id == job.id) queued.thread_id = thread_id;
    (void)store::save_journal_in(ctx.dirs, journal);
  }
  ctx.event("thread", json{{"session", job.session}, {"thread_id", thread_id}});
  return {};
}

std::expected<void, FbError> grant_step(const FbCtx& ctx, const UpJob& job, std::int64_t file_id) {
  api::Args args;
  args.id = file_id;
  auto reply = ctx.api.call(api::FILE_UPLOAD_URL, std::move(args));
  if (!reply) return std::unexpected(reply.error());
  auto grant = api::read_upload(*reply);
  if (!grant) return std::unexpected(grant.error());
  edit_job(ctx.dirs, job.id, [&](UpJob* queued) {
    // The whole slot is replaced, and with it the renew mark that led here.
    if (UpSrc* f = queued ? file_with(*queued, file_id) : nullptr) f->up = slot_of(*grant, file_id);
  });
  actionlog::note("review", "net", "fb.up.renew", "file=" + num(file_id));
  return {};
}

// The commit; a refusal that names files to send again marks them and counts as a redo.
std::expected<void, FbError> commit_step(const FbCtx& ctx, const UpJob& job, std::uint32_t& redos) {
  api::Args args;
  args.id = job.declared_id.value_or(0);
  auto reply = ctx.api.call(job.kind == "answer" ? api::ANSWER_COMMIT : api::VERSION_COMMIT,
                            std::move(args));
  if (reply) {
    edit_job(ctx.dirs, job.id, [](UpJob* queued) {
      // Stored before any finishing work, so a run that stops after this point goes straight to
      // finish next time and does not commit again.
      if (queued) queued->committed = true;
    });
    actionlog::note("review", "net", "fb.up.done",
                    "files=" + std::to_string(job.files.size()) + " n=" + num(job.n.value_or(0)));
    return {};
  }
  const FbError& e = reply.error();
  const std::vector<std::int64_t> again = rules::commit_refusal_files(e);
  // Only a refusal that names files counts as a redo. The count belongs to one run: five such
  // refusals are answered by sending again, and the sixth fails the step.
  if (again.empty() || ++redos > 5) return std::unexpected(e);
  actionlog::note("review", "net", "fb.up.redo",
                  "code=" + e.code + " files=" + std::to_string(again.size()));
  edit_job(ctx.dirs, job.id, [&](UpJob* queued) {
    if (!queued) return;
    for (UpSrc& f : queued->files)
      if (std::find(again.begin(), again.end(), f.up.file_id) != again.end()) {
        // Both marks are needed: without done cleared the file would be skipped, and with renew
        // set its old grant is not used again.
        f.up.done = false;
        f.up.renew = true;
      }
  });
  return {};
}

// Records what was sent, then removes the job. The registry entry is written before the job is
// dropped, so a run that stops in between finds the entry next time and does not move the files
// again.
Outcome finish(const FbCtx& ctx, const UpJob& job) {
  {
    // A sent entry already recorded stays as it is: its files were moved the first time.
    bool recorded = false;
    if (job.declared_id) {
      auto hold = lock();
      recorded = store::load_registry_in(ctx.dirs).sent.contains(num(*job.declared_id));
    }
    if (!recorded)
      if (auto entry = answer::sent_files(ctx.dirs, job)) {
        // The lock is taken only after sent_files has returned, and the registry is read again
        // under it so that entries saved in the meantime are kept.
        auto hold = lock();
        Registry registry = store::load_registry_in(ctx.dirs);
        registry.sent[num(entry->version_id)] = std::move(*entry);
        (void)store::save_registry_in(ctx.dirs, registry);
      }
  }
  // From here on the job exists only as the snapshot passed in, which the cleanup and the event
  // still need.
  drop_up(ctx.dirs, job.id);
  prep::cleanup(ctx.dirs, job);
  const auto opt = [](const std::optional<std::int64_t>& v) {
    return v ? json(*v) : json(nullptr);
  };
  ctx.event("up-done", json{{"job", job.id},
                            {"kind", job.kind},
                            {"session", job.session},
                            {"thread_id", opt(job.thread_id)},
                            {"id", opt(job.declared_id)}});
  return Outcome::done();
}

// A grant fresh from the server is used at once, however soon it ends; a file that needs more
// than this many in one run before the storage takes it fails the step, so a short or skewed
// grant never spins.
constexpr std::uint32_t GRANTS_PER_RUN = 3;

}  // namespace

// The order of the checks matters: a stuck job or an unfinished preparation ends the run before
// any network step, and a committed job goes to finish without its files being looked at again.
// The redo and grant counts live for this run only.
Outcome run_upload(const FbCtx& ctx, const std::string& id) {
  std::uint32_t redos = 0;
  std::map<std::int64_t, std::uint32_t> grants;
  // The file whose grant the previous step fetched, if it did.
  std::int64_t fresh = 0;
  bool has_fresh = false;
  for (;;) {
    const std::optional<UpJob> job = get_up(ctx.dirs, id);
    // A job no longer in the journal was finished or removed, so nothing is left to do and the run
    // ends as done.
    if (!job) return Outcome::done();
    if (job->stuck) return Outcome::lasting(job->last_err);
    if (job->prep && !job->prep->done) {
      (void)prep::ensure(ctx.dirs, *job);
      // The preparation is only requested here, not waited for; the transient outcome leaves the
      // job for a later run.
      return Outcome::transient("prep");
    }
    const UpView view = up_view(*job);
    const std::int64_t now = engine::now();
    // A file the storage took starts its count again: a commit that wants it once more is no
    // spinning grant.
    for (const UpFile& t : view.targets)
      if (t.done) grants.erase(t.file_id);
    if (job->committed) return finish(ctx, *job);
    std::expected<void, FbError> step;
    if (!job->declared_id) {
      // An answer goes straight to its declaration. A version without a thread spends this round
      // getting one and is declared in the next.
      step = (job->thread_id || view.answer) ? declare_upload(ctx, *job) : thread_step(ctx, *job);
    } else {
      const UpFile* next = nullptr;
      for (const UpFile& t : view.targets)
        if (!t.done) {
          next = &t;
          break;
        }
      if (!next) {
        step = commit_step(ctx, *job, redos);
      } else {
        // A grant must outlast now by more than 60: with now at 1000, one ending at 1060 is
        // renewed and one ending at 1061 is used.
        const bool stale = next->renew || next->url.empty() || next->expires_at < 1 ||
                           next->expires_at <= now + 60;
        // A grant fetched in the previous round is used even if it looks stale. Otherwise one that
        // ends at now + 30 would be fetched again in each round and the file would not be sent.
        if (stale && !(has_fresh && fresh == next->file_id)) {
          // Counted before the call: the first three grants for a file are fetched, and the fourth
          // attempt fails the step with net:grant.
          if (++grants[next->file_id] > GRANTS_PER_RUN) {
            step = std::unexpected(error_of("net:grant"));
          } else {
            step = grant_step(ctx, *job, next->file_id);
            has_fresh = step.has_value();
            fresh = next->file_id;
          }
        } else {
          // Cleared before the send, so the exemption covers one attempt. If the storage refuses
          // the file, its renew mark leads to a new grant in the next round.
          has_fresh = false;
          step = put_file(ctx, *job, next->file_id);
        }
      }
    }
    if (!step) return fail_step(ctx, *job, step.error());
  }
}

}  // namespace engine

}  // namespace fb
