#include "src/platform/desktop.h"

#include <gio/gio.h>

#include <algorithm>

#include "src/core/text.h"
#include "src/platform/process.h"

namespace platform {

std::string titlebar_action_from_setting(std::string setting) {
  std::string s(text::trim_unicode(setting));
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
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
  if (err) g_error_free(err);
  return ok;
}

}  // namespace platform
