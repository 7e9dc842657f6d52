/*
 * Exercises moving, copying, linking, collecting, renaming and trashing of files and project
 * folders on the real file system, inside temporary folders. Calls are judged both by what they
 * answer (a path, a count or an error text) and by what then stands on disk. Tests that cross
 * volumes need a second one and skip themselves without it. Copy progress is followed through the
 * "file-copy" events of the test app's shell, told apart by job name. One trash test runs its call
 * in a child process and checks the result from the parent.
 */
#include "src/projects/moves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/platform/trash.h"
#include "src/projects/copyjob.h"
#include "src/projects/projfs.h"
#include "src/projects/projmedia.h"
#include "tests/support/test_app.h"

namespace fs = std::filesystem;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::OtherVolume;
using testing_support::TempDir;

namespace {

// A folder that cannot be opened gives an empty set instead of an exception, so an expected empty
// set does not prove that the folder exists. Every entry is listed, so a left-over part file shows
// up in an exact comparison.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// lstat does not follow links, so a link that leads nowhere still counts as standing here, where
// fs::exists would say no.
bool exists_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The text of a .vornlink file, an ordinary file that names its target, unlike the symbolic links
// made elsewhere in these tests.
std::string link_file_to(const fs::path& target) {
  return projfs::link_text(target.string());
}

}  // namespace

TEST(MoveFile, OntoWhatIsAlreadyThere) {
  // What stands in dir under the file's name decides: nothing, the same content (the source
  // goes), or another file of any size, the same size included (both stay).
  struct Case {
    const char* name;
    // With no value nothing is put into the "out" folder, so the folder itself is missing too and
    // the move has to make it.
    std::optional<std::string> there;
    const char* answer;
    // False in every row: the source goes both when it is moved and when it is dropped as a
    // duplicate.
    bool source_left;
  };
  // "BBBB" is as long as "AAAA", so a comparison by size alone would take the source for a
  // duplicate and delete the last copy of its bytes. It has to arrive as "clip (2).mov" instead.
  const Case cases[] = {
      {"empty folder", std::nullopt, "clip.mov", false},
      {"same content", "AAAA", "clip.mov", false},
      {"same size, other bytes", "BBBB", "clip (2).mov", false},
      {"other size", "BB", "clip (2).mov", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path src = t.path() / "in/clip.mov", dir = t.path() / "out";
    put_file(src, "AAAA");
    if (c.there) put_file(dir / "clip.mov", *c.there);
    auto got = projfs::projfs_move_file(src.string(), dir.string());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (dir / c.answer).string());
    EXPECT_EQ(slurp(dir / c.answer), "AAAA");
    // What stood there before keeps its bytes in every case, whether or not a second name was
    // needed.
    if (c.there) {
      EXPECT_EQ(slurp(dir / "clip.mov"), *c.there);
    }
    EXPECT_EQ(exists_here(src), c.source_left);
  }
}

// The steps build on each other: one.txt starts in a, is moved to b through its link file, and the
// last step needs it there.
TEST(MoveFile, LinksFoldersAndTheFileItself) {
  TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b";
  put_file(a / "one.txt", "one");
  // Already in dir: nothing moves.
  EXPECT_EQ(projfs::projfs_move_file((a / "one.txt").string(), a.string() + "/"),
            (a / "one.txt").string());
  // The target of a link file moves; the link file stays.
  put_file(t.path() / "one.txt.vornlink", link_file_to(a / "one.txt"));
  // The answer is the new path of the target, under the target's own name and without the
  // .vornlink ending.
  auto moved = projfs::projfs_move_file((t.path() / "one.txt.vornlink").string(), b.string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (b / "one.txt").string());
  EXPECT_FALSE(exists_here(a / "one.txt"));
  EXPECT_TRUE(exists_here(t.path() / "one.txt.vornlink"));
  // A folder is no file.
  auto folder = projfs::projfs_move_file(a.string(), b.string());
  ASSERT_FALSE(folder);
  // The text says that there is no such file. A folder gets the same words as a missing source,
  // since a file move takes files alone.
  EXPECT_EQ(folder.error(), a.string() + " — файла нет");
  // The same file reached through a linked folder is never deleted as "already there".
  fs::create_directory_symlink(b, t.path() / "b-link");
  // Source and destination are one file here, so a check of the content finds them equal; deleting
  // the source as a duplicate would destroy the file. The answer keeps the destination as the
  // caller spelled it, through the link.
  EXPECT_EQ(projfs::projfs_move_file((b / "one.txt").string(), (t.path() / "b-link").string()),
            (t.path() / "b-link/one.txt").string());
  EXPECT_EQ(slurp(b / "one.txt"), "one");
}

