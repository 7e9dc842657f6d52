/*
 * Turns saved JSON state into a window's opening geometry in two steps: saved_place picks out the
 * usable members, then opening_place fits them, or the caller's own sizes, into the work area.
 * Neither reports an error; an unusable member just leaves its field unset, and the next step
 * falls back.
 */
#include "src/shell/window_state.h"

#include <algorithm>
#include <limits>
#include <string>

namespace shell {
namespace {

std::optional<int> int_member(const jsonx::json& entry, const char* name) {
  auto it = entry.find(name);
  // A number written as 800.0 is stored as a float, so it counts as absent.
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  // Checked before the cast, so 3000000000 is dropped instead of wrapping to a negative int.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

bool flag(const jsonx::json& entry, const char* name) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

SavedPlace saved_place(const jsonx::json& state, std::string_view label, int min_width,
                       int min_height) {
  SavedPlace place;
  if (!state.is_object()) return place;
  auto it = state.find(std::string(label));
  if (it == state.end() || !it->is_object()) return place;
  const jsonx::json& entry = *it;
  auto w = int_member(entry, "width"), h = int_member(entry, "height");
  // The pair stands or falls together: a good width beside a height under the minimum is dropped
  // too.
  if (w && h && *w >= min_width && *h >= min_height) {
    place.width = w;
    place.height = h;
  }
  auto x = int_member(entry, "x"), y = int_member(entry, "y");
  if (x && y) {
    place.x = x;
    place.y = y;
  }
  place.maximized = flag(entry, "maximized");
  place.fullscreen = flag(entry, "fullscreen");
  return place;
}

OpeningPlace opening_place(int width, int height, int min_width, int min_height,
                           const SavedPlace& saved, std::optional<WorkArea> area) {
  OpeningPlace out{saved.width.value_or(width), saved.height.value_or(height), min_width,
                   min_height, saved.x, saved.y};
  if (!area || area->width <= 0 || area->height <= 0) return out;
  out.min_width = std::min(min_width, area->width);
  out.min_height = std::min(min_height, area->height);
  if (out.width <= area->width && out.height <= area->height) return out;
  // Each side is clamped separately and any saved position is replaced: 1200x900 in a 1000x1000
  // area at 0,0 opens as 1000x900 at 0,50.
  out.width = std::min(out.width, area->width);
  out.height = std::min(out.height, area->height);
  out.x = area->x + (area->width - out.width) / 2;
  out.y = area->y + (area->height - out.height) / 2;
  return out;
}

}  // namespace shell
