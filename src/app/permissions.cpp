/*
 * Decides whether a plugin command may run for a window, and whether an address or path lies
 * within the opener's scope. The area lists are turned once into a static table of grants keyed by
 * full command name, and the checks read that table. grants_for comes first, and an empty result
 * is a refusal; its grants then go to url_allowed or path_allowed when the argument itself has to
 * be judged. The returned pointers lead into the static table, so they stay valid while the
 * program runs.
 */
#include "src/app/permissions.h"

#include <algorithm>
#include <cctype>

namespace shell::permissions {
namespace {

// "allow-set-min-size" -> "set_min_size".
std::string command_of(std::string_view permission) {
  constexpr std::string_view prefix = "allow-";
  std::string out(permission.substr(permission.starts_with(prefix) ? prefix.size() : 0));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Holds for the program's own pages under the label main. Without a scope number the grant lets
// the command run but adds nothing to scoped().
Grant main_window_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  return Grant{true, {"main"}, {}, scope};
}

std::string full_name(std::string_view area, std::string_view command) {
  std::string out = "plugin:";
  out.append(area).append("|").append(command);
  return out;
}

// Runs inside the initialization of authority(), so it must not call authority() itself. A command
// listed twice gets two grants.
Authority build() {
  Authority a;
  for (const AreaSource& source : area_sources()) {
    for (std::string_view command : source.default_set)
      a.allowed[full_name(source.area, command)].push_back(main_window_grant());
    for (std::string_view permission : source.extra_permissions)
      a.allowed[full_name(source.area, command_of(permission))].push_back(main_window_grant());
  }

  // The opener: its default set (open_url, reveal_item_in_dir and the default URLs), then
  // open_path and reveal_item_in_dir again, each with a path scope of its own.
  a.allowed[full_name("opener", "open_url")].push_back(main_window_grant());
  a.allowed[full_name("opener", "reveal_item_in_dir")].push_back(main_window_grant());
  // This scope belongs to the opener as a whole, and url_allowed adds it whatever the grants are.
  Scope urls;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    urls.allow.push_back(json{{"url", pattern}});
  a.global_scopes.emplace("opener", std::move(urls));
  const json any_path = json{{"path", "**"}};
  // The number has to equal the one given to main_window_grant: scoped() skips an unknown number,
  // and emplace keeps the old scope if a number is used twice.
  a.command_scopes.emplace(1, Scope{{any_path}, {}});
  a.allowed[full_name("opener", "open_path")].push_back(main_window_grant(1));
  a.command_scopes.emplace(2, Scope{{any_path}, {}});
  // The earlier grant for this command has no scope, so path_allowed can say yes only through this
  // one.
  a.allowed[full_name("opener", "reveal_item_in_dir")].push_back(main_window_grant(2));
  return a;
}

// An entry without this key as a string matches nothing, so a url entry plays no part in a path
// question. In a path a single star stops at '/', in glob_match it does not.
bool entry_matches(const json& entry, const char* key, std::string_view value) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return false;
  const std::string& pattern = it->get_ref<const std::string&>();
  return std::string_view(key) == "path" ? path_glob_match(pattern, value)
                                         : glob_match(pattern, value);
}

// Allowed when some allow entry matches and no deny entry does, over the grants' command
// scopes and, when given, one global scope.
bool scoped(const char* key, std::string_view value, const std::vector<const Grant*>& grants,
            const Scope* global) {
  const Authority& a = authority();
  std::vector<const Scope*> scopes;
  for (const Grant* g : grants) {
    if (!g->scope) continue;
    auto it = a.command_scopes.find(*g->scope);
    if (it != a.command_scopes.end()) scopes.push_back(&it->second);
  }
  if (global) scopes.push_back(global);
  bool allowed = false;
  for (const Scope* s : scopes) {
    // A deny match ends the search at once, while an allow match only sets the flag, since a later
    // scope may still deny.
    for (const json& e : s->deny)
      if (entry_matches(e, key, value)) return false;
    for (const json& e : s->allow)
      if (entry_matches(e, key, value)) allowed = true;
  }
  return allowed;
}

}  // namespace