// A rename cannot cross file systems, so here the move has to copy the bytes and delete the source
// itself.
TEST(MoveFile, AcrossVolumesCopiesThenDeletes) {
  OtherVolume other;
  if (!other.ok()) GTEST_SKIP() << "no second volume";
  TempDir t;
  // 3 MiB and 7 bytes, 3145735 in all, so that a copy in blocks of a power of two ends with a
  // partial one.
  const std::string bytes = testing_support::pattern((3 << 20) + 7, 5);
  put_file(t.path() / "big.bin", bytes);
  ::chmod((t.path() / "big.bin").c_str(), 0640);
  // The same size with other bytes: the move must compare the content across volumes and pick a
  // second name.
  put_file(other.path() / "big.bin", std::string(bytes.size(), 'x'));
  auto got = projfs::projfs_move_file((t.path() / "big.bin").string(), other.path().string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (other.path() / "big (2).bin").string());
  EXPECT_EQ(slurp(other.path() / "big (2).bin"), bytes);
  // A rename would keep the mode by itself; a copy has to carry it over.
  EXPECT_EQ(fs::status(*got).permissions(), fs::perms(0640));
  EXPECT_FALSE(exists_here(t.path() / "big.bin"));
  // The exact listing also proves that no part file stayed beside the finished copy.
  EXPECT_EQ(names_in(other.path()), (std::set<std::string>{"big.bin", "big (2).bin"}));
}

// The number answered is what was moved: 0 for a source that does not exist, which is no error,
// and 1 for a whole tree on the same volume, however many files it holds.
TEST(MoveTree, WhatItAnswersAndWhatItRefuses) {
  TempDir t;
  const fs::path src = t.path() / "src";
  put_file(src / "a.txt", "a");
  put_file(src / "sub/b.txt", "b");
  EXPECT_EQ(projfs::projfs_move_tree((t.path() / "none").string(), (t.path() / "x").string()), 0u);
  // Into itself: refused, nothing moves.
  auto inside = projfs::projfs_move_tree(src.string(), (src / "sub/deeper").string());
  // The destination does not exist yet, so the refusal has to come from its path and cannot wait
  // until something stands there.
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), projfs::INTO_ITSELF_TEXT);
  // A folder that holds something, or a file, is never merged into or replaced.
  put_file(t.path() / "full/keep.txt", "keep");
  put_file(t.path() / "file", "file");
  // A filled folder and a plain file are refused with the same text, and the checks after the loop
  // make sure neither was touched.
  for (const char* taken : {"full", "file"}) {
    auto got = projfs::projfs_move_tree(src.string(), (t.path() / taken).string());
    ASSERT_FALSE(got) << taken;
    EXPECT_EQ(got.error(), projfs::DEST_TAKEN_TEXT);
  }
  EXPECT_EQ(slurp(t.path() / "full/keep.txt"), "keep");
  EXPECT_EQ(slurp(t.path() / "file"), "file");
  // An empty folder is taken over; missing parents are made.
  fs::create_directories(t.path() / "empty");
  // The tree holds two files yet counts as 1. From here on it stands at "empty", which is why the
  // next move starts there.
  EXPECT_EQ(projfs::projfs_move_tree(src.string(), (t.path() / "empty").string()), 1u);
  EXPECT_EQ(slurp(t.path() / "empty/sub/b.txt"), "b");
  EXPECT_EQ(projfs::projfs_move_tree((t.path() / "empty").string(),
                                     (t.path() / "new/parents/tree").string()),
            1u);
  EXPECT_EQ(slurp(t.path() / "new/parents/tree/a.txt"), "a");
}

