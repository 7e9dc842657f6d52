/*
 * Runs the main loop as an asio io_context on the thread that calls run, and funnels page calls,
 * exit requests and signals through it. dispatch posts a request to the loop, where the call
 * handler takes it over. Listeners and window records have a mutex each, apart from the loop.
 * Every exit passes through exit_on_main, which asks the run-event handler first; run then sends a
 * last Exit event and returns the code.
 */
#include "shell/headless.h"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

namespace shell {

HeadlessShell::HeadlessShell()
    : guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_.get_executor())) {}

HeadlessShell::~HeadlessShell() = default;

bool HeadlessShell::run_on_main(std::function<void()> task) {
  if (!accepting_.load()) return false;
  asio::post(io_, std::move(task));
  return true;
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

void HeadlessShell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // Sinks run under this lock, which is not recursive: a sink that calls emit, listen or unlisten
  // on its own thread would deadlock.
  std::lock_guard lock(events_mu_);
  for (auto& [id, sink] : sinks_) sink(name, payload);
}

std::uint64_t HeadlessShell::listen(EventSink sink) {
  std::lock_guard lock(events_mu_);
  std::uint64_t id = next_sink_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void HeadlessShell::unlisten(std::uint64_t id) {
  // Waits for a delivery in progress, so the sink is not called again once this returns.
  std::lock_guard lock(events_mu_);
  sinks_.erase(id);
}

void HeadlessShell::create_window(const WindowRecord& window) {
  std::lock_guard lock(windows_mu_);
  windows_.push_back(window);
}

std::vector<WindowRecord> HeadlessShell::windows() const {
  std::lock_guard lock(windows_mu_);
  return windows_;
}

void HeadlessShell::set_window_visible(std::string_view label, bool visible) {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w.label == label) w.visible = visible;
}

void HeadlessShell::set_call_handler(CallHandler handler) { call_handler_ = std::move(handler); }
void HeadlessShell::set_run_event_handler(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
}

void HeadlessShell::dispatch(CallRequest&& request) {
  // std::function needs a copyable task, so the request moves behind a shared pointer, which also
  // keeps the responder at hand when the post is refused.
  auto shared = std::make_shared<CallRequest>(std::move(request));
  bool posted = run_on_main([this, shared] {
    if (call_handler_) call_handler_(std::move(*shared));
  });
  if (!posted) shared->responder.respond(Reply::error("приложение завершает работу"));
}

int HeadlessShell::run(std::function<void()> ready) {
  main_thread_.store(std::this_thread::get_id());
  if (catch_signals_) {
    signals_ = std::make_unique<asio::signal_set>(io_, SIGINT, SIGTERM);
    wait_signal();
  }
  if (ready) asio::post(io_, std::move(ready));
  io_.run();
  signals_.reset();
  accepting_.store(false);
  RunEvent final_event;
  final_event.kind = RunEvent::Kind::Exit;
  if (run_event_handler_) run_event_handler_(final_event);
  return exit_code_;
}

void HeadlessShell::wait_signal() {
  signals_->async_wait([this](const std::error_code& ec, int) {
    if (ec) return;
    exit_on_main(std::nullopt);
    // One async_wait covers one signal, so a held exit must arm the next.
    if (accepting_.load()) wait_signal();
  });
}

void HeadlessShell::request_exit(std::optional<int> code) {
  run_on_main([this, code] { exit_on_main(code); });
}

void HeadlessShell::exit_on_main(std::optional<int> code) {
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  if (run_event_handler_) run_event_handler_(event);
  if (event.hold) return;
  exit_code_ = code.value_or(0);
  accepting_.store(false);
  guard_.reset();
  io_.stop();
}

}  // namespace shell
