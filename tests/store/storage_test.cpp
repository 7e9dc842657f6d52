/*
 * Exercises atomic file writing, the recorded storage root, the scope of loadable files, user
 * folders and file dialogs, first through direct calls and later through commands sent to a
 * TestApp. Much of what it checks is process-wide: environment variables, umask, working folder,
 * action log and the shared asset scope. Tests that need their own HOME therefore declare Homes
 * before TestApp, so the app is destroyed first and the variables are put back afterwards.
 * Expected error texts are compared in full in many places, so a change of wording shows up here
 * as well as a change of behaviour.
 */
#include "src/store/storage.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "src/shell/asset_scope.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/platform/paths.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using storage::json;
using testing_support::TempDir;
using testing_support::TestApp;


// Looks only at the entries directly in dir, not in its subfolders. Callers pass the folder that
// holds the write target, since that is where a leftover would be.
int temp_files(const fs::path& dir) {
  int n = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test: ".tmpabc" counts
  // and "x.tmp" does not.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp", 0) == 0) ++n;
  return n;
}

// Uses lstat so that a symbolic link reports its own type instead of its target's, which the link
// test relies on. The struct starts zeroed, so a path that cannot be examined gives 0 and matches
// none of the expected rights.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode;
}

// Writes the same target three times: empty, large, and over a file whose rights were changed in
// between.
TEST(AtomicWrite, WritesWholeContentWithFreshFileRights) {
  TempDir d;
  fs::path target = d.path() / "a" / "b" / "c.json";
  // Neither "a" nor "b" exists yet, so the write has to make the parent folders as well, and empty
  // content must still produce a file.
  ASSERT_TRUE(storage::atomic_write(target, std::string_view("")));
  EXPECT_EQ(fs::file_size(target), 0u);
  // 3 << 20 is 3145728 bytes, enough that a write cut short would show in the comparison.
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(storage::atomic_write(target, big));
  EXPECT_EQ(slurp(target), big);
  EXPECT_EQ(mode_of(target) & 0777, 0600u);
  // Gives the old file rights other than 0600, so the next check can tell rights set afresh from
  // rights carried over.
  chmod(target.c_str(), 0644);
  ASSERT_TRUE(storage::atomic_write(target, std::string_view("new")));
  EXPECT_EQ(mode_of(target) & 0777, 0600u);
  EXPECT_EQ(temp_files(target.parent_path()), 0);
}

// Shared means 0666 with the umask bits taken away: 0666 less 022 is 0644, and 0666 less 077 is
// 0600. Private stays 0600 under both masks tried, even 000.
TEST(AtomicWrite, SharedFilesGetTheUsualRightsLessTheUmask) {
  TempDir d;
  struct Case {
    unsigned mask;
    storage::Rights rights;
    unsigned want;
  } cases[] = {
      {022, storage::Rights::Shared, 0644},  {002, storage::Rights::Shared, 0664},
      {077, storage::Rights::Shared, 0600},  {000, storage::Rights::Shared, 0666},
      {000, storage::Rights::Private, 0600}, {022, storage::Rights::Private, 0600},
  };
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so a guard inside the loop body holds it for one
    // case at a time.
    testing_support::ScopedUmask mask(c.mask);
    fs::path target = d.path() / "out.bin";
    // Writing over an older file with other rights gives the fresh file's rights.
    put_file(target, "old");
    // chmod is not subject to the umask, so the old file has exactly 0640 in every case, a value
    // no case expects as its result.
    chmod(target.c_str(), 0640);
    ASSERT_TRUE(storage::atomic_write(target, std::string_view("new"), {}, c.rights));
    EXPECT_EQ(mode_of(target) & 0777, c.want) << std::oct << c.mask;
    EXPECT_EQ(slurp(target), "new");
  }
  EXPECT_EQ(temp_files(d.path()), 0);
}

// The result is an errno value with 0 for success, so callers can tell a missing folder from a
// path that is no folder.
TEST(AtomicWrite, SyncFolderAnswersTheErrorNumber) {
  TempDir d;
  put_file(d.path() / "file", "x");
  EXPECT_EQ(storage::sync_folder(d.path()), 0);
  EXPECT_EQ(storage::sync_folder(d.path() / "missing"), ENOENT);
  EXPECT_EQ(storage::sync_folder(d.path() / "file"), ENOTDIR);
}

