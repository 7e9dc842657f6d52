// Local image generation against the stand-in engine (tests/peers/sd_engine.py, copied to the
// tool's path), which does what a script tells it and marks how far it got; `pgrep -g` witnesses
// what still runs.
#include "src/ai/gen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/app/run.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/net/netlog.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gen::json;
using media_test::eventually;
using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;

// Time that stands still until the test moves it; every pause is counted.
class StepClock final : public gen::Clock {
 public:
  // Locked because the run under test reads the time on another thread while the test moves it.
  time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  // The length asked for is ignored: a real millisecond goes by so that the waiting loop keeps
  // turning quickly, while now() does not change. Each call adds one to the count that
  // whole_pass() watches.
  void sleep(std::chrono::milliseconds) override {
    ++pauses_;
    std::this_thread::sleep_for(1ms);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  // The pass under way has ended and one whole pass has run after it.
  void whole_pass() {
    const auto seen = pauses_.load();
    // One further pause would prove too little, since the pass it ends may have read the clock
    // before this call. The second pause ends a pass that began afterwards, so that pass has seen
    // the present time and state.
    ASSERT_TRUE(eventually([&] { return pauses_.load() >= seen + 2; }));
  }

 private:
  // Guards t_ alone; the count of pauses is atomic and is raised without the lock.
  std::mutex mu_;
  time_point t_ = time_point() + 1000h;
  std::atomic<std::uint64_t> pauses_{0};
};

// Every gen:progress, as the page gets it.
class Events {
 public:
  explicit Events(lib::App& app) : app_(app) {
    // The listener captures `this` and may run on the thread that reads the engine's output, hence
    // the lock. It must be taken off before the members go, which the destructor does with id_.
    id_ = app.shell().listen([this](std::string_view name, const json& payload) {
      if (name != gen::PROGRESS_EVENT) return;
      std::lock_guard lock(mu_);
      got_.push_back(payload);
    });
  }
  ~Events() { app_.shell().unlisten(id_); }
  std::vector<json> all() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so a caller can walk the list while further events arrive.
    return got_;
  }
  bool has_note(const std::string& note) {
    // Events from a progress bar carry a null note, which equals no string, so they are passed
    // over.
    for (const json& e : all())
      if (e["note"] == note) return true;
    return false;
  }

 private:
  lib::App& app_;
  std::uint64_t id_ = 0;
  std::mutex mu_;
  std::vector<json> got_;
};

// The ratio as the event writes it, the float's shortest digits.
json step(const char* phase, const std::string& ratio, std::uint32_t step, std::uint32_t steps) {
  // Built as text and then parsed so that the ratio keeps the spelling the caller gave. The note
  // is null, as a progress step has no words.
  return json::parse(R"({"phase":")" + std::string(phase) + R"(","ratio":)" + ratio +
                     R"(,"step":)" + std::to_string(step) + R"(,"steps":)" + std::to_string(steps) +
                     R"(,"note":null})");
}

json note(const std::string& text) {
  json e = json::object();
  e["phase"] = "note";
  // A note has no share of work done; -1 takes the place of the ratio and both counters are 0.
  e["ratio"] = -1.0;
  e["step"] = 0;
  e["steps"] = 0;
  e["note"] = text;
  return e;
}

// An app with a storage root, a complete "z-image-turbo" (sparse files of the catalogue's sizes)
// and the stand-in engine installed as the tool "sd".
class Gen : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.with_root();
    model_ = root_ / "files" / "_models" / "z-image-turbo";
    for (const models::Asset& a : models::model_def("z-image-turbo")->assets) {
      put_file(model_ / a.path, "");
      // Growing an empty file gives it the catalogue's size without writing its content, which is
      // enough for the check that the model is complete.
      fs::resize_file(model_ / a.path, a.file_size);
    }
    exe_ = root_ / "files" / "_tools" / "sd" / "sd-cli";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(VORN_PEERS_DIR "/sd_engine.py", exe_);
    // The copy has to be executable, as it is started directly from the tool's path.
    fs::permissions(exe_, fs::perms::owner_all);
    // The engine is a child process and inherits these: one names the folder for its marks, the
    // other the script it plays.
    env_.set("SD_STAND_IN_DIR", marks_.path().string());
    env_.set("SD_STAND_IN_SCRIPT", (marks_.path() / "script.json").string());
    // Remembered rungs live in the process, not in the fixture. Left in place, a rung from an
    // earlier test would make the first run here start with extra flags.
    gen::forget_rungs();
  }
  // Some tests install a clock that is a local variable of the test body, so the pointer must not
  // stay set for the next test.
  void TearDown() override { gen::set_clock(nullptr); }

  // The engine takes its steps from this file, so it has to be written before the request that is
  // to follow it.
  void script(const char* steps) { put_file(marks_.path() / "script.json", steps); }
  fs::path mark(const std::string& name) { return marks_.path() / name; }
  bool wait_mark(const std::string& name) {
    return eventually([&] { return fs::exists(mark(name)); });
  }
  pid_t engine_pid(const std::string& argv_mark = "argv") {
    // -1 means that the mark did not appear in time. Callers assert a positive id before using it,
    // since -1 has a meaning of its own for process calls.
    if (!wait_mark(argv_mark)) return -1;
    return jsonx::parse_strict(slurp(mark(argv_mark)))->at("pid").get<pid_t>();
  }

  json request(const std::string& job = "", const std::string& run_id = "") {
    json req = json::parse(R"({"provider":"локально","kind":"local","model_id":"z-image-turbo",
        "task":"gen","prompt":"кот в сапогах","width":1024,"height":768})");
    // The two names serve different commands: `job` is the key for abort_job while the run is
    // going, `run_id` the key under which job_claim finds the result. Both are empty unless a test
    // needs them.
    req["job"] = job;
    req["run_id"] = run_id;
    return json{{"req", req}};
  }
  std::future<shell::Reply> generate(json payload) {
    // The async policy starts the call at once on its own thread; a deferred call would not begin
    // until get(), and the test could not act while the engine runs. The payload is copied because
    // the caller's object may be gone by then.
    return std::async(std::launch::async,
                      [this, payload] { return t_.call("gen_image", shell::Payload(payload)); });
  }
  // The argv of each run in order, the request's stamp written as S.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    // Works with scripts that write "argv-{seq}". Numbering starts at 1 and the first missing
    // number ends the list.
    for (int i = 1; fs::exists(mark("argv-" + std::to_string(i))); ++i) {
      std::vector<std::string> argv =
          jsonx::parse_strict(slurp(mark("argv-" + std::to_string(i))))->at("argv");
      // The stamp differs from request to request, so digits after a hyphen are replaced:
      // "_run/out-123_2.png" becomes "_run/out-S_2.png". Arguments outside the work folder are
      // left as they are.
      for (std::string& a : argv)
        if (a.starts_with("_run/")) a = std::regex_replace(a, std::regex("-[0-9]+"), "-S");
      out.push_back(std::move(argv));
    }
    return out;
  }
  // Takes away the marks of earlier requests, so that runs() counts just those of the next one.
  // The script stays, because it is written once for several requests.
  void clear_marks() {
    for (const auto& e : fs::directory_iterator(marks_.path()))
      if (e.path().filename() != "script.json") fs::remove(e.path());
  }
  std::vector<std::string> work_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(model_ / "_run"))
      names.push_back(e.path().filename().string());
    // A directory is listed in no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  static json answer_of(const shell::Reply& r) {
    // A reply carries its answer either as text already written out or as a JSON value; the tests
    // treat both alike.
    if (r.written) return *jsonx::parse_strict(std::string(r.written->text));
    return r.value;
  }

  // Members are built in this order and destroyed in reverse, so the data home is there before the
  // app starts and goes after it has been torn down.
  testing_support::DataHome home_;
  testing_support::TestApp t_;
  TempDir marks_;
  ScopedEnv env_;
  fs::path root_, model_, exe_;
};

