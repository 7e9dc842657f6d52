/*
 * Reads the title-bar setting by running gsettings and mapping its output, and opens URIs through
 * the GIO module; a failed command gives "maximize" and a module that did not load gives false.
 */
#include "src/platform/desktop.h"

#include <algorithm>

#include "src/core/text.h"
#include "src/platform/gio.h"
#include "src/platform/process.h"

namespace platform {

std::string titlebar_action_from_setting(std::string setting) {
  std::string s(text::trim_unicode(setting));
  // Trimming comes first, or a trailing newline would hide the closing quote. The size test keeps
  // a lone quote from counting as both ends.
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "minimize") return "minimize";
  if (s == "none") return "none";
  return "maximize";
}

std::string titlebar_double_click_action() {
  auto r = run_capture({"gsettings", "get", "org.gnome.desktop.wm.preferences",
                        "action-double-click-titlebar"});
  if (!r || r->status != 0) return "maximize";
  return titlebar_action_from_setting(r->out);
}

bool open_uri(const std::string& uri) {
  auto api = gio::api();
  return api && (*api)->launch_uri(uri, nullptr);
}

}  // namespace platform
