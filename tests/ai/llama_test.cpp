// The local model server's lifecycle against the stand-in program (tests/peers/llama_server.py)
// started the way the program starts the real one; `pgrep -g` and /proc witness what runs.
#include "src/ai/llama.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/ai/llm.h"
#include "src/ai/openai.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/runtime.h"
#include "src/platform/process.h"
#include "src/shell/json.h"
#include "tests/media/fakes.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using llama::json;
using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;

// The port in the zeroed address is 0, which makes the kernel choose an unused one, and
// getsockname reads back the choice. The socket is closed before returning so that the server
// under test can bind the same number.
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname takes the buffer's size in through this variable and writes the address's length
  // back to it, so it must be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

using media_test::eventually;

// No live process is left in the group.
bool group_gone(pid_t pgid) {
  return eventually([pgid] { return !media_test::group_alive(pgid); });
}

// The predicate inside is named with its namespace on purpose: unqualified, the call would find
// this very function and recurse. It serves for grandchildren, whose end the test can't collect by
// waiting on them.
bool process_gone(pid_t pid) {
  return eventually([pid] { return media_test::process_gone(pid); });
}

// The kernel ends each argument in this file with a NUL, so "a\0b c\0" gives "a" and "b c": spaces
// inside an argument survive, which lets the tests check paths that contain them. An empty file
// gives an empty vector.
std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t end = raw.find('\0', at);
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Time that stands still (the wait ends on what the stand-in does) or that each pause moves on.
class TestClock final : public llama::Clock {
 public:
  explicit TestClock(bool pauses_advance = false) : advancing_(pauses_advance) {}
  time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void sleep(std::chrono::milliseconds d) override {
    if (advancing_) {
      std::lock_guard lock(mu_);
      t_ += d;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  std::mutex mu_;
  // Set only by the constructor, so sleep() may read it without the lock; t_ changes during a test
  // and is touched only under mu_.
  bool advancing_;
  time_point t_ = time_point() + 1000h;
};

// Gives -1 when no child is recorded, so callers test for a value above 0. The lock matters
// because some tests poll this while a start runs on another thread.
pid_t child_pid(LlamaState& state) {
  std::lock_guard lock(state.mu);
  return state.child ? state.child->pid : -1;
}

class Llama : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.with_root();
    // The space in this folder's name and the one in "w 1.gguf" make the tests notice a command
    // line that is split or quoted wrongly.
    exe_ = dir_.path() / "my llama" / "llama-server";
    install_stand_in(exe_);
    weights_ = fs::path(llm::llm_weights_path(t_.app(), "org/model", "w 1.gguf").value());
    put_file(weights_, "GGUF");
    put_file(dir_.path() / "gpu" / "nvidia-smi",
             "#!/bin/sh\nexec /usr/bin/python3 " VORN_PEERS_DIR "/nvidia_smi.py \"$@\"\n");
    fs::permissions(dir_.path() / "gpu" / "nvidia-smi", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", (dir_.path() / "gpu").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("NVIDIA_SMI_STAND_IN_OUT", "");
    env_.set("LLAMA_STAND_IN_DELAY", "0.05");
    env_.set("LLAMA_STAND_IN_LOG", (dir_.path() / "requests.log").string());
    state_.clock = &clock_;
    port_ = free_port();
  }

  // Copies the script, so each place has an executable path of its own that a test can recognise
  // in the running command. The mode is set afterwards because the program is started by that
  // path, which takes the execute bit.
  static void install_stand_in(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(VORN_PEERS_DIR "/llama_server.py", at, fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all);
  }

  // Model and port are the same for each start. An exe of nullopt means the caller names none, and
  // llama_start has to find one by itself.
  std::expected<json, std::string> start(std::optional<std::string> exe,
                                         std::string file = "w 1.gguf") {
    return llama::llama_start(t_.app(), state_, std::move(exe), "org/model", std::move(file),
                              port_);
  }

  // The requests the stand-ins made on this test's log, "METHOD PATH".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const std::string log = slurp(dir_.path() / "requests.log");
    std::size_t at = 0;
    while (at < log.size()) {
      const std::size_t nl = log.find('\n', at);
      out.push_back(log.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  // What a start or a stop must leave when it ended without a child.
  void expect_no_child() {
    std::lock_guard lock(state_.mu);
    EXPECT_FALSE(state_.child);
    EXPECT_FALSE(state_.ours);
    EXPECT_EQ(state_.plan, "");
  }

  testing_support::DataHome home_;
  testing_support::TestApp t_;
  TempDir dir_;
  ScopedEnv env_;
  // state_ keeps a bare pointer to this clock. Members are destroyed in reverse order, so the
  // clock must stay declared before state_ to outlive it.
  TestClock clock_;
  LlamaState state_;
  fs::path root_, exe_, weights_;
  std::uint16_t port_ = 0;
};

// Each round compares three things: the plan shown beforehand, the command the process really runs
// according to /proc, and the status returned. It then stops the server and checks that the
// process it had started itself is gone too.
TEST_F(Llama, StartsThePlannedCommandAndStopsItsWholeGroup) {
  // The leading number decides the plan, and the rows sit on both sides of its limits: 12000 gives
  // a context of 32768 and 11999 only 16384, while 5000 puts 24 layers on the card and 4999 only
  // 8. The words also check the Russian plural, "24 слоя" against "8 слоёв".
  const struct {
    const char* gpu;
    const char* words;
  } cases[] = {
      {"12000, big\n", "все слои на видеокарте, контекст 32768"},
      {"11999, almost\n", "все слои на видеокарте, контекст 16384"},
      {"5000, mid\n", "24 слоя на видеокарте, контекст 8192"},
      {"4999, small\n", "8 слоёв на видеокарте, контекст 8192"},
      {"", "все слои на процессоре, контекст 8192"},
  };
  const fs::path grandchild = dir_.path() / "grandchild";
  env_.set("LLAMA_STAND_IN_GRANDCHILD", grandchild.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpu);
    env_.set("NVIDIA_SMI_STAND_IN_OUT", c.gpu);
    // The file of the previous round would satisfy the wait below at once and give the pid of a
    // process that is already gone.
    fs::remove(grandchild);
    // The path is sent with quotes and outer spaces, as a user might paste it. Plan and start must
    // both strip them, since the status below expects the bare path.
    auto plan = llama::llama_plan(t_.app(), state_, " \"" + exe_.string() + "\" ", "org/model",
                                  "w 1.gguf", port_);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["words"], c.words);
    EXPECT_EQ((*plan)["gguf"], weights_.string());

    auto started = start(" \"" + exe_.string() + "\" ");
    ASSERT_TRUE(started) << started.error();
    const pid_t pid = child_pid(state_);
    ASSERT_GT(pid, 0);
    // The interpreter of the stand-in comes first; the rest is what the program ran.
    std::vector<std::string> ran = cmdline_of(pid);
    // Two entries are needed, the interpreter and the script: the first is erased, and ran[0] is
    // read right after that.
    ASSERT_GE(ran.size(), 2u);
    ran.erase(ran.begin());
    EXPECT_EQ(llama::command_line(ran[0], {ran.begin() + 1, ran.end()}), (*plan)["command"]);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), exe_.parent_path());
    // The server leads a process group of its own, so its pid is also the group's id. A stop can
    // then reach its descendants, and group_gone(pid) below relies on the same equality.
    EXPECT_EQ(::getpgid(pid), pid);

