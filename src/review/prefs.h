#pragma once
// The exchange's settings, prefs.json: the files folder the user chose, a move of received files
// under way, the off switch and the notice acknowledgement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/review/store.h"

namespace fb {

// A move of received entries into the files folder, under way.
struct MoveState {
  std::string to;                 // the destination folder; required
  std::vector<std::string> left;  // registry keys still to move, in registry key order
  std::uint32_t moved = 0;
  std::int64_t started_at = 0;

  bool operator==(const MoveState&) const = default;
};

// Every key may be missing or null (absent); all four are written, null for the absent ones.
struct Prefs {
  std::optional<std::string> files_dir;
  std::optional<MoveState> moving;
  std::optional<std::int64_t> off_at;  // present: the exchange is switched off
  std::optional<std::int64_t> notice_at;

  bool operator==(const Prefs&) const = default;
};

namespace store {

Prefs load_prefs_in(const FbDirs& dirs);
std::expected<void, std::string> save_prefs_in(const FbDirs& dirs, const Prefs& prefs);

}  // namespace store
}  // namespace fb
