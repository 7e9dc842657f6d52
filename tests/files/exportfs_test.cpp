/*
 * Checks the export functions on real files: path rules, base64 decoding, writes and removals
 * confined to a root, listing and sizes, free space, and the folder of exported images. Tests that
 * touch the disk use a fixture that points the application data folder at a temporary place and
 * stores a storage root in the configuration before the test body runs. Functions that take a root
 * or a path are called with folders beside that storage root, while the image functions find their
 * folder through the configuration. The last tests repeat part of this through the app's command
 * table, where arguments arrive as JSON and errors as reply values.
 */
#include "src/files/exportfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "src/store/storage.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TestApp;
using json = jsonx::json;

// Missing parent folders are made first, since opening a stream does not create them.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}


// A storage root of its own under a temporary application data folder.
class ExportFolder : public ::testing::Test {
 protected:
  // Declared first because the initialisers of data and root read its path, and members are built
  // in the order of declaration.
  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  fs::path root = tmp.path() / "root";
  // Only a path: SetUp does not create it, and the test of deletion relies on its absence at the
  // start.
  fs::path exports = root / "files" / "_export";
  void SetUp() override {
    fs::create_directories(root);
    // The data folder variable is already set here, because members are constructed before SetUp
    // runs.
    ASSERT_TRUE(storage::write_config({root.string()}));
  }
};

TEST(PathRule, NormaliseAndInside) {
  struct Case {
    const char* path;
    const char* normal;
  };
  // The rule works on the text alone, without looking at the disk. A ".." with nothing left to
  // cancel is dropped, so "/a/../../b" becomes "/b" and the relative "../x" becomes "x".
  for (const Case& c : std::initializer_list<Case>{{"/a//b/./c/", "/a/b/c"},
                                                   {"/a/../../b", "/b"},
                                                   {"a/../../x", "x"},
                                                   {"../x", "x"},
                                                   {"/..", "/"},
                                                   {"", ""},
                                                   {".", ""}})
    EXPECT_EQ(exportfs::normalize_path(c.path), fs::path(c.normal)) << c.path;

  struct Inside {
    const char* root;
    const char* path;
    bool inside;
  };
  // The comparison goes by whole components after normalising: "/r/outer" is not below "/r/out",
  // and "/r/out/a/../../x" is really "/r/x". The root is not inside itself, and letter case
  // counts.
  for (const Inside& c : std::initializer_list<Inside>{{"/r/out", "/r/out", false},
                                                       {"/r/out", "/r/out/x", true},
                                                       {"/r/out", "/r/outer/x", false},
                                                       {"/r/out/", "/r/./out/x", true},
                                                       {"/r/out", "/r/out/a/../../x", false},
                                                       {"/r/out", "/r/out/a/../b", true},
                                                       {"/r/Out", "/r/out/x", false}})
    EXPECT_EQ(exportfs::path_inside(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST(Base64, StrictDecoderAndItsTexts) {
  struct Case {
    const char* in;
    std::optional<std::string> bytes;
    const char* error;
  };
  // Offsets count from zero and symbols are given as byte values, 10 for a line feed and 61 for
  // "=". In "aGl=" the last symbol has the value 37, binary 100101; its two low bits carry no data
  // and must be zero, as they are in "k", 36. The URL alphabet is refused at its first character.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", ""},
           {"aGk=", "hi", ""},
           {"aGV5", "hey", ""},
           {"/w==", "\xff", ""},
           {"aGk", std::nullopt, "Invalid padding"},
           {"aG=", std::nullopt, "Invalid padding"},
           {"a", std::nullopt, "Invalid input length: 1"},
           {"aGV5a", std::nullopt, "Invalid input length: 5"},
           {"aGk=\n", std::nullopt, "Invalid symbol 10, offset 4."},
           {"aG\nk=", std::nullopt, "Invalid symbol 10, offset 2."},
           {"a===", std::nullopt, "Invalid symbol 61, offset 1."},
           {"aGk=aGk=", std::nullopt, "Invalid symbol 61, offset 3."},
           {"aGl=", std::nullopt, "Invalid last symbol 108, offset 2."},
           {"-_8=", std::nullopt, "Invalid symbol 45, offset 0."},
       }) {
    auto got = exportfs::base64_decode(c.in);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
}

TEST(PagePaths, RelativeAndClimbingPathsAreRefused) {
  EXPECT_TRUE(exportfs::page_path_ok("/a/b.txt"));
  EXPECT_TRUE(exportfs::page_path_ok("/a/x..y"));
  // The explicit length keeps the zero byte in the string; from a bare literal it would be just
  // "/a". Two dots are refused only as a component of their own, which is why "/a/x..y" passes
  // above.
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "./a", "/a/../b", "/a/..", std::string("/a\0b", 4)})
    EXPECT_FALSE(exportfs::page_path_ok(bad)) << bad;
}

