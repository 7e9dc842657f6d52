#include "src/app/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace perm = shell::permissions;

namespace {

// The granted commands as the page's areas list them, independent of how the authority is built.
const std::vector<std::pair<std::string, std::vector<std::string>>> GRANTED = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "shell_version", "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"read_image", "read_text", "write_image", "write_text"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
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
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
      "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_always_on_top",
      "set_focus",
      "set_fullscreen",
      "set_min_size",
      "set_position",
      "set_progress_bar",
      "set_size",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize"}},
};

// Names the catalogue knows but the page is not granted.
const std::vector<std::pair<std::string, std::vector<std::string>>> NOT_GRANTED = {
    {"app",
     {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
      "remove_data_store", "set_app_theme", "set_dock_visibility"}},
    {"clipboard-manager", {"clear", "write_html"}},
    {"webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
      "set_webview_position", "set_webview_size", "webview_close", "webview_hide", "webview_show"}},
    {"window",
     {"center",
      "create",
      "request_user_attention",
      "set_always_on_bottom",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focusable",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_minimizable",
      "set_overlay_icon",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "unminimize"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
};

std::string full(const std::string& area, const std::string& cmd) {
  return "plugin:" + area + "|" + cmd;
}

bool passes(const std::string& name, const std::string& window = "main", bool local = true) {
  return !perm::grants_for(name, window, window, local).empty();
}

}  // namespace

TEST(Permissions, AllowedMapHoldsExactlyTheGrantedNamesWithTheirGrantCounts) {
  const perm::Authority& a = perm::authority();
  std::set<std::string> expected;
  for (const auto& [area, cmds] : GRANTED)
    for (const auto& c : cmds) expected.insert(full(area, c));
  std::set<std::string> actual;
  std::size_t grants = 0;
  for (const auto& [name, list] : a.allowed) {
    actual.insert(name);
    grants += list.size();
    EXPECT_FALSE(list.empty()) << name;
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.size(), 143u);
  EXPECT_EQ(grants, 149u);

  const std::set<std::string> doubled = {
      "plugin:window|cursor_position", "plugin:window|is_fullscreen",
      "plugin:window|is_maximized",    "plugin:window|outer_position",
      "plugin:window|outer_size",      "plugin:opener|reveal_item_in_dir"};
  for (const auto& [name, list] : a.allowed) {
    EXPECT_EQ(list.size(), doubled.contains(name) ? 2u : 1u) << name;
    for (const auto& g : list) {
      EXPECT_TRUE(g.local) << name;
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
      bool scoped = name == "plugin:opener|open_path" ||
                    (name == "plugin:opener|reveal_item_in_dir" && &g == &list[1]);
      EXPECT_EQ(g.scope.has_value(), scoped) << name;
    }
  }
  EXPECT_EQ(a.allowed.at("plugin:opener|open_path")[0].scope, 1u);
  EXPECT_EQ(a.allowed.at("plugin:opener|reveal_item_in_dir")[1].scope, 2u);
}

TEST(Permissions, ScopesDeniedMapAndOwnCommandFlag) {
  const perm::Authority& a = perm::authority();
  EXPECT_TRUE(a.denied.empty());
  EXPECT_FALSE(a.own_commands_declared);
  ASSERT_EQ(a.command_scopes.size(), 2u);
  for (std::uint64_t n : {1u, 2u}) {
    const std::vector<perm::json> any_path = {perm::json{{"path", "**"}}};
    EXPECT_EQ(a.command_scopes.at(n).allow, any_path);
    EXPECT_TRUE(a.command_scopes.at(n).deny.empty());
  }
  ASSERT_EQ(a.global_scopes.size(), 1u);
  const perm::Scope& urls = a.global_scopes.at("opener");
  std::vector<perm::json> want;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) want.push_back({{"url", u}});
  EXPECT_EQ(urls.allow, want);
  EXPECT_TRUE(urls.deny.empty());
}

TEST(Permissions, WindowAreaIsItsDefaultSetPlusSeventeenSinglePermissions) {
  for (const auto& src : perm::area_sources()) {
    if (src.area == "window") {
      std::set<std::string_view> defaults(src.default_set.begin(), src.default_set.end());
      EXPECT_EQ(defaults.size(), 28u);
      EXPECT_EQ(src.extra_permissions.size(), 17u);
    }
    if (src.area == "clipboard-manager") {
      EXPECT_TRUE(src.default_set.empty());
    }
    if (src.area == "window-state") {
      EXPECT_TRUE(src.default_set.empty());
      EXPECT_TRUE(src.extra_permissions.empty());
    }
  }
}

