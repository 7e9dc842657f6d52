/*
 * Checks the content digest and the pool files named after it. The digest is compared with
 * Python's own hash and must agree however the bytes arrive: held whole, in pieces, from a
 * descriptor or from a path. PoolWriter must then reach the same name as save_media_in for equal
 * content, and leave no temporary file behind whether it is kept or dropped.
 */
#include "src/files/media.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "src/files/upload.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::DIGEST_SIZES;
using testing_support::pattern;
using testing_support::put_file;


// CPython 3.11 hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes its key zero. Its hash of
// (8-byte little-endian length + content) must equal the digest, as an unsigned 64-bit value.
std::string python_digest(const fs::path& p) {
  // The path stands between single quotes in a shell command, so it must not contain one.
  std::string cmd =
      "PYTHONHASHSEED=0 python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); "
      "print(format(hash(struct.pack('<Q',len(b))+b) & 0xFFFFFFFFFFFFFFFF, '016x'))\" '" +
      p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  // Cuts the newline that print adds after the 16 hex digits.
  return out.substr(0, 16);
}

TEST(ContentDigest, KnownValues) {
  EXPECT_EQ(media::hash_name(std::string_view("")), "bd60acb658c79e45");
  EXPECT_EQ(media::hash_name(std::string_view("abc")), "4aa3e4b34416e6c9");
}

TEST(ContentDigest, BytesAndFilesMatchPythonsSipHash) {
  TempDir d;
  for (std::size_t n : DIGEST_SIZES) {
    SCOPED_TRACE(n);
    const std::string data = pattern(n, static_cast<unsigned>(n) + 1);
    const fs::path p = d.path() / ("f" + std::to_string(n));
    put_file(p, data);
    const std::string want = python_digest(p);
    // If Python could not run, its output is empty or short and the test stops here, before
    // comparing digests with it.
    ASSERT_EQ(want.size(), 16u);
    EXPECT_EQ(media::hash_name(data), want);
    auto file = upload::content_hash(p);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, want);
  }
}

TEST(ContentDigest, PiecesOfAnyLengthGiveTheDigestOfTheWhole) {
  const std::string data = pattern(5000, 3);
  const std::string whole = media::hash_name(data);
  // SipHash works on 8-byte words: 8 and 4096 end on a word boundary, while the other lengths
  // leave part of a word waiting between updates.
  for (std::size_t piece : {1u, 3u, 7u, 8u, 9u, 4096u}) {
    media::ContentDigest digest;
    // The total length must go in before any content, as it is the first thing digested.
    digest.update_length(data.size());
    for (std::size_t at = 0; at < data.size(); at += piece) {
      auto part = std::string_view(data).substr(at, piece);
      digest.update({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
    }
    EXPECT_EQ(media::digest_text(digest.finish()), whole) << "pieces of " << piece;
  }
}

// A stream whose size is not what it said (a pipe states 0) has no digest: the length is
// digested first, so any other answer would name bytes the stream never held.
TEST(ContentDigest, AStreamThatChangesSizeHasNoDigest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three bytes fit in the pipe's buffer, so the write returns without a reader; closing this end
  // then lets the reader see the end.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  auto digest = media::stream_digest(fds[0]);
  ::close(fds[0]);
  ASSERT_FALSE(digest);
  // Zero stands for no system error: the reads worked, but the length did not match.
  EXPECT_EQ(digest.error(), 0);

  TempDir d;
  const std::string data = pattern((1 << 20) * 2 + 17, 5);
  put_file(d.path() / "f", data);
  int fd = ::open((d.path() / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto whole = media::stream_digest(fd);
  ::close(fd);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, media::hash_name(data));
}

TEST(ContentDigest, FileErrorsAreSystemTexts) {
  TempDir d;
  EXPECT_EQ(upload::content_hash(d.path() / "missing").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(upload::content_hash(d.path()).error(), "Is a directory (os error 21)");
  // Root reads files whatever their permission bits say, so the refusal can only be seen as
  // another user.
  if (geteuid() != 0) {
    put_file(d.path() / "closed", "x");
    fs::permissions(d.path() / "closed", fs::perms::none);
    EXPECT_EQ(upload::content_hash(d.path() / "closed").error(), "Permission denied (os error 13)");
  }
}

}  // namespace

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The pool's entries that are not finished files.
std::vector<std::string> leftovers(const fs::path& dir) {
  // Unfinished files are told apart by the leading dot of their names.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().front() == '.') out.push_back(e.path().filename());
  return out;
}

TEST(PoolWriter, StreamedContentGetsThePoolNameOfTheSameBytesHeldWhole) {
  TempDir dir;
  // Pieces past the writer's own buffer, and lengths told ahead, not told, and told wrong.
  const std::string content = pattern((std::size_t{3} << 20) + 5, 7);
  fs::create_directory(dir.path() / "whole");
  // ".MP4" here and "mp4" below must lead to the same name, so the extension is normalised too.
  const std::string whole = *media::save_media_in(dir.path() / "whole", bytes_of(content), ".MP4");
  // The content is 3145733 bytes: pieces of 1000 make 3146 writes, 1 MiB pieces make four, and 3
  // MiB pieces make two, the last of 5 bytes. The third case states one byte too many and must
  // still succeed.
  const struct {
    std::optional<std::uint64_t> told;
    std::size_t piece;
  } cases[] = {{content.size(), 1000}, {std::nullopt, 1 << 20}, {content.size() + 1, 3 << 20}};
  for (const auto& c : cases) {
    // A fresh pool each round makes the writer store the file itself instead of finding the one
    // from the round before.
    fs::remove_all(dir.path() / "pool");
    fs::create_directory(dir.path() / "pool");
    auto w = media::PoolWriter::open(dir.path() / "pool", "mp4");
    ASSERT_TRUE(w) << w.error();
    if (c.told) w->expect(*c.told);
    for (std::size_t at = 0; at < content.size(); at += c.piece)
      ASSERT_TRUE(w->write(std::string_view(content).substr(at, c.piece)));
    auto name = w->keep();
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, whole);
    std::ifstream in(dir.path() / "pool" / *name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    EXPECT_TRUE(leftovers(dir.path() / "pool").empty());
  }
}

TEST(PoolWriter, AWriterNotKeptOrAlreadyStoredLeavesOneFileAtMost) {
  TempDir dir;
  {
    // This writer goes out of scope without keep, and its destruction must remove the temporary
    // file.
    auto w = media::PoolWriter::open(dir.path(), "mp4");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("half a clip"));
    EXPECT_EQ(leftovers(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  const std::string name = *media::save_media_in(dir.path(), bytes_of("clip"), "mp4");
  auto w = media::PoolWriter::open(dir.path(), "mp4");
  ASSERT_TRUE(w);
  w->expect(4);
  ASSERT_TRUE(w->write("clip"));
  // The same four bytes are already stored, so keep returns the existing name and drops its own
  // copy.
  EXPECT_EQ(w->keep(), name);
  EXPECT_EQ(storage::names_in(dir.path()), std::vector<std::string>{name});
}

}  // namespace