// Covers both kinds of link. The name given as the target must end up on a new file, while the
// file it used to share or point to keeps its content.
TEST(AtomicWrite, ReplacesLinksInsteadOfWritingThroughThem) {
  TempDir d;
  fs::path real = d.path() / "real.txt";
  std::ofstream(real) << "keep";
  fs::path link = d.path() / "link.txt";
  fs::create_symlink(real, link);
  ASSERT_TRUE(storage::atomic_write(link, std::string_view("mine")));
  // mode_of does not follow links, so a regular file here means the link itself was replaced.
  EXPECT_TRUE(S_ISREG(mode_of(link)));
  EXPECT_EQ(slurp(real), "keep");
  EXPECT_EQ(slurp(link), "mine");

  // A hard link is a second name for the same file, so writing in place would change real.txt too.
  // It still reads "keep" only if "hard.txt" now names a different file.
  fs::path hard = d.path() / "hard.txt";
  fs::create_hard_link(real, hard);
  ASSERT_TRUE(storage::atomic_write(hard, std::string_view("other")));
  EXPECT_EQ(slurp(real), "keep");
}

// Three targets that cannot be written: an existing folder, a path without a parent, and a path
// below a regular file.
TEST(AtomicWrite, FailuresLeaveTargetAndNoTemporaryFile) {
  TempDir d;
  fs::path folder = d.path() / "folder";
  // The subfolder makes the target a folder with content, so the test can also see that the failed
  // write removed nothing from it.
  fs::create_directories(folder / "inside");
  auto r = storage::atomic_write(folder, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(temp_files(d.path()), 0);

  // "/" and "" have no parent folder in which a temporary file could be placed, so both get the
  // function's own message instead of a system error.
  auto root = storage::atomic_write("/", std::string_view("x"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "write target has no parent directory");
  EXPECT_EQ(storage::atomic_write("", std::string_view("x")).error(),
            "write target has no parent directory");

  fs::path file = d.path() / "plain";
  std::ofstream(file) << "x";
  // "plain" is a regular file and cannot serve as a folder, which gives ENOTDIR, number 20. Only
  // that number is checked, so the rest of the message may vary.
  auto under_file = storage::atomic_write(file / "child.json", std::string_view("x"));
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().find("(os error 20)"), std::string::npos) << under_file.error();
}

// The outcome of an atomic write made as a user other than root, who cannot write everywhere:
// as root, the write runs in a child process that has dropped to nobody first.
std::string write_unprivileged(const fs::path& target) {
  // Folds success and failure into one string, because a string is what the child can send back
  // through the pipe.
  auto attempt = [&] {
    auto r = storage::atomic_write(target, std::string_view("x"));
    return r ? std::string("written") : r.error();
  };
  // Another user is already bound by folder rights, so no child is needed.
  if (geteuid() != 0) return attempt();
  // The child works on its own copy of memory after fork, so its result has to travel through a
  // pipe.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    // The order matters: groups go first, then the group id, then the user id, because a process
    // that has given up root may no longer change its groups. The && chain runs the attempt only
    // when all three steps worked; otherwise the caller gets a text that matches no expected
    // error.
    std::string out = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                              setresuid(65534, 65534, 65534) == 0
                          ? attempt()
                          : "could not become nobody";
    (void)!write(fds[1], out.data(), out.size());
    // _exit leaves at once, without exit handlers or flushing output buffers copied from the
    // parent. Returning instead would let a second process carry on with the test run.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report the end of the data and the
  // loop below would wait forever.
  close(fds[1]);
  std::string out;
  char buf[512];
  // A read of 0 means the child has closed its end. An interrupted read is tried again, and any
  // other error ends the loop with what has arrived so far.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Also collects the child so that it does not stay behind as a zombie. A crash or non-zero exit
  // puts a prefix on the text, so it cannot pass for a real result.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + out;
  return out;
}

// The error has to name the temporary file that could not be created, not the "x.json" that was
// asked for.
TEST(AtomicWrite, UnwritableFolderNamesTheTemporaryPath) {
  TempDir d;
  fs::path ro = d.path() / "ro";
  fs::create_directories(ro);
  // Readable and searchable by all, so only the missing write right stops the write.
  chmod(d.path().c_str(), 0755);
  // 0555 lets everyone list and enter the folder but gives nobody, the owner included, the right
  // to create files in it.
  chmod(ro.c_str(), 0555);
  std::string error = write_unprivileged(ro / "x.json");
  // Write access comes back before the first assertion, since a failed ASSERT leaves the test at
  // once and the folder still has to be removable.
  chmod(ro.c_str(), 0700);
  // Stops in the middle of the quoted path, because what follows ".tmp" differs from run to run
  // and is checked by shape below.
  const std::string head = "Permission denied (os error 13) at path \"" + (ro / ".tmp").string();
  ASSERT_EQ(error.rfind(head, 0), 0u) << error;
  std::string rest = error.substr(head.size());
  ASSERT_EQ(rest.size(), 7u) << error;  // six letters or digits of the temporary name, then "
  // The parameter is unsigned char because isalnum is undefined for negative values, which a plain
  // char can hold. The range stops before the last character, the closing quote.
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end() - 1, [](unsigned char c) { return std::isalnum(c); }))
      << error;
  EXPECT_EQ(rest.back(), '"') << error;
  EXPECT_TRUE(fs::is_empty(ro));
}

