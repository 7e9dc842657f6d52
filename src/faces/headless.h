#pragma once
// The headless face: the main loop without any window, for tests and machines without a display.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "src/shell/shell.h"

namespace shell {

class HeadlessShell : public Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  bool run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  void emit(std::string_view name, const jsonx::json& payload) override;
  std::uint64_t listen(EventSink sink) override;
  void unlisten(std::uint64_t id) override;
  void create_window(const WindowRecord& window) override;
  std::vector<WindowRecord> windows() const override;
  void set_window_visible(std::string_view label, bool visible) override;
  void set_call_handler(CallHandler handler) override;
  void set_run_event_handler(RunEventHandler handler) override;
  int run(std::function<void()> ready) override;
  void request_exit(std::optional<int> code) override;
  std::string_view face() const override { return "headless"; }
  std::uint64_t clipboard_change_count() override;
  std::vector<std::string> clipboard_file_uris() override;
  // Without a desktop the title bar follows the common default.
  std::string titlebar_double_click_action() override { return "maximize"; }

  bool show_window(std::string_view label, bool unminimize) override;
  std::optional<std::string> create_tray(const TraySpec& spec, TrayHandlers handlers) override;
  bool set_tray_item_title(std::string_view item_id, const std::string& title) override;
  // The tray as built, and a menu choice as a user would make it (tests).
  std::vector<TrayItem> tray_items();
  void choose_tray_item(const std::string& item_id);

  // Dialogs are answered from a script: answers pushed by tests, else the JSON array in the
  // file named by VORN_HEADLESS_DIALOGS (each element null, a path or a list of paths), in order.
  // Without an answer a dialog counts as cancelled.
  void show_file_dialog(FileDialog dialog, FileDialogDone done) override;
  void push_dialog_answer(std::vector<std::string> paths);
  std::vector<FileDialog> shown_dialogs();

  // The in-memory clipboard of this face; every change counts once.
  void set_clipboard_text(std::string text);
  void set_clipboard_file_uris(std::vector<std::string> uris);

  // Hands one call to the call handler on the main thread (the bridge's and tests' way in).
  void dispatch(CallRequest&& request);
  // SIGINT and SIGTERM become exit requests without a code, from this call on (one that comes
  // before run() is taken once the loop runs).
  void catch_signals(bool on);
  // How long an exit request held for the page's answer waits before the exit goes on
  // (10 s unless set); with no page listening, it goes on at once.
  void set_exit_hold_limit(std::chrono::milliseconds limit) { exit_hold_limit_ = limit; }

 private:
  void exit_on_main(std::optional<int> code);
  void stop_loop(int code);
  void wait_signal();

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::atomic<bool> accepting_{true};
  std::atomic<std::thread::id> main_thread_{};
  int exit_code_ = 0;
  std::unique_ptr<asio::signal_set> signals_;
  std::chrono::milliseconds exit_hold_limit_{10'000};
  std::unique_ptr<asio::steady_timer> exit_hold_;

  CallHandler call_handler_;
  RunEventHandler run_event_handler_;

  EventSinks sinks_;

  std::mutex tray_mu_;
  std::vector<TrayItem> tray_items_;
  TrayHandlers tray_handlers_;

  std::mutex dialogs_mu_;
  std::deque<std::vector<std::string>> dialog_answers_;
  bool dialog_script_loaded_ = false;
  std::vector<FileDialog> shown_dialogs_;

  std::mutex clipboard_mu_;
  std::uint64_t clipboard_changes_ = 0;
  std::vector<std::string> clipboard_uris_;

  mutable std::mutex windows_mu_;
  std::vector<WindowRecord> windows_;

 public:
  // -- plugin hooks --
  // Message boxes are answered with pushed button indexes, in order; without one a box counts as
  // closed without a choice.
  void show_message_box(MessageBox box, std::function<void(int button)> done) override;
  void push_message_box_answer(int button);
  std::vector<MessageBox> shown_message_boxes();
  std::optional<std::string> read_clipboard_text() override;
  void write_clipboard_text(std::string text) override;
  std::optional<RgbaImage> read_clipboard_image() override;
  void write_clipboard_image(RgbaImage image) override;
  // Windows are records here: every command changes or reads only the record; scale factor 1,
  // one monitor of 1920 x 1080.
  Reply window_command(std::string_view label, std::string_view command,
                       const jsonx::json& args) override;

 private:
  // What a window record leaves out; kept under windows_mu_.
  struct WindowExtras {
    int x = 0, y = 0;
    bool maximized = false, minimized = false, fullscreen = false, always_on_top = false;
    double zoom = 1.0;
  };
  std::map<std::string, WindowExtras, std::less<>> window_extras_;

  std::mutex boxes_mu_;
  std::deque<int> box_answers_;
  std::vector<MessageBox> shown_boxes_;

  // Under clipboard_mu_; the clipboard holds one kind of content at a time.
  std::optional<std::string> clipboard_text_;
  std::optional<RgbaImage> clipboard_image_;
};

}  // namespace shell