// ---- The request ----------------------------------------------------------------------------

TEST(GenReq, ReadsTheObjectOrTheArrayByItsRules) {
  // Kept without braces so that a case can append members. The width case repeats a member this
  // way, and the later value is the one that counts. The numbers sit at the edges of their types:
  // the lowest i64 is accepted, while 9223372036854775808 and 4294967296 are one past the largest
  // i64 and u32.
  const std::string base =
      R"("provider":"p","kind":"local","task":"t","prompt":"x","width":512,"height":512)";
  const struct {
    std::string req;
    const char* refusal;  // null: read
  } cases[] = {
      {"{" + base + "}", nullptr},
      {"{" + base + R"(,"seed":-9223372036854775808,"guidance":7,"base_png":null,"foo":[1]})",
       nullptr},
      {R"({"kind":"local","task":"t","prompt":"x","width":1,"height":1})",
       "missing field `provider`"},
      {R"({"provider":"p","task":"t","prompt":"x","width":1,"height":1})", "missing field `kind`"},
      {R"({"provider":"p","kind":"local","prompt":"x","width":1,"height":1})",
       "missing field `task`"},
      {R"({"provider":"p","kind":"local","task":"t","width":1,"height":1})",
       "missing field `prompt`"},
      {R"({"provider":"p","kind":"local","task":"t","prompt":"x","height":1})",
       "missing field `width`"},
      {R"({"provider":"p","kind":"local","task":"t","prompt":"x","width":1})",
       "missing field `height`"},
      {"{" + base + R"(,"seed":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"{" + base + R"(,"seed":null})", "invalid type: null, expected i64"},
      {"{" + base + R"(,"seed":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + base + R"(,"count":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"steps":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {"{" + base + R"(,"refs":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(,"job":null})", "invalid type: null, expected a string"},
      {R"(["p","local","z","t","x",512,512])", nullptr},
      {R"(["p","local","z","t","x",512])",
       "invalid length 6, expected struct GenReq with 17 elements"},
      {R"(["p","local","","t","x",1,1,0,0,null,null,[],"","","",-1,1,0])",
       "invalid length 18, expected fewer elements in array"},
      {R"("p")", "invalid type: string \"p\", expected struct GenReq"},
  };
  for (const auto& c : cases) {
    std::string cause;
    const auto got = args::read_value<gen::GenReq>(json::parse(c.req), cause);
    if (!c.refusal) {
      EXPECT_TRUE(got) << c.req << ": " << cause;
    } else {
      EXPECT_FALSE(got) << c.req;
      EXPECT_EQ(cause, c.refusal) << c.req;
    }
  }
}

TEST(GenReq, AbsentMembersTakeTheirDefaultsAndNullIsNone) {
  std::string cause;
  const auto r = args::read_value<gen::GenReq>(
      json::parse(R"({"provider":"p","kind":"local","task":"t","prompt":"x","width":1,
                      "height":2,"base_png":null,"guidance":7})"),
      cause);
  ASSERT_TRUE(r) << cause;
  // A missing seed is -1 and a missing count 1. The whole number 7 is accepted where a
  // floating-point guidance is expected, unlike the reverse case, where a fraction for an integer
  // is refused.
  EXPECT_EQ(r->seed, -1);
  EXPECT_EQ(r->count, 1u);
  EXPECT_EQ(r->model_id, "");
  EXPECT_FALSE(r->base_png);
  EXPECT_EQ(r->guidance, 7.0);
  // All 17 elements in field order. The null after "b" is the mask; seed and count come last,
  // although an object may name them anywhere.
  const auto a = args::read_value<gen::GenReq>(
      json::parse(R"(["p","local","m","t","x",1,2,3,7.0,"b",null,["r"],"j","k","pg",5,4])"), cause);
  ASSERT_TRUE(a) << cause;
  EXPECT_EQ(a->base_png, "b");
  EXPECT_EQ(a->refs, std::vector<std::string>{"r"});
  EXPECT_EQ(a->run_id, "k");
  EXPECT_EQ(a->seed, 5);
  EXPECT_EQ(a->count, 4u);
}

TEST(GenProgress, KeysInOrderAndARatioThatIsNoNumberIsNull) {
  const struct {
    gen::GenProgress p;
    const char* json;
  } cases[] = {
      {{"sample", 0.25f, 5, 20, std::nullopt},
       R"({"phase":"sample","ratio":0.25,"step":5,"steps":20,"note":null})"},
      {{"load", 1.0f / 3.0f, 1, 3, std::nullopt},
       R"({"phase":"load","ratio":0.33333334,"step":1,"steps":3,"note":null})"},
      {{"note", -1, 0, 0, "модель загружена"},
       R"({"phase":"note","ratio":-1.0,"step":0,"steps":0,"note":"модель загружена"})"},
      {{"sample", std::nanf(""), 0, 0, std::nullopt},
       R"({"phase":"sample","ratio":null,"step":0,"steps":0,"note":null})"},
      {{"sample", std::numeric_limits<float>::infinity(), 0, 0, std::nullopt},
       R"({"phase":"sample","ratio":null,"step":0,"steps":0,"note":null})"},
  };
  // The ratio is written with the shortest digits that give back the float, so a third is
  // 0.33333334 and not the longer expansion it would have as a double. JSON has no NaN or
  // infinity, so those become null.
  for (const auto& c : cases) EXPECT_EQ(jsonx::dump(gen::to_json(c.p)), c.json);
}

TEST(LogGenResult, WritesEightCharactersOfTheKey) {
  const struct {
    const char* key;
    std::uint64_t size;
    const char* line;
  } cases[] = {
      {"abcdefghijkl", 2048, "генерация уложена: ключ abcdefgh → кадр.png, 2048 Б"},
      {"abcde", 0, "генерация уложена: ключ abcde → кадр.png, 0 Б"},
      {"ключгенерации", 7, "генерация уложена: ключ ключгене → кадр.png, 7 Б"},
  };
  // The key is cut by characters, not bytes: the eight Cyrillic letters kept from the third key
  // take 16 bytes in UTF-8. A shorter key is written whole.
  for (const auto& c : cases) {
    EXPECT_EQ(gen::log_gen_result(c.key, "кадр.png", c.size), nullptr);
    const auto last = net::tail(1);
    ASSERT_EQ(last.size(), 1u);
    // Only the end of the log line is compared, so whatever the log puts in front of the message
    // does not matter.
    EXPECT_TRUE(last[0].ends_with(c.line)) << last[0];
  }
}

// ---- Reading the engine's output --------------------------------------------------------------

TEST(ParseProgressLine, StepReportsOfBarLines) {
  // The unit at the end picks the phase: s/it and it/s mean sampling, MB/s loading. A step past
  // the total is cut to it, so 25/20 reads as 20 of 20. A line gives no report without a known
  // unit, without digits on both sides of the slash, with a total of 0, or with a number past 32
  // bits. In "a/b 4/10" the first slash has no digits and the search goes on.
  const struct {
    const char* line;
    const char* phase;  // null: no report
    std::uint32_t step, steps;
  } cases[] = {
      {"|==|  5/20 - 1.23s/it", "sample", 5, 20},
      {"|=====>    | 3/8 - 2.00it/s", "sample", 3, 8},
      {"|==| 25/20 - 3.1MB/s", "load", 20, 20},
      {"|==| +7/+9 - 1.0s/it", "sample", 7, 9},
      {"a/b 4/10 x - 1s/it", "sample", 4, 10},
      {"|==| 0/0 - 1.23s/it", nullptr, 0, 0},
      {"|==| 5/ - 1.23s/it", nullptr, 0, 0},
      {"|==| +/20 - 1.23s/it", nullptr, 0, 0},
      {"|==| 5/4294967296 - 1.23s/it", nullptr, 0, 0},
      {"|==| 5/20 - done", nullptr, 0, 0},
      {"|=====| - 1.23s/it", nullptr, 0, 0},
      {"loading 5/20 tensors", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = gen::parse_progress_line(c.line);
    if (!c.phase) {
      EXPECT_FALSE(got) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->phase, c.phase) << c.line;
    EXPECT_EQ(got->step, c.step) << c.line;
    EXPECT_EQ(got->steps, c.steps) << c.line;
  }
}

TEST(Pump, EachRedrawAndEachMessageOfItsLengthGoesOut) {
  const struct {
    const char* what;
    std::string bytes;
    std::vector<json> events;
    std::vector<std::string> log;
  } cases[] = {
      {"ten redraws in one chunk",
       [] {
         std::string s;
         // Redraws are parted by a carriage return alone, so the reader has to treat it as the end
         // of a line as well as the line feed.
         for (int i = 1; i <= 10; ++i) s += "\r|==| " + std::to_string(i) + "/10 - 1.23s/it";
         return s;
       }(),
       [] {
         std::vector<json> e;
         for (int i = 1; i <= 10; ++i)
           e.push_back(step("sample", i == 10 ? "1.0" : "0." + std::to_string(i), i, 10));
         return e;
       }(),
       [] {
         std::vector<std::string> l;
         for (int i = 1; i <= 10; ++i) l.push_back("|==| " + std::to_string(i) + "/10 - 1.23s/it");
         return l;
       }()},
      {"messages of 7, 8 and 122 bytes",
       "[INFO] x.cpp:1 - 1234567\n[INFO] x.cpp:2 - 12345678  \n[INFO] x.cpp:3 - " +
           [] {
             std::string s;
             // The letter takes two bytes, so 61 of them make 122 bytes. That is too long for a
             // note, as 7 bytes are too short, yet both lines still reach the log.
             for (int i = 0; i < 61; ++i) s += "ж";
             return s;
           }() +
           "\n",
       {note("12345678")},
       {"[INFO] x.cpp:1 - 1234567", "[INFO] x.cpp:2 - 12345678",
        "[INFO] x.cpp:3 - " +
            [] {
              std::string s;
              for (int i = 0; i < 61; ++i) s += "ж";
              return s;
            }()}},
      {"blank lines and spaces are nothing", "\n   \r\n\t\n\r\r", {}, {}},
      {"a bar without numbers and a 0/0 say nothing",
       "|=====|\n|==| 0/0 - 1.23s/it\n   indented line with words\n",
       {note("indented line with words")},
       {"|=====|", "|==| 0/0 - 1.23s/it", "   indented line with words"}},
      {"invalid UTF-8 becomes U+FFFD; the end needs no line feed",
       "load - caf\xff model ok\r\n|==| 25/20 - 3.1MB/s",
       {note("caf\xEF\xBF\xBD model ok"), step("load", "1.0", 20, 20)},
       {"load - caf\xEF\xBF\xBD model ok", "|==| 25/20 - 3.1MB/s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TestApp t;
    Events events(t.app());
    StepClock clock;
    const auto start = clock.now();
    // Moves the time away from `start`, so that a new time of last output can be told from the one
    // given to Activity.
    clock.advance(1s);
    gen::OutputLog log;
    gen::Activity activity(start);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The whole input is written before anyone reads, so it must fit the pipe's buffer or this
    // call would block. Closing the write end next gives the reader its end of input, without
    // which pump would not return.
    ASSERT_EQ(::write(p[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(p[1]);
    gen::pump(p[0], log, activity, t.app(), clock);
    // Notes and log lines differ in trimming: the log keeps leading spaces, while the note drops
    // them along with the source prefix.
    EXPECT_EQ(events.all(), c.events);
    EXPECT_EQ(log.lines(), c.log);
    // Only what holds something moves the time of the last output.
    EXPECT_EQ(activity.get() == start, c.log.empty());
  }
}

TEST(OutputLog, The401stLineDropsTheOldest200AndTheLastWordsStayTheNewest) {
  gen::OutputLog log;
  for (int i = 1; i <= 400; ++i) log.push("line " + std::to_string(i));
  EXPECT_EQ(log.lines().size(), 400u);
  log.push("line 401");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.front(), "line 201");
  std::string want;
  // The last words are the newest twelve lines, 390 to 401, joined without a closing line feed. A
  // shorter log gives what it has, and an empty one an empty string.
  for (int i = 390; i <= 401; ++i) want += (i > 390 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(log.last_words(), want);
  gen::OutputLog three;
  for (const char* l : {"a", "b", "c"}) three.push(l);
  EXPECT_EQ(three.last_words(), "a\nb\nc");
  EXPECT_EQ(gen::OutputLog().last_words(), "");
}

// ---- Set-up -----------------------------------------------------------------------------------

TEST(CheckLocal, KindModelRootAndFilesInThatOrder) {
  testing_support::DataHome home;
  // The three sizes stand for two rules: a file with a stated size must have that many bytes,
  // while a size of 0 accepts any file that is not empty. The case of one byte passes for t.gguf,
  // the case of no bytes does not.
  const auto cat = models::parse_catalogue(R"({"models":[
      {"id":"m","label":"Модель М","role":"gen","assets":[
        {"path":"diffusion_models/d.gguf","size":10,"file_size":10},
        {"path":"vae/v.safetensors","size":4,"file_size":4},
        {"path":"text_encoders/t.gguf","size":0,"file_size":0}]}]})");
  ASSERT_TRUE(cat) << cat.error();
  // The failing rows carry a second fault to fix the order of the checks: "local " comes with an
  // unknown model, and the empty id comes without a root. The error named is the one checked
  // first.
  const struct {
    const char* what;
    const char* kind;
    const char* id;
    bool root;
    std::vector<std::pair<const char*, std::size_t>> files;
    const char* error;  // null: passes
  } cases[] = {
      {"complete",
       "local",
       "m",
       true,
       {{"diffusion_models/d.gguf", 10}, {"vae/v.safetensors", 4}, {"text_encoders/t.gguf", 1}},
       nullptr},
      {"capital L", "Local", "m", false, {}, "неизвестный род провайдера: Local"},
      {"a blank after", "local ", "nope", false, {}, "неизвестный род провайдера: local "},
      {"empty id", "local", "", false, {}, "неизвестная модель: "},
      {"no root", "local", "m", false, {}, "storage root not set"},
      {"a byte short",
       "local",
       "m",
       true,
       {{"diffusion_models/d.gguf", 10}, {"vae/v.safetensors", 3}, {"text_encoders/t.gguf", 1}},
       "«Модель М» установлена не целиком: файл «vae/v.safetensors» отсутствует или неполон. "
       "Настройки → ИИ → Модели"},
      {"0 bytes where any size goes",
       "local",
       "m",
       true,
       {{"diffusion_models/d.gguf", 10}, {"vae/v.safetensors", 4}, {"text_encoders/t.gguf", 0}},
       "«Модель М» установлена не целиком: файл «text_encoders/t.gguf» отсутствует или неполон. "
       "Настройки → ИИ → Модели"},
      {"two missing: the first named",
       "local",
       "m",
       true,
       {{"vae/v.safetensors", 4}},
       "«Модель М» установлена не целиком: файл «diffusion_models/d.gguf» отсутствует или "
       "неполон. Настройки → ИИ → Модели"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A data home for each case, so that a root set for one row cannot satisfy the row that needs
    // none.
    testing_support::DataHome home_of_case;
    fs::path dir;
    if (c.root) {
      dir = home_of_case.with_root() / "files" / "_models" / "m";
      for (const auto& [path, size] : c.files) put_file(dir / path, std::string(size, 'x'));
    }
    gen::GenReq req;
    req.kind = c.kind;
    req.model_id = c.id;
    const auto got = gen::check_local(req, *cat);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->model_dir, dir);
      EXPECT_EQ(got->def->id, "m");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// ---- The engine run, on a clock the test moves ----------------------------------------------

TEST_F(Gen, AFailureWordEndsTheEngineSixWholeSecondsLater) {
  StepClock clock;
  // The run keeps using this object through the pointer, so the clock has to outlive it; the run
  // is joined by get() below.
  gen::set_clock(&clock);
  Events events(t_.app());
  std::string out = R"([{"argv":"argv"})";
  // Thirteen numbered lines, the failure line and one after it make fifteen, more than the twelve
  // that the answer keeps.
  for (int i = 1; i <= 13; ++i)
    out += R"(,{"out":"[INFO] stage.cpp:1 - line number )" + std::to_string(i) + R"(\n"})";
  out += R"(,{"out":"ggml_vulkan: DeViCe LoSt\n"},{"out":"after the word\n"},{"hang":true}])";
  script(out.c_str());
  // run_sd blocks until the engine has ended, so it runs on a thread of its own while this one
  // moves the clock.
  auto run = std::async(std::launch::async,
                        [&] { return gen::run_sd(exe_, model_, {}, rt::CancelToken{}, t_.app()); });
  const pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return events.has_note("after the word"); }));
  // The words have been read by now, but the waiting loop must also have noticed the failure
  // before time moves, or the six seconds would be counted from a later moment.
  clock.whole_pass();
  clock.advance(5999ms);
  clock.whole_pass();
  // At 5,999 ms the run must still be going; the single millisecond added below completes the six
  // seconds.
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(media_test::process_gone(pid));
  clock.advance(1ms);
  const auto said = run.get();
  ASSERT_TRUE(said) << said.error();
  std::string want;
  for (int i = 4; i <= 13; ++i)
    want += "[INFO] stage.cpp:1 - line number " + std::to_string(i) + "\n";
  EXPECT_EQ(*said, want + "ggml_vulkan: DeViCe LoSt\nafter the word");
  EXPECT_TRUE(eventually([&] { return !media_test::group_alive(pid); }));
  // Reaped, not only killed: its id is no one's now.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(Gen, SilenceOf300SecondsEndsTheEngine) {
  StepClock clock;
  gen::set_clock(&clock);
  Events events(t_.app());
  // The engine forks a child and then hangs, so ending it has to reach the whole process group.
  // The blank lines at the end hold nothing to report.
  script(R"([{"argv":"argv"},{"fork":"grandchild"},{"out":"loading the weights\n"},
             {"out":"   \n\n"},{"hang":true}])");
  auto run = std::async(std::launch::async,
                        [&] { return gen::run_sd(exe_, model_, {}, rt::CancelToken{}, t_.app()); });
  const pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return events.has_note("loading the weights"); }));
  clock.whole_pass();
  // 299 s is still within the limit, and the next second reaches it. The whole pass in between
  // proves that the loop has looked at the clock and let the engine go on.
  clock.advance(299s);
  clock.whole_pass();
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  const auto said = run.get();
  ASSERT_TRUE(said) << said.error();
  // The run ends with text, not with an error: the line about silence is added after the engine's
  // own words, so that later steps can tell why it stopped.
  EXPECT_EQ(*said, "loading the weights\n" + std::string(gen::SILENCE_LINE));
  EXPECT_TRUE(eventually([&] { return !media_test::group_alive(pid); }));
}

TEST_F(Gen, EndingsOfTheEngineAndWhatTheyAnswer) {
  const struct {
    const char* what;
    const char* script;
    bool stopped;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"an error status and three lines", R"([{"out":"one\n"},{"err":"two\n"},{"out":"three"},
                                             {"exit":3}])",
       false, "one\ntwo\nthree"},
      {"nothing printed", R"([])", false, ""},
      // The sleeper holds both outputs open: it must go with the engine's end.
      {"exited, leaving a grandchild", R"([{"fork":"sleeper"},{"out":"left a sleeper\n"}])", false,
       "left a sleeper"},
      {"stopped before the first pass", R"([{"hang":true}])", true,
       std::unexpected(std::string(aborts::CANCELLED))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    rt::CancelToken stop;
    // Cancelled before the call, so the very first look at the token ends the run.
    if (c.stopped) stop.cancel();
    const auto spawned = platform::spawn_count();
    auto said = gen::run_sd(exe_, model_, {}, stop, t_.app());
    // One process is started for each row, the cancelled one included: the token is looked at once
    // the engine is running.
    EXPECT_EQ(platform::spawn_count(), spawned + 1);
    if (c.answer) {
      // The two outputs interleave as they come: compare what was said, not its order.
      ASSERT_TRUE(said) << said.error();
      auto sorted = [](const std::string& s) {
        std::vector<std::string> lines;
        // Splits at line feeds. The loop runs while `at` is no greater than the size, so an empty
        // string gives one empty line: for "a\nb" the pieces start at 0 and 2, and 4 ends the
        // loop.
        for (std::size_t at = 0; at <= s.size();) {
          const std::size_t nl = std::min(s.find('\n', at), s.size());
          lines.push_back(s.substr(at, nl - at));
          at = nl + 1;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
      };
      EXPECT_EQ(sorted(*said), sorted(*c.answer));
    } else {
      // Cancelling is the row that answers with an error. An exit status of 3 is not one: the
      // caller gets the engine's words and judges by whether a picture is there.
      EXPECT_EQ(said, c.answer);
    }
  }
  const pid_t sleeper = std::stoi(slurp(mark("sleeper")));
  EXPECT_TRUE(eventually([&] { return media_test::process_gone(sleeper); }));
  // Without the right to execute, the start itself fails, and the system's reason is passed on in
  // the error.
  fs::permissions(exe_, fs::perms::owner_read);
  const auto refused = gen::run_sd(exe_, model_, {}, rt::CancelToken{}, t_.app());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("не запустить движок: Permission denied"))
      << refused.error();
}

