#pragma once
// Start-up, the setup hook, run events and the exit clean-up.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/app.h"
#include "src/review/prep.h"
#include "src/shell/shell.h"

namespace lib {

struct Options {
  bool headless = false;
  std::optional<std::string> invoke_name;
  std::optional<std::string> invoke_json;
  std::optional<std::string> body_file;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> args;  // everything after the program name
};

// Reads the command line; an error text when it cannot be understood.
std::optional<std::string> parse_options(int argc, char** argv, Options& out);

// The whole of start-up; ends the process when the event loop ends.
[[noreturn]] void run(int argc, char** argv);

// Builds the context on a thread with an 8 MiB stack.
// The built-in context with the page's embedded files.
AppContext program_context();
AppContext build_context_on_big_stack();

// The review exchange's preparation hooks: renders through the FFmpeg layer with this app, the
// engine's start, the runner's latest ratios and the user's running exports.
fb::prep::Hooks prep_hooks(App& app);

// The setup hook: runs once on the main thread when the loop is ready.
void setup_app(App& app);
void on_run_event(App& app, shell::RunEvent& event);
void on_window_event(App& app, const shell::WindowEvent& event);
void exit_cleanup(App& app);
// The jobs journal's failures in the action log: "jobs.<what>" as an error, with the system's
// error number when the text names one.
void note_job_error(std::string_view what, std::string_view detail);

inline std::atomic<bool> EXIT_PROMPTED{false};
inline std::atomic<bool> CLEANUP_DONE{false};

}  // namespace lib
