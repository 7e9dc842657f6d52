/*
 * Drives the commands that store a tracker as a head plus separate part files, and those that copy
 * it to a mirror or backup folder. Most tests set up a data home, start the app, give it a storage
 * root and then compare each answer with the files on disk. The head names its parts, and that
 * decides which files a write may clean away and which a push copies. Steps within a test often
 * build on files left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "src/store/mirror.h"
#include "src/store/storage.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::large_document;
using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using syncs::json;
using testing_support::TempDir;
using testing_support::DataHome;
using testing_support::TestApp;

// A set, so the order of the file system does not matter. Folders are listed as well as files.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Builds a head that names the given parts, areas as an object with made-up keys and docs as a
// list. head_naming({"a-1.json"}, {}) gives areas {"k0":"a-1.json"} and an empty docs list.
std::string head_naming(std::vector<std::string> areas, std::vector<std::string> docs) {
  json a = json::object();
  for (std::size_t i = 0; i < areas.size(); ++i) a["k" + std::to_string(i)] = areas[i];
  return json{{"split", {{"kind", "vorn-split"}, {"areas", a}, {"docs", docs}}}}.dump();
}

TEST(SplitPartName, Rule) {
  // "a-" and ".json" take 7 bytes, so a tail of 192 makes a name of exactly 199, the longest one
  // accepted.
  const std::string long_tail(199 - 7, 'x');
  struct Case {
    std::string name;
    bool ok;
  };
  // The part between prefix and ending may be empty and may hold a full stop inside, yet
  // "a-..json" is refused. Prefix and ending are case-sensitive, and a space behind the ending
  // spoils the name.
  const Case cases[] = {
      {"a-.json", true},
      {"d-.json", true},
      {"a-1_x.y-z.json", true},
      {"a-" + long_tail + ".json", true},    // 199 bytes
      {"a-" + long_tail + "x.json", false},  // 200 bytes
      {"A-1.json", false},
      {"a-1.JSON", false},
      {"a-..json", false},
      {"a-ё.json", false},
      {"a-1.json ", false},
      {"b.json", false},
      {"a-1/x.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(syncs::split_part_name_ok(c.name), c.ok) << c.name;
}

TEST(SplitPartName, SectionReader) {
  using V = std::vector<std::string>;
  // Area names come before document names. Entries that are no text (3 and 5) are skipped, and a
  // repeated name stays repeated.
  EXPECT_EQ(syncs::split_part_names(R"({"split":{"kind":"vorn-split","areas":{"z":"a-2.json",
      "b":"a-1.json","n":3},"docs":["d-1.json",5,"d-1.json"]}})"),
            (V{"a-1.json", "a-2.json", "d-1.json", "d-1.json"}));
  // A section of the right kind with areas and docs of the wrong type names no parts. That is an
  // empty list and differs from the missing answer below, which means that the text is no split
  // head at all.
  EXPECT_EQ(syncs::split_part_names(R"({"split":{"kind":"vorn-split","areas":[],"docs":{}}})"),
            V{});
  for (const char* none : {"not json", "[1]", R"({"split":[]})", R"({"split":{"kind":"other"}})",
                           R"({"split":{"kind":1,"docs":["d-1.json"]}})"})
    EXPECT_FALSE(syncs::split_part_names(none)) << none;
}

TEST(SplitWrite, StoresPartsOnceChecksKeepAndCleansUp) {
  DataHome home;
  TestApp app;
  // Called before with_root on purpose: without a storage root the command must refuse.
  EXPECT_EQ(app.call("split_write",
                     json{{"index", "{}"}, {"parts", json::object()}, {"keep", json::array()}})
                .value,
            "storage root not set");
  const fs::path root = home.with_root(), doc = root / "doc";

  // a-old.json is not named by the head but is on the keep list, so it survives this write and is
  // there for the cleanup further down.
  auto first = app.call("split_write", json{{"index", head_naming({"a-1.json"}, {})},
                                            {"parts", {{"a-1.json", "one"}, {"a-old.json", "o"}}},
                                            {"keep", {"a-1.json", "a-old.json"}}});
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_EQ(first.value.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_LE(first.value[i - 1], first.value[i]);

  // A failed write changes neither the head nor any part, but keeps new parts.
  const std::string head = slurp(root / "tracker.json");
  // One bad name refuses the whole call, so a-1.json is not touched either.
  auto bad = app.call("split_write", json{{"index", "X"},
                                          {"parts", {{"a-1.json", "changed"}, {"b.json", "b"}}},
                                          {"keep", json::array()}});
  EXPECT_EQ(bad.value, "недопустимое имя части: b.json");
  // Names on the keep list that are not there are reported in the order asked and as often as
  // asked, so "x" appears twice. a-2.json arrives with this very call and so is not missing.
  auto missing = app.call("split_write", json{{"index", "X"},
                                              {"parts", {{"a-2.json", "two"}}},
                                              {"keep", {"x", "d-7.json", "x", "a-2.json"}}});
  EXPECT_EQ(missing.value, "missing:x,d-7.json,x");
  EXPECT_EQ(slurp(root / "tracker.json"), head);
  EXPECT_EQ(slurp(doc / "a-1.json"), "one");
  // a-2.json stays although its call failed, and a-old.json stays because a failed call cleans
  // nothing away.
  EXPECT_EQ(listing(doc), (std::set<std::string>{"a-1.json", "a-2.json", "a-old.json"}));

  // Copies that still name parts keep them: conflict copies up to 4 MiB and the hub's copies.
  put_file(doc / "notes.txt", "n");
  // Breaks the name rule with its capital letter, so like notes.txt it is no part and the cleanup
  // must leave it.
  put_file(doc / "A-2.json", "n");
  put_file(doc / "d-conf.json", "c");
  put_file(doc / "d-big.json", "c");
  put_file(doc / "d-hub.json", "h");
  put_file(doc / "d-other.json", "o");
  put_file(doc / "d-day.json", "d");
  std::string conf = head_naming({}, {"d-conf.json"});
  // Spaces fill the copy to exactly 4194304 bytes, and it stays valid JSON. The copy in the next
  // step is one byte longer, so the part it names is no longer protected.
  put_file(root / "backups" / "conflict-1.json", conf + std::string((4u << 20) - conf.size(), ' '));
  std::string big = head_naming({}, {"d-big.json"});
  put_file(root / "backups" / "unreadable-1.json",
           big + std::string((4u << 20) + 1 - big.size(), ' '));
  // This file name is none of those that count as a copy, so d-other.json is removed.
  put_file(root / "backups" / "daily-1.json", head_naming({}, {"d-other.json"}));
  // A daily snapshot of a split tracker is its head.
  put_file(root / "backups" / "2000-01-01.json", head_naming({}, {"d-day.json"}));
  // A hub copy is a whole tracker document: it protects its parts whatever its size.
  std::string hub = head_naming({}, {"d-hub.json"});
  put_file(root / ".vorn" / "backup" / "tracker-1.json",
           hub + std::string((5u << 20) - hub.size(), ' '));
  auto ok = app.call("split_write", json{{"index", head_naming({"a-1.json"}, {})},
                                         {"parts", json::object()},
                                         {"keep", {"a-1.json"}}});
  ASSERT_TRUE(ok.ok) << ok.value;
  // Gone are a-2.json and a-old.json, which nothing names any more, d-big.json, whose copy is too
  // large, and d-other.json.
  EXPECT_EQ(listing(doc), (std::set<std::string>{"a-1.json", "notes.txt", "A-2.json", "d-conf.json",
                                                 "d-hub.json", "d-day.json"}));
}

// The largest part goes to its file while the body is still being read; the parts and the head
// end up as the call gave them, a part already there keeps its first content, and nothing the
// early write began is left in the parts' folder, whatever the answer.
TEST(SplitWrite, ALargePartIsWrittenWhileItsBodyIsRead) {
  DataHome home;
  TestApp app;
  const fs::path root = home.with_root(), doc = root / "doc";
  const std::string a = large_document('a'), b = large_document('b');
  // Put together as text, because a JSON object could not carry the repeated name that one case
  // needs. keep goes in unquoted, so that a case can pass something that is no list.
  auto body = [](const std::string& parts, const std::string& keep) {
    return R"({"index":)" + json(head_naming({}, {"d-1.json"})).dump() + R"(,"parts":)" + parts +
           R"(,"keep":)" + keep + "}";
  };
  struct Case {
    const char* what;
    std::string body;
    // With true the body breaks off while it arrives, which can only be played through
    // call_arriving.
    bool cut;
    // Nothing means that the call succeeds. An empty text means that it is refused, with the
    // wording left unchecked.
    std::optional<std::string> refusal;
    std::map<std::string, std::string> files;  // the parts' folder afterwards
  };
  // The cases share one storage root, and each starts from the files of the one before. So
  // d-2.json from the third case is gone in the fourth, whose head and keep list do not name it,
  // while the refused cases after that leave the folder as it was.
  const Case cases[] = {
      {"one large part", body(R"({"d-1.json":)" + json(a).dump() + "}", R"(["d-1.json"])"), false,
       std::nullopt, {{"d-1.json", a}}},
      {"a part already there keeps its first content",
       body(R"({"d-1.json":)" + json(b).dump() + "}", R"(["d-1.json"])"), false, std::nullopt,
       {{"d-1.json", a}}},
      {"a repeated name: the last stands",
       body(R"({"d-2.json":)" + json(b).dump() + R"(,"d-2.json":"short"})",
            R"(["d-1.json","d-2.json"])"),
       false, std::nullopt, {{"d-1.json", a}, {"d-2.json", "short"}}},
      {"beside a small part", body(R"({"a-3.json":"small","d-4.json":)" + json(b).dump() + "}",
                                   R"(["d-1.json","a-3.json","d-4.json"])"),
       false, std::nullopt, {{"d-1.json", a}, {"a-3.json", "small"}, {"d-4.json", b}}},
      {"a name refused", body(R"({"bad.json":)" + json(b).dump() + "}", R"(["d-1.json"])"),
       false, "недопустимое имя части: bad.json",
       {{"d-1.json", a}, {"a-3.json", "small"}, {"d-4.json", b}}},
      {"keep not a list", body(R"({"d-5.json":)" + json(b).dump() + "}", "5"), false, "",
       {{"d-1.json", a}, {"a-3.json", "small"}, {"d-4.json", b}}},
      {"the body stops coming", body(R"({"d-6.json":)" + json(b).dump() + "}", "[]"), true,
       shell::Arriving::CUT_TEXT, {{"d-1.json", a}, {"a-3.json", "small"}, {"d-4.json", b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read whole and read while it arrives, one after the other: the second finds what the first
    // left, and leaves the same.
    for (bool arriving : {false, true}) {
      if (c.cut && !arriving) continue;
      shell::Reply r = arriving ? app.call_arriving("split_write", c.body, {}, c.cut)
                                : app.call("split_write", shell::Payload(shell::JsonText{c.body}));
      EXPECT_EQ(r.ok, !c.refusal) << r.value;
      if (c.refusal && !c.refusal->empty()) {
        EXPECT_EQ(r.value, *c.refusal);
      }
      std::map<std::string, std::string> files;
      for (const auto& name : listing(doc)) files[name] = slurp(doc / name);
      // Compared as a plain condition, so a failure prints the number of files and not the
      // contents of the large documents.
      EXPECT_TRUE(files == c.files) << "files: " << files.size();
    }
  }
}

TEST(SplitRead, AnswersPartsOrNamesWhatIsMissing) {
  DataHome home;
  TestApp app;
  const fs::path root = home.with_root();
  put_file(root / "doc" / "a-1.json", "one");
  // A part that is not valid UTF-8 cannot go into a JSON answer. The file exists, yet it is
  // reported as missing below.
  put_file(root / "doc" / "a-bad.json", "\xff");
  EXPECT_EQ(app.call("split_read", json{{"names", json::array()}}).value, json::object());
  // A name asked for twice gives a single entry.
  EXPECT_EQ(app.call("split_read", json{{"names", {"a-1.json", "a-1.json"}}}).value,
            (json{{"a-1.json", "one"}}));
  // One unreadable name turns the whole answer into a list of the missing ones, in the order
  // asked, and a-1.json is not delivered. A path such as "../x" is listed in the same way.
  EXPECT_EQ(
      app.call("split_read", json{{"names", {"a-9.json", "a-1.json", "a-bad.json", "../x"}}}).value,
      "missing:a-9.json,a-bad.json,../x");
}

TEST(Mirror, PushPullAndSaveTimes) {
  DataHome home;
  TestApp app;
  const fs::path root = home.with_root(), mirror = home.top() / "m" / "n";
  const std::string head = head_naming({"a-1.json"}, {"d-1.json"});
  // The head names a-1.json and d-1.json, but only the first is there yet, so the push has to
  // fail.
  put_file(root / "tracker.json", head);
  put_file(root / "doc" / "a-1.json", "A");
  EXPECT_EQ(app.call("push_mirror", json{{"folder", mirror.string()}}).value,
            "часть d-1.json не читается: " + storage::os_error(ENOENT));
  // The mirror must not hold a head whose parts could not be copied, or a later pull would take an
  // incomplete tracker.
  EXPECT_FALSE(fs::exists(mirror / "tracker.json"));
  put_file(root / "doc" / "d-1.json", "D");
  // The save time lies beside the tracker and travels with the push, which is how the mirror can
  // answer it below and the pull can bring it back.
  syncs::write_sync_meta(root, "2024-05-01T10:20:30+00:00");
  ASSERT_TRUE(app.call("push_mirror", json{{"folder", mirror.string()}}).ok);
  EXPECT_EQ(slurp(mirror / "tracker.json"), head);
  EXPECT_EQ(listing(mirror / "doc"), (std::set<std::string>{"a-1.json", "d-1.json"}));
  EXPECT_EQ(app.call("get_mirror_saved_at", json{{"folder", mirror.string()}}).value,
            "2024-05-01T10:20:30+00:00");
  // A folder without a recorded save time gives null and no error.
  EXPECT_EQ(app.call("get_mirror_saved_at", json{{"folder", (root / "doc").string()}}).value,
            nullptr);
  // A mirror path must be absolute and free of "..", even where it would resolve to a usable
  // folder.
  for (const char* bad : {"relative/m", "/tmp/../m"})
    EXPECT_EQ(app.call("push_mirror", json{{"folder", bad}}).value,
              "у этого пути нечего зеркалить");

  // A pull keeps a local part of the same name and makes the content known.
  put_file(root / "doc" / "a-1.json", "local");
  // Both local files now differ from the mirror: the pull has to replace the head and leave the
  // part.
  put_file(root / "tracker.json", "changed");
  ASSERT_TRUE(app.call("pull_mirror", json{{"folder", mirror.string()}}).ok);
  EXPECT_EQ(slurp(root / "tracker.json"), head);
  EXPECT_EQ(slurp(root / "doc" / "a-1.json"), "local");
  // The pull wrote the tracker itself, so that change must not be reported as one from outside.
  EXPECT_EQ(app.call("check_external_change").value, false);
  EXPECT_EQ(app.call("get_local_saved_at").value, "2024-05-01T10:20:30+00:00");
}

TEST(Mirror, BackupPlacesCopiesAtTheirRelativePlace) {
  DataHome home;
  TestApp app;
  // A destination of blanks counts as not set. The call is made before there is a storage root.
  EXPECT_EQ(app.call("backup_mirror", json{{"destRoot", "  "}, {"src", "/x"}}).value,
            "резервная папка не задана");
  const fs::path root = home.with_root(), dest = home.top() / "dest";
  put_file(root / "files" / "x.png", "png");
  put_file(home.top() / "out" / "y.txt", "y");
  std::string upper = root.string();
  // Replaces the last four letters, so the root's folder name must have exactly four for the two
  // paths to differ in case alone.
  upper.replace(upper.size() - 4, 4, "ROOT");
  put_file(upper + "/FILES/x.png", "PNG");
  struct Case {
    std::string src;
    json want;
  };
  // The second row shows that the root is recognised in any case while the rest of the path keeps
  // its spelling, so the copy lands in "FILES". A source outside the root keeps its full path,
  // without the leading slash, below a folder for outside files. A missing source gives null, and
  // the root directory or a path with ".." is refused.
  const Case cases[] = {
      {(root / "files" / "x.png").string(), (dest / "files" / "x.png").string()},
      {upper + "/FILES/x.png", (dest / "FILES" / "x.png").string()},
      {(home.top() / "out" / "y.txt").string(),
       (dest / "Вне хранилища" / home.top().relative_path() / "out" / "y.txt").string()},
      {(root / "nothing").string(), nullptr},
      {"/", "у этого пути нечего зеркалить"},
      {(root / ".." / "x").string(), "у этого пути нечего зеркалить"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app.call("backup_mirror", json{{"destRoot", dest.string()}, {"src", c.src}}).value,
              c.want)
        << c.src;
  EXPECT_EQ(slurp(dest / "files" / "x.png"), "png");
  // The storage root has no place relative to itself, so its copy is filed by full path, like a
  // source from outside.
  auto whole = app.call("backup_mirror", json{{"destRoot", dest.string()}, {"src", root.string()}});
  ASSERT_TRUE(whole.ok) << whole.value;
  EXPECT_EQ(slurp(dest / "Вне хранилища" / root.relative_path() / "files" / "x.png"), "png");
}

// Copies larger than this fail as on a full disk: the backup in place must outlive them.
struct WriteCap {
  explicit WriteCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &was);
    // Going past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error that the code under test can handle.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard one stays, because an unprivileged process could
    // not raise it again in the destructor.
    const struct rlimit cap{bytes, was.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~WriteCap() {
    ::setrlimit(RLIMIT_FSIZE, &was);
    // The signal gets its handler back only after the limit is lifted.
    std::signal(SIGXFSZ, old_handler);
  }
  struct rlimit was {};
  void (*old_handler)(int) = nullptr;
};

// Makes a good backup, then repeats it with a larger source under a size limit, once for a single
// file and once for a folder.
TEST(Mirror, AFailedBackupKeepsTheLastOne) {
  DataHome home;
  TestApp app;
  const fs::path root = home.with_root(), dest = home.top() / "dest";
  // The cap of 200000 bytes lies between the two sizes, so the first content could be copied under
  // it and the second cannot.
  const std::string small(100000, 'a'), large(250000, 'b');
  const fs::path file = root / "files" / "big.bin", folder = root / "folder";
  for (const fs::path& src : {file, folder}) {
    // For the folder the changing file lies inside it, while the folder itself is what is passed
    // as the source.
    const fs::path inner = src == folder ? folder / "big.bin" : file;
    put_file(inner, small);
    ASSERT_TRUE(app.call("backup_mirror", json{{"destRoot", dest.string()}, {"src", src.string()}}).ok);
    put_file(inner, large);
    {
      // The cap ends with this block, so the checks below run without it. The answer of the call
      // is not looked at; what counts is the state on disk.
      WriteCap cap(200000);
      app.call("backup_mirror", json{{"destRoot", dest.string()}, {"src", src.string()}});
    }
    // The copy keeps its place relative to the root, so folder/big.bin is expected at
    // dest/folder/big.bin.
    const fs::path copy = dest / inner.lexically_relative(root);
    EXPECT_EQ(slurp(copy), small) << src;
    // Any other name beside the copy would be a leftover of the failed attempt.
    for (const auto& e : fs::directory_iterator(copy.parent_path()))
      EXPECT_EQ(e.path().filename(), "big.bin") << "a part left beside the backup";
  }
}

}  // namespace