// ---- Through the page's command -------------------------------------------------------------

TEST_F(Gen, ProgressAnswerAndClaimOfARun) {
  const struct {
    const char* what;
    const char* script;
    std::vector<json> events;
  } cases[] = {
      {"a sampling bar and a message",
       R"([{"out":"[INFO] model.cpp:77 - loading tensors from disk\n"},
           {"out":"\r|==| 5/20 - 1.23s/it\r|====| 10/20 - 1.20s/it\r|=======| 20/20 - 1.1s/it\n"},
           {"out":"[DEBUG] ggml.c:5 - short\n\n"},{"png":"bytes one"}])",
       {note("loading tensors from disk"), step("sample", "0.25", 5, 20),
        step("sample", "0.5", 10, 20), step("sample", "1.0", 20, 20)}},
      {"a load bar past its total and invalid UTF-8",
       R"([{"out":"|==| 25/20 - 3.1MB/s\n"},{"out_hex":"5b494e464f5d202d20636166ff206d6f64656c0a"},
           {"png":"bytes two"}])",
       {step("load", "1.0", 20, 20), note("caf\xEF\xBF\xBD model")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `c.script + 1` skips the opening bracket, so the step that records the arguments is put in
    // front of the case's own steps.
    script((std::string(R"([{"argv":"argv"},)") + (c.script + 1)).c_str());
    // Removes the record of the case before, so that the arguments read below belong to this run.
    fs::remove(mark("argv"));
    Events events(t_.app());
    const shell::Reply reply = generate(request("", "run-1")).get();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const json answer = answer_of(reply);
    EXPECT_EQ(events.all(), c.events);
    const json claim = answer_of(t_.call("job_claim", shell::Payload(json{{"key", "run-1"}})));
    // The result stays claimable under the run id after the reply has been given, with the same
    // content.
    EXPECT_EQ(claim, answer);
    const std::string picture = *text::base64_decode(answer["image"].get<std::string>());
    EXPECT_TRUE(picture.starts_with("\x89PNG\r\n\x1a\nbytes")) << picture;
    EXPECT_EQ(answer["images"], json::array({answer["image"]}));
    EXPECT_EQ(jsonx::dump(answer).substr(0, 10), R"({"image":")");
    EXPECT_EQ(answer["width"], 1024);
    EXPECT_EQ(answer["height"], 768);
    EXPECT_EQ(answer["provider"], "локально");
    // Run in the model's folder, every path relative to it; the picture leaves no file behind.
    const json ran = *jsonx::parse_strict(slurp(mark("argv")));
    EXPECT_EQ(fs::path(ran["cwd"].get<std::string>()), fs::canonical(model_));
    std::vector<std::string> argv = ran["argv"];
    // The length is checked before elements are picked by number. Element 13 is the output name
    // with its stamp, so it is tested by its shape and then replaced by a fixed word for the full
    // comparison.
    ASSERT_EQ(argv.size(), 18u);
    const std::string out = argv[13];
    EXPECT_TRUE(out.starts_with("_run/out-") && out.ends_with(".png")) << out;
    argv[13] = "OUT";
    EXPECT_EQ(argv,
              (std::vector<std::string>{
                  "--diffusion-model", "diffusion_models/z-image-turbo-Q8_0.gguf", "--vae",
                  "vae/ae.safetensors", "--llm", "text_encoders/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
                  "-p", "кот в сапогах", "-W", "1024", "-H", "768", "-o", "OUT", "--diffusion-fa",
                  "-v", "-s", "-1"}));
    EXPECT_FALSE(fs::exists(model_ / out));
  }
}

