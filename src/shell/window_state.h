#pragma once
// The place of a window kept between starts, read from what the desktop face saved.

#include <optional>
#include <string_view>

#include "src/shell/json.h"

namespace shell {

struct SavedPlace {
  std::optional<int> width, height;  // both or neither, each at least the window's minimum
  std::optional<int> x, y;           // both or neither
  bool maximized = false;
  bool fullscreen = false;
};

// What the state names for the window `label`. The file is the user's to damage: a member of
// another type, or an entry that is no object, counts as not saved.
SavedPlace saved_place(const jsonx::json& state, std::string_view label, int min_width,
                       int min_height);

}  // namespace shell
