#include "src/shell/window_state.h"

#include <gtest/gtest.h>

namespace {

using jsonx::json;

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