TEST_F(Gen, FailuresAreAnsweredAndStoredWithCodeZero) {
  // All three rows use the run id "run-f", so each claim must bring the error of the latest run
  // and not that of the row before.
  const struct {
    const char* what;
    std::function<void(json&)> change;
    const char* error;
  } cases[] = {
      {"no picture", [](json&) {},
       "Движок не создал картинку. Последнее, что он сказал:\nthe engine's last line"},
      {"a kind the program has not", [](json& r) { r["req"]["kind"] = "cloud"; },
       "неизвестный род провайдера: cloud"},
      {"no model id", [](json& r) { r["req"].erase("model_id"); }, "неизвестная модель: "},
  };
  // The engine speaks but draws nothing, so its last line has to turn up in the error of the first
  // row.
  script(R"([{"out":"the engine's last line\n"}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json payload = request("", "run-f");
    c.change(payload);
    const shell::Reply reply = t_.call("gen_image", shell::Payload(payload));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
    const shell::Reply claim = t_.call("job_claim", shell::Payload(json{{"key", "run-f"}}));
    EXPECT_FALSE(claim.ok);
    EXPECT_EQ(jsonx::dump(claim.value), jsonx::dump(json{{"code", 0}, {"message", c.error}}));
  }
  // Taking away the tool makes the request fail with advice on installing it, although the model
  // is complete.
  fs::remove(exe_);
  const shell::Reply no_engine = t_.call("gen_image", shell::Payload(request()));
  EXPECT_EQ(no_engine.value,
            "локальный счёт требует движка stable-diffusion.cpp — он не установлен. Настройки → "
            "ИИ → Модели → «Движок stable-diffusion.cpp» → Установить.");
  // A request the shell refuses registers nothing.
  json bad = request("", "run-bad");
  bad["req"].erase("task");
  const shell::Reply refused = t_.call("gen_image", shell::Payload(bad));
  EXPECT_FALSE(refused.ok);
  // The shell puts words of its own around the cause, so the test searches for the cause. The
  // claim below then finds nothing, because the arguments are refused before a run is registered.
  EXPECT_NE(refused.value.get<std::string>().find("missing field `task`"), std::string::npos);
  EXPECT_EQ(t_.call("job_claim", shell::Payload(json{{"key", "run-bad"}})).value["message"],
            jobs::NOT_FOUND_TEXT);
}

