/*
 * Gives tests their surroundings: scratch folders, environment values that are put back, sample
 * data, and an application running inside the test process. TestApp starts the runtime, makes the
 * app current and runs the shell's loop on a second thread, and its destructor ends that loop
 * before the app goes away. Calls go in from the test's own thread, while on_main hands work to
 * the loop and blocks until it has run.
 */
#include "tests/support/test_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "src/core/runtime.h"
#include "src/app/run.h"
#include "src/app/states.h"
#include "src/platform/unicode.h"
#include "src/store/storage.h"

namespace testing_support {

bool holds_descriptor(const std::function<bool(std::string_view target)>& match) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A descriptor closed since the listing makes read_symlink fail; it is passed over and the
    // search goes on.
    if (!ec && match(target)) return true;
  }
  return false;
}

// Text other than ASCII is mapped through the Unicode module, as the program does.
const bool UNICODE_SET = (text::set_unicode_database(&platform::unicode_database), true);

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put_file(const std::filesystem::path& p, const std::string& bytes) {
  // A bare file name has an empty parent path, which is no folder to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Each draw gives 32 bits and the cast keeps the low eight. The standard fixes mt19937's
  // sequence, so a seed gives the same bytes everywhere.
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void ScopedEnv::set(const char* name, std::optional<std::string> value) {
  // Only the first change of a name saves its value. Going from a to b to c must restore a, not b;
  // nullopt records that the variable was unset.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

// dir_ is declared before env_, so it exists here and outlives it: the variable is restored before
// the folder is removed.
DataHome::DataHome() { env_.set("XDG_DATA_HOME", (dir_.path() / "data").string()); }

std::filesystem::path DataHome::with_root() {
  std::filesystem::path root = dir_.path() / "root";
  std::filesystem::create_directories(root);
  if (!storage::write_config({root.string()})) throw std::runtime_error("cannot record the storage root");
  return root;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("vorn-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the process.
  std::filesystem::remove_all(path_, ec);
}

OtherVolume::OtherVolume() {
  struct stat tmp {
  }, shm{};
  // Equal device numbers mean one file system, so path_ stays empty and ok() answers false.
  if (::stat(std::filesystem::temp_directory_path().c_str(), &tmp) != 0 ||
      ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
    return;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char name[] = "/dev/shm/vorn-test-XXXXXX";
  if (::mkdtemp(name)) path_ = name;
}

OtherVolume::~OtherVolume() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp() {
  rt::start();
  app_ = std::make_unique<lib::App>(shell_, lib::program_context(), lib::program_states());
  lib::set_current_app(app_.get());
  shell_.set_call_handler([](shell::CallRequest&& r) { lib::handle_call(std::move(r)); });
  std::promise<void> ready;
  auto started = ready.get_future();
  loop_ = std::thread([this, &ready] { shell_.run([&ready] { ready.set_value(); }); });
  started.wait();
}

TestApp::~TestApp() {
  // The exit request must precede join, which otherwise waits on a loop that never ends. The
  // current app is cleared only once the loop has stopped.
  shell_.request_exit(0);
  loop_.join();
  lib::set_current_app(nullptr);
}

shell::Reply TestApp::call(std::string name, shell::Payload payload, shell::Headers headers,
                           std::string origin) {
  return lib::invoke(std::move(name), std::move(payload), std::move(headers), std::move(origin));
}

std::string large_document(char mark) {
  std::string doc = "{\"schemaVersion\":19,\"tasks\":[";
  // The size is checked before each task, so the text ends just past 614400 bytes. With mark 'a'
  // the ids run a0, a1 and so on.
  for (int i = 0; doc.size() < (600u << 10); ++i)
    doc += std::string(i ? "," : "") + "{\"id\":\"" + mark + std::to_string(i) +
           "\",\"title\":\"Задача \\\"" + std::to_string(i) + "\\\"\\n😀\"}";
  return doc + "]}";
}

shell::Reply TestApp::call_arriving(std::string name, const std::string& body,
                                    const std::function<void()>& midway, bool cut) {
  auto arriving = std::make_shared<shell::Arriving>(body);
  const std::size_t half = body.size() / 2;
  arriving->filled.reached(half);
  std::atomic<bool> done{false};
  // Waits until the reader has used up the first half and asks for more. If the call returns
  // first, done releases the thread, and midway does not run.
  std::thread filler([&] {
    while (!done.load() && arriving->filled.waiting_beyond() != half) std::this_thread::yield();
    if (done.load()) return;
    if (midway) midway();
    if (cut)
      arriving->filled.stop();
    else
      arriving->filled.reached(body.size());
  });
  shell::Reply reply = call(std::move(name), shell::Payload(shell::JsonText(arriving)));
  // Must be set before join, or a call that answered without needing the second half would leave
  // the filler spinning.
  done = true;
  filler.join();
  return reply;
}

void TestApp::on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  shell_.run_on_main([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

}  // namespace testing_support