TEST_F(ExportFolder, ExportWriteStaysBelowTheRoot) {
  fs::path out = tmp.path() / "out";
  const std::string r = out.string();
  // The empty path and "." name the root itself, which is no place for a file. An absolute path is
  // not refused as such: one below the root is accepted further down.
  for (const char* rel : {"", ".", "../x", "a/../../x", "/etc/passwd", "/tmp"}) {
    auto w = exportfs::export_write(r, rel, "x");
    ASSERT_FALSE(w) << rel;
    EXPECT_EQ(w.error(), exportfs::OUTSIDE_TEXT) << rel;
  }
  // This is where "../x" would have landed.
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));

  // The normalised path is used: no folder "a" appears for "a/../b.txt".
  ASSERT_TRUE(exportfs::export_write(r, "a/../b.txt", "bee"));
  EXPECT_EQ(slurp(out / "b.txt"), "bee");
  EXPECT_FALSE(fs::exists(out / "a"));
  ASSERT_TRUE(exportfs::export_write(r, "deep/er/c.txt", "сі"));
  EXPECT_EQ(slurp(out / "deep" / "er" / "c.txt"), "сі");
  // An absolute path is taken as it is when it lies below the root, not appended to it.
  ASSERT_TRUE(exportfs::export_write(r, (out / "abs.txt").string(), "abs"));
  EXPECT_EQ(slurp(out / "abs.txt"), "abs");
  // Written whole: no temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();

  auto rel_root = exportfs::export_write("relative/root", "x.txt", "x");
  ASSERT_FALSE(rel_root);
  EXPECT_EQ(rel_root.error(), exportfs::PATH_REFUSED_TEXT);
}

TEST_F(ExportFolder, SymbolicLinksDoNotLeadOut) {
  fs::path out = tmp.path() / "out", outside = tmp.path() / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(outside);
  put(outside / "keep.txt", "keep");
  // As text, "link/new.txt" lies below the root, so only resolving the folders on disk shows that
  // it leads elsewhere.
  fs::create_directory_symlink(outside, out / "link");

  auto w = exportfs::export_write(out.string(), "link/new.txt", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), exportfs::OUTSIDE_TEXT);
  EXPECT_FALSE(fs::exists(outside / "new.txt"));

  auto u = exportfs::export_unlink(out.string(), "link/keep.txt");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), exportfs::OUTSIDE_TEXT);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // A link as the last component is replaced or removed itself, never written through.
  fs::create_symlink(outside / "keep.txt", out / "file-link");
  // The content of keep.txt shows whether the link was followed: it must still be the old text
  // once the link has become a plain file.
  ASSERT_TRUE(exportfs::export_write(out.string(), "file-link", "new"));
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "file-link"));
}

TEST_F(ExportFolder, ExportUnlink) {
  fs::path out = tmp.path() / "out";
  put(out / "a" / "f.txt", "f");
  ASSERT_TRUE(exportfs::export_unlink(out.string(), "a/f.txt"));
  EXPECT_FALSE(fs::exists(out / "a" / "f.txt"));
  EXPECT_TRUE(exportfs::export_unlink(out.string(), "a/f.txt"));     // already gone
  EXPECT_TRUE(exportfs::export_unlink(out.string(), "none/f.txt"));  // folder missing too
  // A root that does not exist counts as already removed too, so the call can be repeated at any
  // stage of a clean-up.
  EXPECT_TRUE(exportfs::export_unlink((tmp.path() / "nope").string(), "f"));
  // A folder is not removed, not even an empty one; the error is the system's text for EISDIR.
  auto dir = exportfs::export_unlink(out.string(), "a");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), storage::os_error(EISDIR));
  auto outside = exportfs::export_unlink(out.string(), "../out2/x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), exportfs::OUTSIDE_TEXT);
}

