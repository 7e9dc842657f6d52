/*
 * Runs an asio event loop as the program's main loop and keeps windows, tray, dialogs and
 * clipboard as plain data in memory. Work from other threads enters through run_on_main, which
 * queues it for the thread inside run(); calls, dialog answers and exit requests all take that
 * path. The recorded state is read and changed directly under one mutex per area, from whichever
 * thread calls. An exit request goes to the run event handler first, which may hold it, and
 * stop_loop then ends the loop. Handlers are stored without a lock, so they belong in place before
 * the loop runs.
 */
#include "src/faces/headless.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace shell {

// The work guard keeps io_.run() from returning while the queue is empty; stop_loop releases it.
HeadlessShell::HeadlessShell()
    : guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_.get_executor())) {}

HeadlessShell::~HeadlessShell() = default;

// Always queues, even when called on the main thread, so the task never runs inside this call.
// True means queued, not done: tasks still waiting when the loop is stopped are not run. After
// stop_loop the answer is false and the task is dropped.
bool HeadlessShell::run_on_main(std::function<void()> task) {
  if (!accepting_.load()) return false;
  asio::post(io_, std::move(task));
  return true;
}

// Until run() stores its thread, main_thread_ holds the default id, which matches no running
// thread, so this is false everywhere.
bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

// Goes straight to the sinks on the caller's thread, without a pass through the loop.
void HeadlessShell::emit(std::string_view name, const jsonx::json& payload) {
  sinks_.deliver(name, payload);
}

std::uint64_t HeadlessShell::listen(EventSink sink) { return sinks_.add(std::move(sink)); }

void HeadlessShell::unlisten(std::uint64_t id) { sinks_.remove(id); }

void HeadlessShell::create_window(const WindowRecord& window) {
  std::lock_guard lock(windows_mu_);
  windows_.push_back(window);
}

// Hands out a copy, so the caller can walk the list while other threads change the records.
std::vector<WindowRecord> HeadlessShell::windows() const {
  std::lock_guard lock(windows_mu_);
  return windows_;
}

// Changes visibility alone and leaves focus as it was, unlike the "hide" command; an unknown label
// changes nothing.
void HeadlessShell::set_window_visible(std::string_view label, bool visible) {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w.label == label) w.visible = visible;
}

bool HeadlessShell::show_window(std::string_view label, bool) {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w.label == label) {
      w.visible = true;
      w.focused = true;
      return true;
    }
  return false;
}

// Nothing is drawn: the items and handlers are kept for tray_items() and choose_tray_item(), and a
// later call replaces both.
std::optional<std::string> HeadlessShell::create_tray(const TraySpec& spec, TrayHandlers handlers) {
  std::lock_guard lock(tray_mu_);
  tray_items_ = spec.items;
  tray_handlers_ = std::move(handlers);
  return std::nullopt;
}

bool HeadlessShell::set_tray_item_title(std::string_view item_id, const std::string& title) {
  std::lock_guard lock(tray_mu_);
  for (auto& item : tray_items_)
    if (item.id == item_id) {
      item.title = title;
      return true;
    }
  return false;
}

std::vector<TrayItem> HeadlessShell::tray_items() {
  std::lock_guard lock(tray_mu_);
  return tray_items_;
}

void HeadlessShell::choose_tray_item(const std::string& item_id) {
  run_on_main([this, item_id] {
    std::function<void(const std::string&)> menu;
    {
      // The handler is copied under the lock and called after it is released, since a menu handler
      // may itself call set_tray_item_title, which takes tray_mu_ again.
      std::lock_guard lock(tray_mu_);
      menu = tray_handlers_.menu;
    }
    if (menu) menu(item_id);
  });
}