// ---- Arguments, the ladder and the pictures ------------------------------------------------

std::vector<std::string> after(const std::vector<std::string>& argv, const char* flag) {
  // Gives what follows the first occurrence of the flag. The result is empty both when the flag is
  // missing and when it comes last. Tests without a seed pass "-1", the default seed that ends the
  // plain arguments, and so get just the flags of the rung.
  const auto at = std::find(argv.begin(), argv.end(), flag);
  return at == argv.end() ? std::vector<std::string>{}
                          : std::vector<std::string>(at + 1, argv.end());
}

TEST_F(Gen, TheArgumentsOfARequestAsTheEngineGetsThem) {
  const std::string png = text::base64_encode("\x89PNG\r\n\x1a\nin");
  // `tail` starts after "-v", where the optional parts follow. "-s" is there in each row. Guidance
  // is written with two decimals and left out when below 0. The strength is 1.00 for "fill" and
  // "expand" and 0.75 otherwise, and the task name is compared with its case, so "Fill" gets 0.75.
  const struct {
    const char* what;
    std::function<void(json&)> change;
    std::vector<std::string> w_h;   // after "-W" and "-H"
    std::vector<std::string> tail;  // after "-v"
  } cases[] = {
      {"sizes below 64 raised",
       [](json& r) {
         r["width"] = 0;
         r["height"] = 40;
       },
       {"64", "64"},
       {"-s", "-1"}},
      {"64 and 65 stay",
       [](json& r) {
         r["width"] = 64;
         r["height"] = 65;
       },
       {"64", "65"},
       {"-s", "-1"}},
      {"no guidance below 0", [](json& r) { r["guidance"] = -1; }, {"1024", "768"}, {"-s", "-1"}},
      {"guidance, steps and seed",
       [](json& r) {
         r["guidance"] = 7;
         r["steps"] = 20;
         r["seed"] = 42;
       },
       {"1024", "768"},
       {"--steps", "20", "-s", "42", "--cfg-scale", "7.00"}},
      {"fill with a start picture",
       [&](json& r) {
         r["guidance"] = 3.5;
         r["task"] = "fill";
         r["base_png"] = png;
       },
       {"1024", "768"},
       {"-s", "-1", "--cfg-scale", "3.50", "-i", "_run/base-S.png", "--strength", "1.00"}},
      {"expand",
       [&](json& r) {
         r["task"] = "expand";
         r["base_png"] = png;
       },
       {"1024", "768"},
       {"-s", "-1", "-i", "_run/base-S.png", "--strength", "1.00"}},
      {"Fill is another task",
       [&](json& r) {
         r["task"] = "Fill";
         r["base_png"] = png;
         r["mask_png"] = png;
       },
       {"1024", "768"},
       {"-s", "-1", "-i", "_run/base-S.png", "--strength", "0.75", "--mask", "_run/mask-S.png"}},
      {"a mask without a start picture",
       [&](json& r) {
         r["task"] = "fill";
         r["mask_png"] = png;
       },
       {"1024", "768"},
       {"-s", "-1", "--mask", "_run/mask-S.png"}},
      {"three references, the first passed",
       [&](json& r) {
         // The second reference cannot be decoded, yet the request goes through: only the first
         // one is passed to the engine.
         r["refs"] = json::array({png, "not base64 at all", png});
       },
       {"1024", "768"},
       {"-s", "-1", "-r", "_run/ref-S.png"}},
  };
  script(R"([{"argv":"argv-{seq}"},{"png":"x"}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_marks();
    json payload = request();
    c.change(payload["req"]);
    const shell::Reply reply = t_.call("gen_image", shell::Payload(payload));
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The answer repeats the size as asked, 0 included, while the engine is given the raised one.
    EXPECT_EQ(answer_of(reply)["width"], payload["req"]["width"]);
    const auto ran = runs();
    ASSERT_EQ(ran.size(), 1u);
    // Positions 9 and 11 hold the values after "-W" and "-H" for this model, whose arguments begin
    // with three pairs for its files and one for the prompt.
    EXPECT_EQ(std::vector<std::string>({ran[0][9], ran[0][11]}), c.w_h);
    EXPECT_EQ(after(ran[0], "-v"), c.tail);
    // The inputs go once the pictures are answered.
    EXPECT_EQ(work_files(), std::vector<std::string>{});
  }
  // A copy of the definition is extended, so the shared catalogue stays as it is. The file in a
  // folder below "llm_vision" is passed over although it is listed first; the one directly inside
  // is taken.
  models::ModelDef def = *models::model_def("z-image-turbo");
  def.assets.push_back({"llm_vision/sub/deeper.gguf"});
  def.assets.push_back({"llm_vision/mmproj.gguf"});
  EXPECT_EQ(after(gen::base_args({}, def, gen::run_files(5)), "-v"),
            (std::vector<std::string>{"--llm_vision", "llm_vision/mmproj.gguf", "-s", "-1"}));
}

