/*
 * Checks how a later start of the program hands its arguments and working folder to the running
 * one over a Unix socket, and where that socket is placed. The first test talks to a live listener
 * both with raw lines and through hand_over, and collects what its callback receives under a
 * mutex. The second changes the environment and the file system to see which folder is chosen.
 */
#include "src/app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tests/support/test_app.h"

namespace {

// Sends one raw line to the socket and answers what came back.
std::string send_raw(const std::filesystem::path& path, const std::string& line) {
  // Zeroed and filled to one byte less than its size, so the path stays terminated. A longer path
  // would be cut off.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char buf[64];
    // Reads until the other side closes the connection, so an empty result means it closed without
    // an answer.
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
  // Declared after the mutex, condition and list that the callback captures by reference, so it is
  // destroyed before them.
  lib::SingleInstance first(path);
  ASSERT_TRUE(first.listen([&](std::vector<std::string> args, std::filesystem::path cwd) {
    std::lock_guard lock(mu);
    got.emplace_back(std::move(args), cwd.string());
    seen.notify_all();
  }));
  // Another process of the same user may write anything there.
  EXPECT_EQ(send_raw(path, R"({"args":["a.vornproject"],"cwd":1})" "\n"), "ok\n");
  // A line that is not an object gets no ok and adds nothing to the list, and the listener goes on
  // to serve the next connection.
  EXPECT_EQ(send_raw(path, "[1,2]\n"), "");
  lib::SingleInstance later(path);
  EXPECT_TRUE(later.hand_over({"b.vornproject"}, "/work"));
  std::unique_lock lock(mu);
  // The callback may run after the sender already has its answer, so the test waits for both
  // deliveries before comparing.
  seen.wait(lock, [&] { return got.size() == 2; });
  // A cwd of the wrong type is taken as an empty path, and the arguments next to it are kept.
  EXPECT_EQ(got[0], std::make_pair(std::vector<std::string>{"a.vornproject"}, std::string()));
  EXPECT_EQ(got[1], std::make_pair(std::vector<std::string>{"b.vornproject"}, std::string("/work")));
}

TEST(SingleInstance, WithoutARuntimeFolderTheSocketIsInAFolderOfTheUsersOwn) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  // Both candidate places are moved under the temporary folder, so the user's real folders are not
  // touched.
  env.set("TMPDIR", dir.path().string());
  env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const auto own = dir.path() / ("com.mavrel.quorbapp-" + std::to_string(::getuid()));
  EXPECT_EQ(lib::single_instance_socket().parent_path(), own);
  struct stat st {};
  // lstat does not follow links, so this looks at the entry itself.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder of that name others may enter is not taken.
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  EXPECT_EQ(lib::single_instance_socket().parent_path(), dir.path() / "cache" / "com.mavrel.quorbapp");
  // rmdir works only on an empty folder, so asking for the socket path must not have created
  // anything in it. The link that takes its place is refused even though it leads to a folder of
  // the same user.
  ASSERT_EQ(::rmdir(own.c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() / "cache").c_str(), own.c_str()), 0);
  EXPECT_EQ(lib::single_instance_socket().parent_path(), dir.path() / "cache" / "com.mavrel.quorbapp");
}

}  // namespace