TEST_F(ExportFolder, ListAndWeigh) {
  fs::path d = tmp.path() / "tree";
  put(d / "b.png", "12345");
  put(d / "Z.png", "1");
  put(d / "a.png", "12");
  put(d / "clips" / "a.mp4", "1234567890");
  fs::create_directories(d / "empty");
  fs::create_symlink(d / "b.png", d / "link.png");
  fs::create_directory_symlink(d / "clips", d / "clips-link");

  // Names come in byte order, so the capital Z precedes the small letters, and paths are relative
  // to the folder. Links and empty folders do not appear, and the calls below answer with an empty
  // list for a file, a missing folder or a relative path.
  EXPECT_EQ(exportfs::export_list(d.string()),
            (std::vector<std::string>{"Z.png", "a.png", "b.png", "clips/a.mp4"}));
  EXPECT_TRUE(exportfs::export_list((d / "empty").string()).empty());
  EXPECT_TRUE(exportfs::export_list((d / "b.png").string()).empty());
  EXPECT_TRUE(exportfs::export_list((d / "missing").string()).empty());
  EXPECT_TRUE(exportfs::export_list("tree").empty());

  json w = exportfs::export_weigh(
      {d.string(), (d / "missing").string(), (d / "b.png").string(), (d / "clips").string()});
  // The tree holds 5 + 1 + 2 + 10 = 18 bytes in four files, and "clips", passed again on its own,
  // adds its 10 bytes once more: 28 in five files. A path to a plain file is reported among the
  // missing, as only folders are weighed here.
  EXPECT_EQ(w.dump(),
            json::parse(R"({"files":5,"bytes":28,"missing":[")" + (d / "missing").string() +
                        R"(",")" + (d / "b.png").string() + R"("]})")
                .dump());

  // Here files are weighed, and the sizes keep the order of the arguments. The folder and the
  // missing path give null, and the link gives the 5 bytes of its target, so the sum is 10 + 5 =
  // 15.
  json fw = exportfs::files_weigh({d.string(), (d / "clips" / "a.mp4").string(),
                                   (d / "link.png").string(), (d / "gone").string()});
  EXPECT_EQ(fw.dump(), R"({"bytes":15,"sizes":[null,10,5,null]})");
  // Only an absolute path to a file counts as existing; a folder and a bare name answer false.
  EXPECT_EQ(
      exportfs::paths_exist({d.string(), (d / "a.png").string(), (d / "gone").string(), "a.png"}),
      (std::vector<bool>{false, true, false, false}));
}

