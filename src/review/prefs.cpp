/*
 * Ties the settings structs to the keys of prefs.json and loads and saves that file whole in the
 * root folder. A new struct member is kept on disk only once it has an entry in these tables.
 */
#include "src/review/prefs.h"

namespace fb::store {

template <>
struct Record<MoveState> {
  static constexpr auto fields = std::to_array({
      member<&MoveState::to>("to", Need::Required),
      member<&MoveState::left>("left"),
      member<&MoveState::moved>("moved"),
      member<&MoveState::started_at>("started_at"),
  });
};
template <>
struct Record<Prefs> {
  static constexpr auto fields = std::to_array({
      member<&Prefs::files_dir>("files_dir"),
      member<&Prefs::moving>("moving"),
      member<&Prefs::off_at>("off_at"),
      member<&Prefs::notice_at>("notice_at"),
  });
};

Prefs load_prefs_in(const FbDirs& dirs) {
  return load_whole<Prefs>(dirs.root, "prefs.json");
}

std::expected<void, std::string> save_prefs_in(const FbDirs& dirs, const Prefs& prefs) {
  return save_whole(dirs.root, "prefs.json", prefs);
}

}  // namespace fb::store
