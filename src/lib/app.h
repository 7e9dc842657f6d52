#pragma once
// The application handle: the shell face, the shared state objects and the context of one run.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "src/lib/context.h"
#include "src/lib/states.h"

namespace lib {

class App {
 public:
  App(shell::Shell& shell, AppContext context);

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

// The application of this process; start-up sets it before the first call can arrive.
App& current_app();
void set_current_app(App* app);
bool has_current_app();

}  // namespace lib
