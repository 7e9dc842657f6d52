/*
 * Holds the SHA-256 code against the system's sha256sum, against itself with the input cut into
 * pieces, and one compression routine against the other. Inputs come from a seeded pattern, so a
 * failure can be repeated. File hashing is also checked for its error texts.
 */
#include "src/store/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::DIGEST_SIZES;
using testing_support::pattern;
using testing_support::put_file;


// The digest of the system's own sha256sum.
std::string sha256sum(const fs::path& p) {
  // The path is put between single quotes, so it must not contain one.
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  // The digest is the first 64 characters, before the file name. A failed command gives less,
  // which the caller's size check catches.
  return out.substr(0, 64);
}

std::string hash_buffer(const std::string& s) {
  sha256::Hasher h;
  sha256::update(h, s);
  return sha256::hex(sha256::finish(h));
}

TEST(Sha256, FilesAndBuffersMatchSha256sum) {
  TempDir d;
  for (std::size_t n : DIGEST_SIZES) {
    SCOPED_TRACE(n);
    const std::string data = pattern(n, static_cast<unsigned>(n));
    const fs::path p = d.path() / ("f" + std::to_string(n));
    put_file(p, data);
    const std::string want = sha256sum(p);
    ASSERT_EQ(want.size(), 64u);
    auto got = sha256::file_hex(p);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(hash_buffer(data), want);
  }
  // The well-known digest of the empty message, checked without the outside tool.
  EXPECT_EQ(hash_buffer(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, PiecesOfAnyLengthGiveTheDigestOfTheWhole) {
  // 1049353 bytes are 16396 blocks of 64 and 9 more, so the end needs a partly filled block.
  const std::string data = pattern((1 << 20) + 777, 7);
  const std::string whole = hash_buffer(data);
  // Lengths of 63 and 65 shift the cut by one byte against the 64-byte blocks each time, so the
  // carried-over rest takes many sizes.
  for (std::size_t piece : {1u, 7u, 63u, 65u, 1000u, 4097u}) {
    sha256::Hasher h;
    for (std::size_t at = 0; at < data.size(); at += piece)
      sha256::update(h, std::string_view(data).substr(at, piece));
    EXPECT_EQ(sha256::hex(sha256::finish(h)), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, BothCompressionRoadsAgree) {
  if (!sha256::cpu_has_sha_ni()) GTEST_SKIP() << "this CPU has no SHA extensions";
  std::mt19937 gen(42);
  for (std::size_t blocks : {1u, 2u, 3u, 17u, 256u}) {
    const std::string data = pattern(blocks * 64, static_cast<unsigned>(blocks));
    std::array<std::uint32_t, 8> a, b;
    for (auto& w : a) w = gen();
    // Both routines change the state in place, so each needs its own copy of the same random
    // start.
    b = a;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    sha256::compress_blocks_portable(a.data(), p, blocks);
    sha256::compress_blocks_sha_ni(b.data(), p, blocks);
    EXPECT_EQ(a, b) << blocks << " blocks";
  }
}

TEST(Sha256, FileErrorsAreSystemTexts) {
  TempDir d;
  EXPECT_EQ(sha256::file_hex(d.path() / "missing").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(sha256::file_hex(d.path()).error(), "Is a directory (os error 21)");
}

}  // namespace
