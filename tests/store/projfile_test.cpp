/*
 * Checks how a project document is found in a folder and how it is written. The lookup tests build
 * folders whose files have fixed modification times and compare what the target, resolve, folder
 * and newest lookups answer. The write tests call write_project_file, sometimes twice on one
 * target, and compare the returned entries, the bytes on disk and any file left behind whose name
 * starts with ".tmp". The verify tests spoil or block a write and demand that the document already
 * in place stays byte for byte the same. The read-back hook they use is shared state, so it is set
 * through a guard that clears it at the end of its block.
 */
#include "src/store/projfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using storage::ProjectEntries;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;

// Sets access and modification time to the same instant. With follow false a symbolic link is
// dated itself and its target is left alone. The ASSERT leaves only this helper, so the calling
// test runs on after a failure.
void set_mtime(const fs::path& p, time_t sec, long nsec, bool follow = true) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A file (or, for a name ending in "/", a folder) with the given modification time.
void make(const fs::path& folder, const std::string& name, time_t sec, long nsec = 0) {
  fs::path p = folder / name;
  // The trailing slash alone decides between folder and file; a folder name such as "dir.vornd/"
  // needs it.
  if (name.ends_with("/")) {
    fs::create_directories(p);
  } else {
    // A name may hold folders of its own, as "x/notes.txt" does, so the parents come first.
    fs::create_directories(p.parent_path());
    put_file(p, "{}");
  }
  // The time is set last, because writing the content would move it to the present.
  set_mtime(p, sec, nsec);
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not replaced again. The pattern must not be empty: it would be found at every position and
// the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Gives an absent path a text of its own, so that it can be compared with an expected text and
// reads well in a failure message.
std::string opt_text(const std::optional<fs::path>& p) {
  return p ? p->string() : std::string("<nothing>");
}

// Looks at the folder itself and not below it, so a caller passes the folder in which the target
// lies. Full paths are returned, so a failure shows which file was left.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().string());
  return out;
}

// The names of a folder in the file system's own listing order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // readdir also reports the folder itself and its parent, which are no entries. The rest stays
    // unsorted, because the test for equal times depends on that order.
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// Reads the document with the JSON library directly, so the result does not lean on the code under
// test. A value that is no text makes get throw, which fails the test.
ProjectEntries parsed(const fs::path& p) {
  ProjectEntries out;
  const nlohmann::json doc = nlohmann::json::parse(slurp(p));
  for (auto& [k, v] : doc.items()) out[k] = v.get<std::string>();
  return out;
}

// Puts the read-back hook back whatever the test does.
struct HookGuard {
  explicit HookGuard(std::function<void(const fs::path&)> hook) {
    storage::set_project_read_back_hook(std::move(hook));
  }
  // Clears the hook and does not restore an earlier one, so two guards must not be nested. As a
  // destructor it also runs when an ASSERT returns early, which keeps the damage out of later
  // tests.
  ~HookGuard() { storage::set_project_read_back_hook(nullptr); }
};

