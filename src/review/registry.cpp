/*
 * Keeps the record of received and sent items as one JSON file in the root folder and compares
 * recorded files with the disk. Loading and saving move the whole registry at once, so a change
 * made through the pointer from get stays in that copy until the copy is saved. The disk check
 * reads only the entry it is given and leaves it unchanged.
 */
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

template <>
struct Record<Registry> {
  static constexpr auto fields = std::to_array({
      member<&Registry::v>("v"),
      member<&Registry::items>("items"),
      member<&Registry::session_threads>("session_threads"),
      member<&Registry::sent>("sent"),
  });
};

namespace {

constexpr const char* NAME = "registry.json";

}  // namespace

Registry load_registry_in(const FbDirs& dirs) {
  Registry registry = load_whole<Registry>(dirs.root, NAME);
  registry.v = 1;
  return registry;
}

std::expected<void, std::string> save_registry_in(const FbDirs& dirs, const Registry& registry) {
  return save_whole(dirs.root, NAME, registry);
}

LocalState local_state_of(const RegEntry& entry, Check check) {
  if (entry.local == LocalState::Gone) return LocalState::Gone;
  // An entry with no files skips the loop and counts as Ok.
  for (const RegFile& file : entry.files) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.size)
      return LocalState::Missing;
    // An entry without a recorded digest passes on size alone. Hashing comes after the size test,
    // so a file of the wrong length is not hashed.
    if (check == Check::Deep && !file.sha256.empty()) {
      auto digest = sha256::file_hex(file.path);
      if (!digest || !text::same_ascii_nocase(*digest, file.sha256)) return LocalState::Missing;
    }
  }
  return LocalState::Ok;
}

}  // namespace store
}  // namespace fb