TEST(MoveTree, AcrossVolumesCopiesChecksAndDeletes) {
  OtherVolume other;
  if (!other.ok()) GTEST_SKIP() << "no second volume";
  TempDir t;
  const fs::path src = t.path() / "src";
  put_file(src / "a.bin", testing_support::pattern(100000, 1));
  put_file(src / "sub/deep/b.bin", testing_support::pattern(5, 2));
  fs::create_directories(src / "empty");
  // The link's text is relative to its own folder, so copied unchanged it leads to the moved b.bin
  // in the new place.
  fs::create_symlink("sub/deep/b.bin", src / "rel-link");
  ::chmod((src / "sub").c_str(), 0750);
  // Counted before the move, as the source is gone afterwards and there would be nothing left to
  // compare with.
  const auto before = projfs::count_tree(src);
  ASSERT_TRUE(before);
  auto got = projfs::projfs_move_tree(src.string(), (other.path() / "dst").string());
  ASSERT_TRUE(got) << got.error();
  // Folders add nothing to the number: sub, sub/deep and empty are moved but not counted.
  EXPECT_EQ(*got, 3u);  // two files and the link
  EXPECT_FALSE(exists_here(src));
  const fs::path dst = other.path() / "dst";
  EXPECT_EQ(projfs::count_tree(dst), before);
  EXPECT_EQ(slurp(dst / "a.bin"), testing_support::pattern(100000, 1));
  EXPECT_EQ(fs::read_symlink(dst / "rel-link"), "sub/deep/b.bin");
  // Read through the link: src no longer exists, so the bytes can come from the copied tree alone.
  EXPECT_EQ(slurp(dst / "rel-link"), testing_support::pattern(5, 2));
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  EXPECT_EQ(fs::status(dst / "sub").permissions(), fs::perms(0750));
  // A tree the copy cannot take (a pipe in it): the half copy goes, the source stays whole.
  put_file(t.path() / "odd/a.txt", "a");
  // Opening a pipe to read waits for a writer, so a copy that treated it as a file could hang; it
  // has to be refused.
  ASSERT_EQ(::mkfifo((t.path() / "odd/pipe").c_str(), 0600), 0);
  auto refused =
      projfs::projfs_move_tree((t.path() / "odd").string(), (other.path() / "odd").string());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(exists_here(other.path() / "odd"));
  EXPECT_EQ(slurp(t.path() / "odd/a.txt"), "a");
  // A folder that stands at the copy's target is no part of a failed copy: it stays.
  put_file(other.path() / "standing/mine.txt", "mine");
  // Called directly, because projfs_move_tree turns down a filled destination before any copy. The
  // clean-up after a failure may remove what the copy made itself, not a folder that stood there
  // before.
  EXPECT_FALSE(projfs::copy_tree(t.path() / "odd", other.path() / "standing"));
  EXPECT_EQ(slurp(other.path() / "standing/mine.txt"), "mine");
}

TEST(Place, CopiesAndLinks) {
  testing_support::TestApp app;
  TempDir t;
  const fs::path src = t.path() / "in/shot.png", dir = t.path() / "proj";
  put_file(src, "PNG1");
  // Without a job name the copy has nothing to report progress under. The answer is the path of
  // what was placed: the copy, or the link file.
  auto place = [&](const fs::path& from, bool link) {
    return projfs::projfs_place(app.app(), dir.string(), from.string(), link, std::nullopt);
  };
  // A link twice: one link file, the second replacing the first.
  EXPECT_EQ(place(src, true), (dir / "shot.png.vornlink").string());
  EXPECT_EQ(place(src, true), (dir / "shot.png.vornlink").string());
  // Reads the link file back, so the second placing must have left a whole link that still leads
  // to the source.
  EXPECT_EQ(projfs::resolve_link(dir / "shot.png.vornlink")->target, src.string());
  // A copy twice: one copy.
  EXPECT_EQ(place(src, false), (dir / "shot.png").string());
  EXPECT_EQ(place(src, false), (dir / "shot.png").string());
  // Another file of the same name and size is no copy of this one: it arrives beside it.
  put_file(t.path() / "other/shot.png", "PNG2");
  EXPECT_EQ(place(t.path() / "other/shot.png", false), (dir / "shot (2).png").string());
  // The earlier copy must keep its bytes; PNG1 and PNG2 have the same length, so the size would
  // not tell them apart.
  EXPECT_EQ(slurp(dir / "shot.png"), "PNG1");
  EXPECT_EQ(slurp(dir / "shot (2).png"), "PNG2");
  // A folder may be linked, not copied; a missing source is named.
  fs::create_directories(t.path() / "folder");
  EXPECT_EQ(place(t.path() / "folder", true), (dir / "folder.vornlink").string());
  EXPECT_FALSE(place(t.path() / "folder", false));
  EXPECT_EQ(place(t.path() / "gone", false).error(), (t.path() / "gone").string() + " — файла нет");
  // Five calls that placed something anew or again, one more beside it and two refusals leave four
  // names: repeats add nothing and refusals leave no trace.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"shot.png.vornlink", "shot.png", "shot (2).png",
                                                  "folder.vornlink"}));
}

