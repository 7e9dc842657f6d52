#include "src/app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tests/support/test_app.h"

namespace {

// Sends one raw line to the socket and answers what came back.
std::string send_raw(const std::filesystem::path& path, const std::string& line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

TEST(SingleInstance, AMalformedHandOverNeitherEndsTheListenerNorLosesItsFiles) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "one.sock";
  std::mutex mu;
  std::condition_variable seen;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  lib::SingleInstance first(path);
  ASSERT_TRUE(first.listen([&](std::vector<std::string> args, std::filesystem::path cwd) {
    std::lock_guard lock(mu);
    got.emplace_back(std::move(args), cwd.string());
    seen.notify_all();
  }));
  // Another process of the same user may write anything there.
  EXPECT_EQ(send_raw(path, R"({"args":["a.vornproject"],"cwd":1})" "\n"), "ok\n");
  EXPECT_EQ(send_raw(path, "[1,2]\n"), "");
  lib::SingleInstance later(path);
  EXPECT_TRUE(later.hand_over({"b.vornproject"}, "/work"));
  std::unique_lock lock(mu);
  seen.wait(lock, [&] { return got.size() == 2; });
  EXPECT_EQ(got[0], std::make_pair(std::vector<std::string>{"a.vornproject"}, std::string()));
  EXPECT_EQ(got[1], std::make_pair(std::vector<std::string>{"b.vornproject"}, std::string("/work")));
}

}  // namespace
