// The upload job's pure parts: matching the declaration's grants to the files and the progress
// events of a put; where the page may name a file to send.

#include "src/review/upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/grants.h"
#include "src/review/sendver.h"
#include "tests/support/test_app.h"

namespace {

using fb::json;

// Sixty-four characters is the length of a SHA-256 in hex. Both digests are lowercase, so the
// grant that spells its digest in capitals matches only if letter case is ignored.
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

// The two files differ only in their digest, so a grant put on the wrong file shows up as a
// mismatch.
fb::UpJob two_files() {
  fb::UpJob job;
  job.id = "j";
  job.kind = "version";
  for (const std::string& sha : {SHA_A, SHA_B}) {
    fb::UpSrc f;
    f.sha256 = sha;
    job.files.push_back(f);
  }
  return job;
}

// The url and the header are built from `file_id`: 7 gives a url ending in "/7" and the header
// value "t7". The checks can therefore tell which grant reached which file.
fb::Upload grant(std::int64_t file_id, std::optional<std::uint64_t> index, std::string sha) {
  fb::Upload u;
  u.file_id = file_id;
  u.index = index;
  u.sha256 = std::move(sha);
  u.url = "https://store.example/" + std::to_string(file_id);
  u.headers["x-grant"] = "t" + std::to_string(file_id);
  u.expires_at = 4102444800;
  return u;
}

TEST(ReviewUpload, GrantsMatchTheFilesOrChangeNothing) {
  struct Case {
    const char* what;
    std::vector<fb::Upload> uploads;
    std::vector<std::int64_t> want;  // file id per file; empty: "upload_mismatch"
  } cases[] = {
      {"by index, in another order", {grant(8, 1, SHA_B), grant(7, 0, SHA_A)}, {7, 8}},
      {"by position, the SHA-256 in capitals",
       {grant(7, {},
              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
        grant(8, {}, "")},
       {7, 8}},
      {"one short", {grant(7, 0, SHA_A)}, {}},
      {"one more", {grant(7, 0, SHA_A), grant(8, 1, SHA_B), grant(9, {}, "")}, {}},
      {"two for one slot", {grant(7, 0, SHA_A), grant(8, 0, SHA_A)}, {}},
      {"an index past the files", {grant(7, 0, SHA_A), grant(8, 2, SHA_B)}, {}},
      {"another SHA-256", {grant(7, 0, SHA_A), grant(8, 1, SHA_A)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fb::UpJob job = two_files();
    // A refusal must be all or nothing. With one grant too few, the first file matches, yet it
    // must not keep that grant's url or headers, so the whole job is compared with this copy.
    const fb::UpJob before = job;
    auto applied = fb::engine::apply_uploads(job, c.uploads);
    if (c.want.empty()) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().code, "upload_mismatch");
      EXPECT_EQ(applied.error().http, 0);
      EXPECT_EQ(job, before);
      continue;
    }
    ASSERT_TRUE(applied);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const fb::UpFile& up = job.files[i].up;
      EXPECT_EQ(up.file_id, c.want[i]);
      EXPECT_EQ(up.url, "https://store.example/" + std::to_string(c.want[i]));
      EXPECT_EQ(up.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"x-grant", "t" + std::to_string(c.want[i])}}));
      EXPECT_FALSE(up.done || up.renew);
    }
  }
}

TEST(ReviewUpload, ProgressGoesOutWhenTheWholePercentageChanges) {
  std::vector<json> events;
  // The sink appends to `events` by reference, so `events` has to outlive each call made through
  // `ctx`.
  auto sink = std::make_shared<const std::function<void(std::string_view, json)>>(
      [&](std::string_view kind, json payload) {
        EXPECT_EQ(kind, "progress");
        events.push_back(std::move(payload));
      });
  const fb::FbCtx ctx{fb::FbDirs{}, fb::Api{}, sink};
  {
    SCOPED_TRACE("100, 200 and 300 bytes, the first done: the second file goes");
    // No percentage equals UINT64_MAX, so the first call reports even when little has been sent.
    fb::engine::UpProgress p{600, 100, UINT64_MAX, &ctx, "j", "s"};
    // The 100 bytes already done are added to what is sent: 100 of 600 is 16 percent, 101 is still
    // 16 and stays silent, 299 rounds down to 49, and 300 is 50. Four calls therefore give three
    // events.
    for (std::uint64_t sent : {0, 1, 199, 200}) fb::engine::up_progress(p, sent);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.front(), (json{{"job", "j"},
                                    {"dir", "up"},
                                    {"session", "s"},
                                    {"pct", 16},
                                    {"got", 100},
                                    {"total", 600}}));
    EXPECT_EQ(events[1]["pct"], 49);
    EXPECT_EQ(events.back()["got"], 300);
    EXPECT_EQ(events.back()["pct"], 50);
  }
  events.clear();
  {
    SCOPED_TRACE("no bytes at all: 100 once");
    // A total of zero leaves nothing to divide by, so the percentage is taken as 100. The second
    // call finds it unchanged and adds no event.
    fb::engine::UpProgress p{0, 0, UINT64_MAX, &ctx, "j", "s"};
    fb::engine::up_progress(p, 0);
    fb::engine::up_progress(p, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["pct"], 100);
  }
}

TEST(ReviewSendVersion, FilesAreTakenOnlyFromThePlacesTheUserChose) {
  namespace fs = std::filesystem;
  testing_support::DataHome home;
  const fs::path root = home.with_root();
  testing_support::TempDir engine, other;
  fs::create_directories(engine.path() / "tmp");
  fs::create_directories(other.path() / "picked");
  const auto put = [](const fs::path& p) {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(p) << "x";
    return p;
  };
  put(root / "in-root.png");
  put(engine.path() / "tmp" / "staged.png");
  put(engine.path() / "registry.json");
  put(other.path() / "picked" / "a.png");
  put(other.path() / "one.png");
  put(other.path() / "not-picked.png");
  // The link's own path lies under the root but its target does not, so a check of the path text
  // alone would let it through.
  fs::create_symlink(other.path() / "not-picked.png", root / "link-out.png");
  // One choice is a folder and the other a single file. The folder covers the file inside it,
  // while the file choice does not extend to its neighbour not-picked.png.
  grants::note_open_choice((other.path() / "picked").string());
  grants::note_open_choice((other.path() / "one.png").string());
  // The refused rows each break one rule: a path not chosen, a ".." that climbs out of a chosen
  // folder, a link that leads out of the root, an engine file outside tmp, a folder instead of a
  // file, and a relative path.
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {root / "in-root.png", true},
      {engine.path() / "tmp" / "staged.png", true},
      {other.path() / "picked" / "a.png", true},
      {other.path() / "one.png", true},
      {other.path() / "not-picked.png", false},
      {other.path() / "picked" / ".." / "not-picked.png", false},
      {root / "link-out.png", false},
      {engine.path() / "registry.json", false},
      {other.path() / "picked", false},
      {"in-root.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(fb::sendable_path(c.path, engine.path()), c.allowed);
  }
}

}  // namespace
