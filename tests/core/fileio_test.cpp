/*
 * Exercises the file helpers against the awkward things a folder can hold: links, pipes, devices,
 * folders and missing names. Each test builds its own temporary folder, plants such entries, calls
 * one or two helpers and compares the error number or content with a table. Results are either
 * errno values or the storage module's own numbers, such as TOO_LARGE. Several tests also look at
 * what must not have happened: a link's target changed, a descriptor left open, or a name still
 * present.
 */
#include "src/core/fileio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The stream is a temporary, so it is flushed and closed before this returns and the file can be
// read at once.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ReadBytes, OnlyRegularFilesAndNeverPastTheCap) {
  TempDir tmp;
  const fs::path file = tmp.path() / "file.json";
  put(file, "content");
  // A plain blocking open of a pipe for reading waits for a writer, and here none ever comes; a
  // reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "folder");
  // This device never reports an end, so reading until the end would not stop either.
  fs::create_symlink("/dev/zero", tmp.path() / "zero");
  fs::create_symlink(file, tmp.path() / "link");
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  // `want` is either the content or an error number, so one comparison covers both outcomes.
  struct Case {
    const char* name;
    storage::Links links;
    std::uint64_t cap;
    std::expected<std::string, int> want;
  };
  const std::uint64_t any = storage::READ_CAP;
  // The cap is inclusive: "content" has 7 bytes, so a cap of 7 reads it and 6 gives TOO_LARGE.
  // With Refuse, a link is turned down for being a link before its target matters, which is why
  // "dangling" gives LINK_REFUSED there but ENOENT with Follow.
  const Case cases[] = {
      {"file.json", storage::Links::Follow, any, "content"},
      {"file.json", storage::Links::Refuse, any, "content"},
      {"file.json", storage::Links::Follow, 7, "content"},
      {"file.json", storage::Links::Follow, 6, std::unexpected(storage::TOO_LARGE)},
      {"pipe", storage::Links::Follow, any, std::unexpected(storage::NOT_A_FILE)},
      {"zero", storage::Links::Follow, any, std::unexpected(storage::NOT_A_FILE)},
      {"zero", storage::Links::Refuse, any, std::unexpected(storage::LINK_REFUSED)},
      {"folder", storage::Links::Follow, any, std::unexpected(EISDIR)},
      {"link", storage::Links::Follow, any, "content"},
      {"link", storage::Links::Refuse, any, std::unexpected(storage::LINK_REFUSED)},
      {"dangling", storage::Links::Refuse, any, std::unexpected(storage::LINK_REFUSED)},
      {"dangling", storage::Links::Follow, any, std::unexpected(ENOENT)},
      {"gone", storage::Links::Follow, any, std::unexpected(ENOENT)},
  };
  for (const Case& c : cases) {
    auto got = storage::read_bytes(tmp.path() / c.name, c.links, c.cap);
    EXPECT_EQ(got, c.want) << c.name << " links=" << (c.links == storage::Links::Refuse)
                           << " cap=" << c.cap;
  }
  // The kernel's own files say they are empty: they are read to their end, within the cap.
  auto status = storage::read_bytes("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // The size such a file reports would pass a cap of 16, so the cap must be held against the bytes
  // that really arrive.
  EXPECT_EQ(storage::read_bytes("/proc/self/status", storage::Links::Follow, 16).error(),
            storage::TOO_LARGE);
  // Each of the reader's own numbers has a text of its own.
  for (int err : {storage::NOT_A_FILE, storage::LINK_REFUSED, storage::TOO_LARGE})
    EXPECT_EQ(storage::os_error(err).find("os error"), std::string::npos) << err;
}

