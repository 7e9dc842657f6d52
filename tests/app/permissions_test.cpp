/*
 * Pins down which plugin commands the front end may call, and from where. The first tests compare
 * the tables in perm::authority() with exact counts and names, so adding or removing a grant means
 * updating several numbers here. The later ones ask for decisions: grants_for returns the grants
 * that apply to one call, an empty list means refusal, and for the opener commands that list is
 * passed on to url_allowed or path_allowed, which judge the target itself. The glob matchers are
 * tested on their own at the end.
 */
#include "src/app/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace perm = shell::permissions;

namespace {

// Builds the key form used by the allowed map, for example "plugin:app|version".
std::string full(const std::string& area, const std::string& cmd) {
  return "plugin:" + area + "|" + cmd;
}

// Uses one label for both window and webview. Only the presence of a grant counts here; scopes are
// not consulted, so opener commands pass without a URL or path.
bool passes(const std::string& name, const std::string& window = "main", bool local = true) {
  return !perm::grants_for(name, window, window, local).empty();
}

}  // namespace

TEST(Permissions, AllowedMapHoldsExactlyTheGrantedNamesWithTheirGrantCounts) {
  const perm::Authority& a = perm::authority();
  std::map<std::string, std::size_t> per_area;
  std::size_t grants = 0;
  for (const auto& [name, list] : a.allowed) {
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    // "plugin:" is 7 characters long. In "plugin:app|name" the bar is at index 10, so substr(7, 3)
    // gives "app".
    ++per_area[name.substr(7, bar - 7)];
    grants += list.size();
    EXPECT_FALSE(list.empty()) << name;
  }
  // The per-area numbers below add up to these 143 names. The 149 grants are the same names plus
  // one extra grant for each of the six doubled ones.
  EXPECT_EQ(a.allowed.size(), 143u);
  EXPECT_EQ(grants, 149u);
  const std::map<std::string, std::size_t> want_per_area = {
      {"app", 8},      {"autostart", 3}, {"clipboard-manager", 4}, {"dialog", 3},
      {"event", 4},    {"image", 5},     {"menu", 22},             {"notification", 16},
      {"opener", 3},   {"path", 8},      {"resources", 1},         {"tray", 12},
      {"updater", 4},  {"webview", 5},   {"window", 45},
  };
  EXPECT_EQ(per_area, want_per_area);

  const std::set<std::string> doubled = {
      "plugin:window|cursor_position", "plugin:window|is_fullscreen",
      "plugin:window|is_maximized",    "plugin:window|outer_position",
      "plugin:window|outer_size",      "plugin:opener|reveal_item_in_dir"};
  for (const auto& [name, list] : a.allowed) {
    EXPECT_EQ(list.size(), doubled.contains(name) ? 2u : 1u) << name;
    // Must stay a reference: the scope check below compares the address of g with that of list[1],
    // which a copy would never equal.
    for (const auto& g : list) {
      EXPECT_TRUE(g.local) << name;
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
      // open_path has a single grant and it is scoped. reveal_item_in_dir has two, and only the
      // second carries a scope.
      bool scoped = name == "plugin:opener|open_path" ||
                    (name == "plugin:opener|reveal_item_in_dir" && &g == &list[1]);
      EXPECT_EQ(g.scope.has_value(), scoped) << name;
    }
  }
  // These numbers are keys into command_scopes, whose contents the next test checks.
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
    // Both numbered scopes allow the pattern "**" and deny nothing, so they let any path through.
    EXPECT_EQ(a.command_scopes.at(n).allow, any_path);
    EXPECT_TRUE(a.command_scopes.at(n).deny.empty());
  }
  ASSERT_EQ(a.global_scopes.size(), 1u);
  const perm::Scope& urls = a.global_scopes.at("opener");
  std::vector<perm::json> want;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) want.push_back({{"url", u}});
  // Vectors compare element by element, so the order of the URL patterns matters as well as their
  // content.
  EXPECT_EQ(urls.allow, want);
  EXPECT_TRUE(urls.deny.empty());
}

TEST(Permissions, WindowAreaIsItsDefaultSetPlusSeventeenSinglePermissions) {
  for (const auto& src : perm::area_sources()) {
    if (src.area == "window") {
      // The set removes repeats, so 28 counts distinct default permissions. With the 17 extra ones
      // that makes 45, the number of window names in the allowed map.
      std::set<std::string_view> defaults(src.default_set.begin(), src.default_set.end());
      EXPECT_EQ(defaults.size(), 28u);
      EXPECT_EQ(src.extra_permissions.size(), 17u);
    }
    if (src.area == "clipboard-manager") {
      EXPECT_TRUE(src.default_set.empty());
    }
    if (src.area == "window-state") {
      // With neither a default set nor extra permissions, this area grants nothing, in line with
      // the window-state refusals in the tests below.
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
  // Window labels and command names must match in full: "main-2" and an empty label are refused,
  // and so are "Close" and "close " with a trailing space. A call that is not local is refused
  // even in the main window.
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
  // Every granted name passes from the own front end in the main window, and never from elsewhere.
  for (const auto& [name, list] : perm::authority().allowed) {
    EXPECT_TRUE(passes(name)) << name;
    // Same name and same window as the line above, so only the local flag can make the difference.
    EXPECT_FALSE(passes(name, "main", false)) << name;
  }
}

TEST(Permissions, NamedGrantsAndRefusals) {
  struct Case {
    std::string area, cmd;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"app", "version", true},
      {"app", "set_app_theme", false},
      {"autostart", "enable", true},
      {"dialog", "save", true},
      {"event", "emit_to", true},
      {"image", "from_path", true},
      {"menu", "set_as_help_menu_for_nsapp", true},
      {"notification", "register_action_types", true},
      {"opener", "reveal_item_in_dir", true},
      {"path", "resolve_directory", true},
      {"resources", "close", true},
      {"tray", "set_icon_with_as_template", true},
      {"updater", "download_and_install", true},
      {"webview", "internal_toggle_devtools", true},
      {"webview", "create_webview_window", false},
      {"webview", "set_webview_size", false},
      {"window", "start_resize_dragging", true},
      {"window", "set_progress_bar", true},
      {"window", "center", false},
      {"window", "create", false},
      {"window", "set_resizable", false},
      {"window", "set_visible_on_all_workspaces", false},
      {"window-state", "save_window_state", false},
  };
  const perm::Authority& a = perm::authority();
  for (const auto& c : cases) {
    std::string name = full(c.area, c.cmd);
    // Each name is checked twice, in the raw map and through grants_for, so that the table and the
    // decision cannot drift apart.
    EXPECT_EQ(a.allowed.contains(name), c.granted) << name;
    EXPECT_EQ(passes(name), c.granted) << name;
  }
}

TEST(Permissions, OpenerUrlAndPathScopes) {
  // This command's grant has no scope of its own, so the URL patterns come from the global scope
  // stored under "opener".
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
  // Covers the root, spaces and non-ASCII letters, a hidden file and a relative path, since "**"
  // has to accept each of them.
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
