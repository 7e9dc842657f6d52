#pragma once
// The shell interface: what the back end needs of a desktop face. Two faces implement it:
// the headless one (src/faces/headless.*) and the GTK/WebKitGTK window.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/ipc.h"
#include "src/shell/json.h"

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

// Window events, handed to the window-event handler on the main thread.
struct WindowEvent {
  enum class Kind { Focus, CloseRequested, Destroyed };
  Kind kind = Kind::Focus;
  std::string label;
  bool focused = false;  // Focus
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// A native file dialog attached to a window.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct FileDialog {
  enum class Kind { PickFolder, SaveFile, OpenFile };
  Kind kind = Kind::PickFolder;
  std::string window = "main";
  std::optional<std::string> title;
  std::optional<std::string> default_name;
  // The folder it opens in; none: the dialog's own choice.
  std::optional<std::string> folder;
  std::vector<FileFilter> filters;
  bool multiple = false;
};
// The chosen paths; empty when the user cancelled or the dialog failed.
using FileDialogDone = std::function<void(std::vector<std::string> paths)>;

// The tray icon and its menu of plain items.
struct TrayItem {
  std::string id;
  std::string title;
  bool enabled = true;
};
struct TraySpec {
  std::vector<TrayItem> items;
  std::string tooltip;
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};
struct TrayHandlers {
  std::function<void(const std::string& item_id)> menu;
  std::function<void()> left_click;
};

using EventSink = std::function<void(std::string_view name, const jsonx::json& payload)>;

// The listeners inside the process, shared by both faces. Delivery holds the registry's lock, so
// sinks see events in emit order and a sink removed has returned from its last event.
class EventSinks {
 public:
  std::uint64_t add(EventSink sink) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_++;
    sinks_.emplace(id, std::move(sink));
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    sinks_.erase(id);
  }
  // Hands the event to every sink, then runs `also` under the same lock (a face's own queue
  // keeps the same order that way).
  template <class Also>
  void deliver(std::string_view name, const jsonx::json& payload, Also&& also) {
    std::lock_guard lock(mu_);
    for (auto& [id, sink] : sinks_) sink(name, payload);
    also();
  }
  void deliver(std::string_view name, const jsonx::json& payload) {
    deliver(name, payload, [] {});
  }
  // No one listens: no page would hear an event.
  bool empty() {
    std::lock_guard lock(mu_);
    return sinks_.empty();
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, EventSink> sinks_;
  std::uint64_t next_ = 1;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Posts a task to the main loop; false when the loop no longer takes tasks.
  virtual bool run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Sends a named event with a JSON payload to every page, in the order of the emit calls.
  virtual void emit(std::string_view name, const jsonx::json& payload) = 0;
  // Listeners inside the process (the loopback bridge, tests) get every event too.
  virtual std::uint64_t listen(EventSink sink) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  virtual void create_window(const WindowRecord& window) = 0;
  virtual std::vector<WindowRecord> windows() const = 0;
  virtual void set_window_visible(std::string_view label, bool visible) = 0;
  // The page of the window takes its close requests over: a close is then held and reported as
  // the event "window-close-requested" (the page hides the window or leaves the program itself).
  virtual void set_close_takeover(std::string_view /*label*/, bool /*on*/) {}

  // Every call of a page goes to this handler, on the main thread.
  virtual void set_call_handler(CallHandler handler) = 0;
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  // Faces without real windows never call it.
  virtual void set_window_event_handler(WindowEventHandler) {}

  // Runs the main loop on the calling thread, which becomes the main thread; ready() runs first
  // inside the loop. Returns the exit code once the loop has ended.
  virtual int run(std::function<void()> ready) = 0;
  // Asks to end the loop. Without a code the run-event handler may hold the request back.
  virtual void request_exit(std::optional<int> code) = 0;

  // Shows the window (un-minimised when asked) and gives it the focus; false without such window.
  virtual bool show_window(std::string_view label, bool unminimize) = 0;

  // Builds the tray icon once (main thread); an error text when the desktop refuses it.
  virtual std::optional<std::string> create_tray(const TraySpec& spec, TrayHandlers handlers) = 0;
  // Changes one menu item's title; false when there is no such item.
  virtual bool set_tray_item_title(std::string_view item_id, const std::string& title) = 0;

  // Shows a file dialog; call on the main thread. done runs once, on the main thread.
  virtual void show_file_dialog(FileDialog dialog, FileDialogDone done) = 0;

  // The system clipboard, read on the main thread: its change counter and the file URIs on it.
  virtual std::uint64_t clipboard_change_count() = 0;
  virtual std::vector<std::string> clipboard_file_uris() = 0;
  // What a double click on a title bar does here: "maximize", "minimize" or "none".
  virtual std::string titlebar_double_click_action() = 0;

  // "headless" or "gtk".
  virtual std::string_view face() const = 0;

  // -- plugin hooks --
  // A message box on a window: buttons are labels, the affirmative one first (one label: OK only).
  struct MessageBox {
    std::string window = "main";
    std::optional<std::string> title;
    std::string message;
    std::string kind = "info";  // "info", "warning" or "error"
    std::vector<std::string> buttons;
  };
  // An 8-bit RGBA image, rows top to bottom, width * height * 4 bytes.
  struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
  };
  // Shows a message box (main thread); done runs once, on the main thread, with the index of the
  // pressed button, or -1 when the box was closed without a choice.
  virtual void show_message_box(MessageBox box, std::function<void(int button)> done) = 0;
  // The clipboard's text and image (main thread); nothing when it holds none of that kind.
  virtual std::optional<std::string> read_clipboard_text() = 0;
  virtual void write_clipboard_text(std::string text) = 0;
  virtual std::optional<RgbaImage> read_clipboard_image() = 0;
  virtual void write_clipboard_image(RgbaImage image) = 0;
  // One window or web-view command on the window or web view labelled label (main thread); the
  // commands, their normalised arguments and answers are listed in src/app/plugins.h.
  virtual Reply window_command(std::string_view label, std::string_view command,
                               const jsonx::json& args) = 0;
};

}  // namespace shell