// Asks three questions of each folder: where a document would be written, which existing file
// stands for the given path, and which document the folder holds by itself. The first has an
// answer in every row, the other two may have none.
TEST(ProjFileNames, TargetResolveAndOfAgreeOnEveryFolderShape) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, time_t>> files;  // relative to the folder, with mtimes
    std::string given;                                  // "{d}" is the folder
    std::string target, resolved, of;                   // "" means nothing
  };
  // In the second row "notes.txt" has the stem "notes", so notes.vornd (time 100) beats z.vornd
  // (time 200) for target and resolve. The folder lookup is given no stem and takes the newest,
  // z.vornd. In the row with old.vornd (100) and project.vornd (500) the default name loses
  // despite its later time, because it is used only when no other candidate is there.
  const std::vector<Case> cases = {
      {"other extension, empty folder", {}, "{d}/notes.txt", "{d}/notes.vornd", "", ""},
      {"own document wins over a newer one",
       {{"notes.vornd", 100}, {"z.vornd", 200}},
       "{d}/notes.txt",
       "{d}/notes.vornd",
       "{d}/notes.vornd",
       "{d}/z.vornd"},
      {"no own document: the newest one",
       {{"a.vornd", 100}},
       "{d}/notes.txt",
       "{d}/a.vornd",
       "{d}/a.vornd",
       "{d}/a.vornd"},
      {"document name kept wherever it lies", {}, "{d}/x/Plan.vornd", "{d}/x/Plan.vornd", "", ""},
      {"missing named document falls back to project.vornd",
       {{"project.vornd", 100}},
       "{d}/x/Plan.vornd",
       "{d}/x/Plan.vornd",
       "{d}/project.vornd",
       "{d}/project.vornd"},
      {"missing named document falls back to the newest",
       {{"a.vornd", 100}},
       "{d}/x/Plan.vornd",
       "{d}/x/Plan.vornd",
       "{d}/a.vornd",
       "{d}/a.vornd"},
      {"default name in upper case",
       {{"project.vornd", 100}},
       "{d}/PROJECT.VORND",
       "{d}/project.vornd",
       "{d}/project.vornd",
       "{d}/project.vornd"},
      {"Project.VORND is the default name, never a candidate",
       {{"Project.VORND", 100}},
       "{d}/Project.VORND",
       "{d}/project.vornd",
       "{d}/Project.VORND",
       ""},
      {"older differently named document beats a newer project.vornd",
       {{"old.vornd", 100}, {"project.vornd", 500}},
       "{d}/project.vornd",
       "{d}/old.vornd",
       "{d}/old.vornd",
       "{d}/old.vornd"},
      {".vornd alone has no extension",
       {{".vornd", 100}},
       "{d}/.vornd",
       "{d}/.vornd.vornd",
       "{d}/.vornd",
       ""},
      {"a folder named like a document is none",
       {{"dir.vornd/", 500}, {"project.vornd", 100}},
       "{d}/project.vornd",
       "{d}/project.vornd",
       "{d}/project.vornd",
       "{d}/project.vornd"},
      {"given file elsewhere is the last resort",
       {{"x/notes.txt", 100}},
       "{d}/x/notes.txt",
       "{d}/notes.vornd",
       "{d}/x/notes.txt",
       ""},
      {"no extension", {}, "{d}/plan", "{d}/plan.vornd", "", ""},
      {"several full stops", {}, "{d}/a.b.txt", "{d}/a.b.vornd", "", ""},
      {"blank stem", {}, "{d}/   .txt", "{d}/project.vornd", "", ""},
      {"stem of Unicode blanks", {}, "{d}/\u3000\u00a0.txt", "{d}/project.vornd", "", ""},
      {"white space of a stem kept", {}, "{d}/ my plan .txt", "{d}/ my plan .vornd", "", ""},
      {"path ending in ..", {}, "{d}/a/..", "{d}/project.vornd", "", ""},
      {"the root alone", {}, "/", "{d}/project.vornd", "", ""},
      {"empty path", {}, "", "{d}/project.vornd", "", ""},
      {"trailing slash is no component", {}, "{d}/x/y/", "{d}/y.vornd", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each row, so that no file of an earlier row can become a candidate.
    TempDir tmp;
    const fs::path folder = tmp.path() / "f";
    fs::create_directories(folder);
    for (auto& [name, sec] : c.files) make(folder, name, sec);
    // The temporary folder is known only at run time, so the rows carry a placeholder for it.
    auto sub = [&](const std::string& s) { return replace_all(s, "{d}", folder.string()); };
    // An empty expectation has to become the marker of opt_text; sub alone would leave it empty
    // and it would match nothing.
    auto expect_opt = [&](const std::string& want) {
      return want.empty() ? std::string("<nothing>") : sub(want);
    };
    // The target is a plain path and not an optional one, so it is compared without the marker.
    EXPECT_EQ(storage::project_file_target(folder, sub(c.given)).string(), sub(c.target));
    EXPECT_EQ(opt_text(storage::resolve_project_file(folder, sub(c.given))),
              expect_opt(c.resolved));
    EXPECT_EQ(opt_text(storage::project_file_of(folder)), expect_opt(c.of));
  }
}