void HeadlessShell::show_file_dialog(FileDialog dialog, FileDialogDone done) {
  std::vector<std::string> answer;
  {
    std::lock_guard lock(dialogs_mu_);
    if (!dialog_script_loaded_) {
      // Set before the file is read, so a missing or malformed script is tried once and not again
      // for each dialog.
      dialog_script_loaded_ = true;
      if (const char* file = std::getenv("VORN_HEADLESS_DIALOGS")) {
        std::ifstream in(file);
        // With exceptions off, unreadable or malformed input gives a value that is not an array,
        // and no answers are added.
        auto script = jsonx::json::parse(in, nullptr, false);
        if (script.is_array())
          for (const auto& item : script) {
            std::vector<std::string> paths;
            if (item.is_string()) paths.push_back(item.get<std::string>());
            if (item.is_array())
              for (const auto& p : item)
                if (p.is_string()) paths.push_back(p.get<std::string>());
            // Each element takes one turn, even null, which becomes an empty list. Script answers
            // go behind those already pushed: with one pushed answer and the script ["/a", null,
            // ["/b", "/c"]], the first dialog gets the pushed one, the second /a, the third
            // nothing and the fourth both /b and /c.
            dialog_answers_.push_back(std::move(paths));
          }
      }
    }
    shown_dialogs_.push_back(dialog);
    // The answer is taken now rather than in the posted task, so answers follow the order in which
    // dialogs were opened.
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // Answered from the loop, like a real dialog closing later.
  run_on_main([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void HeadlessShell::push_dialog_answer(std::vector<std::string> paths) {
  std::lock_guard lock(dialogs_mu_);
  dialog_answers_.push_back(std::move(paths));
}

std::vector<FileDialog> HeadlessShell::shown_dialogs() {
  std::lock_guard lock(dialogs_mu_);
  return shown_dialogs_;
}

std::uint64_t HeadlessShell::clipboard_change_count() {
  std::lock_guard lock(clipboard_mu_);
  return clipboard_changes_;
}

std::vector<std::string> HeadlessShell::clipboard_file_uris() {
  std::lock_guard lock(clipboard_mu_);
  return clipboard_uris_;
}

void HeadlessShell::set_clipboard_text(std::string text) {
  write_clipboard_text(std::move(text));
}

// Like the text and image writers, this bumps the counter and clears the other two kinds under one
// lock, so a reader never finds old text beside new files.
void HeadlessShell::set_clipboard_file_uris(std::vector<std::string> uris) {
  std::lock_guard lock(clipboard_mu_);
  ++clipboard_changes_;
  clipboard_uris_ = std::move(uris);
  clipboard_text_.reset();
  clipboard_image_.reset();
}

void HeadlessShell::set_call_handler(CallHandler handler) { call_handler_ = std::move(handler); }
void HeadlessShell::set_run_event_handler(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
}

void HeadlessShell::dispatch(CallRequest&& request) {
  // Shared because std::function needs a copyable callable, and because the request must still be
  // reachable here if the post is refused.
  auto shared = std::make_shared<CallRequest>(std::move(request));
  bool posted = run_on_main([this, shared] {
    if (call_handler_) call_handler_(std::move(*shared));
  });
  // A refused task never ran, so the request has not been moved from and its responder can still
  // answer the caller.
  if (!posted) shared->responder.respond(Reply::error("приложение завершает работу"));
}

int HeadlessShell::run(std::function<void()> ready) {
  // Stored before ready(), so that on_main_thread() is already true during setup.
  main_thread_.store(std::this_thread::get_id());
  if (signals_) wait_signal();
  // Before the loop: calls the bridge took in since it started are queued already, and none of
  // them may run before the program is set up.
  if (ready) ready();
  io_.run();
  // Dropping the set gives the signals back their default action, so Ctrl+C during the final event
  // ends the process.
  signals_.reset();
  accepting_.store(false);
  // Sent after the loop has ended, so tasks its handler passes to run_on_main are refused.
  RunEvent final_event;
  final_event.kind = RunEvent::Kind::Exit;
  if (run_event_handler_) run_event_handler_(final_event);
  return exit_code_;
}

void HeadlessShell::catch_signals(bool on) {
  // At once: the bridge answers (and its address is printed) before the loop runs, and a signal
  // meanwhile would otherwise end the program unasked. The set keeps what comes until it is waited on.
  if (on && !signals_) signals_ = std::make_unique<asio::signal_set>(io_, SIGINT, SIGTERM);
  // Destroying the set cancels a pending wait, whose handler then gets an error code and returns.
  // Only run() starts the first wait, so the set has to exist before run() is called.
  if (!on) signals_.reset();
}

void HeadlessShell::wait_signal() {
  // One wait delivers one signal, so the handler must arm the next wait itself; it does so only
  // while the exit is held.
  signals_->async_wait([this](const std::error_code& ec, int) {
    if (ec) return;
    exit_on_main(std::nullopt);
    // False here means exit_on_main has already stopped the loop, so there is nothing left to wait
    // for.
    if (!accepting_.load()) return;
    // Held for the page's answer: whoever pressed Ctrl+C learns how to get out.
    std::fputs("Выход ждёт ответа страницы; чтобы выйти сразу, нажмите Ctrl+C ещё раз.\n", stderr);
    std::fflush(stderr);
    wait_signal();
  });
}

// Posted so that the run event handler runs on the loop's thread, whichever thread asks; once the
// loop has stopped, the request has no effect.
void HeadlessShell::request_exit(std::optional<int> code) {
  run_on_main([this, code] { exit_on_main(code); });
}

void HeadlessShell::exit_on_main(std::optional<int> code) {
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  // The handler may set event.hold, which is read right after. Not held, or held with no sink
  // registered, the loop stops now; held with a sink, it stays up until a later request or the
  // timer ends it.
  if (run_event_handler_) run_event_handler_(event);
  if (event.hold) {
    // No page is there to answer (a service manager's stop, say): the exit goes on now. A page
    // gets a bounded time, so a stop never hangs on a page that does not answer.
    if (!sinks_.empty()) {
      // Only the first held request starts the timer, and later ones do not extend it: with a 10 s
      // limit and requests at 0 s and 7 s, the loop stops at 10 s.
      if (!exit_hold_) {
        exit_hold_ = std::make_unique<asio::steady_timer>(io_, exit_hold_limit_);
        exit_hold_->async_wait([this](const std::error_code& ec) {
          // An error code means stop_loop cancelled the timer. The exit it forces uses code 0.
          if (!ec && accepting_.load()) stop_loop(0);
        });
      }
      return;
    }
  }
  stop_loop(code.value_or(0));
}

// Runs on the loop's thread. New work is refused before the loop stops, so late calls get an error
// reply instead of sitting in a dead queue. Releasing the guard alone would not end run(), because
// a pending signal wait also counts as work; io_.stop() returns regardless of it.
void HeadlessShell::stop_loop(int code) {
  exit_code_ = code;
  accepting_.store(false);
  if (exit_hold_) exit_hold_->cancel();
  guard_.reset();
  io_.stop();
}

// -- plugin hooks --

void HeadlessShell::show_message_box(MessageBox box, std::function<void(int button)> done) {
  // Stays -1, meaning no button was chosen, when no answer has been pushed.
  int answer = -1;
  {
    std::lock_guard lock(boxes_mu_);
    shown_boxes_.push_back(std::move(box));
    if (!box_answers_.empty()) {
      answer = box_answers_.front();
      box_answers_.pop_front();
    }
  }
  // Called from the loop with boxes_mu_ released, so the callback can open another box.
  run_on_main([done = std::move(done), answer] { done(answer); });
}

void HeadlessShell::push_message_box_answer(int button) {
  std::lock_guard lock(boxes_mu_);
  box_answers_.push_back(button);
}

std::vector<Shell::MessageBox> HeadlessShell::shown_message_boxes() {
  std::lock_guard lock(boxes_mu_);
  return shown_boxes_;
}

// Empty when the clipboard holds nothing, files or an image; an empty string that was written
// still counts as text.
std::optional<std::string> HeadlessShell::read_clipboard_text() {
  std::lock_guard lock(clipboard_mu_);
  return clipboard_text_;
}

void HeadlessShell::write_clipboard_text(std::string text) {
  std::lock_guard lock(clipboard_mu_);
  ++clipboard_changes_;
  clipboard_text_ = std::move(text);
  clipboard_uris_.clear();
  clipboard_image_.reset();
}

std::optional<Shell::RgbaImage> HeadlessShell::read_clipboard_image() {
  std::lock_guard lock(clipboard_mu_);
  return clipboard_image_;
}

void HeadlessShell::write_clipboard_image(RgbaImage image) {
  std::lock_guard lock(clipboard_mu_);
  ++clipboard_changes_;
  clipboard_image_ = std::move(image);
  clipboard_uris_.clear();
  clipboard_text_.reset();
}

namespace {

using ordered = jsonx::json;

ordered size_of(int width, int height) {
  return ordered{{"width", width}, {"height", height}};
}
ordered point_of(int x, int y) {
  return ordered{{"x", x}, {"y", y}};
}

// The one monitor of this face.
ordered headless_monitor() {
  return ordered{{"name", "headless"},
                 {"size", size_of(1920, 1080)},
                 {"position", point_of(0, 0)},
                 {"workArea", ordered{{"position", point_of(0, 0)}, {"size", size_of(1920, 1080)}}},
                 {"scaleFactor", 1.0}};
}

// Returns the fallback when args is not an object or the value is missing or not a number.
// Fractions are cut toward zero: 799.9 gives 799.
int int_arg(const ordered& args, const char* name, int fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return fallback;
  return static_cast<int>(it->get<double>());
}

// Only a JSON true counts; the number 1 or the string "true" gives false.
bool bool_arg(const ordered& args, const char* name) {
  if (!args.is_object()) return false;
  auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Reply HeadlessShell::window_command(std::string_view label, std::string_view command,
                                    const jsonx::json& args) {
  const Reply done = Reply::value_of(nullptr);
  // Held for the whole command, so a record and its extras change in one step. The mutex is not
  // recursive: code in here must not call windows(), show_window() or other methods that lock it.
  std::lock_guard lock(windows_mu_);
  if (command == "get_all_windows" || command == "get_all_webviews") {
    ordered all = ordered::array();
    for (const auto& w : windows_) {
      if (command == "get_all_windows")
        all.push_back(w.label);
      else
        all.push_back(ordered{{"label", w.label}, {"windowLabel", w.label}});
    }
    return Reply::value_of(std::move(all));
  }
  // Like the window lists above, the monitor and cursor queries come before the label lookup, so
  // they answer even for a label that has no window.
  if (command == "available_monitors") return Reply::value_of(ordered::array({headless_monitor()}));
  if (command == "primary_monitor") return Reply::value_of(headless_monitor());
  if (command == "monitor_from_point") {
    // A missing coordinate becomes -1 and so falls outside. The far edges are exclusive: (1919,
    // 1079) is on the monitor, (1920, 0) gets null.
    int x = int_arg(args, "x", -1), y = int_arg(args, "y", -1);
    bool inside = x >= 0 && y >= 0 && x < 1920 && y < 1080;
    return Reply::value_of(inside ? headless_monitor() : ordered(nullptr));
  }
  if (command == "cursor_position") return Reply::value_of(point_of(0, 0));

  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const WindowRecord& w) { return w.label == label; });
  if (it == windows_.end()) {
    std::string err = "окно «";
    err.append(label).append("» не найдено");
    return Reply::error(std::move(err));
  }
  WindowRecord& w = *it;
  // Extras are created with their defaults on the first command that reaches a window, so
  // create_window need not add them.
  WindowExtras& extra = window_extras_[w.label];

  if (command == "inner_size" || command == "outer_size" || command == "webview_size")
    return Reply::value_of(size_of(w.width, w.height));
  if (command == "inner_position" || command == "outer_position")
    return Reply::value_of(point_of(extra.x, extra.y));
  if (command == "webview_position") return Reply::value_of(point_of(0, 0));
  if (command == "current_monitor") return Reply::value_of(headless_monitor());
  if (command == "scale_factor") return Reply::value_of(1.0);
  if (command == "title") return Reply::value_of(w.title);
  if (command == "theme") return Reply::value_of("light");
  if (command == "is_fullscreen") return Reply::value_of(extra.fullscreen);
  if (command == "is_maximized") return Reply::value_of(extra.maximized);
  if (command == "is_minimized") return Reply::value_of(extra.minimized);
  if (command == "is_focused") return Reply::value_of(w.focused);
  if (command == "is_visible") return Reply::value_of(w.visible);
  if (command == "is_always_on_top") return Reply::value_of(extra.always_on_top);
  if (command == "is_decorated" || command == "is_resizable" || command == "is_maximizable" ||
      command == "is_minimizable" || command == "is_closable" || command == "is_enabled")
    return Reply::value_of(true);

  if (command == "show") {
    w.visible = true;
    return done;
  }
  if (command == "hide") {
    w.visible = false;
    w.focused = false;
    return done;
  }
  if (command == "set_focus") {
    // Focus is cleared on every record first, so this command leaves exactly one window focused.
    for (auto& other : windows_) other.focused = false;
    w.focused = true;
    extra.minimized = false;
    return done;
  }
  if (command == "maximize" || command == "unmaximize") {
    // Only the flag changes; the recorded size and position stay, so nothing has to be restored on
    // unmaximize.
    extra.maximized = command == "maximize";
    return done;
  }
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    extra.maximized = !extra.maximized;
    return done;
  }
  if (command == "minimize") {
    extra.minimized = true;
    w.focused = false;
    return done;
  }
  if (command == "set_fullscreen") {
    extra.fullscreen = bool_arg(args, "value");
    return done;
  }
  if (command == "set_always_on_top") {
    extra.always_on_top = bool_arg(args, "value");
    return done;
  }
  if (command == "set_size") {
    // A missing side keeps its current value, and the minimum wins: with min_width 400, asking for
    // 300 gives 400.
    w.width = std::max(int_arg(args, "width", w.width), w.min_width);
    w.height = std::max(int_arg(args, "height", w.height), w.min_height);
    return done;
  }
  if (command == "set_min_size") {
    // A missing side means 0, which lifts that limit. Raising the minimum grows the window at
    // once, so 600 wide with a new minimum of 800 becomes 800; lowering it later does not shrink
    // the window back.
    w.min_width = int_arg(args, "width", 0);
    w.min_height = int_arg(args, "height", 0);
    w.width = std::max(w.width, w.min_width);
    w.height = std::max(w.height, w.min_height);
    return done;
  }
  if (command == "set_position") {
    extra.x = int_arg(args, "x", extra.x);
    extra.y = int_arg(args, "y", extra.y);
    return done;
  }
  if (command == "set_webview_zoom") {
    if (args.is_object() && args.contains("value") && args["value"].is_number())
      extra.zoom = args["value"].get<double>();
    return done;
  }
  if (command == "close" || command == "destroy") {
    // The extras go first because w.label lives in the record erased next. After these two lines
    // w, extra and it are all invalid, so the command must return at once.
    window_extras_.erase(w.label);
    windows_.erase(it);
    return done;
  }
  // Nothing to drag, no task bar and no inspector without a display.
  if (command == "start_dragging" || command == "start_resize_dragging" ||
      command == "set_progress_bar" || command == "internal_toggle_devtools")
    return done;
  // Reached only for an existing window; the error names the command so the page can tell it from
  // a missing window.
  std::string err = "команда окна ";
  err.append(command).append(" здесь не поддерживается");
  return Reply::error(std::move(err));
}

}  // namespace shell
