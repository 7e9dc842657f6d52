/*
 * Runs one poll of the server and brings the local records into line with the reply. poll_inbox
 * fetches the changed threads, merges them into the cache, lets release_held free staging, then
 * has plan_inbox compare all cached threads with a registry snapshot; the plan becomes download
 * jobs and expiry records. The steps share state through the stored cache and registry, and each
 * change is loaded and saved under one hold of the engine lock. The functions that change them
 * take that lock themselves, so they must be called without it.
 */
#include "src/review/inbox.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "src/diag/actionlog.h"
#include "src/net/netlog.h"
#include "src/review/cache.h"
#include "src/review/codec.h"
#include "src/review/folder.h"
#include "src/review/jobs.h"
#include "src/review/prefs.h"
#include "src/review/prep.h"

namespace fb::engine {

namespace fs = std::filesystem;

namespace {

// The pointer leads into object itself and is valid only while that object lives unchanged; a
// non-object and a missing key both give null.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> int_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v ? store::as_i64(*v) : std::nullopt;
}

std::optional<std::string_view> text_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  // The view borrows the string inside the JSON value, so it must not outlive it;
  // note_unknown_statuses copies the text for that reason.
  return std::string_view(v->get_ref<const std::string&>());
}

bool one_of(std::optional<std::string_view> text, std::initializer_list<std::string_view> set) {
  return text && std::find(set.begin(), set.end(), *text) != set.end();
}

LocalState quick(const RegEntry& entry) {
  return store::local_state_of(entry, Check::Quick);
}

// A registered entry whose stored state is ok but whose files no longer match.
bool broken_ok(const RegEntry& entry) {
  // An entry without files is never counted as broken, since there is nothing to compare.
  return entry.local == LocalState::Ok && !entry.files.empty() && quick(entry) != LocalState::Ok;
}

}  // namespace

// Pure planning: it changes nothing and leaves the look at the disk to check. Threads and versions
// of the wrong shape are skipped one by one, so a bad element does not stop the rest.
InboxPlan plan_inbox(const std::vector<json>& threads,
                     const std::map<std::string, RegEntry>& received, const LocalCheck& check) {
  InboxPlan plan;
  for (const json& thread : threads) {
    if (!thread.is_object()) continue;
    const std::int64_t thread_id = int_of(thread, "thread_id").value_or(0);
    const auto direction = text_of(thread, "direction");
    if (!direction || (*direction != "in" && *direction != "out")) continue;
    // An "in" thread is planned by its versions, an "out" thread only by the answers to its
    // versions; a version there without an answer object adds nothing.
    const bool answer = *direction == "out";
    const DlKind kind = answer ? DlKind::Answer : DlKind::Version;
    const json* versions = member(thread, "versions");
    if (!versions || !versions->is_array()) continue;
    for (const json& version : *versions) {
      if (!version.is_object()) continue;
      const std::int64_t n = int_of(version, "n").value_or(0);
      const json* item = &version;
      if (answer) {
        item = member(version, "answer");
        if (!item || !item->is_object()) continue;
      }
      const std::int64_t id = int_of(*item, answer ? "answer_id" : "version_id").value_or(0);
      const auto status = text_of(*item, "status");
      const auto expires_at = int_of(*item, "expires_at");
      const bool wanted = answer ? one_of(status, {"sent", "downloaded"})
                                 : one_of(status, {"waiting", "downloaded", "answered"});
      const bool expired = one_of(status, {"expired"});
      // A missing or mistyped id has become 0 by now, so this also drops items that cannot be
      // named in the registry.
      if (id <= 0) continue;
      auto found = received.find(Registry::key_of(kind, id));
      if (found == received.end()) {
        // An item that is not registered is only ever downloaded; when it is expired, no record is
        // made for it here.
        if (wanted) plan.downloads.push_back({kind, id, thread_id, n, expires_at});
        continue;
      }
      const RegEntry& entry = found->second;
      // Both the stored state and the check must be ok to leave the entry alone; a stored ok with
      // damaged files goes on to the choice below.
      if (entry.local == LocalState::Ok && check(entry) == LocalState::Ok) continue;
      if (wanted)
        plan.downloads.push_back({kind, id, thread_id, n, expires_at});
      else if (expired && entry.local != LocalState::Gone)
        plan.expired.push_back({kind, id, thread_id, n});
    }
  }
  return plan;
}

// None means the cache does not show the version; a pair with false means it is shown but its flag
// is false, missing or not a boolean.
std::optional<std::pair<std::string, bool>> can_reupload(const std::map<std::string, json>& threads,
                                                         std::int64_t thread_id,
                                                         std::int64_t version_id) {
  auto thread = threads.find(std::to_string(thread_id));
  if (thread == threads.end() || !thread->second.is_object()) return std::nullopt;
  const json* versions = member(thread->second, "versions");
  if (!versions || !versions->is_array()) return std::nullopt;
  for (const json& version : *versions) {
    // int_of gives none for a missing id, and none never equals a number, so such a version is
    // passed over.
    if (int_of(version, "version_id") != version_id) continue;
    const json* flag = member(version, "can_reupload");
    return std::pair{std::string(text_of(version, "status").value_or("")),
                     flag && flag->is_boolean() && flag->get<bool>()};
  }
  return std::nullopt;
}