TEST(ProjFileNewest, LatestTimeToTheNanosecondAmongDocumentsOnly) {
  TempDir tmp;
  const fs::path f = tmp.path();
  // An empty folder and a missing one give the same answer, without an exception.
  EXPECT_EQ(storage::newest_project_file(f), std::nullopt);
  EXPECT_EQ(storage::newest_project_file(f / "missing"), std::nullopt);
  make(f, "a.vornd", 100, 5);
  // One nanosecond later than a.vornd, so it wins, and the extension counts in upper case too.
  make(f, "b.VORND", 100, 6);
  // Newer, but none of them is a candidate.
  make(f, "project.vornd", 200);
  make(f, "Project.VORND", 300);
  make(f, ".vornd", 400);
  make(f, "x.txt", 500);
  make(f, "vornd", 500);
  make(f, "sub.vornd/", 600);
  EXPECT_EQ(storage::newest_project_file(f), f / "b.VORND");
  // From 5 to 7 nanoseconds, past the 6 of b.VORND. Compared in whole seconds the two files would
  // tie and the answer would hang on the listing order.
  set_mtime(f / "a.vornd", 100, 7);
  EXPECT_EQ(storage::newest_project_file(f), f / "a.vornd");
}

// The expected winner is read from the folder and not written down, since the listing order
// belongs to the file system. The tie has to go to the first entry, so a later one may take over
// only when it is strictly newer.
TEST(ProjFileNewest, EqualTimesKeepTheFirstListed) {
  TempDir tmp;
  const fs::path f = tmp.path();
  for (const char* n : {"c.vornd", "a.vornd", "e.vornd", "b.vornd", "d.vornd", "f.vornd"})
    make(f, n, 100, 42);
  const std::vector<std::string> order = listing(f);
  // Guards front() and back() below, which need a list that is not empty.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(storage::newest_project_file(f), f / order.front());
  // One nanosecond later is enough for the last listed one.
  set_mtime(f / order.back(), 100, 43);
  EXPECT_EQ(storage::newest_project_file(f), f / order.back());
}

TEST(ProjFileNewest, LinksCountByTheirTargetButDateByThemselves) {
  TempDir tmp;
  const fs::path f = tmp.path() / "f";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(f);
  // make creates the missing "outside" folder on the way. It lies beside the searched folder, so
  // its files are reached through links alone.
  make(outside, "real.bin", 900);
  make(outside, "folder/", 900);
  make(f, "plain.vornd", 200);
  fs::create_symlink(outside / "real.bin", f / "link.vornd");
  // Dates the link itself. With the default the call would follow it and change real.bin from 900
  // to 100.
  set_mtime(f / "link.vornd", 100, 0, false);
  // Newest of all by their own times, but not regular files behind the link.
  fs::create_symlink(outside / "gone.bin", f / "dangling.vornd");
  // Following is impossible here: the link leads nowhere and utimensat would fail.
  set_mtime(f / "dangling.vornd", 1000, 0, false);
  fs::create_symlink(outside / "folder", f / "dirlink.vornd");
  set_mtime(f / "dirlink.vornd", 1000, 0, false);

  // The target's time (900) would make the link the newest; its own (100) does not.
  EXPECT_EQ(storage::newest_project_file(f), f / "plain.vornd");
  // Now the link's own time of 300 is past the 200 of plain.vornd, and the link's path is
  // returned, not that of its target.
  set_mtime(f / "link.vornd", 300, 0, false);
  EXPECT_EQ(storage::newest_project_file(f), f / "link.vornd");
  EXPECT_EQ(storage::project_file_of(f), f / "link.vornd");
}