// A second copy of a file of the same name while the first is under way: each arrives, under a
// name of its own, with its own bytes (the second had cleared the first's part as a stale one).
TEST(Place, TwoCopiesOfOneNameAtOnceArriveUnderTwoNames) {
  testing_support::TestApp app;
  TempDir t;
  // The two differ in both length and content, so bytes that ended up in the wrong file would
  // show.
  const std::string first = testing_support::pattern(3 << 20, 1), second = testing_support::pattern(1 << 20, 2);
  put_file(t.path() / "a/clip.mp4", first);
  put_file(t.path() / "b/clip.mp4", second);
  const fs::path dir = t.path() / "p";
  // "started" tells the test that the first copy is held, and "go" lets that copy run on after the
  // second is done.
  std::promise<void> started, go;
  auto started_f = started.get_future();
  std::shared_future<void> go_f = go.get_future().share();
  bool held = false;
  // The first copy stops at its first event, its part file made, until the second has run.
  app.shell().listen([&](std::string_view name, const jsonx::json& payload) {
    // The job is checked before the flag, so the second copy, which has no job name, neither waits
    // nor touches it. Without the flag the next event of job A would call set_value again, which
    // throws.
    if (name != "file-copy" || payload["job"] != "A" || held) return;
    held = true;
    started.set_value();
    go_f.wait();
  });
  // launch::async gives the copy a thread at once. A deferred call would start no earlier than
  // a.get(), and the wait for its first event would never end.
  auto a = std::async(std::launch::async, [&] {
    return projfs::projfs_place(app.app(), dir.string(), (t.path() / "a/clip.mp4").string(), false, "A");
  });
  started_f.wait();
  // clip.mp4 is not finished yet at this point, but its name already belongs to the first copy, so
  // this one has to take "clip (2).mp4".
  auto b = projfs::projfs_place(app.app(), dir.string(), (t.path() / "b/clip.mp4").string(), false,
                                std::nullopt);
  // Released before the checks below: a failed ASSERT leaves the test, and the future from
  // std::async waits in its destructor for a copy that would still be held.
  go.set_value();
  auto got_a = a.get();
  ASSERT_TRUE(got_a) << got_a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*got_a, (dir / "clip.mp4").string());
  EXPECT_EQ(*b, (dir / "clip (2).mp4").string());
  EXPECT_EQ(slurp(dir / "clip.mp4"), first);
  EXPECT_EQ(slurp(dir / "clip (2).mp4"), second);
}

