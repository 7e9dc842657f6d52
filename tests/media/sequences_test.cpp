// Numbered names, the series of a picked file, imports into the storage root and their removal.

#include "src/media/sequences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/core/fileio.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using ffmpeg::NumberedName;
using testing_support::put_file;

// Each row gives prefix, tail, extension, digit count, number and a padding flag. The flag is set
// when a run of two or more digits starts with zero, so 0042 and 00 are padded while 0 and 2024
// are not. The extension comes back in lower case, beyond ASCII too, and just the last one is
// split off, which leaves ".mov" of take7.mov.png in the tail.
TEST(Sequences, NumberedNamesTakenApart) {
  const std::pair<const char*, std::optional<NumberedName>> cases[] = {
      {"IMG_0042.PNG", NumberedName{"IMG_", "", ".png", 4, 42, true}},
      {"shot12_final.png", NumberedName{"shot", "_final", ".png", 2, 12, false}},
      {"take7.mov.png", NumberedName{"take", ".mov", ".png", 1, 7, false}},
      {"2024.png", NumberedName{"", "", ".png", 4, 2024, false}},
      {"frame00", NumberedName{"frame", "", "", 2, 0, true}},
      {"a_0.png", NumberedName{"a_", "", ".png", 1, 0, false}},
      {"f_4294967295.exr", NumberedName{"f_", "", ".exr", 10, 4294967295u, false}},
      {"Кадр_01.ÉXR", NumberedName{"Кадр_", "", ".éxr", 2, 1, true}},
      {"f_4294967296.exr", std::nullopt},  // past 32 bits
      {"cover.png", std::nullopt},
      {"frame.mp4", std::nullopt},  // the extension is not searched
      {".0001", std::nullopt},      // empty stem
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ffmpeg::split_numbered_name(name), want) << name;
}

// frame_number turns the digits into a printf field of the same width and doubles the percent
// signs of the name, so that formatting the pattern gives the name back: 100%_007.png becomes
// 100%%_%03d.png with 7. The extension keeps its case here, unlike in split_numbered_name, because
// the pattern has to match the file on disk.
TEST(Sequences, PatternsKeepTheNamesOwnPercentAndExtensionCase) {
  using P = std::optional<std::pair<std::string, std::uint32_t>>;
  const std::pair<const char*, P> cases[] = {
      {"IMG_0042.PNG", P({"IMG_%04d.PNG", 42})},
      {"100%_007.png", P({"100%%_%03d.png", 7})},
      {"a5b%.p%g", P({"a%01db%%.p%%g", 5})},
      {"none.png", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ffmpeg::frame_number(name), want) << name;

  // Names without a number sort first, then the frame number decides, and equal numbers fall back
  // to the name: c_1 stands before a_0002, which stands before b_0002.
  std::vector<std::string> names = {"b_0010.png", "z.png", "a_0002.png",
                                    "b_0002.png", "a.png", "c_1.png"};
  ffmpeg::sort_by_frame(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "z.png", "c_1.png", "a_0002.png",
                                             "b_0002.png", "b_0010.png"}));
  // The base name loses the digits and the separators at its end together, in whatever order they
  // stand. That is why render-v2_0001 shrinks to "render-v" and not to "render-v2", and why a name
  // of digits alone leaves nothing.
  for (auto [name, base] : {std::pair{"shot_0001.png", "shot"},
                            {"render-v2_0001.exr", "render-v"},
                            {"0001.png", ""},
                            {"a.b_.-9.png", "a.b"}})
    EXPECT_EQ(ffmpeg::sequence_base_name(name), base) << name;
}

class SequenceFolder : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  // Each file holds its own name as its content, so a test can tell from a copy which file it was
  // made from.
  fs::path touch(const std::string& name) {
    put_file(dir.path() / name, name);
    return dir.path() / name;
  }
  // Keeps the order of the paths, so comparing the result checks the sorting as well as the
  // membership.
  std::vector<std::string> names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
    return out;
  }
};

