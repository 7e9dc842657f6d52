#pragma once
// The application handle: the shell face, the shared state objects and the context of one run.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/context.h"
#include "src/core/states.h"
#include "src/shell/shell.h"

namespace lib {

class App {
 public:
  App(shell::Shell& shell, AppContext context, States states = {});

  shell::Shell& shell() { return shell_; }
  const AppContext& context() const { return context_; }
  States& states() { return *states_; }
  template <class T>
  T& state() {
    return states_->get<T>();
  }

  // Origins whose pages may call the program's own commands; "" is a call from inside.
  bool is_local_origin(std::string_view origin) const;
  void add_local_origin(std::string origin);

  // The command line after the program name, and whether it asked for "--autostart".
  std::vector<std::string> args;
  bool autostart = false;

 private:
  shell::Shell& shell_;
  AppContext context_;
  std::unique_ptr<States> states_;
  mutable std::mutex origins_mu_;
  std::vector<std::string> local_origins_;
};

// Set once the exit sequence has begun; background loops stop on it.
inline std::atomic<bool> EXITING{false};

// The application of this process; start-up sets it before the first call can arrive.
App& current_app();
void set_current_app(App* app);
bool has_current_app();

}  // namespace lib
