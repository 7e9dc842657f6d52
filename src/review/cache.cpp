#include "src/review/cache.h"

#include <limits>

#include "src/core/text.h"

namespace fb {
namespace {

// A JSON integer that fits a signed 64-bit value; anything else counts as absent.
std::optional<std::int64_t> id_in(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  std::int64_t n = 0;
  if (it == object.end() || !store::field::i64(*it, n)) return std::nullopt;
  return n;
}

bool is_text(const json& object, const char* key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The new answer expired on the server after the user had it as sent (or it was marked already).
bool missed_now(const json& old_thread, const json& version, const json& answer) {
  if (auto missed = answer.find("missed"); missed != answer.end() && !missed->is_null())
    return false;
  if (!is_text(answer, "status", "expired")) return false;
  auto old_versions = old_thread.find("versions");
  if (old_versions == old_thread.end() || !old_versions->is_array() || old_versions->empty())
    return false;
  const std::optional<std::int64_t> version_id = id_in(version, "version_id");
  for (const json& old_version : *old_versions) {
    if (id_in(old_version, "version_id") != version_id) continue;
    // The first cached version of that id decides, also when it is not an object.
    if (!old_version.is_object()) return false;
    auto old_answer = old_version.find("answer");
    if (old_answer == old_version.end() || !old_answer->is_object()) return false;
    if (id_in(*old_answer, "answer_id") != id_in(answer, "answer_id")) return false;
    auto old_missed = old_answer->find("missed");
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
        if (missed_now(old->second, version, *answer)) (*answer)["missed"] = true;
      }
    }
    if (auto mark = seen.find(key); mark != seen.end()) {
      if (server_time <= 0 || mark->second < server_time)
        seen.erase(mark);
      else
        store::clear_unread(fresh);
    }
    threads.insert_or_assign(key, std::move(fresh));
  }
  if (server_time > 0) since = server_time > 5 ? server_time - 5 : 0;
}

std::vector<json> Cache::inbox_threads() const {
  std::vector<json> out;
  out.reserve(threads.size());
  for (const auto& [key, thread] : threads) out.push_back(thread);
  return out;
}

namespace store {
namespace {

using Field = std::pair<std::string_view, const Shape*>;
using Kind = Shape::Kind;

constexpr Shape MAP{Kind::Map};
constexpr Field CACHE_FIELDS[] = {{"threads", &MAP}, {"asks", &MAP}, {"seen", &MAP}};
constexpr Shape CACHE{Kind::Record, CACHE_FIELDS};

constexpr const char* NAME = "cache.json";

bool object_value(json& v, json& out) {
  if (!v.is_object()) return false;
  field::any(v, out);
  return true;
}

bool read_cache(json& v, Cache& out) {
  if (!v.is_object()) return false;
  for (auto& [k, f] : v.get_ref<json::object_t&>()) {
    bool ok = true;
    if (k == "me")
      field::any(f, out.me);
    else if (k == "links")
      field::any(f, out.links);
    else if (k == "threads")
      ok = field::map(f, out.threads, object_value);
    else if (k == "since")
      ok = field::i64(f, out.since);
    else if (k == "saved_at")
      ok = field::i64(f, out.saved_at);
    else if (k == "asks")
      ok = field::map(f, out.asks, object_value);
    else if (k == "seen")
      ok = field::map(f, out.seen, [](json& e, std::int64_t& n) { return field::i64(e, n); });
    if (!ok) return false;
  }
  return true;
}

void write_map(jsonx::PrettyWriter& w, const std::map<std::string, json>& map) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    w.sorted(value);
  }
  w.end_object();
}

}  // namespace

Cache load_cache_in(const FbDirs& dirs) {
  Cache cache;
  if (!load_doc(dirs.root, NAME, CACHE, [&](json& v) { return read_cache(v, cache); }))
    cache = Cache{};
  return cache;
}

std::expected<void, std::string> save_cache_in(const FbDirs& dirs, const Cache& cache) {
  const auto saved_at = static_cast<std::int64_t>(text::now_ms() / 1000);
  return save_doc(dirs.root, NAME, [&](jsonx::PrettyWriter& w) {
    w.begin_object();
    w.key("me");
    w.sorted(cache.me);
    w.key("links");
    w.sorted(cache.links);
    w.key("threads");
    write_map(w, cache.threads);
    w.key("since");
    w.integer(cache.since);
    w.key("saved_at");
    w.integer(saved_at);
    w.key("asks");
    write_map(w, cache.asks);
    w.key("seen");
    w.begin_object();
    for (const auto& [thread, upto] : cache.seen) {
      w.key(thread);
      w.integer(upto);
    }
    w.end_object();
    w.end_object();
  });
}

void clear_unread(json& thread) {
  if (!thread.is_object()) return;
  for (const char* key : {"unread_versions", "unread_answers"})
    if (auto it = thread.find(key); it != thread.end() && !it->is_null()) *it = 0;
}

}  // namespace store
}  // namespace fb
