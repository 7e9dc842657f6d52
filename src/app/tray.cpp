/*
 * Sets up the tray icon and routes its clicks: build ties the menu to on_tray_menu_event and the
 * left click to show_main_window. The item ids written in build link the parts, since the event
 * handler and set_tray_pomodoro_label use the same strings. The handlers keep a reference to app,
 * so it must outlive them.
 */
#include "src/app/tray.h"

namespace tray {

std::optional<std::string> build(lib::App& app) {
  shell::TraySpec spec;
  spec.items = {{"tray-open", "Открыть", true},
                {"tray-quick-add", "Быстро добавить задачу", true},
                {"tray-pomodoro", "Помодоро: не запущен", false},
                {"tray-exit", "Выход", true}};
  spec.tooltip = "Vorn Rozirari";
  spec.icon_rgba = app.context().default_window_icon;
  spec.icon_width = app.context().icon_width;
  spec.icon_height = app.context().icon_height;
  shell::TrayHandlers handlers;
  handlers.menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  handlers.left_click = [&app] { show_main_window(app); };
  return app.shell().create_tray(spec, std::move(handlers));
}

void show_main_window(lib::App& app) { app.shell().show_window("main", false); }

// An id without a branch here, such as "tray-pomodoro", does nothing.
void on_tray_menu_event(lib::App& app, const std::string& id) {
  if (id == "tray-open") {
    show_main_window(app);
  } else if (id == "tray-quick-add") {
    show_main_window(app);
    app.shell().emit("tray-quick-add", nullptr);
  } else if (id == "tray-exit") {
    // With the window gone no page is left to confirm the exit, so the item ends the program.
    bool has_main = false;
    // Only a window labelled "main" counts; other open windows do not keep the program from ending
    // here.
    for (const auto& w : app.shell().windows()) has_main |= w.label == "main";
    if (has_main) app.shell().emit("tray-exit-requested", nullptr);
    else app.shell().request_exit(0);
  }
}

shell::Reply set_tray_pomodoro_label(lib::App& app, std::string text) {
  if (!app.shell().set_tray_item_title("tray-pomodoro", text))
    return shell::Reply::error("значок в системном лотке ещё не создан");
  return shell::Reply::value_of(nullptr);
}

}  // namespace tray