TEST(Place, CopiesReportProgressAndStopWhenCancelled) {
  testing_support::TestApp app;
  std::mutex mu;
  std::vector<jsonx::json> events;
  app.shell().listen([&](std::string_view name, const jsonx::json& payload) {
    // The listener may be called from the thread that copies, so the list is reached under the
    // lock here and in the checks.
    std::lock_guard lock(mu);
    if (name == "file-copy") events.push_back(payload);
  });
  TempDir t;
  const std::string bytes = testing_support::pattern(1 << 20, 9);
  put_file(t.path() / "in/a.bin", bytes);
  auto got = projfs::projfs_place(app.app(), (t.path() / "p").string(),
                                  (t.path() / "in/a.bin").string(), false, "job-1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(slurp(*got), bytes);
  {
    std::lock_guard lock(mu);
    // The first event comes before any byte and the last one with done equal to total, 1048576.
    // How many lie between is left open.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), (jsonx::json{{"job", "job-1"}, {"done", 0}, {"total", 1 << 20}}));
    EXPECT_EQ(events.back(),
              (jsonx::json{{"job", "job-1"}, {"done", 1 << 20}, {"total", 1 << 20}}));
  }
  // A job stopped before its copy begins: nothing arrives, no part file stays.
  copyjob::copy_cancel("job-2");
  // The cancel was given before the job existed, so it has to be remembered under the name until a
  // copy with that name starts.
  put_file(t.path() / "in/b.bin", "b");
  auto stopped = projfs::projfs_place(app.app(), (t.path() / "p").string(),
                                      (t.path() / "in/b.bin").string(), false, "job-2");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  EXPECT_EQ(names_in(t.path() / "p"), std::set<std::string>{"a.bin"});
}

// Collected files get names that differ even when case is ignored. Numbers begin at (1) here,
// while a move or a placing begins at (2).
TEST(Collect, NamesWithinOneCallAndWhatWasThere) {
  TempDir t;
  const fs::path dest = t.path() / "dest";
  put_file(t.path() / "a/Clip.mp4", "1");
  put_file(t.path() / "b/clip.MP4", "2");
  put_file(t.path() / "c/CLIP.mp4", "3");
  put_file(t.path() / "d/x (1).txt", "own");
  put_file(t.path() / "e/x.txt", "first");
  put_file(t.path() / "f/x.txt", "second");
  put_file(t.path() / "g/keep.txt", "new");
  // Before the call: a different file under a name the call wants, and an identical one.
  put_file(dest / "keep.txt", "old");
  put_file(dest / "same.txt", "same");
  put_file(t.path() / "h/same.txt", "same");
  // The order matters: the names are given out from first to last, so "x (1).txt" takes its own
  // name before the two x.txt files come.
  const std::vector<std::string> files = {
      (t.path() / "a/Clip.mp4").string(),  (t.path() / "b/clip.MP4").string(),
      (t.path() / "c/CLIP.mp4").string(),  (t.path() / "nowhere/../gone.mp4").string(),
      (t.path() / "d/x (1).txt").string(), (t.path() / "e/x.txt").string(),
      (t.path() / "f/x.txt").string(),     (t.path() / "g/keep.txt").string(),
      (t.path() / "h/same.txt").string()};
  auto got = projfs::projfs_collect(files, dest.string());
  ASSERT_TRUE(got) << got.error();
  // Case aside, the three clips share one name, so the second and third get (1) and (2) and keep
  // their own spelling. The second x.txt finds "x (1).txt" taken and becomes "x (2).txt". keep.txt
  // meets other bytes and is numbered, while same.txt meets its own bytes and is listed without a
  // second copy.
  EXPECT_EQ((*got)["copied"], (jsonx::json{"Clip.mp4", "clip (1).MP4", "CLIP (2).mp4", "x (1).txt",
                                           "x.txt", "x (2).txt", "keep (1).txt", "same.txt"}));
  // The missing path is given back as the caller wrote it, with its "..", so the caller can match
  // it to the list.
  EXPECT_EQ((*got)["missing"], (jsonx::json{files[3]}));
  EXPECT_EQ((*got)["dir"], dest.string());
  EXPECT_EQ(slurp(dest / "x (1).txt"), "own");
  EXPECT_EQ(slurp(dest / "x (2).txt"), "second");
  EXPECT_EQ(slurp(dest / "keep.txt"), "old");
  EXPECT_EQ(slurp(dest / "keep (1).txt"), "new");
  // Again: the same names, nothing copied twice.
  auto again = projfs::projfs_collect({files[0], files[7]}, dest.string());
  ASSERT_TRUE(again);
  // keep.txt in the folder still holds "old", so the search goes on to "keep (1).txt", finds the
  // same bytes there and settles on that name.
  EXPECT_EQ((*again)["copied"], (jsonx::json{"Clip.mp4", "keep (1).txt"}));
  // Seven copies from the first call plus keep.txt and same.txt, which stood there before: 9. The
  // second call added none.
  EXPECT_EQ(names_in(dest).size(), 9u);
  auto empty = projfs::projfs_collect({}, dest.string());
  // With no files both lists are written as empty arrays, not as null.
  EXPECT_EQ(empty->dump(), R"({"copied":[],"missing":[],"dir":")" + dest.string() + "\"}");
}