    const json status = *started;
    // Comparing the dumped text fails on a missing or extra key as well as on a wrong value.
    EXPECT_EQ(jsonx::dump(status), jsonx::dump(json{{"running", true},
                                                    {"ours", true},
                                                    {"exe", exe_.string()},
                                                    {"port", port_},
                                                    {"base_url", llama::base_of(port_)},
                                                    {"idle_min", 0},
                                                    {"plan", c.words},
                                                    {"ctx", 0}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(grandchild); }));
    const pid_t grand = std::stoi(slurp(grandchild));

    // A stop clears the plan and the ownership but keeps the port, so a later status still looks
    // at the same address.
    const json stopped = llama::llama_stop(state_);
    EXPECT_FALSE(stopped["running"].get<bool>());
    EXPECT_FALSE(stopped["ours"].get<bool>());
    EXPECT_EQ(stopped["plan"], "");
    EXPECT_EQ(stopped["port"], port_);
    EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(process_gone(grand));
    expect_no_child();
  }
}

// A context is believed only from an answer with status 200 and a whole, non-negative integer. The
// float 8192.0, -1, a missing key, text that is not JSON and a good body under status 500 all read
// as 0, and none of them makes the server count as not running.
TEST_F(Llama, StatusReadsTheContextTheServerReports) {
  const struct {
    const char* props;
    const char* status;
    std::uint32_t ctx;
  } cases[] = {
      {R"({"default_generation_settings":{"n_ctx":4096}})", "200", 4096},
      {R"({"default_generation_settings":{"n_ctx":8192.0}})", "200", 0},
      {R"({"default_generation_settings":{"n_ctx":-1}})", "200", 0},
      {R"({"default_generation_settings":{"n_ctx":4096}})", "500", 0},
      {R"({"default_generation_settings":{}})", "200", 0},
      {"not json", "200", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props);
    // The knobs must be set before the start, because a running process keeps the environment it
    // was given.
    env_.set("LLAMA_STAND_IN_PROPS", c.props);
    env_.set("LLAMA_STAND_IN_PROPS_STATUS", c.status);
    ASSERT_TRUE(start(exe_.string()));
    const json status = llama::llama_status(state_);
    EXPECT_TRUE(status["running"].get<bool>());
    EXPECT_TRUE(status["ours"].get<bool>());
    EXPECT_EQ(status["ctx"], c.ctx);
    EXPECT_EQ(status["base_url"], llama::base_of(port_));
    // Without this stop the next round would meet a server that still answers with this round's
    // knobs.
    llama::llama_stop(state_);
  }
  // Nothing on the port: not running, ctx 0, and the port stays the one last used.
  const json idle = llama::llama_status(state_);
  EXPECT_FALSE(idle["running"].get<bool>());
  EXPECT_EQ(idle["ctx"], 0);
  EXPECT_EQ(idle["port"], port_);
}

