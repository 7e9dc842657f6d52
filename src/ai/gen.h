#pragma once
// Local image generation: the request and its reading, the result and the progress event, the
// set-up checks before the engine, the one engine run, and the supervised engine process with
// its output readers. The page commands gen_image and log_gen_result.
//
// The engine is a platform::Child: its own process group, both outputs piped, input /dev/null,
// killed with its group when its run ends on any path and by the exit clean-up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ai/llama.h"
#include "src/ai/models.h"
#include "src/core/abort.h"
#include "src/core/args.h"
#include "src/core/jobs.h"
#include "src/core/runtime.h"
#include "src/platform/process.h"
#include "src/shell/ipc.h"
#include "src/shell/json.h"

namespace lib {
class App;
}

namespace gen {

namespace fs = std::filesystem;
using json = jsonx::json;

// The page's request; the array form holds the members in this order.
struct GenReq {
  std::string provider;
  std::string kind;
  std::string model_id;
  std::string task;
  std::string prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  double guidance = 0.0;
  std::optional<std::string> base_png;
  std::optional<std::string> mask_png;
  std::vector<std::string> refs;
  std::string job;
  std::string run_id;
  std::string page;
  std::int64_t seed = -1;
  std::uint32_t count = 1;
};

// {image, images, width, height, provider}; the pictures as standard base64.
struct GenOut {
  std::string image;
  std::vector<std::string> images;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string provider;
};
json to_json(const GenOut& out);

// The payload of "gen:progress": {phase, ratio, step, steps, note}. It names no run.
struct GenProgress {
  std::string phase;
  float ratio = -1;  // not finite: written null
  std::uint32_t step = 0;
  std::uint32_t steps = 0;
  std::optional<std::string> note;
};
json to_json(const GenProgress& progress);

inline constexpr std::string_view PROGRESS_EVENT = "gen:progress";
inline constexpr std::string_view JOB_KIND = "gen";

void emit_progress(lib::App& app, const GenProgress& progress);

// ---- Set-up -------------------------------------------------------------------------------

// Where a checked request runs: the model's record and folder.
struct Local {
  const models::ModelDef* def = nullptr;
  fs::path model_dir;
};
// Kind, model, storage root and the model's files, in that order, against a catalogue.
std::expected<Local, std::string> check_local(const GenReq& req, const models::Catalogue& cat);

// The checks against the program's catalogue, then the engine run. The token stops the engine.
std::expected<GenOut, std::string> generate_local(lib::App& app, GenReq req,
                                                  const rt::CancelToken& stop);

// The engine on the ladder of lower-memory settings, then the further runs for several pictures,
// read back in collection order.
std::expected<GenOut, std::string> run_ladder(lib::App& app, const fs::path& model_dir, GenReq req,
                                              const models::ModelDef& def,
                                              const rt::CancelToken& stop);
// The model's asset lying directly in `folder` ("vae/ae.safetensors"), in catalogue order.
std::optional<std::string> asset_rel(const models::ModelDef& def, std::string_view folder);

// A request's files, relative to the model's folder.
struct RunFiles {
  std::string out, base, mask, ref;
};
RunFiles run_files(std::uint64_t stamp);
// The arguments of a run, in the engine's order; the rung flags follow them.
std::vector<std::string> base_args(const GenReq& req, const models::ModelDef& def,
                                   const RunFiles& files);

// Rungs 0 to 3: each needs less video memory than the one before.
inline constexpr std::uint8_t TOP_RUNG = 3;
std::vector<std::string> rung_flags(std::uint8_t rung);
// One below the highest rung that worked for the model at its size or smaller; 0 without one.
std::uint8_t start_rung(std::string_view model_id, std::uint64_t pixels);
void remember_rung(std::string_view model_id, std::uint64_t pixels, std::uint8_t rung);
// Tests: an empty rung memory.
void forget_rungs();
// The page's note of a step up.
void tell_rung(lib::App& app, std::uint8_t rung, std::uint8_t top);
bool out_of_memory(std::string_view said);
// What the answer says when no rung left a picture.
std::string no_picture(std::string_view said, std::uint32_t count);

// The listing's names that are pictures of the output stem ("out-5.png", "out-5_2.PNG"), as
// paths in `dir`, leaving out those already in `have`.
std::vector<fs::path> collect_prefixed(const fs::path& dir, const std::vector<std::string>& names,
                                       std::string_view stem,
                                       const std::vector<fs::path>& have = {});
// A picture the page sent, as plain base64 or a data URL.
std::expected<std::string, std::string> decode_png(std::string_view text);

// ---- The engine process -----------------------------------------------------------------

// Set once both output readers have ended; the supervising loop's pause may end on it.
class ReadersDone {
 public:
  void reader_ended();
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  bool told_ = false;
};

// The supervising loop's time. The program's own pause ends early once the engine has closed
// both outputs, so a finished run is answered at once; tests hand in a clock they move.
class Clock : public llama::Clock {
 public:
  virtual void pause(std::chrono::milliseconds d, ReadersDone& done) {
    (void)done;
    sleep(d);
  }
};
Clock& system_clock();
// Tests: the clock of every later run; nullptr puts the program's own back.
void set_clock(Clock* clock);

// The engine's output lines of one run, shared by both readers and the loop.
class OutputLog {
 public:
  static constexpr std::size_t LIMIT = 401;
  static constexpr std::size_t DROP = 200;
  static constexpr std::size_t LAST_WORDS = 12;