// An entry is the document's own only by exact, case-sensitive name or by the prefix "areas/" with
// its slash. So "areas" and "xareas/a" are extra, while "areas/" with nothing behind it is not.
TEST(ProjFileWrite, ExtraEntryNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"manifest.json", false},
      {"elements.json", false},
      {"media.json", false},
      {"items.json", false},
      {"areas/", false},
      {"areas/a1", false},
      {"areas", true},
      {"xareas/a", true},
      {"Manifest.json", true},
      {"items.json.bak", true},
      {"", true},
      {"a", true},
  };
  for (auto& [name, extra] : cases) EXPECT_EQ(project::is_extra_entry(name), extra) << name;
}

// A write carries over the extra entries of the document it replaces, or of a separate previous
// file if one is named. Old entries of the document's own kind are not carried, so those that are
// not given again disappear.
TEST(ProjFileWrite, ExtraEntriesOfThePreviousDocumentSurvive) {
  const ProjectEntries old_target = {
      {"manifest.json", "old m"}, {"elements.json", "E"}, {"areas/a1", "A"},
      {"notes", "old n"},         {"a", "short"},         {"Manifest.json", "other case"},
  };
  struct Case {
    const char* label;
    // Together with previous_exists this gives three situations: a content means a separate file,
    // no content with true means that no previous path is passed, and no content with false means
    // a path at which nothing lies.
    std::optional<std::string> previous;  // content of a separate previous file; none: the target
    bool previous_exists;
    ProjectEntries given, want;
  };
  // In the third row "x" is carried over, "items.json" is dropped as an own entry, and "notes" of
  // the target is not looked at, since the previous file takes its place. The last rows show that
  // a previous file is taken whole or not at all: in {"x":"a","n":1} the number also costs the
  // valid "x".
  const std::vector<Case> cases = {
      {"own entries replaced or dropped, extra ones kept",
       std::nullopt,
       true,
       {{"manifest.json", "new m"}},
       {{"manifest.json", "new m"},
        {"notes", "old n"},
        {"a", "short"},
        {"Manifest.json", "other case"}}},
      {"a given entry wins over the old extra one",
       std::nullopt,
       true,
       {{"notes", "new n"}, {"areas/b", "B"}},
       {{"notes", "new n"}, {"areas/b", "B"}, {"a", "short"}, {"Manifest.json", "other case"}}},
      {"the previous file is read instead of the target",
       R"({"x":"from previous","items.json":"I"})",
       true,
       {{"manifest.json", "new m"}},
       {{"manifest.json", "new m"}, {"x", "from previous"}}},
      {"a missing previous file carries nothing", std::nullopt, false, {{"k", "v"}}, {{"k", "v"}}},
      {"previous file not JSON", "not json", true, {{"k", "v"}}, {{"k", "v"}}},
      {"a number among the texts", R"({"x":"a","n":1})", true, {{"k", "v"}}, {{"k", "v"}}},
      {"an array", R"(["x"])", true, {{"k", "v"}}, {{"k", "v"}}},
      {"trailing garbage", R"({"x":"a"} x)", true, {{"k", "v"}}, {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const fs::path target = tmp.path() / "p.vornd";
    ASSERT_TRUE(storage::write_project_file(target, old_target));
    std::optional<fs::path> previous;
    // The path is passed for the missing file as well, and only the next line decides whether
    // something lies there.
    if (c.previous || !c.previous_exists) previous = tmp.path() / "prev.vornd";
    if (c.previous) put_file(*previous, *c.previous);
    auto written = storage::write_project_file(target, c.given, previous);
    ASSERT_TRUE(written) << written.error();
    // The answer holds the merged entries and not just the given ones, and it has to agree with
    // what is on disk.
    EXPECT_EQ(*written, c.want);
    EXPECT_EQ(parsed(target), c.want);
    EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{});
  }
}

TEST(ProjFileWrite, CreatesMissingFoldersAndReportsWriteErrors) {
  TempDir tmp;
  const fs::path deep = tmp.path() / "new" / "deep" / "p.vornd";
  ASSERT_TRUE(storage::write_project_file(deep, {{"k", "v"}}));
  EXPECT_EQ(slurp(deep), R"({"k":"v"})");

  put_file(tmp.path() / "file", "x");
  // The inner folder makes dir.vornd non-empty, so the check after the loop would notice if the
  // failed write had cleared it away.
  fs::create_directories(tmp.path() / "dir.vornd" / "inner");
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {tmp.path() / "file" / "p.vornd", "File exists (os error 17)"},
      {tmp.path() / "dir.vornd", "Is a directory (os error 21)"},
      {"/", "write target has no parent directory"},
  };
  // The first two targets fail with the system's own text. The root has no parent to write in and
  // is refused with a text of the writer's own.
  for (const Case& c : cases) {
    auto r = storage::write_project_file(c.target, {{"k", "v"}});
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(tmp.path() / "dir.vornd" / "inner"));
  EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{});
}