TEST(AtomicWrite, SkipsTemporaryNamesThatExist) {
  TempDir d;
  // Occupy a good share of names of the same shape; writes must keep finding free ones.
  for (int i = 0; i < 200; ++i)
    std::ofstream(d.path() / (".tmp" + std::string(6, 'a' + i % 26) + std::to_string(i)));
  // All fifty writes go to one target, so besides succeeding each time, the last value must be the
  // one left.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(storage::atomic_write(d.path() / "t", std::to_string(i)));
  EXPECT_EQ(slurp(d.path() / "t"), "49");
}

// Reads a file over and over while another thread replaces it. Each read must give one of the two
// bodies in full.
TEST(AtomicWrite, ReaderNeverSeesAPartialFile) {
  TempDir d;
  fs::path target = d.path() / "doc.json";
  // Both bodies are 1 MiB long and made of one letter each, so a short read or a mixture of the
  // two equals neither.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // Puts a complete file in place before the thread starts, so the first read cannot find the
  // target missing.
  ASSERT_TRUE(storage::atomic_write(target, a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds write b and odd ones a, so the first round already changes the content and each
    // later one changes it again.
    for (int i = 0; i < 40; ++i) (void)storage::atomic_write(target, i % 2 ? a : b);
    // Set only after the last replacement, which keeps the reader going for as long as the writer
    // is at work.
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    std::string s = slurp(target);
    ASSERT_TRUE(s == a || s == b) << "partial content of " << s.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Without at least one read the loop above would have proved nothing.
  EXPECT_GT(reads, 0);
}

// ---- Storage root ------------------------------------------------------------------------------


// HOME and the XDG folders in a temporary folder for the test's length.
class Homes {
 public:
  // The old values are saved before anything is changed. Only the ".config" folder is made; the
  // data folder is merely named, so code that writes there has to create it.
  Homes() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // getenv returns a pointer into the environment, which later setenv calls may invalidate, so
      // the text is copied. nullopt records a variable that was unset, as distinct from one that
      // was empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(home() / ".config");
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    // With this variable unset, the configuration folder falls back to ".config" under HOME, where
    // a test can place its user-dirs file.
    unsetenv("XDG_CONFIG_HOME");
  }
  // The body runs before the members are destroyed, so the variables stop pointing into the
  // temporary folder before that folder goes away.
  ~Homes() {
    for (const auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  fs::path home() const { return dir_.path() / "home"; }
  // Must match the path the storage code derives from XDG_DATA_HOME, since tests both plant a
  // record here and read back what was written.
  fs::path config() const { return dir_.path() / "data" / "com.mavrel.quorbapp" / "config.json"; }
  fs::path temp() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The newest action-log notes of one name.
std::vector<actionlog::Entry> notes_named(std::string_view name) {
  // Keeps the order of the snapshot, and callers take back() as the latest note. The log may still
  // hold notes from earlier tests in the same run, so callers look at the last entry and not at
  // the count.
  std::vector<actionlog::Entry> out;
  for (auto& e : actionlog::snapshot())
    if (e.name == name) out.push_back(e);
  return out;
}

// A record that cannot be accepted reads the same as no record at all: no root, and no error.
// Unknown keys and trailing blanks are tolerated, while a repeated key is refused instead of
// picking "/a" or "/b".
TEST(StorageConfig, ReadsOnlyAWellFormedRecord) {
  struct Case {
    const char* what;
    // nullopt means that no file is written for the case, while an empty string writes a file of
    // zero bytes.
    std::optional<std::string> file;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"null root", R"({"storage_root": null})", std::nullopt},
      {"root", "{\n  \"storage_root\": \"/r\"\n}", "/r"},
      {"extra keys", R"({"theme": 1, "storage_root": "/r", "x": [true]})", "/r"},
      {"empty text", R"({"storage_root": ""})", ""},
      {"blanks after", "{\"storage_root\": \"/r\"} \n\t", "/r"},
      {"garbage after", R"({"storage_root": "/r"} x)", std::nullopt},
      {"repeated key", R"({"storage_root": "/a", "storage_root": "/b"})", std::nullopt},
      {"wrong type", R"({"storage_root": 5})", std::nullopt},
      {"not an object", R"(["/r"])", std::nullopt},
      {"not UTF-8", "{\"storage_root\": \"/r\xff\"}", std::nullopt},
      {"malformed", R"({"storage_root": "/r")", std::nullopt},
  };
  Homes homes;
  for (const auto& c : cases) {
    // Clears what the previous case left, so that "missing" tests a missing file. Removing a file
    // that is not there is no error.
    fs::remove(homes.config());
    if (c.file) {
      fs::create_directories(homes.config().parent_path());
      put_file(homes.config(), *c.file);
    }
    EXPECT_EQ(storage::read_config().storage_root, c.root) << c.what;
    // Only an absent root becomes JSON null. An empty text in the record comes back as an empty
    // text.
    EXPECT_EQ(storage::get_storage_root(), c.root ? json(*c.root) : json(nullptr)) << c.what;
  }
}

// Fixes the bytes of the record: two spaces of indent, no newline at the end, letters outside
// ASCII written as they are, quotes escaped. A root that is not set keeps its key with the value
// null.
TEST(StorageConfig, WritesTheRecordInItsLayout) {
  Homes homes;
  ASSERT_TRUE(storage::write_config({"/Users/я/\"data\""}));
  EXPECT_EQ(slurp(homes.config()), "{\n  \"storage_root\": \"/Users/я/\\\"data\\\"\"\n}");
  ASSERT_TRUE(storage::write_config({std::nullopt}));
  EXPECT_EQ(slurp(homes.config()), "{\n  \"storage_root\": null\n}");
  EXPECT_EQ(temp_files(homes.config().parent_path()), 0);
}

// Follows a first pick from an absent folder to the laid-out tree, the record, the asset scope and
// the log note, then picks a second root that already has an index.
TEST(StorageRoot, InitLaysOutANewRootAndRecordsIt) {
  Homes homes;
  TestApp app;
  // Neither "new" nor "root" exists, so the command has to create the whole path.
  const fs::path root = homes.temp() / "new" / "root";
  auto r = app.call("init_storage_root", json{{"path", root.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  for (const char* dir : {"backups", "files", "files/_media"})
    EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
  EXPECT_EQ(slurp(root / "files" / "_index.json"), "{}");
  // A file of this name must not remain in the user's folder once the command is done.
  EXPECT_FALSE(fs::exists(root / ".vorn-write-check.tmp"));
  EXPECT_EQ(app.call("get_storage_root").value, root.string());
  EXPECT_TRUE(shell::asset_scope().contains(root / "files" / "_index.json"));
  auto notes = notes_named("storage.pick");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().detail, "result=ok");
  // Success leaves the flag unset instead of true; the failing test below expects false.
  EXPECT_EQ(notes.back().ok, std::nullopt);

  // Again, on a root whose index exists: the index keeps its content.
  const fs::path other = homes.temp() / "other";
  // Only "files" is made by hand, so this root is half laid out when the command meets it.
  fs::create_directories(other / "files");
  put_file(other / "files" / "_index.json", R"({"a":"b"})");
  ASSERT_TRUE(app.call("init_storage_root", json{{"path", other.string()}}).ok);
  EXPECT_EQ(slurp(other / "files" / "_index.json"), R"({"a":"b"})");
  EXPECT_EQ(app.call("get_storage_root").value, other.string());
  // The old root stays loadable for the rest of the run.
  EXPECT_TRUE(shell::asset_scope().contains(root / "backups"));
}

TEST(StorageRoot, AFailedInitKeepsTheRecordedRoot) {
  Homes homes;
  TestApp app;
  const fs::path good = homes.temp() / "good";
  ASSERT_TRUE(app.call("init_storage_root", json{{"path", good.string()}}).ok);
  // The raw bytes are kept, so the later comparison also notices a record that was rewritten with
  // different formatting.
  const std::string before = slurp(homes.config());

  // A regular file cannot hold the folders of a root, which makes the command fail with ENOTDIR.
  const fs::path file = homes.temp() / "plain-file";
  put_file(file, "x");
  auto r = app.call("init_storage_root", json{{"path", file.string()}});
  EXPECT_FALSE(r.ok);
  // The system's words come with the folder they are about and what to do.
  EXPECT_EQ(r.value, storage::root_failed_text(file.string(), "Not a directory (os error 20)"));
  EXPECT_NE(r.value.get<std::string>().find("«" + file.string() + "»"), std::string::npos);
  EXPECT_EQ(slurp(homes.config()), before);
  auto notes = notes_named("storage.pick");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().detail, "result=fail");
  // A failure is marked explicitly, unlike a success, whose flag stays unset.
  EXPECT_EQ(notes.back().ok, false);
}

// A relative root would resolve against the folder the program happens to start in: the same
// record would name another folder on the next start. It is refused before anything is made.
TEST(StorageRoot, ARelativeRootIsRefusedAndNothingIsMade) {
  Homes homes;
  TestApp app;
  const fs::path good = homes.temp() / "good";
  ASSERT_TRUE(app.call("init_storage_root", json{{"path", good.string()}}).ok);
  // A good root is recorded first, so the test can show that the refusals leave it in place.
  const std::string before = slurp(homes.config());
  const fs::path work = homes.temp() / "work";
  fs::create_directories(work);
  // The working folder is shared by the whole process, so it is saved here and put back after the
  // loop.
  const fs::path cwd = fs::current_path();
  fs::current_path(work);
  // "~/Vorn" counts as relative too, because the tilde is an ordinary character unless a shell
  // expands it. The empty path is refused with the same text builder as the others.
  for (const char* path : {"myvorn", "~/Vorn", "./x", "../x", ""}) {
    auto r = app.call("init_storage_root", json{{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.value, storage::relative_root_text(path)) << path;
    auto notes = notes_named("storage.pick");
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().detail, "result=fail");
  }
  const bool empty = fs::is_empty(work);
  fs::current_path(cwd);
  EXPECT_TRUE(empty) << "a relative root was laid out in the working folder";
  // "../x" taken from the working folder would land beside it, where the emptiness check on "work"
  // cannot see it.
  EXPECT_FALSE(fs::exists(homes.temp() / "x"));
  EXPECT_EQ(slurp(homes.config()), before);
  EXPECT_EQ(app.call("get_storage_root").value, good.string());
  EXPECT_NE(storage::relative_root_text("myvorn").find("«myvorn»"), std::string::npos);
}

// A grant needs an existing file, reached directly or through a link. A folder gets the same
// message as a missing file.
TEST(StorageRoot, AllowAssetPathTakesOnlyFiles) {
  Homes homes;
  TestApp app;
  const fs::path file = homes.temp() / "picture.png";
  put_file(file, "png");
  fs::create_symlink(file, homes.temp() / "link.png");
  EXPECT_EQ(app.call("allow_asset_path", json{{"path", file.string()}}).value, nullptr);
  EXPECT_TRUE(shell::asset_scope().contains(file));
  EXPECT_EQ(
      app.call("allow_asset_path", json{{"path", (homes.temp() / "link.png").string()}}).value,
      nullptr);

  struct Case {
    std::string path;
    std::string error;
  };
  const std::string folder = homes.temp().string();
  const std::string missing = (homes.temp() / "missing.png").string();
  // Leads to the picture that was just granted, but through "..", so it shows that the spelling of
  // the path is what gets refused.
  const std::string dotted = (homes.temp() / "home" / ".." / "picture.png").string();
  const Case cases[] = {
      {folder, "файла нет: " + folder},
      {missing, "файла нет: " + missing},
      {dotted, "asset scope refuses \"..\" in " + dotted},
  };
  for (const auto& c : cases) {
    auto r = app.call("allow_asset_path", json{{"path", c.path}});
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value, c.error);
  }
  // The plain path to the same file is in the scope by now, yet the spelling with ".." must still
  // not be found.
  EXPECT_FALSE(shell::asset_scope().contains(dotted));
}

// Uses a scope of its own instead of the shared one, so grants made by other tests cannot affect
// the answers.
TEST(AssetScope, ContainsOnlyWhatWasGranted) {
  TempDir d;
  shell::AssetScope scope;
  const fs::path root = d.path() / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(d.path() / "outside");
  put_file(d.path() / "outside" / "secret", "s");
  // Lies inside the granted folder by name but leads to a file outside it, so comparing names
  // alone would let it through.
  fs::create_symlink(d.path() / "outside" / "secret", root / "escape");
  ASSERT_TRUE(scope.allow_directory(root));
  // "single" is never created: a file can be granted before it exists.
  ASSERT_TRUE(scope.allow_file(d.path() / "single"));
  EXPECT_FALSE(scope.allow_directory("relative/dir"));

  struct Case {
    fs::path path;
    bool inside;
  };
  // "single2" and "rootx" begin with the same letters as granted paths, so they fail only if whole
  // path components are compared. "sub/a.png" does not exist and still counts as inside.
  const Case cases[] = {
      {root, true},
      {root / "sub" / "a.png", true},
      {d.path() / "single", true},
      {d.path() / "single2", false},
      {d.path() / "rootx" / "a", false},
      {root / ".." / "outside" / "secret", false},
      {root / "escape", false},
      {"root/sub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.contains(c.path), c.inside) << c.path;
}

// ---- Places and pickers
// ---------------------------------------------------------------------------

TEST(Places, DrivesListEveryEntrySortedByBytes) {
  TempDir d;
  const fs::path a = d.path() / "media", b = d.path() / "mnt";
  fs::create_directories(a / "B");
  fs::create_directories(a / "A");
  fs::create_directories(b / "usb");
  put_file(b / "a-file", "");
  // The target does not exist. A broken link is listed all the same, by its own name.
  fs::create_symlink("/nowhere", a / "link");
  // The byte 0xFF is not valid UTF-8, so the listed name carries the replacement character, EF BF
  // BD, in its place.
  put_file(a / "bad\xff", "");
  // "/" comes first and the missing folder is passed over without an error. Byte order puts
  // capitals before small letters: "A", "B", "bad", "link".
  EXPECT_EQ(storage::drives_in({a, d.path() / "missing", b}),
            (std::vector<std::string>{"/", (a / "A").string(), (a / "B").string(),
                                      (a / "bad\xEF\xBF\xBD").string(), (a / "link").string(),
                                      (b / "a-file").string(), (b / "usb").string()}));
  EXPECT_EQ(storage::drives_in({d.path() / "missing"}), std::vector<std::string>{"/"});
}

// The file text and the home folder are both passed in, so neither the environment nor the disk
// plays a part. A relative value is treated like a key that is not there.
TEST(Places, UserFoldersComeFromUserDirsWithHomeExpanded) {
  const fs::path home = "/home/u";
  const std::string file =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/down loads\"\n"
      "XDG_MUSIC_DIR=\"$HOME\"\n"
      "XDG_VIDEOS_DIR=\"relative\"\n";
  struct Case {
    const char* key;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR", home / "Рабочий стол"},
      {"XDG_DOWNLOAD_DIR", fs::path("/data/down loads")},
      {"XDG_MUSIC_DIR", home},
      {"XDG_VIDEOS_DIR", std::nullopt},
      {"XDG_PICTURES_DIR", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::xdg_user_dir(file, c.key, home), c.want) << c.key;
}

// An absolute value from the environment wins, then an absolute one from the password entry. Null,
// empty and relative values are passed over alike, and with neither usable there is no home.
TEST(Places, HomeIsAnAbsolutePathFromTheEnvironmentOrThePasswordDatabase) {
  struct Case {
    const char* env;
    const char* pw;
    std::optional<fs::path> want;
  } cases[] = {
      {"/home/e", "/home/p", fs::path("/home/e")},
      {nullptr, "/home/p", fs::path("/home/p")},
      {"", "/home/p", fs::path("/home/p")},
      {"relative", "/home/p", fs::path("/home/p")},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
      {"relative", "also/relative", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::home_from(c.env, c.pw), c.want)
        << (c.env ? c.env : "(unset)") << " / " << (c.pw ? c.pw : "(none)");
}

TEST(Places, OnlyAnAbsoluteXdgFolderCounts) {
  // A relative value would put the program's data wherever it happened to start.
  const char* was = std::getenv("XDG_CACHE_HOME");
  // Copied before the loop, since setenv may invalidate the pointer that getenv gave.
  const std::optional<std::string> kept = was ? std::optional<std::string>(was) : std::nullopt;
  // The fallback folder, worked out before the variable is touched. Refused values must lead back
  // to exactly this path.
  const fs::path usual = platform::home_dir() / ".cache" / platform::BUNDLE_ID;
  struct Case {
    const char* value;
    std::optional<fs::path> dir;
  } cases[] = {
      {"/var/cache/u", fs::path("/var/cache/u")},
      {"", std::nullopt},
      {"cache", std::nullopt},
      {"./cache", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("XDG_CACHE_HOME", c.value, 1);
    EXPECT_EQ(platform::xdg_dir("XDG_CACHE_HOME"), c.dir) << c.value;
    // "/var/cache/u" gives that folder plus the bundle id, while "cache" gives the same path as if
    // the variable were not set.
    EXPECT_EQ(platform::cache_dir(), c.dir ? *c.dir / platform::BUNDLE_ID : usual) << c.value;
  }
  if (kept) ::setenv("XDG_CACHE_HOME", kept->c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
}

// Without a home, entries that need $HOME become null, but an absolute entry such as "/data/desk"
// is still given. With a home and no file, the defaults are "Desktop" and "Downloads" below it.
TEST(Places, WithoutAHomeTheUserFoldersAreNull) {
  const std::string none;
  const std::string under_home = "XDG_DESKTOP_DIR=\"$HOME/Стол\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n";
  const std::string absolute = "XDG_DESKTOP_DIR=\"/data/desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/d\"\n";
  struct Case {
    std::optional<fs::path> home;
    // Points at one of the named texts above, which have to outlive the table.
    const std::string* dirs;
    json want;
  } cases[] = {
      {std::nullopt, &none, {{"desktop", nullptr}, {"downloads", nullptr}, {"home", nullptr}}},
      {std::nullopt, &under_home, {{"desktop", nullptr}, {"downloads", nullptr}, {"home", nullptr}}},
      {std::nullopt, &absolute, {{"desktop", "/data/desk"}, {"downloads", nullptr}, {"home", nullptr}}},
      {fs::path("/h"), &none, {{"desktop", "/h/Desktop"}, {"downloads", "/h/Downloads"}, {"home", "/h"}}},
      {fs::path("/h"), &under_home, {{"desktop", "/h/Стол"}, {"downloads", "/h"}, {"home", "/h"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(storage::user_places(c.home, *c.dirs), c.want) << *c.dirs;
}

// Asks twice through the same app, before and after the user-dirs file and the record exist. The
// second answer must show both, so nothing from the first may be reused.
TEST(Places, DiskPlacesWithAndWithoutUserDirs) {
  Homes homes;
  TestApp app;
  auto places = app.call("disk_places").value;
  ASSERT_TRUE(places.is_object());
  std::vector<std::string> keys;
  for (auto it = places.begin(); it != places.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order they come, which is not alphabetical, so the JSON type has
  // to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"storage", "desktop", "downloads", "home", "drives"}));
  EXPECT_EQ(places["storage"], nullptr);
  EXPECT_EQ(places["home"], homes.home().string());
  EXPECT_EQ(places["desktop"], (homes.home() / "Desktop").string());
  EXPECT_EQ(places["downloads"], (homes.home() / "Downloads").string());
  EXPECT_EQ(places["drives"].at(0), "/");

  put_file(homes.home() / ".config" / "user-dirs.dirs",
           "XDG_DESKTOP_DIR=\"$HOME/Стол\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  // Writes the record directly, without laying out a root. The answer repeats what is recorded,
  // though this test never creates that folder.
  ASSERT_TRUE(storage::write_config({"/my/root"}));
  places = app.call("disk_places").value;
  EXPECT_EQ(places["storage"], "/my/root");
  EXPECT_EQ(places["desktop"], (homes.home() / "Стол").string());
  EXPECT_EQ(places["downloads"], (homes.home() / "Загрузки").string());
}

// Full mapping can change the number of letters: "ß" becomes "SS", the ligature "ﬁ" becomes "FI",
// and "İ" becomes "i" with a combining dot. It can also depend on position: a capital sigma has
// another small form at the end of a word than at its start.
TEST(Places, CaseMappingIsFullUnicode) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"PNG", "png", "PNG"},           {"Json", "json", "JSON"}, {"ЖПГ", "жпг", "ЖПГ"},
      {"straße", "straße", "STRASSE"}, {"ﬁle", "ﬁle", "FILE"},   {"İ", "i\u0307", "İ"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},        {"ΣΑ", "σα", "ΣΑ"},       {"mp4", "mp4", "MP4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::to_upper(c.in), c.upper) << c.in;
  }
}

// A file URL is turned into a path with %20 decoded to a space, while one that names a host gives
// null, just as a cancelled dialog does.
TEST(Pickers, DialogsAnswerThePathOrNullAndLeaveNotes) {
  Homes homes;
  TestApp app;
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> answer;  // none: cancelled
    json want;
  };
  const Case cases[] = {
      {"path", std::vector<std::string>{"/picked/Папка"}, "/picked/Папка"},
      {"file URL", std::vector<std::string>{"file:///picked/a%20b"}, "/picked/a b"},
      {"remote URL", std::vector<std::string>{"file://host/picked"}, nullptr},
      {"cancelled", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"pick_directory", "pick_save_file"}) {
      SCOPED_TRACE(std::string(c.what) + " " + cmd);
      // The answer must be queued before the command runs. An empty list stands for a cancelled
      // dialog.
      app.shell().push_dialog_answer(c.answer.value_or(std::vector<std::string>{}));
      const bool folder = std::string_view(cmd) == "pick_directory";
      json args = folder ? json{{"title", "Куда?"}} : json{{"defaultName", "a.json"}};
      auto r = app.call(cmd, args);
      // Cancelling is an ordinary outcome: the command succeeds and its value is null.
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(r.value, c.want);
      const std::string kind = folder ? "kind=folder" : "kind=save";
      auto opened = notes_named("dialog.open");
      auto result = notes_named("dialog.result");
      ASSERT_FALSE(opened.empty());
      ASSERT_FALSE(result.empty());
      EXPECT_EQ(opened.back().detail, kind);
      // The flag follows the answer given, not the click, so the URL with a host is noted as
      // picked=false.
      EXPECT_EQ(result.back().detail, kind + " picked=" + (c.want.is_null() ? "false" : "true"));
      EXPECT_EQ(result.back().ok, std::nullopt);
    }
  }
}

// No answers are queued here. What matters is how each dialog was described when it was shown.
TEST(Pickers, DialogsGetTheirTitleNameAndFilter) {
  Homes homes;
  TestApp app;
  ASSERT_TRUE(app.call("pick_directory", json{{"title", "Хранилище"}}).ok);
  ASSERT_TRUE(app.call("pick_directory").ok);
  ASSERT_TRUE(app.call("pick_save_file", json{{"defaultName", "кадр.png"}, {"ext", "PNG"}}).ok);
  ASSERT_TRUE(app.call("pick_save_file", json{{"defaultName", "doc"}}).ok);
  auto r = app.call("pick_save_file", json{{"ext", "png"}});
  EXPECT_FALSE(r.ok) << "defaultName is required";

  auto shown = app.shell().shown_dialogs();
  // Five calls were made, but the one without defaultName has to be refused before a dialog
  // appears.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].kind, shell::FileDialog::Kind::PickFolder);
  EXPECT_EQ(shown[0].title, "Хранилище");
  EXPECT_EQ(shown[0].window, "main");
  EXPECT_EQ(shown[1].title, std::nullopt);
  EXPECT_EQ(shown[2].kind, shell::FileDialog::Kind::SaveFile);
  EXPECT_EQ(shown[2].default_name, "кадр.png");
  ASSERT_EQ(shown[2].filters.size(), 1u);
  // "PNG" was passed: the visible name is in capitals and the extension in small letters.
  EXPECT_EQ(shown[2].filters[0].name, "PNG");
  EXPECT_EQ(shown[2].filters[0].extensions, std::vector<std::string>{"png"});
  ASSERT_EQ(shown[3].filters.size(), 1u);
  // Without an "ext" argument the filter falls back to JSON.
  EXPECT_EQ(shown[3].filters[0].name, "JSON");
  EXPECT_EQ(shown[3].filters[0].extensions, std::vector<std::string>{"json"});
}

}  // namespace
