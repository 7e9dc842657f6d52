#include "src/review/registry.h"

#include <sys/stat.h>

#include "src/core/text.h"
#include "src/store/sha256.h"

namespace fb {

std::string Registry::key_of(DlKind kind, std::int64_t id) {
  return (kind == DlKind::Version ? "v:" : "a:") + std::to_string(id);
}

const RegEntry* Registry::get(DlKind kind, std::int64_t id) const {
  auto it = items.find(key_of(kind, id));
  return it == items.end() ? nullptr : &it->second;
}

RegEntry* Registry::get(DlKind kind, std::int64_t id) {
  auto it = items.find(key_of(kind, id));
  return it == items.end() ? nullptr : &it->second;
}

namespace store {
namespace {

using Field = std::pair<std::string_view, const Shape*>;
using Kind = Shape::Kind;

constexpr Shape ITEMS{Kind::Map, {}, &REG_ENTRY_SHAPE};
constexpr Shape SESSION_THREADS{Kind::Map};
constexpr Shape SENT{Kind::Map, {}, &SENT_ENTRY_SHAPE};
constexpr Field REGISTRY_FIELDS[] = {
    {"items", &ITEMS}, {"session_threads", &SESSION_THREADS}, {"sent", &SENT}};
constexpr Shape REGISTRY{Kind::Record, REGISTRY_FIELDS};

constexpr const char* NAME = "registry.json";

bool read_registry(json& v, Registry& out) {
  if (!v.is_object()) return false;
  for (auto& [k, f] : v.get_ref<json::object_t&>()) {
    bool ok = true;
    if (k == "v")
      ok = field::u32(f, out.v);
    else if (k == "items")
      ok = field::map(f, out.items, [](json& e, RegEntry& entry) { return read(e, entry); });
    else if (k == "session_threads")
      ok = field::map(f, out.session_threads,
                      [](json& e, std::int64_t& thread) { return field::i64(e, thread); });
    else if (k == "sent")
      ok = field::map(f, out.sent, [](json& e, SentEntry& entry) { return read(e, entry); });
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Registry load_registry_in(const FbDirs& dirs) {
  Registry registry;
  if (!load_doc(dirs.root, NAME, REGISTRY, [&](json& v) { return read_registry(v, registry); }))
    registry = Registry{};
  registry.v = 1;
  return registry;
}

std::expected<void, std::string> save_registry_in(const FbDirs& dirs, const Registry& registry) {
  return save_doc(dirs.root, NAME, [&](jsonx::PrettyWriter& w) {
    w.begin_object();
    w.key("v");
    w.natural(registry.v);
    w.key("items");
    w.begin_object();
    for (const auto& [key, entry] : registry.items) {
      w.key(key);
      write(w, entry);
    }
    w.end_object();
    w.key("session_threads");
    w.begin_object();
    for (const auto& [session, thread] : registry.session_threads) {
      w.key(session);
      w.integer(thread);
    }
    w.end_object();
    w.key("sent");
    w.begin_object();
    for (const auto& [key, entry] : registry.sent) {
      w.key(key);
      write(w, entry);
    }
    w.end_object();
    w.end_object();
  });
}

LocalState local_state_of(const RegEntry& entry, Check check) {
  if (entry.local == LocalState::Gone) return LocalState::Gone;
  for (const RegFile& file : entry.files) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.size)
      return LocalState::Missing;
    if (check == Check::Deep && !file.sha256.empty()) {
      auto digest = sha256::file_hex(file.path);
      if (!digest || !text::same_ascii_nocase(*digest, file.sha256)) return LocalState::Missing;
    }
  }
  return LocalState::Ok;
}

}  // namespace store
}  // namespace fb