// Python's compact, key-sorted form of the file, to hold ours against.
std::string python_form(const fs::path& p) {
  // The path stands between single quotes in the shell command, so it must not contain one. Python
  // writes to the byte stream of stdout, which keeps the locale's encoding out of the comparison.
  const std::string cmd =
      "python3 -c 'import json,sys; obj=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
      "sys.stdout.buffer.write(json.dumps(obj, separators=(\",\",\":\"), sort_keys=True, "
      "ensure_ascii=False).encode())' '" +
      p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // A Python that is missing or cannot parse the file ends with a status other than zero and is
  // reported here, before the texts are compared.
  EXPECT_EQ(pclose(f), 0);
  return out;
}

TEST(ProjFileWrite, ByteFormMatchesPythonsCompactSortedForm) {
  TempDir tmp;
  const fs::path target = tmp.path() / "p.vornd";
  // Given with "b" first, expected with "a" first: the order in the file comes from the names and
  // not from the call.
  ASSERT_TRUE(storage::write_project_file(target, {{"b", "1"}, {"a", "\"q\"\n"}}));
  EXPECT_EQ(slurp(target), R"({"a":"\"q\"\n","b":"1"})");

  // U+E000 and U+1F600 sort the other way round in UTF-16; byte order and Python's code-point
  // order agree on every valid name.
  const ProjectEntries entries = {
      {"z", std::string("\x01\x1f\x7f/\"\\\b\f\n\r\t", 11)},
      {"A", ""},
      {"a b", " x "},
      {"\u00e4", "\u00fc"},
      {"\u042f", "\u0436 \u2028"},
      {"\ue000", "private"},
      {"\U0001F600", "emoji"},
      {"areas/x", "{\"nested\":[1,2]}"},
      {"manifest.json", "m"},
  };
  // A new name and not p.vornd, because "a" and "b" from the first write are extra entries and
  // would be carried over into this one.
  const fs::path fresh = tmp.path() / "q.vornd";
  ASSERT_TRUE(storage::write_project_file(fresh, entries));
  const std::string bytes = slurp(fresh);
  EXPECT_EQ(bytes, python_form(fresh));
  // In UTF-8 U+E000 begins with the byte EE and U+1F600 with F0, so U+E000 comes first. In UTF-16
  // the emoji begins with D83D, which is below E000, and the order would turn round.
  EXPECT_LT(bytes.find("\"\ue000\""), bytes.find("\"\U0001F600\""));
  EXPECT_NE(bytes.find("\u00e4"), std::string::npos) << "non-ASCII stays plain UTF-8";
  EXPECT_EQ(parsed(fresh), entries);
}