TEST_F(SequenceFolder, SiblingsAgreeInPrefixTailExtensionAndDigitForm) {
  for (int i = 1; i <= 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "shot_%04d.png", i);
    touch(name);
  }
  // Next to the twelve frames lie near misses: another extension, an unpadded 7 and a prefix in
  // another case. Of the shot names here just shot_1234.PNG belongs to the series.
  for (const char* other : {"shot_0007.jpg", "shot_7.png", "shot_1234.PNG", "Shot_0003.png",
                            "clip_5.png", "clip_12.png", "clip_100.png", "clip_05.png",
                            "clip_99.png", "take7.mov.png", "take8.mov.png", "take8.png"})
    touch(other);
  fs::create_directory(dir.path() / "shot_0013.png");  // folders are not frames
  fs::create_symlink(dir.path() / "shot_0001.png", dir.path() / "shot_0014.png");

  auto shots = ffmpeg::sequence_siblings((dir.path() / "shot_0007.png").string());
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(shots) << shots.error();
  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "shot_%04d.png", i);
    want.push_back(name);
  }
  want.push_back("shot_1234.PNG");  // padded width 4 takes any four digits; case of ext ignored
  EXPECT_EQ(names(*shots), want);
  EXPECT_EQ(shots->front(), (dir.path() / "shot_0001.png").string());

  // An unpadded pick takes numbers of any length without a leading zero, so clip_5 brings 12, 99
  // and 100 but not 05. A padded pick fixes the width, so clip_05 takes two-digit numbers and
  // leaves out 5 and 100. The order is by number: as text, 100 would come before 12.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"clip_5.png", {"clip_5.png", "clip_12.png", "clip_99.png", "clip_100.png"}},
      {"clip_05.png", {"clip_05.png", "clip_12.png", "clip_99.png"}},
      {"take7.mov.png", {"take7.mov.png", "take8.mov.png"}},
  };
  for (const auto& [picked, series] : cases) {
    auto got = ffmpeg::sequence_siblings((dir.path() / picked).string());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(names(*got), series) << picked;
  }

  // The name is judged before the folder is read: cover.png does not exist here, yet the refusal
  // is about its missing number. Only a name that passes gets as far as the system's error for a
  // missing folder.
  const std::pair<std::string, std::string> refusals[] = {
      {"", "у файла нет папки"},
      {"/", "у файла нет папки"},
      {(dir.path() / "..").string(), "нечитаемое имя файла"},
      {(dir.path() / "bad\xff_01.png").string(), "нечитаемое имя файла"},
      {(dir.path() / "cover.png").string(), "в имени файла нет числового суффикса"},
      {(dir.path() / "frame.mp4").string(), "в имени файла нет числового суффикса"},
      {(dir.path() / "gone" / "f_01.png").string(), storage::os_error(ENOENT)},
  };
  for (const auto& [path, text] : refusals) {
    auto got = ffmpeg::sequence_siblings(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), text) << path;
  }
}

TEST_F(SequenceFolder, ImportsCopyIntoTheFolderOfTheSafeIdAndDeleteLeavesLinksAlone) {
  testing_support::DataHome home;
  // Must run before with_root(), while no storage root is set; both calls then fail with the same
  // text.
  EXPECT_EQ(ffmpeg::import_sequence("s", {touch("x_01.png").string()}).error(),
            "storage root not set");
  EXPECT_EQ(ffmpeg::delete_sequence("s").error(), "storage root not set");
  const fs::path root = home.with_root();
  const fs::path seq = root / "files" / "_seq";

  EXPECT_EQ(ffmpeg::import_sequence("s", {}).error(), "нечего импортировать");
  // A path whose last part is ".." gives no usable file name, and a list of nothing else counts as
  // empty.
  EXPECT_EQ(ffmpeg::import_sequence("s", {(dir.path() / "..").string()}).error(),
            "нечего импортировать");

  // The picks are out of order and of two prefixes. The lowest frame, b_0001, gives pattern, start
  // and name, while the count covers all three copied files, a_0010 included.
  auto r = ffmpeg::import_sequence("s", {touch("b_0002.png").string(), touch("a_0010.png").string(),
                                         touch("b_0001.png").string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), jsonx::json({{"dir", (seq / "s").string()},
                                    {"pattern", "b_%04d.png"},
                                    {"start", 1},
                                    {"count", 3},
                                    {"name", "b"}})
                           .dump());
  EXPECT_EQ(testing_support::slurp(seq / "s" / "a_0010.png"), "a_0010.png");
  // Again under the same id: the first import's frames stay, the count is this call's.
  auto again = ffmpeg::import_sequence("s", {touch("c_0005.png").string()});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["count"], 1);
  EXPECT_TRUE(fs::exists(seq / "s" / "b_0001.png"));
  // One name without a number: copied, then refused.
  EXPECT_EQ(ffmpeg::import_sequence("n", {touch("cover.png").string()}).error(),
            "в именах файлов нет числового суффикса");
  EXPECT_TRUE(fs::exists(seq / "n" / "cover.png"));
  // A copy that fails ends the import with the copy's text; what came before stays.
  auto failed = ffmpeg::import_sequence(
      "f", {touch("f_01.png").string(), (dir.path() / "missing_02.png").string()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::exists(seq / "f" / "f_01.png"));

  // Ids never leave the sequence folder.
  for (auto [id, folder] : {std::pair{"..", "Без названия"}, {"a/b", "a_b"}}) {
    auto got = ffmpeg::import_sequence(id, {touch("i_1.png").string()});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["dir"], (seq / folder).string()) << id;
    EXPECT_EQ(ffmpeg::delete_sequence(id), true);
    EXPECT_FALSE(fs::exists(seq / folder));
  }

  // An id without a folder is a plain false, not an error. An error would fail this comparison
  // too, since an expected holding one is not equal to any value.
  EXPECT_EQ(ffmpeg::delete_sequence("never"), false);
  EXPECT_EQ(ffmpeg::delete_sequence("s"), true);
  EXPECT_FALSE(fs::exists(seq / "s"));
  // A link under the sequence folder is no sequence: neither it nor what it names goes.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  put_file(elsewhere / "keep_01.png", "k");
  fs::create_directory_symlink(elsewhere, seq / "l");
  EXPECT_EQ(ffmpeg::delete_sequence("l"), false);
  EXPECT_TRUE(fs::exists(elsewhere / "keep_01.png"));
  EXPECT_TRUE(fs::is_symlink(seq / "l"));
}

}  // namespace