// default_set holds bare command names, extra_permissions the "allow-" form. An area with both
// empty, such as window-state, gets no grants, so its commands are refused. The opener is not
// listed here because build adds it along with its scopes.
const std::vector<AreaSource>& area_sources() {
  static const std::vector<AreaSource> sources = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "shell_version", "version"},
       {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"allow-set-webview-zoom"}},
      // The window's default set names five of its queries twice; each naming is a grant.
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_position",
        "outer_size",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title"},
       {"allow-close", "allow-destroy", "allow-hide", "allow-maximize", "allow-minimize",
        "allow-set-always-on-top", "allow-set-focus", "allow-set-fullscreen", "allow-set-min-size",
        "allow-set-position", "allow-set-progress-bar", "allow-set-size", "allow-show",
        "allow-start-dragging", "allow-start-resize-dragging", "allow-toggle-maximize",
        "allow-unmaximize"}},
      {"autostart", {"disable", "enable", "is_enabled"}, {}},
      // Its default set is empty.
      {"clipboard-manager",
       {},
       {"allow-read-text", "allow-write-text", "allow-read-image", "allow-write-image"}},
      {"dialog", {"message", "open", "save"}, {}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"},
       {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
      {"window-state", {}, {}},
  };
  return sources;
}

const Authority& authority() {
  // Built on the first call, once even if several threads arrive together, and only read
  // afterwards.
  static const Authority a = build();
  return a;
}

// All tests must pass: a plugin name, not denied, listed, the same kind of origin, and a window or
// webview label that matches. A command named twice, such as plugin:window|cursor_position,
// returns two grants.
std::vector<const Grant*> grants_for(std::string_view name, std::string_view window_label,
                                     std::string_view webview_label, bool origin_is_local) {
  std::vector<const Grant*> out;
  if (!name.starts_with("plugin:")) return out;
  const Authority& a = authority();
  if (a.denied.contains(name)) return out;
  auto it = a.allowed.find(name);
  if (it == a.allowed.end()) return out;
  for (const Grant& g : it->second) {
    if (g.local != origin_is_local) continue;
    bool target = std::any_of(g.webviews.begin(), g.webviews.end(),
                              [&](const std::string& p) { return glob_match(p, webview_label); }) ||
                  std::any_of(g.windows.begin(), g.windows.end(),
                              [&](const std::string& p) { return glob_match(p, window_label); });
    if (target) out.push_back(&g);
  }
  return out;
}

bool url_allowed(std::string_view url, const std::vector<const Grant*>& grants) {
  // Schemes compare without regard to case, so "HTTPS://x" is judged as "https://x".
  std::string normal(url);
  // Only the part before the first colon is lower-cased; the rest may depend on case and is
  // compared as written. Text with no colon fits none of the opener's patterns.
  std::size_t colon = normal.find(':');
  if (colon != std::string::npos)
    for (std::size_t i = 0; i < colon; ++i)
      normal[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(normal[i])));
  const Authority& a = authority();
  auto global = a.global_scopes.find("opener");
  // The global scope counts even when grants is empty, so a yes here is about the address alone
  // and does not replace grants_for.
  return scoped("url", normal, grants, global == a.global_scopes.end() ? nullptr : &global->second);
}

// No global scope takes part here, so without a scoped grant every path is refused.
bool path_allowed(std::string_view path, const std::vector<const Grant*>& grants) {
  return scoped("path", path, grants, nullptr);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-track point: linear enough for short patterns.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // The latest star takes one character more and matching restarts behind it. "a*c" on "abcc"
      // first ends at the third character, then mark moves to 3 and the last c fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The pattern has to be used up as well as the text; trailing stars may stand for nothing, so
  // "tel:*" takes "tel:".
  return p == pattern.size();
}

bool path_glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    for (std::size_t i = 0; i <= path.size(); ++i)
      if (path_glob_match(rest, path.substr(i))) return true;
    return false;
  }
  if (pattern[0] == '*') {
    std::string_view rest = pattern.substr(1);
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (path_glob_match(rest, path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  if (pattern[0] == '?' ? path[0] != '/' : pattern[0] == path[0])
    return path_glob_match(pattern.substr(1), path.substr(1));
  return false;
}

}  // namespace shell::permissions