TEST_F(Gen, TheLadderStepsUpToThePictureAndTheNextRequestStartsBelowIt) {
  // The picture step applies only to a run that has "--vae-tiling", which the third rung is the
  // first to add. The first two runs therefore report a failed allocation and leave no picture.
  script(R"([{"argv":"argv-{seq}"},{"out":"[ERROR] ggml.c:1 - gallocr failed\n"},
             {"png":"picture","when":"--vae-tiling"}])");
  Events events(t_.app());
  json payload = request();
  payload["req"]["width"] = 1024;
  payload["req"]["height"] = 1024;
  const shell::Reply reply = t_.call("gen_image", shell::Payload(payload));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto ran = runs();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(after(ran[0], "-1"), std::vector<std::string>{});
  EXPECT_EQ(after(ran[1], "-1"), std::vector<std::string>{"--offload-to-cpu"});
  // Flags add up from rung to rung: the third keeps the second's and adds its own.
  EXPECT_EQ(after(ran[2], "-1"), (std::vector<std::string>{"--offload-to-cpu", "--vae-tiling"}));
  EXPECT_TRUE(events.has_note("Памяти не хватило — способ 2 из 4: веса в оперативной памяти"));
  EXPECT_TRUE(events.has_note("Памяти не хватило — способ 3 из 4: плюс разбор латента кусками"));
  // The system's own decoder reads back what the engine wrote.
  put_file(marks_.path() / "answer.b64", answer_of(reply)["image"].get<std::string>());
  put_file(marks_.path() / "wrote.png", "\x89PNG\r\n\x1a\npicture");
  const std::string m = marks_.path().string();
  // The exit status is that of cmp, the last command in the pipe, and is 0 only if both files are
  // equal byte for byte.
  EXPECT_EQ(std::system(("base64 -d " + m + "/answer.b64 | cmp -s - " + m + "/wrote.png").c_str()),
            0);

  // The first request got its picture on rung 2, so one of the same or a larger size starts on
  // rung 1. 512 × 512 has fewer points than that and starts with no extra flags.
  const struct {
    std::uint32_t width, height;
    std::vector<std::string> first_flags;
  } next[] = {// Each request remembers its own rung 1, which 1024 × 1024 would then start below.
              {1920, 1080, {"--offload-to-cpu"}},
              {1024, 1024, {"--offload-to-cpu"}},
              {512, 512, {}}};
  // This script draws on any rung. So 1024 × 1024 succeeds on rung 1, which replaces the
  // remembered 2, and the next start would be one lower, at 0, as the last check shows.
  script(R"([{"argv":"argv-{seq}"},{"png":"picture"}])");
  for (const auto& n : next) {
    SCOPED_TRACE(n.width);
    clear_marks();
    payload["req"]["width"] = n.width;
    payload["req"]["height"] = n.height;
    ASSERT_TRUE(t_.call("gen_image", shell::Payload(payload)).ok);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(after(runs()[0], "-1"), n.first_flags);
  }
  // A picture on a lower rung replaces the higher one remembered.
  EXPECT_EQ(gen::start_rung("z-image-turbo", 1024 * 1024), 0);
}