void release_held(const FbDirs& dirs) {
  const Cache cache = store::load_cache_in(dirs);
  auto hold = lock();
  Registry registry = store::load_registry_in(dirs);
  // The highest n per thread over all sent entries, with or without prep. With versions 1, 2 and 3
  // in a thread, the media of 1 and 2 are released whatever their status, and 3 keeps its own
  // until its status is one of the three below.
  std::map<std::int64_t, std::int64_t> newest;
  for (const auto& [key, entry] : registry.sent) {
    auto [at, fresh] = newest.try_emplace(entry.thread_id, entry.n);
    if (!fresh) at->second = std::max(at->second, entry.n);
  }
  const fs::path tmp = dirs.root / "tmp";
  std::uint64_t released = 0;
  for (auto& [key, entry] : registry.sent) {
    if (!entry.prep) continue;
    const auto status = can_reupload(cache.threads, entry.thread_id, entry.version_id);
    const bool done =
        status && one_of(std::string_view(status->first), {"answered", "withdrawn", "downloaded"});
    // Each thread_id was entered in the first loop, so the [] lookup finds a real value and does
    // not add a zero.
    if (!done && newest[entry.thread_id] <= entry.n) continue;
    // Moving the value out leaves the optional engaged, so the reset below is what really clears
    // prep in the saved entry.
    const Prep prep = std::move(*entry.prep);
    entry.prep.reset();
    ++released;
    // Only a staging folder strictly inside tmp is ours to delete; tmp itself is excluded by
    // the strict comparison.
    if (const auto assets = prep::assets_of(prep)) {
      const fs::path folder{*assets};
      std::error_code ec;
      if (folder::is_inside(folder, tmp)) fs::remove_all(folder, ec);
    }
  }
  // Without a release the registry is unchanged, so the save and the log note are skipped.
  if (released == 0) return;
  (void)store::save_registry_in(dirs, registry);
  actionlog::note("review", "net", "fb.held.release", "versions=" + std::to_string(released));
}

void mark_server_expired(const FbDirs& dirs, DlKind kind, std::int64_t id, std::int64_t thread_id,
                         std::int64_t n) {
  auto hold = lock();
  Registry registry = store::load_registry_in(dirs);
  const std::string key = Registry::key_of(kind, id);
  if (auto found = registry.items.find(key); found != registry.items.end()) {
    RegEntry& entry = found->second;
    entry.server_expired = true;
    // Intact files stay usable after the server's expiry, so only the flag changes for them. An
    // entry with no files listed keeps its local state too.
    if (entry.local != LocalState::Gone && !entry.files.empty() && quick(entry) != LocalState::Ok)
      entry.local = LocalState::Gone;
  } else {
    RegEntry entry;
    entry.kind = kind;
    entry.id = id;
    entry.thread_id = thread_id;
    entry.n = n;
    entry.server_expired = true;
    entry.local = LocalState::Gone;
    // The new entry has no files and is Gone at once, so later plans find it registered and do not
    // report the expiry again.
    registry.items.emplace(key, std::move(entry));
  }
  (void)store::save_registry_in(dirs, registry);
  actionlog::note("review", "net", "fb.dl.gone",
                  "kind=" + std::string(kind_text(kind)) + " id=" + std::to_string(id));
}

void note_expired_from_cache(const FbDirs& dirs) {
  const Cache cache = store::load_cache_in(dirs);
  auto hold = lock();
  Registry registry = store::load_registry_in(dirs);
  bool changed = false;
  // Touches registered entries only and sets changed just on a real difference, so a repeated run
  // with the same cache saves nothing. A missing expires_at keeps the stored date, and
  // server_expired is set here but never cleared.
  auto update = [&](const std::string& key, const json* from) {
    auto found = registry.items.find(key);
    if (found == registry.items.end() || !from || !from->is_object()) return;
    RegEntry& entry = found->second;
    if (const auto expires_at = int_of(*from, "expires_at");
        expires_at && entry.expires_at != expires_at) {
      entry.expires_at = expires_at;
      changed = true;
    }
    if (text_of(*from, "status") == "expired" && !entry.server_expired) {
      entry.server_expired = true;
      changed = true;
    }
  };
  for (const auto& [key, thread] : cache.threads) {
    const json* versions = member(thread, "versions");
    if (!versions || !versions->is_array()) continue;
    for (const json& version : *versions) {
      update(Registry::key_of(DlKind::Version, int_of(version, "version_id").value_or(0)),
             &version);
      const json* answer = member(version, "answer");
      if (answer && answer->is_object())
        update(Registry::key_of(DlKind::Answer, int_of(*answer, "answer_id").value_or(0)), answer);
    }
  }
  if (changed) (void)store::save_registry_in(dirs, registry);
}

std::string clean_status(std::string_view text) {
  std::string clean;
  // Goes byte by byte, so every byte of a non-ASCII letter is dropped: "new-state 2" becomes
  // "newstate2", and a text with no allowed character becomes empty.
  for (char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) continue;
    clean.push_back(c);
    if (clean.size() == 40) break;
  }
  return clean;
}

