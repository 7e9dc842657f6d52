#pragma once
// The headless face: the main loop without any window, for tests and machines without a display.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/shell.h"

namespace shell {

class HeadlessShell : public Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  bool run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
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

  // Hands one call to the call handler on the main thread (the bridge's and tests' way in).
  void dispatch(CallRequest&& request);
  // SIGINT and SIGTERM become exit requests without a code.
  void catch_signals(bool on) { catch_signals_ = on; }

 private:
  void exit_on_main(std::optional<int> code);
  void wait_signal();

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::atomic<bool> accepting_{true};
  std::atomic<std::thread::id> main_thread_{};
  int exit_code_ = 0;
  bool catch_signals_ = false;
  std::unique_ptr<asio::signal_set> signals_;

  CallHandler call_handler_;
  RunEventHandler run_event_handler_;

  std::mutex events_mu_;  // held across delivery, so every listener sees one order
  std::map<std::uint64_t, EventSink> sinks_;
  std::uint64_t next_sink_ = 1;

  mutable std::mutex windows_mu_;
  std::vector<WindowRecord> windows_;
};

}  // namespace shell
