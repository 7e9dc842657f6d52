#pragma once
// The registry, registry.json: received versions and answers with their files on disk, the
// versions the user sent, and the thread opened for each upload session.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "src/review/records.h"
#include "src/review/store.h"

namespace fb {

struct Registry {
  std::uint32_t v = 1;  // every loaded registry carries 1
  // "v:<id>" for a version, "a:<id>" for an answer; maps are written in byte order of their keys.
  std::map<std::string, RegEntry> items;
  std::map<std::string, std::int64_t> session_threads;
  std::map<std::string, SentEntry> sent;  // keyed by the version id in decimal

  // The key of a received item: "v:" or "a:" and the id in decimal (a negative id keeps its "-").
  static std::string key_of(DlKind kind, std::int64_t id);
  // The entry under that key, or none; only the key decides, not the entry's own kind and id.
  const RegEntry* get(DlKind kind, std::int64_t id) const;
  RegEntry* get(DlKind kind, std::int64_t id);

  bool operator==(const Registry&) const = default;
};

// How far local_state_of looks: sizes and kinds of the files, or their SHA-256 too.
enum class Check { Quick, Deep };

namespace store {

// The registry by the load discipline, `v` set to 1; loading never writes.
Registry load_registry_in(const FbDirs& dirs);
std::expected<void, std::string> save_registry_in(const FbDirs& dirs, const Registry& registry);

// The state of a received entry's files on disk: "gone" stays gone; "missing" for the first file
// that is not a regular file of its recorded size (links followed) or, deep, whose SHA-256
// differs from a recorded one (letters in either case); "ok" otherwise. Never fails.
LocalState local_state_of(const RegEntry& entry, Check check);

}  // namespace store
}  // namespace fb
