// Received entries and answer documents: the view of registry.json, the sent entry with its
// files moved out of tmp, and the answer document's data URLs, plain names and record arrays
// (read back by Python's json).

#include "src/review/answer.h"

#include <gtest/gtest.h>

#include "src/platform/process.h"
#include "src/review/registry.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using fb::json;
using testing_support::put_file;
using testing_support::slurp;

// Only the type may vary in case, and it comes back in lower case: IMAGE/PNG gives image/png,
// while DATA: and ;BASE64 are refused. White space around the payload is skipped, but a foreign
// character inside it or missing padding refuses the whole URL.
TEST(DataUrl, ReadsOnlyTheBase64Form) {
  // The eight bytes of a PNG signature. Two groups of three leave two bytes over, so the base64
  // text iVBORw0KGgo= is twelve characters with one "=" at its end.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    const char* text;
    // The MIME type and the decoded bytes, or none for a refused URL. AAEC decodes to the bytes 0,
    // 1 and 2, so that case gives its length: a string built from the bare literal would stop at
    // the leading zero byte.
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"data:IMAGE/PNG;base64,iVBORw0KGgo=", std::pair{std::string("image/png"), png}},
      {"data:image/png;base64, \n iVBORw0KGgo= \t", std::pair{std::string("image/png"), png}},
      {"data:;base64,AAEC", std::pair{std::string(), std::string("\0\1\2", 3)}},
      {"DATA:image/png;base64,iVBORw0KGgo=", std::nullopt},
      {"data:image/png,iVBORw0KGgo=", std::nullopt},
      {"data:image/png;BASE64,iVBORw0KGgo=", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgo", std::nullopt},  // its "=" missing
      {"data:image/png;base64,iVBO*w0KGgo=", std::nullopt},
      {"data:image/png;base64", std::nullopt},  // no comma
  };
  for (const Case& c : cases) EXPECT_EQ(fb::answer::parse_data_url(c.text), c.want) << c.text;
  // A URL without a type is accepted with an empty one, as in the third case, so the extension
  // lookup must have a result for empty text.
  EXPECT_EQ(fb::answer::ext_for_mime(""), "bin");
}

// The lookup is exact: a capital or a trailing space falls to "bin". A type that came through
// parse_data_url is already in lower case.
TEST(DataUrl, ExtensionsAndPlainNames) {
  const std::pair<const char*, const char*> exts[] = {
      {"video/mp4", "mp4"},  {"video/quicktime", "mov"}, {"image/jpeg", "jpg"},
      {"image/tiff", "tif"}, {"image/svg+xml", "svg"},   {"audio/webm", "webm"},
      {"Image/PNG", "bin"},  {"image/png ", "bin"},      {"text/plain", "bin"},
  };
  for (const auto& [mime, ext] : exts) EXPECT_EQ(fb::answer::ext_for_mime(mime), ext) << mime;
  // A plain name has 1 to 80 characters, with 80 accepted and 81 refused. Dots, slashes, spaces
  // and letters outside ASCII are refused, so a name cannot bring its own extension or a path.
  const std::pair<std::string, bool> names[] = {
      {"clip_01-a", true}, {std::string(80, 'a'), true},
      {"", false},         {std::string(81, 'a'), false},
      {"a.b", false},      {"фото", false},
      {"../x", false},     {"a b", false},
  };
  for (const auto& [name, plain] : names) EXPECT_EQ(fb::answer::is_plain_name(name), plain) << name;
}

