#pragma once
// Desktop settings of the Linux session that the page mirrors.

#include <string>

namespace platform {

// What a double click on a window's title bar does under the desktop's window-manager settings
// ("maximize", "minimize" or "none"); "maximize" when the setting cannot be read.
std::string titlebar_double_click_action();

// Maps the window manager's setting text (as gsettings prints it) to the page's word.
std::string titlebar_action_from_setting(std::string setting);

// Opens a URL or file URI with the desktop's default application; false when nothing took it.
bool open_uri(const std::string& uri);

}  // namespace platform
