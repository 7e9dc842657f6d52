#pragma once
// The tray icon with its four-item menu, and the pomodoro line the page sets.

#include <optional>
#include <string>

#include "src/core/app.h"
#include "src/shell/ipc.h"

namespace tray {

// Builds the icon and its menu; an error text when the desktop refuses the tray.
std::optional<std::string> build(lib::App& app);
void on_tray_menu_event(lib::App& app, const std::string& item_id);
void show_main_window(lib::App& app);

// Page command: the pomodoro line's new title, unchanged.
shell::Reply set_tray_pomodoro_label(lib::App& app, std::string text);

}  // namespace tray
