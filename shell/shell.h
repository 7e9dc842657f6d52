#pragma once
// The shell interface: what the back end needs of a desktop face. Two faces implement it:
// the headless one (shell/headless.*) and the GTK/WebKitGTK window.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.h"

namespace shell {

// A window as the back end sees it; the face owns the real one.
struct WindowRecord {
  std::string label;
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool focused = true;
  std::string browser_args;
};

// Run events, handed to the run-event handler on the main thread.
struct RunEvent {
  enum class Kind { ExitRequested, Exit, OpenedFiles };
  Kind kind = Kind::Exit;
  std::optional<int> code;        // ExitRequested: the exit code, if the request carries one
  bool hold = false;              // ExitRequested: set by the handler to hold the exit back
  std::vector<std::string> urls;  // OpenedFiles
};
using RunEventHandler = std::function<void(RunEvent&)>;

using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Posts a task to the main loop; false when the loop no longer takes tasks.
  virtual bool run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Sends a named event with a JSON payload to every page, in the order of the emit calls.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // Listeners inside the process (the loopback bridge, tests) get every event too.
  virtual std::uint64_t listen(EventSink sink) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  virtual void create_window(const WindowRecord& window) = 0;
  virtual std::vector<WindowRecord> windows() const = 0;
  virtual void set_window_visible(std::string_view label, bool visible) = 0;

  // Every call of a page goes to this handler, on the main thread.
  virtual void set_call_handler(CallHandler handler) = 0;
  virtual void set_run_event_handler(RunEventHandler handler) = 0;

  // Runs the main loop on the calling thread, which becomes the main thread; ready() runs first
  // inside the loop. Returns the exit code once the loop has ended.
  virtual int run(std::function<void()> ready) = 0;
  // Asks to end the loop. Without a code the run-event handler may hold the request back.
  virtual void request_exit(std::optional<int> code) = 0;

  // "headless" or "gtk".
  virtual std::string_view face() const = 0;
};

}  // namespace shell