// A read at an offset fills what it is given, and comes back short only where the file ends.
TEST(ReadAt, FillsTheSpanOrStopsAtTheEnd) {
  TempDir tmp;
  const fs::path file = tmp.path() / "ten.bin";
  put(file, "0123456789");
  auto opened = storage::open_regular(file);
  ASSERT_TRUE(opened);
  struct Case {
    std::uint64_t at;
    std::size_t room;
    std::string want;
  };
  // The second row starts at 7 in a file of 10 bytes, so only 3 of the 5 asked for can come back.
  const Case cases[] = {
      {0, 4, "0123"},       // inside
      {7, 5, "789"},        // across the end
      {10, 3, ""},          // at the end
      {25, 3, ""},          // past it
      {0, 10, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // Filled with a character that is not in the file, so a count larger than what was really read
    // shows up in the comparison.
    std::string out(c.room, '?');
    auto got = storage::read_at(opened->fd(), out, c.at);
    // Reading at or past the end is a success with a count of 0, not an error.
    ASSERT_TRUE(got);
    EXPECT_EQ(out.substr(0, *got), c.want);
  }
  std::string out(4, '?');
  EXPECT_EQ(storage::read_at(-1, out, 0).error(), EBADF);
}

TEST(CreateUnique, NeverOpensWhatIsPlantedAndPlainWriteNeverFollows) {
  TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  put(victim, "keep");
  // The planted link has the same prefix and suffix as the names made below, and leads to a file
  // that must keep its content.
  fs::create_symlink(victim, tmp.path() / "probe.tmp");
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    auto made = storage::create_unique(tmp.path(), "probe.", ".tmp");
    ASSERT_TRUE(made);
    // The descriptor belongs to the caller, who writes through it and closes it.
    EXPECT_EQ(storage::write_all(made->fd, "x"), 0);
    ::close(made->fd);
    EXPECT_EQ(made->path.parent_path(), tmp.path());
    EXPECT_TRUE(made->path.filename().string().starts_with("probe."));
    EXPECT_FALSE(fs::is_symlink(made->path));
    // insert reports false for a path already in the set, so a name handed out twice fails here.
    EXPECT_TRUE(seen.insert(made->path).second);
  }
  // ELOOP is what an open that refuses links answers; following the link would have overwritten
  // the victim.
  EXPECT_EQ(storage::plain_write(tmp.path() / "probe.tmp", "overwritten"), ELOOP);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST(SetAside, OnlyWhatIsNeitherAFileNorALink) {
  TempDir tmp;
  // A fixed time is passed in, so the result does not depend on the real clock.
  const std::time_t now = 1'700'000'000;
  put(tmp.path() / "file.json", "{}");
  // The folder is not empty, so setting it aside has to carry its content along.
  fs::create_directories(tmp.path() / "folder.json" / "inner");
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp.path() / "link.json");
  struct Case {
    const char* name;
    bool moved;
  };
  for (const Case& c :
       {Case{"file.json", false}, Case{"folder.json", true}, Case{"pipe.json", true},
        Case{"link.json", false}, Case{"missing.json", false}}) {
    const fs::path at = tmp.path() / c.name;
    auto aside = storage::set_aside_if_not_file(at, now);
    EXPECT_EQ(aside.has_value(), c.moved) << c.name;
    if (!aside) continue;
    EXPECT_EQ(aside->parent_path(), tmp.path());
    // The new name is built on the stem: folder.json becomes folder.unreadable- and a suffix, in
    // the same folder.
    EXPECT_TRUE(aside->filename().string().starts_with(at.stem().string() + ".unreadable-"))
        << *aside;
    // symlink_status looks at the name itself; exists on the path alone would follow a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(*aside)));
  }
}

// A part is flushed by its name: a link planted there is not followed, and nothing stays open.
TEST(DirsBelow, MadeAndOpenedWithoutFollowingALinkBelowTheBase) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  const fs::path root = tmp.path() / "root";
  fs::create_directories(outside);
  fs::create_directories(root / "files");
  fs::create_directory_symlink(root, tmp.path() / "root-link");  // the base itself may be one
  // This link lies below the base, where links are refused, and leads out of the tree.
  fs::create_directory_symlink(outside, root / "files" / "_tools");
  // `stopped_at` is the first part of the path that was refused; it is compared only in rows that
  // fail.
  struct Case {
    fs::path base, rel;
    int want;
    fs::path stopped_at;
  } cases[] = {
      {root, "files/_models/depth", 0, {}},
      {tmp.path() / "root-link", "files/_models/other", 0, {}},
      {root, "files/_tools/llama", storage::FOLDER_LINK, root / "files" / "_tools"},
      {root, "files/../../outside/x", EINVAL, root / "files" / ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.string());
    fs::path at;
    EXPECT_EQ(storage::create_dirs_below(c.base, c.rel, &at), c.want);
    // Asked after the creation, so for the good rows the folders exist by now and the two
    // functions must agree.
    EXPECT_EQ(storage::real_dirs_below(c.base, c.rel), c.want == 0);
    if (c.want) {
      EXPECT_EQ(at, c.stopped_at);
    }
  }
  // Made through root-link, found under root: a link is accepted as the base itself.
  EXPECT_TRUE(fs::is_directory(root / "files" / "_models" / "other"));
  // Neither the planted link nor the path with ".." may have made anything here.
  EXPECT_TRUE(fs::is_empty(outside));
  // A folder that is simply missing is a no as well, not only one reached by a link.
  EXPECT_FALSE(storage::real_dirs_below(root, "files/none"));
}

