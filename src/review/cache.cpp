/*
 * Merges inbox threads from the server into the local cache and loads and saves that cache as one
 * JSON document. A merge replaces each incoming thread whole, but first carries over what only the
 * cache can tell: that an answer was missed, and that the user has already seen the thread.
 * Threads that do not come in stay as they are. Saving walks the field table of Cache, so the
 * table decides which keys are written and in what order. Merging changes only memory; the caller
 * has to save.
 */
#include "src/review/cache.h"

#include <limits>

#include "src/core/text.h"

namespace fb {
namespace {

// A JSON integer that fits a signed 64-bit value; anything else counts as absent.
std::optional<std::int64_t> id_in(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : store::as_i64(*it);
}

bool is_text(const json& object, const char* key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The new answer expired on the server after the user had it as sent (or it was marked already).
bool missed_now(const json& old_thread, const json& version, const json& answer) {
  // A "missed" value from the server, true or false, is left to stand; only an absent or null one
  // is worked out here.
  if (auto missed = answer.find("missed"); missed != answer.end() && !missed->is_null())
    return false;
  if (!is_text(answer, "status", "expired")) return false;
  auto old_versions = old_thread.find("versions");
  if (old_versions == old_thread.end() || !old_versions->is_array() || old_versions->empty())
    return false;
  const std::optional<std::int64_t> version_id = id_in(version, "version_id");
  for (const json& old_version : *old_versions) {
    // Ids are compared as optionals, so two versions that both lack a usable id count as equal.
    if (id_in(old_version, "version_id") != version_id) continue;
    // The first cached version of that id decides, also when it is not an object.
    if (!old_version.is_object()) return false;
    auto old_answer = old_version.find("answer");
    if (old_answer == old_version.end() || !old_answer->is_object()) return false;
    if (id_in(*old_answer, "answer_id") != id_in(answer, "answer_id")) return false;
    auto old_missed = old_answer->find("missed");
    // The earlier mark counts as well as "sent": after the first merge the cached status is
    // "expired", and without this the next merge would lose the mark.
    return (old_missed != old_answer->end() && old_missed->is_boolean() &&
            old_missed->get<bool>()) ||
           is_text(*old_answer, "status", "sent");
  }
  return false;
}

}  // namespace

void Cache::merge_inbox(const std::vector<json>& incoming, std::int64_t server_time) {
  for (const json& thread : incoming) {
    const std::optional<std::int64_t> thread_id = id_in(thread, "thread_id");
    // Without a usable id there is no key to store the thread under. The check also drops values
    // that are not objects, which read_objects would refuse at the next load.
    if (!thread_id) continue;
    const std::string key = std::to_string(*thread_id);
    json fresh = thread;
    auto old = threads.find(key);
    auto versions = fresh.find("versions");
    if (old != threads.end() && versions != fresh.end() && versions->is_array()) {
      for (json& version : *versions) {
        if (!version.is_object()) continue;
        auto answer = version.find("answer");
        if (answer == version.end() || !answer->is_object()) continue;
        // Looked up against the cached thread, so this has to happen before insert_or_assign
        // replaces it below.
        if (missed_now(old->second, version, *answer)) (*answer)["missed"] = true;
      }
    }
    if (auto mark = seen.find(key); mark != seen.end()) {
      // A mark older than the server's time is used up and the server's unread counts stand. One
      // at the same second or later still holds: with a mark of 100, a server time of 100 clears
      // the counts and 101 drops the mark. Without a server time the mark is dropped too.
      if (server_time <= 0 || mark->second < server_time)
        seen.erase(mark);
      else
        store::clear_unread(fresh);
    }
    threads.insert_or_assign(key, std::move(fresh));
  }
  // Set back five seconds, so the next span overlaps this one: 100 gives 95, and 3 gives 0 instead
  // of a negative value. Without a server time the old value stays.
  if (server_time > 0) since = server_time > 5 ? server_time - 5 : 0;
}

// The order is that of the keys as text, not as numbers: thread "10" comes before thread "9".
std::vector<json> Cache::inbox_threads() const {
  std::vector<json> out;
  out.reserve(threads.size());
  for (const auto& [key, thread] : threads) out.push_back(thread);
  return out;
}

namespace store {
namespace {

using Objects = std::map<std::string, json>;

// Threads and asks are kept as the server and the page gave them, but each one is an object.
template <Objects Cache::*M>
bool read_objects(json& v, Cache& cache) {
  // One value that is not an object fails the whole field, not just its own entry.
  if (!Codec<Objects>::read(v, cache.*M)) return false;
  for (const auto& [key, value] : cache.*M)
    if (!value.is_object()) return false;
  return true;
}
template <Objects Cache::*M>
void write_objects(jsonx::PrettyWriter& w, const Cache& cache) {
  // Nothing is checked on writing, so whoever fills these maps must put in objects only, or the
  // saved field will not read back.
  Codec<Objects>::write(w, cache.*M);
}
template <Objects Cache::*M>
constexpr Field<Cache> objects(std::string_view key) {
  return {key, false, &read_objects<M>, &write_objects<M>, &ShapeOf<Objects>::value};
}

}  // namespace

template <>
struct Record<Cache> {
  static constexpr auto fields = std::to_array({
      member<&Cache::me>("me"),
      member<&Cache::links>("links"),
      objects<&Cache::threads>("threads"),
      member<&Cache::since>("since"),
      member<&Cache::saved_at>("saved_at"),
      objects<&Cache::asks>("asks"),
      member<&Cache::seen>("seen"),
  });
};

namespace {

constexpr const char* NAME = "cache.json";

}  // namespace

Cache load_cache_in(const FbDirs& dirs) {
  return load_whole<Cache>(dirs.root, NAME);
}

std::expected<void, std::string> save_cache_in(const FbDirs& dirs, const Cache& cache) {
  const auto saved_at = static_cast<std::int64_t>(text::now_ms() / 1000);
  return save_doc(dirs.root, NAME, [&](jsonx::PrettyWriter& w) {
    // The stamp of this save stands in for the cache's own.
    w.begin_object();
    for (const Field<Cache>& f : Record<Cache>::fields) {
      w.key(f.key);
      // Matched by the key's text, so renaming it in the table means renaming it here. The cache
      // passed in is const and keeps its old saved_at.
      if (f.key == "saved_at")
        w.integer(saved_at);
      else
        f.write(w, cache);
    }
    w.end_object();
  });
}

void clear_unread(json& thread) {
  if (!thread.is_object()) return;
  // Only counts already present are set to 0; a missing or null one stays so, and no key is added.
  for (const char* key : {"unread_versions", "unread_answers"})
    if (auto it = thread.find(key); it != thread.end() && !it->is_null()) *it = 0;
}

}  // namespace store
}  // namespace fb