  // The line joins the log; the one that makes it 401 lines long drops the oldest 200.
  void push(std::string line);
  // Whether a line holds one of the failure words, ASCII case ignored.
  bool has_failure_word();
  // The newest twelve lines joined with line feeds.
  std::string last_words();
  std::vector<std::string> lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// When either output last said something.
class Activity {
 public:
  explicit Activity(llama::Clock::time_point t) : t_(t) {}
  void set(llama::Clock::time_point t);
  llama::Clock::time_point get();

 private:
  std::mutex mu_;
  llama::Clock::time_point t_;
};

struct Step {
  std::string phase;  // "sample" or "load"
  std::uint32_t step = 0;
  std::uint32_t steps = 0;
};
// A bar line's step report ("|==| 5/20 - 1.23s/it"); none for anything else.
std::optional<Step> parse_progress_line(std::string_view line);

// A reader thread's body: reads the pipe to its end (and closes it), cutting at every line feed
// and carriage return as the bytes come; steps and notes go out as "gen:progress".
void pump(int fd, OutputLog& log, Activity& activity, lib::App& app, Clock& clock);

// SIGKILL to the group and the engine, then at most 1.5 s on the clock for it to be reaped.
void kill_engine(platform::Child& child, Clock& clock);

inline constexpr std::chrono::milliseconds PASS{150};
inline constexpr std::chrono::seconds FAILURE_GRACE{6};
inline constexpr std::chrono::seconds SILENCE_LIMIT{300};
inline constexpr std::string_view SILENCE_LINE = "[VORN] движок молчал 5 мин — снят как зависший";

// Runs the engine once in `dir` and watches it: the last words, or why it could not run. The
// token stops it within a pass; a failure word ends it six seconds later, silence after 300.
std::expected<std::string, std::string> run_sd(const fs::path& exe, const fs::path& dir,
                                               const std::vector<std::string>& args,
                                               const rt::CancelToken& stop, lib::App& app);

// ---- Page commands ------------------------------------------------------------------------

void gen_image(shell::Responder reply, lib::App& app, Aborts& aborts, Jobs& jobs, GenReq req);
std::nullptr_t log_gen_result(std::string key, std::string name, std::uint64_t size);

}  // namespace gen

namespace args {

template <>
struct Reader<gen::GenReq> {
  static constexpr std::string_view expected = "struct GenReq";
  static std::optional<gen::GenReq> read(const json& v, std::string& cause);
};

}  // namespace args
