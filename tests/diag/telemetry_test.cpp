#include "src/diag/telemetry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "src/faces/headless.h"
#include "src/diag/actionlog.h"
#include "src/core/app.h"
#include "src/core/json_strict.h"
#include "src/app/run.h"
#include "src/platform/paths.h"
#include "tests/support/test_app.h"

namespace {

using json = jsonx::json;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;


using Env = testing_support::ScopedEnv;

TEST(Scrub, PathsAddressesAndQueries) {
  Env env;
  env.set("USERNAME", std::nullopt);
  env.set("USER", "nobody-here");
  const std::pair<std::string, std::string> cases[] = {
      {"ошибка в /Users/tester/Library/x.json: нет доступа", "ошибка в <путь> нет доступа"},
      {"(at /tmp/a/b.log:10)", "(at <путь>"},
      {"open C:\\Temp\\a.txt", "open <путь>"},
      {"open C:/Temp/a.txt", "open <путь>"},
      {"AC:\\x", "AC:\\x"},
      {"\\\\server\\share\\f.txt", "<путь>"},
      {"\\\\ x", "\\\\ x"},
      {"5/10", "5/10"},
      {"a/b", "a/b"},
      {"и/или/так", "и/или/так"},
      {"and/or/not", "and<путь>"},
      {"see /v1/telemetry?x=1 now", "see /v1/telemetry now"},
      {"/v2/support#frag", "/v2/support"},
      {"x/v1/y", "x<путь>"},
      {"GET https://api.example.com/v1/x?token=abc#frag done",
       "GET https://api.example.com/v1/x done"},
      {"\"https://example.com/a\")", "\"https://example.com/a\")"},
      {"http://asset.localhost/Users/tester/a.png", "<путь>"},
      {"see asset.localhost/%2FUsers%2Ftester ok", "see <путь> ok"},
      {"asset://localhost/%2Fhome%2Ftester%2Fa.mov", "<путь>"},
      {"http://vorn.localhost/index.html?q=1#a", "http://vorn.localhost/index.html?q=1#a"},
      {"vorn://localhost/a/b?x=1", "vorn://localhost/a/b?x=1"},
      {"https://", "https://"},
      {"", ""},
      // Credentials in web addresses go with the query.
      {"fetch https://bob:s3cret@example.com/v1/a?key=1 failed",
       "fetch https://example.com/v1/a failed"},
      {"proxy http://user@proxy.local:8080 down", "proxy http://proxy.local:8080 down"},
      {"mail me at bob@example.com", "mail me at bob@example.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(telemetry::scrub(in), want) << in;
}

TEST(Scrub, SecretsOfTheRunAreMaskedWherever) {
  Env env;
  env.set("USERNAME", std::nullopt);
  env.set("USER", "c0ffee");  // a login name that is also a piece of the secret
  const std::string secret = "5e1f0c0ffee94d2a8b7c6d5e4f3a2b1c";
  telemetry::add_secret(secret);
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string> cases[] = {
      {secret, "<токен>"},
      {"token=" + secret + ";", "token=<токен>;"},
      {"x" + secret + secret + "y", "x<токен><токен>y"},
      {"header " + upper, "header <токен>"},
      {"(" + secret + ")", "(<токен>)"},
      {"at https://example.com/" + secret + "/a", "at https://example.com/<токен>/a"},
      {"user c0ffee", "user <пользователь>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(telemetry::scrub(in), want) << in;
}

TEST(Scrub, RealHomeFolderAndLoginName) {
  Env env;
  env.set("USERNAME", std::nullopt);
  env.set("USER", "tester");
  const std::string home = platform::home_dir().string();
  EXPECT_EQ(telemetry::scrub("не открыть " + home + "/Проекты/клип.mov: нет места"),
            "не открыть <путь> нет места");
  EXPECT_EQ(telemetry::scrub("Tester wrote to TESTER and tester"),
            "<пользователь> wrote to <пользователь> and <пользователь>");
  // The text keeps its own case around the name.
  EXPECT_EQ(telemetry::scrub("Ёж TesterTester"), "Ёж <пользователь><пользователь>");

  struct Case {
    const char* username;
    const char* user;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "ab", "ab wrote", "ab wrote"},
      {"", "tester", "tester wrote", "tester wrote"},  // an empty USERNAME still counts
      {"  Анна  ", "tester", "анна и АННА, tester", "<пользователь> и <пользователь>, tester"},
      {nullptr, nullptr, "tester wrote", "tester wrote"},
      // Lower-casing "İ" changes its length: the name then matches only as written.
      {nullptr, "tester", "İ Tester tester", "İ Tester <пользователь>"},
  };
  for (const auto& c : cases) {
    Env inner;
    inner.set("USERNAME", c.username ? std::optional<std::string>(c.username) : std::nullopt);
    inner.set("USER", c.user ? std::optional<std::string>(c.user) : std::nullopt);
    EXPECT_EQ(telemetry::scrub(c.in), c.want) << c.in;
  }
}

TEST(Consent, FromTheLegalState) {
  const char* acceptance =
      R"({"version":"%s","ui_text_sha256":"00","lang":"ru","at":"2024-01-01T00:00:00Z"})";
  auto accepted = [&](const char* v) {
    char buf[256];
    std::snprintf(buf, sizeof buf, acceptance, v);
    return std::string(R"("accepted":{"consent_telemetry":)") + buf + "}";
  };
  struct Case {
    std::string file;
    bool collecting, reporting;
  };
  const Case cases[] = {
      {"", false, true},
      {"{}", false, true},
      {R"({"crash_anon":null})", false, true},
      {R"({"crash_anon":true})", false, true},
      {R"({"crash_anon":false})", false, false},
      {"{" + accepted("1.0") + R"(,"crash_anon":false})", true, true},
      {"{" + accepted("1.0") + R"(,"versions":{"consent_telemetry":"1.1"},"crash_anon":false})",
       false, false},
      {"{" + accepted("1.1.0") + R"(,"versions":{"consent_telemetry":"1.1"},"crash_anon":false})",
       true, true},
      {"{" + accepted("1.1") + R"(,"versions":{"consent_telemetry":"1.1.0"},"crash_anon":false})",
       false, false},
      {"{" + accepted("1.1") + R"(,"versions":{"consent_telemetry":" 01.1 "},"crash_anon":false})",
       true, true},
      {"{" + accepted("1.2") + R"(,"versions":{"consent_telemetry":null},"crash_anon":false})",
       true, true},
      {"{" + accepted("1.0") + R"(,"versions":{"consent_telemetry":"beta"},"crash_anon":false})",
       false, false},
      // An unusable file is the empty state, whatever it holds.
      {"{" + accepted("1.0") + R"(,"crash_anon":false,"versions_at":null})", false, true},
      {R"({"accepted":{"consent_telemetry":{"version":"1.0","ui_text_sha256":"0","at":"x"}},"crash_anon":false})",
       false, true},
      {R"({"queue":[{"action":"accept","doc":"x","version":"1"}],"crash_anon":false})", false,
       true},
      {R"({"queue":[{"action":"accept","doc":"x","version":"1","at":"t"}],"crash_anon":false})",
       false, false},
      {R"({"crash_anon":false,"crash_anon":false})", false, true},
      {R"({"crash_anon":0})", false, true},
      {R"({"crash_anon":false} x)", false, true},
      {R"({"crash_anon":false,"future_key":{"a":1}})", false, false},
  };
  for (const auto& c : cases) {
    auto consent = telemetry::read_consent(c.file);
    EXPECT_EQ(telemetry::collecting_under(consent), c.collecting) << c.file;
    EXPECT_EQ(telemetry::reporting_under(consent), c.reporting) << c.file;
  }
}

TEST(Texts, CutAndShortType) {
  EXPECT_EQ(telemetry::cut_chars("абв", 2), "аб");
  EXPECT_EQ(telemetry::cut_chars("ab", 5), "ab");
  const std::pair<const char*, const char*> types[] = {
      {"Type Error-In Render", "typeerrorinrender"},
      {"Ошибка", "unknown"},
      {"", "unknown"},
      {"snake_case_2", "snake_case_2"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij", "abcdefghijklmnopqrstuvwxyzabcdef"},
  };
  for (auto [in, want] : types) EXPECT_EQ(telemetry::short_type(in), want) << in;
}

// An application on a data folder of its own, with reporting as legal.json says.
class CrashReports : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", dir_.path().c_str());
    env_.set("USERNAME", std::nullopt);
    env_.set("USER", "tester");
    data_ = dir_.path() / platform::BUNDLE_ID;
    telemetry::load_consent(data_ / "legal.json");
    actionlog::global().clear();
  }
  void TearDown() override { telemetry::load_consent(data_ / "none.json"); }

  std::filesystem::path report() const { return data_ / "crash_report.json"; }
  std::vector<actionlog::Entry> crash_entries() {
    std::vector<actionlog::Entry> out;
    for (auto& e : actionlog::snapshot())
      if (e.name == "error.crash") out.push_back(e);
    return out;
  }

  Env env_;
  TempDir dir_;
  std::filesystem::path data_;
  shell::HeadlessShell shell_;
  lib::App app_{shell_, lib::build_context()};
};

TEST_F(CrashReports, RecordAndLogEntry) {
  const std::int64_t before = telemetry::now_secs();
  write_crash_report(app_, "Render Fault-2", "не прочитан /home/tester/a.json: tester");
  const std::string text = slurp(report());
  auto rec = jsonx::parse_strict(text);
  ASSERT_TRUE(rec) << text;
  EXPECT_EQ(text, jsonx::dump(*rec));  // compact
  std::vector<std::string> keys;
  for (auto& [k, v] : rec->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "error_type", "error_message", "at"}));
  EXPECT_EQ((*rec)["app_version"], "0.9.296");
  EXPECT_EQ((*rec)["error_type"], "Render Fault-2");
  EXPECT_EQ((*rec)["error_message"], "[при запуске] не прочитан <путь> <пользователь>");
  EXPECT_GE((*rec)["at"].get<std::int64_t>(), before);
  EXPECT_LE((*rec)["at"].get<std::int64_t>(), telemetry::now_secs());

  auto logged = crash_entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, "error");
  EXPECT_EQ(logged[0].detail, "type=renderfault2");
  EXPECT_EQ(logged[0].ok, false);

