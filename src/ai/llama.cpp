#include "src/ai/llama.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "src/ai/gpu.h"
#include "src/ai/models.h"
#include "src/ai/openai.h"
#include "src/ai/tools.h"
#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/net/http.h"
#include "src/net/server.h"
#include "src/store/storage.h"

namespace llama {
namespace {

using Refusal = std::unexpected<std::string>;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds PROBE_TIMEOUT = 2s;
constexpr std::chrono::milliseconds READY_PAUSE = 700ms;
// NO_ANSWER names this limit as 3 minutes in its text, so the two change together.
constexpr std::chrono::seconds READY_LIMIT = 180s;
constexpr std::chrono::seconds IDLE_TICK = 30s;

// Compared with a lower-cased file name and also looked up as a file name in folders, so it must
// stay in lower case.
constexpr std::string_view SERVER_NAME = "llama-server";

// The page's start.
constexpr std::string_view NO_EXE = "движок не указан: сперва пришлите путь к llama-server";
// Starts with a space because SERVER_NAME is put in front of it; CHAT_NOT_FOUND does the same.
constexpr std::string_view NOT_FOUND_HERE = " по этому пути не найден";
constexpr std::string_view NO_WEIGHTS =
    "файла весов нет по пути {}. Установите модель в «Настройки → ИИ → Модели».";
constexpr std::string_view NO_START =
    "не удалось запустить {}: {}. Проверьте, что файл исполняемый (chmod +x) и лежит не на "
    "разделе, смонтированном с noexec.";
// The readiness wait.
constexpr std::string_view STOPPED = "движок остановлен, пока поднимался";
constexpr std::string_view SIGNALLED = "движок завершился, не начав отвечать";
constexpr std::string_view EXITED =
    "движок завершился с кодом {}, не начав отвечать. Чаще всего это нехватка видеопамяти: "
    "уменьшите контекст или число слоёв на карте.";
constexpr std::string_view NO_ANSWER =
    "движок не ответил за 3 минут(ы). Обычно это нехватка видеопамяти — уменьшите контекст в "
    "«Настройки → ИИ → Луми».";
// The chat's own server.
constexpr std::string_view CHAT_NO_EXE =
    "Движок вывода не настроен — укажите путь к серверу: Настройки → ИИ → Луми.";
constexpr std::string_view CHAT_NOT_FOUND = " по сохранённому пути не найден";
constexpr std::string_view CHAT_NO_WEIGHTS =
    "Файл модели пропал с диска. Скачайте модель заново: Настройки → ИИ → Модели.";
constexpr std::string_view CHAT_NO_START = "не удалось запустить движок: ";
// The path check.
constexpr std::string_view NOTHING_THERE =
    "по пути {} ничего нет — проверьте, туда ли распакован архив";
constexpr std::string_view FOLDER_WITHOUT =
    "папка {} есть, а {} в ней нет. Загляните внутрь: у архивов llama.cpp файлы часто лежат ещё в "
    "одной папке.";
constexpr std::string_view NOT_THE_PROGRAM = "{} — это файл, но не {}";

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

bool success(long status) {
  return status >= 200 && status <= 299;
}

// The exit of a child that has ended, now or before; none while it runs or the wait failed.
// Whatever it left in its group goes with it.
std::optional<platform::Exit> ended(Server& server) {
  // A child can be reaped just once, so its exit is kept in the Server and later calls answer from
  // there without waiting again.
  if (server.exit) return server.exit;
  platform::Exit exit;
  int err = 0;
  if (server.process.try_wait(exit, err, true) == platform::Child::Poll::Ended) server.exit = exit;
  return server.exit;
}

// Forgets a child that has ended; true when it did.
bool forget_if_ended(LlamaState& state) {
  // The caller holds the lock. Port, program path and settings stay, so the next start can reuse
  // them.
  if (!state.child || !ended(*state.child)) return false;
  state.child.reset();
  state.ours = false;
  state.plan.clear();
  return true;
}

std::string path_text(const fs::path& p) {
  return storage::path_text(p);
}

bool regular_file(const fs::path& p) {
  // The error_code form turns a missing file or an unreadable folder into false instead of an
  // exception.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The whole seconds from `from` to `to`, 0 when `to` comes first.
std::uint64_t whole_seconds(Clock::time_point from, Clock::time_point to) {
  // Without this a negative difference would turn into a huge unsigned number, and the child would
  // look idle for ages.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// The context the server reports at /props, 0 for anything else.
std::uint32_t reported_context(std::string_view base) {
  const std::string models = llm::models_url(base);
  const std::size_t v1 = models.find("/v1/");
  if (v1 == std::string::npos) return 0;
  const std::string url = models.substr(0, v1) + "/props";
  llm::Request request;
  request.url = url;
  request.timeout = PROBE_TIMEOUT;
  auto got = llm::client_for(url).exchange(request);
  if (!got || !success(got->status) || got->body_error || got->too_big) return 0;
  // Parsing without exceptions: a body that is not JSON comes back as a discarded value.
  const json body = json::parse(got->body, nullptr, false);
  if (body.is_discarded()) return 0;
  const json::json_pointer at("/default_generation_settings/n_ctx");
  // Asking with the whole pointer covers a missing level as well as a missing number, so at()
  // below cannot throw.
  if (!body.contains(at)) return 0;
  const json& n = body.at(at);
  if (n.is_number_unsigned()) return static_cast<std::uint32_t>(n.get<std::uint64_t>());
  if (n.is_number_integer() && n.get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(n.get<std::int64_t>());
  return 0;
}

// What the plan and both starts share: the arguments for the weights on this machine.
struct Planned {
  Layers layers;
  std::vector<std::string> args;
  std::uint64_t vram_mb = 0;
};
// Runs nvidia-smi and may block for seconds, so callers copy the context setting out first and
// call this with the lock released.
Planned plan_for(const std::string& weights, std::uint16_t port, std::uint32_t ctx_setting) {
  Planned p;
  p.vram_mb = llm::gpu_info().vram_mb;
  p.layers = layer_plan(p.vram_mb, ctx_setting);
  p.args = build_args(weights, port, p.layers.layers, p.layers.context);
  return p;
}

// Stores a freshly spawned child, after whatever child came before it.
void store_child(LlamaState& state, platform::Child child, std::uint16_t port,
                 const Layers& layers) {
  // Two starts can both spawn, since spawning happens outside the lock; the later one to arrive
  // here ends the earlier child. It has to come before the fields below, because kill_child clears
  // `ours`.
  kill_child(state);
  const pid_t pid = child.pid();
  state.child = Server{std::move(child), pid, std::nullopt};
  state.port = port;
  state.ours = true;
  state.plan = plan_words(layers.layers, layers.context);
  // Idle time counts from the spawn, so an old last use cannot end a server that is still loading.
  state.last_use = state.clock->now();
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Of the commands here only llama_status fills ctx, after a probe that answered; the others send
// the struct's default.
json to_json(const LlamaStatus& s) {
  json out = json::object();
  out["running"] = s.running;
  out["ours"] = s.ours;
  out["exe"] = s.exe;
  out["port"] = s.port;
  out["base_url"] = s.base_url;
  out["idle_min"] = s.idle_min;
  out["plan"] = s.plan;
  out["ctx"] = s.ctx;
  return out;
}

std::uint16_t port_or_default(std::uint16_t port) {
  return port == 0 ? DEFAULT_PORT : port;
}

std::string base_of(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// ---- The plan -------------------------------------------------------------------------------

Layers layer_plan(std::uint64_t vram_mb, std::uint32_t ctx_setting) {
  // The first limit reached from the top decides: 8192 MB gives every layer with a context of
  // 8192, 6144 MB gives 24 layers, and 0, an unknown card, gives none. plan_words reads 99 as all
  // layers.
  Layers out;
  if (vram_mb >= 12000)
    out = {99, 32768};
  else if (vram_mb >= 9000)
    out = {99, 16384};
  else if (vram_mb >= 7000)
    out = {99, 8192};
  else if (vram_mb >= 5000)
    out = {24, 8192};
  else if (vram_mb >= 1)
    out = {8, 8192};
  else
    out = {0, 8192};
  // The setting replaces only the context; the layers still follow from the memory. 0 keeps the
  // table's value, 100 becomes 512 and 200000 becomes 131072.
  if (ctx_setting != 0) out.context = std::clamp<std::uint32_t>(ctx_setting, 512, 131072);
  return out;
}

std::vector<std::string> build_args(const std::string& weights, std::uint16_t port,
                                    std::uint32_t layers, std::uint32_t context) {
  // Each value is its own list element, so a weights path with spaces needs no quotes. The host
  // matches base_of, where the probes look for the server.
  std::vector<std::string> args = {"-m",     weights,
                                   "--host", "127.0.0.1",
                                   "--port", std::to_string(port),
                                   "-ngl",   std::to_string(layers),
                                   "-c",     std::to_string(context),
                                   "--jinja"};
  // A long context on the card keeps its keys in 8 bits.
  if (context > 4096 && layers != 0) {
    // 24 layers with a context of 8192 get this pair; a context of exactly 4096, or no layers on
    // the card, does not.
    args.push_back("--cache-type-k");
    args.push_back("q8_0");
  }
  return args;
}

std::string plan_words(std::uint32_t layers, std::uint32_t context) {
  std::string first;
  if (layers == 0) {
    first = "все слои на процессоре";
  } else if (layers == 99) {
    first = "все слои на видеокарте";
  } else {
    // Russian plural forms go by the last digit, except for 11 to 14: 21 takes the singular, 24
    // the form for 2 to 4, and 8 and 12 the general plural.
    const std::uint32_t n100 = layers % 100;
    const std::uint32_t n10 = layers % 10;
    const char* word = (n100 >= 11 && n100 <= 14) ? "слоёв"
                       : n10 == 1                 ? "слой"
                       : (n10 >= 2 && n10 <= 4)   ? "слоя"
                                                  : "слоёв";
    first = std::to_string(layers) + " " + word + " на видеокарте";
  }
  return first + ", контекст " + std::to_string(context);
}

std::string command_line(const std::string& exe, const std::vector<std::string>& args) {
  const auto part = [](const std::string& s) {
    // The quotes are for showing the command to a reader; the spawn passes its arguments as a list
    // and never uses this text.
    return s.find(' ') == std::string::npos ? s : "\"" + s + "\"";
  };
  std::string out = part(exe);
  for (const std::string& a : args) out += " " + part(a);
  return out;
}

std::optional<fs::path> server_exe(const fs::path& path) {
  std::error_code ec;
  if (path.empty()) return std::nullopt;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(st)) {
    const std::string name = text::to_lower(path.filename().string());
    // A prefix is enough, so llama-server.exe and LLAMA-SERVER-2 pass, while my-llama-server does
    // not.
    if (name.size() >= SERVER_NAME.size() && name.starts_with(SERVER_NAME)) return path;
    return std::nullopt;
  }
  if (fs::is_directory(st)) {
    // The first hit wins: the folder itself, then build/bin, then bin. Here the name must match
    // exactly, without a suffix.
    for (const fs::path& below : {fs::path(SERVER_NAME), fs::path("build") / "bin" / SERVER_NAME,
                                  fs::path("bin") / SERVER_NAME})
      if (regular_file(path / below)) return path / below;
  }
  return std::nullopt;
}

std::string trimmed_path(std::string_view t) {
  // Outer white space goes first, otherwise a quote followed by a space would not be at the end
  // and would stay. Spaces inside the quotes are kept.
  t = text::trim_unicode(t);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

// ---- Operations on the state ------------------------------------------------------------------

void kill_child(LlamaState& state) {
  // The caller holds the lock and keeps it while the killed process is waited for, so nobody else
  // can store a new child in between.
  if (state.child) {
    Server server = std::move(*state.child);
    state.child.reset();
    // Signalled only while unreaped: once reaped, its group's id may be anyone's.
    if (!server.exit) {
      server.process.kill_group();
      // Reaps the process; without the wait it would stay behind as a zombie.
      server.process.wait();
    }
  }
  // Cleared even when there was no child. The plan is left to the caller, which clears it or, in
  // store_child, writes a new one.
  state.ours = false;
}

void reap(LlamaState& state) {
  forget_if_ended(state);
}

// The caller holds the lock and passes `running` in, because the probe behind it is a network call
// made without the lock.
LlamaStatus status_now(LlamaState& state, std::uint16_t port, bool running) {
  LlamaStatus s;
  s.running = running;
  s.ours = state.ours && state.child.has_value();
  s.exe = state.exe ? path_text(*state.exe) : std::string();
  s.port = port;
  s.base_url = base_of(port);
  s.idle_min = state.idle_min;
  s.plan = state.plan;
  return s;
}

void touch(LlamaState& state) {
  std::lock_guard lock(state.mu);
  state.last_use = state.clock->now();
}

bool free_vram(lib::App& app) {
  // True means a child was dropped here, including one that had already ended but was not yet
  // noticed. A server found on the port but not started here is left alone.
  LlamaState* state = app.states().find<LlamaState>();
  if (!state) return false;
  std::lock_guard lock(state->mu);
  if (!state->child) return false;
  kill_child(*state);
  state->plan.clear();
  return true;
}

std::expected<platform::Child, int> spawn_server(const fs::path& exe,
                                                 const std::vector<std::string>& args) {
  // Absolute, so that it is still found from its own folder.
  std::error_code ec;
  const fs::path program = fs::absolute(exe, ec);
  if (ec) return std::unexpected(ec.value());
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Nothing is piped, so no reader is needed and no full pipe can stall the server. It also means
  // that the exit is all wait_ready can report of a failed start.
  return platform::Child::spawn(argv, platform::Stream::Null, platform::Stream::Null,
                                platform::Stream::Null, program.parent_path());
}

// Any 2xx answer counts, whoever started the server. It can block for the whole PROBE_TIMEOUT, so
// call it without the lock.
bool probe(std::string_view base) {
  const std::string url = llm::models_url(base);
  if (url.empty()) return false;
  llm::Request request;
  request.url = url;
  request.timeout = PROBE_TIMEOUT;
  auto got = llm::client_for(url).exchange(request);
  return got && success(got->status);
}

std::expected<void, std::string> wait_ready(std::string_view base, LlamaState& state,
                                            const std::function<bool()>& keep_going) {
  Clock& clock = *state.clock;
  const Clock::time_point start = clock.now();
  while (true) {
    if (keep_going && !keep_going()) return Refusal(std::string(aborts::CANCELLED));
    if (probe(base)) return {};
    {
      // Locked just for this look at the child, so a stop can get in during the probe or the
      // pause; it removes the child, and the next pass ends with STOPPED.
      std::lock_guard lock(state.mu);
      if (!state.child) return Refusal(std::string(STOPPED));
      // The same clean-up as forget_if_ended, written out because the message needs the exit;
      // `exit` is a copy and outlives the reset of the child.
      if (auto exit = ended(*state.child)) {
        state.child.reset();
        state.ours = false;
        state.plan.clear();
        // A child ended by a signal has no exit code to show.
        if (exit->signal != 0) return Refusal(std::string(SIGNALLED));
        return Refusal(text::fill(EXITED, {std::to_string(exit->status)}));
      }
    }
    // Tested after a probe, so the real wait can overrun the limit by about one pause and one
    // probe.
    if (clock.now() - start > READY_LIMIT) return Refusal(std::string(NO_ANSWER));
    clock.sleep(READY_PAUSE);
  }
}

void idle_tick(LlamaState& state) {
  std::lock_guard lock(state.mu);
  if (!state.child || forget_if_ended(state)) return;
  // A long answer makes no new use while it runs, so the chat count is what protects it. An
  // idle_min of 0 switches the idle stop off.
  if (!state.last_use || state.idle_min == 0 || state.chats != 0) return;
  // Whole minutes since the last use, so no product of idle_min can overflow.
  if (whole_seconds(*state.last_use, state.clock->now()) / 60 < state.idle_min) return;
  kill_child(state);
  state.plan.clear();
}

void watch_idle(LlamaState& state) {
  while (!lib::EXITING.load()) {
    state.clock->sleep(IDLE_TICK);
    // The exit may have begun during the sleep, and then the child is no longer this loop's to
    // end.
    if (lib::EXITING.load()) break;
    idle_tick(state);
  }
}

// ---- The chat ---------------------------------------------------------------------------------

std::string own_server_step(lib::App& app, LlamaState& state, const std::string& model_id,
                            const std::string& weights_file,
                            const std::function<bool()>& keep_going) {
  // An empty result lets the chat go on, any other is the error to show. A cancel also gives an
  // empty one, so empty does not prove that a server answers.
  if (model_id.empty()) {
    touch(state);
    return {};
  }
  std::uint16_t port = 0;
  std::optional<fs::path> exe;
  std::uint32_t ctx = 0;
  {
    std::lock_guard lock(state.mu);
    // Must come before the test of state.child below, or a server that has died would be taken for
    // a running one.
    reap(state);
    state.last_use = state.clock->now();
    port = port_or_default(state.port);
    // Ours runs: used whatever model it serves, without a probe.
    if (state.child) return {};
    exe = state.exe;
    ctx = state.ctx;
  }
  const std::string base = base_of(port);
  // A server already answering on the port is used as it is, even when it was not started here.
  if (!keep_going() || probe(base)) return {};
  // A path from the settings or an earlier start wins; the installed tool is looked up only
  // without one.
  if (!exe) {
    auto tool = tools::checked_tool_exe(app, "llama");
    if (!tool) return tool.error();
    if (!*tool) return std::string(CHAT_NO_EXE);
    exe = **tool;
  }
  const auto resolved = server_exe(*exe);
  if (!resolved) return std::string(SERVER_NAME) + std::string(CHAT_NOT_FOUND);
  const auto weights = llm::llm_weights_path(app, model_id, weights_file);
  if (!weights) return weights.error();
  if (!regular_file(*weights)) return std::string(CHAT_NO_WEIGHTS);
  const Planned planned = plan_for(*weights, port, ctx);
  // Asked again because the card query may have taken seconds; past this point a process exists
  // and has to be stored.
  if (!keep_going()) return {};
  auto child = spawn_server(*resolved, planned.args);
  if (!child) return std::string(CHAT_NO_START) + storage::os_error(child.error());
  {
    std::lock_guard lock(state.mu);
    store_child(state, std::move(*child), port, planned.layers);
  }
  // A server that does not come up stays where it is: the idle watcher or a stop ends it.
  auto ready = wait_ready(base, state, keep_going);
  // A wait cut short by a cancel is not reported as an engine error.
  if (!ready && keep_going()) return ready.error();
  return {};
}

// Held for the length of a chat. It is a count, not a flag, so with overlapping chats the idle
// stop waits for the last one. The state must outlive this object.
ChatUse::ChatUse(LlamaState& state) : state_(state) {
  std::lock_guard lock(state_.mu);
  ++state_.chats;
}

ChatUse::~ChatUse() {
  std::lock_guard lock(state_.mu);
  --state_.chats;
  // Idle time starts at the end of the answer, not at its beginning.
  state_.last_use = state_.clock->now();
}

// ---- Page commands ----------------------------------------------------------------------------

std::expected<json, std::string> llama_start(lib::App& app, LlamaState& state,
                                             std::optional<std::string> exe_arg,
                                             std::string model_id, std::string file,
                                             std::optional<std::uint16_t> port_arg) {
  // Port 0 is 8080 here as everywhere else: nothing would ever answer on port 0.
  const std::uint16_t port = port_or_default(port_arg.value_or(DEFAULT_PORT));
  const std::string base = base_of(port);
  // Something answers already, so nothing is spawned and neither program nor weights are checked.
  // Without a child of ours it is recorded as a found server; with one, `ours` and the plan stay.
  if (probe(base)) {
    std::lock_guard lock(state.mu);
    state.port = port;
    if (!state.child) {
      state.ours = false;
      if (state.plan.empty()) state.plan = FOUND_PLAN;
    }
    state.last_use = state.clock->now();
    return to_json(status_now(state, port, true));
  }
  std::uint32_t ctx = 0;
  fs::path chosen;
  {
    std::lock_guard lock(state.mu);
    ctx = state.ctx;
    if (exe_arg)
      chosen = trimmed_path(*exe_arg);
    else if (state.exe)
      chosen = *state.exe;
  }
  // A path that was sent but is blank after trimming does not fall back to the tool: server_exe
  // refuses it, and the page hears that nothing was found.
  if (!exe_arg && chosen.empty()) {
    auto tool = tools::checked_tool_exe(app, "llama");
    if (!tool) return Refusal(tool.error());
    if (!*tool) return Refusal(std::string(NO_EXE));
    chosen = **tool;
  }
  const auto resolved = server_exe(chosen);
  if (!resolved) return Refusal(std::string(SERVER_NAME) + std::string(NOT_FOUND_HERE));
  const auto weights = llm::llm_weights_path(app, model_id, file);
  if (!weights) return Refusal(weights.error());
  if (!regular_file(*weights))
    return Refusal(text::fill(NO_WEIGHTS, {text::to_valid_utf8(*weights)}));
  const Planned planned = plan_for(*weights, port, ctx);
  auto child = spawn_server(*resolved, planned.args);
  if (!child)
    return Refusal(text::fill(NO_START, {path_text(*resolved), storage::os_error(child.error())}));
  {
    std::lock_guard lock(state.mu);
    store_child(state, std::move(*child), port, planned.layers);
    // Keeps the file itself, even when a folder was given, so later starts and the chat go
    // straight to it.
    state.exe = *resolved;
  }
  // Unlike the chat's start, a failed wait here kills the child, so the page can try again with
  // other settings.
  if (auto ready = wait_ready(base, state); !ready) {
    std::lock_guard lock(state.mu);
    kill_child(state);
    state.plan.clear();
    return Refusal(ready.error());
  }
  std::lock_guard lock(state.mu);
  return to_json(status_now(state, port, true));
}

// The port is kept, so the status and the next chat still look in the same place.
json llama_stop(LlamaState& state) {
  std::uint16_t port = 0;
  {
    std::lock_guard lock(state.mu);
    kill_child(state);
    state.plan.clear();
    port = port_or_default(state.port);
  }
  // A server the program did not start may still answer.
  const bool running = probe(base_of(port));
  std::lock_guard lock(state.mu);
  return to_json(status_now(state, port, running));
}

json llama_status(LlamaState& state) {
  LlamaStatus s;
  {
    // The state is copied out under the lock and probed after it, so a slow answer holds up no
    // other command.
    std::lock_guard lock(state.mu);
    reap(state);
    s = status_now(state, port_or_default(state.port), false);
  }
  s.running = probe(s.base_url);
  // Asked only after a good probe; with nothing listening, the page does not wait through a second
  // request.
  if (s.running) s.ctx = reported_context(s.base_url);
  return to_json(s);
}

std::expected<json, std::string> llama_plan(lib::App& app, LlamaState& state, std::string exe,
                                            std::string model_id, std::string file,
                                            std::optional<std::uint16_t> port_arg) {
  std::uint32_t ctx = 0;
  {
    std::lock_guard lock(state.mu);
    ctx = state.ctx;
  }
  // Only the file name and the storage root are checked: the plan can be shown for weights or a
  // program that are not there yet. Nothing is started.
  const auto weights = llm::llm_weights_path(app, model_id, file);
  if (!weights) return Refusal(weights.error());
  // The start reads port 0 as 8080, so the command shown does too.
  const std::uint16_t port = port_or_default(port_arg.value_or(DEFAULT_PORT));
  const Planned planned = plan_for(*weights, port, ctx);
  json out = json::object();
  // Paths may hold any bytes, but JSON text must be valid UTF-8.
  out["command"] = text::to_valid_utf8(command_line(trimmed_path(exe), planned.args));
  out["words"] = plan_words(planned.layers.layers, planned.layers.context);
  out["gguf"] = text::to_valid_utf8(*weights);
  out["vram_mb"] = planned.vram_mb;
  return out;
}

// Three answers: is_path false for text that is no path, is_path with exe for a server found, and
// is_path with error for a path that leads to none.
json llama_check_path(std::string path) {
  const std::string t = trimmed_path(path);
  json out = json::object();
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const bool drive =
      t.size() >= 3 && ascii_letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
  const bool looks = drive || t.starts_with("\\\\") || (t.starts_with('/') && t.size() >= 2);
  if (t.empty() || t.size() > 400 || t.find('\n') != std::string::npos || !looks) {
    out["is_path"] = false;
    out["exe"] = "";
    out["error"] = "";
    return out;
  }
  out["is_path"] = true;
  std::error_code ec;
  const fs::file_status st = fs::status(t, ec);
  if (ec || !fs::exists(st)) {
    out["exe"] = "";
    out["error"] = text::fill(NOTHING_THERE, {t});
    return out;
  }
  if (auto found = server_exe(t)) {
    out["exe"] = path_text(*found);
    out["error"] = "";
    return out;
  }
  out["exe"] = "";
  // server_exe gives no reason for its refusal, so the file type read above chooses the message.
  out["error"] = fs::is_directory(st) ? text::fill(FOLDER_WITHOUT, {t, SERVER_NAME})
                                      : text::fill(NOT_THE_PROGRAM, {t, SERVER_NAME});
  return out;
}

json llama_set_path(LlamaState& state, std::optional<std::string> path,
                    std::optional<std::uint64_t> idle_min, std::optional<std::uint32_t> ctx) {
  std::lock_guard lock(state.mu);
  // All three settings are replaced on each call: a missing path forgets the program, a missing
  // idle_min or ctx becomes 0, which means no idle stop and a context chosen by memory. The path
  // is not checked until a start, and a running child keeps its old arguments.
  const std::string exe = path ? trimmed_path(*path) : std::string();
  if (exe.empty())
    state.exe.reset();
  else
    state.exe = fs::path(exe);
  state.idle_min = idle_min.value_or(0);
  state.ctx = ctx.value_or(0);
  return nullptr;
}

}  // namespace llama

namespace llm {

std::expected<std::string, std::string> llm_weights_path(lib::App& app, std::string model_id,
                                                         std::string file) {
  // The name must be a single path component, so the result stays in the model's folder. Two dots
  // in a row are refused anywhere, even in a..b.gguf.
  if (file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
      file.find("..") != std::string::npos)
    return std::unexpected(std::string("имя файла весов недопустимо"));
  const auto root = storage::read_config(app).storage_root;
  if (!root) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  // Whether the file exists is left to the callers: both starts test it, the plan does not.
  return (models::model_dir_in(std::filesystem::path(*root) / "files", model_id) / file).string();
}

}  // namespace llm