TEST(ProjFileVerify, ABadReadBackKeepsTheOldDocument) {
  struct Case {
    const char* label;
    // Runs through the hook on the file just written, before that file takes the target's place.
    // An ASSERT inside leaves only the lambda.
    std::function<void(const fs::path&)> damage;
    // Only the beginning is compared, since in some rows the parser's own message follows it.
    std::string error_prefix;
  };
  // The intact file is {"k":"v"}, nine bytes, and cutting it to five leaves {"k": which does not
  // parse. The row with one added space holds the same entries, so it is caught only by comparing
  // bytes and not just parsed content.
  const std::vector<Case> cases = {
      {"the file vanished", [](const fs::path& p) { fs::remove(p); },
       "файл проекта не перечитывается: No such file or directory (os error 2)"},
      {"cut short", [](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), 5), 0); },
       "файл проекта повреждён: "},
      {"a text changed", [](const fs::path& p) { put_file(p, R"({"k":"w"})"); },
       "файл проекта записался не тем, что собирали"},
      {"same entries, other bytes", [](const fs::path& p) { put_file(p, R"({ "k":"v"})"); },
       "файл проекта записался не тем, что собирали"},
      {"a value that is no text", [](const fs::path& p) { put_file(p, R"({"k":1})"); },
       "файл проекта повреждён: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const fs::path target = tmp.path() / "p.vornd";
    // An own entry, so that nothing is carried over and the damaged copies below differ only
    // where they say.
    ASSERT_TRUE(storage::write_project_file(target, {{"manifest.json", "kept"}}));
    const std::string before = slurp(target);
    {
      // The guard lives in a block of its own, so the hook is gone before the results on disk are
      // checked.
      HookGuard guard(c.damage);
      auto r = storage::write_project_file(target, {{"k", "v"}});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
    EXPECT_EQ(slurp(target), before);
    EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{});
  }
}

TEST(ProjFileVerify, TextsThatAreNotUtf8NeverReplaceTheDocument) {
  TempDir tmp;
  const fs::path target = tmp.path() / "p.vornd";
  ASSERT_TRUE(storage::write_project_file(target, {{"old", "kept"}}));
  const std::string before = slurp(target);
  // The byte FF cannot occur in UTF-8, and C3 opens a two-byte character that is not finished. One
  // stands in a value and the other in a name, since both must be caught.
  for (const ProjectEntries& bad : {ProjectEntries{{"k", "\xff"}}, ProjectEntries{{"\xc3", "v"}}}) {
    auto r = storage::write_project_file(target, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), storage::PROJECT_MISMATCH_TEXT);
    EXPECT_EQ(slurp(target), before);
  }
  EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{});
}

// A tiny tmpfs, unmounted before its folder goes.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    // Mounting needs privileges that a test run may lack. A failure is only remembered, and the
    // test then skips itself.
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    // Unmounts only what was mounted here; umount on a plain folder would be an error.
    if (mounted_) umount(at_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(ProjFileVerify, AFullDiskKeepsTheOldDocument) {
  TempDir tmp;
  // Declared after the TempDir, so it is destroyed first and the folder is no longer a mount point
  // when it is removed.
  SmallDisk disk(tmp.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path target = tmp.path() / "disk" / "p.vornd";
  // The old document must be written while there is still room, before the filler takes the rest.
  ASSERT_TRUE(storage::write_project_file(target, {{"old", "kept"}}));
  const std::string before = slurp(target);
  {
    int fd = open((tmp.path() / "disk" / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, '\0');
    // Writes until the call reports an error or zero bytes, which is when the disk is full.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  // 200000 bytes would not fit into the 65536 of this disk even if it were empty, so the write
  // fails however much the filler left.
  auto r = storage::write_project_file(target, {{"k", std::string(200000, 'x')}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No space left on device (os error 28) at path ")) << r.error();
  EXPECT_EQ(slurp(target), before);
  // A half-written temporary file would keep the full disk full, so it must be gone after the
  // failure too.
  EXPECT_EQ(temp_files(target.parent_path()), std::vector<std::string>{});
}

}  // namespace