  // A second report leaves no trace while the first is pending.
  write_crash_report(app_, "hang", "other");
  EXPECT_EQ(slurp(report()), text);
  EXPECT_EQ(crash_entries().size(), 1u);
}

TEST_F(CrashReports, LimitsCountCharacters) {
  telemetry::set_stage("в работе");
  std::string long_message;
  for (int i = 0; i < 3500; ++i) long_message += "ж";
  write_crash_report(app_, std::string(150, 'e'), long_message);
  telemetry::set_stage("при запуске");
  auto rec = jsonx::parse_strict(slurp(report()));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["error_type"], std::string(100, 'e'));
  const std::string prefix = "[в работе] ";
  std::string want = prefix;
  for (int i = 0; i < 3000 - 11; ++i) want += "ж";
  EXPECT_EQ((*rec)["error_message"], want);
  EXPECT_EQ(crash_entries().at(0).detail, "type=" + std::string(32, 'e'));
}

TEST_F(CrashReports, NothingWithoutConsent) {
  std::filesystem::create_directories(data_);
  put_file(data_ / "legal.json", R"({"crash_anon":false})");
  telemetry::load_consent(data_ / "legal.json");
  EXPECT_FALSE(telemetry::reporting());
  write_crash_report(app_, "panic", "boom");
  EXPECT_FALSE(std::filesystem::exists(report()));
  EXPECT_TRUE(crash_entries().empty());
}

