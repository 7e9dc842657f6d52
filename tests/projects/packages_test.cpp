#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "src/core/fileio.h"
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

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().string());
  return out;
}

TEST(ProjectNames, SafeNames) {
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
  EXPECT_EQ(project::free_name(d, "Report.vornproject"), d / "Report.vornproject (2)");
  fs::create_symlink(d / "gone", d / "dangling");
  EXPECT_EQ(project::free_name(d, "dangling"), d / "dangling");

  EXPECT_TRUE(project::vornproject_inside((d / "A").string(), (d / "a" / "b").string()));
  EXPECT_FALSE(project::vornproject_inside((d / "A").string(), (d / "a").string()));
  EXPECT_FALSE(project::vornproject_inside("", (d / "a").string()));
  // A root that resolves elsewhere is compared resolved; a path that does not exist is not.
  fs::create_directories(d / "real");
  fs::create_symlink(d / "real", d / "link");
  EXPECT_FALSE(project::vornproject_inside((d / "link").string(), (d / "link" / "new").string()));
  fs::create_directories(d / "real" / "old");
  EXPECT_TRUE(project::vornproject_inside((d / "link").string(), (d / "real" / "old").string()));
}

TEST(ProjectNames, PendingFiles) {
  TempDir dir;
  const std::string pkg = (dir.path() / "b.VORNPROJECT").string();
  put_file(pkg, "x");
  (void)project::take_pending();
  project::remember_opened(
      {"program", "-psn_0_1", pkg, pkg, (dir.path() / "missing.vornd").string()});
  project::remember_opened({"", pkg});
  EXPECT_EQ(project::vornproject_pending(), std::vector<std::string>{pkg});
  EXPECT_TRUE(project::vornproject_pending().empty());
}

// Saves of one package or home that run at the same time each keep the others' entries: every
// save reads, merges and writes under the path's lock.
TEST(ProjectSaves, ConcurrentSavesKeepEachOthersEntries) {
  TempDir dir;
  constexpr int kWriters = 8;
  const fs::path targets[] = {dir.path() / "p.vornproject", dir.path() / "p.vornd"};
  for (const fs::path& target : targets) {
    std::vector<std::thread> writers;
    std::mutex mu;
    std::vector<std::string> errors;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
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
    FileSizeLimit limit(64 * 1024);
    // Random text does not deflate below the limit.
    const std::string big = testing_support::pattern(1 << 20, 7);
    std::string text;
    for (unsigned char c : big) text.push_back(static_cast<char>('a' + c % 26));
    auto written = project::write_project_zip(pkg, {{"manifest.json", text}});
    ASSERT_FALSE(written);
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
  EXPECT_FALSE(fs::exists(home / "Tour.vornd"));

  auto written = saves::write_unit_home(home, pkg, {{"manifest.json", "{}"}}, false);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(home / ".vorn" / "backup" / "project.vornd"), original);
  EXPECT_TRUE(fs::exists(home / ".vorn" / "backup" / "Tour.vornproject"));
  EXPECT_EQ(parse(slurp(home / "Tour.vornd")).count("big.txt"), 1u);
}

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
  void TearDown() override { app.shell().unlisten(sink); }

  shell::Reply read(const json& args) { return app.call("unit_home_read", args); }
};

TEST_F(UnitReadEvents, OneEventPerMebibyteRead) {
  const fs::path home = dir.path() / "home";
  std::string doc = "{\"manifest.json\":\"";
  doc += std::string(2'500'000 - doc.size() - 2, 'a');
  doc += "\"}";
  ASSERT_EQ(doc.size(), 2'500'000u);
  put_file(home / "project.vornd", doc);
  const std::string file = (home / "project.vornd").string();

  shell::Reply quiet = read({{"root", home.string()}, {"file", file}});
  ASSERT_TRUE(quiet.ok) << quiet.value.dump();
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
  EXPECT_EQ(got.value, (json{{"items.json", "[1]"}}));
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (json{{"job", "p"}, {"done", size}, {"total", size}}));
}

}  // namespace
