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

// The monitor's work area (without panels), in logical pixels.
struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window opens: its size and minimum, and a position only when it is to be placed.
struct OpeningPlace {
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> x, y;
};

// The size asked for (or the saved one) where the work area holds it; otherwise the work area's
// own size, centred in it. A minimum larger than the work area gives way to the area, so the whole
// window stays on the screen. Without a work area, what was asked.
OpeningPlace opening_place(int width, int height, int min_width, int min_height,
                           const SavedPlace& saved, std::optional<WorkArea> area);

}  // namespace shell
