#pragma once
// The program's own local model server (llama-server): its shared state, the plan of its command
// line from the graphics card's memory, start with a readiness wait, status, stop, the idle
// watcher, the chat's own-server step, and the page commands around it.
//
// The server is a child in a process group of its own with its standard streams on /dev/null;
// only a child the program started is ever stopped, and a group is signalled only while its
// leader is unreaped, so no stranger's process is reached.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/platform/process.h"
#include "src/shell/json.h"

namespace lib {
class App;
}

namespace llama {

namespace fs = std::filesystem;
using json = jsonx::json;

// The time the lifecycle runs on: the readiness wait's limit and pauses, the idle watcher's
// ticks and last use. Tests hand in their own.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Returns once `d` has passed (an interrupted sleep resumes for the rest).
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
Clock& system_clock();

// The server process the program started: running until reaped, then its exit is kept.
struct Server {
  platform::Child process;
  pid_t pid = -1;
  std::optional<platform::Exit> exit;
};

inline constexpr std::uint16_t DEFAULT_PORT = 8080;
inline constexpr std::string_view FOUND_PLAN = "сервер уже был запущен";

}  // namespace llama

// The local model server's state for the whole run, every field behind `mu`, held only for
// field updates (and the short reap after SIGKILL), never across a probe, a spawn or a pause.
struct LlamaState {
  std::mutex mu;
  std::string plan;  // what runs, or FOUND_PLAN; empty once it ended
  std::optional<std::filesystem::path> exe;
  std::optional<llama::Server> child;
  std::optional<llama::Clock::time_point> last_use;
  std::uint64_t idle_min = 0;  // 0: never stopped for idleness
  std::uint32_t ctx = 0;       // 0: chosen from the video memory
  std::uint16_t port = 0;      // 0 reads as 8080
  bool ours = false;
  // Local chats running now: the idle watcher leaves the server alone meanwhile.
  std::uint32_t chats = 0;
  llama::Clock* clock = &llama::system_clock();
};

namespace llama {

// {running, ours, exe, port, base_url, idle_min, plan, ctx}, written in that order.
struct LlamaStatus {
  bool running = false;
  bool ours = false;
  std::string exe;
  std::uint16_t port = DEFAULT_PORT;
  std::string base_url;
  std::uint64_t idle_min = 0;
  std::string plan;
  std::uint32_t ctx = 0;
};
json to_json(const LlamaStatus& status);

std::uint16_t port_or_default(std::uint16_t port);
std::string base_of(std::uint16_t port);  // "http://127.0.0.1:<port>"

// ---- The plan -------------------------------------------------------------------------------

struct Layers {
  std::uint32_t layers = 0;   // "-ngl": 0 none on the card, 99 all
  std::uint32_t context = 0;  // "-c"
};
Layers layer_plan(std::uint64_t vram_mb, std::uint32_t ctx_setting);
std::vector<std::string> build_args(const std::string& weights, std::uint16_t port,
                                    std::uint32_t layers, std::uint32_t context);
std::string plan_words(std::uint32_t layers, std::uint32_t context);
// The printable command: a part holding a space is put in double quotes, nothing escaped.
std::string command_line(const std::string& exe, const std::vector<std::string>& args);
// The llama-server program at a path: the file itself when its name begins with
// "llama-server" (any case), or in a folder its "llama-server", "build/bin/…" or "bin/…".
std::optional<fs::path> server_exe(const fs::path& path);
// White space trimmed from both ends, then double quotes.
std::string trimmed_path(std::string_view text);

// ---- Operations on the state ------------------------------------------------------------------

// With the state locked by the caller.
void kill_child(LlamaState& state);
void reap(LlamaState& state);
LlamaStatus status_now(LlamaState& state, std::uint16_t port, bool running);

// These lock it themselves.
void touch(LlamaState& state);
bool free_vram(lib::App& app);

// The child in its own group, in the executable's folder, standard streams on /dev/null.
std::expected<platform::Child, int> spawn_server(const fs::path& exe,
                                                 const std::vector<std::string>& args);
// A 2xx answer to GET <models address> within 2 s.
bool probe(std::string_view base);
// Probes until the server answers, the child ends or is taken away, or 180 s pass, pausing 700 ms
// between probes; `keep_going` false ends the wait at once with aborts::CANCELLED.
std::expected<void, std::string> wait_ready(std::string_view base, LlamaState& state,
                                            const std::function<bool()>& keep_going = {});

// One look of the idle watcher: forgets a child that ended, stops one of ours idle for
// idle_min minutes while no local chat runs.
void idle_tick(LlamaState& state);
// The watcher: idle_tick every 30 s until the program exits.
void watch_idle(LlamaState& state);

// ---- The chat ---------------------------------------------------------------------------------

// Makes sure the program's own server runs for a local chat naming an installed model; without
// a model id it only marks the server used. Never fails: what went wrong is the returned note.
std::string own_server_step(lib::App& app, LlamaState& state, const std::string& model_id,
                            const std::string& weights_file,
                            const std::function<bool()>& keep_going);

// A local chat in flight: counted while it runs, the server marked used when it ends.
class ChatUse {
 public:
  explicit ChatUse(LlamaState& state);
  ~ChatUse();
  ChatUse(const ChatUse&) = delete;
  ChatUse& operator=(const ChatUse&) = delete;

 private:
  LlamaState& state_;
};

// ---- Page commands ----------------------------------------------------------------------------

std::expected<json, std::string> llama_start(lib::App& app, LlamaState& state,
                                             std::optional<std::string> exe, std::string model_id,
                                             std::string file, std::optional<std::uint16_t> port);
json llama_stop(LlamaState& state);
json llama_status(LlamaState& state);
// {"command", "words", "gguf", "vram_mb"}.
std::expected<json, std::string> llama_plan(lib::App& app, LlamaState& state, std::string exe,
                                            std::string model_id, std::string file,
                                            std::optional<std::uint16_t> port);
// {"is_path", "exe", "error"}.
json llama_check_path(std::string path);
json llama_set_path(LlamaState& state, std::optional<std::string> path,
                    std::optional<std::uint64_t> idle_min, std::optional<std::uint32_t> ctx);

}  // namespace llama

namespace llm {

// <storage root>/files/_models/<model>/<file>; the file name may hold no "/", "\" or "..".
// Its existence is not tested.
std::expected<std::string, std::string> llm_weights_path(lib::App& app, std::string model_id,
                                                         std::string file);

}  // namespace llm