TEST(Permissions, ChecksOfOneCall) {
  struct Case {
    std::string name;
    std::string window;
    bool local;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"plugin:window|close", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|close", "settings", true, false},
      {"plugin:window|close", "main-2", true, false},
      {"plugin:window|close", "", true, false},
      {"plugin:window|close", "main", false, false},
      {"plugin:app|name", "main", false, false},
      {"plugin:window|cursor_position", "main", true, true},
      {"plugin:window|cursor_position", "other", true, false},
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|maximize", "main", true, true},
      {"plugin:window|unmaximize", "main", true, true},
      {"plugin:window|unminimize", "main", true, false},
      {"plugin:clipboard-manager|read_text", "main", true, true},
      {"plugin:clipboard-manager|write_image", "main", true, true},
      {"plugin:clipboard-manager|clear", "main", true, false},
      {"plugin:clipboard-manager|write_html", "main", true, false},
      {"plugin:window-state|filename", "main", true, false},
      {"plugin:window-state|restore_state", "main", true, false},
      {"plugin:window-state|save_window_state", "main", true, false},
      {"plugin:single-instance|anything", "main", true, false},
      {"plugin:navguard|anything", "main", true, false},
      {"plugin:fs|read_file", "main", true, false},
      {"plugin:window|Close", "main", true, false},
      {"plugin:window|close ", "main", true, false},
      // Own commands are not judged by the grants at all.
      {"quit_app", "main", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passes(c.name, c.window, c.local), c.pass) << c.name << " " << c.window;

  // Two identical grants behave as one: both apply, nothing more.
  EXPECT_EQ(perm::grants_for("plugin:window|cursor_position", "main", "main", true).size(), 2u);
  for (const auto& [area, cmds] : NOT_GRANTED)
    for (const auto& cmd : cmds) EXPECT_FALSE(passes(full(area, cmd))) << full(area, cmd);
  for (const auto& [area, cmds] : GRANTED)
    for (const auto& cmd : cmds) {
      EXPECT_TRUE(passes(full(area, cmd))) << full(area, cmd);
      EXPECT_FALSE(passes(full(area, cmd), "main", false)) << full(area, cmd);
    }
}

TEST(Permissions, OpenerUrlAndPathScopes) {
  auto url_grants = perm::grants_for("plugin:opener|open_url", "main", "main", true);
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> urls = {
      {"mailto:someone@example.com", true},   {"tel:+79990001122", true},
      {"http://example.com/a?b=c", true},     {"https://example.com/", true},
      {"HTTPS://example.com/", true},         {"file:///etc/passwd", false},
      {"vorn://localhost/index.html", false}, {"javascript:alert(1)", false},
      {"ftp://example.com", false},           {"httpx://example.com", false},
      {" https://example.com", false},        {"", false},
  };
  for (const auto& c : urls) EXPECT_EQ(perm::url_allowed(c.url, url_grants), c.allowed) << c.url;

  auto path_grants = perm::grants_for("plugin:opener|open_path", "main", "main", true);
  for (const char* p : {"/", "/home/u/a b/файл.txt", "/tmp/.hidden", "relative/x"})
    EXPECT_TRUE(perm::path_allowed(p, path_grants)) << p;
  // open_url's grant carries no path scope, so it allows no path.
  EXPECT_FALSE(perm::path_allowed("/tmp/x", url_grants));
}

TEST(Permissions, GlobMatching) {
  struct Case {
    std::string pattern, text;
    bool label, path;  // glob_match, path_glob_match
  };
  const std::vector<Case> cases = {
      {"main", "main", true, true},
      {"main", "main2", false, false},
      {"*", "", true, true},
      {"m*n", "main", true, true},
      {"?ain", "main", true, true},
      {"**", "/a/b/c", true, true},
      {"/a/*", "/a/b/c", true, false},
      {"/a/*/c", "/a/b/c", true, true},
      {"/a/**/d", "/a/b/c/d", true, true},
      {"https://*", "https://x", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perm::glob_match(c.pattern, c.text), c.label) << c.pattern << " " << c.text;
    EXPECT_EQ(perm::path_glob_match(c.pattern, c.text), c.path) << c.pattern << " " << c.text;
  }
}