TEST_F(CrashReports, PageCommand) {
  testing_support::TestApp app;
  auto reply = app.call("telemetry_crash", json{{"errorType", "TypeError"}, {"message", "x"}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  auto rec = jsonx::parse_strict(slurp(report()));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["error_type"], "TypeError");
  EXPECT_EQ((*rec)["error_message"], "[при запуске] x");
  reply = app.call("telemetry_crash", json{{"errorType", "TypeError"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            "invalid args `message` for command `telemetry_crash`: command telemetry_crash "
            "missing required key message");
}

// The shell's run events set the stage; checked in a child, since they also start the exit.
TEST_F(CrashReports, ExitStage) {
  using K = shell::RunEvent::Kind;
  struct Case {
    K kind;
    std::optional<int> code;
    const char* stage;
  };
  const Case cases[] = {
      {K::ExitRequested, std::nullopt, "в работе"},  // held back for the page to confirm
      {K::ExitRequested, 0, "при выходе"},
      {K::Exit, std::nullopt, "при выходе"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          telemetry::set_stage("в работе");
          shell::RunEvent event;
          event.kind = c.kind;
          event.code = c.code;
          lib::on_run_event(app_, event);
          std::_Exit(telemetry::stage() == c.stage ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.stage;
  }
}

// ---- The panic hook, in a child process that dies --------------------------------------------

volatile bool g_never = false;
volatile int* g_null = nullptr;

__attribute__((noinline)) void write_through_null() {
  *g_null = 1;
}

__attribute__((noinline)) int overflow_stack(int depth) {
  volatile char pad[2048];
  pad[depth % sizeof pad] = static_cast<char>(depth);
  if (g_never) return pad[0];
  return overflow_stack(depth + 1) + pad[1];
}

__attribute__((noinline)) void read_frame() {
  if (!g_never) throw std::runtime_error("кадр не найден в /home/tester/proj/a.mov");
}
__attribute__((noinline)) void decode_clip() noexcept {
  read_frame();
}

// The offset that "(name+0x…)" names, resolved to a function by addr2line.
std::string function_at(const std::string& message) {
  auto plus = message.rfind("+0x");
  auto close = message.rfind(')');
  if (plus == std::string::npos || close == std::string::npos || close < plus) return "";
  std::string cmd = "addr2line -f -C -e /proc/" + std::to_string(getpid()) + "/exe " +
                    message.substr(plus + 1, close - plus - 1) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[512] = {};
  std::string out = fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  return out;
}

// The death test's own try block would catch what the crash throws; a noexcept frame lets it
// reach the terminate handler, as it does on any thread of the program.
__attribute__((noinline)) void run_noexcept(void (*crash)()) noexcept {
  crash();
}

class PanicHook : public CrashReports {
 protected:
  // Runs `crash` in a child that installed the hook; answers the text of the report file then.
  std::optional<std::string> die_leaving(void (*crash)(), int signal) {
    std::filesystem::create_directories(data_);
    EXPECT_EXIT(
        {
          telemetry::load_consent(data_ / "legal.json");
          telemetry::install_panic_hook(app_);
          telemetry::set_stage("в работе");
          run_noexcept(crash);
        },
        ::testing::KilledBySignal(signal), "");
    if (!std::filesystem::exists(report())) return std::nullopt;
    return slurp(report());
  }
  std::optional<json> die(void (*crash)(), int signal) {
    auto text = die_leaving(crash, signal);
    if (!text) return std::nullopt;
    std::filesystem::remove(report());
    auto rec = jsonx::parse_strict(*text);
    EXPECT_TRUE(rec) << *text;
    return rec;
  }
};

TEST_F(PanicHook, UncaughtExceptions) {
  struct Case {
    void (*crash)();
    std::string message;
  };
  const Case cases[] = {
      {decode_clip, "[в работе] кадр не найден в <путь> ("},
      {[] { throw 42; }, "[в работе] panic без сообщения ("},
      {[] { throw std::string("строка"); }, "[в работе] строка ("},
      {[] { std::terminate(); }, "[в работе] panic без сообщения ("},
  };
  for (const auto& c : cases) {
    auto rec = die(c.crash, SIGABRT);
    ASSERT_TRUE(rec) << c.message;
    EXPECT_EQ((*rec)["error_type"], "panic");
    const std::string msg = (*rec)["error_message"];
    EXPECT_TRUE(msg.starts_with(c.message)) << msg;
    EXPECT_TRUE(msg.ends_with(")")) << msg;
  }
  auto rec = die(decode_clip, SIGABRT);
  ASSERT_TRUE(rec);
  EXPECT_NE(function_at((*rec)["error_message"]).find("read_frame"), std::string::npos)
      << (*rec)["error_message"];
}

TEST_F(PanicHook, FatalSignals) {
  struct Case {
    void (*crash)();
    int signal;
    std::string message;
  };
  const Case cases[] = {
      {write_through_null, SIGSEGV, "[в работе] сигнал SIGSEGV ("},
      {[] { overflow_stack(0); }, SIGSEGV, "[в работе] сигнал SIGSEGV ("},
      {[] { std::abort(); }, SIGABRT, "[в работе] сигнал SIGABRT ("},
      {[] { raise(SIGBUS); }, SIGBUS, "[в работе] сигнал SIGBUS ("},
      {[] { kill(getpid(), SIGFPE); }, SIGFPE, "[в работе] сигнал SIGFPE ("},
  };
  for (const auto& c : cases) {
    const std::int64_t before = telemetry::now_secs();
    auto rec = die(c.crash, c.signal);
    ASSERT_TRUE(rec) << c.message;
    std::vector<std::string> keys;
    for (auto& [k, v] : rec->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "error_type", "error_message", "at"}));
    EXPECT_EQ((*rec)["app_version"], "0.9.296");
    EXPECT_EQ((*rec)["error_type"], "panic");
    const std::string msg = (*rec)["error_message"];
    EXPECT_TRUE(msg.starts_with(c.message)) << msg;
    EXPECT_GE((*rec)["at"].get<std::int64_t>(), before);
  }
  auto rec = die(write_through_null, SIGSEGV);
  ASSERT_TRUE(rec);
  EXPECT_NE(function_at((*rec)["error_message"]).find("write_through_null"), std::string::npos)
      << (*rec)["error_message"];
}

TEST_F(PanicHook, PendingReportOrNoConsentLeavesNoReport) {
  std::filesystem::create_directories(data_);
  put_file(report(), "pending");
  EXPECT_EQ(die_leaving(write_through_null, SIGSEGV), "pending");
  EXPECT_EQ(die_leaving([] { throw 1; }, SIGABRT), "pending");
  std::filesystem::remove(report());

  put_file(data_ / "legal.json", R"({"crash_anon":false})");
  EXPECT_EQ(die_leaving(write_through_null, SIGSEGV), std::nullopt);
  EXPECT_EQ(die_leaving([] { throw 1; }, SIGABRT), std::nullopt);
}

// A throw inside a section that holds the consent lock (on the failing thread) or the log's ring
// lock (on a thread that never lets go) still leaves its report, and the process still dies:
// the hook only tries those locks. Run in a child with a deadline, so a hang fails the test.
TEST_F(PanicHook, ThrowWhileALockIsHeldReportsWithoutHanging) {
  struct Case {
    const char* what;
    bool consent_lock, ring_lock;
  };
  const Case cases[] = {
      {"consent lock held by the failing thread", true, false},
      {"ring lock held by another thread", false, true},
      {"both", true, true},
  };
  std::filesystem::create_directories(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(report());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      telemetry::load_consent(data_ / "legal.json");
      telemetry::install_panic_hook(app_);
      if (c.ring_lock) {
        auto held = std::make_shared<std::promise<void>>();
        auto holding = held->get_future();
        std::thread([held] {
          actionlog::global().with_ring_locked_for_test([&] {
            held->set_value();
            while (true) pause();
          });
        }).detach();
        holding.wait();
      }
      auto crash = [] { run_noexcept([] { throw std::runtime_error("под замком"); }); };
      if (c.consent_lock)
        telemetry::with_consent_lock_for_test(crash);
      else
        crash();
      _exit(0);
    }
    int status = 0;
    pid_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((got = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the crash hung";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    auto rec = jsonx::parse_strict(slurp(report()));
    ASSERT_TRUE(rec) << slurp(report());
    EXPECT_EQ((*rec)["error_type"], "panic");
    EXPECT_TRUE((*rec)["error_message"].get<std::string>().starts_with("[при запуске] под замком ("))
        << (*rec)["error_message"];
  }
}

}  // namespace