void note_unknown_statuses(const std::vector<json>& threads) {
  // The labels are string literals, so views of them stay valid; the status texts are owned
  // copies.
  std::vector<std::pair<std::string_view, std::string>> unknown;
  auto look = [&](const json& object, std::string_view key, std::string_view label,
                  std::initializer_list<std::string_view> known) {
    const auto text = text_of(object, key);
    if (text && !one_of(text, known)) unknown.emplace_back(label, std::string(*text));
  };
  for (const json& thread : threads) {
    if (!thread.is_object()) continue;
    look(thread, "status", "thread", {"open", "closed"});
    look(thread, "direction", "direction", {"in", "out"});
    const json* versions = member(thread, "versions");
    if (!versions || !versions->is_array()) continue;
    for (const json& version : *versions) {
      if (!version.is_object()) continue;
      look(version, "status", "version",
           {"waiting", "expired", "answered", "uploading", "withdrawn", "downloaded"});
      const json* answer = member(version, "answer");
      if (answer && answer->is_object())
        look(*answer, "status", "answer", {"sent", "expired", "uploading", "downloaded"});
    }
  }
  for (const auto& [label, text] : unknown) {
    // Only the cleaned text reaches the network log, as it comes from the server; the action log
    // gets the field's label without the text.
    net::log_line("фидбэк: неизвестный статус " + std::string(label) + ": «" + clean_status(text) +
                  "» — показан как есть");
    actionlog::note("review", "net", "fb.status.unknown", "field=" + std::string(label), false);
  }
}

std::expected<json, FbError> poll_inbox(const FbCtx& ctx) {
  if (store::load_prefs_in(ctx.dirs).off_at) return std::unexpected(switched_off());
  // Read before the request and without the engine lock, so the lock is not held while the network
  // call runs.
  const std::int64_t since = store::load_cache_in(ctx.dirs).since;
  api::Args args;
  // With no earlier server time stored, since is left out of the query altogether.
  if (since >= 1) args.query.emplace_back("since", std::to_string(since));
  auto reply = ctx.api.call(api::INBOX, std::move(args));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::int64_t server_time = int_of(*reply, "server_time").value_or(0);
  std::vector<json> incoming;
  if (const json* list = member(*reply, "threads"); list && list->is_array())
    incoming.assign(list->begin(), list->end());
  // Looks at the threads of this reply, not at the whole cache, so an unknown status is logged
  // when its thread arrives and not at every poll.
  note_unknown_statuses(incoming);
  std::vector<json> merged;
  {
    auto hold = lock();
    // The cache is loaded again under the lock, since another writer may have saved it during the
    // request; merging into an older copy would lose that change.
    Cache cache = store::load_cache_in(ctx.dirs);
    cache.merge_inbox(incoming, server_time);
    (void)store::save_cache_in(ctx.dirs, cache);
    merged = cache.inbox_threads();
  }
  // Comes after the merge is saved, because it reads the statuses back from the stored cache, and
  // outside the block above, because it takes the engine lock itself.
  release_held(ctx.dirs);
  Registry snapshot;
  {
    auto hold = lock();
    // A copy is taken so that the lock is free again for mark_server_expired, which would
    // otherwise block on it, and so that its registry changes do not disturb the loops below.
    snapshot = store::load_registry_in(ctx.dirs);
  }
  const InboxPlan plan = plan_inbox(merged, snapshot.items, quick);
  for (const auto& e : plan.expired) mark_server_expired(ctx.dirs, e.kind, e.id, e.thread_id, e.n);
  // Sums what enqueue_dl returns. A wanted entry with broken files can be in the plan and in the
  // sweep below, so the same id may be passed twice in one round.
  std::uint64_t queued = 0;
  for (const auto& d : plan.downloads)
    queued += enqueue_dl(ctx.dirs, d.kind, d.id, d.thread_id, d.n, d.expires_at);
  // Both sweeps work on the snapshot, not on what the marks above left.
  for (const auto& [key, entry] : snapshot.items)
    if (!entry.server_expired && broken_ok(entry))
      queued += enqueue_dl(ctx.dirs, entry.kind, entry.id, entry.thread_id, entry.n, std::nullopt);
  // Entries already recorded as expired are not queued by the sweep above. Marking them again
  // turns the stored ok into Gone if the files are still broken, after which broken_ok no longer
  // picks them.
  for (const auto& [key, entry] : snapshot.items)
    if (entry.server_expired && broken_ok(entry))
      mark_server_expired(ctx.dirs, entry.kind, entry.id, entry.thread_id, entry.n);
  actionlog::note(
      "review", "net", "fb.inbox",
      "threads=" + std::to_string(incoming.size()) + " queued=" + std::to_string(queued));
  json threads = json::array();
  // The plan holds its own ids and no references into merged, so the threads can be moved out now;
  // merged is not read after this.
  for (json& t : merged) threads.push_back(std::move(t));
  return json{{"server_time", server_time}, {"threads", std::move(threads)}};
}

}  // namespace fb::engine