TEST_F(Gen, AnEngineThatLeavesNoPictureRunsEveryRungAndOnceMore) {
  // The braces are a gap for the advice about batches: empty for one picture, filled when several
  // were asked for.
  const std::string memory =
      "Не хватило видеопамяти: перепробованы все 4 способа уместить прогон.{} Помогает меньший "
      "кадр — 1024 × 1024 просит вчетверо меньше, чем 1920 × 1080.\n\n";
  const std::string batch =
      " Начните с одной картинки за раз: пачка просит памяти во столько раз больше, сколько в ней "
      "картинок.";
  // Leaving no picture is enough to climb the ladder, whatever the engine says. Its words decide
  // only whether the error opens with the advice about memory. An empty file and a cut one count
  // as no picture.
  const struct {
    const char* what;
    const char* script;
    int count;
    std::string error;
  } cases[] = {
      {"nothing said of memory", R"([{"out":"the last line\n"}])", 1,
       "Движок не создал картинку. Последнее, что он сказал:\nthe last line"},
      {"out of memory, one picture", R"([{"out":"CUDA: OUT OF MEMORY\n"}])", 1,
       text::fill(memory, {""}) + "Движок не создал картинку. Последнее, что он сказал:\n"
                                  "CUDA: OUT OF MEMORY"},
      {"out of memory, a batch", R"([{"out":"CUDA: OUT OF MEMORY\n"}])", 3,
       text::fill(memory, {batch}) + "Движок не создал картинку. Последнее, что он сказал:\n"
                                     "CUDA: OUT OF MEMORY"},
      {"an empty picture", R"([{"picture":""},{"out":"said\n"}])", 1,
       "Движок не создал картинку. Последнее, что он сказал:\nsaid"},
      {"a cut picture", R"([{"png":"whole","cut":6},{"out":"said\n"}])", 1,
       "Движок не создал картинку. Последнее, что он сказал:\nsaid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_marks();
    script((std::string(R"([{"argv":"argv-{seq}"},)") + (c.script + 1)).c_str());
    json payload = request();
    payload["req"]["count"] = c.count;
    const shell::Reply reply = t_.call("gen_image", shell::Payload(payload));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
    const auto ran = runs();
    // Rungs 0 to 3 make four runs, and the fifth repeats rung 3. It writes to a name with "_2", so
    // it does not share a file name with the run before.
    ASSERT_EQ(ran.size(), 5u);
    EXPECT_EQ(after(ran[3], "-1"), gen::rung_flags(3));
    EXPECT_EQ(after(ran[4], "-1"), gen::rung_flags(3));
    EXPECT_EQ(after(ran[4], "-o")[0], "_run/out-S_2.png");
    EXPECT_EQ(work_files(), std::vector<std::string>{});
  }
  // Ending in silence is treated like running out of memory, even when the engine did not mention
  // memory.
  EXPECT_TRUE(gen::no_picture("x\n" + std::string(gen::SILENCE_LINE), 1)
                  .starts_with(text::fill(memory, {""})));
  // A ladder without a picture leaves nothing to remember, so the next request starts at the
  // bottom.
  EXPECT_EQ(gen::start_rung("z-image-turbo", 1024 * 768), 0);
}

TEST_F(Gen, SeveralPicturesInCollectionOrder) {
  script(R"([{"png":"seed {seed}"}])");
  const struct {
    int count;
    std::size_t pictures;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {20, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    json payload = request();
    payload["req"]["count"] = c.count;
    payload["req"]["seed"] = 7;
    const shell::Reply reply = t_.call("gen_image", shell::Payload(payload));
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const json answer = answer_of(reply);
    ASSERT_EQ(answer["images"].size(), c.pictures);
    EXPECT_EQ(answer["image"], answer["images"][0]);
    // The seeds rise by one from the seed asked for, so picture i must carry 7 + i. This also
    // proves the order of the list.
    for (std::size_t i = 0; i < c.pictures; ++i)
      EXPECT_EQ(*text::base64_decode(answer["images"][i].get<std::string>()),
                "\x89PNG\r\n\x1a\nseed " + std::to_string(7 + i));
    EXPECT_EQ(work_files(), std::vector<std::string>{});
  }
  const fs::path dir = "/w/_run";
  // A name counts if the prefix is followed by ".png" in any case, or by "_" and more before it.
  // "out-50.png" shares the prefix but belongs to another stamp, "OUT-5.PNG" differs in the prefix
  // itself, and ".tmp" is another ending.
  const std::vector<std::string> names = {"out-5_2.png", "OUT-5.PNG",    "out-5.png.tmp",
                                          "out-50.png",  "out-5.PnG",    "out-5_x.png",
                                          ".png",        "out-5\xff.png"};
  // The files come in the order in which the names were given: a sort by bytes would put "."
  // before "_". The optional last argument names files to leave out.
  EXPECT_EQ(gen::collect_prefixed(dir, names, "out-5"),
            (std::vector<fs::path>{dir / "out-5_2.png", dir / "out-5.PnG", dir / "out-5_x.png"}));
  EXPECT_EQ(gen::collect_prefixed(dir, names, "out-5", {dir / "out-5_2.png"}),
            (std::vector<fs::path>{dir / "out-5.PnG", dir / "out-5_x.png"}));
}

TEST_F(Gen, InputPictures) {
  const struct {
    const char* text;
    // Everything up to the comma of a data address is dropped, and so are blanks and line breaks
    // around the text. A "data:" text without a comma is refused, not decoded as it stands.
    std::expected<std::string, std::string> bytes;
  } decoded[] = {
      {"data:image/png;base64,\n  aGk=\r\n ", "hi"},
      {"  aGk=  ", "hi"},
      {"data:no comma", std::unexpected(std::string("картинка не читается как base64: "))},
      {"!!", std::unexpected(std::string("картинка не читается как base64: "))},
  };
  for (const auto& d : decoded) {
    SCOPED_TRACE(d.text);
    const auto got = gen::decode_png(d.text);
    if (d.bytes) {
      EXPECT_EQ(got, d.bytes);
    } else {
      ASSERT_FALSE(got);
      // The cause after the colon is left open; only the start of the message is fixed.
      EXPECT_TRUE(got.error().starts_with(d.bytes.error())) << got.error();
    }
  }
  script(R"([{"argv":"argv-{seq}"},{"png":"x"}])");
  json payload = request();
  payload["req"]["mask_png"] = "no base64 here";
  const shell::Reply refused = t_.call("gen_image", shell::Payload(payload));
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("картинка не читается как base64: "));
  // The mask is decoded before the engine starts, so a bad one costs no run.
  EXPECT_TRUE(runs().empty());
  // An old leftover goes; a file where the work folder belongs stops the request.
  put_file(model_ / "_run" / "out-1.png", "old");
  // Dated 25 hours back so that the sweep at the start of a request takes it, while base-2.png,
  // written just now, has to survive.
  fs::last_write_time(model_ / "_run" / "out-1.png",
                      fs::file_time_type::clock::now() - std::chrono::hours(25));
  put_file(model_ / "_run" / "base-2.png", "new");
  ASSERT_TRUE(t_.call("gen_image", shell::Payload(request())).ok);
  EXPECT_EQ(work_files(), std::vector<std::string>{"base-2.png"});
  fs::remove_all(model_ / "_run");
  // With a plain file of that name in the way, the folder cannot be created and the request ends
  // before any run.
  put_file(model_ / "_run", "");
  const shell::Reply no_dir = t_.call("gen_image", shell::Payload(request()));
  ASSERT_FALSE(no_dir.ok);
  EXPECT_TRUE(no_dir.value.get<std::string>().starts_with("не создать рабочую папку: "))
      << no_dir.value;
}

TEST_F(Gen, CancelOnTheThirdRungLeavesTheInputsAndRemembersNothing) {
  // The first two runs end without a picture and the third, the first with "--vae-tiling", marks
  // its arrival and hangs. The cancel thus falls in the middle of the ladder.
  script(R"([{"argv":"argv-{seq}"},{"mark":"rung2","when":"--vae-tiling"},
             {"hang":true,"when":"--vae-tiling"}])");
  json payload = request("job-c");
  payload["req"]["base_png"] = text::base64_encode("start");
  auto reply = generate(payload);
  ASSERT_TRUE(wait_mark("rung2"));
  // Steps are played in order, so once "rung2" is there the arguments of the third run have been
  // written and can be read without waiting.
  const pid_t pid = jsonx::parse_strict(slurp(mark("argv-3")))->at("pid").get<pid_t>();
  EXPECT_EQ(t_.call("abort_job", shell::Payload(json{{"key", "job-c"}})).value, true);
  EXPECT_EQ(reply.get().value, aborts::CANCELLED);
  EXPECT_TRUE(eventually([&] { return !media_test::group_alive(pid); }));
  // Still three: a cancelled run is not taken for one without a picture, so the ladder does not
  // climb on.
  EXPECT_EQ(runs().size(), 3u);
  const auto left = work_files();
  ASSERT_EQ(left.size(), 1u);
  // A cancelled request leaves its input picture in the work folder, unlike finished and failed
  // ones, after which the folder is empty.
  EXPECT_TRUE(left[0].starts_with("base-"));
  EXPECT_EQ(slurp(model_ / "_run" / left[0]), "start");
  EXPECT_EQ(gen::start_rung("z-image-turbo", 1024 * 768), 0);
}

