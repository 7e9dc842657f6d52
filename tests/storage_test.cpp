/*
 * Tests `atomic_write` against a real file system: contents, file rights, links, error texts,
 * leftover temporary files and what a concurrent reader sees. Each test works in its own temporary
 * folder and inspects the result through small helpers that read a file, count temporary files and
 * fetch the mode.
 */
#include "src/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks only at the folder itself, not below it, so callers pass the parent of the write target.
int temp_files(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp", 0) == 0) ++n;
  return n;
}

mode_t mode_of(const fs::path& p) {
  // `lstat` does not follow links, so a link reports its own type. If the call fails the zeroed
  // struct gives mode 0.
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(AtomicWrite, WritesWholeContentWithFreshFileRights) {
  TempDir d;
  // Neither "a" nor "b" exists yet; the write has to create them.
  fs::path target = d.path() / "a" / "b" / "c.json";
  ASSERT_TRUE(storage::atomic_write(target, std::string_view("")));
  EXPECT_EQ(fs::file_size(target), 0u);
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(storage::atomic_write(target, big));
  EXPECT_EQ(slurp(target), big);
  EXPECT_EQ(mode_of(target) & 0777, 0600u);
  // Loosens the rights so that the next write shows they are not inherited from the file being
  // replaced: 0644 goes back to 0600.
  chmod(target.c_str(), 0644);
  ASSERT_TRUE(storage::atomic_write(target, std::string_view("new")));
  EXPECT_EQ(mode_of(target) & 0777, 0600u);
  EXPECT_EQ(temp_files(target.parent_path()), 0);
}

TEST(AtomicWrite, ReplacesLinksInsteadOfWritingThroughThem) {
  TempDir d;
  fs::path real = d.path() / "real.txt";
  std::ofstream(real) << "keep";
  fs::path link = d.path() / "link.txt";
  fs::create_symlink(real, link);
  ASSERT_TRUE(storage::atomic_write(link, std::string_view("mine")));
  EXPECT_TRUE(S_ISREG(mode_of(link)));
  EXPECT_EQ(slurp(real), "keep");
  EXPECT_EQ(slurp(link), "mine");

  fs::path hard = d.path() / "hard.txt";
  // Both names share one inode, so writing in place would change real.txt as well. Replacing the
  // name leaves it alone.
  fs::create_hard_link(real, hard);
  ASSERT_TRUE(storage::atomic_write(hard, std::string_view("other")));
  EXPECT_EQ(slurp(real), "keep");
}

TEST(AtomicWrite, FailuresLeaveTargetAndNoTemporaryFile) {
  TempDir d;
  fs::path folder = d.path() / "folder";
  fs::create_directories(folder / "inside");
  auto r = storage::atomic_write(folder, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(temp_files(d.path()), 0);

  auto root = storage::atomic_write("/", std::string_view("x"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "write target has no parent directory");
  EXPECT_EQ(storage::atomic_write("", std::string_view("x")).error(),
            "write target has no parent directory");

  fs::path file = d.path() / "plain";
  std::ofstream(file) << "x";
  auto under_file = storage::atomic_write(file / "child.json", std::string_view("x"));
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().find("(os error 20)"), std::string::npos) << under_file.error();
}

TEST(AtomicWrite, UnwritableFolderNamesTheTemporaryPath) {
  // Root ignores the folder's mode bits, so the write would succeed and there would be no error to
  // check.
  if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  TempDir d;
  fs::path ro = d.path() / "ro";
  fs::create_directories(ro);
  chmod(ro.c_str(), 0500);
  auto r = storage::atomic_write(ro / "x.json", std::string_view("x"));
  // Rights are restored before the assertions, because a failed one returns at once and the folder
  // should be writable for cleanup.
  chmod(ro.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Permission denied (os error 13) at path \""), std::string::npos);
}

TEST(AtomicWrite, SkipsTemporaryNamesThatExist) {
  TempDir d;
  // Occupy a good share of names of the same shape; writes must keep finding free ones.
  for (int i = 0; i < 200; ++i) std::ofstream(d.path() / (".tmp" + std::string(6, 'a' + i % 26) + std::to_string(i)));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(storage::atomic_write(d.path() / "t", std::to_string(i)));
  EXPECT_EQ(slurp(d.path() / "t"), "49");
}

TEST(AtomicWrite, ReaderNeverSeesAPartialFile) {
  TempDir d;
  fs::path target = d.path() / "doc.json";
  // Same length but different letters, so both a short read and a mix of old and new content
  // differ from either string.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(storage::atomic_write(target, a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even steps write `b` and odd ones `a`, so each write changes the content, starting from the
    // `a` already there.
    for (int i = 0; i < 40; ++i) (void)storage::atomic_write(target, i % 2 ? a : b);
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    std::string s = slurp(target);
    ASSERT_TRUE(s == a || s == b) << "partial content of " << s.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Without at least one read the loop above would have proved nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