TEST(SyncPath, FlushesTheFileThereAndNeverALink) {
  TempDir tmp;
  put(tmp.path() / "part", "bytes");
  fs::create_symlink(tmp.path() / "part", tmp.path() / "link");
  struct Case {
    const char* name;
    int want;
  };
  // The link leads to a good file and still gives ELOOP, so it is the name that is judged, not the
  // target.
  for (const Case& c : {Case{"part", 0}, Case{"link", ELOOP}, Case{"missing", ENOENT}})
    EXPECT_EQ(storage::sync_path(tmp.path() / c.name), c.want) << c.name;
  EXPECT_FALSE(testing_support::holds_descriptor(
      [&](std::string_view target) { return target.starts_with(tmp.path().string()); }));
}

// Whether any descriptor of this process still leads to `path`, removed or not.
bool held_open(const fs::path& path) {
  // A prefix match, because Linux shows a removed file as its path followed by " (deleted)". The
  // path must therefore not be the beginning of another open file's name.
  return testing_support::holds_descriptor(
      [&](std::string_view target) { return target.starts_with(path.string()); });
}

// Pieces that follow one another reach the file whole and in order, however they are cut; a
// piece that does not follow the one before is refused, not written out of place.
TEST(TrailingWriter, WritesThePiecesInOrderAndRefusesOneOutOfLine) {
  TempDir dir;
  // 9 MiB and 4321 bytes is not a multiple of any piece size below, so each run ends with a short
  // piece; with pieces of 65536 bytes the last one has 4321.
  const std::string text = testing_support::pattern((9u << 20) + 4321, 7);
  for (std::size_t piece : {1u << 16, 12345u, 3u << 20}) {
    const fs::path path = dir.path() / ("w" + std::to_string(piece));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
      // The inner block ends the writer before its descriptor is closed.
      storage::TrailingWriter writer(fd);
      for (std::size_t at = 0; at < text.size(); at += piece)
        writer.add(std::string_view(text).substr(at, piece));
      EXPECT_EQ(writer.finish(), 0);
    }
    ::close(fd);
    // Compared inside EXPECT_TRUE, which keeps nine megabytes of text out of a failure message.
    EXPECT_TRUE(testing_support::slurp(path) == text) << piece;
  }
  const fs::path path = dir.path() / "gap";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  storage::TrailingWriter writer(fd);
  writer.add(std::string_view(text).substr(0, 100));
  // add is given only a view and no offset, so the gap can be told only from where the bytes lie
  // in memory: this piece starts at 200 while the last ended at 100. Pieces must therefore be cut
  // from one buffer.
  writer.add(std::string_view(text).substr(200, 100));
  // The refusal is reported by finish, so a caller has to look at its result.
  EXPECT_EQ(writer.finish(), EINVAL);
  ::close(fd);
  // What came before the gap is still written.
  EXPECT_EQ(testing_support::slurp(path), text.substr(0, 100));
}

TEST(RemoveFreeingLater, TheNameGoesAtOnceAndTheBlocksFollow) {
  TempDir tmp;
  // Exactly the threshold size, and the file is still expected to be held open below: the limit is
  // inclusive.
  const std::string big(storage::FREE_LATER_FROM, 'x');
  put(tmp.path() / "big.json", big);
  put(tmp.path() / "small.json", "{}");
  put(tmp.path() / "target.json", big);
  fs::create_symlink(tmp.path() / "target.json", tmp.path() / "link.json");
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.json").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::uint64_t size;  // as the caller's listing saw it
    int err;
  };
  {
    storage::RemoveFreeingLater remover;
    // The link and the pipe are passed with the large size on purpose: whatever the listing said,
    // they must just be removed.
    for (const Case& c : {Case{"big.json", big.size(), 0}, Case{"small.json", 2, 0},
                          Case{"link.json", big.size(), 0}, Case{"pipe.json", big.size(), 0},
                          Case{"missing.json", big.size(), ENOENT}}) {
      const fs::path at = tmp.path() / c.name;
      EXPECT_EQ(remover.remove(at, c.size), c.err) << c.name;
      // Checked straight after each call, as the name must be gone before the blocks are freed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << c.name;
    }
    // Until the remover goes, the large file's blocks are kept.
    EXPECT_TRUE(held_open(tmp.path() / "big.json"));
  }
  // A link goes, never what it names.
  EXPECT_EQ(fs::file_size(tmp.path() / "target.json"), big.size());
  // Then the held descriptor is closed on another thread, so the space comes back.
  while (held_open(tmp.path() / "big.json")) std::this_thread::yield();
}

}  // namespace
