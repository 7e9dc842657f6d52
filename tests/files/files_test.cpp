/*
 * Checks how object folders and attachments are kept on disk: names made fit for files, the index
 * from object ids to folders, content stored once under its digest with hard links shown in the
 * folders, and the trash with its retention. Pure functions are called directly; the rest goes
 * through app commands and is then compared with the JSON maps and files on disk. The fixture
 * redirects the home and XDG folders before it starts the app, and closes the app before restoring
 * them. Many tests build up state step by step, so the order of their calls matters.
 */
#include "src/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "src/store/digest.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using files::json;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::TestApp;



// Two names with the same non-zero number on one file system are hard links to the same file. A
// failed stat gives 0.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files whose names start with the prefix, in the folder.
std::vector<std::string> named_like(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code keeps a missing folder from throwing; the loop then has nothing to visit and
  // the list is empty. An empty prefix matches all names.
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path().filename());
  // The system returns directory entries in no fixed order, so they are sorted before tests
  // compare them.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Safe names ---------------------------------------------------------------------------------

TEST(SafeFileName, CleansAsTheRulesSay) {
  struct Case {
    std::string in, out;
  };
  // The expected names show an order of steps. Control characters vanish, reserved characters
  // become underscores one for one, and blanks and dots at the end go before device names are
  // looked at, so "prn." gives "prn_". The part before the first dot decides about a device name,
  // but the underscore goes at the very end: "nul.tar.gz_". COM0 and COM10 are ordinary names.
  const Case cases[] = {
      {"", "Без названия"},
      {"   ", "Без названия"},
      {"...", "Без названия"},
      {"\x01\x02\x1f\x7f", "Без названия"},
      {"\u0085\u009f", "Без названия"},  // C1 controls are dropped too
      {" . . ", "Без названия"},
      {"a/b\\c", "a_b_c"},
      {"what?", "what_"},
      {"12:30", "12_30"},
      {"\"*<>|", "_____"},
      {"a\tb", "ab"},
      {"a\nb\r", "ab"},
      {"report. . .", "report"},
      {"  .hidden", ".hidden"},
      {"name.\u00a0", "name."},  // the no-break space ends the first trim
      {"\u3000x\u2003", "x"},
      {"x..y", "x..y"},
      {"a\u200bb", "a\u200bb"},  // zero-width space is not white space
      {"con", "con_"},
      {"CON", "CON_"},
      {"Con ", "Con_"},
      {"Com1.txt", "Com1.txt_"},
      {"nul.tar.gz", "nul.tar.gz_"},
      {"lpt9.log", "lpt9.log_"},
      {"aux", "aux_"},
      {"prn.", "prn_"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"COM0", "COM0"},
      {"conference", "conference"},
      {"CONSOLE", "CONSOLE"},
      {"AUX1", "AUX1"},
      {"e\u0301", "\u00e9"},
      {"\u1112\u1161\u11ab", "\ud55c"},   // conjoining jamo become a syllable
      {"a\u0301\u0323", "\u1ea1\u0301"},  // canonical ordering before composition
      {"\u212b", "\u00c5"},               // singleton decomposition
      {"\ufb01le", "\ufb01le"},           // compatibility forms stay
      {"\uff21", "\uff21"},
      {"Без названия", "Без названия"},
      {"Задача: «план»?", "Задача_ «план»_"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::safe_file_name(c.in), c.out) << c.in;
  const std::string long_name(500, 'x');
  // The name is not shortened here; length is the business of folder_name_for.
  EXPECT_EQ(files::safe_file_name(long_name), long_name);
}

TEST(SafeFileName, NeverTheFolderItselfOrItsParent) {
  // Callers join the result to a folder (a cache folder they later remove whole, say).
  for (const char* in : {"..\u00a0", ".\u3000", "\u2003..\u2003", "...\u00a0", "\u00a0.\u00a0"})
    EXPECT_EQ(files::safe_file_name(in), "Без названия") << in;
  // Leading dots are fine as long as something else remains after trimming.
  EXPECT_EQ(files::safe_file_name("..x\u00a0"), "..x");
}

TEST(PathKey, FoldsSeparatorsAndLetterCase) {
  // Separators become backslashes and those at the end are dropped, but a doubled one in the
  // middle stays double, as the next case shows.
  EXPECT_EQ(files::path_key("/Users/Я/Проект/"), "\\users\\я\\проект");
  EXPECT_EQ(files::path_key("/A//B///"), "\\a\\\\b");
  EXPECT_EQ(files::path_key("/ΟΔΟΣ"), "\\οδος");  // final sigma
  EXPECT_EQ(files::path_key("/İ"), "\\i\u0307");
  // A byte that is not valid UTF-8 becomes the replacement character instead of failing the call.
  EXPECT_EQ(files::path_key(std::string("/a\xff")), "\\a\ufffd");
}

// ---- Folder names -------------------------------------------------------------------------------

TEST(FolderName, FitsTheBudgetTheRootLeaves) {
  const std::string root100(100, 'r'), root230(230, 'r'), root200(200, 'r');
  struct Case {
    const std::string* root;
    std::string name;
    std::size_t budget;
    bool whole;
  };
  // The budget is 220 less the length of the root, and at least 20: a root of 100 bytes leaves
  // 120, while 220 - 230 would be negative and gives 20. A name that just fits is kept whole; one
  // byte more brings the cut.
  const Case cases[] = {
      {&root100, std::string(150, 'a'), 120, false},
      {&root100, std::string(120, 'a'), 120, true},
      {&root100, std::string(121, 'a'), 120, false},
      {&root230, std::string(20, 'a'), 20, true},
      {&root230, std::string(21, 'a'), 20, false},
      {&root200, std::string(21, 'a'), 20, false},  // 220 - 200 is raised to 20 as well
  };
  for (const auto& c : cases) {
    const std::string got = files::folder_name_for(*c.root, c.name, "obj");
    if (c.whole) {
      EXPECT_EQ(got, c.name);
      continue;
    }
    // Seven bytes are the dash and six hexadecimal digits that end a shortened name, so 120 leaves
    // 113 bytes for the name itself.
    ASSERT_GE(got.size(), 7u);
    EXPECT_LE(got.size(), c.budget) << c.name.size();
    EXPECT_EQ(got.substr(0, got.size() - 7), c.name.substr(0, c.budget - 7));
    EXPECT_TRUE(std::regex_match(got.substr(got.size() - 7), std::regex("-[0-9a-f]{6}"))) << got;
  }
  // Cut between whole characters, blanks at the cut trimmed; the suffix follows the id.
  const std::string cut =
      files::folder_name_for(root100, std::string(112, 'a') + " я" + std::string(40, 'b'), "x");
  // The first 113 bytes are 112 letters and a blank. The blank is trimmed, so the dash follows the
  // last letter directly.
  EXPECT_EQ(cut.substr(0, 113), std::string(112, 'a') + "-");
  const std::string two_byte = files::folder_name_for(root230, "яяяяяяяяяяяя", "x");
  // Twelve letters of two bytes each make 24 bytes, over the budget of 20. Of the 13 bytes left
  // beside the suffix, a seventh letter would need bytes 13 and 14, so six letters stay.
  EXPECT_EQ(two_byte.substr(0, 12), "яяяяяя");  // 13 bytes allowed, 12 used
  EXPECT_EQ(files::folder_name_for(root100, std::string(150, 'a'), "p"),
            files::folder_name_for(root100, std::string(150, 'a'), "p"));
  // The suffix depends on the object id, so two objects whose long names are cut alike still get
  // different folders.
  EXPECT_NE(files::folder_name_for(root100, std::string(150, 'a'), "p"),
            files::folder_name_for(root100, std::string(150, 'a'), "q"));
}

// ---- With a storage root ------------------------------------------------------------------------

// HOME and the XDG folders in a temporary folder, a storage root laid out in it, and an app.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied into a string at once, because setenv may overwrite what getenv
      // returned. nullopt records that the variable was not set, which is different from being
      // empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(dir_.path() / "home");
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    // By the XDG rules the configuration folder is then looked for under HOME, which already
    // points into the temporary folder.
    unsetenv("XDG_CONFIG_HOME");
    // Created only after the variables are set, so the app cannot pick up the folders of the user
    // who runs the tests.
    app_ = std::make_unique<TestApp>();
    if (with_root_) {
      auto r = call("init_storage_root", {{"path", root().string()}});
      ASSERT_TRUE(r.ok) << r.value;
    }
  }
  void TearDown() override {
    // The app goes first; otherwise it could still be running when the variables point at the
    // user's real folders again.
    app_.reset();
    for (const auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

  shell::Reply call(const std::string& name, json args = json::object()) {
    return app_->call(name, std::move(args));
  }
  // The answer of a call that must succeed.
  json ok(const std::string& name, json args = json::object()) {
    auto r = call(name, args);
    // EXPECT is used because ASSERT needs a void function. After a failure the error value is
    // returned, and the caller's own comparison fails as well.
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << ": " << r.value;
    return r.value;
  }
  // The counterpart of ok: the call must fail, and its error value is returned for comparison.
  json err(const std::string& name, json args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump() << ": " << r.value;
    return r.value;
  }
  fs::path folder(const std::string& id, const std::string& name,
                  std::optional<std::string> parent = std::nullopt) {
    json args{{"objectId", id}, {"name", name}};
    // Without a parent the key is left out altogether, which places the folder directly under
    // files.
    if (parent) args["parentId"] = *parent;
    return ok("ensure_folder", args).get<std::string>();
  }
  // Makes the folder above the path but not the path itself, so the caller decides whether it
  // becomes a file or a folder.
  fs::path outside(const std::string& name) {
    fs::path p = dir_.path() / "outside" / name;
    fs::create_directories(p.parent_path());
    return p;
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path files() const { return root() / "files"; }
  fs::path store() const { return files() / "_attachments"; }
  fs::path trash() const { return files() / "_trash"; }
  // Read from disk on each call, so a test sees what the last command wrote and not a copy held in
  // memory.
  json index() const { return json::parse(slurp(files() / "_index.json")); }
  json refs() const {
    std::string text = slurp(store() / "_refs.json");
    // Parsing an empty text would throw, so it stands for a map without entries.
    return text.empty() ? json::object() : json::parse(text);
  }

  // Read by SetUp; a derived fixture must change it in its constructor, which runs earlier.
  bool with_root_ = true;
  // Declared before the app, so it is destroyed after it and the folder outlasts its user.
  TempDir dir_;
  std::unique_ptr<TestApp> app_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class NoRootTest : public FilesTest {
 protected:
  NoRootTest() { with_root_ = false; }
};

TEST_F(NoRootTest, CommandsNeedTheRootAndDecodeDataFirst) {
  // The arguments are otherwise well formed, the base64 included, so the missing root is the only
  // thing left to complain about.
  const std::pair<const char*, json> calls[] = {
      {"ensure_folder", {{"objectId", "a"}, {"name", "n"}}},
      {"rename_folder", {{"objectId", "a"}, {"newName", "n"}}},
      {"reparent_folder", {{"objectId", "a"}}},
      {"point_folder_to", {{"objectId", "a"}, {"chosenPath", "/"}}},
      {"rebuild_file_index", json::object()},
      {"import_folder", {{"objectId", "a"}, {"dir", "/"}}},
      {"purge_downloader_leftovers", json::object()},
      {"list_attachments", {{"objectId", "a"}}},
      {"save_attachment", {{"objectId", "a"}, {"filename", "f"}, {"base64Data", "aGk="}}},
      {"sweep_attachment_trash", {{"retentionDays", 1}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), "storage root not set") << name;
  // These two lookups answer null without a root instead of failing.
  EXPECT_EQ(ok("get_folder_path", {{"objectId", "a"}}), nullptr);
  EXPECT_EQ(ok("vornproject_owner_of", {{"root", "/a/b"}}), nullptr);

  struct Case {
    const char* data;
    const char* text;
  };
  // There is still no root here, so getting a decoder message shows that the data is decoded
  // before the root is asked for. A single symbol left after whole groups of four holds only 6
  // bits, too few for a byte, hence the length error. In "AB==" the last symbol has the value 1,
  // and its low four bits must be zero.
  const Case bad[] = {
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AA", "Invalid padding"},
      {"AAA", "Invalid padding"},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AAA=AAAA", "Invalid symbol 61, offset 3."},
      {"A@AA", "Invalid symbol 64, offset 1."},
      {"aGk=\n", "Invalid symbol 10, offset 4."},
      {"a@AAAAAA\n", "Invalid symbol 10, offset 8."},  // a stray last byte is named first
      {"aG k", "Invalid symbol 32, offset 2."},
      {"aGk=aGk=", "Invalid symbol 61, offset 3."},
  };
  for (const auto& c : bad)
    EXPECT_EQ(
        err("save_attachment", {{"objectId", "a"}, {"filename", "f"}, {"base64Data", c.data}}),
        c.text)
        << c.data;
}

// ---- Object folders -----------------------------------------------------------------------------

TEST_F(FilesTest, EnsureFolderCreatesOnceAndNumbersAlikeNames) {
  const fs::path a = folder("a", "Name");
  EXPECT_EQ(a, files() / "Name");
  EXPECT_EQ(slurp(a / ".folder-id"), "a");
  EXPECT_EQ(folder("a", "Other", "nobody"), a);  // found: name and parent are not looked at
  // Numbering starts at 2 and takes the next free number; the objects differ, so they must not
  // share a folder.
  EXPECT_EQ(folder("b", "Name"), files() / "Name (2)");
  EXPECT_EQ(folder("c", "Name"), files() / "Name (3)");
  EXPECT_EQ(folder("child", "Sub", "a"), a / "Sub");
  // The index maps an object id to the full path of its folder, child folders included, in one
  // flat map.
  EXPECT_EQ(index(), (json{{"a", a.string()},
                           {"b", (files() / "Name (2)").string()},
                           {"c", (files() / "Name (3)").string()},
                           {"child", (a / "Sub").string()}}));
  EXPECT_EQ(ok("get_folder_path", {{"objectId", "child"}}), (a / "Sub").string());

  EXPECT_EQ(err("ensure_folder", {{"objectId", "d"}, {"name", "X"}, {"parentId", "missing"}}),
            files::NO_PARENT_TEXT);
  // The folder is removed behind the app's back. Its entry stays in the index, but a lookup checks
  // the disk and answers null.
  fs::remove_all(files() / "Name (3)");
  EXPECT_EQ(ok("get_folder_path", {{"objectId", "c"}}), nullptr);
  EXPECT_EQ(ok("get_folder_path", {{"objectId", "never"}}), nullptr);
  // A parent that has an entry but no folder is refused just like an unknown one.
  EXPECT_EQ(err("ensure_folder", {{"objectId", "d"}, {"name", "X"}, {"parentId", "c"}}),
            files::NO_PARENT_TEXT);
  // The parent is checked before anything is created, so the refused calls leave no folder behind.
  EXPECT_FALSE(fs::exists(files() / "X"));
  // A stale entry is replaced by the new folder.
  EXPECT_EQ(folder("c", "Again"), files() / "Again");
}

TEST_F(FilesTest, RenameAndReparentMoveTheFolderAndKeepTheIndex) {
  const fs::path a = folder("a", "Alpha");
  const fs::path b = folder("b", "Beta");
  folder("a1", "Inner", "a");
  put_file(a / "keep.txt", "k");

  // The new name equals the present one, so the folder must not be seen as occupying its own name
  // and get a number.
  EXPECT_EQ(ok("rename_folder", {{"objectId", "a"}, {"newName", "Alpha"}}), a.string());
  // "Beta" belongs to object b, so the counter applies on renaming as it does on creation.
  EXPECT_EQ(ok("rename_folder", {{"objectId", "a"}, {"newName", "Beta"}}),
            (files() / "Beta (2)").string());
  const fs::path renamed = files() / "Beta (2)";
  EXPECT_EQ(slurp(renamed / "keep.txt"), "k");
  // Moving a folder changes the paths of all below it, so the entries of its descendants are
  // rewritten with it.
  EXPECT_EQ(index()["a1"], (renamed / "Inner").string());

  // The parent it already has: nothing moves, no "(2)" beside itself.
  EXPECT_EQ(ok("reparent_folder", {{"objectId", "a"}}), renamed.string());
  EXPECT_TRUE(fs::exists(renamed));
  // The same rule for a folder that already lies below the named parent.
  EXPECT_EQ(ok("reparent_folder", {{"objectId", "a1"}, {"newParentId", "a"}}),
            (renamed / "Inner").string());

  EXPECT_EQ(ok("reparent_folder", {{"objectId", "a"}, {"newParentId", "b"}}),
            (b / "Beta (2)").string());
  EXPECT_EQ(index()["a"], (b / "Beta (2)").string());
  EXPECT_EQ(index()["a1"], (b / "Beta (2)" / "Inner").string());
  // A folder cannot move into its own child. The system refuses it with error 22, and only the
  // beginning and the end of the message are compared, since the text between them is the
  // system's.
  const std::string into_own = err("reparent_folder", {{"objectId", "a"}, {"newParentId", "a1"}});
  EXPECT_TRUE(into_own.starts_with("Не удалось переместить папку: ")) << into_own;
  EXPECT_TRUE(into_own.ends_with(" (os error 22). Возможно, она открыта в другой программе."))
      << into_own;

  EXPECT_EQ(err("rename_folder", {{"objectId", "zz"}, {"newName", "x"}}),
            files::NO_OBJECT_FOLDER_TEXT);
  EXPECT_EQ(err("reparent_folder", {{"objectId", "zz"}}), files::NO_OBJECT_FOLDER_TEXT);
  EXPECT_EQ(err("reparent_folder", {{"objectId", "a"}, {"newParentId", "zz"}}),
            files::NO_PARENT_TEXT);
}

TEST_F(FilesTest, PointedFoldersKeepTheirEntryThroughRenameAndMove) {
  const fs::path chosen = outside("Project");
  fs::create_directories(chosen);
  const fs::path file = outside("plain.txt");
  put_file(file, "x");
  // The last path would lead to an existing folder, but it is refused for its "..", and the
  // relative one is refused too. None of these calls may set an entry.
  for (const std::string& bad : {file.string(), (chosen / "missing").string(),
                                 std::string("relative/dir"), (chosen / ".." / "Project").string()})
    EXPECT_EQ(err("point_folder_to", {{"objectId", "p"}, {"chosenPath", bad}}),
              files::NOT_A_FOLDER_TEXT)
        << bad;

  const fs::path old = folder("p", "Old");
  // The trailing slash is there to show that the path is returned and stored exactly as sent.
  const std::string sent = chosen.string() + "/";
  EXPECT_EQ(ok("point_folder_to", {{"objectId", "p"}, {"chosenPath", sent}}), sent);
  EXPECT_EQ(index()["p"], sent);
  // Pointing writes the id into the chosen folder, which is how it can be recognised after a move.
  EXPECT_EQ(slurp(chosen / ".folder-id"), "p");
  EXPECT_EQ(slurp(old / ".folder-id"), "p");  // the previous folder stays as it was
  EXPECT_EQ(folder("pc", "Child", "p"), chosen / "Child");

  // The folder is renamed where it lies, outside files, and is not pulled under the root.
  const fs::path renamed = chosen.parent_path() / "Renamed";
  EXPECT_EQ(ok("rename_folder", {{"objectId", "p"}, {"newName", "Renamed"}}), renamed.string());
  EXPECT_EQ(index()["p"], renamed.string());
  EXPECT_EQ(index()["pc"], (renamed / "Child").string());
  EXPECT_EQ(ok("get_folder_path", {{"objectId", "pc"}}), (renamed / "Child").string());

  // Moved under files: the walk finds it, and the old folder that still says "p" does not win.
  const fs::path host = folder("h", "Host");
  EXPECT_EQ(ok("reparent_folder", {{"objectId", "p"}, {"newParentId", "h"}}),
            (host / "Renamed").string());
  EXPECT_EQ(index()["p"], (host / "Renamed").string());
  EXPECT_EQ(index()["pc"], (host / "Renamed" / "Child").string());
  // Two folders now carry the id "p", the old one and the moved one. A rebuild has to settle on
  // the one that the index names.
  EXPECT_EQ(ok("rebuild_file_index")["p"], (host / "Renamed").string());
}

TEST_F(FilesTest, RebuildFollowsFolderIdsAndKeepsLiveOutsideEntries) {
  const fs::path a = folder("a", "A");
  const fs::path b = folder("b", "B", "a");
  const fs::path pointed = outside("P");
  fs::create_directories(pointed);
  ok("point_folder_to", {{"objectId", "p"}, {"chosenPath", pointed.string()}});
  // An outside entry whose path is gone, and a folder the index does not know.
  json idx = index();
  idx["gone"] = (dir_.path() / "nowhere").string();
  // The entry for b is wrong on purpose: the id file in the real folder must win over it.
  idx["b"] = "/stale/path";
  put_file(files() / "_index.json", idx.dump());
  fs::create_directories(files() / "Found");
  // Blanks and the line feed round the id are ignored when it is read.
  put_file(files() / "Found" / ".folder-id", "  found\n");
  // The folder "p" had before it was pointed elsewhere still says "p".
  fs::create_directories(files() / "Was P");
  put_file(files() / "Was P" / ".folder-id", "p");

  // "gone" disappears with its path, "found" is picked up from its id file, and "p" stays at the
  // outside folder because that still exists.
  const json want{{"a", a.string()},
                  {"b", b.string()},
                  {"found", (files() / "Found").string()},
                  {"p", pointed.string()}};
  EXPECT_EQ(ok("rebuild_file_index"), want);
  EXPECT_EQ(index(), want);
  // The file is compared as text, so the indent of two is part of what is checked.
  EXPECT_EQ(slurp(files() / "_index.json"), want.dump(2));

  fs::remove_all(pointed);
  // With the outside folder gone its entry no longer counts, and the folder that still carries the
  // id takes over.
  EXPECT_EQ(ok("rebuild_file_index")["p"], (files() / "Was P").string());
  fs::remove_all(files() / "Was P");
  EXPECT_FALSE(ok("rebuild_file_index").contains("p"));

  // Thirteen levels below files are read, no deeper.
  fs::path deep = files();
  // The folder at depth n carries the id "level" and n, so the ids present after a rebuild tell
  // how deep the walk went.
  for (int level = 1; level <= 14; ++level) {
    deep /= "d";
    fs::create_directories(deep);
    put_file(deep / ".folder-id", "level" + std::to_string(level));
  }
  const json rebuilt = ok("rebuild_file_index");
  EXPECT_TRUE(rebuilt.contains("level13"));
  EXPECT_FALSE(rebuilt.contains("level14"));
}

TEST_F(FilesTest, DamagedMapsAreMovedAsideNeverOverwritten) {
  // Many parsers accept a repeated key and keep one value. Here it counts as damage, because one
  // of the two paths would be lost without notice.
  const std::string damaged = "{\"a\": \"/x\", \"a\": \"/y\"}";
  put_file(files() / "_index.json", damaged);
  // A lookup treats the damaged map as empty and does not fail.
  EXPECT_EQ(ok("get_folder_path", {{"objectId", "a"}}), nullptr);
  const fs::path a = folder("a", "A");
  auto aside = named_like(files(), "_index.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  // The text set aside must be the damaged one, byte for byte, so its entries can still be
  // recovered by hand.
  EXPECT_EQ(slurp(files() / aside[0]), damaged);
  EXPECT_EQ(index(), (json{{"a", a.string()}}));

  fs::create_directories(store());
  put_file(store() / "_refs.json", "not json");
  ok("save_attachment", {{"objectId", "a"}, {"filename", "f.txt"}, {"base64Data", "aGk="}});
  aside = named_like(store(), "_refs.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(store() / aside[0]), "not json");
  EXPECT_EQ(refs().size(), 1u);

  fs::create_directories(trash());
  // Valid JSON, but an array where a map is expected: the wrong shape is treated like unreadable
  // text.
  put_file(trash() / "_meta.json", "[1]");
  EXPECT_EQ(ok("sweep_attachment_trash", {{"retentionDays", 0}}), 0);
  aside = named_like(trash(), "_meta.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(trash() / aside[0]), "[1]");
  // A new, empty map is written even though the sweep removed nothing.
  EXPECT_EQ(slurp(trash() / "_meta.json"), "{}");
}

// ---- Attachments --------------------------------------------------------------------------------

TEST_F(FilesTest, ContentIsStoredOnceAndShownByHardLinks) {
  const fs::path a = folder("a", "A");
  const fs::path b = folder("b", "B");
  const fs::path src = outside("photo.jpg");
  put_file(src, "jpeg bytes");
  const json args{{"objectId", "a"}, {"filename", "photo.jpg"}, {"sourcePath", src.string()}};
  const json first = ok("import_attachment", args);
  const std::string stored = first["hash"];
  // The stored name is 16 hexadecimal digits of the digest followed by the extension.
  EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{16}\\.jpg"))) << stored;
  EXPECT_EQ(first, (json{{"name", "photo.jpg"}, {"size", 10}, {"hash", stored}}));
  // A repeated import changes nothing and gives the same answer, so it can be tried again without
  // making a second display file.
  EXPECT_EQ(ok("import_attachment", args), first);
  // Same content under another name for the same object: the name it already has.
  EXPECT_EQ(
      ok("import_attachment",
         {{"objectId", "a"}, {"filename", "other.jpg"}, {"sourcePath", src.string()}})["name"],
      "photo.jpg");
  EXPECT_EQ(
      ok("import_attachment",
         {{"objectId", "b"}, {"filename", "photo.jpg"}, {"sourcePath", src.string()}})["name"],
      "photo.jpg");
  // The same inode number means that the display files of both objects and the stored file are one
  // file, which takes its space on disk once.
  EXPECT_EQ(inode_of(a / "photo.jpg"), inode_of(store() / stored));
  EXPECT_EQ(inode_of(b / "photo.jpg"), inode_of(store() / stored));
  EXPECT_FALSE(fs::exists(a / "other.jpg"));
  // Without "take" the source stays where it was.
  EXPECT_TRUE(fs::exists(src));

  // Another content under the same name; extensions from the safe name.
  struct Case {
    const char* name;
    const char* data;
    const char* display;
    const char* ext;
  };
  // The contents all differ, or a later case would get the name of an earlier one back. The
  // counter follows the extension, as in "photo.jpg (2)". Names without an extension, and those
  // with nothing before their only dot, are stored as .bin; the letter case of an extension is
  // kept.
  const Case cases[] = {
      {"photo.jpg", "b3RoZXI=", "photo.jpg (2)", ".jpg"},
      {"README", "MQ==", "README", ".bin"},
      {".env", "Mg==", ".env", ".bin"},
      {"", "Mw==", "Без названия", ".bin"},
      {"Doc.PDF", "NA==", "Doc.PDF", ".PDF"},
      {"a..b.txt", "NQ==", "a..b.txt", ".txt"},
  };
  for (const auto& c : cases) {
    const json meta =
        ok("save_attachment", {{"objectId", "a"}, {"filename", c.name}, {"base64Data", c.data}});
    EXPECT_EQ(meta["name"], c.display) << c.name;
    EXPECT_TRUE(meta["hash"].get<std::string>().ends_with(c.ext)) << meta;
    // A reference is keyed by object id, two colons and the display name, and its value is the
    // stored name.
    EXPECT_EQ(refs()["a::" + std::string(c.display)], meta["hash"]);
  }
  EXPECT_EQ(ok("read_attachment", {{"objectId", "a"}, {"filename", "photo.jpg (2)"}}), "b3RoZXI=");
  for (const char* cmd : {"read_attachment", "delete_attachment"})
    EXPECT_EQ(err(cmd, {{"objectId", "a"}, {"filename", "a..b.txt"}}), files::BAD_NAME_TEXT);
}

TEST_F(FilesTest, TakeMovesTheSourceAndMissingSourcesFail) {
  folder("a", "A");
  const fs::path src = outside("big.bin");
  put_file(src, "payload");
  // "take" lets the import remove the source once its content is stored.
  ok("import_attachment",
     {{"objectId", "a"}, {"filename", "x.bin"}, {"sourcePath", src.string()}, {"take", true}});
  EXPECT_FALSE(fs::exists(src));
  put_file(src, "payload");  // already stored: the source goes, nothing is copied
  ok("import_attachment",
     {{"objectId", "a"}, {"filename", "x.bin"}, {"sourcePath", src.string()}, {"take", true}});
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(named_like(store(), "").size(), 2u);  // the stored file and _refs.json

  // The source is now the stored file itself, so removing the source after the import would
  // destroy the content that the references point to.
  const std::string stored = refs()["a::x.bin"];
  // The stored file handed back as its own source is not removed.
  ok("import_attachment", {{"objectId", "a"},
                           {"filename", "x.bin"},
                           {"sourcePath", (store() / stored).string()},
                           {"take", true}});
  EXPECT_TRUE(fs::exists(store() / stored));

  EXPECT_EQ(err("import_attachment",
                {{"objectId", "a"}, {"filename", "m"}, {"sourcePath", src.string()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(
      err("import_attachment", {{"objectId", "a"}, {"filename", "m"}, {"sourcePath", "rel/file"}}),
      files::PATH_REFUSED_TEXT);
  // An unknown object is an error of its own, whatever the source is.
  EXPECT_EQ(err("import_attachment",
                {{"objectId", "none"}, {"filename", "m"}, {"sourcePath", "/etc/hostname"}}),
            files::NO_OBJECT_FOLDER_TEXT);
}

// Large files go through stages over a ring of blocks (two readers taking blocks in turn, the
// digest and the writer, each on threads of their own); small ones are copied on the calling
// thread. Either way the stored bytes are the source's, named by the digest of the whole content
// and keeping the source's mode, on disk and on tmpfs alike.
TEST_F(FilesTest, LargeImportsStoreTheSourceBytesUnderTheirDigest) {
  folder("a", "A");
  // A folder on tmpfs, removed with the test.
  std::string shm_template = "/dev/shm/vorn-import-XXXXXX";
  // mkdtemp replaces the six X in place, so the string is copied into shm only after the call.
  const bool have_shm = ::mkdtemp(shm_template.data()) != nullptr;
  const fs::path shm = shm_template;
  // The destructor also runs when a failed ASSERT or the skip below leaves the test early. The
  // error code keeps it from throwing, and the flag keeps it away from a folder that was never
  // made.
  struct Remove {
    fs::path p;
    bool on;
    ~Remove() {
      std::error_code ec;
      if (on) fs::remove_all(p, ec);
    }
  } remove_shm{shm, have_shm};
  struct Case {
    const char* where;
    std::size_t size;
  };
  const Case cases[] = {
      {"disk", (2u << 20)},          // the largest small file: several reads on this thread
      {"disk", (2u << 20) + 1},      // just past it: the stages, a last block of one byte
      {"disk", (37u << 20) + 4097},  // round the ring four times, the last block not aligned
      {"disk", 8u << 20},  // whole blocks, as many as the ring holds: the end is a read of nothing
      {"tmpfs", (5u << 20) + 3},
  };
  std::uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + " " + std::to_string(c.size));
    std::string data(c.size, '\0');
    // A simple generator whose state wraps at 32 bits; the shift passes over the low bits, which
    // repeat soon. Neighbouring blocks differ, so a block written twice or in the wrong place
    // would change the bytes compared below.
    for (char& ch : data) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
    fs::path src;
    if (std::string_view(c.where) == "tmpfs") {
      // A skip ends the whole test and not just this round, so the tmpfs case has to stay last.
      if (!have_shm) GTEST_SKIP() << "no /dev/shm";
      src = shm / "clip.bin";
    } else {
      src = outside("clip" + std::to_string(c.size) + ".bin");
    }
    put_file(src, data);
    // A mode that a newly created file would hardly get by default, so finding it on the stored
    // file shows that it was copied from the source.
    ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
    const json meta = ok("import_attachment", {{"objectId", "a"},
                                               {"filename", "clip.bin"},
                                               {"sourcePath", src.string()}});
    const std::string stored = meta["hash"];
    // The name is computed again from the whole content in memory, so it does not depend on the
    // digest taken block by block.
    EXPECT_EQ(stored, media::hash_name(data) + ".bin");
    EXPECT_EQ(meta["size"], c.size);
    EXPECT_EQ(slurp(store() / stored), data);
    struct stat st {};
    ASSERT_EQ(::stat((store() / stored).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No part file is left beside the stored one.
    EXPECT_TRUE(named_like(store(), "import").empty());
  }
}

// A write that fails while blocks are still being read and digested ends the whole copy: the
// error comes back, nothing is stored or referred to, and the same import succeeds afterwards.
TEST_F(FilesTest, AnImportWhoseWriteFailsMidwayLeavesNothing) {
  folder("a", "A");
  // Well above the limit of 5 MiB set below, so the write fails while most of the source is still
  // to come.
  std::string data((24u << 20) + 5, '\0');
  std::uint32_t seed = 11;
  for (char& ch : data) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
  const fs::path src = outside("big.bin");
  put_file(src, data);
  const json args = {{"objectId", "a"}, {"filename", "big.bin"}, {"sourcePath", src.string()}};
  {
    // Writes past 5 MiB fail with EFBIG instead of raising the signal.
    testing_support::FileSizeLimit limit(5u << 20);
    // The limit ends with the enclosing block, so it does not affect the second import. Only the
    // presence of a message is checked, not its wording.
    EXPECT_FALSE(err("import_attachment", args).get<std::string>().empty());
  }
  EXPECT_TRUE(named_like(store(), "import").empty());
  // The prefix is the digest without an extension, so a stored file of any kind with this content
  // would show up.
  EXPECT_TRUE(named_like(store(), media::hash_name(data)).empty());
  EXPECT_FALSE(refs().contains("a::big.bin"));
  // The source must have survived the failure, and nothing left from it may stand in the way of
  // the new attempt.
  const json meta = ok("import_attachment", args);
  EXPECT_EQ(slurp(store() / meta["hash"].get<std::string>()), data);
}

TEST_F(FilesTest, ListRenameMoveAndDelete) {
  const fs::path a = folder("a", "A");
  const fs::path b = folder("b", "B");
  EXPECT_EQ(ok("list_attachments", {{"objectId", "a"}}), json::array());
  ok("save_attachment", {{"objectId", "a"}, {"filename", "one.txt"}, {"base64Data", "MQ=="}});
  // Put into the folder without a command, so it has no reference: it is listed with an empty hash
  // and can still be read.
  put_file(a / "loose.txt", "");
  folder("sub", "Sub", "a");
  json listed = ok("list_attachments", {{"objectId", "a"}});
  // Sorted here so that the test does not depend on the order in which the command lists files.
  std::sort(listed.begin(), listed.end(),
            [](const json& x, const json& y) { return x["name"] < y["name"]; });
  // Neither the subfolder nor the .folder-id file is listed.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (json{{"name", "loose.txt"}, {"size", 0}, {"hash", ""}}));
  EXPECT_EQ(listed[1]["name"], "one.txt");
  EXPECT_EQ(ok("read_attachment", {{"objectId", "a"}, {"filename", "loose.txt"}}), "");

  // The new name is cleaned first and then equals the old one, so nothing is renamed and no
  // counter is added.
  EXPECT_EQ(ok("rename_attachment", {{"objectId", "a"}, {"from", "one.txt"}, {"to", "one.txt "}}),
            "one.txt");
  EXPECT_EQ(ok("rename_attachment", {{"objectId", "a"}, {"from", "one.txt"}, {"to", "loose.txt"}}),
            "loose.txt (2)");
  const std::string stored = refs()["a::loose.txt (2)"];
  EXPECT_FALSE(refs().contains("a::one.txt"));
  EXPECT_EQ(err("rename_attachment", {{"objectId", "a"}, {"from", "gone"}, {"to", "x"}}),
            files::FILE_GONE_TEXT);

  // With the same object on both sides the name comes back before anything is checked; neither the
  // object nor the file exists here.
  EXPECT_EQ(
      ok("move_attachment", {{"fromObject", "q"}, {"toObject", "q"}, {"filename", "no/such"}}),
      "no/such");
  EXPECT_EQ(err("move_attachment", {{"fromObject", "a"}, {"toObject", "b"}, {"filename", "gone"}}),
            files::FILE_GONE_TEXT);
  EXPECT_EQ(ok("move_attachment",
               {{"fromObject", "a"}, {"toObject", "b"}, {"filename", "loose.txt (2)"}}),
            "loose.txt (2)");
  EXPECT_FALSE(fs::exists(a / "loose.txt (2)"));
  // The reference moves to the new object with the same stored name, and nothing of the old keys
  // remains.
  EXPECT_EQ(refs(), (json{{"b::loose.txt (2)", stored}}));

  // A display file without a reference: removed, _refs.json left as it is.
  const std::string before = slurp(store() / "_refs.json");
  // The references are compared as text before and after, so even rewriting them in another layout
  // would fail the test.
  EXPECT_EQ(ok("delete_attachment", {{"objectId", "a"}, {"filename", "loose.txt"}}), nullptr);
  EXPECT_EQ(slurp(store() / "_refs.json"), before);
  EXPECT_EQ(err("delete_attachment", {{"objectId", "a"}, {"filename", "loose.txt"}}),
            "No such file or directory (os error 2)");
}

TEST(TrashRecord, RecordsMadeAtOnceAllStay) {
  // The media sweep and an attachment's deletion record into the same map at the same time.
  TempDir dir;
  fs::create_directories(dir.path() / "_trash");
  // Enough rounds for the two threads to overlap. Each call reads the map, adds an entry and
  // writes it back, so without a lock round the whole step one thread would overwrite entries of
  // the other.
  constexpr int PER_THREAD = 150;
  auto note = [&](char who) {
    for (int i = 0; i < PER_THREAD; ++i)
      ASSERT_TRUE(files::note_trashed(dir.path(), who + std::to_string(i), "2026-01-01T00:00:00Z"));
  };
  std::thread a(note, 'a'), b(note, 'b');
  a.join();
  b.join();
  // The names a0 to a149 and b0 to b149 are all different, so 300 entries mean that none was lost.
  EXPECT_EQ(files::read_trash_meta(dir.path()).size(), 2u * PER_THREAD);
}

TEST_F(FilesTest, TheLastReferenceSendsTheContentToTheTrash) {
  folder("a", "A");
  folder("b", "B");
  const json args{{"filename", "f.txt"}, {"base64Data", "aGk="}};
  json with_a = args, with_b = args;
  with_a["objectId"] = "a";
  with_b["objectId"] = "b";
  const std::string stored = ok("save_attachment", with_a)["hash"];
  ok("save_attachment", with_b);
  ok("delete_attachment", {{"objectId", "a"}, {"filename", "f.txt"}});
  // Object b still refers to the content, so deleting the first display file must leave the stored
  // one in place.
  EXPECT_TRUE(fs::exists(store() / stored));
  EXPECT_FALSE(fs::exists(trash() / stored));
  ok("delete_attachment", {{"objectId", "b"}, {"filename", "f.txt"}});
  // With the last reference gone the stored file is moved, not deleted, and keeps its stored name
  // in the trash.
  EXPECT_FALSE(fs::exists(store() / stored));
  EXPECT_TRUE(fs::exists(trash() / stored));
  const json meta = json::parse(slurp(trash() / "_meta.json"));
  ASSERT_TRUE(meta.contains(stored));
  // A UTC time with no fraction or one of 3, 6 or 9 digits. The sweep reads this text back to work
  // out the age, so both sides have to agree on the form.
  EXPECT_TRUE(std::regex_match(
      meta[stored].get<std::string>(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << meta;
  // The file has been in the trash for less than a day, so a retention of one day keeps it and a
  // retention of zero removes it.
  EXPECT_EQ(ok("sweep_attachment_trash", {{"retentionDays", 1}}), 0);
  EXPECT_EQ(ok("sweep_attachment_trash", {{"retentionDays", 0}}), 1);
  EXPECT_FALSE(fs::exists(trash() / stored));
  // A stored file that is not there counts as done, and it leaves no entry in the map.
  EXPECT_TRUE(files::trash_stored_file(files(), "absent.bin"));
  EXPECT_EQ(slurp(trash() / "_meta.json"), "{}");
}

// ---- Files trash --------------------------------------------------------------------------------

std::string utc_text(std::chrono::system_clock::time_point t, const char* offset = "+00:00") {
  // Fractions of a second are dropped. The offset is only appended and the digits stay UTC, so
  // another offset makes the text name a different moment.
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + offset;
}

TEST_F(FilesTest, SweepCountsWholeDaysSinceTheMove) {
  // Without a trash folder the sweep does nothing and does not create one. Once the folder exists,
  // it writes an empty map.
  EXPECT_EQ(ok("sweep_attachment_trash", {{"retentionDays", 0}}), 0);
  EXPECT_FALSE(fs::exists(trash()));
  fs::create_directories(trash());
  EXPECT_EQ(ok("sweep_attachment_trash", {{"retentionDays", 0}}), 0);
  EXPECT_EQ(slurp(trash() / "_meta.json"), "{}");

  using namespace std::chrono;
  const auto now = system_clock::now();
  struct Case {
    std::string when;
    std::int64_t days;
    bool swept;
  };
  // Age is counted in whole days, cut towards zero. A time 12 hours ahead is 0 days old and goes
  // at a retention of 0; one 25 hours ahead is -1 and goes only at -1. The digits of 23 hours ago
  // marked +02:00 mean 25 hours ago. A time that cannot be read, such as 30 February, keeps its
  // file whatever the retention.
  const Case cases[] = {
      {utc_text(now - hours(24) + minutes(1)), 1, false},
      {utc_text(now - hours(24) - seconds(1)), 1, true},
      {utc_text(now - hours(24) - seconds(1), "Z"), 1, true},
      // The offset counts: at +02:00 a time is two hours older than its digits read.
      {utc_text(now - hours(23), "+02:00"), 1, true},
      {utc_text(now - hours(25), "-02:00"), 1, false},
      {utc_text(now + hours(12)), 0, true},
      {utc_text(now + hours(25)), 0, false},
      {utc_text(now + hours(25)), -1, true},
      {utc_text(now - hours(24 * 40)), 30, true},
      {"yesterday", -100, false},
      {"2024-02-30T00:00:00+00:00", -100000, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = "f" + std::to_string(i);
    put_file(trash() / name, "x");
    // The map is replaced in each round and holds this round's file alone. Files kept from earlier
    // rounds are still in the folder but have no entry, so they are not counted.
    put_file(trash() / "_meta.json", json{{name, c.when}}.dump());
    EXPECT_EQ(ok("sweep_attachment_trash", {{"retentionDays", c.days}}), c.swept ? 1 : 0)
        << c.when << " " << c.days;
    EXPECT_EQ(fs::exists(trash() / name), !c.swept) << c.when;
    EXPECT_EQ(json::parse(slurp(trash() / "_meta.json")).contains(name), !c.swept);
  }
  // An entry whose file has gone is counted and dropped.
  put_file(trash() / "_meta.json", json{{"gone.bin", utc_text(now - hours(48))}}.dump());
  // Otherwise an entry without its file would stay in the map for good.
  EXPECT_EQ(ok("sweep_attachment_trash", {{"retentionDays", 1}}), 1);
  EXPECT_EQ(slurp(trash() / "_meta.json"), "{}");
}

// ---- Folder import and lookups ------------------------------------------------------------------

TEST_F(FilesTest, ImportTakesRegularFilesInByteOrder) {
  const fs::path src = outside("import");
  fs::create_directories(src / "sub");
  put_file(src / "b.txt", "b");
  put_file(src / "A.txt", "a");
  put_file(src / ".hidden", "h");
  put_file(src / "sub" / "deep.txt", "d");
  fs::create_symlink(src / "b.txt", src / "link.txt");
  fs::create_directories(outside("empty"));
  // With nothing to import the object is not looked up, so an unknown one is no error. The next
  // call has files to import and fails.
  EXPECT_EQ(ok("import_folder", {{"objectId", "nobody"}, {"dir", outside("empty").string()}}),
            json::array());
  EXPECT_EQ(err("import_folder", {{"objectId", "nobody"}, {"dir", src.string()}}),
            files::NO_OBJECT_FOLDER_TEXT);
  // Object a does not exist yet either, so the order of checks shows: the folder is read before
  // the object is looked up.
  EXPECT_EQ(err("import_folder", {{"objectId", "a"}, {"dir", (src / "nope").string()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(err("import_folder", {{"objectId", "a"}, {"dir", src.string() + "/../import"}}),
            files::PATH_REFUSED_TEXT);

  folder("a", "A");
  const json got = ok("import_folder", {{"objectId", "a"}, {"dir", src.string()}, {"take", true}});
  std::vector<std::string> names;
  for (const auto& m : got) names.push_back(m["name"]);
  // Byte order puts the dot (0x2E) before the capital A (0x41) and that before the small b (0x62).
  // The subfolder and the link are passed over and, as checked below, stay in the source even with
  // "take".
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "A.txt", "b.txt"}));
  EXPECT_FALSE(fs::exists(src / "A.txt"));
  EXPECT_TRUE(fs::exists(src / "sub" / "deep.txt"));
  EXPECT_TRUE(fs::is_symlink(src / "link.txt"));
}

// The import keeps the map in memory for the whole folder: what it finds there must be what a
// file-by-file store would find, both from before the import and from earlier files of it.
TEST_F(FilesTest, ImportSeesReferencesFromBeforeAndFromItself) {
  const fs::path a = folder("a", "A");
  folder("b", "B");
  const std::string kept =
      ok("save_attachment",
         {{"objectId", "b"}, {"filename", "other.txt"}, {"base64Data", "b3RoZXI="}})["hash"];
  // The data decodes to "same", the text that 1.txt gets below, so the batch meets content known
  // from before.
  const std::string old =
      ok("save_attachment",
         {{"objectId", "a"}, {"filename", "old.txt"}, {"base64Data", "c2FtZQ=="}})["hash"];
  const fs::path src = outside("batch");
  put_file(src / "1.txt", "same");  // content "a" already shows as old.txt
  put_file(src / "2.txt", "new");
  put_file(src / "3.txt", "new");  // the same content as 2.txt, stored just before
  put_file(src / "4.md", "new");   // same bytes, another extension: a stored file of its own
  put_file(src / "old.txt", "x");  // a taken display name gets the counter
  const json got = ok("import_folder", {{"objectId", "a"}, {"dir", src.string()}});
  std::vector<std::string> names;
  for (const auto& m : got) names.push_back(m["name"]);
  // One name for each source file, in order: 1.txt answers with the name its content already has,
  // and 3.txt with that of 2.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"old.txt", "2.txt", "2.txt", "4.md", "old.txt (2)"}));
  EXPECT_EQ(got[0]["hash"], old);
  EXPECT_EQ(got[1]["hash"], got[2]["hash"]);
  // The extension is part of the stored name, so equal bytes with another extension make a second
  // stored file.
  EXPECT_NE(got[1]["hash"], got[3]["hash"]);
  // Five files add only three references, because two of them found their content already shown.
  // The entry of object b must come through unchanged.
  const json want{{"a::2.txt", got[1]["hash"]},
                  {"a::4.md", got[3]["hash"]},
                  {"a::old.txt", old},
                  {"a::old.txt (2)", got[4]["hash"]},
                  {"b::other.txt", kept}};
  EXPECT_EQ(refs(), want);
  EXPECT_EQ(named_like(a, ""),
            (std::vector<std::string>{".folder-id", "2.txt", "4.md", "old.txt", "old.txt (2)"}));
}

TEST_F(FilesTest, DeleteOfADisplayFileGoneStillDropsItsReference) {
  const fs::path a = folder("a", "A");
  const std::string stored =
      ok("save_attachment",
         {{"objectId", "a"}, {"filename", "f.txt"}, {"base64Data", "aGk="}})["hash"];
  // Removes only the display file; the reference and the stored content remain for the command to
  // deal with.
  fs::remove(a / "f.txt");
  EXPECT_EQ(ok("delete_attachment", {{"objectId", "a"}, {"filename", "f.txt"}}), nullptr);
  EXPECT_EQ(refs(), json::object());
  EXPECT_FALSE(fs::exists(store() / stored));
  // It was the only reference, so the content goes to the trash just as in a normal deletion.
  EXPECT_TRUE(fs::exists(trash() / stored));
  // Neither file nor reference: the system's text, as before.
  EXPECT_EQ(err("delete_attachment", {{"objectId", "a"}, {"filename", "f.txt"}}),
            "No such file or directory (os error 2)");
}

TEST_F(FilesTest, ProjectOwnerFromFolderIdOrIndex) {
  const fs::path a = folder("a", "Owner");
  fs::create_directories(a / "proj");
  // The folder that directly holds the project decides, through its id file; a trailing slash on
  // the project path changes nothing.
  EXPECT_EQ(ok("vornproject_owner_of", {{"root", (a / "proj").string()}}), "a");
  EXPECT_EQ(ok("vornproject_owner_of", {{"root", (a / "proj").string() + "/"}}), "a");
  // The files folder has no id file and no index entry, so a project right inside it has no owner.
  EXPECT_EQ(ok("vornproject_owner_of", {{"root", (files() / "proj").string()}}), nullptr);

  // Without .folder-id the index decides, by letter case and separators folded.
  const fs::path host = outside("Host");
  fs::create_directories(host / "proj");
  json idx = index();
  // Written with other letter case and a doubled slash at the end, so the entry matches only when
  // both paths are folded before they are compared.
  idx["h"] = fs::path(host.parent_path() / "HOST").string() + "//";
  put_file(files() / "_index.json", idx.dump());
  EXPECT_EQ(ok("vornproject_owner_of", {{"root", (host / "proj").string()}}), "h");
  // Paths with no usable parent, relative ones and those with ".." get no owner. The last one
  // leads to the very folder that was found just above.
  for (const std::string& none : {std::string("/"), std::string(""), std::string("rel/proj"),
                                  (host / ".." / "Host" / "proj").string()})
    EXPECT_EQ(ok("vornproject_owner_of", {{"root", none}}), nullptr) << none;
}

TEST_F(FilesTest, PurgeRemovesDownloaderLeftoversOnce) {
  fs::create_directories(files() / "_tools" / "keep");
  put_file(files() / "_tools" / "a.tmp", "a");
  put_file(files() / "_tools" / "b.part", "b");
  fs::create_directories(files() / "_logs");
  put_file(files() / "_logs" / "downloads.log", "l");
  // Counts the three files and not the folders. _logs is removed once it is empty, while _tools
  // stays because a folder is still inside it.
  EXPECT_EQ(ok("purge_downloader_leftovers"), 3);
  EXPECT_TRUE(fs::exists(files() / "_tools" / "keep"));
  EXPECT_FALSE(fs::exists(files() / "_logs"));
  EXPECT_EQ(ok("purge_downloader_leftovers"), 0);
  fs::remove(files() / "_tools" / "keep");
  // An empty folder is removed but not counted, so the answer is 0 although _tools disappears.
  EXPECT_EQ(ok("purge_downloader_leftovers"), 0);
  EXPECT_FALSE(fs::exists(files() / "_tools"));
}

}  // namespace