TEST_F(ExportFolder, DirMtimeDropsTheFraction) {
  fs::path f = tmp.path() / "f";
  put(f, "x");
  // Both times carry 0.9 of a second, so rounding instead of cutting would give one second more
  // than expected.
  struct timeval tv[2] = {{1'600'000'000, 900'000}, {1'600'000'000, 900'000}};
  ASSERT_EQ(::utimes(f.c_str(), tv), 0);
  EXPECT_EQ(exportfs::dir_mtime(f.string()), json(1'600'000'000));
  EXPECT_TRUE(exportfs::dir_mtime((tmp.path() / "gone").string()).is_null());
  EXPECT_TRUE(exportfs::dir_mtime("").is_null());
}

TEST_F(ExportFolder, DiskFreeWalksUpToAnExistingFolder) {
  auto here = exportfs::disk_free_bytes(tmp.path());
  ASSERT_TRUE(here);
  // None of the three folders exists, so the answer has to come from the nearest existing one
  // above them.
  auto below = exportfs::disk_free((tmp.path() / "a" / "b" / "c").string());
  ASSERT_TRUE(below.is_number());
  // Free space moves a little as others write; the same volume answers alike.
  EXPECT_NEAR(static_cast<double>(below.get<std::uint64_t>()), static_cast<double>(*here),
              64.0 * (1 << 20));
  EXPECT_TRUE(exportfs::disk_free("").is_null());
  EXPECT_FALSE(exportfs::disk_free_bytes(std::string("/tm\0p", 5)));
}

TEST_F(ExportFolder, ExportImages) {
  // The slash in the name becomes an underscore. The blank and the line feed round the data must
  // go before decoding, since the strict decoder refuses a line feed.
  auto saved = exportfs::save_export_image("a/b.png", " data:image/png;base64,aGk=\n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (exports / "a_b.png").string());
  EXPECT_EQ(slurp(exports / "a_b.png"), "hi");
  ASSERT_TRUE(exportfs::save_export_image("bare.png", "aGV5"));
  EXPECT_EQ(slurp(exports / "bare.png"), "hey");
  // Only blanks at the ends are forgiven; a line feed inside the data is still an error, with the
  // decoder's message appended.
  auto bad = exportfs::save_export_image("x.png", "aG\nk=");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Не удалось разобрать изображение: Invalid symbol 10, offset 2.");

  // A missing source leaves the existing target alone.
  put(exports / "to.png", "old");
  auto missing = exportfs::link_export_image("nope.png", "to.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "нет исходного кадра: " + (exports / "nope.png").string());
  EXPECT_EQ(slurp(exports / "to.png"), "old");
  auto linked = exportfs::link_export_image("bare.png", "to.png");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, (exports / "to.png").string());
  EXPECT_EQ(slurp(exports / "to.png"), "hey");
  // A target that cleans to the source's own name keeps the frame.
  for (auto [from, to] : {std::pair{"a_b.png", "a/b.png"}, std::pair{"a/b.png", "a_b.png"}}) {
    // Both names clean to a_b.png, so source and target are one file. Removing the target before
    // linking would destroy the only copy.
    auto self = exportfs::link_export_image(from, to);
    ASSERT_TRUE(self) << self.error();
    EXPECT_EQ(*self, (exports / "a_b.png").string());
    EXPECT_EQ(slurp(exports / "a_b.png"), "hi");
  }
}

TEST_F(ExportFolder, DeleteExportTemp) {
  EXPECT_EQ(exportfs::delete_export_temp({"a"}), 0u);  // no export folder yet
  EXPECT_FALSE(fs::exists(exports));
  put(exports / "t.bin", "x");
  put(exports / "job" / "frame1.png", "x");
  fs::path outside = tmp.path() / "outside";
  put(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, exports / "lnk");
  auto n = exportfs::delete_export_temp({"t.bin", "t.bin", "job", "lnk", "missing"});
  ASSERT_TRUE(n);
  // Five names give three removals: t.bin counts once although it is named twice, "job" goes with
  // its content, and "lnk" goes as a link while its target stays.
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(fs::is_empty(exports));
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
}

// lstat reports on a link itself, not on its target. A failure gives 0, which matches none of the
// rights expected below, so a missing file fails the comparison.
mode_t rights_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(ExportFolder, ExportsGetTheUsualRightsLessTheUmask) {
  TestApp app;
  const fs::path dest = tmp.path() / "dest";
  // The masks leave 0644, 0640 and 0664. The tag in the file names differs for each mask, so the
  // files are created anew and do not inherit rights from an earlier round.
  for (unsigned mask : {022u, 027u, 002u}) {
    testing_support::ScopedUmask scoped(mask);
    const mode_t want = 0666 & ~mask;
    const std::string tag = std::to_string(mask);
    ASSERT_TRUE(app.call("write_export_bytes",
                         json{{"path", (dest / ("b" + tag)).string()}, {"base64Data", "aGk="}})
                    .ok);
    ASSERT_TRUE(app.call("write_export_file",
                         json{{"path", (dest / ("f" + tag)).string()}, {"content", "x"}})
                    .ok);
    ASSERT_TRUE(exportfs::export_write(dest.string(), "w/" + tag, "t"));
    ASSERT_TRUE(exportfs::save_export_image("i" + tag + ".png", "aGk="));
    for (const fs::path& p : {dest / ("b" + tag), dest / ("f" + tag), dest / "w" / tag,
                              exports / ("i" + tag + ".png")})
      EXPECT_EQ(rights_of(p), want) << p << " umask " << std::oct << mask;
  }
}

TEST_F(ExportFolder, CommandsThroughTheTable) {
  TestApp app;
  fs::path target = tmp.path() / "dest" / "out.bin";
  EXPECT_TRUE(
      app.call("write_export_bytes", json{{"path", target.string()}, {"base64Data", "aGk="}}).ok);
  EXPECT_EQ(slurp(target), "hi");
  // The data is decoded before the file is touched, so the content written earlier is still there
  // after the error.
  auto bad = app.call("write_export_bytes", json{{"path", target.string()}, {"base64Data", "aGk"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "Invalid padding");
  EXPECT_EQ(slurp(target), "hi");
  EXPECT_TRUE(
      app.call("write_export_file", json{{"path", target.string()}, {"content", "текст"}}).ok);
  EXPECT_EQ(slurp(target), "текст");
  // A relative path and one with a ".." component are refused before anything is written.
  for (const char* p : {"rel/out.txt", "/tmp/../etc/x"}) {
    auto refused = app.call("write_export_file", json{{"path", p}, {"content", "x"}});
    EXPECT_FALSE(refused.ok) << p;
    EXPECT_EQ(refused.value, exportfs::PATH_REFUSED_TEXT) << p;
  }
  auto written = app.call("export_write",
                          json{{"root", tmp.path().string()}, {"rel", "w/x.txt"}, {"text", "t"}});
  EXPECT_TRUE(written.ok);
  EXPECT_TRUE(written.value.is_null());
  EXPECT_EQ(app.call("export_list", json{{"dir", (tmp.path() / "w").string()}}).value,
            json::array({"x.txt"}));
  EXPECT_EQ(app.call("delete_export_temp", json{{"names", json::array()}}).value, 0);

  // Clears the root in the stored configuration, so this has to stay at the end: commands that
  // need the root fail from here on.
  ASSERT_TRUE(storage::write_config({std::nullopt}));
  auto no_root = app.call("save_export_image", json{{"name", "a.png"}, {"base64Data", "aGk="}});
  EXPECT_FALSE(no_root.ok);
  EXPECT_EQ(no_root.value, "storage root not set");
}

}  // namespace
