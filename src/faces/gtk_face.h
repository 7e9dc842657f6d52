#pragma once
// The desktop face: a GTK 3 window with a WebKitGTK web view showing the embedded page,
// the page's calls over the "ipc" scheme, events through script evaluation, the tray.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/shell.h"
#include "src/projects/assetproto.h"

namespace shell {

// What the app's own scheme answers for one URL.
struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeServer = std::function<SchemeAnswer(const std::string& uri)>;

struct GtkOptions {
  std::string scheme = "vorn";  // the page's own scheme, served from the embedded files
  SchemeServer pages;
  bool automation = false;  // WebDriver may drive the window (tests only)
  assetproto::Origins asset_origins;  // which page origins asset answers may name
  // Where media elements load asset:// addresses from ("http://127.0.0.1:P/asset/T/"); none
  // when empty.
  std::string asset_media_base;
  std::filesystem::path window_state_file;
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

class GtkShell : public Shell {
 public:
  explicit GtkShell(GtkOptions options);
  ~GtkShell() override;

  // Opens the display; false when there is none.
  static bool display_available(int* argc, char*** argv);

  bool run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  void emit(std::string_view name, const jsonx::json& payload) override;
  std::uint64_t listen(EventSink sink) override;
  void unlisten(std::uint64_t id) override;
  void create_window(const WindowRecord& window) override;
  std::vector<WindowRecord> windows() const override;
  void set_window_visible(std::string_view label, bool visible) override;
  void set_close_takeover(std::string_view label, bool on) override;
  void set_call_handler(CallHandler handler) override { call_handler_ = std::move(handler); }
  void set_run_event_handler(RunEventHandler handler) override {
    run_event_handler_ = std::move(handler);
  }
  void set_window_event_handler(WindowEventHandler handler) override {
    window_event_handler_ = std::move(handler);
  }
  int run(std::function<void()> ready) override;
  void request_exit(std::optional<int> code) override;
  std::string_view face() const override { return "gtk"; }
  bool show_window(std::string_view label, bool unminimize) override;
  std::optional<std::string> create_tray(const TraySpec& spec, TrayHandlers handlers) override;
  bool set_tray_item_title(std::string_view item_id, const std::string& title) override;
  // The tray icon is on the desktop: a StatusNotifier host or an XEmbed tray takes it.
  bool tray_shown() const;
  void show_file_dialog(FileDialog dialog, FileDialogDone done) override;
  std::uint64_t clipboard_change_count() override;
  std::vector<std::string> clipboard_file_uris() override;
  std::string titlebar_double_click_action() override;
  void show_message_box(MessageBox box, std::function<void(int button)> done) override;
  std::optional<std::string> read_clipboard_text() override;
  void write_clipboard_text(std::string text) override;
  std::optional<RgbaImage> read_clipboard_image() override;
  void write_clipboard_image(RgbaImage image) override;
  Reply window_command(std::string_view label, std::string_view command,
                       const jsonx::json& args) override;

  // Navigation filter of the main window: (window label, url) -> allowed.
  void set_navigation_filter(std::function<bool(const std::string&, const std::string&)> f) {
    navigation_filter_ = std::move(f);
  }
  // Links the page opens in a new window go to the default application instead.
  void set_external_opener(std::function<void(const std::string&)> f) { opener_ = std::move(f); }

  struct Impl;
  // Internal: called from the GTK signal and scheme callbacks, on the main thread.
  void dispatch_call(CallRequest&& call);
  void window_event(void* gtk_window, WindowEvent::Kind kind, bool focused);
  void forget_window(void* gtk_window);
  void save_window_state();
  const std::function<void(const std::string&)>& external_opener() const { return opener_; }
  const std::function<bool(const std::string&, const std::string&)>& navigation_filter() const {
    return navigation_filter_;
  }
  Impl* impl() { return impl_.get(); }
  const assetproto::Origins& asset_origins() const { return options_.asset_origins; }

 private:
  void exit_on_main(std::optional<int> code);
  void drain_events();

  GtkOptions options_;
  std::unique_ptr<Impl> impl_;
  std::thread::id main_thread_;
  std::atomic<bool> accepting_{true};
  int exit_code_ = 0;

  CallHandler call_handler_;
  RunEventHandler run_event_handler_;
  WindowEventHandler window_event_handler_;
  std::function<bool(const std::string&, const std::string&)> navigation_filter_;
  std::function<void(const std::string&)> opener_;

  std::mutex events_mu_;
  std::deque<std::pair<std::string, std::string>> pending_events_;  // name, payload JSON
  bool drain_scheduled_ = false;
  EventSinks sinks_;

  std::atomic<std::uint64_t> clipboard_changes_{0};
  // The file URIs last read from the clipboard, refreshed without waiting on every owner change,
  // so a call never runs a nested main loop to read them.
  struct ClipboardFiles {
    std::mutex mu;
    std::uint64_t seq = 0;  // the change the list was asked for
    std::vector<std::string> uris;
  };
  std::shared_ptr<ClipboardFiles> clipboard_files_ = std::make_shared<ClipboardFiles>();
  void refresh_clipboard_files();
};

}  // namespace shell
