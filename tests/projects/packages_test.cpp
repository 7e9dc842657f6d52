/*
 * Covers the naming of projects, the saving of their entries as a zip package (.vornproject) or a
 * JSON document (.vornd), and the "unit_home_read" call that hands the entries to the page.
 * Entries travel as a map from name to bytes: the writers merge it into what is on disk, and the
 * readers return it. Save tests run writers at the same time or cap the file size to make a write
 * fail part way. Read tests compare the reply, and its progress events, with an answer worked out
 * separately by parsing and writing again.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/projects/project.h"
#include "src/projects/saves.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using storage::ProjectEntries;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::FileSizeLimit;
using testing_support::TestApp;
using json = jsonx::json;

ProjectEntries parse(const std::string& text) {
  auto doc = storage::parse_project_document(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : ProjectEntries{};
}

// Temporary files are known by their ".tmp" prefix; an empty result after a failed save means that
// the writer cleaned up.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().string());
  return out;
}

TEST(ProjectNames, SafeNames) {
  // Blanks are cut from the ends before dots, once: " report. " loses both, while "x ." keeps the
  // blank that its dot had covered. A name with nothing left gets the default one. The blanks
  // include the no-break and the ideographic space, but inner ones stay. Control characters and
  // those forbidden in names each become one underscore.
  const std::pair<std::string, std::string> cases[] = {
      {"a:b/c?.txt", "a_b_c_.txt"},
      {" report. ", "report"},
      {" .. ", "Задача"},
      {"", "Задача"},
      {"x .", "x "},
      {"\x01tab\there|<>\"*\\", "_tab_here______"},
      {"\u00a0Отчёт 1.2\u3000", "Отчёт 1.2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(project::safe_file_name(in), want) << in;
}

TEST(ProjectNames, FreeNamesAndInside) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "Project");
  fs::create_directories(d / "Project (2)");
  EXPECT_EQ(project::free_name(d, "Project"), d / "Project (3)");
  put_file(d / "Report.vornproject", "x");
  // The number goes after the whole name, extension included, unlike the numbered names of copied
  // media.
  EXPECT_EQ(project::free_name(d, "Report.vornproject"), d / "Report.vornproject (2)");
  fs::create_symlink(d / "gone", d / "dangling");
  // A link that leads nowhere counts as free here.
  EXPECT_EQ(project::free_name(d, "dangling"), d / "dangling");

  // The root comes first, then the path. Case is ignored, so a/b lies inside A, but a folder is
  // not inside itself, and an empty root contains nothing.
  EXPECT_TRUE(project::vornproject_inside((d / "A").string(), (d / "a" / "b").string()));
  EXPECT_FALSE(project::vornproject_inside((d / "A").string(), (d / "a").string()));
  EXPECT_FALSE(project::vornproject_inside("", (d / "a").string()));
  // A root that resolves elsewhere is compared resolved; a path that does not exist is not.
  fs::create_directories(d / "real");
  fs::create_symlink(d / "real", d / "link");
  // The root resolves to "real", while the path, which does not exist, keeps "link" in its text,
  // so the two no longer share a beginning.
  EXPECT_FALSE(project::vornproject_inside((d / "link").string(), (d / "link" / "new").string()));
  fs::create_directories(d / "real" / "old");
  EXPECT_TRUE(project::vornproject_inside((d / "link").string(), (d / "real" / "old").string()));
}

// A long name (200 Cyrillic letters and emoji, over 400 bytes) is cut between characters to what
// the file system takes, stays unique, and the project is made under it.
TEST(ProjectNames, LongNamesAreCutToWhatTheFileSystemTakes) {
  TempDir dir;
  const fs::path d = dir.path();
  std::string name;
  // Each letter takes two bytes, 380 in all, so a blunt cut at 255 bytes would fall in the middle
  // of the 128th.
  for (int i = 0; i < 190; ++i) name += "Ж";
  for (int i = 0; i < 10; ++i) name += "👩‍🎨";
  ASSERT_GT(name.size(), 255u);
  const fs::path first = project::free_name(d, name);
  const std::string leaf = first.filename().string();
  EXPECT_LE(leaf.size(), 255u);
  EXPECT_TRUE(text::is_valid_utf8(leaf)) << leaf;
  EXPECT_TRUE(name.starts_with(leaf)) << leaf;
  EXPECT_FALSE(leaf.ends_with("\u200D"));
  auto made = project::vornproject_create(d.string(), leaf, leaf, {"notes"}, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  // The folder made must be the one free_name promised, so a name that has been cut must pass
  // through creation unchanged.
  EXPECT_EQ((*made)["root"].get<std::string>(), first.string());
  EXPECT_LE(fs::path((*made)["file"].get<std::string>()).filename().string().size(), 255u);
  // The next project of that name gets a number and still fits.
  const fs::path second = project::free_name(d, name);
  // The number needs room as well, so the name has to be cut further than the first one was.
  EXPECT_TRUE(second.filename().string().ends_with(" (2)")) << second;
  EXPECT_LE(second.filename().string().size(), 255u);
  EXPECT_TRUE(project::vornproject_create(d.string(), second.filename().string(), "x", {}, true));
  // Short names are left alone; a cut that would end in blanks or dots loses them.
  EXPECT_EQ(project::fitting_name(d, "Отчёт"), "Отчёт");
  // The text is 254 bytes and would fit, but keeping 2 back leaves 253. That cut ends in " . ",
  // which is dropped, so the 250 letters remain.
  EXPECT_EQ(project::fitting_name(d, std::string(250, 'a') + " . b", 2), std::string(250, 'a'));
}

TEST(ProjectNames, PendingFiles) {
  TempDir dir;
  const std::string pkg = (dir.path() / "b.VORNPROJECT").string();
  put_file(pkg, "x");
  (void)project::take_pending();
  // The list belongs to the whole process, which is why it was emptied first. Of these arguments
  // the package alone stays, once: its extension matches in upper case, the second mention is a
  // duplicate, and missing.vornd does not exist.
  project::remember_opened(
      {"program", "-psn_0_1", pkg, pkg, (dir.path() / "missing.vornd").string()});
  project::remember_opened({"", pkg});
  // Reading the list also empties it, so the second call gets nothing.
  EXPECT_EQ(project::vornproject_pending(), std::vector<std::string>{pkg});
  EXPECT_TRUE(project::vornproject_pending().empty());
}

// Saves of one package or home that run at the same time each keep the others' entries: every
// save reads, merges and writes under the path's lock.
TEST(ProjectSaves, ConcurrentSavesKeepEachOthersEntries) {
  TempDir dir;
  constexpr int kWriters = 8;
  // One target is written as a zip and the other as a JSON document, so both ways of merging are
  // put under the same load.
  const fs::path targets[] = {dir.path() / "p.vornproject", dir.path() / "p.vornd"};
  for (const fs::path& target : targets) {
    std::vector<std::thread> writers;
    std::mutex mu;
    std::vector<std::string> errors;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        // All writers fight over manifest.json, where any of them may win, but each has an "extra"
        // entry of its own. A save that read the file before another one finished would lose that
        // entry.
        ProjectEntries mine{{"manifest.json", "{\"by\":" + std::to_string(i) + "}"},
                            {"extra/" + std::to_string(i) + ".txt", "from " + std::to_string(i)}};
        if (auto written = project::write_project_zip(target, mine); !written) {
          std::lock_guard lock(mu);
          errors.push_back(written.error());
        }
      });
    for (auto& t : writers) t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    auto read = project::read_package(target);
    ASSERT_TRUE(read) << read.error();
    for (int i = 0; i < kWriters; ++i)
      EXPECT_EQ(read->count("extra/" + std::to_string(i) + ".txt"), 1u) << target << " lost " << i;
  }

  const fs::path home = dir.path() / "home";
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      ProjectEntries mine{{"manifest.json", "{}"}, {"extra/" + std::to_string(i), "x"}};
      auto written = saves::write_unit_home(home, home / "Tour.vornproject", mine, false);
      EXPECT_TRUE(written) << written.error();
    });
  for (auto& t : writers) t.join();
  // The home was given a .vornproject path, but its document is Tour.vornd, named after the
  // package.
  ProjectEntries doc = parse(slurp(home / "Tour.vornd"));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(doc.count("extra/" + std::to_string(i)), 1u) << i;
}

TEST(ProjectSaves, FailedSavesKeepTheOldFile) {
  TempDir dir;
  const fs::path pkg = dir.path() / "p.vornproject";
  ASSERT_TRUE(project::write_project_zip(pkg, {{"manifest.json", "{\"old\":true}"}}));
  const std::string before = slurp(pkg);
  const fs::path doc = dir.path() / "d.vornd";
  ASSERT_TRUE(project::write_project_zip(doc, {{"manifest.json", "{}"}}));
  const std::string doc_before = slurp(doc);
  {
    // The limit holds inside this block alone, so the checks after it can read and write freely.
    FileSizeLimit limit(64 * 1024);
    // Random text does not deflate below the limit.
    const std::string big = testing_support::pattern(1 << 20, 7);
    std::string text;
    // The bytes are folded into 26 letters to make plain text. At about 4.7 bits a letter, 1 MiB
    // still deflates to some 600 KiB, far above the limit of 64 KiB.
    for (unsigned char c : big) text.push_back(static_cast<char>('a' + c % 26));
    auto written = project::write_project_zip(pkg, {{"manifest.json", text}});
    ASSERT_FALSE(written);
    // The system's own message must reach the caller, so that the user learns why the save failed.
    EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
    EXPECT_FALSE(project::write_project_zip(doc, {{"manifest.json", text}}));
  }
  EXPECT_EQ(slurp(pkg), before);
  EXPECT_EQ(slurp(doc), doc_before);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A backup copy that fails removes its staging folder and leaves no backup, so the next save takes
// the backup again.
TEST(ProjectSaves, FailedBackupIsTriedAgain) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path pkg = home / "Tour.vornproject";
  ASSERT_TRUE(project::write_project_zip(pkg, {{"manifest.json", "{}"}}));
  // The old document is larger than the limit set below and the package is far smaller, so it is
  // the document's backup that fails.
  put_file(home / "project.vornd", "{\"big.txt\":\"" + std::string(256 * 1024, 'x') + "\"}");
  const std::string original = slurp(home / "project.vornd");
  {
    FileSizeLimit limit(128 * 1024);
    auto written = saves::write_unit_home(home, pkg, {{"manifest.json", "{}"}}, false);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("копия «project.vornd» не сделалась: "))
        << written.error();
  }
  EXPECT_FALSE(fs::exists(home / ".vorn" / "backup.part"));
  EXPECT_FALSE(fs::exists(home / ".vorn" / "backup"));
  // Without a backup the new document must not appear either, or the next save would find a home
  // that looks already converted.
  EXPECT_FALSE(fs::exists(home / "Tour.vornd"));

  auto written = saves::write_unit_home(home, pkg, {{"manifest.json", "{}"}}, false);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(home / ".vorn" / "backup" / "project.vornd"), original);
  EXPECT_TRUE(fs::exists(home / ".vorn" / "backup" / "Tour.vornproject"));
  // The entries of the old document are carried into the new one, although this save passed a
  // manifest alone.
  EXPECT_EQ(parse(slurp(home / "Tour.vornd")).count("big.txt"), 1u);
}

// A package under a document's name (the reader takes it) stays a package through either writer:
// written as a document, its media were gone.
TEST(ProjectSaves, APackageUnderADocumentNameKeepsItsMedia) {
  TempDir dir;
  const std::string pic(4096, 'p');
  for (bool through_home : {false, true}) {
    const fs::path home = dir.path() / (through_home ? "home" : "direct");
    const fs::path doc = home / "project.vornd";
    fs::create_directories(home);
    // Written under a package name and renamed afterwards, since a new file ending in .vornd would
    // be written as a JSON document.
    auto made = project::write_project_zip(home / "x.vornproject",
                                           {{"manifest.json", "{}"}, {"media/pic.png", pic}});
    ASSERT_TRUE(made) << made.error();
    fs::rename(home / "x.vornproject", doc);
    // The save passes no media, so the picture can survive only if the writer takes it over from
    // the package on disk.
    const ProjectEntries texts{{"manifest.json", "{\"v\":2}"}};
    if (through_home) {
      auto written = saves::write_unit_home(home, doc, texts, false);
      ASSERT_TRUE(written) << written.error();
    } else {
      ASSERT_TRUE(project::write_project_zip(doc, texts));
    }
    auto read = project::read_package(doc);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("manifest.json"), "{\"v\":2}") << home;
    ASSERT_EQ(read->count("media/pic.png"), 1u) << home;
    EXPECT_EQ(read->at("media/pic.png"), pic);
  }
}

// Runs the read call through the test app and gathers its "unit-read" events. The listener holds a
// pointer to the fixture and fills the list under the lock, so tests read the list under that lock
// when a job reports.
class UnitReadEvents : public ::testing::Test {
 protected:
  TestApp app;
  TempDir dir;
  std::mutex mu;
  std::vector<json> events;
  std::uint64_t sink = 0;

  void SetUp() override {
    sink = app.shell().listen([this](std::string_view name, const json& payload) {
      if (name != "unit-read") return;
      std::lock_guard lock(mu);
      events.push_back(payload);
    });
  }
  // Members are destroyed in reverse order, the list and the lock before the app, so the listener
  // has to go first.
  void TearDown() override { app.shell().unlisten(sink); }

  shell::Reply read(const json& args) { return app.call("unit_home_read", args); }
};

TEST_F(UnitReadEvents, OneEventPerMebibyteRead) {
  const fs::path home = dir.path() / "home";
  std::string doc = "{\"manifest.json\":\"";
  // The opening part is 18 characters and the closing one 2, so the value is filled up to exactly
  // 2,500,000 bytes in all. The check of the reply takes the same 20 off again.
  doc += std::string(2'500'000 - doc.size() - 2, 'a');
  doc += "\"}";
  ASSERT_EQ(doc.size(), 2'500'000u);
  put_file(home / "project.vornd", doc);
  const std::string file = (home / "project.vornd").string();

  shell::Reply quiet = read({{"root", home.string()}, {"file", file}});
  ASSERT_TRUE(quiet.ok) << quiet.value.dump();
  // Without a job name the read reports nothing.
  EXPECT_TRUE(events.empty());

  shell::Reply loud = read({{"root", home.string()}, {"file", file}, {"job", "j1"}});
  ASSERT_TRUE(loud.ok) << loud.value.dump();
  EXPECT_EQ(loud.value["manifest.json"].get<std::string>().size(), 2'500'000u - 20);
  std::lock_guard lock(mu);
  std::vector<std::uint64_t> done;
  for (const json& e : events) {
    EXPECT_EQ(e["job"], "j1");
    EXPECT_EQ(e["total"], 2'500'000u);
    done.push_back(e["done"].get<std::uint64_t>());
  }
  // One event at the start, one at each full MiB and one at the end for the remaining 402,848
  // bytes.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 1'048'576, 2'097'152, 2'500'000}));
}

TEST_F(UnitReadEvents, HomeDocumentThatIsAPackage) {
  const fs::path home = dir.path() / "home";
  const fs::path doc = home / "project.vornd";
  ASSERT_TRUE(project::write_project_zip(home / "x.vornproject", {{"items.json", "[1]"}}));
  fs::rename(home / "x.vornproject", doc);
  const auto size = fs::file_size(doc);
  shell::Reply got = read({{"root", home.string()}, {"file", doc.string()}, {"job", "p"}});
  ASSERT_TRUE(got.ok) << got.value.dump();
  // The value stays text: "[1]" is handed over as a string and not parsed into an array.
  EXPECT_EQ(got.value, (json{{"items.json", "[1]"}}));
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 2u);
  // The total is the size of the package on disk, not of its unpacked entries.
  EXPECT_EQ(events[1], (json{{"job", "p"}, {"done", size}, {"total", size}}));
}

}  // namespace

namespace {

// What the page gets for a document: the compact writing of its parsed entries, or the refusal.
std::string reference_answer(std::string_view doc) {
  auto parsed = storage::parse_project_document(doc);
  // No real answer can equal this word, as a written object begins with a brace.
  if (!parsed) return "error";
  return jsonx::dump(project::entries_json(std::move(*parsed)));
}

TEST_F(UnitReadEvents, DocumentBytesAreTheAnswerOnlyInTheWritersOwnForm) {
  struct Case {
    std::string doc;
    bool own_form;
  };
  // The own form is the compact writing with names in byte order: z (0x7A) comes before я
  // (0xD1...), and a tab (9) before a line feed (10), although their escapes sort the other way
  // round. Spaces, needless escapes, repeated names, nested values and invalid UTF-8 all fall
  // outside it, even where the reader accepts them.
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"a":"1","b":"проект"})", true},
      {R"({"a":"\"\\\b\f\n\r\t\u0001\u001f/)" "\x7f" R"("})", true},
      {R"({"z":"","я":""})", true},                       // byte order, not letters
      {R"({"a":"","a\u0000":""})", true},                 // a prefix first
      {R"({"a\t":"","a\n":""})", true},                   // order of the decoded names
      {R"({"a\n":"","a\t":""})", false},                  // ... not of their escapes
      {R"({"b":"1","a":"2"})", false},
      {R"({"a":"1","a":"2"})", false},                    // the reader keeps the last
      {R"({ "a":"1"})", false},
      {R"({"a" :"1"})", false},
      {"{\"a\":\"1\"}\n", false},
      {"\xEF\xBB\xBF{\"a\":\"1\"}", false},               // byte-order mark
      {R"({"a":"\/"})", false},
      {R"({"a":"\u0041"})", false},
      {R"({"a":"\u001F"})", false},                       // upper-case hex
      {R"({"a":"\u000a"})", false},                       // has its two-letter escape
      {R"({"a":"\u00e9"})", false},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":1})", false},
      {R"({"a":{"b":"c"}})", false},
      {R"({"a":"1")", false},
      {R"({"a":"1"}})", false},
      {"{\"a\":\"\x01\"}", false},                        // raw control character
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":\"\xC0\x80\"}", false},                    // overlong
      {"{\"a\":\"\xED\xA0\x80\"}", false},                // surrogate
      {"{\"a\":\"\xF4\x90\x80\x80\"}", false},            // past U+10FFFF
      {"{\"a\":\"\xD1\"}", false},                        // cut short before the quote
  };
  const fs::path home = dir.path() / "home";
  const fs::path file = home / "project.vornd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(saves::is_answer_form(c.doc), c.own_form);
    put_file(file, c.doc);
    shell::Reply got = read({{"root", home.string()}, {"file", file.string()}});
    const std::string want = reference_answer(c.doc);
    if (want == "error") {
      EXPECT_FALSE(got.ok);
      EXPECT_TRUE(got.value.get<std::string>().starts_with(storage::PROJECT_DAMAGED_TEXT));
      continue;
    }
    ASSERT_TRUE(got.ok) << got.value.dump();
    ASSERT_TRUE(got.written);
    // Whichever way the reply was made, it must equal the parsed and rewritten text. A form test
    // that let through too much would send the file's bytes unchanged and fail here.
    EXPECT_EQ(got.written->text, want);
    if (c.own_form) {
      EXPECT_EQ(got.written->text, c.doc);
    }
  }
}

// Whatever the form test lets through must be the writer's own text: every writing of random
// entries passes, and a one-byte change of it passes only when it still is that writing.
TEST(AnswerForm, PassesExactlyTheWritersOwnText) {
  // The seed is fixed and the generator is defined by the standard, so a failing round comes back
  // on the next run.
  std::mt19937 rng(20240501);
  // Chosen for what the form test must get right: characters with short escapes, others with hex
  // escapes, letters of several bytes, and signs that could be taken for JSON structure inside a
  // string.
  const std::vector<std::string> atoms = {"a", "z", "я", "\"", "\\", "/", "\n", "\t", "\b", "\f",
                                          "\r", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
                                          "€", "😀", " ", "{", "}", ":", ","};
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += atoms[rng() % atoms.size()];
    return s;
  };
  int mutated_passes = 0;
  for (int round = 0; round < 400; ++round) {
    ProjectEntries entries;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) entries[text()] = text();
    const std::string doc = jsonx::dump(project::entries_json(ProjectEntries(entries)));
    ASSERT_TRUE(saves::is_answer_form(doc)) << doc;
    std::optional<std::string> manifest;
    ASSERT_TRUE(saves::is_answer_form(doc, &manifest));
    // No mix of these atoms can spell manifest.json, so no manifest may be reported.
    EXPECT_FALSE(manifest);
    for (int k = 0; k < 8 && doc.size() > 2; ++k) {
      std::string changed = doc;
      // The new byte may equal the old one or give another valid text, so some changed documents
      // rightly pass and are then compared in full.
      changed[rng() % changed.size()] = static_cast<char>(rng() % 256);
      if (!saves::is_answer_form(changed)) continue;
      ++mutated_passes;
      EXPECT_EQ(reference_answer(changed), changed);
    }
  }
  EXPECT_GT(mutated_passes, 0);  // the changes did reach the comparison
}

TEST(AnswerForm, ManifestTextIsDecoded) {
  // The manifest is JSON inside a JSON string, so its quotes and its \n are escaped a second time
  // in the document. Decoding must undo one level exactly and leave the backslash and the n as two
  // characters.
  const std::string manifest = R"({"id":"t","savedAt":"2024\n05"})";
  const std::string doc = jsonx::dump(project::entries_json({{"items.json", "[]"}, {"manifest.json", manifest}}));
  std::optional<std::string> got;
  ASSERT_TRUE(saves::is_answer_form(doc, &got));
  EXPECT_EQ(got, manifest);
}

TEST_F(UnitReadEvents, BoundReadOfAHomeInTheWritersForm) {
  const fs::path home = dir.path() / "home";
  const fs::path pkg = dir.path() / "elsewhere" / "Tour.vornproject";
  const ProjectEntries mine = {{"items.json", "[\"home\"]"},
                               {"manifest.json", R"({"id":"t","savedAt":"2024-05-02"})"}};
  const std::string doc = storage::project_document_bytes(mine);
  // Makes sure the home is in the form whose bytes can serve as the answer, so the reads below
  // test the choice between home and package on that path.
  ASSERT_TRUE(saves::is_answer_form(doc));
  put_file(home / "Tour.vornd", doc);
  struct Case {
    std::string manifest;
    bool package;
  };
  // The home was saved on 2024-05-02 under the id "t". With the same id the package wins only when
  // it is newer; an equal date keeps the home. Another id makes it a different project and it wins
  // even with an older date, while a package without an id loses even with a later one.
  const std::vector<Case> cases = {
      {R"({"id":"t","savedAt":"2024-05-03"})", true},
      {R"({"id":"t","savedAt":"2024-05-01"})", false},
      {R"({"id":"t","savedAt":"2024-05-02"})", false},
      {R"({"id":"other","savedAt":"2000"})", true},
      {R"({"savedAt":"2030"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const ProjectEntries theirs = {{"items.json", "[\"package\"]"}, {"manifest.json", c.manifest}};
    fs::create_directories(pkg.parent_path());
    ASSERT_TRUE(project::write_project_zip(pkg, theirs));
    shell::Reply got = read({{"root", home.string()}, {"file", pkg.string()}, {"bind", true}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value, project::entries_json(ProjectEntries(c.package ? theirs : mine)));
    // Without "bind" the home's document answers in every case, byte for byte, whatever the
    // package says.
    shell::Reply plain = read({{"root", home.string()}, {"file", pkg.string()}});
    ASSERT_TRUE(plain.written);
    EXPECT_EQ(plain.written->text, doc);
  }
}

}  // namespace