TEST(RenameFile, Stems) {
  struct Case {
    const char* file;
    // The new name without its extension; the file keeps the extension it has.
    const char* stem;
    std::optional<const char*> now;  // none: refused
    const char* why = "";
  };
  // The last extension alone is kept: archive.tar.gz becomes x.gz. README has none, and the
  // leading dot of .hidden starts no extension. Blanks around the stem are cut first, so a stem of
  // blanks ends up empty and is refused. The file's present name is allowed and does not clash
  // with itself.
  const Case cases[] = {
      {"cut.mov", "  final  ", "final.mov"},
      {"cut.mov", "a:b", "a:b.mov"},
      {"archive.tar.gz", "x", "x.gz"},
      {"README", "readme2", "readme2"},
      {".hidden", "shown", "shown"},
      {"cut.mov", "cut", "cut.mov"},
      {"cut.mov", "..", std::nullopt, project::BAD_STEM_TEXT},
      {"cut.mov", "a/b", std::nullopt, project::BAD_STEM_TEXT},
      {"cut.mov", "a\\b", std::nullopt, project::BAD_STEM_TEXT},
      {"cut.mov", " \t", std::nullopt, project::BAD_STEM_TEXT},
      {"cut.mov", "taken", std::nullopt, project::NAME_TAKEN_TEXT},
      {"cut.mov", "dangling", std::nullopt, project::NAME_TAKEN_TEXT},
      {"missing.mov", "x", std::nullopt, project::FILE_GONE_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.stem);
    TempDir t;
    put_file(t.path() / c.file, "data");
    // The row for a missing file needs it gone, so it is taken away again after the common set-up.
    if (std::string(c.file) == "missing.mov") fs::remove(t.path() / c.file);
    put_file(t.path() / "taken.mov", "other");
    // A link that leads nowhere still occupies its name. A check that follows links would see the
    // name as free, and the rename would replace the link.
    fs::create_symlink(t.path() / "nowhere", t.path() / "dangling.mov");
    auto got = project::vornproject_rename_file((t.path() / c.file).string(), c.stem);
    if (!c.now) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.why);
      // A refused rename must leave the file that holds the wanted name as it was.
      EXPECT_EQ(slurp(t.path() / "taken.mov"), "other");
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (t.path() / *c.now).string());
    EXPECT_EQ(slurp(t.path() / *c.now), "data");
  }
}

TEST(ProjectMove, FreeNamesAndRefusals) {
  TempDir t;
  const fs::path from = t.path() / "Проект";
  put_file(from / "doc.txt", "doc");
  put_file(t.path() / "to/Проект/x", "x");
  // The folder "to" already has a project of this name, so the moved one becomes "Проект (2)" and
  // the two are not merged.
  auto got = project::vornproject_move(from.string(), (t.path() / "to").string(), "Проект");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (t.path() / "to/Проект (2)").string());
  EXPECT_EQ(slurp(t.path() / "to/Проект (2)/doc.txt"), "doc");
  const fs::path moved = t.path() / "to/Проект (2)";
  // Into a folder of its own, as written or through a link that leads there.
  fs::create_directory_symlink(moved / "sub", t.path() / "into");
  // The link above was made before this folder existed, which is allowed; from here on it leads
  // somewhere.
  fs::create_directories(moved / "sub");
  // The second parent does not begin with the project's path as text, so the refusal depends on
  // resolving the link.
  for (const fs::path& parent : {moved / "sub", t.path() / "into"}) {
    auto inside = project::vornproject_move(moved.string(), parent.string(), "x");
    ASSERT_FALSE(inside) << parent;
    EXPECT_EQ(inside.error(), projfs::INTO_ITSELF_TEXT);
  }
  // The source is a file here, and it gets the answer given for a project folder that is gone.
  EXPECT_EQ(project::vornproject_move((moved / "doc.txt").string(), t.path().string(), "y").error(),
            project::FOLDER_GONE_TEXT);
  // A parent that does not exist yet is made; the name is made safe.
  EXPECT_EQ(project::vornproject_move(moved.string(), (t.path() / "new/parent").string(), "a/b"),
            (t.path() / "new/parent/a_b").string());
}

TEST(ProjectMove, AcrossVolumesComparesCounts) {
  OtherVolume other;
  if (!other.ok()) GTEST_SKIP() << "no second volume";
  TempDir t;
  const fs::path from = t.path() / "p";
  put_file(from / "media/a.mov", testing_support::pattern(70000, 3));
  put_file(from / "project.vornd", "{}");
  auto got = project::vornproject_move(from.string(), other.path().string(), "p");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (other.path() / "p").string());
  EXPECT_FALSE(exists_here(from));
  EXPECT_EQ(slurp(other.path() / "p/media/a.mov"), testing_support::pattern(70000, 3));
  // The arguments are files and bytes before, then files and bytes after. 70002 is the 70000 bytes
  // of a.mov and the 2 of the document. The move above succeeds, so the text for a short copy is
  // checked by a direct call.
  EXPECT_EQ(project::short_copy_text(2, 70002, 1, 2),
            "скопировано не всё: было 2 файлов (70002 байт), стало 1 (2)");
}

