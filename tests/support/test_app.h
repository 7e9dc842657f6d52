#pragma once
// A running application for tests: the headless face with its main loop on a thread of its own.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/app/call.h"
#include "src/core/app.h"
#include "src/faces/headless.h"

namespace testing_support {

// A file's whole content ("" when it cannot be read).
std::string slurp(const std::filesystem::path& p);

// Writes a whole file.
// Creates the missing parent folders first.
void put_file(const std::filesystem::path& p, const std::string& bytes);
// A tracker document the size of a real one (600 KiB), with escapes and Russian text throughout;
// `mark` starts each task's id, so that two documents differ.
std::string large_document(char mark);
// n pseudo-random bytes, the same for the same seed.
std::string pattern(std::size_t n, unsigned seed);
// Sizes around SHA-256's padding boundaries and the 1 MiB read buffer of the digests.
inline constexpr std::size_t DIGEST_SIZES[] = {
    0, 55, 56, 63, 64, 65, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (3 << 20) + 1};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, std::optional<std::string> value) { set(name, std::move(value)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Writes past limit bytes fail with EFBIG for this test's length (SIGXFSZ ignored), so a copy or
// a save runs out of room at a known place while everything else stays as it was.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Whether a descriptor of this process leads to a path whose text `match` accepts; a removed
// file's reads "<path> (deleted)".
bool holds_descriptor(const std::function<bool(std::string_view target)>& match);

// A temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder on another volume than the temporary folder (the memory file system under /dev/shm),
// removed at the end; empty when there is none, and the test that needs it is skipped.
class OtherVolume {
 public:
  OtherVolume();
  ~OtherVolume();
  const std::filesystem::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// Points the application data folder at a temporary folder for the test's length.
class DataHome {
 public:
  DataHome();
  // Records a storage root below the temporary folder and answers its path.
  std::filesystem::path with_root();
  const std::filesystem::path& top() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

class TestApp {
 public:
  TestApp();
  ~TestApp();

  shell::HeadlessShell& shell() { return shell_; }
  lib::App& app() { return *app_; }

  shell::Reply call(std::string name, shell::Payload payload = lib::json::object(),
                    shell::Headers headers = {}, std::string origin = {});
  // The call with its JSON body still arriving while the row reads it, as the bridge hands a
  // large body on: half of it at once, then, once the row waits for more, `midway`, then the
  // rest, or nothing more when `cut`.
  shell::Reply call_arriving(std::string name, const std::string& body,
                             const std::function<void()>& midway = {}, bool cut = false);
  // Runs fn on the main thread and waits for it.
  void on_main(std::function<void()> fn);

 private:
  shell::HeadlessShell shell_;
  std::unique_ptr<lib::App> app_;
  std::thread loop_;
};

}  // namespace testing_support
