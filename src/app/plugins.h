#pragma once
// The router of the page's shell and plugin commands ("plugin:AREA|CMD"): the permission check,
// then the command's body, answered through the request's responder.
//
// Window and web-view commands go to Shell::window_command with the target label (the call's
// "label" argument, else the calling window) and arguments normalised as below; sizes and
// positions are in physical pixels unless "unit" says "logical". Every other command of those
// areas answers null.
//
//   queries, arguments {}:
//     inner_size, outer_size, webview_size      -> {"width", "height"}
//     inner_position, outer_position, webview_position, cursor_position -> {"x", "y"}
//     scale_factor -> number; title -> text; theme -> "light" | "dark" | null
//     is_fullscreen, is_maximized, is_minimized, is_focused, is_visible, is_decorated,
//     is_resizable, is_maximizable, is_minimizable, is_closable, is_enabled, is_always_on_top
//                                               -> boolean
//     current_monitor, primary_monitor -> monitor | null; available_monitors -> [monitor]
//       monitor = {"name", "size": {"width", "height"}, "position": {"x", "y"},
//                  "workArea": {"position", "size"}, "scaleFactor"}
//     get_all_windows -> [label]; get_all_webviews -> [{"label", "windowLabel"}]
//   monitor_from_point {"x", "y"} -> monitor | null
//   set_size, set_min_size {"width", "height", "unit"} (set_min_size: null drops the minimum)
//   set_position {"x", "y", "unit"}
//   set_always_on_top, set_fullscreen {"value": boolean}; set_webview_zoom {"value": number}
//   set_progress_bar {"status": text | null, "progress": number | null}
//   start_resize_dragging {"direction": text}
//   show, hide, close, destroy, maximize, unmaximize, toggle_maximize, internal_toggle_maximize,
//   minimize, set_focus, start_dragging, internal_toggle_devtools {}

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/ipc.h"

namespace lib {
class App;
}

namespace shell {

// Call on the main thread. Refused calls get "Command <name> not allowed by ACL".
void handle_plugin_call(lib::App& app, CallRequest&& request);

}  // namespace shell

namespace shell::plugins {

// POSIX path operations of the path area.
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// From right to left until a part is absolute, then the working folder; normalised.
std::string resolve(const std::vector<std::string>& parts);
std::expected<std::string, std::string> dirname(std::string_view path);
std::expected<std::string, std::string> basename(std::string_view path, std::string_view ext);
// The extension without its dot.
std::expected<std::string, std::string> extname(std::string_view path);

// The folder of a base-directory number of the page (6: Documents …), from the XDG folders.
std::expected<std::filesystem::path, std::string> base_directory(long long number);

// The desktop entry that starts the program at login, and its text for an executable.
std::filesystem::path autostart_file();
std::string autostart_entry(const std::filesystem::path& exe);

}  // namespace shell::plugins
