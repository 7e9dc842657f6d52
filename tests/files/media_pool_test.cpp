/*
 * Checks how uploaded bytes are read, named, recognised, compared and put in place, from plain
 * checks on text up to a whole upload made through the app's calls. The file tests work in a
 * TempDir, and one borrows /dev/shm as a second volume. The chunked upload depends on order:
 * upload_begin gives the id that upload_chunk takes as a header and upload_finish_put as a field.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/files/media.h"
#include "src/files/upload.h"
#include "tests/support/test_app.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::slurp;

namespace {

// The stream is a temporary, so the file is flushed and closed before this returns. A failed open
// goes unreported.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The span borrows the text, which must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(UploadBytes, OnlyArraysOfByteIntegers) {
  using upload::json;
  EXPECT_EQ(upload::bytes_from_json(json::parse("[0, 255]")), (std::vector<std::uint8_t>{0, 255}));
  // An empty array is a valid upload of no bytes, distinct from the empty optional that bad input
  // gives.
  EXPECT_EQ(upload::bytes_from_json(json::array()), std::vector<std::uint8_t>{});
  for (const char* bad : {"[256]", "[-1]", "[1.5]", "[1.0]", "[\"1\"]", "{}", "null", "7"})
    EXPECT_FALSE(upload::bytes_from_json(json::parse(bad))) << bad;
}

TEST(MediaNames, PoolNamesPathsAndExtensions) {
  // Two dots are refused anywhere in a pool name, even inside "clip..final.mp4", while a page path
  // may hold them within a component, as "/a/b..c" does.
  for (const char* bad : {"", "a/b", "a\\b", "..", "clip..final.mp4"})
    EXPECT_FALSE(media::valid_pool_name(bad)) << bad;
  EXPECT_TRUE(media::valid_pool_name("4aa3e4b34416e6c9.png"));
  for (const char* bad : {"", "rel/dir", "/a/../b", "/a/.."})
    EXPECT_FALSE(media::page_path_ok(bad));
  EXPECT_TRUE(media::page_path_ok("/a/b..c"));
  // A NUL would cut the path short where the system reads it.
  EXPECT_FALSE(media::page_path_ok(std::string_view("/a\0/../etc", 11)));
  // Leading dots go and case is lowered beyond ASCII too; when nothing is left, or a slash is
  // present, the answer is "bin".
  const std::pair<const char*, const char*> exts[] = {
      {".PNG", "png"}, {"..jpg", "jpg"}, {"", "bin"}, {"...", "bin"}, {"a/b", "bin"}, {"ÄB", "äb"}};
  for (auto [in, out] : exts) EXPECT_EQ(media::extension_rule(in), out) << in;
}

TEST(MediaSniff, SignaturesInOrder) {
  // Explicit lengths keep the NUL bytes that a plain literal would end at. The ftyp literals are
  // split because "\x18f" would read the f as another hex digit.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"GIF89a", "image/gif"},
      {"RIFF\0\0\0\0WEBP", std::nullopt},  // cut at the NUL: too short
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0AVI ", 12), std::nullopt},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "image/heic"},
      {std::string("\0\0\0\x18"
                   "ftypavif",
                   12),
       "image/avif"},
      {"BM", "image/bmp"},
      {"<?xml?><SVG xmlns=''>", "image/svg+xml"},
      {"{\"a\": 1}", std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) EXPECT_EQ(media::sniff_image(as_bytes(bytes)), mime);
}

TEST(UploadFiles, SameContentFreeNamesAndFinishing) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  put(a, std::string(3 << 20, 'x'));
  put(b, std::string(3 << 20, 'x'));
  put(c, std::string(3 << 20, 'x') + "y");
  EXPECT_TRUE(upload::same_content(a, b));
  EXPECT_FALSE(upload::same_content(a, c));
  // A directory or a missing path compares as different instead of throwing.
  EXPECT_FALSE(upload::same_content(a, dir.path()));
  EXPECT_FALSE(upload::same_content(a, dir.path() / "none"));

  put(dir.path() / "n.txt", "1");
  put(dir.path() / "n (2).txt", "2");
  // Both "n.txt" and "n (2).txt" are taken, so counting goes on to 3.
  EXPECT_EQ(upload::free_path_in(dir.path(), "n.txt"), dir.path() / "n (3).txt");
  EXPECT_EQ(upload::free_path_in(dir.path(), ".profile"), dir.path() / ".profile");

  // An identical file is reused and the temporary one goes.
  auto reused = upload::finish_into(dir.path(), b, "a");
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(*reused, a);
  EXPECT_FALSE(fs::exists(b));
}

// Puts a file of someone else's at the name an upload is about to take, once.
std::atomic<bool> g_planted{false};
// exchange returns the earlier value, so only the first call for photo.jpg writes, and later calls
// leave the disk alone.
void plant_at(const fs::path& p) {
  if (p.filename() == "photo.jpg" && !g_planted.exchange(true)) put(p, "other");
}

TEST(UploadFiles, AFileThatAppearsAtTheChosenNameIsNeverReplaced) {
  TempDir dir;
  const fs::path temp = dir.path() / "upload.part";
  put(temp, "uploaded bytes");
  // The flag is global and stays set after a run, so a repeated run in the same process would
  // plant nothing without this.
  g_planted = false;
  upload::set_placed_hook(&plant_at);
  auto got = upload::finish_into(dir.path() / "in", temp, "photo.jpg");
  // The hook goes before the first ASSERT, which would leave the test early and keep the hook
  // installed for later tests.
  upload::set_placed_hook(nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, dir.path() / "in" / "photo (2).jpg");
  EXPECT_EQ(slurp(dir.path() / "in" / "photo.jpg"), "other");
  EXPECT_EQ(slurp(*got), "uploaded bytes");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(UploadFiles, FailedMoveKeepsSourceAndLeavesNoPartial) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  put(src, "payload");
  const fs::path target = dir.path() / "missing" / "t";
  EXPECT_FALSE(upload::move_file(src, target));
  EXPECT_TRUE(fs::exists(src));
  // A failed move must not create the missing parent directory either.
  EXPECT_FALSE(fs::exists(target.parent_path()));
  ASSERT_TRUE(upload::move_file(src, dir.path() / "t"));
  EXPECT_FALSE(fs::exists(src));
}

// /dev/shm is its own volume here: the rename fails and the flushed copy takes over.
TEST(UploadFiles, MoveAcrossVolumesCopiesThenRemovesSource) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  const fs::path src = dir.path() / "src";
  put(src, std::string(5 << 20, 'q'));
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path out = fs::path("/dev/shm") / ("vorn-move-" + std::to_string(::getpid()));
  fs::create_directories(out);
  auto moved = upload::move_file(src, out / "t");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(fs::file_size(out / "t"), std::uintmax_t{5 << 20});
  // Exactly one entry means the copy left no temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  fs::remove_all(out);
}

namespace {

// A body arriving in the given pieces; with `leaves` the sender goes before the end.
class PiecesBody : public shell::BodyStream {
 public:
  // The sum runs over the member because the parameter has already been moved from.
  PiecesBody(std::vector<std::string> pieces, bool leaves) : pieces_(std::move(pieces)), leaves_(leaves) {
    for (const auto& p : pieces_) size_ += p.size();
  }
  // A leaving sender promises one byte more than it delivers: "half of a chunk" has 15 bytes and
  // states 16.
  std::uint64_t size() const override { return size_ + (leaves_ ? 1 : 0); }
  // Gives each piece in turn, then an error if the sender leaves, or an empty span as the end. The
  // spans point into pieces_, so they are good only while this body lives.
  std::expected<std::span<const std::uint8_t>, std::string> next() override {
    if (at_ < pieces_.size()) return as_bytes(pieces_[at_++]);
    if (leaves_) return std::unexpected(std::string("gone"));
    return std::span<const std::uint8_t>{};
  }

 private:
  std::vector<std::string> pieces_;
  bool leaves_;
  std::size_t at_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace

// A streamed chunk is appended whole or not at all, so the page may send it again.
TEST(UploadChunks, StreamedChunkIsAppendedWholeOrNotAtAll) {
  testing_support::DataHome home;
  testing_support::TestApp app;
  home.with_root();
  auto begun = app.call("upload_begin");
  ASSERT_TRUE(begun.ok) << begun.value;
  const std::string id = begun.value.get<std::string>();
  struct Case {
    std::vector<std::string> pieces;
    bool leaves;
  };
  // The broken chunk sits between good ones, so any bytes it left behind would show up in the
  // middle of the final file.
  const std::vector<Case> cases{
      {{"abc", "def"}, false},
      {{"half of a chunk"}, true},
      {{}, false},
      {{"gh", std::string(3 << 20, 'i')}, false},
  };
  // Grows only by accepted chunks: 6 bytes, then 0 for the broken and the empty one, then 2 +
  // 3145728, which makes 3145736.
  std::string expected;
  for (const auto& c : cases) {
    shell::Headers h;
    h.add("x-upload-id", id);
    auto r = app.call("upload_chunk",
                      shell::Payload(std::make_shared<PiecesBody>(c.pieces, c.leaves)), h);
    EXPECT_EQ(r.ok, !c.leaves) << r.value;
    if (!c.leaves)
      for (const auto& p : c.pieces) expected += p;
  }
  TempDir out;
  auto put = app.call("upload_finish_put",
                      upload::json{{"id", id}, {"dir", out.path().string()}, {"name", "u"},
                                   {"size", expected.size()}});
  ASSERT_TRUE(put.ok) << put.value;
  std::ifstream in(put.value["path"].get<std::string>(), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string placed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes; only the two sizes are
  // shown.
  EXPECT_TRUE(placed == expected) << placed.size() << " of " << expected.size();
}