// An array made up wholly of numbers, whose length is a multiple of the group size, goes to
// cursor.json and leaves a small object with its path and group count. Any other value in the
// table is dropped from the record without an error.
TEST(UnpackMedia, MovesWholeGroupsOfNumbersIntoFiles) {
  struct Case {
    const char* what;
    json value;
    std::size_t group;
    std::optional<std::size_t> n;  // none: the member is removed
  } cases[] = {
      {"8 numbers in fours", json::parse("[1,2.5,3,4,5,6,7,-8]"), 4, 2},
      {"14 numbers in sevens", json::parse("[1,2,3,4,5,6,7,8,9,10,11,12,13,14]"), 7, 2},
      {"7 numbers in fours", json::parse("[1,2,3,4,5,6,7]"), 4, std::nullopt},
      {"empty", json::array(), 4, std::nullopt},
      {"a text among them", json::parse(R"([1,2,"3",4])"), 4, std::nullopt},
      {"not an array", json{{"a", 1}}, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh folder, because unpack_media keeps a cursor.json that is already
    // there and a later case would then read an earlier one's numbers.
    testing_support::TempDir dir;
    json record{{"cursor", c.value}, {"note", "kept"}};
    fb::answer::unpack_media(record, "cursor", dir.path(), c.group);
    EXPECT_EQ(record["note"], "kept");
    const fs::path file = dir.path() / "cursor.json";
    if (!c.n) {
      EXPECT_FALSE(record.contains("cursor"));
      // A refused value must not leave a file behind; seven numbers in fours are refused whole,
      // not cut down to the first four.
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    // n counts groups, not numbers: 8 numbers in fours and 14 in sevens both give 2.
    EXPECT_EQ(record["cursor"], (json{{"src", file.string()}, {"n", *c.n}}));
    // Python compares the parsed values, so the spacing of the written file does not matter, but a
    // lost or rounded number would.
    auto r = platform::run_collect(
        {"/usr/bin/python3", "-c",
         "import json,sys; print(json.load(open(sys.argv[1])) == json.loads(sys.argv[2]))",
         file.string(), c.value.dump()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "True\n");
  }

  testing_support::TempDir dir;
  // The file holds one group and the record two, so the n of 2 below can only have come from the
  // record.
  put_file(dir.path() / "cursor.json", "[9,9,9,9]");
  json record{{"cursor", json::parse("[1,2,3,4,5,6,7,8]")}};
  fb::answer::unpack_media(record, "cursor", dir.path(), 4);
  EXPECT_EQ(slurp(dir.path() / "cursor.json"), "[9,9,9,9]") << "an existing file stays";
  EXPECT_EQ(record["cursor"]["n"], 2) << "n comes from the document";
  // A record without the member stays as it was: no null member is added and no error is raised.
  json none{{"view", 1}};
  fb::answer::unpack_media(none, "cursor", dir.path(), 4);
  EXPECT_EQ(none, (json{{"view", 1}}));
}

class SentFiles : public testing::Test {
 protected:
  // Built anew from `files` at each call, so a test can point that member at another volume before
  // it calls sent_files.
  fb::FbDirs dirs() const { return {root.path(), files}; }
  fs::path tmp() const { return root.path() / "tmp"; }

  // Writes the body to disk and describes it as an upload source. The item id is made from the
  // name, so two files named alike also share their item id.
  fb::UpSrc staged(const fs::path& path, const std::string& name, const std::string& body) {
    put_file(path, body);
    fb::UpSrc src;
    src.path = path.string();
    src.name = name;
    src.size = body.size();
    src.sha256 = "ab";
    src.role = "image";
    src.item_id = "it-" + name;
    return src;
  }

  // A job with everything sent_files asks for: the kind "version", a thread id and a declared id.
  // Thread 4 and n 3 lead to the folder files/4/v3/sent.
  fb::UpJob version() {
    fb::UpJob job;
    job.id = "j";
    job.kind = "version";
    job.thread_id = 4;
    job.declared_id = 90;
    job.n = 3;
    job.session = "s";
    job.link_id = 8;
    job.layout = json{{"cols", 2}};
    return job;
  }

  // Must stay above `files`, whose initializer calls root.path(): members are initialized in the
  // order of their declaration.
  testing_support::TempDir root;
  fs::path files = root.path() / "files";
};

// Files under tmp are moved and renamed where a name is taken; a file of the user's own elsewhere
// stays in place and is listed by its own path. The entry keeps the order of the job's files.
TEST_F(SentFiles, MovesStagedFilesIntoTheVersionsFolder) {
  const fs::path sent = files / "4" / "v3" / "sent";
  // Takes the name old.png beforehand, so the staged file of that name must become "old (2).png"
  // instead of overwriting it.
  put_file(sent / "old.png", "there before");
  const fs::path user = root.path() / "mine" / "own.png";
  fb::UpJob job = version();
  // The number goes before the extension, as in "shot (2).png". The leading dot of ".hidden"
  // starts no extension, so there the number goes at the end.
  job.files = {staged(tmp() / "img-1" / "shot.png", "shot.png", "first"),
               staged(tmp() / "img-2" / "shot.png", "shot.png", "second"),
               staged(tmp() / "img-3" / ".hidden", ".hidden", "h1"),
               staged(tmp() / "img-4" / ".hidden", ".hidden", "h2"),
               staged(tmp() / "img-5" / "old.png", "old.png", "new"),
               staged(user, "own.png", "mine")};
  job.prep = fb::Prep{"montage", json{{"assets", "a"}}, 1, "o", true};
  const std::optional<fb::SentEntry> entry = fb::answer::sent_files(dirs(), job);
  ASSERT_TRUE(entry);
  std::vector<std::string> paths;
  for (const fb::RegFile& f : entry->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       (sent / "shot.png").string(), (sent / "shot (2).png").string(),
                       (sent / ".hidden").string(), (sent / ".hidden (2)").string(),
                       (sent / "old (2).png").string(), user.string()}));
  EXPECT_EQ(slurp(sent / "shot (2).png"), "second");
  EXPECT_EQ(slurp(sent / "old.png"), "there before");
  EXPECT_EQ(slurp(user), "mine");
  EXPECT_FALSE(fs::exists(tmp() / "img-1" / "shot.png"));
  // Only the path carries the number; the entry keeps the name the file was sent under.
  EXPECT_EQ(entry->files[1].name, "shot.png");
  EXPECT_EQ(entry->files[1].item_id, "it-shot.png");
  EXPECT_EQ(entry->version_id, 90);
  EXPECT_EQ(entry->thread_id, 4);
  EXPECT_EQ(entry->n, 3);
  EXPECT_EQ(entry->link_id, 8);
  EXPECT_EQ(entry->layout, job.layout);
  EXPECT_EQ(entry->prep, job.prep) << "a montage keeps its preparation";

  // The staged files have moved by now, so the second call goes without any. An entry is still
  // returned, but a "transcode" preparation is left out of it.
  job.files = {};
  job.prep->kind = "transcode";
  EXPECT_FALSE(fb::answer::sent_files(dirs(), job)->prep);
}

// Each round takes away one condition: the declared id, the thread id or the kind "version". The
// result is then no entry at all, and the file must still be staged.
TEST_F(SentFiles, NothingMovesWithoutTheVersionsIds) {
  for (int which = 0; which < 3; ++which) {
    fb::UpJob job = version();
    if (which == 0) job.declared_id.reset();
    if (which == 1) job.thread_id.reset();
    if (which == 2) job.kind = "answer";
    job.files = {staged(tmp() / "img-1" / "a.png", "a.png", "x")};
    EXPECT_FALSE(fb::answer::sent_files(dirs(), job));
    EXPECT_TRUE(fs::exists(tmp() / "img-1" / "a.png"));
  }
}

// A rename cannot cross volumes, so the bytes have to be copied before the staged file is removed.
TEST_F(SentFiles, AcrossVolumesACopyIsMadeAndTheStagedFileGoes) {
  testing_support::OtherVolume other;
  if (!other.ok()) GTEST_SKIP() << "no second volume at /dev/shm";
  files = other.path() / "files";
  fb::UpJob job = version();
  job.files = {staged(tmp() / "img-1" / "a.png", "a.png", "bytes")};
  const auto entry = fb::answer::sent_files(dirs(), job);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->files.size(), 1u);
  EXPECT_EQ(slurp(entry->files[0].path), "bytes");
  EXPECT_FALSE(fs::exists(tmp() / "img-1" / "a.png"));

  // A sent folder that cannot be made leaves the file staged and out of the entry.
  job.n = 6;
  // A regular file holds the name v6, so no folder "sent" can be made below it. The result is an
  // entry with an empty file list, unlike the missing entry when an id is absent.
  put_file(files / "4" / "v6", "a file where the folder goes");
  job.files = {staged(tmp() / "img-2" / "b.png", "b.png", "b")};
  EXPECT_TRUE(fb::answer::sent_files(dirs(), job)->files.empty());
  EXPECT_TRUE(fs::exists(tmp() / "img-2" / "b.png"));
}

