#pragma once
// The files folder: whether a path lies inside a folder, the received entries that lie
// elsewhere, and the status view the page shows.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/review/registry.h"
#include "src/review/store.h"

namespace fb::folder {

// True when path lies strictly inside folder. Both are compared by their real places: the
// canonical form of the path, or of its nearest existing ancestor with the missing names put
// back, or (nothing resolves) the path as given. Components are compared exactly: the folder's
// must be a proper prefix of the path's.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// A walk over received entries: each next() gives the key of the next one whose local copy is
// "ok", whose `dir` is not empty and does not lie inside the folder, then none.
class EntriesInside {
 public:
  EntriesInside(const std::map<std::string, RegEntry>& items, const std::filesystem::path& folder);
  std::optional<std::string> next();

 private:
  std::map<std::string, RegEntry>::const_iterator at_, end_;
  std::vector<std::string> folder_;
};
EntriesInside entries_inside(const std::map<std::string, RegEntry>& items,
                             const std::filesystem::path& folder);

// {"path", "default", "default_path", "elsewhere", "moving"} for the engine folder kept from
// start-up; status_in for another engine folder. Never fails.
json status();
json status_in(const std::filesystem::path& root);

}  // namespace fb::folder