TEST(Trash, RefusesWhatIsNotAProjectFile) {
  TempDir t;
  const fs::path root = t.path() / "proj";
  put_file(root / "in.txt", "in");
  put_file(t.path() / "out.txt", "out");
  fs::create_directories(root / "folder");
  fs::create_symlink(t.path() / "out.txt", root / "leads-out.txt");
  // A link is judged by where it leads and ".." by where it ends up, so both count as outside
  // although the paths begin with the root. A folder inside the project, and the root itself, are
  // refused too.
  const fs::path paths[] = {t.path() / "out.txt", root / "folder", root, root / "leads-out.txt",
                            root / "../out.txt"};
  for (const fs::path& p : paths) {
    auto got = project::os_trash_in_project(root.string(), p.string());
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error(), project::NOT_IN_PROJECT_TEXT) << p;
  }
  // A file that is already gone counts as trashed and gives no error.
  EXPECT_TRUE(project::os_trash_in_project(root.string(), (root / "gone.txt").string()));
  // Three of the refused paths lead to this file, so its bytes show that none of them got through.
  EXPECT_EQ(slurp(t.path() / "out.txt"), "out");
}

TEST(Trash, IntoTheDesktopsTrashWithARecord) {
  // GLib reads the data folder once per process, and a test before this one may have made it read
  // the real one: the trashing runs in a fresh process of its own. That child runs this body again
  // from the start and finds the parent's folder in its environment.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child starts the test program afresh. A plain fork would inherit whatever
  // data folder GLib had already read in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* parents = std::getenv("VORN_TRASH_TEST_DIR");
  std::optional<TempDir> own;
  // The parent alone owns the temporary folder; the child works in that same one and must not make
  // another.
  if (!parents) own.emplace();
  const fs::path base = parents ? fs::path(parents) : own->path();
  testing_support::ScopedEnv env("VORN_TRASH_TEST_DIR", base.string());
  // Set before the child starts, so that it is in the child's environment when GLib first looks
  // for the data folder.
  env.set("XDG_DATA_HOME", (base / "data").string());
  const fs::path root = base / "proj";
  const fs::path link = base / "outside-link.mov";
  // The child must not lay the files out again: create_symlink throws when the link already
  // exists.
  if (!parents) {
    put_file(root / "cut.mov", "cut");
    // A link from outside that leads into the project: the file it leads to goes, the link stays.
    fs::create_symlink(root / "cut.mov", link);
  }
  // The exit code brings the result back to the parent: 0 when the file was trashed, 1 when not.
  // The child ends here, so the checks below run in the parent alone.
  EXPECT_EXIT(std::_Exit(project::os_trash_in_project(root.string(), link.string()) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  // The style is a setting of the whole process, so it is put back for the tests that follow.
  GTEST_FLAG_SET(death_test_style, style);
  EXPECT_FALSE(exists_here(root / "cut.mov"));
  EXPECT_TRUE(fs::is_symlink(link));
  const fs::path trash = base / "data/Trash";
  EXPECT_EQ(slurp(trash / "files/cut.mov"), "cut");
  const std::string info = slurp(trash / "info/cut.mov.trashinfo");
  EXPECT_NE(info.find("Path=" + (root / "cut.mov").string() + "\n"), std::string::npos) << info;
}

// The trash folder is an argument here, so neither the environment nor a child process is needed.
TEST(Trash, HomeTrashByCopyForAVolumeWithoutOne) {
  OtherVolume other;
  if (!other.ok()) GTEST_SKIP() << "no second volume";
  TempDir t;
  const fs::path trash = t.path() / "Trash";
  // The name is taken by a file without a record, so a free name has to be looked for in "files"
  // and not just among the records.
  put_file(trash / "files/a b.txt", "older");
  put_file(other.path() / "a b.txt", "fresh");
  ASSERT_TRUE(project::copy_into_home_trash(other.path() / "a b.txt", trash));
  EXPECT_FALSE(exists_here(other.path() / "a b.txt"));
  EXPECT_EQ(slurp(trash / "files/a b.txt"), "older");
  EXPECT_EQ(slurp(trash / "files/a b (2).txt"), "fresh");
  // The record is named after the file in the trash, with its (2), but its Path line gives the
  // place and name the file came from, the blank written as %20.
  const std::string info = slurp(trash / "info/a b (2).txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + other.path().string() +
                               "/a%20b.txt\n"
                               "DeletionDate="))
      << info;
  EXPECT_EQ(names_in(trash / "files"), (std::set<std::string>{"a b.txt", "a b (2).txt"}));
}

TEST(Trash, RecordText) {
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0, so month 11 is the 12 in the
  // expected date.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  // -1 lets mktime work out daylight saving time by itself, so the expected hour does not depend
  // on the local zone.
  tm.tm_isdst = -1;
  // Each byte outside ASCII is escaped on its own, so К gives %D0%9A. The blank becomes %20 and
  // the percent sign %25, while slashes and the dot stay.
  EXPECT_EQ(trash::info_text("/p/Кадр 1%.mov", std::mktime(&tm)),
            "[Trash Info]\nPath=/p/%D0%9A%D0%B0%D0%B4%D1%80%201%25.mov\n"
            "DeletionDate=2026-12-15T09:05:07\n");
}

TEST(ProjectMedia, FindPutAliveSize) {
  TempDir t;
  const fs::path dir = t.path() / "p";
  put_file(dir / "media/a.png", "media-a");
  put_file(dir / "a.png", "top-a");
  put_file(dir / "b.png", "top-b");
  fs::create_directories(dir / "media/onlyfolder");
  // Both places hold an a.png and the media folder comes first; b.png is found beside the document
  // because media has none. A folder is no match and gives null.
  EXPECT_EQ(project::project_find_media(dir.string(), "a.png"), (dir / "media/a.png").string());
  EXPECT_EQ(project::project_find_media(dir.string(), "b.png"), (dir / "b.png").string());
  EXPECT_TRUE(project::project_find_media(dir.string(), "onlyfolder").is_null());

  // Already in the media folder (in a sub-folder, or through a link): referred to, not copied.
  put_file(dir / "media/sub/c.wav", "c");
  fs::create_symlink(dir / "media/sub/c.wav", t.path() / "c-link.wav");
  EXPECT_EQ(project::project_media_put(dir.string(), (dir / "media/sub/c.wav").string()),
            "media/sub/c.wav");
  // The link lies outside the project, but the file it leads to is in the media folder already, so
  // the answer is that file's own relative path.
  EXPECT_EQ(project::project_media_put(dir.string(), (t.path() / "c-link.wav").string()),
            "media/sub/c.wav");
  // A taken name gets the number before the extension; the name is made safe.
  EXPECT_EQ(project::project_media_put(dir.string(), (dir / "a.png").string()), "media/a (2).png");
  put_file(t.path() / "x?.png", "q");
  EXPECT_EQ(project::project_media_put(dir.string(), (t.path() / "x?.png").string()),
            "media/x_.png");
  auto missing = project::project_media_put((t.path() / "q").string(), (t.path() / "no").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(project::NOT_COPIED_TEXT)) << missing.error();
  // The media folder is made before the copy is tried and stays, empty, when the copy fails. This
  // check also gives the next one its meaning, as names_in returns an empty set for a missing
  // folder too.
  EXPECT_TRUE(fs::is_directory(t.path() / "q/media"));
  EXPECT_EQ(names_in(t.path() / "q/media"), std::set<std::string>{});

  // A project is alive when its folder holds project.vornd as a file; a missing document, a folder
  // of that name and a missing project all fail.
  EXPECT_FALSE(project::project_alive(dir.string()));
  fs::create_directories(dir / "project.vornd");
  EXPECT_FALSE(project::project_alive(dir.string())) << "a folder is no document";
  fs::remove(dir / "project.vornd");
  put_file(dir / "project.vornd", "{\"a\":\"b\"}");
  EXPECT_TRUE(project::project_alive(dir.string()));
  EXPECT_FALSE(project::project_alive((t.path() / "none").string()));

  // A link loop in the media folder is walked once.
  fs::create_directory_symlink(dir / "media", dir / "media/loop");
  put_file(dir / "cache/x.bin", std::string(1000, 'x'));
  // The media bytes are 7 + 1 + 5 + 1 = 14, the document has 9, and b.png outside the media folder
  // is not counted.
  const auto size = project::project_size(dir.string());
  // a.png, sub/c.wav, a (2).png, x_.png; the loop is not counted again.
  EXPECT_EQ(size.dump(),
            R"({"exists":true,"doc_bytes":9,"media_bytes":14,"media_files":4,"cache_bytes":1000})");
  // A missing project answers with the same keys, all zero, so a reader needs no second shape.
  EXPECT_EQ(project::project_size((t.path() / "none").string()).dump(),
            R"({"exists":false,"doc_bytes":0,"media_bytes":0,"media_files":0,"cache_bytes":0})");
}
