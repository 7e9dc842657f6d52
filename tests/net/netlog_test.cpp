#include "src/net/netlog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

TEST(NetScrub, CleansNamesPathsAndUrls) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"open /Users/rozirari/Movies/clip.mp4 failed", "open clip.mp4 failed"},
      {"open /home/designer/Видео/клип.mp4 failed", "open клип.mp4 failed"},
      {"C:\\Users\\designer\\", "<пользователь>"},
      {"designers stay", "designers stay"},
      {"designer's file", "<пользователь>'s file"},
      {"hello designer.", "hello <пользователь>."},
      {"Пётрdesigner and designer7 stay", "Пётрdesigner and designer7 stay"},
      {"a / b // c", "a / b // c"},
      {"\\\\", "<путь>"},
      {"\\\\server\\share\\doc.txt", "doc.txt"},
      {"see https://h.example/p?token=abc.", "see https://h.example/p."},
      {"(https://h.example/p#frag)", "(https://h.example/p)"},
      {"https://h.example/Users/x/a.txt?q=1", "https://h.example/Users/x/a.txt"},
      {"https://h.example/a?x=1;y=2", "https://h.example/a"},
      {"«https://h.example/p?k=v»", "«https://h.example/p»"},
      {"https://bob:secret@h.example:8080/p?k=v", "https://<скрыто>@h.example:8080/p"},
      {"http://a@b@h.example/x@y", "http://<скрыто>@h.example/x@y"},
      {"https://h.example/designer/x", "https://h.example/<пользователь>/x"},
      {"tabs\tand\nlines stay", "tabs\tand\nlines stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::scrub_as(c.in, "designer"), c.want) << c.in;
}

TEST(NetScrub, ShortUserNamesAreNeverReplaced) {
  EXPECT_EQ(net::scrub_as("x y x", "x"), "x y x");
  EXPECT_EQ(net::scrub_as("x y x", ""), "x y x");
}

TEST(NetScrub, ReadsTheUserNameFromTheEnvironment) {
  const char* old_username = std::getenv("USERNAME");
  const char* old_user = std::getenv("USER");
  const std::string keep_username = old_username ? old_username : "";
  const std::string keep_user = old_user ? old_user : "";
  unsetenv("USERNAME");
  setenv("USER", " zorya ", 1);
  EXPECT_EQ(net::scrub("by zorya"), "by <пользователь>");
  setenv("USERNAME", "mirko", 1);
  EXPECT_EQ(net::scrub("zorya mirko"), "zorya <пользователь>");
  if (old_username)
    setenv("USERNAME", keep_username.c_str(), 1);
  else
    unsetenv("USERNAME");
  if (old_user)
    setenv("USER", keep_user.c_str(), 1);
  else
    unsetenv("USER");
}

TEST(NetLog, KeepsTheNewestEightyStampedLines) {
  for (int i = 1; i <= 81; ++i) net::log_line("ring line " + std::to_string(i));
  const std::vector<std::string> lines = net::tail(100);
  ASSERT_EQ(lines.size(), 80u);
  const std::regex stamp(R"(^\d\d:\d\d:\d\d [+-]\d\d:\d\d ring line (\d+)$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[1].str(), std::to_string(i + 2));
  }
  const std::vector<std::string> last = net::tail(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_TRUE(last[1].ends_with("ring line 81"));
}

TEST(NetLog, PageLinesAreCutAndFiltered) {
  const std::string label(200, 'a');
  net::log_audio_missing(label);
  EXPECT_TRUE(net::tail(1)[0].ends_with("звук: выбранного устройства вывода «" +
                                        std::string(120, 'a') +
                                        "» нет — играет системное по умолчанию"));
  net::log_canvas_diag("WebGL:Lost", "контекст\x01 потерян\x7f\u0085");
  EXPECT_TRUE(net::tail(1)[0].ends_with("холст: eb:ost — контекст потерян"));
  net::log_canvas_diag(std::string(50, 'x'), std::string(200, 'd'));
  EXPECT_TRUE(
      net::tail(1)[0].ends_with("холст: " + std::string(40, 'x') + " — " + std::string(160, 'd')));
  const std::string before = net::tail(1)[0];
  net::log_canvas_diag("Ошибка", "x");
  EXPECT_EQ(net::tail(1)[0], before);
}

}  // namespace
