/*
 * Holds the process's App pointer and each App's list of local origins. set_current_app has to run
 * before current_app, which aborts on null; has_current_app tests for the pointer without that.
 * The origins sit behind a mutex, so one thread can check an origin while another adds one.
 */
#include "src/core/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace lib {
namespace {
std::atomic<App*> g_app{nullptr};
}

App::App(shell::Shell& shell, AppContext context, States states)
    : shell_(shell),
      context_(std::move(context)),
      states_(std::make_unique<States>(std::move(states))) {
  local_origins_ = {"", std::string(APP_ORIGIN)};
}

bool App::is_local_origin(std::string_view origin) const {
  std::lock_guard lock(origins_mu_);
  for (const auto& o : local_origins_)
    if (o == origin) return true;
  return false;
}

void App::add_local_origin(std::string origin) {
  std::lock_guard lock(origins_mu_);
  local_origins_.push_back(std::move(origin));
}

App& current_app() {
  // Pairs with the release store in set_current_app: a thread that sees the pointer also sees the
  // App as it was built before the store.
  App* a = g_app.load(std::memory_order_acquire);
  if (!a) std::abort();  // a call before start-up is a programming error
  return *a;
}

void States::missing(const char* type) {
  std::fprintf(stderr, "shared state not registered: %s\n", type);
  std::abort();
}

void States::duplicate(const char* type) {
  std::fprintf(stderr, "shared state registered twice: %s\n", type);
  std::abort();
}

void set_current_app(App* app) {
  g_app.store(app, std::memory_order_release);
}
bool has_current_app() {
  return g_app.load() != nullptr;
}

}  // namespace lib