TEST_F(Gen, AbortJobStopsTheEngineAndItsGrandchild) {
  script(R"([{"argv":"argv"},{"fork":"grandchild"},{"out":"[INFO] a.cpp:1 - sampling now\n"},
             {"hang":true}])");
  auto reply = generate(request("job-1", "run-a"));
  const pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  // The mark holds the child's id, so it must be there before the abort; afterwards the engine
  // could no longer write it.
  ASSERT_TRUE(wait_mark("grandchild"));
  const pid_t grandchild = std::stoi(slurp(mark("grandchild")));
  EXPECT_EQ(t_.call("abort_job", shell::Payload(json{{"key", "job-1"}})).value, true);
  const shell::Reply r = reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, aborts::CANCELLED);
  const shell::Reply claim = t_.call("job_claim", shell::Payload(json{{"key", "run-a"}}));
  // The cancel is stored under the run id like any other failure, with code 0 and the fixed text.
  EXPECT_EQ(jsonx::dump(claim.value),
            jsonx::dump(json{{"code", 0}, {"message", aborts::CANCELLED}}));
  EXPECT_TRUE(eventually([&] { return !media_test::group_alive(pid); }));
  EXPECT_TRUE(eventually([&] { return media_test::process_gone(grandchild); }));
}

TEST_F(Gen, ASecondRunUnderTheSameJobCancelsTheFirstAndKeepsItsOwnEntry) {
  // Marks are named by process id because two engines overlap here and each needs a record of its
  // own.
  script(R"([{"argv":"argv-{pid}"},{"hang":true}])");
  const auto started = [&] {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator(marks_.path()))
      if (e.path().filename().string().starts_with("argv-"))
        pids.push_back(std::stoi(e.path().filename().string().substr(5)));
    return pids;
  };
  auto first = generate(request("job-2", "run-1"));
  // The first engine must be running before the second request is sent, or there would be nothing
  // to cancel.
  ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
  const pid_t first_pid = started()[0];
  auto second = generate(request("job-2", "run-2"));
  const shell::Reply r1 = first.get();
  EXPECT_EQ(r1.value, aborts::CANCELLED);
  EXPECT_TRUE(eventually([&] { return !media_test::group_alive(first_pid); }));
  // Waits for the second engine as well, so that the abort meets a run already registered and
  // under way.
  ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
  // The first run's clean-up left the second's registration: abort_job still reaches it.
  EXPECT_EQ(t_.call("abort_job", shell::Payload(json{{"key", "job-2"}})).value, true);
  EXPECT_EQ(second.get().value, aborts::CANCELLED);
  for (pid_t pid : started())
    EXPECT_TRUE(eventually([&] { return !media_test::group_alive(pid); })) << pid;
}

TEST_F(Gen, TheExitCleanUpTakesARunningEngineWithItsGroup) {
  script(R"([{"argv":"argv"},{"fork":"grandchild"},{"hang":true}])");
  auto reply = generate(request());
  const pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_mark("grandchild"));
  const pid_t grandchild = std::stoi(slurp(mark("grandchild")));
  // The clean-up ends the engine and its whole group, and the waiting request then returns by
  // itself.
  lib::exit_cleanup(t_.app());
  EXPECT_TRUE(eventually([&] { return !media_test::group_alive(pid); }));
  EXPECT_TRUE(eventually([&] { return media_test::process_gone(grandchild); }));
  const shell::Reply r = reply.get();
  EXPECT_FALSE(r.ok);
  // The request was not cancelled: it sees an engine that ended without a picture, so it answers
  // with that error and not with the text for a cancelled job.
  EXPECT_TRUE(r.value.get<std::string>().starts_with("Движок не создал картинку.")) << r.value;
}

}  // namespace