// SIGKILL hits only the server itself, so the grandchild lives on in its group. Nobody calls stop
// here: asking for the status has to notice the death, clear the record and end the rest of the
// group.
TEST_F(Llama, AServerThatEndedByItselfIsForgottenWithWhatItLeft) {
  const fs::path grandchild = dir_.path() / "grandchild";
  env_.set("LLAMA_STAND_IN_GRANDCHILD", grandchild.string());
  ASSERT_TRUE(start(exe_.string()));
  const pid_t pid = child_pid(state_);
  ASSERT_TRUE(eventually([&] { return fs::exists(grandchild); }));
  const pid_t grand = std::stoi(slurp(grandchild));
  ::kill(pid, SIGKILL);
  // The status reaps it and takes its group along while the id is still ours.
  ASSERT_TRUE(eventually([&] { return !llama::llama_status(state_)["ours"].get<bool>(); }));
  expect_no_child();
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(process_gone(grand));
}

TEST_F(Llama, AServerFoundOnThePortIsUsedAndLeftAlone) {
  // Started directly and not through llama_start, so state_ knows nothing of it and can only
  // discover it by asking the port.
  auto foreign = platform::Child::spawn({"/usr/bin/python3", VORN_PEERS_DIR "/llama_server.py",
                                         "-m", weights_.string(), "--port", std::to_string(port_)});
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(eventually([&] { return llama::probe(llama::base_of(port_)); }));
  // Read after the foreign server is up, so that its own start is not counted. An unchanged count
  // later shows that neither a server nor the card's query was launched.
  const std::uint64_t spawns = platform::spawn_count();
  auto started = start(std::nullopt);  // no executable anywhere: nothing is even looked for
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(platform::spawn_count(), spawns);
  EXPECT_TRUE((*started)["running"].get<bool>());
  EXPECT_FALSE((*started)["ours"].get<bool>());
  EXPECT_EQ((*started)["plan"], "сервер уже был запущен");
  EXPECT_EQ((*started)["ctx"], 0);

  // The idle watcher never stops it either.
  state_.idle_min = 1;
  // An hour is far beyond the limit of one minute, so only the lack of a child of ours keeps the
  // server alive.
  clock_.advance(3600s);
  llama::idle_tick(state_);

  // The stop still reports running, because the answer on the port decides that and not the record
  // of a child.
  const json stopped = llama::llama_stop(state_);
  EXPECT_TRUE(stopped["running"].get<bool>());
  EXPECT_FALSE(stopped["ours"].get<bool>());
  EXPECT_TRUE(llama::probe(llama::base_of(port_)));
  // Signal 0 delivers nothing; a result of 0 only says that the pid still exists. The probe above
  // shows that it also answers.
  EXPECT_EQ(::kill(foreign->pid(), 0), 0);
}

