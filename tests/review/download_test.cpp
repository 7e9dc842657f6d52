// The download job's local names and folder count: no two files of a listing share a path, and
// none leaves the entry folder.

#include "src/review/download.h"

#include <gtest/gtest.h>

#include <set>

#include "src/review/folder.h"
#include "tests/support/test_app.h"

namespace {

using fb::DlFile;
using fb::engine::local_names;
using testing_support::put_file;
using testing_support::TempDir;

// Fills in just the id and the name, the two values the expected local names are built from.
std::vector<DlFile> listing(std::vector<std::pair<std::int64_t, std::string>> files) {
  std::vector<DlFile> out;
  for (auto& [id, name] : files) {
    DlFile f;
    f.file_id = id;
    f.name = name;
    out.push_back(f);
  }
  return out;
}

// When names clash, each file that shares the name gets its id in front, not just the later ones.
// This repeats while a clash remains: 7-a.jpg is file 12's own name, so file 7 moves on to
// 7-7-a.jpg. Equal ids still clash as 4-c.png, so the position from 0 is put in front.
TEST(DownloadNames, SharedNamesArePrefixedUntilEveryNameDiffers) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::string>> files;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{{7, "a.jpg"}, {9, "a.jpg"}, {3, "b.jpg"}}, {"7-a.jpg", "9-a.jpg", "b.jpg"}},
      // A prefixed name meets another file's own name: the prefixed one moves on.
      {{{7, "a.jpg"}, {9, "a.jpg"}, {12, "7-a.jpg"}}, {"7-7-a.jpg", "9-a.jpg", "7-a.jpg"}},
      {{{5, "x.png"}}, {"x.png"}},
      // One id twice: told apart by position.
      {{{4, "c.png"}, {4, "c.png"}}, {"0-4-c.png", "1-4-c.png"}},
  };
  for (const Case& c : cases) {
    const auto names = local_names(listing(c.files));
    EXPECT_EQ(names, c.names);
    // A set drops repeats, so equal sizes show that the names differ, apart from the expected
    // list.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  }
}

TEST(DownloadNames, HostileNamesStayInsideTheEntryFolder) {
  TempDir dir;
  const auto entry = dir.path() / "7" / "v1";
  const auto names =
      local_names(listing({{1, "../x"}, {2, "/etc/passwd"}, {3, "a/b"}, {4, "."}, {5, ".."}}));
  for (const std::string& name : names) {
    // The two checks catch different names. A slash left in "a/b" would change the parent folder,
    // while ".." keeps the parent as written and is caught by is_inside.
    EXPECT_EQ((entry / name).parent_path(), entry) << name;
    EXPECT_TRUE(fb::folder::is_inside(entry / name, entry)) << name;
    // The name with ".part" added must stay in the entry folder as well.
    EXPECT_TRUE(fb::folder::is_inside(entry / (name + ".part"), entry)) << name;
  }
}

TEST(DownloadNames, DirBytesCountsFilesBelowAndLinksAsThemselves) {
  TempDir dir;
  put_file(dir.path() / "a.bin", std::string(10, 'a'));
  put_file(dir.path() / "sub" / "b.bin", std::string(5, 'b'));
  std::filesystem::create_symlink("a.bin", dir.path() / "link");
  // Three entries: 10 and 5 bytes, and the link at 5, the length of its target's name, which makes
  // 20. Following the link would give 25. The folder "sub" is not counted itself.
  EXPECT_EQ(fb::engine::dir_bytes(dir.path()),
            (std::pair<std::uint64_t, std::uint64_t>{3, 15 + std::string("a.bin").size()}));
  // A folder that does not exist counts as empty instead of failing.
  EXPECT_EQ(fb::engine::dir_bytes(dir.path() / "none"),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

}  // namespace
