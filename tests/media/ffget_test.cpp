// The FFmpeg download's pieces that need no network: the server's answer, what may be fetched,
// the error codes of the disk and of a download, and the swap of the staging folder.

#include "src/media/ffget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "src/core/fileio.h"
#include "src/net/dl.h"

namespace {

namespace fs = std::filesystem;

const std::string kSum(64, 'a');

TEST(FfgetAnswer, FormsTheServerMayGive) {
  struct Case {
    std::string body;
    bool ok;
    std::string version;
    std::uint64_t size;
  };
  const std::string u = "\"https://h/x.zip\"";
  const std::vector<Case> cases = {
      {"{\"version\":\"8\",\"url\":" + u + ",\"sha256\":\"" + kSum + "\",\"size\":5}", true, "8",
       5},
      {"{\"version\":\"8\",\"url\":" + u + ",\"sha256\":\"" + kSum + "\",\"bytes\":6,\"x\":1}",
       true, "8", 6},
      {"[\"7\"," + u + ",\"" + kSum + "\",9]", true, "7", 9},
      // Both size keys, a missing key, a blank address or sum, wrong types, not JSON.
      {"{\"version\":\"8\",\"url\":" + u + ",\"sha256\":\"" + kSum + "\",\"size\":5,\"bytes\":5}",
       false, "", 0},
      {"{\"version\":\"8\",\"url\":" + u + ",\"size\":5}", false, "", 0},
      {"{\"version\":\"8\",\"url\":\"  \",\"sha256\":\"" + kSum + "\",\"size\":5}", false, "", 0},
      {"{\"version\":\"8\",\"url\":" + u + ",\"sha256\":\"\",\"size\":5}", false, "", 0},
      {"{\"version\":8,\"url\":" + u + ",\"sha256\":\"" + kSum + "\",\"size\":5}", false, "", 0},
      {"{\"version\":\"8\",\"url\":" + u + ",\"sha256\":\"" + kSum + "\",\"size\":-5}", false, "",
       0},
      {"[\"7\"," + u + ",\"" + kSum + "\"]", false, "", 0},
      {"<html>", false, "", 0},
  };
  for (const Case& c : cases) {
    auto t = ffget::parse_triple(c.body);
    EXPECT_EQ(t.has_value(), c.ok) << c.body;
    if (t && c.ok) {
      EXPECT_EQ(t->version, c.version);
      EXPECT_EQ(t->size, c.size);
    }
  }
}

TEST(FfgetAnswer, OnlyVerifiableBuildsAreFetched) {
  struct Case {
    std::string url, sum;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://h/x.zip", kSum, true},
      {" https://h/x.zip ", " " + std::string(64, 'F') + " ", true},
      {"http://h/x.zip", kSum, false},
      {"file:///etc/x.zip", kSum, false},
      {"https://h/x.zip", std::string(63, 'a'), false},
      {"https://h/x.zip", std::string(63, 'a') + "g", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ffget::downloadable({"v", c.url, c.sum, 0}), c.ok) << c.url << " " << c.sum;
  EXPECT_TRUE(ffget::downloadable(ffget::fallback()));
}

TEST(FfgetCodes, DiskAndDownloadErrors) {
  EXPECT_EQ(ffget::disk_err(ENOSPC), "ffmpeg:disk");
  EXPECT_EQ(ffget::disk_err(EDQUOT), "ffmpeg:disk");
  EXPECT_EQ(ffget::disk_err(EACCES), "ffmpeg:denied");
  EXPECT_EQ(ffget::disk_err(EPERM), "ffmpeg:denied");
  // 5 is a device fault here, not a refusal.
  EXPECT_EQ(ffget::disk_err(EIO), "ffmpeg:io:" + storage::os_error(EIO));
  EXPECT_EQ(dl::DlErr::http(404).code(), "http:404");
  EXPECT_EQ(dl::DlErr::msg("net:timeout").code(), "net:timeout");
  EXPECT_EQ(dl::DlErr::io(EACCES).code(), "dl:denied");
  EXPECT_EQ(dl::DlErr::io(EIO).code(), "dl:io:" + storage::os_error(EIO));
  EXPECT_EQ(dl::DlErr::io(ENOSPC).code(), "dl:io:No space left on device (os error 28)");
  EXPECT_TRUE(dl::DlErr::io(ENOSPC).disk_full());
  EXPECT_FALSE(dl::DlErr::io(EIO).disk_full());
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string get(const fs::path& p) {
  auto b = storage::read_bytes(p);
  return b ? *b : std::string("<none>");
}

TEST(FfgetSwap, FirstInstallAndReplacement) {
  char tmpl[] = "/tmp/vorn-ffget-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path install = root / "ffmpeg";
  const fs::path staging = root / "ffmpeg.next";
  // First install: only the rename of the staging folder.
  put(staging / "version.txt", "1");
  ASSERT_TRUE(ffget::swap_in(install, staging));
  EXPECT_EQ(get(install / "version.txt"), "1");
  EXPECT_FALSE(fs::exists(staging));
  // A stale old folder from a crash is cleared; the previous install goes.
  put(root / "ffmpeg.old" / "junk", "x");
  put(staging / "version.txt", "2");
  ASSERT_TRUE(ffget::swap_in(install, staging));
  EXPECT_EQ(get(install / "version.txt"), "2");
  EXPECT_FALSE(fs::exists(root / "ffmpeg.old"));
  EXPECT_FALSE(fs::exists(staging));
  // No staging folder: the install is put back as it was.
  auto failed = ffget::swap_in(install, staging);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ffmpeg:io:" + storage::os_error(ENOENT));
  EXPECT_EQ(get(install / "version.txt"), "2");
  EXPECT_EQ(ffget::have_version(install), "2");
  put(install / "version.txt", "  \n");
  EXPECT_EQ(ffget::have_version(install), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