// The failures fall into two groups. Those before the server runs must leave the state untouched,
// while those after it keep the executable and the port; in both, no child may stay recorded.
TEST_F(Llama, StartFailuresSayWhyAndLeaveNoChild) {
  put_file(dir_.path() / "odd" / "server", "#!/bin/sh\n");
  fs::permissions(dir_.path() / "odd" / "server", fs::perms::owner_all);
  const fs::path plain = dir_.path() / "plain" / "llama-server";
  install_stand_in(plain);
  // Found by its name but without the execute bit, so the search succeeds and the launch itself
  // fails with EACCES. The file in "odd" is the opposite: executable, but refused for its name.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir_.path() / "empty");
  const std::string not_found = "llama-server по этому пути не найден";
  const fs::path grandchild = dir_.path() / "grandchild";
  const struct {
    const char* what;
    std::optional<std::string> exe;
    std::string file;
    std::vector<std::pair<const char*, const char*>> knobs;
    std::string error;
    bool spawned;
  } cases[] = {
      {"a folder without the program",
       (dir_.path() / "empty").string(),
       "w 1.gguf",
       {},
       not_found,
       false},
      {"a file named server",
       (dir_.path() / "odd" / "server").string(),
       "w 1.gguf",
       {},
       not_found,
       false},
      {"a path that became empty", " \"\" ", "w 1.gguf", {}, not_found, false},
      {"no execute bit",
       plain.string(),
       "w 1.gguf",
       {},
       "не удалось запустить " + plain.string() + ": " + storage::os_error(EACCES) +
           ". Проверьте, что файл исполняемый (chmod +x) и лежит не на "
           "разделе, смонтированном с noexec.",
       false},
      {"a weights name that climbs out",
       exe_.string(),
       "../x.gguf",
       {},
       "имя файла весов недопустимо",
       false},
      {"weights missing",
       exe_.string(),
       "gone.gguf",
       {},
       "файла весов нет по пути " + (weights_.parent_path() / "gone.gguf").string() +
           ". Установите модель в «Настройки → ИИ → Модели».",
       false},
      {"exit 1 before ready",
       exe_.string(),
       "w 1.gguf",
       {{"LLAMA_STAND_IN_EXIT", "1"}},
       "движок завершился с кодом 1, не начав отвечать. Чаще всего это нехватка видеопамяти: "
       "уменьшите контекст или число слоёв на карте.",
       true},
      {"exit 0 before ready",
       exe_.string(),
       "w 1.gguf",
       {{"LLAMA_STAND_IN_EXIT", "0"}},
       "движок завершился с кодом 0, не начав отвечать. Чаще всего это нехватка видеопамяти: "
       "уменьшите контекст или число слоёв на карте.",
       true},
      {"SIGSEGV before ready",
       exe_.string(),
       "w 1.gguf",
       {{"LLAMA_STAND_IN_SIGNAL", "SEGV"}},
       "движок завершился, не начав отвечать",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that the knobs end with their case; an exit code set for one row
    // must not reach the next.
    ScopedEnv knobs;
    for (const auto& [name, value] : c.knobs) knobs.set(name, value);
    knobs.set("LLAMA_STAND_IN_GRANDCHILD", grandchild.string());
    fs::remove(grandchild);
    {
      // A case past the spawn leaves its executable and port behind, and the checks below must see
      // only what this case did. The block releases the lock before the start is called.
      std::lock_guard lock(state_.mu);
      state_.exe.reset();
      state_.port = 0;
    }
    const std::uint64_t spawns = platform::spawn_count();
    auto got = start(c.exe, c.file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    expect_no_child();
    // Taken only after expect_no_child(), which locks the same mutex itself.
    std::lock_guard lock(state_.mu);
    if (c.spawned) {
      // Past the spawn the failed start's executable and port stay.
      EXPECT_EQ(state_.exe, exe_);
      EXPECT_EQ(state_.port, port_);
      EXPECT_TRUE(state_.last_use);
      EXPECT_TRUE(fs::exists(grandchild));
      // The expectation above already records a missing file as a failure. This test keeps
      // std::stoi from throwing on empty text and cutting off the remaining cases.
      if (fs::exists(grandchild)) {
        EXPECT_TRUE(process_gone(std::stoi(slurp(grandchild))));
      }
    } else {
      // At most the card's query ran.
      EXPECT_EQ(platform::spawn_count(), spawns + (c.error.starts_with("не удалось") ? 1 : 0));
      EXPECT_FALSE(state_.exe);
      EXPECT_EQ(state_.port, 0);
    }
  }
}

// Each start here names no executable, so the order of the fallbacks shows: with nothing available
// the user is asked, a path that was set wins over the installed tool, and once that path is
// cleared the installed tool is used.
TEST_F(Llama, WithoutAnyExecutableTheStartAsksForOne) {
  auto got = start(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "движок не указан: сперва пришлите путь к llama-server");
  // The path the user set comes before the installed tool.
  install_stand_in(root_ / "files" / "_tools" / "llama" / "llama-server");
  llama::llama_set_path(state_, exe_.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(start(std::nullopt));
  // Index 1 is the script's path; index 0 is its Python interpreter.
  EXPECT_EQ(cmdline_of(child_pid(state_)).at(1), exe_.string());
  llama::llama_stop(state_);
  // Passing nullopt for the executable clears the saved path, which leaves only the installed tool
  // for the next start.
  llama::llama_set_path(state_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(start(std::nullopt));
  EXPECT_EQ(cmdline_of(child_pid(state_)).at(1),
            (root_ / "files" / "_tools" / "llama" / "llama-server").string());
}

TEST_F(Llama, AStopDuringTheWaitEndsIt) {
  env_.set("LLAMA_STAND_IN_DELAY", "3600");
  std::optional<std::expected<json, std::string>> got;
  // The thread writes got without a lock, so it may be read only after the join.
  std::thread starting([&] { got = start(exe_.string()); });
  ASSERT_TRUE(eventually([&] { return child_pid(state_) > 0; }));
  // Kept before the stop, which forgets the child and with it the id of the group to check.
  const pid_t pid = child_pid(state_);
  llama::llama_stop(state_);
  starting.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "движок остановлен, пока поднимался");
  expect_no_child();
  EXPECT_TRUE(group_gone(pid));
}

// The clock used here moves by the length of each pause, so the full three minutes are waited out
// without real time passing.
TEST_F(Llama, NoAnswerWithinThreeMinutesOfTheClock) {
  TestClock pauses(true);
  state_.clock = &pauses;
  env_.set("LLAMA_STAND_IN_DELAY", "3600");
  // The clock doesn't begin at zero, so elapsed time has to be taken as a difference.
  const auto began = pauses.now();
  auto got = start(exe_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "движок не ответил за 3 минут(ы). Обычно это нехватка видеопамяти — уменьшите "
            "контекст в «Настройки → ИИ → Луми».");
  expect_no_child();
  // 180 s of pauses were waited out (180 s exactly still waits), and not one pause more.
  EXPECT_GT(pauses.now() - began, 180s);
  // With pauses of 700 ms, 257 of them make 179.9 s, which still waits, and the 258th makes 180.6
  // s, which ends it. That lies inside both bounds, while one more pause would give 181.3 s and
  // fail.
  EXPECT_LE(pauses.now() - began, 180s + 700ms);
}

// The second start replaces the child of the first while the first is still waiting. Both calls
// must succeed, but only the later process may survive.
TEST_F(Llama, OfTwoStartsAtOnceTheLaterChildIsKept) {
  env_.set("LLAMA_STAND_IN_DELAY", "3600");
  std::optional<std::expected<json, std::string>> first;
  std::thread starting([&] { first = start(exe_.string()); });
  ASSERT_TRUE(eventually([&] { return child_pid(state_) > 0; }));
  const pid_t earlier = child_pid(state_);
  // Changed only once the first child is recorded, so that one keeps its long delay and only the
  // second gets the short one.
  env_.set("LLAMA_STAND_IN_DELAY", "0.05");
  auto second = start(exe_.string());
  starting.join();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first);
  // The earlier start waited on whatever child was recorded, and that one answered.
  EXPECT_TRUE(*first) << first->error();
  const pid_t later = child_pid(state_);
  EXPECT_NE(later, earlier);
  EXPECT_TRUE(group_gone(earlier));
  EXPECT_EQ(::kill(later, 0), 0);
}

TEST_F(Llama, TheIdleWatcherStopsOnlyAnIdleServerOfOurs) {
  ASSERT_TRUE(start(exe_.string()));
  const pid_t pid = child_pid(state_);
  // Unset, nothing is ever stopped.
  clock_.advance(24h);
  llama::idle_tick(state_);
  EXPECT_EQ(child_pid(state_), pid);

  state_.idle_min = 1;
  // A day has already passed on the clock, so without a fresh last use the next tick would find
  // the server idle for far more than a minute.
  llama::touch(state_);
  clock_.advance(59s);
  llama::idle_tick(state_);
  EXPECT_EQ(child_pid(state_), pid);
  {
    // A chat streams: the server stays however long it takes, and counts as used at its end.
    llama::ChatUse chat(state_);
    clock_.advance(600s);
    llama::idle_tick(state_);
    EXPECT_EQ(child_pid(state_), pid);
  }
  clock_.advance(59s);
  llama::idle_tick(state_);
  EXPECT_EQ(child_pid(state_), pid);
  // Exactly 60 s after the chat's end: the limit itself already counts as idle, while 59 s did
  // not.
  clock_.advance(1s);
  llama::idle_tick(state_);
  expect_no_child();
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(llama::free_vram(t_.app()));
}

// free_vram takes only the app and so works on the LlamaState the app holds, not on the fixture's
// state_. The server must therefore be started in that shared state. The result tells whether
// there was something to stop: true first, false when repeated.
TEST_F(Llama, FreeVramStopsTheProgramsServer) {
  LlamaState& shared = t_.app().state<LlamaState>();
  shared.clock = &clock_;
  ASSERT_TRUE(llama::llama_start(t_.app(), shared, exe_.string(), "org/model", "w 1.gguf", port_));
  const pid_t pid = child_pid(shared);
  EXPECT_TRUE(llama::free_vram(t_.app()));
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(llama::free_vram(t_.app()));
  std::lock_guard lock(shared.mu);
  EXPECT_EQ(shared.plan, "");
}

// ---- The chat's own server -------------------------------------------------------------------

class OwnServer : public Llama {
 protected:
  void SetUp() override {
    Llama::SetUp();
    shared_ = &t_.app().state<LlamaState>();
    shared_->clock = &clock_;
    shared_->port = port_;
  }

  // Sends one user message through the whole chat path. The model id and the address are left to
  // the caller because they decide whether a server is looked for or started at all.
  std::expected<llm::ChatAnswer, std::string> chat(std::string model_id, std::string base) {
    llm::LlmReq req;
    req.kind = "local";
    req.base_url = std::move(base);
    req.model_id = std::move(model_id);
    req.weights_file = "w 1.gguf";
    req.messages = json::array({json{{"role", "user"}, {"text", "Привет"}}});
    return llm::chat(t_.app(), req, rt::CancelToken());
  }

  LlamaState* shared_ = nullptr;
};

// The first chat finds nothing on the port and starts the installed tool by itself. The second
// names another model, yet must keep the same process without a new launch or another probe.
TEST_F(OwnServer, AChatStartsTheServerAndTheNextReusesIt) {
  install_stand_in(root_ / "files" / "_tools" / "llama" / "llama-server");
  auto first = chat("org/model", llama::base_of(port_));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "Привет");
  const pid_t pid = child_pid(*shared_);
  ASSERT_GT(pid, 0);
  {
    std::lock_guard lock(shared_->mu);
    EXPECT_TRUE(shared_->ours);
    EXPECT_EQ(shared_->plan, "все слои на процессоре, контекст 8192");
    EXPECT_FALSE(shared_->exe);  // the chat's start records no executable
  }
  const auto probes = [&] {
    const auto r = requests();
    return std::count(r.begin(), r.end(), "GET /v1/models");
  };
  // Taken after the first chat, whose own start already asked for the model list; only a rise from
  // here on would mean a needless probe.
  const auto before = probes();
  const std::uint64_t spawns = platform::spawn_count();
  auto second = chat("other/model", llama::base_of(port_));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(child_pid(*shared_), pid);
  EXPECT_EQ(platform::spawn_count(), spawns);
  EXPECT_EQ(probes(), before);
}

TEST_F(OwnServer, ItsNoteComesBeforeTheChatsOwnError) {
  auto got = chat("org/model", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "Движок вывода не настроен — укажите путь к серверу: Настройки → ИИ → Луми.\n\n" +
                llm::no_connection_msg(""));
  // The expected text above is built with no_connection_msg itself, so a change there would alter
  // both sides alike. This line pins the wording for an empty address independently.
  EXPECT_NE(got.error().find("(не задан)"), std::string::npos);

  // exe is the path saved in the state, file is the weights name the chat sends, and note is the
  // text that must come first, followed by an empty line and the usual connection error.
  const struct {
    const char* what;
    std::optional<fs::path> exe;
    const char* file;
    std::vector<std::pair<const char*, const char*>> knobs;
    std::string note;
  } cases[] = {
      {"a path without the program",
       dir_.path(),
       "w 1.gguf",
       {},
       "llama-server по сохранённому пути не найден"},
      {"a weights name that climbs out", exe_, "../w.gguf", {}, "имя файла весов недопустимо"},
      {"weights gone",
       exe_,
       "gone.gguf",
       {},
       "Файл модели пропал с диска. Скачайте модель заново: Настройки → ИИ → Модели."},
      {"exit 1 before ready",
       exe_,
       "w 1.gguf",
       {{"LLAMA_STAND_IN_EXIT", "1"}},
       "движок завершился с кодом 1, не начав отвечать. Чаще всего это нехватка видеопамяти: "
       "уменьшите контекст или число слоёв на карте."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv knobs;
    for (const auto& [name, value] : c.knobs) knobs.set(name, value);
    {
      std::lock_guard lock(shared_->mu);
      shared_->exe = c.exe;
    }
    // Built by hand because chat() always sends "w 1.gguf", while these rows vary the weights
    // name.
    llm::LlmReq req;
    req.kind = "local";
    req.base_url = llama::base_of(port_);
    req.model_id = "org/model";
    req.weights_file = c.file;
    req.messages = json::array({json{{"role", "user"}, {"text", "Привет"}}});
    auto failed = llm::chat(t_.app(), req, rt::CancelToken());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.note + "\n\n" + llm::no_connection_msg(llama::base_of(port_)));
    std::lock_guard lock(shared_->mu);
    EXPECT_FALSE(shared_->child);
    // A failed start must not wipe the path the user saved.
    EXPECT_EQ(shared_->exe, c.exe);
  }
}

// With no model id there is nothing to start, so the chat fails on the silent port. It still
// counts as a use, which is what the idle watcher measures from.
TEST_F(OwnServer, WithoutAModelIdOnlyTheLastUseMoves) {
  const std::uint64_t spawns = platform::spawn_count();
  ASSERT_FALSE(chat("", llama::base_of(port_)));
  EXPECT_EQ(platform::spawn_count(), spawns);
  std::lock_guard lock(shared_->mu);
  EXPECT_TRUE(shared_->last_use);
  EXPECT_FALSE(shared_->child);
  EXPECT_EQ(shared_->plan, "");
}

TEST_F(OwnServer, AServerOfSomeoneElseIsUsedAsItIs) {
  auto foreign = platform::Child::spawn({"/usr/bin/python3", VORN_PEERS_DIR "/llama_server.py",
                                         "-m", weights_.string(), "--port", std::to_string(port_)});
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(eventually([&] { return llama::probe(llama::base_of(port_)); }));
  // An executable is available on purpose: the unchanged spawn count then shows that the answering
  // server was preferred, not that a start was impossible.
  install_stand_in(root_ / "files" / "_tools" / "llama" / "llama-server");
  const std::uint64_t spawns = platform::spawn_count();
  auto got = chat("org/model", llama::base_of(port_));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(platform::spawn_count(), spawns);
  std::lock_guard lock(shared_->mu);
  EXPECT_FALSE(shared_->child);
  EXPECT_FALSE(shared_->ours);
  // A chat leaves the plan empty here, unlike an explicit llama_start, which records "сервер уже
  // был запущен" for a server it finds.
  EXPECT_EQ(shared_->plan, "");
}

}  // namespace