TEST(ReceivedView, EveryEntryUnderItsKey) {
  testing_support::TempDir root;
  const fb::FbDirs dirs{root.path(), root.path() / "files"};
  fb::Registry registry;
  fb::RegEntry v;
  v.kind = fb::DlKind::Version;
  v.id = 12;
  v.thread_id = 3;
  v.n = 1;
  v.dir = "/f/3/v1";
  v.files = {fb::RegFile{"a.mp4", "/f/3/v1/a.mp4", 10, "cd", "video", "i1", std::nullopt}};
  v.local = fb::LocalState::Missing;
  v.downloaded_at = 1700;
  // The answer starts as a copy of the version, so its thread, n, folder and download time in the
  // expected view are those set above.
  fb::RegEntry a = v;
  a.kind = fb::DlKind::Answer;
  a.id = 5;
  a.files = {};
  a.expires_at = 1800;
  a.server_expired = true;
  a.local = fb::LocalState::Gone;
  registry.items[fb::Registry::key_of(v.kind, v.id)] = v;
  registry.items[fb::Registry::key_of(a.kind, a.id)] = a;
  ASSERT_TRUE(fb::store::save_registry_in(dirs, registry));
  // Absent optional values appear as null instead of being left out, so a reader finds the same
  // keys in both entries.
  EXPECT_EQ(fb::engine::received_view_in(dirs), json::parse(R"({
    "a:5": {"kind": "answer", "id": 5, "thread_id": 3, "n": 1, "dir": "/f/3/v1", "files": [],
            "layout": null, "expires_at": 1800, "server_expired": true, "local": "gone",
            "downloaded_at": 1700},
    "v:12": {"kind": "version", "id": 12, "thread_id": 3, "n": 1, "dir": "/f/3/v1",
             "files": [{"name": "a.mp4", "path": "/f/3/v1/a.mp4", "size": 10, "sha256": "cd",
                        "role": "video", "item_id": "i1", "group_id": null}],
             "layout": null, "expires_at": null, "server_expired": false, "local": "missing",
             "downloaded_at": 1700}})"));
  // A folder without a registry gives an empty object, not an error.
  testing_support::TempDir empty;
  EXPECT_EQ(fb::engine::received_view_in({empty.path(), empty.path() / "files"}), json::object());
}

}  // namespace
