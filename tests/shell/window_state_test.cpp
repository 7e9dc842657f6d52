/*
 * Checks how a window's saved place is read from JSON and how the opening place is worked out from
 * it and the monitor's work area. The first test feeds damaged state to `saved_place`, which must
 * fall back to empty fields instead of failing. The second gives `opening_place` saved values and
 * an area and compares size, minimum and position.
 */
#include "src/shell/window_state.h"

#include <gtest/gtest.h>

namespace {

using jsonx::json;

// The defaults mean nothing was saved, so a row with `{}` expects empty numbers and both flags
// false.
struct Want {
  std::optional<int> width, height, x, y;
  bool maximized = false, fullscreen = false;
};

TEST(WindowState, ADamagedEntryCountsAsNotSaved) {
  struct Case {
    const char* state;
    Want want;
  };
  const Case cases[] = {
      {R"({"main":{"width":1600,"height":900,"x":10,"y":-20,"maximized":true}})",
       {1600, 900, 10, -20, true, false}},
      {R"({"main":{"width":1600,"height":900,"fullscreen":true}})", {1600, 900, {}, {}, false, true}},
      // Below the minimum, or one side only: the configured size stays.
      {R"({"main":{"width":300,"height":900}})", {}},
      {R"({"main":{"width":1600}})", {}},
      // What the user's editor or a crash left behind.
      {R"({"main":5})", {}},
      {R"({"main":[]})", {}},
      {R"({"main":null})", {}},
      {R"([1,2])", {}},
      {R"({"main":{"width":"1600","height":900}})", {}},
      {R"({"main":{"width":1600.5,"height":900}})", {}},
      {R"({"main":{"width":1e30,"height":900}})", {}},
      {R"({"main":{"width":99999999999,"height":900}})", {}},
      {R"({"main":{"x":"a","y":1,"maximized":1,"fullscreen":"yes"}})", {}},
      {R"({"other":{"width":1600,"height":900}})", {}},
  };
  for (const auto& c : cases) {
    // 800 and 600 are the smallest width and height accepted. A saved 300 by 900 fails on width,
    // and the good height is dropped with it, because a size counts only as a pair.
    const auto got = shell::saved_place(json::parse(c.state), "main", 800, 600);
    EXPECT_EQ(got.width, c.want.width) << c.state;
    EXPECT_EQ(got.height, c.want.height) << c.state;
    EXPECT_EQ(got.x, c.want.x) << c.state;
    EXPECT_EQ(got.y, c.want.y) << c.state;
    EXPECT_EQ(got.maximized, c.want.maximized) << c.state;
    EXPECT_EQ(got.fullscreen, c.want.fullscreen) << c.state;
  }
}

}  // namespace

namespace {

TEST(WindowState, TheFirstWindowFitsTheWorkArea) {
  struct Case {
    const char* what;
    shell::SavedPlace saved;
    std::optional<shell::WorkArea> area;
    shell::OpeningPlace want;
  };
  const shell::WorkArea big{0, 0, 1920, 1160};
  const shell::WorkArea small{0, 0, 1280, 800};
  // The area starts at y 32, so a window that fills it must open at y 32, not 0.
  const shell::WorkArea panel{0, 32, 1366, 736};
  const Case cases[] = {
      {"a large screen holds the asked size: nothing is moved",
       {},
       big,
       {1600, 1000, 1100, 700, {}, {}}},
      {"a small screen: its work area, centred, the minimum gives way",
       {},
       small,
       {1280, 800, 1100, 700, 0, 0}},
      {"a panel on top: the area below it", {}, panel, {1366, 736, 1100, 700, 0, 32}},
      {"a screen narrower than the minimum",
       {},
       shell::WorkArea{100, 0, 1024, 600},
       {1024, 600, 1024, 600, 100, 0}},
      {"a saved size that fits stays where it was",
       {1200, 760, 40, 20},
       small,
       {1200, 760, 1100, 700, 40, 20}},
      {"a saved size from a larger screen is cut and centred",
       {1800, 1100, 10, 10},
       small,
       {1280, 800, 1100, 700, 0, 0}},
      {"no monitor known: as asked", {}, std::nullopt, {1600, 1000, 1100, 700, {}, {}}},
  };
  for (const auto& c : cases) {
    // The asked size comes first, then the minimum. On a 1280 by 800 area, 1600 by 1000 is cut to
    // the area while the minimum 1100 by 700 still fits and stays. On 1024 by 600 the minimum
    // shrinks too, or it would exceed the window.
    const auto got = shell::opening_place(1600, 1000, 1100, 700, c.saved, c.area);
    EXPECT_EQ(got.width, c.want.width) << c.what;
    EXPECT_EQ(got.height, c.want.height) << c.what;
    EXPECT_EQ(got.min_width, c.want.min_width) << c.what;
    EXPECT_EQ(got.min_height, c.want.min_height) << c.what;
    EXPECT_EQ(got.x, c.want.x) << c.what;
    EXPECT_EQ(got.y, c.want.y) << c.what;
  }
}

}  // namespace
